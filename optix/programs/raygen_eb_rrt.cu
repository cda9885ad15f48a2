// Reverse ray tracing from scene elements and from Turbid leaf samples, over the shared paths of
// core/element_paths.h and core/turbid_leaf_paths.h. Every launch index traces all the samples of one
// element (all the rays of one band of one leaf sample) in sample order, adds them up in double precision
// and stores the sums, as the CPU tracers do: each value has one writer and one order of additions, so
// identical calls give identical results whatever order the device runs the launch indices in (float
// atomic additions from one index per sample did not). The host returns the buffers as they are. The miss
// and closest-hit programs serve both ray types.
#include "core/element_paths.h"
#include "core/random_streams.h"
#include "core/turbid_leaf_paths.h"
#include "optix/programs/device_scene.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

constexpr unsigned int kEbMiss = 0;

// The primitive of launch index (x, *, *): global primitive element_offset + x, found as triangle k of
// its instance through the prefix offsets; false past the last primitive.
__device__ bool launch_triangle(const uint3 index, PrimitiveRecord& prim, int32_t& element) {
    const optix::LaunchParams& lp = launch();
    const optix::SceneBlock& scene = lp.scene;
    if (scene.instance_primitive_offsets == nullptr) return false;
    const uint32_t primitive = static_cast<uint32_t>(lp.element_offset) + index.x;
    if (primitive >= static_cast<uint32_t>(scene.n_primitives)) return false;
    const uint32_t instance = optix::primitive_instance(scene.instance_primitive_offsets, scene.num_instances, primitive);
    if (instance >= scene.num_instances) return false;
    element = static_cast<int32_t>(primitive);
    HitRecord hit;
    hit.instance_id = static_cast<int32_t>(instance);
    hit.primitive_id = static_cast<int32_t>(primitive - scene.instance_primitive_offsets[instance]);
    hit.global_primitive_id = element;
    return PathScene(kEbMiss, kEbMiss).primitive(hit, prim) != nullptr;
}

}  // namespace

extern "C" __global__ void __raygen__eb_rrt() {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    PrimitiveRecord prim;
    int32_t element = 0;
    if (!launch_triangle(index, prim, element)) return;
    core::ElementBandInputs in;
    in.band_type = lp.band_type;
    in.sun_irradiance = &lp.sun_irradiance;
    in.sky_diffuse_radiance = &lp.sky_diffuse_radiance;
    in.sky_lw_radiance = lp.sky_lw_radiance;
    in.sun = core::normalize(core::load_vec3(lp.sun_dir));
    in.two_sided = lp.eb_bottom != nullptr;
    in.sw_albedos = lp.sw_albedos;
    in.n_samples = lp.n_samples;
    double top = 0.0;
    double bottom = 0.0;
    for (int32_t sample = 0; sample < lp.n_samples; ++sample) {
        core::Pcg32 rng = core::element_stream(sample, element);
        core::element_band_sample(PathScene(kEbMiss, kEbMiss), element, prim, in, rng, top, bottom);
    }
    lp.eb_top[element] = static_cast<float>(top);
    if (in.two_sided) lp.eb_bottom[element] = static_cast<float>(bottom);
}

