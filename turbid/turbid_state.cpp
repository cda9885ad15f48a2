/*
 * Names, compares and checks the parts of a published Turbid state: token, leaf values, column
 * tables, spectrum, span views and aggregation groups. A check throws std::invalid_argument at the
 * first broken rule, and a normal return means the rules held. The checks nest: groups checked
 * against a state run the view check, which in turn runs the pool, token and leaf checks. Counts,
 * null pointers and offsets are tested before the loops that read through them, so the order of
 * tests matters.
 */
#include "turbid/turbid_state.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "module/buffer_checks.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

constexpr const char* stage_names[] = {"generic", "radiation", "static_physiology", "energy_balance"};

// Indexed by the TurbidStateField code. Reordering entries would silently rename columns, since
// state_field_name, parse_state_field and the table checks use the same index.
constexpr const char* field_names[turbid_state_field_count] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature", "an", "gs", "ci", "phi_f", "sensible_heat", "latent_heat",
    "emitted_longwave"};

// Leaf-state labels: three are capitalised, unlike the field names.
constexpr const char* leaf_labels[turbid_state_field_count] = {
    "absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar", "absorbed_lw_top",
    "absorbed_lw_bottom", "temperature", "An", "gs", "Ci", "Phi_f", "sensible_heat", "latent_heat",
    "emitted_longwave"};

// Pairs a label with a pointer to member, so one loop can test or compare the revisions and name
// the one that failed.
struct NamedRevision {
    const char* name;
    std::uint64_t TurbidStateToken::*member;
};

// The order in which validation, comparison and dicts name the revisions.
constexpr NamedRevision token_revisions[] = {
    {"workflow revision", &TurbidStateToken::workflow_revision},
    {"domain revision", &TurbidStateToken::domain_revision},
    {"geometry revision", &TurbidStateToken::geometry_revision},
    {"transport revision", &TurbidStateToken::transport_revision},
    {"property revision", &TurbidStateToken::property_revision},
    {"illumination revision", &TurbidStateToken::illumination_revision},
    {"microclimate revision", &TurbidStateToken::microclimate_revision},
    {"sampling revision", &TurbidStateToken::sampling_revision},
    {"state revision", &TurbidStateToken::state_revision},
};

bool span_ok(const void* data, std::uint64_t count, std::uint64_t expected) {
    return data != nullptr && count == expected;
}

// Next f32 above and below c (towards +inf and towards 0), as doubles.
double next_up(float c) { return static_cast<double>(std::nextafter(c, std::numeric_limits<float>::infinity())); }
// Stepping towards 0 gives the lower neighbour only for positive c; validate_against_state rejects
// other values before calling it.
double next_down(float c) { return static_cast<double>(std::nextafter(c, 0.0f)); }

}  // namespace

// A cast can put any 8-bit value in the enum, so the code is bounded before it indexes the names:
// 3 gives energy_balance, 4 throws.
std::string workflow_stage_name(TurbidWorkflowStage stage) {
    const auto code = static_cast<std::uint8_t>(stage);
    if (code > 3) fail("reserved Turbid workflow stage");
    return stage_names[code];
}

TurbidWorkflowStage parse_workflow_stage(const std::string& name) {
    for (std::uint8_t code = 0; code < 4; ++code) {
        if (name == stage_names[code]) return static_cast<TurbidWorkflowStage>(code);
    }
    fail("reserved Turbid workflow stage");
}

std::string state_field_name(TurbidStateField field) {
    const auto code = static_cast<std::uint8_t>(field);
    if (code >= turbid_state_field_count) fail("unknown Turbid state field");
    return field_names[code];
}

// Matches field_names, not leaf_labels: "an" yields code 7, while "An" is rejected.
TurbidStateField parse_state_field(const std::string& name) {
    for (std::uint8_t code = 0; code < turbid_state_field_count; ++code) {
        if (name == field_names[code]) return static_cast<TurbidStateField>(code);
    }
    fail("unknown Turbid state field: " + name);
}

