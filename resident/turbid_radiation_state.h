#pragma once
// Backend-neutral pieces of the resident Turbid radiation workflow: the per-sample medium optics the
// leaf reverse ray tracers take, the radiation-stage state assembled from their tallies, and the
// per-owner radiation groups reported to Python.
#include <cstdint>
#include <vector>

#include "turbid/domain_store.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

struct TurbidMediumOptics {
    std::vector<float> positions;  // 3 per sample
    std::vector<float> normals;    // 3 per sample
    std::vector<std::int32_t> medium_ids;    // the owner's transport medium, per sample
    std::vector<std::int32_t> instance_ids;  // the owner's transport instance, per sample
    std::vector<std::int32_t> active_medium_offsets;  // samples + 1, from 0
    std::vector<std::int32_t> active_medium_ids;  // per sample: its own owner first, then overlapping owners
    std::vector<std::int32_t> active_instance_ids;
    std::vector<float> medium_reflectance;  // media x bands, medium-major
    std::vector<float> medium_back_reflectance;
    std::vector<float> medium_transmittance;
    std::vector<float> sky_diffuse_radiance;  // per band
};

// Validates the contract against the domain; n_media is the number of optical turbid media of the scene.
TurbidMediumOptics build_turbid_medium_optics(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                              std::uint64_t n_media);

// Read-only views on the five tallies of a leaf reverse ray trace (band-major, band b of sample s at
// b * n_samples + s; sunlit probability per sample).
struct TurbidLeafRrtView {
    const float* top = nullptr;
    const float* bottom = nullptr;
    const float* direct_top = nullptr;
    const float* direct_bottom = nullptr;
    const float* sunlit_probability = nullptr;
    std::uint64_t n_samples = 0;
    std::uint64_t n_bands = 0;
};

// The radiation-stage state of the domain's samples: sunlit and shaded shortwave and APAR, the
// per-band absorbed direct and diffuse spectra (sample-major), every other column 0 and converged 1.
TurbidStateData assemble_turbid_radiation_state(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                                const TurbidLeafRrtView& view);

// One group per owner of the state's domain, in owner order; the token is resolved in `store`.
std::vector<TurbidRadiationGroup> aggregate_turbid_radiation_groups(const TurbidStateStore& store,
                                                                    const TurbidStateToken& token,
                                                                    const TurbidDomainStore& domains);

// Throws unless the domain's owner offsets cover its samples owner by owner, in order.
void require_domain_owner_offsets(const TurbidDomain& domain);

}  // namespace vorn::turbid