extern "C" __global__ void __raygen__eb_rrt_multiband() {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    PrimitiveRecord prim;
    int32_t element = 0;
    if (!launch_triangle(index, prim, element)) return;
    core::RadiationFieldInputs in;
    in.n_bands = lp.mb_n_bands < core::kMaxElementBands ? lp.mb_n_bands : core::kMaxElementBands;
    in.max_depth = lp.mb_max_depth;
    in.sun_irradiance = lp.mb_sun_irradiance;
    in.sky_diffuse_radiance = lp.mb_sky_diffuse;
    in.sky_directional_table = lp.mb_sky_directional;
    in.sun = core::normalize(core::load_vec3(lp.sun_dir));
    in.sw_albedos = lp.mb_sw_albedos;
    in.sw_reflectance = lp.mb_sw_reflectance;
    in.sw_back_reflectance = lp.mb_sw_back_reflectance;
    in.sw_transmittance = lp.mb_sw_transmittance;
    in.n_elements = lp.scene.n_primitives;
    const bool two_sided = lp.mb_bottom != nullptr;
    double top[core::kMaxElementBands];
    double bottom[core::kMaxElementBands];
    for (int32_t b = 0; b < in.n_bands; ++b) top[b] = bottom[b] = 0.0;
    double sunlit = 0.0;
    for (int32_t sample = 0; sample < lp.n_samples; ++sample) {
        core::Pcg32 rng = core::element_stream(sample, element);
        core::radiation_field_sample(PathScene(kEbMiss, kEbMiss), element, prim, in, two_sided, lp.n_samples, rng, top,
                                     bottom, sunlit);
    }
    const int64_t stride = lp.scene.n_primitives;
    for (int32_t b = 0; b < in.n_bands; ++b) {
        lp.mb_top[b * stride + element] = static_cast<float>(top[b]);
        if (two_sided) lp.mb_bottom[b * stride + element] = static_cast<float>(bottom[b]);
    }
    lp.mb_sunlit_fraction[element] = static_cast<float>(sunlit);
}

extern "C" __global__ void __raygen__turbid_leaf_rrt() {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    const int32_t sample = lp.element_offset + static_cast<int32_t>(index.x);
    const int32_t band = static_cast<int32_t>(index.y);
    core::TurbidLeafPathInputs in;
    in.n_bands = lp.tvl_n_bands;
    in.max_depth = lp.tvl_max_depth;
    in.sun_irradiance = lp.tvl_sun;
    in.sky_diffuse_radiance = lp.tvl_sky;
    in.sky_directional_table = lp.tvl_sky_directional;
    in.medium_reflectance = lp.tvl_medium_reflectance;
    in.medium_back_reflectance = lp.tvl_medium_back_reflectance;
    in.medium_transmittance = lp.tvl_medium_transmittance;
    in.thermal_mode = lp.thermal_mode != 0;
    in.instance_lw_radiance = lp.instance_lw_radiance;
    in.instance_emissivity = lp.instance_emissivity;
    for (int c = 0; c < 3; ++c) in.sun_direction[c] = lp.sun_dir[c];

    const core::Vec3 x = core::load_vec3(lp.tvl_positions + 3 * sample);
    const core::Vec3 n = core::normalize(core::load_vec3(lp.tvl_normals + 3 * sample));
    const core::ActiveMediumList initial =
        core::leaf_sample_media(lp.tvl_active_offsets, lp.tvl_active_medium_ids, lp.tvl_active_instance_ids,
                                sample, lp.tvl_medium_ids[sample], lp.tvl_instance_ids[sample]);
    const int64_t at = static_cast<int64_t>(band) * lp.tvl_n_samples + sample;
    double top = 0.0;
    double bottom = 0.0;
    for (int32_t ray = 0; ray < lp.rays_per_sample; ++ray) {
        core::Pcg32 rng = core::leaf_sample_stream(band, sample, ray, lp.seed);
        const core::LeafDirectSun sun = core::turbid_leaf_ray(PathScene(kEbMiss, kEbMiss), in, x, n, initial, band,
                                                              ray, lp.rays_per_sample, rng, top, bottom);
        if (!sun.present) continue;
        if (sun.unobstructed) (sun.top ? lp.tvl_direct_top : lp.tvl_direct_bottom)[at] = sun.direct;
        if (band == 0) lp.tvl_sunlit_probability[sample] = sun.sunlit_probability;
    }
    lp.tvl_top[at] = static_cast<float>(top);
    lp.tvl_bottom[at] = static_cast<float>(bottom);
}

extern "C" __global__ void __closesthit__eb_rrt() { fill_hit_record(*payload_pointer<HitRecord>()); }

extern "C" __global__ void __miss__eb_rrt() {
    if (is_shadow_query()) optixSetPayload_0(0u);
}
