/*
 * Publishes, looks up and prunes the states of a store, keeping its two maps in step so that a
 * domain has one current state. A publication copies sample provenance from the domain, builds a
 * token from the domain's revisions, takes an identity, checks the finished state and only then
 * installs it. Identity must be taken before installation, because the next revision is read from
 * the state that installation removes. Host states carry their values, while device-resident ones
 * keep only token, provenance and spectrum.
 */
#include "turbid/turbid_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// The span borrows the vector's storage, so the vector must outlive it and must not grow
// meanwhile. An empty vector gives a null pointer.
template <class T>
TurbidSpan<T> span_of(const std::vector<T>& v) {
    return {v.empty() ? nullptr : v.data(), v.size()};
}

// Turns columns into the per-sample rows a view expects. Positions beyond the end of a column or
// of the flags read as 0, which keeps the indexing in range; publish has checked those lengths
// beforehand.
std::vector<TurbidLeafState> leaf_rows(const TurbidStateTable& table, std::size_t n) {
    std::vector<TurbidLeafState> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
            rows[i].values[f] = i < table.columns[f].size() ? table.columns[f][i] : 0.0f;
        }
        rows[i].converged = i < table.converged.size() ? table.converged[i] : 0;
    }
    return rows;
}

bool same_sample_ids(const TurbidState& state, const TurbidDomain& domain) {
    const auto& samples = domain.samples.samples;
    if (state.sample_ids.size() != samples.size()) return false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (state.sample_ids[i] != samples[i].sample_id) return false;
    }
    return true;
}

// Compares published content only, not identity or domain revisions, which publish tests
// separately. A device-resident state has an empty p_sun, so it does not match host data that has
// samples.
bool same_content(const TurbidState& p, const TurbidStateData& s) {
    return p.p_sun == s.p_sun && p.sunlit == s.sunlit && p.shaded == s.shaded && p.token.stage == s.stage &&
           p.token.workflow_revision == s.workflow_revision && p.spectrum == s.spectrum;
}

// Appends to the vectors, so the state must arrive with both of them empty.
void fill_provenance(TurbidState& state, const TurbidDomain& domain) {
    state.domain_id = domain.domain_id;
    state.sample_ids.reserve(domain.samples.samples.size());
    state.leaf_area_weights.reserve(domain.samples.samples.size());
    for (const TurbidLeafAreaSample& s : domain.samples.samples) {
        state.sample_ids.push_back(s.sample_id);
        state.leaf_area_weights.push_back(s.weight);
    }
}

// 0 is not a usable id, since token validation rejects it.
std::atomic<std::uint64_t> state_id_counter{1};

}  // namespace

std::atomic<std::uint64_t>& turbid_state_id_counter() { return state_id_counter; }

std::uint64_t allocate_state_id() { return allocate_from_counter(state_id_counter); }

// Leaves out the stage and the workflow and state revisions, which domain_token does not take from
// the domain. Field values are not looked at.
bool state_matches_domain(const TurbidState& s, const TurbidDomain& d) {
    const TurbidStateToken expected = domain_token(d);
    const TurbidStateToken& t = s.token;
    return d.domain_id == s.domain_id && d.domain_id == t.domain_id && t.domain_revision == expected.domain_revision &&
           t.geometry_revision == expected.geometry_revision && t.transport_revision == expected.transport_revision &&
           t.property_revision == expected.property_revision &&
           t.illumination_revision == expected.illumination_revision &&
           t.microclimate_revision == expected.microclimate_revision &&
           t.sampling_revision == expected.sampling_revision && same_sample_ids(s, d);
}

