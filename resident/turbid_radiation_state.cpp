/*
 * Turns a Turbid domain and its radiation contract into flat per-sample arrays for a leaf ray
 * tracer, turns the tracer's tallies into a radiation-stage state, and reduces a stored state to
 * leaf-area-weighted means per owner. All three steps walk the samples owner by owner through the
 * domain's owner offsets, which are checked before each walk. Per-owner data is found by owner
 * index and per-sample data by sample index, so both orders must stay as the domain has them.
 */
#include "resident/turbid_radiation_state.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "module/buffer_checks.h"
#include "module/process_contracts.h"
#include "turbid/turbid_radiation_sample.h"
#include "turbid/turbid_radiation_media.h"

namespace vorn::turbid {

// The loops below index samples straight from these offsets, so each function calls this before
// its loop. The last offset must equal the sample count; otherwise trailing samples would belong
// to no owner and be skipped without notice.
void require_domain_owner_offsets(const TurbidDomain& domain) {
    const TurbidSampleSet& set = domain.samples;
    validate_offsets(set.owner_offsets.data(), set.owner_offsets.size(), set.owners.size() + 1, set.samples.size(),
                     "Turbid domain owner");
    if (set.owner_offsets.back() != set.samples.size()) {
        throw std::invalid_argument("Turbid domain owner offsets do not cover the domain's samples");
    }
}

// Spreads per-owner media data over the samples: each sample gets its owner's transport ids and a
// full copy of its owner's active list. Arrays are filled by appending, so entry s belongs to
// sample s only because the offsets cover the samples in order.
TurbidMediumOptics build_turbid_medium_optics(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                              std::uint64_t n_media) {
    TurbidRadiationMedia media = assemble_radiation_media(domain, contract, n_media);
    require_domain_owner_offsets(domain);
    const TurbidSampleSet& set = domain.samples;
    const std::uint64_t n = set.samples.size();
    TurbidMediumOptics optics;
    optics.positions.reserve(3 * n);
    optics.normals.reserve(3 * n);
    optics.medium_ids.reserve(n);
    optics.instance_ids.reserve(n);
    // One more entry than samples, so sample s owns the range from entry s to entry s + 1. An
    // owner with 2 active media and 3 samples, coming first, yields 0, 2, 4, 6.
    optics.active_medium_offsets.reserve(n + 1);
    optics.active_medium_offsets.push_back(0);
    optics.active_medium_ids.reserve(media.expanded_active_count);
    optics.active_instance_ids.reserve(media.expanded_active_count);
    for (std::uint64_t o = 0; o < set.owners.size(); ++o) {
        const std::uint32_t begin = media.active_offsets[o];
        const std::uint32_t end = media.active_offsets[o + 1];
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
            const TurbidLeafAreaSample& sample = set.samples[s];
            optics.positions.insert(optics.positions.end(), sample.position, sample.position + 3);
            optics.normals.insert(optics.normals.end(), sample.normal, sample.normal + 3);
            optics.medium_ids.push_back(media.owner_transport_medium_ids[o]);
            optics.instance_ids.push_back(media.owner_transport_instance_ids[o]);
            // Medium and instance ids are appended over the same range, so one offset table serves
            // both lists.
            optics.active_medium_ids.insert(optics.active_medium_ids.end(),
                                            media.active_transport_medium_ids.begin() + begin,
                                            media.active_transport_medium_ids.begin() + end);
            optics.active_instance_ids.insert(optics.active_instance_ids.end(),
                                              media.active_transport_instance_ids.begin() + begin,
                                              media.active_transport_instance_ids.begin() + end);
            // The expanded count is bounded by 2^31 - 1, so every offset fits.
            optics.active_medium_offsets.push_back(static_cast<std::int32_t>(optics.active_medium_ids.size()));
        }
    }
    // These tables are not per sample, so they are handed over whole, without copying; `media`
    // must not be read for them afterwards.
    optics.medium_reflectance = std::move(media.reflectance);
    optics.medium_back_reflectance = std::move(media.back_reflectance);
    optics.medium_transmittance = std::move(media.transmittance);
    optics.sky_diffuse_radiance = std::move(media.sky_radiance);
    return optics;
}

