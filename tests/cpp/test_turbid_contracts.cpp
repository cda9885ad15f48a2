// Sampling configuration, descriptor validation and the owning domain definition.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "test_turbid_fixtures.h"
#include "turbid/domain.h"
#include "turbid/sampling_config.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;

TEST(SamplingConfig, ZeroBudgetTakesTheQualityDefault) {
    // Indexed by the quality value, 0 to 2.
    const std::uint32_t expected[3] = {512, 4096, 16384};
    for (std::uint8_t q = 0; q < 3; ++q) {
        const tb::TurbidSamplingConfig c(q, 0, 9);
        EXPECT_EQ(c.sample_budget, expected[q]);
        // Only the product of the two bin counts is fixed here, not how it is split between them.
        EXPECT_EQ(c.orientation_theta_bins * c.orientation_phi_bins, 32u);
        EXPECT_EQ(c.max_samples_per_leaf_cell, 64u);
        EXPECT_NO_THROW(tb::validate_sampling_config(c));
    }
    // Quality 3 is refused by the constructor itself, before any separate validation, because
    // there is no default budget to look up for it.
    EXPECT_EQ(message_of<std::invalid_argument>([] { tb::TurbidSamplingConfig(3, 0, 0); }), "unknown Turbid quality");
}

TEST(SamplingConfig, NamesAreExactAndCaseSensitive) {
    EXPECT_EQ(tb::parse_sampling_quality("high"), tb::TurbidSamplingQuality::high);
    EXPECT_EQ(tb::parse_de_wit_lad("extremophile"), tb::DeWitLeafAngleDistribution::extremophile);
    // The message repeats the rejected text as it was given. The other parser's case ends in a
    // space, which must neither be trimmed nor lost from the message.
    EXPECT_EQ(message_of<std::invalid_argument>([] { tb::parse_sampling_quality("Standard"); }),
              "unknown Turbid sampling quality: Standard");
    EXPECT_EQ(message_of<std::invalid_argument>([] { tb::parse_de_wit_lad("spherical "); }),
              "unknown de Wit leaf-angle distribution: spherical ");
}

// One row of raw settings. When several rules are broken, the expected message is that of the rule
// checked first.
struct ConfigCase {
    std::uint8_t quality;
    std::uint32_t budget, theta, phi, cap;
    const char* error;
    // Selects the exception type to catch. std::overflow_error is a runtime_error and
    // std::invalid_argument a logic_error, so catching one does not cover the other.
    bool overflow;
};

class ConfigValidation : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigValidation, FirstViolatedRule) {
    const ConfigCase& c = GetParam();
    // Fields are set one by one on a default object because the constructor with arguments
    // replaces a budget of 0 and throws on quality 3. Neither value would reach the validator that
    // way.
    tb::TurbidSamplingConfig config;
    config.quality = c.quality;
    config.sample_budget = c.budget;
    config.orientation_theta_bins = c.theta;
    config.orientation_phi_bins = c.phi;
    config.max_samples_per_leaf_cell = c.cap;
    const auto run = [&] { tb::validate_sampling_config(config); };
    if (c.overflow) {
        EXPECT_EQ(message_of<std::overflow_error>(run), c.error);
    } else {
        EXPECT_EQ(message_of<std::invalid_argument>(run), c.error);
    }
}

// The budget rows sit on both sides of the limit: 4194303 passes and 4194304 does not. The row
// with theta 0 and cap 0 breaks two rules and expects the orientation message, which fixes their
// order. 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits, so the product can't be formed
// in that width; 65536 * 32767 is 2147418112, just below 2^31, and passes.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValidation,
    testing::Values(ConfigCase{1, 4194303, 4, 8, 64, "", false},
                    ConfigCase{1, 4194304, 4, 8, 64, "Turbid accepted sample budget exceeds the native candidate/index limit",
                               true},
                    ConfigCase{1, 0, 4, 8, 64, "Turbid accepted sample budget must be positive", false},
                    ConfigCase{3, 1, 4, 8, 64, "unknown Turbid quality", false},
                    ConfigCase{1, 1, 0, 8, 0, "Turbid orientation dimensions must be positive", false},
                    ConfigCase{1, 1, 4, 8, 0, "Turbid maximum samples per leaf cell must be positive", false},
                    ConfigCase{1, 1, 65536, 65536, 1, "Turbid orientation exceeds native device indexing", false},
                    ConfigCase{1, 1, 65536, 32767, 1, "", false}));

struct DescriptorCase {
    const char* name;
    std::function<void(Domain&)> edit;
    const char* error;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

// Three components are the fewest that allow a parent chain leading into a cycle, and they give
// the overlap cases rows in between that are empty.
Domain three_media() {
    Domain d = cube_domain();
    d.components.push_back(make_component(2));
    d.components.push_back(make_component(3));
    // One entry more than there are components. Component i owns the overlap ids from entry i up
    // to entry i + 1, so all zeros means that none has an overlap.
    d.overlap_offsets = {0, 0, 0, 0};
    return d;
}

class DescriptorValidation : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorValidation, FirstViolatedRule) {
    // Every case edits a new copy of this valid domain, so the message can be traced to that edit
    // alone.
    Domain d = three_media();
    GetParam().edit(d);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::validate_domain_descriptor(d.descriptor()); }),
              GetParam().error);
}

