// Element reverse ray tracing on OptiX: each launch index (x, 0, z) stands for one primitive (triangle
// of an instance, by the prefix offsets) and one of its rays, so no index idles on instances of small
// meshes; grids beyond the device limit run in several launches. The programs of raygen_eb_rrt.ptx
// write the final per-primitive values.
#include <algorithm>
#include <stdexcept>

#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "optix/workflow_plans.h"

namespace vorn {

using optix::DeviceMemory;

namespace {

// The count is 64 bits wide so that the product does not wrap: 2000000000 values need 8000000000
// bytes, which 32 bits cannot hold.
std::uint64_t float_bytes(std::uint64_t count) { return count * sizeof(float); }

// A null source means all zeros. The buffer is a member that lives on between runs, so it is
// cleared rather than left with the values of an earlier request. It must already be allocated for
// `count` floats.
void upload_or_zero(DeviceMemory& buffer, const float* values, std::uint64_t count, const char* upload_label,
                    const char* zero_label) {
    if (values != nullptr) {
        buffer.upload(values, count * sizeof(float), upload_label);
    } else {
        buffer.zero(zero_label);
    }
}

}  // namespace

// Traces one band and leaves the results on the device. It prepares the pipeline and binding
// table, validates, sizes and clears the output buffers, fills the launch parameters, launches one
// index per primitive and waits. Sample counts below 1 are planned as 1.
// run_energy_balance_to_host adds the download.
EbRrtDeviceResult Simulator::run_energy_balance(SceneManager& scene, const EbRrtRequest& request) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built. Call scene.build() first."));
    create_eb_pipeline();
    // Built again at each run, since the table depends on the scene passed in.
    build_eb_sbt(scene);
    const std::int32_t primitives = scene.description().n_primitives();
    optix::validate_energy_balance_request(request, primitives);
    // a shining sun's shadow rays are traced in the shortwave only
    if (request.band_type != 1 && backend::sun_shines(&request.sun_irradiance, 1)) {
        backend::require_sun_ray_repetitions(scene.description(),
                                             core::Vec3{request.sun_dir_x, request.sun_dir_y, request.sun_dir_z},
                                             scene.min_height(), scene.max_height());
    }

    // Both faces get one float per primitive, so 1000 primitives take 4000 bytes each. The bottom
    // buffer is allocated and cleared even for a one-sided request, which then simply does not
    // hand it to the launch.
    eb_top_.ensure(float_bytes(static_cast<std::uint64_t>(primitives)), "eb top alloc");
    eb_bottom_.ensure(float_bytes(static_cast<std::uint64_t>(primitives)), "eb bot alloc");
    eb_top_.zero("eb top zero");
    eb_bottom_.zero("eb bot zero");
    // Without a params_ buffer yet, the path buffers are set up at the smallest size. The band
    // count is raised to 1 for a scene that has none.
    if (!params_) ensure_path_buffers(1, std::max(1, scene.description().n_bands()));
    // A null pointer or a zero count both mean "no albedos", and the launch then gets a null
    // pointer instead of a buffer left from an earlier run.
    const bool albedos = request.sw_albedos != nullptr && request.sw_albedo_count > 0;
    if (albedos) {
        eb_sw_albedos_.ensure(float_bytes(request.sw_albedo_count), "eb sw_albedos alloc");
        eb_sw_albedos_.upload(request.sw_albedos, request.sw_albedo_count * sizeof(float), "eb sw_albedos upload");
    }

    // Value-initialized, so the fields this run does not set, such as the multiband pointers, are
    // zero or null.
    optix::LaunchParams params{};
    scene.make_element_launch_params(params.scene);
    params.band_type = request.band_type;
    params.n_samples = request.n_samples;
    params.sun_irradiance = request.sun_irradiance;
    params.sky_diffuse_radiance = request.sky_diffuse_radiance;
    params.sky_lw_radiance = request.sky_lw_radiance;
    params.sun_dir[0] = request.sun_dir_x;
    params.sun_dir[1] = request.sun_dir_y;
    params.sun_dir[2] = request.sun_dir_z;
    params.eb_top = eb_top_.as<float>();
    params.eb_bottom = request.two_sided ? eb_bottom_.as<float>() : nullptr;
    params.sw_albedos = albedos ? eb_sw_albedos_.as<const float>() : nullptr;
    // The seed is the same at each run, so it adds no variation between calls.
    params.seed = 0;

