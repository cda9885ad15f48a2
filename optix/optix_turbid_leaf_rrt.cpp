// Turbid leaf reverse ray tracing on OptiX: launch index (x, y) is sample x and band y of
// __raygen__turbid_leaf_rrt, which traces the band's rays of the sample in order and shares the
// energy-balance miss and hit programs; results are band-major ([band][sample]).
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <tuple>

#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "optix/turbid_state_device.h"
#include "optix/workflow_plans.h"

namespace vorn {

using optix::DeviceMemory;

namespace {

using optix::InstanceValues;
using optix::TurbidLeafBuffers;
using optix::TurbidLeafPlan;

// The checks that come before any device work.
void require_turbid_leaf_scene(const SceneManager& scene, const TurbidLeafRrtRequest& request) {
    // This test comes first because the checks after it take their media and instance counts from
    // the description of a built scene.
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built. Call scene.build() first."));
    const backend::SceneDescription& description = scene.description();
    optix::validate_turbid_leaf_request(request, description.num_optical_turbid_media(), description.num_instances());
    backend::require_leaf_path_spectra(description, request.n_bands);
    // The cast is unsigned, so a negative band count would become a huge length here; the request
    // check has to stay ahead of it. The sun ray check needs the scene's height range and is
    // skipped for a request without sun.
    if (backend::sun_shines(request.sun_irradiance, static_cast<std::size_t>(request.n_bands))) {
        backend::require_sun_ray_repetitions(description, core::Vec3{request.sun_dir_x, request.sun_dir_y, request.sun_dir_z},
                                             scene.min_height(), scene.max_height());
    }
}

// Reallocates every buffer of a group when the group's capacity (elements) is below `need`.
void grow_group(std::uint64_t& capacity, std::uint64_t need,
                std::initializer_list<std::tuple<DeviceMemory*, std::uint64_t, const char*>> buffers) {
    // Capacity only grows: with room for 100 elements, a need of 80 returns here and keeps the
    // buffers, while a need of 250 allocates 1000 bytes for each buffer of 4-byte elements. A need
    // of zero never allocates, since the capacity is unsigned.
    if (capacity >= need) return;
    for (const auto& [buffer, element_bytes, label] : buffers) buffer->allocate(need * element_bytes, label);
    // Recorded only after all allocations have succeeded. If one throws, the old capacity stays
    // and the next call allocates the whole group again.
    capacity = need;
}

// Each group has its own capacity, so a run with more bands but the same samples leaves the sample
// buffers alone. New memory holds no usable values, so this must run before any upload, expansion
// or clearing, and before pointers are taken for the launch.
void grow_turbid_leaf_buffers(TurbidLeafBuffers& b, const TurbidLeafPlan& plan) {
    // the offsets hold samples + 1 values, so the group's offsets buffer is one element longer
    if (b.samples < plan.samples) {
        // Positions and normals take three floats, 12 bytes, per sample; ids and probabilities
        // take 4. For 1000 samples that is 12000 bytes of positions and 4004 bytes of offsets.
        b.positions.allocate(plan.samples * 12, "tvl positions alloc");
        b.normals.allocate(plan.samples * 12, "tvl normals alloc");
        b.medium_ids.allocate(plan.samples * 4, "tvl medium ids alloc");
        b.instance_ids.allocate(plan.samples * 4, "tvl instance ids alloc");
        b.active_offsets.allocate((plan.samples + 1) * 4, "tvl active offsets alloc");
        b.sunlit_probability.allocate(plan.samples * 4, "tvl sunlit probability alloc");
        b.samples = plan.samples;
    }
    grow_group(b.active, plan.active,
               {{&b.active_medium_ids, 4, "tvl active medium ids alloc"},
                {&b.active_instance_ids, 4, "tvl active instance ids alloc"}});
    grow_group(b.bands, plan.bands, {{&b.sun, 4, "tvl sun alloc"}, {&b.sky, 4, "tvl sky alloc"}});
    // The four result arrays hold one float per sample and band. The sunlit probability has no
    // band dimension, which is why it grows with the samples above.
    grow_group(b.sample_bands, plan.sample_bands,
               {{&b.top, 4, "tvl top alloc"},
                {&b.bottom, 4, "tvl bot alloc"},
                {&b.direct_top, 4, "tvl direct top alloc"},
                {&b.direct_bottom, 4, "tvl direct bot alloc"}});
    grow_group(b.media_bands, plan.media_bands,
               {{&b.medium_reflectance, 4, "tvl medium reflectance alloc"},
                {&b.medium_back_reflectance, 4, "tvl medium back reflectance alloc"},
                {&b.medium_transmittance, 4, "tvl medium transmittance alloc"}});
}

// The resident samples and their owners' media, expanded on the device into the same inputs the host
// samples give.
void expand_resident_samples(TurbidLeafBuffers& b, const TurbidLeafRrtRequest& request, const TurbidLeafPlan& plan) {
    // The owner tables are copied from the request's host arrays into vectors. The offsets have
    // one entry more than there are owners, so that the last owner's range has an end as well.
    backend::TurbidOwnerMedia media;
    media.medium_ids.assign(request.owner_medium_ids, request.owner_medium_ids + plan.owners);
    media.instance_ids.assign(request.owner_instance_ids, request.owner_instance_ids + plan.owners);
    media.active_offsets.assign(request.owner_active_offsets, request.owner_active_offsets + plan.owners + 1);
    // Without active media the two vectors stay empty and the request's pointers are not touched,
    // so they may be null in that case.
    if (plan.owner_active > 0) {
        media.active_medium_ids.assign(request.owner_active_medium_ids,
                                       request.owner_active_medium_ids + plan.owner_active);
        media.active_instance_ids.assign(request.owner_active_instance_ids,
                                         request.owner_active_instance_ids + plan.owner_active);
    }
    // These are device addresses inside the buffers grown just before, so the expansion writes
    // straight into the arrays the launch reads and nothing passes through host memory.
    backend::TurbidUnpackedSamples out;
    out.positions = b.positions.as<float>();
    out.normals = b.normals.as<float>();
    out.medium_ids = b.medium_ids.as<std::int32_t>();
    out.instance_ids = b.instance_ids.as<std::int32_t>();
    out.active_offsets = b.active_offsets.as<std::int32_t>();
    out.active_medium_ids = b.active_medium_ids.as<std::int32_t>();
    out.active_instance_ids = b.active_instance_ids.as<std::int32_t>();
    // The request carries the resident arrays as untyped pointers, and the casts here fix their
    // element types. A caller must therefore supply TurbidLeafAreaSample records and 64-bit owner
    // offsets. The counts are narrowed to 32 bits for this call.
    backend::unpack_turbid_radiation_samples_device(
        static_cast<const turbid::TurbidLeafAreaSample*>(request.resident_samples),
        static_cast<const std::uint64_t*>(request.resident_owner_offsets), static_cast<std::uint32_t>(plan.samples),
        static_cast<std::uint32_t>(plan.owners), media, static_cast<std::uint32_t>(plan.owner_active), out);
}

// Fills the same buffers as expand_resident_samples, so the launch setup need not know where the
// samples came from. Sizes follow the plan and not the capacity: a buffer kept from a larger run
// is overwritten only in its leading part.
void upload_host_samples(const TurbidLeafBuffers& b, const TurbidLeafRrtRequest& request, const TurbidLeafPlan& plan) {
    b.positions.upload(request.positions, plan.samples * 12, "tvl positions upload");
    b.normals.upload(request.normals, plan.samples * 12, "tvl normals upload");
    b.medium_ids.upload(request.medium_ids, plan.samples * 4, "tvl medium ids upload");
    b.active_offsets.upload(request.active_medium_offsets, (plan.samples + 1) * 4, "tvl active offsets upload");
    // The offsets above are uploaded in either case; the two id lists follow only when the plan
    // says the host supplies them.
    if (plan.host_active) {
        b.active_medium_ids.upload(request.active_medium_ids, plan.active * 4, "tvl active medium ids upload");
        b.active_instance_ids.upload(request.active_instance_ids, plan.active * 4, "tvl active instance ids upload");
    }
    if (plan.host_instance_ids) {
        b.instance_ids.upload(request.instance_ids, plan.samples * 4, "tvl instance ids upload");
    } else {
        // Four bytes of 0xFF form the 32-bit integer -1. The fill is needed because a reused
        // buffer may still hold the ids of an earlier run.
        b.instance_ids.fill(0xFF, "tvl instance ids reset");  // every id -1
    }
}

void upload_sky(const TurbidLeafBuffers& b, DeviceMemory& directional_sky, const TurbidLeafRrtRequest& request,
                const TurbidLeafPlan& plan) {
    if (plan.sun) {
        b.sun.upload(request.sun_irradiance, plan.bands * 4, "tvl sun upload");
    } else {
        // The launch parameters pass the sun and sky pointers whether or not the request has them,
        // so an absent source must read as zero and not as the values of the run before.
        b.sun.zero("tvl sun zero");
    }
    if (plan.sky) {
        b.sky.upload(request.sky_diffuse_radiance, plan.bands * 4, "tvl sky upload");
    } else {
        b.sky.zero("tvl sky zero");
    }
    // This table lives outside the grouped buffers and is sized in bytes by itself. When it is
    // absent nothing is cleared, because set_turbid_leaf_params then passes a null pointer in its
    // place.
    if (plan.directional_sky) {
        directional_sky.ensure(plan.directional_sky_bytes, "tvl directional sky alloc");
        directional_sky.upload(request.sky_directional_table, plan.directional_sky_bytes, "tvl directional sky upload");
    }
}

// The media's optics, checked only now, and the results cleared.
void upload_optics_and_clear(const TurbidLeafBuffers& b, const TurbidLeafRrtRequest& request,
                             const TurbidLeafPlan& plan) {
    // Must precede the uploads below, which read the three optics arrays from the host.
    optix::validate_turbid_leaf_optics(request);
    const std::uint64_t bytes = plan.media_bands * 4;
    b.medium_reflectance.upload(request.medium_reflectance, bytes, "tvl medium reflectance upload");
    b.medium_back_reflectance.upload(request.medium_back_reflectance, bytes, "tvl medium back reflectance upload");
    b.medium_transmittance.upload(request.medium_transmittance, bytes, "tvl medium transmittance upload");
    // The result buffers outlive a run, so without clearing, old values would remain wherever the
    // launch does not write.
    b.top.zero("tvl top zero");
    b.bottom.zero("tvl bot zero");
    b.direct_top.zero("tvl direct top zero");
    b.direct_bottom.zero("tvl direct bot zero");
    b.sunlit_probability.zero("tvl sunlit probability zero");
}

// The array the programs read for one per-instance value.
const float* instance_values(DeviceMemory& buffer, InstanceValues source, const float* view, const float* host,
                             std::uint64_t bytes, const char* label) {
    // A view is already a device array, so it is passed through and the own buffer is left as it
    // is. The caller keeps that memory alive until the launch has finished.
    if (source == InstanceValues::view) return view;
    // Releasing first drops the values of an earlier run, so a source that is neither view nor
    // upload ends with the pointer of an emptied buffer. An upload then allocates exactly the
    // bytes it needs, with no capacity kept.
    buffer.release();
    if (source == InstanceValues::upload) {
        buffer.allocate(bytes, label);
        buffer.upload(host, bytes, label);
    }
    return buffer.as<const float>();
}

// Copies raw device addresses, which go stale as soon as a buffer is reallocated. It must
// therefore come after all growth and after the directional sky upload.
void set_turbid_leaf_params(optix::LaunchParams& params, const TurbidLeafBuffers& b, const DeviceMemory& directional_sky,
                            const TurbidLeafRrtRequest& request, const TurbidLeafPlan& plan) {
    params.n_bands = request.n_bands;
    params.seed = plan.seed;
    params.sun_dir[0] = request.sun_dir_x;
    params.sun_dir[1] = request.sun_dir_y;
    params.sun_dir[2] = request.sun_dir_z;
    params.tvl_positions = b.positions.as<const float>();
    params.tvl_normals = b.normals.as<const float>();
    params.tvl_medium_ids = b.medium_ids.as<const std::int32_t>();
    params.tvl_instance_ids = b.instance_ids.as<const std::int32_t>();
    params.tvl_active_offsets = b.active_offsets.as<const std::int32_t>();
    params.tvl_active_medium_ids = b.active_medium_ids.as<const std::int32_t>();
    params.tvl_active_instance_ids = b.active_instance_ids.as<const std::int32_t>();
    params.tvl_n_samples = request.n_samples;
    params.tvl_n_bands = request.n_bands;
    params.rays_per_sample = request.rays_per_sample;
    params.tvl_max_depth = request.max_depth;
    params.tvl_sun = b.sun.as<const float>();
    params.tvl_sky = b.sky.as<const float>();
    // The buffer can still hold the table of an earlier run, so the plan decides and not the
    // buffer's state.
    params.tvl_sky_directional = plan.directional_sky ? directional_sky.as<const float>() : nullptr;
    params.tvl_medium_reflectance = b.medium_reflectance.as<const float>();
    params.tvl_medium_back_reflectance = b.medium_back_reflectance.as<const float>();
    params.tvl_medium_transmittance = b.medium_transmittance.as<const float>();
    params.tvl_top = b.top.as<float>();
    params.tvl_bottom = b.bottom.as<float>();
    params.tvl_direct_top = b.direct_top.as<float>();
    params.tvl_direct_bottom = b.direct_bottom.as<float>();
    params.tvl_sunlit_probability = b.sunlit_probability.as<float>();
    params.thermal_mode = request.thermal_mode ? 1 : 0;
}

}  // namespace

// The result points into the simulator's own buffers and copies nothing. The next run clears or
// reallocates them, so a caller must use or copy the values before calling again.
TurbidLeafRrtDeviceResult Simulator::run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRrtRequest& request) {
    context_->make_current();
    require_turbid_leaf_scene(scene, request);
    const backend::SceneDescription& description = scene.description();
    const std::int32_t instances = description.num_instances();
    const TurbidLeafPlan plan = optix::plan_turbid_leaf(request, description.num_optical_turbid_media(), instances);

    // The pipeline comes before the shader binding table, because the raygen record below is made
    // from its program group.
    create_turbid_leaf_pipeline();
    sbt_rg_tvl_.release();
    build_eb_sbt(scene);
    // The copy takes over the miss and hit records of the energy-balance table, and only the
    // raygen record is replaced. Those records stay shared, so the table is rebuilt for this scene
    // before it is copied.
    sbt_tvl_ = sbt_eb_;
    sbt_tvl_.raygenRecord = upload_raygen_record(sbt_rg_tvl_, pg_raygen_tvl_.get(), "sbt rg tvl", "sbt rg tvl up");
    optix::validate_turbid_leaf_sky(request);

    TurbidLeafBuffers& b = tvl_;
    // Growth comes first, since both sample paths write into these buffers and neither allocates.
    grow_turbid_leaf_buffers(b, plan);
    if (plan.resident) {
        expand_resident_samples(b, request, plan);
    } else {
        upload_host_samples(b, request, plan);
    }
    upload_sky(b, mb_directional_sky_, request, plan);
    upload_optics_and_clear(b, request, plan);
    const float* lw_radiance =
        instance_values(b.instance_lw_radiance, plan.longwave, request.instance_lw_radiance_view,
                        request.instance_lw_radiance, plan.instance_bytes, "tvl instance longwave radiance upload");
    const float* emissivity =
        instance_values(b.instance_emissivity, plan.emissivity, request.instance_emissivity_view,
                        request.instance_emissivity, plan.instance_bytes, "tvl instance emissivity upload");
    // Only needed when no parameter buffer exists yet. The band count is raised to 1 so that a
    // scene without bands still asks for a usable size.
    if (!params_) ensure_path_buffers(1, std::max(1, description.n_bands()));

    optix::LaunchParams params{};
    // Fills the whole scene block, so the instance count below has to be set after it or it would
    // be overwritten.
    scene.make_turbid_leaf_launch_params(params.scene);
    // The instance ids of the samples and hits index the per-instance longwave and emissivity, one value
    // per instance of the built scene; the block counts only the instances of its lookup tables, none
    // when the build made no per-primitive tables (whose reads the programs guard by their pointers).
    params.scene.num_instances = static_cast<std::uint32_t>(instances);
    set_turbid_leaf_params(params, b, mb_directional_sky_, request, plan);
    params.instance_lw_radiance = lw_radiance;
    params.instance_emissivity = emissivity;
    // The last argument gives the rays behind each launch index. It is held to at least 1 before
    // the cast, as a negative number would turn into a huge unsigned one.
    launch_in_chunks(pipeline_tvl_.get(), sbt_tvl_, params, plan.launch_width, plan.launch_height, 1, "params tvl",
                     "launch tvl", request.batch_report, static_cast<std::uint64_t>(std::max(request.rays_per_sample, 1)));
    // OptiX launches run asynchronously, so the device must finish before the pointers below are
    // handed out as results.
    optix::synchronize_device("sync tvl");

    TurbidLeafRrtDeviceResult result;
    result.top = b.top.as<float>();
    result.bottom = b.bottom.as<float>();
    result.direct_top = b.direct_top.as<float>();
    result.direct_bottom = b.direct_bottom.as<float>();
    result.sunlit_probability = b.sunlit_probability.as<float>();
    result.n_samples = request.n_samples;
    result.n_bands = request.n_bands;
    return result;
}