// The state id and state revision stay 0, so the result fails validate until assign_identity has
// filled them in. The sampling revision comes from the domain's samples, the others from its
// descriptor.
TurbidStateToken domain_token(const TurbidDomain& domain) {
    const TurbidDomainDescriptor& d = domain.definition.descriptor;
    TurbidStateToken t;
    t.domain_id = domain.domain_id;
    t.domain_revision = d.domain_revision;
    t.geometry_revision = d.geometry_revision;
    t.transport_revision = d.transport_revision;
    t.property_revision = d.property_revision;
    t.illumination_revision = d.illumination_revision;
    t.microclimate_revision = d.microclimate_revision;
    t.sampling_revision = domain.samples.sampling_revision;
    return t;
}

// Takes one of two paths. A device-resident state has no host values to test, so its identity,
// bands and provenance are checked; a host state is turned into a view and put through the full
// pool and descriptor check.
void TurbidState::validate_against_domain(const TurbidDomain& domain) const {
    const std::uint64_t n = domain.samples.samples.size();
    if (device_resident) {
        token.validate();
        if (domain.domain_id != domain_id || token.domain_id != domain_id || sample_ids.size() != n ||
            leaf_area_weights.size() != n) {
            fail("device TurbidState/domain identity mismatch");
        }
        switch (token.stage) {
            case TurbidWorkflowStage::radiation:
                spectrum.validate_bands();
                if (!spectrum.absorbed_sw_direct.empty() || !spectrum.absorbed_sw_diffuse.empty()) {
                    fail("device TurbidState cannot retain host spectral samples");
                }
                // Radiation states need the provenance loop as well, after their own spectrum
                // tests.
                [[fallthrough]];
            case TurbidWorkflowStage::static_physiology:
            case TurbidWorkflowStage::energy_balance:
                for (std::uint64_t i = 0; i < n; ++i) {
                    const TurbidLeafAreaSample& s = domain.samples.samples[i];
                    // Exact float equality is right here because fill_provenance copied the
                    // weights unchanged.
                    if (sample_ids[i] != s.sample_id || leaf_area_weights[i] != s.weight) {
                        fail("device TurbidState sample provenance mismatch");
                    }
                }
                return;
            default:
                fail("unsupported device TurbidState workflow stage");
        }
    }
    const std::size_t rows = sample_ids.size();
    // These rows must be named locals: the view only points at them and reads them in the last
    // call below.
    const std::vector<TurbidLeafState> sunlit_rows = leaf_rows(sunlit, rows);
    const std::vector<TurbidLeafState> shaded_rows = leaf_rows(shaded, rows);
    spectrum.validate(rows);
    TurbidStateView view;
    view.token = token;
    view.sample_ids = span_of(sample_ids);
    view.p_sun = span_of(p_sun);
    view.sunlit = span_of(sunlit_rows);
    view.shaded = span_of(shaded_rows);
    view.validate_against_pool(TurbidSamplePool::of(domain.samples), domain.definition.descriptor, token);
}

// Writes 30 blocks of one float per sample: 1 + 14 + 14 + 1. With 2 samples that is 60 floats;
// sunlit temperature, field 6, starts at (1 + 6) * 2 = 14 and the weights start at 58. Convergence
// flags and spectrum are not packed.
std::vector<float> TurbidState::pack_host() const {
    if (device_resident) throw std::logic_error("device-authoritative TurbidState cannot be host-packed");
    std::vector<float> packed;
    packed.reserve(30 * p_sun.size());
    packed.insert(packed.end(), p_sun.begin(), p_sun.end());
    for (const TurbidStateTable* table : {&sunlit, &shaded}) {
        for (const auto& column : table->columns) packed.insert(packed.end(), column.begin(), column.end());
    }
    packed.insert(packed.end(), leaf_area_weights.begin(), leaf_area_weights.end());
    return packed;
}

// A domain's first state gets a fresh id and revision 1; later ones keep the id and add 1 to the
// revision. After state 5 goes from revision 1 to 2, the old token still finds the state by id but
// no longer equals its token.
void TurbidStateStore::assign_identity(const TurbidDomain& domain, TurbidStateToken& token) const {
    const auto current = current_by_domain.find(domain.domain_id);
    if (current == current_by_domain.end()) {
        token.state_id = allocate_state_id();
        token.state_revision = 1;
        return;
    }
    const TurbidState& previous = states.at(current->second);
    // Adding 1 to the maximum would wrap to 0, a revision that validation rejects.
    if (previous.token.state_revision == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("Turbid state revision overflow");
    }
    token.state_id = previous.token.state_id;
    token.state_revision = previous.token.state_revision + 1;
}