// Checks the contract, the view's shape and pointers, and the owner offsets before allocating the
// state, then computes each sample from the tallies and its owner's optics. Contract rows are
// taken by position, so row o of each optical table must describe owner o of the domain.
TurbidStateData assemble_turbid_radiation_state(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                                const TurbidLeafRrtView& view) {
    validate_radiation_contract(contract, domain.definition.descriptor);
    const TurbidSampleSet& set = domain.samples;
    const std::uint64_t n = set.samples.size();
    const std::uint64_t bands = contract.band_count;
    // The checked product comes first because it sizes both spectra below.
    const std::uint64_t cells = checked_extent_product({n, bands}, "Turbid radiation state");
    if (view.n_samples != n || view.n_bands != bands || view.top == nullptr || view.bottom == nullptr ||
        view.direct_top == nullptr || view.direct_bottom == nullptr || view.sunlit_probability == nullptr) {
        throw std::invalid_argument("native Turbid leaf-RRT result shape mismatch");
    }
    require_domain_owner_offsets(domain);

    TurbidStateData data;
    data.stage = TurbidWorkflowStage::radiation;
    data.workflow_revision = contract.workflow_revision;
    data.p_sun.assign(n, 0.0f);
    data.sunlit = TurbidStateTable(n);
    data.shaded = TurbidStateTable(n);
    data.spectrum.wavelengths.assign(contract.wavelengths.data, contract.wavelengths.data + bands);
    data.spectrum.band_widths.assign(contract.band_widths.data, contract.band_widths.data + bands);
    data.spectrum.absorbed_sw_direct.assign(cells, 0.0f);
    data.spectrum.absorbed_sw_diffuse.assign(cells, 0.0f);

    using F = TurbidStateField;
    // The sample count goes along as the stride between two bands of one sample in the band-major
    // tallies.
    const TurbidLeafIrradiance irradiance{view.top,           view.bottom, view.direct_top, view.direct_bottom,
                                          view.sunlit_probability, n};
    for (std::uint64_t o = 0; o < set.owners.size(); ++o) {
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
            // Optics are read from the owner's row and the two spectra land in the sample's row.
            // With 3 bands, sample 2 of owner 1 reads entries 3 to 5 of each optical table and
            // fills entries 6 to 8 of each spectrum.
            const TurbidRadiationSample r = turbid_radiation_sample(
                irradiance, s, bands, contract.wavelengths.data, contract.reflectance.data + o * bands,
                contract.back_reflectance.data + o * bands, contract.transmittance.data + o * bands,
                data.spectrum.absorbed_sw_direct.data() + s * bands, data.spectrum.absorbed_sw_diffuse.data() + s * bands);
            data.p_sun[s] = r.p_sun;
            // The pairs hold table pointers, so the writes reach `data` and not a copy.
            for (const auto& [table, leaf] : {std::pair{&data.sunlit, r.sunlit}, std::pair{&data.shaded, r.shaded}}) {
                table->column(F::absorbed_sw_top)[s] = leaf.absorbed_sw_top;
                table->column(F::absorbed_sw_bottom)[s] = leaf.absorbed_sw_bottom;
                table->column(F::absorbed_sw_direct)[s] = leaf.absorbed_sw_direct;
                table->column(F::apar)[s] = leaf.apar;
            }
        }
    }
    data.spectrum.validate(n);
    return data;
}

// Computes the means in two passes per owner: the first sums the leaf area, the second adds each
// sample's share of it. The domain comes from the resolved state's own id, so samples and state
// are matched before the size checks.
std::vector<TurbidRadiationGroup> aggregate_turbid_radiation_groups(const TurbidStateStore& store,
                                                                    const TurbidStateToken& token,
                                                                    const TurbidDomainStore& domains) {
    const TurbidState& state = store.resolve(token, domains);
    if (state.token.stage != TurbidWorkflowStage::radiation || state.spectrum.wavelengths.empty()) {
        throw std::invalid_argument("Turbid radiation aggregation requires a radiation-stage token");
    }
    const TurbidDomain& domain = domains.domain_by_id(state.domain_id);
    require_domain_owner_offsets(domain);
    const TurbidSampleSet& set = domain.samples;
    const std::uint64_t n = set.samples.size();
    const std::uint64_t bands = state.spectrum.wavelengths.size();
    const std::vector<float>& weights = state.leaf_area_weights;
    // Guards the unchecked indexing below; both spectra are sample-major, with band b of sample s
    // at s * bands + b.
    if (weights.size() != n || state.p_sun.size() != n || state.spectrum.absorbed_sw_direct.size() != n * bands ||
        state.spectrum.absorbed_sw_diffuse.size() != n * bands) {
        throw std::invalid_argument("Turbid radiation state shape mismatch");
    }
    std::vector<TurbidRadiationGroup> groups;
    groups.reserve(set.owners.size());
    for (std::uint64_t o = 0; o < set.owners.size(); ++o) {
        TurbidRadiationGroup g;
        g.instance_id = set.owners[o].instance_id;
        g.component_id = set.owners[o].component_id;
        g.absorbed_sw_direct.assign(bands, 0.0);
        g.absorbed_sw_diffuse.assign(bands, 0.0);
        const std::uint64_t begin = set.owner_offsets[o];
        const std::uint64_t end = set.owner_offsets[o + 1];
        g.support = end - begin;
        for (std::uint64_t s = begin; s < end; ++s) g.leaf_area += weights[s];
        // An owner whose samples carry no leaf area has no mean; it reports zeros rather than NaN.
        if (g.leaf_area > 0) {
            for (std::uint64_t s = begin; s < end; ++s) {
                // The shares of one owner add up to 1, apart from rounding. Weights 1 and 3 give
                // 0.25 and 0.75, so sunlit probabilities 0.2 and 0.6 average to 0.05 + 0.45 = 0.5.
                const double k = weights[s] / g.leaf_area;
                g.p_sun += k * state.p_sun[s];
                for (std::uint64_t b = 0; b < bands; ++b) {
                    g.absorbed_sw_direct[b] += k * state.spectrum.absorbed_sw_direct[s * bands + b];
                    g.absorbed_sw_diffuse[b] += k * state.spectrum.absorbed_sw_diffuse[s * bands + b];
                }
            }
        }
        // Added even for an owner without samples, which keeps groups[o] in step with owner o.
        groups.push_back(std::move(g));
    }
    return groups;
}

}  // namespace vorn::turbid