void throw_stale_state_token() {
    fail("Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

// Tests the state id, domain id and stage, then the revisions in token_revisions order, and
// reports the first failure. A default-constructed token fails at once because its state id is 0.
std::string TurbidStateToken::validate() const {
    if (state_id == 0) fail("state token id must be non-zero");
    if (domain_id == 0) fail("state token domain id must be non-zero");
    const std::string name = workflow_stage_name(stage);
    for (const NamedRevision& r : token_revisions) {
        if (this->*r.member == 0) fail(std::string(r.name) + " must be non-zero");
    }
    return name;
}

// Compares the six revisions taken from the descriptor. The sampling revision is compared with the
// pool in validate_against_pool instead.
void TurbidStateToken::validate_domain_revisions(const TurbidDomainDescriptor& d) const {
    validate();
    const std::pair<const char*, bool> checks[] = {
        {"domain revision", domain_revision == d.domain_revision},
        {"geometry revision", geometry_revision == d.geometry_revision},
        {"transport revision", transport_revision == d.transport_revision},
        {"property revision", property_revision == d.property_revision},
        {"illumination revision", illumination_revision == d.illumination_revision},
        {"microclimate revision", microclimate_revision == d.microclimate_revision},
    };
    for (const auto& [name, equal] : checks) {
        if (!equal) fail(std::string(name) + " mismatch");
    }
}

void TurbidStateToken::require_equal(const TurbidStateToken& other) const {
    if (!(*this == other)) throw_stale_state_token();
}

// Covers the twelve token fields. A field added to TurbidStateToken must be added here too, or
// require_equal would accept tokens that differ in it.
bool operator==(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_id == b.domain_id && a.stage == b.stage &&
           a.workflow_revision == b.workflow_revision && a.domain_revision == b.domain_revision &&
           a.transport_revision == b.transport_revision && a.state_revision == b.state_revision &&
           a.geometry_revision == b.geometry_revision && a.property_revision == b.property_revision &&
           a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision;
}

// Only finiteness is required of the values, so negative ones pass.
void TurbidLeafState::validate() const {
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        if (!std::isfinite(values[f])) fail(std::string(leaf_labels[f]) + " contains a non-finite value");
    }
    if (converged > 1) fail("Turbid convergence flag must be zero or one");
}

TurbidStateTable::TurbidStateTable(std::uint64_t n) : converged(n, 1) {
    for (auto& c : columns) c.assign(n, 0.0f);
}

// Tests a column's length before its values, so a table built for another sample count is reported
// as a mismatch. A default-constructed table passes only for a count of 0.
void TurbidStateTable::validate(std::uint64_t n) const {
    if (converged.size() != n) fail("Turbid convergence count mismatch");
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        if (columns[f].size() != n) fail(std::string("Turbid state field count mismatch: ") + field_names[f]);
        for (float v : columns[f]) {
            if (!std::isfinite(v)) fail(std::string("non-finite Turbid state field: ") + field_names[f]);
        }
    }
    for (std::uint8_t flag : converged) {
        if (flag > 1) fail("Turbid convergence flag must be zero or one");
    }
}

// Float comparison is exact, so the smallest change in one value makes two tables differ.
bool operator==(const TurbidStateTable& a, const TurbidStateTable& b) {
    return a.columns == b.columns && a.converged == b.converged;
}

void TurbidRadiationSpectrum::validate_bands() const {
    if (wavelengths.empty()) {
        if (!band_widths.empty()) fail("partial resident Turbid radiation spectrum");
        return;
    }
    if (wavelengths.size() != band_widths.size()) fail("Turbid radiation wavelength/band-width count mismatch");
    // Minus infinity lets the first finite wavelength pass the strictly increasing test. With 450,
    // 550, 550 the third band fails, because 550 is not greater than 550.
    float previous = -std::numeric_limits<float>::infinity();
    for (std::size_t b = 0; b < wavelengths.size(); ++b) {
        const float w = wavelengths[b];
        const float width = band_widths[b];
        if (!std::isfinite(w) || !(w > previous) || !std::isfinite(width) || !(width > 0)) {
            fail("Turbid radiation bands must be finite, increasing, and positive");
        }
        previous = w;
    }
}

// Either the four vectors are all empty, which is valid for any sample count, or each branch holds
// one value per sample and band: 3 samples with 4 bands need 12 floats in each.
void TurbidRadiationSpectrum::validate(std::uint64_t n) const {
    if (wavelengths.empty()) {
        if (!band_widths.empty() || !absorbed_sw_direct.empty() || !absorbed_sw_diffuse.empty()) {
            fail("partial resident Turbid radiation spectrum");
        }
        return;
    }
    validate_bands();
    const std::uint64_t bands = wavelengths.size();
    // Dividing the maximum by n tests the product without computing it, and n != 0 keeps the
    // division defined. A wrapped product could otherwise match vectors that are far too short.
    if (n != 0 && bands > std::numeric_limits<std::uint64_t>::max() / n) {
        fail("Turbid radiation spectrum size overflows size_t");
    }
    const std::uint64_t size = n * bands;
    require_device_index(size, "Turbid radiation spectrum");
    if (absorbed_sw_direct.size() != size || absorbed_sw_diffuse.size() != size) {
        fail("Turbid radiation spectral sample count mismatch");
    }
    for (const auto* branch : {&absorbed_sw_direct, &absorbed_sw_diffuse}) {
        for (float v : *branch) {
            if (!std::isfinite(v) || v < 0) fail("Turbid radiation branch flux must be finite and non-negative");
        }
    }
}

