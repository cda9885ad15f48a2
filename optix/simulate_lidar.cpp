// The LiDAR workflow of the simulator: pulses traced by __raygen__lidar on the main pipeline, then either
// the direct points or the waveforms post-processed into returns on the device.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/unit_direction.h"
#include "core/scene_checks.h"
#include "optix/checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_lidar.h"
#include "optix/optix_api/loader.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"

#if VORN_HAS_CUDA
#include "optix/cuda/lidar_postprocess.h"
#endif

namespace vorn {

using optix::function_table;
using optix::grow_device_buffer;
using optix::optix_check;

// Traces LiDAR pulses on the device and turns what they record into either direct points or
// waveform returns. simulate_lidar drives the rest: it plans the sizes, links the LiDAR program
// into the main pipeline, uploads the pulses, prepares the buffers and launches runs of pulses,
// after which one of two readers builds the result. The device buffers are members that outlive a
// call and grow on demand, so counters and waveforms are zeroed before each use. Pulses have to be
// uploaded before the buffers are prepared, because the preparation collects their device
// pointers.
void Simulator::create_lidar_pipeline() {
    // The relinking happens once per simulator. It uses program groups made for the main pipeline,
    // so ensure_main_pipeline has to run first, as simulate_lidar does.
    if (lidar_created_) return;
    optix::create_or_release(
        [this] {
            module_raygen_lidar_.adopt(
                create_module(read_ptx("raygen_lidar"), "raygen_lidar", sizeof(optix::LaunchParams)));
            pg_lidar_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_lidar_.get(),
                                         "__raygen__lidar", "pg_lidar"));
            // The main pipeline in use is replaced only by a linked one: a failure leaves it working.
            pipeline_main_.adopt(create_pipeline({pg_backward_.get(), pg_backward_turbid_.get(), pg_forward_.get(),
                                                  pg_forward_turbid_.get(), pg_flux_.get(), pg_lidar_.get(),
                                                  pg_miss_radiance_.get(), pg_miss_shadow_.get(),
                                                  pg_hit_radiance_.get(), pg_hit_shadow_.get()},
                                                 2, "pipeline+lidar", "stack", sizeof(optix::LaunchParams)));
        },
        pg_lidar_, module_raygen_lidar_);
    // Set last, so that an exception above leaves it false and the next call tries again.
    lidar_created_ = true;
}

// Capacity is tracked beside the memory, and a buffer may be larger than the present request after
// an earlier, bigger one. Uploads and downloads therefore pass the plan's byte counts and not the
// capacity.
void Simulator::grow_lidar_buffer(LidarBuffer& buffer, std::uint64_t bytes, const char* label) {
    grow_device_buffer(buffer.memory, buffer.capacity, bytes, label);
}

void Simulator::upload_lidar_pulses(const SimulatorLidarRequest& request, const optix::LidarPlan& plan) {
    grow_lidar_buffer(lidar_.origins, plan.origin_bytes, "lidar pulse origins");
    // Directions take the size of the origins, as both hold the same number of values per pulse.
    grow_lidar_buffer(lidar_.directions, plan.origin_bytes, "lidar pulse directions");
    lidar_.origins.memory.upload(request.pulse_origins.data(), plan.origin_bytes, "up_ori");
    std::vector<float> unit_pulses;  // the device traces and places the pulses along unit directions
    lidar_.directions.memory.upload(backend::unit_directions(request.pulse_directions.data(), request.num_pulses,
                                                             unit_pulses),
                                    plan.origin_bytes, "up_dir");
}

