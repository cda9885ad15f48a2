/*
 * Runs the shortwave trace of a Turbid domain on the CPU and turns its tallies into a
 * radiation-stage state. The contract is validated first, then the budgets are checked against the
 * tracer's signed 32-bit counters, and the domain's optics are flattened into plain arrays. The
 * request only points into those arrays and into the contract. After the trace, each tally is
 * passed on as a view whose pointer is null when its size is wrong.
 */
#include "resident/embree_turbid_radiation.h"

#include <stdexcept>

#include "embree/embree_turbid_leaf_rrt.h"
#include "module/buffer_checks.h"
#include "resident/turbid_radiation_state.h"

namespace vorn::embree {

turbid::TurbidStateData run_turbid_radiation(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                             const turbid::TurbidRadiationContract& contract) {
    turbid::validate_radiation_contract(contract, domain.definition.descriptor);
    const std::int32_t n_media = scene.description().num_optical_turbid_media();
    if (!scene.is_built() || n_media <= 0) {
        throw std::runtime_error("Embree Turbid radiation requires a built optical scene. No fallback was performed.");
    }
    // These range checks must precede the static_cast calls that fill the request, which would
    // otherwise narrow a large count silently.
    const std::uint64_t n_samples = domain.samples.samples.size();
    require_device_index(n_samples, "Turbid radiation sample");
    require_device_index(contract.band_count, "Turbid radiation band");
    // The tracer counts rays and bounces in signed 32 bits: larger budgets would wrap to nothing traced.
    require_device_index(contract.rays_per_sample, "Turbid radiation rays per sample");
    require_device_index(contract.max_depth, "Turbid radiation depth");
    // The request below keeps raw pointers into these vectors, so optics has to stay alive and
    // unchanged until the trace returns.
    const turbid::TurbidMediumOptics optics =
        turbid::build_turbid_medium_optics(domain, contract, static_cast<std::uint64_t>(n_media));

    TurbidLeafRrtCpuRequest request;
    request.positions = optics.positions.data();
    request.normals = optics.normals.data();
    request.medium_ids = optics.medium_ids.data();
    request.instance_ids = optics.instance_ids.data();
    request.active_medium_offsets = optics.active_medium_offsets.data();
    request.active_medium_ids = optics.active_medium_ids.data();
    request.active_instance_ids = optics.active_instance_ids.data();
    request.n_samples = static_cast<std::int32_t>(n_samples);
    request.n_active = static_cast<std::int32_t>(optics.active_medium_ids.size());
    request.n_bands = static_cast<std::int32_t>(contract.band_count);
    request.rays_per_sample = static_cast<std::int32_t>(contract.rays_per_sample);
    request.max_depth = static_cast<std::int32_t>(contract.max_depth);
    request.seed = contract.seed;
    request.sun_irradiance = contract.direct_irradiance.data;
    request.sky_diffuse_radiance = optics.sky_diffuse_radiance.data();
    request.medium_reflectance = optics.medium_reflectance.data();
    request.medium_back_reflectance = optics.medium_back_reflectance.data();
    request.medium_transmittance = optics.medium_transmittance.data();
    // Selects the shortwave sources, sun and sky; the thermal inputs of the request are left
    // unset.
    request.thermal_mode = false;
    for (int k = 0; k < 3; ++k) request.sun_direction[k] = contract.sun_direction[k];

    const TurbidLeafRrtResult traced = run_turbid_leaf_rrt_cpu(scene, request);
    // A tally of the wrong size reaches the assembly as a missing array, which refuses it.
    const std::uint64_t cells = n_samples * contract.band_count;
    // An empty vector may return a null data pointer, which the view would read as a missing
    // array. The address of this static stands in for an array that is rightly empty.
    static const float none = 0.0f;
    // Band tallies need one value per sample and band, so 4 samples and 3 bands expect 12; the
    // sunlit probability expects 4.
    const auto tally = [&](const std::vector<float>& values, std::uint64_t expected) -> const float* {
        if (values.size() != expected) return nullptr;
        return expected == 0 ? &none : values.data();
    };
    turbid::TurbidLeafRrtView view;
    view.top = tally(traced.top, cells);
    view.bottom = tally(traced.bottom, cells);
    view.direct_top = tally(traced.direct_top, cells);
    view.direct_bottom = tally(traced.direct_bottom, cells);
    view.sunlit_probability = tally(traced.sunlit_probability, n_samples);
    view.n_samples = n_samples;
    view.n_bands = contract.band_count;
    return turbid::assemble_turbid_radiation_state(domain, contract, view);
}

}  // namespace vorn::embree