// Kept at namespace scope so that the lambdas in the table can use it without a capture.
const float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, DescriptorValidation,
    testing::Values(
        DescriptorCase{"valid", [](Domain&) {}, ""},
        DescriptorCase{"contract", [](Domain& d) { d.scalars.contract_revision = 2; },
                       "incompatible Turbid contract revision"},
        DescriptorCase{"medium_kind", [](Domain& d) { d.scalars.medium_kind = 1; },
                       "Turbid domain must remain a continuous statistical medium"},
        DescriptorCase{"illumination_revision", [](Domain& d) { d.scalars.illumination_revision = 0; },
                       "illumination revision must be non-zero"},
        DescriptorCase{"no_components", [](Domain& d) { d.components.clear(); d.overlap_offsets = {0}; },
                       "Turbid domain must contain at least one placed component"},
        DescriptorCase{"overlap_offsets_short", [](Domain& d) { d.overlap_offsets = {0, 0}; },
                       "overlap buffer length mismatch"},
        DescriptorCase{"overlap_offsets_span", [](Domain& d) { d.overlap_offsets = {0, 0, 0, 1}; },
                       "overlap offsets must span the referenced buffer"},
        DescriptorCase{"missing_id", [](Domain& d) { d.components[1].medium_id = tb::no_id; },
                       "Turbid component stable identifiers are missing"},
        DescriptorCase{"same_medium", [](Domain& d) { d.components[1].medium_id = d.components[0].medium_id; },
                       "duplicate stable medium id"},
        DescriptorCase{"same_pair", [](Domain& d) { d.components[1].instance_id = d.components[0].instance_id; },
                       "duplicate stable instance-component id"},
        DescriptorCase{"transform_nan", [](Domain& d) { d.components[0].object_to_world[7] = nan; },
                       "component transform contains a non-finite value"},
        DescriptorCase{"x_flat_before_y_nan",
                       [](Domain& d) {
                           d.components[0].bounds_max[0] = 0;
                           // The x extent is already zero when y is made non-finite, and the x
                           // message is the one expected. The axes are therefore checked one after
                           // another; testing all bounds for finite values first would change the
                           // result.
                           d.components[0].bounds_min[1] = nan;
                       },
                       "Turbid component bounds must have positive extent"},
        DescriptorCase{"bounds_nan", [](Domain& d) { d.components[0].bounds_max[2] = nan; },
                       "component bounds contains a non-finite value"},
        DescriptorCase{"width_nan", [](Domain& d) { d.components[0].leaf_width = nan; },
                       "leaf width contains a non-finite value"},
        DescriptorCase{"density_zero", [](Domain& d) { d.components[0].leaf_area_density = 0; },
                       "Turbid leaf density and dimensions must be positive"},
        DescriptorCase{"sidedness", [](Domain& d) { d.components[0].sidedness = 3; },
                       "Turbid sidedness must be one or two"},
        DescriptorCase{"lad", [](Domain& d) { d.components[0].leaf_angle_distribution = 6; },
                       "unknown Turbid leaf-angle distribution"},
        DescriptorCase{"boundary_kind", [](Domain& d) { d.components[0].boundary_geometry_kind = 1; },
                       "unknown Turbid boundary geometry kind"},
        DescriptorCase{"geometry_id", [](Domain& d) { d.components[0].geometry_id = tb::no_id; },
                       "Turbid boundary sampling geometry id is missing"},
        DescriptorCase{"orientation", [](Domain& d) { d.components[0].closed_orientation = 0; },
                       "Turbid closed-boundary orientation must be -1 or +1"},
        DescriptorCase{"self_parent", [](Domain& d) { d.components[0].parent_medium_id = d.components[0].medium_id; },
                       "Turbid medium relationship cannot reference itself"},
        DescriptorCase{"unknown_related", [](Domain& d) { d.components[0].related_medium_id = 5; },
                       "Turbid medium relationship references an unknown medium"},
        DescriptorCase{"overlap_self",
                       [](Domain& d) {
                           // Component 0 owns the single entry and the other two rows are empty,
                           // so the id is compared with the medium that lists it.
                           d.overlap_offsets = {0, 1, 1, 1};
                           d.overlap_medium_ids = {d.components[0].medium_id};
                       },
                       "Turbid overlap cannot reference the same medium"},
        DescriptorCase{"overlap_unknown",
                       [](Domain& d) {
                           d.overlap_offsets = {0, 1, 1, 1};
                           // The three media don't use 5, so the reference leads nowhere.
                           d.overlap_medium_ids = {5};
                       },
                       "Turbid overlap references an unknown medium"},
        DescriptorCase{"overlap_twice",
                       [](Domain& d) {
                           // Both entries belong to component 0, which makes the repeated id a
                           // duplicate edge.
                           d.overlap_offsets = {0, 2, 2, 2};
                           d.overlap_medium_ids = {d.components[1].medium_id, d.components[1].medium_id};
                       },
                       "duplicate Turbid overlap edge"},
        DescriptorCase{"one_sided_overlap",
                       [](Domain& d) {
                           // The same id is listed twice again, but by components 0 and 2, so
                           // these are two different edges. Component 1 lists neither of them in
                           // return, which shows that an overlap need not be declared from both
                           // sides.
                           d.overlap_offsets = {0, 1, 1, 2};
                           d.overlap_medium_ids = {d.components[1].medium_id, d.components[1].medium_id};
                       },
                       ""},
        DescriptorCase{"parent_chain",
                       [](Domain& d) {
                           d.components[0].parent_medium_id = d.components[1].medium_id;
                           // Following parents from component 0 goes through 1 and ends at 2,
                           // which has no parent.
                           d.components[1].parent_medium_id = d.components[2].medium_id;
                       },
                       ""},
        DescriptorCase{"parent_cycle",
                       [](Domain& d) {
                           d.components[0].parent_medium_id = d.components[1].medium_id;
                           d.components[1].parent_medium_id = d.components[2].medium_id;
                           // Component 0 leads into the loop between 1 and 2 but is not part of
                           // it. A walk that only watched for a return to its starting medium
                           // would circle from component 0 without end.
                           d.components[2].parent_medium_id = d.components[1].medium_id;
                       },
                       "cyclic Turbid parent-medium relationship"}));