bool operator==(const TurbidRadiationSpectrum& a, const TurbidRadiationSpectrum& b) {
    return a.wavelengths == b.wavelengths && a.band_widths == b.band_widths &&
           a.absorbed_sw_direct == b.absorbed_sw_direct && a.absorbed_sw_diffuse == b.absorbed_sw_diffuse;
}

// The sample count comes from sample_ids, and the other spans must match it. Pointers and counts
// are settled before the loop dereferences them.
void TurbidStateView::validate() const {
    if (contract_revision != 1) fail("incompatible Turbid contract revision");
    token.validate();
    const std::uint64_t n = sample_ids.count;
    if (n == 0) fail("Turbid state must contain samples");
    require_device_index(n, "Turbid state sample");
    if (sample_ids.data == nullptr) fail("state sample_ids buffer length mismatch");
    if (!span_ok(p_sun.data, p_sun.count, n)) fail("p_sun buffer length mismatch");
    if (!span_ok(sunlit.data, sunlit.count, n)) fail("sunlit state buffer length mismatch");
    if (!span_ok(shaded.data, shaded.count, n)) fail("shaded state buffer length mismatch");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t id = sample_ids.data[i];
        // insert returns false for an id already in the set, so a repeat is caught at its second
        // occurrence. The no_id test comes first and keeps that marker out of the set.
        if (id == no_id || !seen.insert(id).second) fail("duplicate or missing stable state sample id");
        const float p = p_sun.data[i];
        // Must precede the range test: NaN compares false with both 0 and 1 and would pass it.
        if (!std::isfinite(p)) fail("p_sun contains a non-finite value");
        if (p < 0 || p > 1) fail("p_sun must be within [0, 1]");
        sunlit.data[i].validate();
        shaded.data[i].validate();
    }
}

// Each token must be valid on its own before the two are compared. The error names the first
// difference: state id, domain id, stage, then revisions.
void TurbidStateView::validate_token(const TurbidStateToken& t) const {
    validate();
    t.validate();
    if (token.state_id != t.state_id) fail("state token id mismatch");
    if (token.domain_id != t.domain_id) fail("state token domain id mismatch");
    if (token.stage != t.stage) fail("Turbid workflow stage mismatch");
    for (const NamedRevision& r : token_revisions) {
        if (token.*r.member != t.*r.member) fail(std::string(r.name) + " mismatch");
    }
}

// Ties the view to a token, a descriptor and a pool. Ids must agree position by position, because
// row i of the state stands for sample i of the pool: ids 7, 9 fail against a pool holding 9, 7.
void TurbidStateView::validate_against_pool(const TurbidSamplePool& pool, const TurbidDomainDescriptor& descriptor,
                                            const TurbidStateToken& t) const {
    pool.validate_against_domain(descriptor);
    validate_token(t);
    token.validate_domain_revisions(descriptor);
    if (pool.sampling_revision != token.sampling_revision) fail("sampling revision mismatch");
    if (sample_ids.count != pool.samples.count) fail("Turbid state sample count is incompatible with sample pool");
    for (std::uint64_t i = 0; i < sample_ids.count; ++i) {
        if (sample_ids.data[i] != pool.samples.data[i].sample_id) {
            fail("Turbid state stable sample ids do not match sample pool");
        }
    }
}