// Replaces the domain's state, which ends the life of references that resolve returned for the old
// one. The token is copied out first because the state is moved into the map.
TurbidStateToken TurbidStateStore::install(TurbidState&& state) {
    const auto current = current_by_domain.find(state.domain_id);
    if (current != current_by_domain.end()) states.erase(current->second);
    const TurbidStateToken token = state.token;
    current_by_domain[state.domain_id] = token.state_id;
    states.insert_or_assign(token.state_id, std::move(state));
    return token;
}

// Input is checked before anything is stored, so a rejected publication leaves the store's maps as
// they were. Republishing identical content for an unchanged domain returns the existing token
// without a new revision.
TurbidStateToken TurbidStateStore::publish(const TurbidDomain& domain, TurbidStateData&& data) {
    const std::uint64_t n = domain.samples.samples.size();
    if (data.p_sun.size() != n) fail("Turbid p_sun count mismatch");
    data.sunlit.validate(n);
    data.shaded.validate(n);
    data.spectrum.validate(n);
    // Called only for its exception on a reserved stage code.
    workflow_stage_name(data.stage);
    if (data.workflow_revision == 0) fail("workflow revision must be non-zero");
    if (data.stage == TurbidWorkflowStage::radiation && data.spectrum.wavelengths.empty()) {
        fail("radiation-stage TurbidState requires spectral state");
    }
    for (float p : data.p_sun) {
        // Stated positively and then negated so that NaN is rejected too.
        if (!(p >= 0 && p <= 1)) fail("p_sun must be within [0, 1]");
    }
    const auto current = current_by_domain.find(domain.domain_id);
    if (current != current_by_domain.end()) {
        const TurbidState& previous = states.at(current->second);
        bool previous_valid = true;
        try {
            previous.validate_against_domain(domain);
        } catch (const std::exception&) {
            previous_valid = false;  // treated as changed
        }
        if (previous_valid && same_content(previous, data)) return previous.token;
    }
    TurbidState state;
    fill_provenance(state, domain);
    // The input vectors are consumed from here on, even if the final check throws; the scalar
    // stage and workflow revision stay readable.
    state.p_sun = std::move(data.p_sun);
    state.sunlit = std::move(data.sunlit);
    state.shaded = std::move(data.shaded);
    state.spectrum = std::move(data.spectrum);
    state.token = domain_token(domain);
    state.token.stage = data.stage;
    state.token.workflow_revision = data.workflow_revision;
    assign_identity(domain, state.token);
    state.validate_against_domain(domain);
    return install(std::move(state));
}

// Finds the state by id, then compares the whole token, so a token from an earlier revision is
// refused. The domain check scans the samples on each call. The reference stays valid until the
// state is replaced or pruned.
const TurbidState& TurbidStateStore::resolve(const TurbidStateToken& token, const TurbidDomainStore& domains) const {
    token.validate();
    const auto found = states.find(token.state_id);
    if (found == states.end()) throw_stale_state_token();
    const TurbidState& state = found->second;
    state.token.require_equal(token);
    state.validate_against_domain(domains.domain_by_id(state.domain_id));
    return state;
}

std::vector<std::uint64_t> TurbidStateStore::sorted_state_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(states.size());
    for (const auto& entry : states) ids.push_back(entry.first);
    // The map's iteration order is unspecified, so sorting is what makes the result repeatable.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Drops states whose domain is gone or has changed. A pruned domain's next publication starts