// Gathers plain device pointers that own nothing. Each is read after its buffer has grown, since
// growth can move the memory, and they hold only until a later growth. Fields of the mode not
// chosen keep their defaults. The active ranges and peak counts are not in the struct;
// lidar_waveform_returns takes them from the members.
optix::LidarDeviceBuffers Simulator::prepare_lidar_buffers(const SimulatorLidarRequest& request,
                                                           const optix::LidarPlan& plan) {
    grow_lidar_buffer(lidar_.beam_xy, plan.beam_xy_bytes, "lidar beam xy");
    grow_lidar_buffer(lidar_.beam_weights, plan.beam_weight_bytes, "lidar beam weights");
    optix::LidarDeviceBuffers buffers;
    buffers.origins = lidar_.origins.memory.as<const float>();
    buffers.directions = lidar_.directions.memory.as<const float>();
    buffers.beam_xy = lidar_.beam_xy.memory.as<const float>();
    buffers.beam_weights = lidar_.beam_weights.memory.as<const float>();
    grow_lidar_buffer(lidar_.rays_before_window, plan.window_count_bytes, "lidar rays before window");
    // Zeroed once here and not per launch, because the total runs over all chunks of the request.
    lidar_.rays_before_window.memory.zero("zero_window_count");
    buffers.rays_before_window = lidar_.rays_before_window.memory.as<std::uint32_t>();
    if (request.direct_mode) {
        grow_lidar_buffer(lidar_.direct_points, plan.direct_point_bytes, "lidar direct points");
        grow_lidar_buffer(lidar_.direct_count, plan.direct_count_bytes, "lidar direct count");
        // The buffer may still hold the previous request's count, which the download would
        // otherwise take for new points.
        lidar_.direct_count.memory.zero("zero_dcnt");
        buffers.direct_points = lidar_.direct_points.memory.as<float>();
        buffers.direct_count = lidar_.direct_count.memory.as<std::uint32_t>();
    } else {
        grow_lidar_buffer(lidar_.raw_waveform, plan.waveform_bytes, "lidar raw waveform");
        grow_lidar_buffer(lidar_.convolved_waveform, plan.waveform_bytes, "lidar convolved waveform");
        grow_lidar_buffer(lidar_.kernel, plan.kernel_bytes, "lidar convolution kernel");
        grow_lidar_buffer(lidar_.active_ranges, plan.active_range_bytes, "lidar active ranges");
        grow_lidar_buffer(lidar_.return_slots, plan.return_slot_bytes, "lidar return slots");
        grow_lidar_buffer(lidar_.peak_counts, plan.peak_count_bytes, "lidar peak counts");
        lidar_.kernel.memory.upload(plan.taps.data(), plan.kernel_bytes, "up_conv_kernel");
        // Reused waveform buffers carry the previous request's bins, so both are cleared before
        // tracing.
        lidar_.raw_waveform.memory.zero("zero_wf");
        lidar_.convolved_waveform.memory.zero("zero_convolved_wf");
        buffers.raw_waveform = lidar_.raw_waveform.memory.as<float>();
        buffers.convolved_waveform = lidar_.convolved_waveform.memory.as<float>();
        buffers.return_slots = lidar_.return_slots.memory.as<LidarReturnSlot>();
        buffers.kernel = lidar_.kernel.memory.as<const float>();
    }
    lidar_.beam_xy.memory.upload(plan.beam_xy.data(), plan.beam_xy_bytes, "up_beam");
    lidar_.beam_weights.memory.upload(plan.beam_weights.data(), plan.beam_weight_bytes, "up_bw");
    return buffers;
}

LidarResult Simulator::download_lidar_direct_points(const SimulatorLidarRequest& request, const optix::LidarPlan& plan) {
    LidarResult result;
    result.num_bins = plan.num_bins;
    std::uint32_t counter = 0;
    lidar_.direct_count.memory.download(&counter, sizeof(counter), "dl_dcnt");
    // The device count is capped at one point per pulse: a counter of 1200 for 1000 pulses reads
    // 1000 points. The cast relies on simulate_lidar having refused counts below one. A zero count
    // skips the download and appends from an empty list.
    const std::uint32_t n = std::min(counter, static_cast<std::uint32_t>(request.num_pulses));
    std::vector<LidarDirectPoint> points(n);
    if (n > 0) lidar_.direct_points.memory.download(points.data(), n * sizeof(LidarDirectPoint), "dl_dpts");
    optix::append_lidar_direct_points(result, points.data(), n, request.num_pulses);
    return result;
}

