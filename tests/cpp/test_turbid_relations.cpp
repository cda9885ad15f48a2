/*
 * Checks the relations a scene keeps beside its domains: owners, parts, overlaps and the geometry
 * the parts share. One table edits a small valid set of relations and expects the message of the
 * first broken rule, or none. The tests in the middle install relations into a store or let the
 * store synthesize them from two domains, and follow the resulting revision and fingerprint. The
 * last table edits synthesized relations and expects the coverage check to refuse them. Cases
 * build their own relations or store, so an edit does not reach the next case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "test_turbid_fixtures.h"
#include "turbid/domain_store.h"
#include "turbid/scene_relations.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;

// Two owners (media 5 and 7) whose parts are the corner tetrahedron.
tb::TurbidSceneRelations tetra_relations() {
    // Both parts leave their offsets at the default and so use the same four vertices and four
    // triangles; an edit to r.vertices or r.triangles therefore changes both parts at once. For k
    // = 1 the ids come out as owner 12, part 22 and medium 7.
    tb::TurbidSceneRelations r;
    Mesh m;
    add_tetrahedron(m);
    r.vertices = m.vertices;
    r.triangles = m.triangles;
    for (std::uint64_t k = 0; k < 2; ++k) {
        r.owners.push_back({11 + k, 1 + k, 1, 5 + 2 * k, 7});
        tb::TurbidScenePart p;
        p.part_id = 21 + k;
        p.owner_id = 11 + k;
        p.medium_id = 5 + 2 * k;
        p.alias_medium_id = tb::no_id;
        p.domain_key = 7;
        p.backend_instance_id = static_cast<std::int32_t>(k);
        p.bounds_max = {1, 1, 1};
        // Validation compares volume and bounds with the mesh, so these figures have to change
        // whenever the tetrahedron does.
        p.volume = 1.0 / 6.0;
        p.vertex_count = 4;
        p.triangle_count = 4;
        r.parts.push_back(p);
    }
    return r;
}

// One row of the validation table: edit changes a fresh, valid set of relations in place, and
// error is the whole expected message, empty where the edited relations must still be accepted.
struct RelationCase {
    const char* name;
    std::function<void(tb::TurbidSceneRelations&)> edit;
    const char* error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a row by its name instead
// of dumping the bytes of the struct.
void PrintTo(const RelationCase& c, std::ostream* os) { *os << c.name; }

class RelationValidation : public testing::TestWithParam<RelationCase> {};

// The exact text is compared, so where an edit breaks several rules the row also pins which of
// them is reported.
TEST_P(RelationValidation, FirstViolatedRule) {
    tb::TurbidSceneRelations r = tetra_relations();
    GetParam().edit(r);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::validate_scene_relations(r); }), GetParam().error);
}

const char* const alias_shift = "Turbid scene part alias/shift structure is inconsistent";
const char* const volume_mismatch = "Turbid scene part volume does not match authoritative geometry";

// The two volume rows bracket the tolerance: the next double above 1/6, a relative change of about
// 1.7e-16, passes, while a relative excess of 1e-12 is refused. The alias rows show that an alias
// medium and a nonzero shift belong together: either one alone fails, both pass.
INSTANTIATE_TEST_SUITE_P(
    Table, RelationValidation,
    testing::Values(
        RelationCase{"valid", [](tb::TurbidSceneRelations&) {}, ""},
        RelationCase{"inward_winding",
                     [](tb::TurbidSceneRelations& r) {
                         // Swapping two corners of all four triangles turns the surface inside
                         // out. Neighbouring faces still agree, so this passes, whereas the next
                         // row flips a single face and fails.
                         for (std::size_t t = 0; t < 4; ++t) std::swap(r.triangles[3 * t + 1], r.triangles[3 * t + 2]);
                     },
                     ""},
        RelationCase{"one_face_flipped", [](tb::TurbidSceneRelations& r) { std::swap(r.triangles[1], r.triangles[2]); },
                     "Turbid scene part is not a consistently oriented closed surface"},
        RelationCase{"three_triangles", [](tb::TurbidSceneRelations& r) { r.parts[0].triangle_count = 3; },
                     "Turbid scene part geometry range is invalid"},
        RelationCase{"volume_few_ulps_off",
                     [](tb::TurbidSceneRelations& r) { r.parts[0].volume = std::nextafter(1.0 / 6.0, 1.0); }, ""},
        RelationCase{"volume_relative_1e-12", [](tb::TurbidSceneRelations& r) { r.parts[0].volume = (1.0 + 1e-12) / 6.0; },
                     volume_mismatch},
        RelationCase{"alias_without_shift", [](tb::TurbidSceneRelations& r) { r.parts[0].alias_medium_id = 9; },
                     alias_shift},
        RelationCase{"shift_without_alias", [](tb::TurbidSceneRelations& r) { r.parts[0].shift[1] = 2; }, alias_shift},
        RelationCase{"shifted_alias",
                     [](tb::TurbidSceneRelations& r) {
                         // Medium 9 belongs to neither owner (they have 5 and 7), so it may serve
                         // as an alias; the next row uses 7 and is refused.
                         r.parts[0].alias_medium_id = 9;
                         r.parts[0].shift[1] = 2;
                     },
                     ""},
        RelationCase{"alias_is_an_owner_medium", [](tb::TurbidSceneRelations& r) { r.parts[0].alias_medium_id = 7; },
                     "invalid or duplicate Turbid periodic alias identity"},
        RelationCase{"reserved_owner_id", [](tb::TurbidSceneRelations& r) { r.owners[1].domain_key = 0; },
                     "Turbid scene owner stable identifier is reserved"},
        RelationCase{"part_of_unknown_owner", [](tb::TurbidSceneRelations& r) { r.parts[1].owner_id = 99; },
                     "invalid Turbid scene part ownership or identity"},
        RelationCase{"same_backend_instance", [](tb::TurbidSceneRelations& r) { r.parts[1].backend_instance_id = 0; },
                     "duplicate Turbid scene part backend instance identity"},
        RelationCase{"bounds_off_geometry", [](tb::TurbidSceneRelations& r) { r.parts[0].bounds_max[2] = 1.0001f; },
                     "Turbid scene part bounds do not match authoritative geometry"},
        RelationCase{"triangle_outside_range", [](tb::TurbidSceneRelations& r) {
                         // Inserting a vector's own range into itself is undefined, hence the
                         // copy. Afterwards there are eight vertices, so offset 4 with count 4
                         // fits the array and the failure comes from the triangle indices alone.
                         const std::vector<float> copy = r.vertices;
                         r.vertices.insert(r.vertices.end(), copy.begin(), copy.end());
                         r.parts[1].vertex_offset = 4;  // its triangles still name vertices 0 to 3
                     },
                     "Turbid scene part triangle crosses a geometry range"},
        RelationCase{"owner_without_part", [](tb::TurbidSceneRelations& r) { r.parts.pop_back(); },
                     "Turbid scene owner requires an authoritative part"},
        RelationCase{"overlap_descending", [](tb::TurbidSceneRelations& r) { r.overlaps = {{7, 5}}; },
                     "invalid Turbid global overlap relation"},
        RelationCase{"overlap_twice", [](tb::TurbidSceneRelations& r) { r.overlaps = {{5, 7}, {5, 7}}; },
                     "duplicate Turbid global overlap relation"}));

// Install goes by content: the first revision is taken over as 4, equal content offered with
// revision 40 keeps 4, and an added overlap gives 5, one more than the stored value.
TEST(SceneRelations, InstallKeepsTheRevisionOfUnchangedContent) {
    tb::TurbidDomainStore store;
    tb::TurbidSceneRelations first = tetra_relations();
    first.relation_revision = 4;
    store.install_scene_relations(std::move(first));
    EXPECT_EQ(store.relations.relation_revision, 4u);
    EXPECT_EQ(store.relations.fingerprint, tetra_relations().compute_fingerprint());

    tb::TurbidSceneRelations same = tetra_relations();
    same.relation_revision = 40;
    store.install_scene_relations(std::move(same));
    EXPECT_EQ(store.relations.relation_revision, 4u);

    tb::TurbidSceneRelations changed = tetra_relations();
    changed.overlaps = {{5, 7}};
    store.install_scene_relations(std::move(changed));
    EXPECT_EQ(store.relations.relation_revision, 5u);

    store.relations.relation_revision = std::numeric_limits<std::uint64_t>::max();
    // The plain tetrahedron relations lack the stored overlap, so this install needs a new
    // revision and cannot count past the maximum. Equal content would keep its revision and never
    // reach the overflow.
    EXPECT_EQ(message_of<std::overflow_error>([&] { store.install_scene_relations(tetra_relations()); }),
              "TurbidDomain revision overflow");
    EXPECT_EQ(store.relations.overlaps.size(), 1u);  // a failed install leaves the relations as they were
}

// Two stored domains (keys 3 and 9, geometry revisions 3 and 7) built by the fake sampler.
tb::TurbidDomainStore two_domain_store() {
    tb::TurbidDomainStore store;
    Domain a = cube_domain();
    a.scalars.domain_key = 3;
    a.scalars.geometry_revision = 3;
    a.components.push_back(make_component(2, {0, 0, 0}, {1, 1, 1}));
    // Both components list each other: one overlap pair.
    a.overlap_offsets = {0, 1, 2};
    // Offsets {0, 1, 2} give component 0 the entry at index 0 and component 1 the entry at index
    // 1, so the two medium ids are written in crossed order.
    a.overlap_medium_ids = {a.components[1].medium_id, a.components[0].medium_id};
    Domain b = cube_domain();
    b.scalars.domain_key = 9;
    b.scalars.geometry_revision = 7;
    b.components[0] = make_component(5);
    store.build_domain(a.descriptor(), fake_sampler);
    store.build_domain(b.descriptor(), fake_sampler);
    return store;
}

TEST(SceneRelations, SynthesisCoversTheDomains) {
    tb::TurbidDomainStore store = two_domain_store();
    store.synthesize_scene_relations();
    const tb::TurbidSceneRelations& r = store.relations;
    // The synthesized revision is the larger of the two geometry revisions, 3 and 7.
    EXPECT_EQ(r.relation_revision, 7u);
    ASSERT_EQ(r.owners.size(), 3u);
    EXPECT_EQ(r.owners[0].domain_key, 3u);
    EXPECT_EQ(r.owners[2].domain_key, 9u);
    ASSERT_EQ(r.overlaps.size(), 1u);
    EXPECT_EQ(r.overlaps[0].first_medium_id, 101u);
    EXPECT_EQ(r.overlaps[0].second_medium_id, 102u);
    EXPECT_DOUBLE_EQ(r.parts[1].volume, 1.0);
    EXPECT_EQ(r.parts[2].backend_instance_id, 2);
    // The two cubes of the first domain come before this part, with 2 * 8 = 16 vertices.
    EXPECT_EQ(r.parts[2].vertex_offset, 16u);
    EXPECT_NO_THROW(store.check_relation_coverage());

    // Relations persist: a second synthesis does nothing.
    const std::uint64_t fingerprint = r.fingerprint;
    store.synthesize_scene_relations();
    EXPECT_EQ(store.relations.fingerprint, fingerprint);
}

struct CoverageCase {
    const char* name;
    std::function<void(tb::TurbidSceneRelations&)> edit;
    const char* error;
};

void PrintTo(const CoverageCase& c, std::ostream* os) { *os << c.name; }

class RelationCoverage : public testing::TestWithParam<CoverageCase> {};

TEST_P(RelationCoverage, Mismatch) {
    tb::TurbidDomainStore store = two_domain_store();
    store.synthesize_scene_relations();
    GetParam().edit(store.relations);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { store.check_relation_coverage(); }), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelationCoverage,
    testing::Values(
        CoverageCase{"one_owner_more",
                     [](tb::TurbidSceneRelations& r) {
                         // The extra owner gets a part of its own with fresh ids, since an owner
                         // without a part would break a validation rule as well. What remains
                         // wrong is the count: four owners against three components.
                         r.owners.push_back({77, 1, 9, 555, 3});
                         tb::TurbidScenePart p = r.parts[0];
                         p.part_id = 78, p.owner_id = 77, p.medium_id = 555, p.domain_key = 3, p.backend_instance_id = 9;
                         r.parts.push_back(p);
                     },
                     "Turbid domain/relation owner coverage mismatch"},
        CoverageCase{"owner_renamed", [](tb::TurbidSceneRelations& r) { r.owners[2].instance_id = 6; },
                     "Missing Turbid domain/relation owner coverage"},
        CoverageCase{"vertex_moved",
                     [](tb::TurbidSceneRelations& r) {
                         // Bounds and volume are brought into line with the moved vertex below, so
                         // the part agrees with its own geometry and differs from the domain
                         // alone. Its triangles start after the 2 * 12 = 24 triangles of the first
                         // two cubes.
                         r.vertices[3 * 16] = 0.25f;  // first vertex of the third part
                         r.parts[2].bounds_min[0] = 0;
                         r.parts[2].volume = tb::closed_volume(r.vertices.data(), r.triangles.data() + 3 * 24, 12, 16);
                     },
                     "Turbid domain/relation vertex mismatch"}));

}  // namespace