// again with a new id and revision 1.
void TurbidStateStore::prune_stale(const TurbidDomainStore& domains) {
    for (auto it = states.begin(); it != states.end();) {
        const TurbidState& s = it->second;
        const auto key = domains.domain_keys.find(s.domain_id);
        if (key != domains.domain_keys.end() && state_matches_domain(s, domains.domains.at(key->second))) {
            ++it;
            continue;
        }
        const auto current = current_by_domain.find(s.domain_id);
        // Must come before the erase below, because s refers into the element being removed.
        if (current != current_by_domain.end() && current->second == it->first) current_by_domain.erase(current);
        it = states.erase(it);
    }
}

// There are no host values to compare, so each successful call makes a new revision, even with the
// same arguments. The spectrum is taken by value because installing may erase the state it was
// copied from.
TurbidStateToken TurbidStateStore::publish_device(const TurbidDomain& domain, TurbidWorkflowStage stage,
                                                  std::uint64_t workflow_revision, TurbidRadiationSpectrum spectrum) {
    TurbidState state;
    state.device_resident = true;
    fill_provenance(state, domain);
    state.spectrum = std::move(spectrum);
    state.token = domain_token(domain);
    state.token.stage = stage;
    state.token.workflow_revision = workflow_revision;
    assign_identity(domain, state.token);
    state.validate_against_domain(domain);
    return install(std::move(state));
}

TurbidStateToken TurbidStateStore::publish_device_radiation_state(const TurbidDomain& domain,
                                                                  std::uint64_t workflow_revision,
                                                                  std::vector<float> wavelengths,
                                                                  std::vector<float> band_widths) {
    if (workflow_revision == 0) fail("workflow revision must be non-zero");
    TurbidRadiationSpectrum spectrum;
    spectrum.wavelengths = std::move(wavelengths);
    spectrum.band_widths = std::move(band_widths);
    if (!spectrum.wavelengths.empty()) spectrum.validate_bands();
    // Missing bands fail either way; the inner test only picks the message for widths given
    // without wavelengths.
    if (spectrum.wavelengths.empty()) {
        if (!spectrum.band_widths.empty()) fail("partial resident Turbid radiation spectrum");
        fail("device radiation-stage TurbidState requires spectral bands");
    }
    return publish_device(domain, TurbidWorkflowStage::radiation, workflow_revision, std::move(spectrum));
}

TurbidStateToken TurbidStateStore::publish_device_static_physiology_state(const TurbidDomain& domain,
                                                                          std::uint64_t workflow_revision,
                                                                          const TurbidStateToken& radiation_token) {
    if (workflow_revision == 0) fail("workflow revision must be non-zero");
    if (radiation_token.stage != TurbidWorkflowStage::radiation) fail("StaticPhysiology requires a radiation-stage token");
    const auto source = states.find(radiation_token.state_id);
    if (source == states.end()) throw_stale_state_token();
    return publish_device(domain, TurbidWorkflowStage::static_physiology, workflow_revision, source->second.spectrum);
}

// The source token must equal the stored one in full, and its state must pass the check against
// this domain, before its spectrum is reused. If the source is the domain's current state at
// revision 3, the result is revision 4 under the same id and the source token becomes stale.
TurbidStateToken TurbidStateStore::publish_device_energy_balance_state(const TurbidDomain& domain,
                                                                       std::uint64_t workflow_revision,
                                                                       const TurbidStateToken& source_token) {
    if (workflow_revision == 0) fail("workflow revision must be non-zero");
    if (source_token.stage != TurbidWorkflowStage::radiation &&
        source_token.stage != TurbidWorkflowStage::static_physiology) {
        fail("EnergyBalance requires a static-physiology- or radiation-stage token");
    }
    const auto source = states.find(source_token.state_id);
    if (source == states.end()) throw_stale_state_token();
    source->second.token.require_equal(source_token);
    source->second.validate_against_domain(domain);
    return publish_device(domain, TurbidWorkflowStage::energy_balance, workflow_revision, source->second.spectrum);
}

}  // namespace vorn::turbid