void Simulator::run_turbid_leaf_rrt_to_host(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                            std::vector<float>& top, std::vector<float>& bottom,
                                            std::vector<float>& direct_top, std::vector<float>& direct_bottom,
                                            std::vector<float>& sunlit_probability) {
    const TurbidLeafRrtDeviceResult device = run_turbid_leaf_rrt(scene, request);
    // Both factors are widened before multiplying: 2000000 samples by 2000 bands give 4000000000
    // values, more than a signed 32-bit product can hold.
    const std::uint64_t values = static_cast<std::uint64_t>(device.n_samples) * static_cast<std::uint64_t>(device.n_bands);
    // The downloads read the member buffers that the run has just filled, so no other run may come
    // in between. The first row spells out the tuple type because the list's element type is
    // deduced from it; the bare braces of the other rows give none.
    for (auto& [host, buffer, label] :
         {std::tuple<std::vector<float>*, const DeviceMemory*, const char*>{&top, &tvl_.top, "download tvl top"},
          {&bottom, &tvl_.bottom, "download tvl bot"},
          {&direct_top, &tvl_.direct_top, "download tvl direct top"},
          {&direct_bottom, &tvl_.direct_bottom, "download tvl direct bot"}}) {
        host->resize(values);
        buffer->download(host->data(), values * sizeof(float), label);
    }
    sunlit_probability.resize(static_cast<std::uint64_t>(device.n_samples));
    tvl_.sunlit_probability.download(sunlit_probability.data(), sunlit_probability.size() * sizeof(float),
                                     "download tvl sunlit probability");
}

}  // namespace vorn