// The definition owns the arrays and its descriptor holds pointers to them, so copying, assigning
// and moving must each point the descriptor at the new object's arrays.
TEST(DomainDefinition, CopiesNeverPointIntoTheirSource) {
    Domain d = two_cube_domain();
    d.component_part_offsets = {0, 1, 2};
    d.part_vertex_offsets = {0, 8, 16};
    d.part_triangle_offsets = {0, 12, 24};
    // Held by pointer so that the source can be destroyed while its copies are still being
    // examined.
    auto source = std::make_unique<tb::TurbidDomainDefinition>(d.descriptor());
    EXPECT_EQ(source->descriptor.vertices.data, source->vertices.data());
    // Counts are in whole vertices and whole triangles, not in floats or indices: two cubes give
    // 16 and 24.
    EXPECT_EQ(source->descriptor.vertices.count, 16u);
    EXPECT_EQ(source->descriptor.triangles.count, 24u);
    // An array with no elements is described by a null pointer.
    EXPECT_EQ(source->descriptor.overlap_medium_ids.data, nullptr);
    tb::TurbidDomainDefinition copy(*source);
    tb::TurbidDomainDefinition assigned;
    assigned = *source;
    // The move comes last because the two copies above still need the source's contents.
    tb::TurbidDomainDefinition moved(std::move(*source));
    // Destroys the source, so a descriptor still pointing into it would now dangle.
    source.reset();
    for (const tb::TurbidDomainDefinition* def : {&copy, &assigned, &moved}) {
        const auto& desc = def->descriptor;
        // Compares addresses and not contents, since a pointer to some other equal array would
        // pass a comparison by value.
        EXPECT_EQ(desc.components.data, def->components.data());
        EXPECT_EQ(desc.triangles.data, def->triangles.data());
        EXPECT_EQ(desc.part_triangle_offsets.data, def->part_triangle_offsets.data());
        EXPECT_EQ(desc.domain_key, 7u);
        // Reads through the descriptor, so the data behind the pointer must have come along as
        // well.
        EXPECT_EQ(desc.components.data[1].instance_id, 2u);
        EXPECT_EQ(def->geometry_fingerprint(), copy.geometry_fingerprint());
    }
}

TEST(DomainDefinition, FingerprintIgnoresPropertyIdsAndRevisions) {
    Domain d = cube_domain();
    const std::uint64_t base = tb::TurbidDomainDefinition(d.descriptor()).geometry_fingerprint();
    d.components[0].property_ids = {1, 2, 3, 4};
    d.scalars.geometry_revision = 9;
    // The seed is a sampling setting, and the fingerprint is expected to ignore it like the other
    // changes here. Code that has to notice a new seed must compare the configuration separately.
    d.scalars.sampling_config.seed = 5;
    EXPECT_EQ(tb::TurbidDomainDefinition(d.descriptor()).geometry_fingerprint(), base);
    d.mesh.vertices[0] = -0.0f;  // a different bit pattern is different geometry
    // Negative zero equals positive zero as a number, so a comparison of float values would miss
    // this change.
    EXPECT_NE(tb::TurbidDomainDefinition(d.descriptor()).geometry_fingerprint(), base);
}

TEST(DomainDefinition, RefusesAnInvalidSource) {
    Domain d = cube_domain();
    // Written straight to the field, the zero stays zero; the quality default is applied only by
    // the constructor with arguments. The definition's constructor therefore has to validate the
    // sampling settings as well as the geometry.
    d.scalars.sampling_config.sample_budget = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::TurbidDomainDefinition def(d.descriptor()); }),
              "Turbid accepted sample budget must be positive");
}

}  // namespace