    // Without a triangle or an instance there is nothing to trace, so the run ends before the
    // launch.
    if (scene.max_mesh_triangles() == 0 || scene.table_instance_count() == 0) {
        throw std::runtime_error("EB RRT: scene has no geometry. Call scene.build() first.");
    }
    // one launch index per primitive, which traces its n_samples samples in order
    launch_in_chunks(pipeline_eb_.get(), sbt_eb_, params, static_cast<std::uint64_t>(primitives), 1, 1, "params eb",
                     "launch eb", request.batch_report, static_cast<std::uint64_t>(std::max(request.n_samples, 1)));
    // The launches must be finished before a caller reads the buffers whose addresses are returned
    // below.
    optix::synchronize_device("sync eb");

    // The result only borrows: its pointers lead into eb_top_ and eb_bottom_, which the next run
    // clears and may reallocate. Use or copy the values before that.
    EbRrtDeviceResult result;
    result.top = eb_top_.as<float>();
    result.bottom = request.two_sided ? eb_bottom_.as<float>() : nullptr;
    result.count = primitives;
    return result;
}

// Runs the device version and copies its buffers into the caller's vectors. The download reads the
// member buffers directly, so no other run may come between the two steps.
void Simulator::run_energy_balance_to_host(SceneManager& scene, const EbRrtRequest& request, std::vector<float>& top,
                                           std::vector<float>& bottom) {
    const EbRrtDeviceResult device = run_energy_balance(scene, request);
    const std::uint64_t count = static_cast<std::uint64_t>(device.count);
    top.resize(count);
    eb_top_.download(top.data(), count * sizeof(float), "download eb top");
    if (request.two_sided) {
        bottom.resize(count);
        eb_bottom_.download(bottom.data(), count * sizeof(float), "download eb bot");
    } else {
        // Cleared, so that a one-sided run does not leave values of an earlier call in the
        // caller's vector.
        bottom.clear();
    }
}