// Group g owns the members from group_offsets[g] up to but excluding group_offsets[g + 1], so
// offsets 0, 2, 5 give a group of two and a group of three. The weights run parallel to
// sample_indices.
void TurbidAggregationGroups::validate() const {
    if (contract_revision != 1) fail("incompatible Turbid contract revision");
    if (grouping != 0) fail("default Turbid aggregation must be instance-component");
    if (weighting != 0) fail("default Turbid aggregation must use leaf-area weights");
    token.validate();
    if (sampling_revision == 0) fail("sampling revision must be non-zero");
    if (sampling_revision != token.sampling_revision) fail("sampling revision mismatch");
    const std::uint64_t group_count = groups.count;
    if (source_sample_count == 0 || group_count == 0) fail("Turbid aggregation requires source samples and groups");
    require_device_index(source_sample_count, "aggregation source sample");
    require_device_index(group_count, "aggregation group");
    // Equal counts, together with the range and duplicate tests below, prove that the indices are
    // a permutation of the source samples, with none left out.
    if (source_sample_count != sample_indices.count) {
        fail("Turbid aggregation must assign every source sample exactly once");
    }
    if (groups.data == nullptr) fail("aggregation groups buffer length mismatch");
    if (sample_indices.data == nullptr) fail("aggregation sample indices buffer length mismatch");
    if (weights.count != sample_indices.count || weights.data == nullptr) {
        fail("normalized leaf-area weights buffer length mismatch");
    }
    validate_offsets(group_offsets.data, group_offsets.count, checked_increment(group_count, "aggregation group offsets"),
                     sample_indices.count, "aggregation group sample");
    for (std::uint64_t g = 0; g < group_count; ++g) {
        const TurbidAggregationGroupIdentity& id = groups.data[g];
        if (id.instance_id == no_id || id.component_id == no_id) {
            fail("Turbid aggregation group stable identifiers are missing");
        }
        for (std::uint64_t h = 0; h < g; ++h) {
            if (groups.data[h].instance_id == id.instance_id && groups.data[h].component_id == id.component_id) {
                fail("duplicate Turbid instance-component aggregation group");
            }
        }
    }
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(sample_indices.count);
    for (std::uint64_t g = 0; g < group_count; ++g) {
        const std::uint64_t begin = group_offsets.data[g];
        const std::uint64_t end = group_offsets.data[g + 1];
        if (begin == end) fail("Turbid aggregation groups cannot be empty");
        double sum = 0;
        for (std::uint64_t m = begin; m < end; ++m) {
            const std::uint32_t index = sample_indices.data[m];
            if (index >= source_sample_count) fail("Turbid aggregation sample index is out of range");
            if (!seen.insert(index).second) fail("Turbid aggregation sample index is duplicated");
            const float w = weights.data[m];
            if (!std::isfinite(w)) fail("normalized leaf-area weights contains a non-finite value");
            if (w < 0) fail("Turbid aggregation weight cannot be negative");
            sum += w;
        }
        // The tolerance is absolute up to a sum of 1 and relative above it: 1.0000005 passes and
        // 1.000002 fails.
        if (std::abs(sum - 1.0) > std::max(sum, 1.0) * 9.5367431640625e-7) {
            fail("Turbid aggregation leaf-area weights must be normalized");
        }
    }
}

// Recomputes the normalised weights from the pool and compares them with the stored ones. validate
// runs first because the loops rely on its offset and index checks. Passing the groups' own token
// forces the view to carry the same one.
void TurbidAggregationGroups::validate_against_state(const TurbidStateView& view, const TurbidSamplePool& pool,
                                                     const TurbidDomainDescriptor& descriptor) const {
    validate();
    view.validate_against_pool(pool, descriptor, token);
    if (pool.sampling_revision != sampling_revision) fail("sampling revision mismatch");
    if (pool.samples.count != source_sample_count) fail("Turbid aggregation source count is incompatible with sample pool");
    for (std::uint64_t g = 0; g < groups.count; ++g) {
        const std::uint64_t begin = group_offsets.data[g];
        const std::uint64_t end = group_offsets.data[g + 1];
        // No member can be normalised before the total is known, hence two passes. The indices fit
        // the pool because validate bounded them by source_sample_count, which equals the pool's
        // count by now.
        double total = 0;
        for (std::uint64_t m = begin; m < end; ++m) {
            const TurbidLeafAreaSample& s = pool.samples.data[sample_indices.data[m]];
            if (s.instance_id != groups.data[g].instance_id || s.component_id != groups.data[g].component_id) {
                fail("Turbid aggregation group does not match authoritative sample owner");
            }
            total += static_cast<double>(s.weight);
        }
        double sum_b = 0, sum_f = 0, sum_abs = 0, sum_h = 0;
        for (std::uint64_t m = begin; m < end; ++m) {
            const TurbidLeafAreaSample& s = pool.samples.data[sample_indices.data[m]];
            const double b = static_cast<double>(s.weight) / total;
            const float c = static_cast<float>(b);
            // The negated test also fails NaN, which arises when a group's weights are all 0 and
            // the division is 0 / 0. A share too small for a float rounds to 0 and ends here too.
            if (!(c > 0)) fail("authoritative Turbid leaf-area weight is not representable");
            const double cd = static_cast<double>(c);
            // The allowance is the error of rounding b to float plus two float steps, using the
            // wider of the steps above and below c, which differ at powers of two. Pool weights 1
            // and 3 give b = 0.25 and 0.75, both exact in float, so h is about 5.96e-8 for the
            // first and 1.19e-7 for the second.
            const double h = std::abs(cd - b) + 2.0 * std::max(next_up(c) - cd, cd - next_down(c));
            const double f = static_cast<double>(weights.data[m]);
            if (std::abs(f - b) > h) fail("Turbid aggregation leaf-area weights do not match authoritative samples");
            sum_b += b;
            sum_f += f;
            sum_abs += std::abs(f - b);
            sum_h += h;
        }
        // Applies the summed allowances to the whole group: to the total absolute error and to the
        // drift between the two weight sums.
        if (sum_abs > sum_h || std::abs(sum_f - sum_b) > sum_h) {
            fail("Turbid aggregation leaf-area weights exceed group error bounds");
        }
    }
}

}  // namespace vorn::turbid