// Runs after the launches have filled the raw waveform. The post-processing receives the raw and
// convolved buffers, the kernel and the pulses; the host then reads the convolved waveform, the
// peak counts and, if needed, the return slots. The raw waveform stays on the device.
LidarResult Simulator::lidar_waveform_returns(const SimulatorLidarRequest& request, const optix::LidarPlan& plan,
                                              const optix::LidarDeviceBuffers& buffers) {
    LidarResult result;
    result.num_bins = plan.num_bins;
#if VORN_HAS_CUDA
    optix::cuda_check(
        postprocess_lidar_waveforms(buffers.raw_waveform, buffers.convolved_waveform, buffers.kernel,
                                    lidar_.active_ranges.memory.as<std::int32_t>(), buffers.origins, buffers.directions,
                                    buffers.return_slots, lidar_.peak_counts.memory.as<std::int32_t>(),
                                    request.num_pulses, plan.num_bins, request.num_wavelengths, plan.half_width,
                                    request.min_range, request.range_resolution, request.peak_threshold,
                                    request.max_returns_per_pulse, nullptr),
        "lidar postprocess launch");
#else
    (void)buffers;
    // Reached in waveform mode only, so a build without CUDA refuses here while direct mode does
    // not pass through this method.
    throw std::runtime_error("lidar postprocess launch: this module was built without CUDA");
#endif
    result.waveform.resize(plan.waveform_bytes / sizeof(float));
    lidar_.convolved_waveform.memory.download(result.waveform.data(), plan.waveform_bytes, "dl_convolved_wf");
    // Holds one count per pulse, and the download writes peak_count_bytes into it, so the plan's
    // size must match num_pulses 32-bit values.
    std::vector<std::int32_t> peak_counts(static_cast<std::size_t>(request.num_pulses), 0);
    lidar_.peak_counts.memory.download(peak_counts.data(), plan.peak_count_bytes, "dl_peak_counts");
    const std::int32_t max_returns = request.max_returns_per_pulse;
    // The slots are fetched only if some pulse has a return. Otherwise the result carries its
    // waveform and no points, which is not an error.
    if (optix::lidar_return_total(peak_counts.data(), request.num_pulses, max_returns) >= 1) {
        std::vector<LidarReturnSlot> slots(plan.return_slot_bytes / sizeof(LidarReturnSlot));
        lidar_.return_slots.memory.download(slots.data(), plan.return_slot_bytes, "dl_return_slots");
        optix::append_lidar_waveform_points(result, peak_counts.data(), slots.data(), request.num_pulses, max_returns);
    }
    return result;
}

LidarResult Simulator::simulate_lidar(SceneManager& scene, const SimulatorLidarRequest& request) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built."));
    // Later steps rely on at least one pulse, among them the unsigned cast in the direct-point
    // download and the splitting into chunks.
    if (request.num_pulses < 1) throw std::runtime_error("No pulses to simulate.");
    const optix::LidarPlan plan = optix::plan_lidar(request);
    // direct mode reads one value per hit material
    backend::require_lidar_spectra(scene.description(), request.direct_mode ? 1 : request.num_wavelengths);
    ensure_main_pipeline();
    create_lidar_pipeline();
    upload_lidar_pulses(request, plan);
    optix::SceneBlock block{};
    scene.make_launch_params(block);
    if (!params_) params_.allocate(sizeof(optix::LaunchParams), "params");
    const optix::LidarDeviceBuffers buffers = prepare_lidar_buffers(request, plan);

    build_main_sbt(scene);
    // Starts from a copy of the main table, so the miss and hit records are shared and just the
    // raygen record differs. The copy is renewed on every call, after build_main_sbt, so that it
    // follows the scene being traced.
    sbt_lidar_ = sbt_main_;
    sbt_lidar_.raygenRecord = upload_raygen_record(sbt_rg_lidar_, pg_lidar_.get(), "sbt_lidar", "sbt_lidar_up");
    // runs of whole pulses, each launch index (0, pulse - element_offset) tracing its pulse's beam samples
    optix::LaunchParams chunk_params = optix::make_lidar_launch_params(block, request, plan, buffers);
    for (const optix::LaunchChunk& chunk : optix::plan_launch_chunks(static_cast<std::uint64_t>(request.num_pulses), 1,
                                                                     1, "lidar_launch", optix::max_launch_indices())) {
        // Launch indices begin at zero in each chunk, so the offset restores the pulse number: in
        // a chunk with x0 2000, launch index (0, 3) is pulse 2003. The record is uploaded again
        // for each chunk because this field changes.
        chunk_params.element_offset = static_cast<std::int32_t>(chunk.x0);
        params_.upload(&chunk_params, sizeof(chunk_params), "params_up");
        optix_check(function_table().optixLaunch(pipeline_main_.get(), nullptr, params_.pointer(), sizeof(chunk_params),
                                                 &sbt_lidar_, 1, chunk.nx, 1),
                    "lidar_launch");
    }
    LidarResult result = request.direct_mode ? download_lidar_direct_points(request, plan)
                                             : lidar_waveform_returns(request, plan, buffers);
    // Read in both modes, once all chunks have been launched, since prepare_lidar_buffers sets
    // this counter up before the modes part.
    std::uint32_t before_window = 0;
    lidar_.rays_before_window.memory.download(&before_window, sizeof(before_window), "dl_window_count");
    result.rays_before_window = before_window;
    return result;
}

}  // namespace vorn