namespace {

// More bands than one launch takes, as runs of band chunks whose results land in their bands' rows; every
// chunk gives the same sunlit fractions, so the first one's are kept.
void run_band_chunks(Simulator& simulator, SceneManager& scene, const EbRrtMultibandRequest& request,
                     const optix::ElementMultibandPlan& plan, std::vector<float>& top, std::vector<float>& bottom,
                     std::vector<float>& sunlit_fraction) {
    // The full tables are sized up front, because each chunk below writes into its own place in
    // them.
    top.assign(plan.values, 0.0f);
    if (plan.bottom) {
        bottom.assign(plan.values, 0.0f);
    } else {
        bottom.clear();
    }
    const auto primitives = static_cast<std::int32_t>(plan.primitives);
    bool first = true;
    for (const optix::BandChunk& chunk : optix::plan_band_chunks(request.n_bands)) {
        std::vector<float> chunk_top;
        std::vector<float> chunk_bottom;
        std::vector<float> chunk_sunlit;
        // Calls back into run_energy_balance_multiband with a part of the bands. The part must be
        // small enough that its own plan is not chunked, or the two functions would call each
        // other without end.
        simulator.run_energy_balance_multiband(scene, optix::band_chunk_request(request, chunk, primitives), chunk_top,
                                               chunk_bottom, chunk_sunlit);
        // Values are stored band after band, one row of primitives each. With 1000 primitives, a
        // chunk that starts at band 4 is copied from index 4000 onward. The product is taken in 64
        // bits.
        const std::uint64_t offset = static_cast<std::uint64_t>(chunk.first) * plan.primitives;
        std::copy(chunk_top.begin(), chunk_top.end(), top.begin() + static_cast<std::ptrdiff_t>(offset));
        if (plan.bottom) {
            std::copy(chunk_bottom.begin(), chunk_bottom.end(), bottom.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        // The vector is local to this pass of the loop, so it can be moved out instead of copied.
        if (first) sunlit_fraction = std::move(chunk_sunlit);
        first = false;
    }
}

}  // namespace

// Sizes, clears and fills the device buffers of one multiband launch from the plan. It has to run
// before set_multiband_params, which reads the buffers' addresses: an `ensure` that reallocates
// would leave earlier addresses dangling.
void Simulator::upload_multiband_inputs(const EbRrtMultibandRequest& request, const optix::ElementMultibandPlan& plan) {
    mb_top_.ensure(float_bytes(plan.values), "eb_mb top alloc");
    mb_bottom_.ensure(float_bytes(plan.values), "eb_mb bot alloc");
    // One value per primitive and not per band, unlike the top and bottom tables.
    mb_sunlit_.ensure(float_bytes(plan.primitives), "eb_mb sunlit fraction alloc");
    mb_top_.zero("eb_mb top zero");
    mb_bottom_.zero("eb_mb bot zero");
    mb_sunlit_.zero("eb_mb sunlit fraction zero");
    mb_sun_.ensure(float_bytes(plan.bands), "eb_mb sun_irr alloc");
    mb_sky_.ensure(float_bytes(plan.bands), "eb_mb sky_diff alloc");
    // Sun and sky may each be null in the request, and the launch then reads zeros for all its
    // bands.
    upload_or_zero(mb_sun_, request.sun_irradiance, plan.bands, "eb_mb sun_irr upload", "eb_mb sun_irr zero");
    upload_or_zero(mb_sky_, request.sky_diffuse_radiance, plan.bands, "eb_mb sky_diff upload", "eb_mb sky_diff zero");
    // The optional tables below are uploaded only when the plan has them. Otherwise their buffers
    // keep whatever an earlier run left, and set_multiband_params passes null in their place.
    if (plan.directional_sky) {
        mb_directional_sky_.ensure(plan.directional_sky_bytes, "eb_mb directional sky alloc");
        mb_directional_sky_.upload(request.sky_directional_table, plan.directional_sky_bytes,
                                   "eb_mb directional sky upload");
    }
    if (plan.albedos) {
        mb_sw_albedos_.ensure(plan.albedo_bytes, "eb_mb sw_albedos alloc");
        mb_sw_albedos_.upload(request.sw_albedos, plan.albedo_bytes, "eb_mb sw_albedos upload");
    }
    // Reflectance, back reflectance and transmittance come as a set: one plan flag and one byte
    // size hold for all three.
    if (plan.split_optics) {
        const std::uint64_t bytes = plan.split_optics_bytes;
        mb_sw_reflectance_.ensure(bytes, "eb_mb sw_reflectance alloc");
        mb_sw_back_reflectance_.ensure(bytes, "eb_mb sw_back_reflectance alloc");
        mb_sw_transmittance_.ensure(bytes, "eb_mb sw_transmittance alloc");
        mb_sw_reflectance_.upload(request.sw_reflectance, bytes, "eb_mb sw_reflectance upload");
        mb_sw_back_reflectance_.upload(request.sw_back_reflectance, bytes, "eb_mb sw_back_reflectance upload");
        mb_sw_transmittance_.upload(request.sw_transmittance, bytes, "eb_mb sw_transmittance upload");
    }
}

// Fills in the launch fields of a multiband run. It uses the same plan flags as
// upload_multiband_inputs, so a table is passed exactly when it was uploaded for this request. A
// new optional table needs its flag tested in both places.
void Simulator::set_multiband_params(optix::LaunchParams& params, const EbRrtMultibandRequest& request,
                                     const optix::ElementMultibandPlan& plan) const {
    params.n_samples = request.n_samples;
    params.sun_dir[0] = request.sun_dir_x;
    params.sun_dir[1] = request.sun_dir_y;
    params.sun_dir[2] = request.sun_dir_z;
    // Fixed instead of being read from the request. In run_energy_balance only type 1 skips the
    // sun check, so 0 is on the sunlit side.
    params.band_type = 0;
    params.mb_n_bands = request.n_bands;
    params.mb_sun_irradiance = mb_sun_.as<const float>();
    params.mb_sky_diffuse = mb_sky_.as<const float>();
    params.mb_sky_directional = plan.directional_sky ? mb_directional_sky_.as<const float>() : nullptr;
    params.mb_top = mb_top_.as<float>();
    // The buffer exists and is cleared in any case; null here means that this run wants no bottom
    // values.
    params.mb_bottom = plan.bottom ? mb_bottom_.as<float>() : nullptr;
    params.mb_sunlit_fraction = mb_sunlit_.as<float>();
    params.mb_sw_albedos = plan.albedos ? mb_sw_albedos_.as<const float>() : nullptr;
    params.mb_sw_reflectance = plan.split_optics ? mb_sw_reflectance_.as<const float>() : nullptr;
    params.mb_sw_back_reflectance = plan.split_optics ? mb_sw_back_reflectance_.as<const float>() : nullptr;
    params.mb_sw_transmittance = plan.split_optics ? mb_sw_transmittance_.as<const float>() : nullptr;
    params.mb_max_depth = request.max_depth;
}

// Traces several bands in one launch, or splits them when the plan says so, and downloads the top,
// bottom and sunlit values. A split run comes back into this function once per chunk, so the setup
// up to the plan is repeated for each chunk.
void Simulator::run_energy_balance_multiband(SceneManager& scene, const EbRrtMultibandRequest& request,
                                             std::vector<float>& top, std::vector<float>& bottom,
                                             std::vector<float>& sunlit_fraction) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built. Call scene.build() first."));
    create_eb_multiband_pipeline();
    // Drops the raygen record of the previous run before a new one is uploaded below.
    sbt_rg_eb_mb_.release();
    build_eb_sbt(scene);
    // Starts from a copy of the single-band table and replaces only the raygen record. The copy
    // holds device addresses, so the other records stay shared with sbt_eb_ and build_eb_sbt has
    // to run first.
    sbt_eb_mb_ = sbt_eb_;
    sbt_eb_mb_.raygenRecord =
        upload_raygen_record(sbt_rg_eb_mb_, pg_raygen_eb_mb_.get(), "sbt rg eb_mb", "sbt rg eb_mb up");
    const std::int32_t primitives = scene.description().n_primitives();
    optix::validate_energy_balance_multiband_request(request, primitives);
    // every face's sunlit fraction comes from its shadow rays, whatever the irradiance
    backend::require_sun_ray_repetitions(scene.description(),
                                         core::Vec3{request.sun_dir_x, request.sun_dir_y, request.sun_dir_z},
                                         scene.min_height(), scene.max_height());
    const optix::ElementMultibandPlan plan = optix::plan_element_multiband(request, primitives);
    // Returns before any upload here, as each chunk's own call uploads its inputs and downloads
    // its results.
    if (plan.chunked) {
        run_band_chunks(*this, scene, request, plan, top, bottom, sunlit_fraction);
        return;
    }

    // The uploads come before the parameters are set, so that the addresses taken there are final.
    upload_multiband_inputs(request, plan);
    if (!params_) ensure_path_buffers(1, std::max(1, scene.description().n_bands()));
    optix::LaunchParams params{};
    scene.make_element_launch_params(params.scene);
    set_multiband_params(params, request, plan);
    // The same test as in the single-band run, made before the launch; the caller's vectors have
    // not been touched yet.
    if (scene.max_mesh_triangles() == 0 || scene.table_instance_count() == 0) {
        throw std::runtime_error("EB multiband RRT: scene has no geometry. Call scene.build() first.");
    }
    // one launch index per primitive, which traces its n_samples samples in order
    launch_in_chunks(pipeline_eb_mb_.get(), sbt_eb_mb_, params, plan.primitives, 1, 1, "params eb_mb", "launch eb_mb",
                     request.batch_report, static_cast<std::uint64_t>(std::max(request.n_samples, 1)));
    // Waits for the launches, so that the downloads below read finished values.
    optix::synchronize_device("sync eb_mb");

    // Holds a row of primitives per band: 3 bands over 1000 primitives are 3000 floats, or 12000
    // bytes.
    top.resize(plan.values);
    mb_top_.download(top.data(), plan.values * sizeof(float), "download eb_mb top");
    if (plan.bottom) {
        bottom.resize(plan.values);
        mb_bottom_.download(bottom.data(), plan.values * sizeof(float), "download eb_mb bot");
    } else {
        // A one-sided run returns an empty vector here, not a table of zeros.
        bottom.clear();
    }
    // Downloaded for one-sided and two-sided runs alike; run_band_chunks depends on it for the
    // fractions it keeps from the first chunk.
    sunlit_fraction.resize(plan.primitives);
    mb_sunlit_.download(sunlit_fraction.data(), plan.primitives * sizeof(float), "download eb_mb sunlit fraction");
}

}  // namespace vorn
