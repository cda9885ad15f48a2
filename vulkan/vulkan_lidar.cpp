/*
 * Runs one LiDAR simulation as a single Vulkan compute dispatch and turns its output buffers into
 * return points. A request is first checked and planned without touching the device, which fixes
 * bin count, beam footprint, pulse kernel and workgroup counts. Pulses are then packed as vec4
 * records, and each binding is described as a name, pointer and byte count that is uploaded, or
 * zeroed when there is no pointer. After the dispatch the mode decides which output is read back:
 * compact direct records or raw waveforms still to be convolved. Buffers stay in the scene manager
 * between runs, so each run rewrites every slot before dispatching.
 */
#include "vulkan/vulkan_lidar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

#include "core/lidar.h"
#include "core/lidar_returns.h"
#include "core/unit_direction.h"
#include "core/workflow_input_checks.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/recording.h"
#include "vulkan/vulkan_lidar_bindings.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// Invocations per workgroup; plan_lidar turns the invocation count into a group count with it.
constexpr std::uint64_t kLidarWorkgroup = 64;
constexpr std::uint64_t kVec4Bytes = 16;
// Six 4-byte values make 24 bytes, and the readers below count six floats per record, so the three
// must change together.
constexpr std::uint64_t kDirectReturnBytes = 24;  // x, y, z, intensity, pulse index, range

// Returns the exception instead of throwing it, so plan_lidar and lidar_slots refuse with the same
// text.
std::invalid_argument request_too_large() {
    return std::invalid_argument("Vulkan LiDAR request exceeds the device's storage-buffer range");
}

// a * b, or UINT64_MAX when the product leaves 64 bits (no limit here comes near it).
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    // Saturating keeps a chained product comparable: once a step overflows, multiplying by another
    // positive factor stays at the maximum and still fails a "> limit" test, where a wrapped
    // product could pass as small.
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace

LidarPlan plan_lidar(const LidarRequest& r, std::uint64_t max_storage_buffer_range) {
    // Comes before the casts to unsigned below, where a negative count would become a huge one.
    if (r.num_pulses < 1) throw std::invalid_argument("Vulkan LiDAR num_pulses must be positive");
    // Widened before multiplying, since 3 * num_pulses would overflow 32 bits above 715,827,882
    // pulses.
    const std::uint64_t coordinates = 3 * static_cast<std::uint64_t>(r.num_pulses);
    if (r.pulse_origins.size() != coordinates || r.pulse_directions.size() != coordinates) {
        throw std::invalid_argument("Vulkan LiDAR pulse origin/direction arrays must have [num_pulses * 3]");
    }
    // Must precede the bin computation, which divides by range_resolution and narrows the quotient
    // to 32 bits.
    backend::require_lidar_window("Vulkan LiDAR", r.num_wavelengths, r.range_resolution, r.min_range, r.max_range,
                                  r.pulse_fwhm_ns);
    // Reads through the raw pointers, so the array lengths have to be confirmed first.
    backend::require_lidar_pulses(r.pulse_origins.data(), r.pulse_directions.data(), coordinates / 3,
                                  r.beam_half_angle_rad, r.pulse_energy, r.sensor_area, r.peak_threshold);

    LidarPlan plan;
    // The quotient is truncated and one bin added: a window from 0 to 10 at 0.5 gives 20 + 1 = 21
    // bins, and one to 10.2 gives 21 as well.
    plan.num_bins = static_cast<std::int32_t>((r.max_range - r.min_range) / r.range_resolution) + 1;
    // The footprint grid holds (n + 1)^2 points; beyond one binding the disc of them cannot go either.
    const std::int32_t per_dim = r.direct_mode ? 0 : r.beam_samples_per_dim;
    // At most 2^31, so its square of at most 2^62 still fits 64 bits; only the multiplication by
    // 16 bytes can overflow, and that one saturates.
    const std::uint64_t grid_side = per_dim > 0 ? static_cast<std::uint64_t>(per_dim) + 1 : 1;
    // Tested on the whole grid before the sample vectors are sized, so an oversized
    // beam_samples_per_dim is refused without allocating for it.
    if (saturating_product(grid_side * grid_side, kVec4Bytes) > max_storage_buffer_range) {
        throw std::invalid_argument("Vulkan LiDAR beam footprint exceeds the device's storage-buffer range");
    }
    const auto samples = static_cast<std::size_t>(core::lidar_beam_sample_count(per_dim));
    plan.beam_u.resize(samples);
    plan.beam_v.resize(samples);
    plan.beam_weight.resize(samples);
    core::fill_lidar_beam(per_dim, plan.beam_u.data(), plan.beam_v.data(), plan.beam_weight.data());

    const auto pulses = static_cast<std::uint64_t>(r.num_pulses);
    // May be the saturated maximum at this point; the test that follows turns that into a refusal
    // before the value sizes a buffer.
    plan.waveform_values = saturating_product(saturating_product(pulses, static_cast<std::uint64_t>(plan.num_bins)),
                                              static_cast<std::uint64_t>(r.num_wavelengths));
    // Applies to both modes, so a direct run is also refused when its pulses x bins x wavelengths
    // would not fit one binding.
    if (saturating_product(plan.waveform_values, sizeof(float)) > max_storage_buffer_range ||
        saturating_product(pulses, kVec4Bytes) > max_storage_buffer_range ||
        saturating_product(pulses, kDirectReturnBytes) > max_storage_buffer_range) {
        throw request_too_large();
    }
    // Direct mode traces one ray per pulse. Otherwise 1,000 pulses with 50 footprint samples make
    // 50,000 invocations, while 1,000,000 pulses with 5,000 samples exceed 4,294,967,295 and are
    // refused.
    plan.invocations = saturating_product(pulses, r.direct_mode ? 1 : samples);
    if (plan.invocations > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("Vulkan LiDAR work exceeds one dispatch");
    }
    // Splits the group count over two dimensions. groups_x also travels in the push constants, so
    // the dispatch and the constants must come from the same plan.
    const SplitDispatch dispatch = split_dispatch(workgroups(plan.invocations, kLidarWorkgroup));
    plan.groups_x = dispatch.x;
    plan.groups_y = dispatch.y;

    const float sigma = core::lidar_pulse_sigma(r.pulse_fwhm_ns);
    plan.kernel_half_width = core::lidar_kernel_half_width(sigma, r.range_resolution, plan.num_bins);
    // An odd length, the same number of entries on either side of the centre: half width 3 gives 7
    // entries.
    plan.kernel.resize(static_cast<std::size_t>(2 * plan.kernel_half_width + 1));
    core::fill_lidar_pulse_kernel(sigma, r.range_resolution, plan.kernel_half_width, plan.kernel.data());
    return plan;
}

// Widens packed float triples to four floats with a zero in the last place, giving the 16-byte
// stride by which lidar_slots sizes these bindings. Directions are copied as they stand, so the
// request must already hold the unit ones.
LidarPulseRecords lidar_pulse_records(const LidarRequest& r, const LidarPlan& plan) {
    const auto pulses = static_cast<std::size_t>(r.num_pulses);
    LidarPulseRecords records;
    records.origins.resize(pulses);
    records.directions.resize(pulses);
    for (std::size_t p = 0; p < pulses; ++p) {
        // Pulse p occupies floats 3p to 3p + 2, so pulse 2 reads elements 6, 7 and 8.
        const float* o = &r.pulse_origins[3 * p];
        const float* d = &r.pulse_directions[3 * p];
        records.origins[p] = {o[0], o[1], o[2], 0.0f};
        records.directions[p] = {d[0], d[1], d[2], 0.0f};
    }
    records.samples.resize(plan.beam_u.size());
    for (std::size_t s = 0; s < records.samples.size(); ++s) {
        records.samples[s] = {plan.beam_u[s], plan.beam_v[s], 0.0f, 0.0f};
    }
    return records;
}

LidarPushConstants lidar_push_constants(const LidarRequest& r, const LidarPlan& plan, std::int32_t scene_bands,
                                        std::int32_t materials, std::int32_t media, const std::array<float, 6>& box) {
    // Filled by position, so the order must follow the struct's fields; many neighbours share a
    // type, and two swapped values would still compile.
    return {r.num_pulses,
            r.direct_mode ? 1 : static_cast<std::int32_t>(plan.beam_u.size()),
            plan.num_bins,
            r.num_wavelengths,
            std::max(scene_bands, 1),
            materials,
            plan.groups_x,
            r.direct_mode ? 1u : 0u,
            r.beam_half_angle_rad,
            r.pulse_energy,
            r.sensor_area,
            r.range_resolution,
            r.min_range,
            r.max_range,
            media,
            {box[0], box[1], box[2], box[3], box[4], box[5]}};
}

// Divides the float count by the six values of a record: 18 floats are 3 returns, and an empty
// span gives none.
LidarResult lidar_direct_points(std::span<const float> records, std::int32_t num_bins) {
    LidarResult result;
    result.num_bins = num_bins;
    core::append_lidar_direct_returns(result, records.data(), records.size() / 6);
    return result;
}

// Passes `raw` on as an rvalue, so a caller must not rely on its contents afterwards.
LidarResult lidar_waveform_points(const LidarRequest& r, const LidarPlan& plan, std::vector<float>&& raw) {
    return core::lidar_waveform_returns(std::move(raw), r.num_pulses, plan.num_bins, r.num_wavelengths, plan.kernel.data(),
                                        plan.kernel_half_width, r.pulse_origins.data(), r.pulse_directions.data(),
                                        r.peak_threshold, r.max_returns_per_pulse, r.range_resolution, r.min_range);
}

// Gathers the bindings without copying data. The slots hold raw pointers, so the scene tables,
// description, records and plan must outlive them, and their order must match kLidarBindings
// because callers and the limit checks go by index.
LidarSlots lidar_slots(const DeviceSceneTables& scene, const backend::SceneDescription& description,
                       const LidarPulseRecords& records, const LidarPlan& plan, bool direct_mode,
                       std::uint64_t range_limit) {
    // Static because the returned slots may point at these fallbacks after the function has ended;
    // locals would leave dangling pointers.
    static const std::vector<backend::OpticalTurbidMedium> no_media(1, backend::OpticalTurbidMedium{});
    static const std::vector<std::int32_t> no_map{-1};
    static const float no_value = 0.0f;
    const OpticalTurbidMediaTable& turbid = description.optical_turbid_media_table();
    const std::vector<backend::OpticalTurbidMedium>& media = turbid.media.empty() ? no_media : turbid.media;
    const std::vector<std::int32_t>& medium_map =
        turbid.material_medium_ids.empty() ? no_map : turbid.material_medium_ids;
    const std::vector<float>& spectral = description.spectral_params();
    const float* table = spectral.empty() ? &no_value : spectral.data();
    const std::uint64_t table_values = spectral.empty() ? 1 : spectral.size();
    const std::uint64_t pulses = records.origins.size();

    const auto scene_slot = [](std::string_view name, const auto& rows) {
        // sizeof does not evaluate rows[0], so an empty table is never indexed; the null pointer
        // makes the caller upload one zeroed record.
        if (rows.empty()) return LidarSlot{name, nullptr, sizeof(rows[0])};
        return LidarSlot{name, rows.data(), std::span(rows).size_bytes()};
    };
    const LidarSlots slots{{
        scene_slot(lidar_binding("Vertices"), scene.vertices),
        scene_slot(lidar_binding("Normals"), scene.normals),
        scene_slot(lidar_binding("Triangles"), scene.triangles),
        scene_slot(lidar_binding("Meshes"), scene.meshes),
        scene_slot(lidar_binding("Instances"), scene.instances),
        scene_slot(lidar_binding("Placements"), scene.placements),
        scene_slot(lidar_binding("Materials"), scene.materials),
        {lidar_binding("VornSpectralTable"), table, table_values * sizeof(float)},
        {lidar_binding("PulseOrigins"), records.origins.data(), pulses * kVec4Bytes},
        {lidar_binding("PulseDirections"), records.directions.data(), pulses * kVec4Bytes},
        {lidar_binding("BeamSamples"), records.samples.data(), records.samples.size() * kVec4Bytes},
        {lidar_binding("BeamWeights"), plan.beam_weight.data(), plan.beam_weight.size() * sizeof(float)},
        // zeroing the output a run does not write (pulses x bins x wavelengths floats in direct mode) took
        // a fifth of a direct run's time
        {lidar_binding("Waveform"), nullptr, direct_mode ? sizeof(float) : plan.waveform_values * sizeof(float)},
        {lidar_binding("DirectReturns"), nullptr, direct_mode ? pulses * kDirectReturnBytes : kDirectReturnBytes},
        // the direct points, then the rays whose first surface lay before the window
        {lidar_binding("ReturnCounter"), nullptr, 2 * sizeof(std::uint32_t)},
        {lidar_binding("VornOpticalMedia"), media.data(), media.size() * sizeof(backend::OpticalTurbidMedium)},
        {lidar_binding("MaterialMedia"), medium_map.data(), medium_map.size() * sizeof(std::int32_t)},
    }};
    // the scene's tables are the bindings before the spectral table
    constexpr std::size_t kSceneSlots = [] {
        // Evaluated at compile time: if the name were missing from kLidarBindings, the search
        // would run past the array and the build would fail.
        std::size_t k = 0;
        while (kLidarBindings[k] != "VornSpectralTable") ++k;
        return k;
    }();
    for (std::size_t k = 0; k < kSceneSlots; ++k) {
        // A scene that is too large is a runtime_error, as the request's arguments did not cause
        // it; the slots after the scene tables raise invalid_argument instead.
        if (slots[k].bytes > range_limit) {
            throw std::runtime_error("Vulkan LiDAR scene exceeds the device's storage-buffer range");
        }
    }
    for (std::size_t k = kSceneSlots; k < kLidarSlots; ++k) {
        if (slots[k].bytes > range_limit) throw request_too_large();
    }
    return slots;
}

// Plans, uploads, dispatches and reads back in one call. The order matters: checks come before the
// scene tables are built, unit directions before the records are packed, and every buffer is
// filled before the dispatch.
LidarResult VulkanSceneManager::simulate_lidar(std::span<const float> pulse_origins,
                                               std::span<const float> pulse_directions, std::int32_t num_pulses,
                                               float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                                               float pulse_energy, float sensor_area, float range_resolution,
                                               float min_range, float max_range, std::int32_t num_wavelengths,
                                               float pulse_fwhm_ns, float peak_threshold,
                                               std::int32_t max_returns_per_pulse, bool direct_mode) {
    if (!is_built() || !tlas_) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before LiDAR simulation"));
    // A named variable, so the guard lasts until the function returns and spans the later reads of
    // description_; a temporary would end on this line.
    const SceneDescription::UseGuard in_use(description_);
    LidarRequest request{pulse_origins,    pulse_directions, num_pulses,      beam_half_angle_rad,
                         beam_samples_per_dim, pulse_energy, sensor_area,     range_resolution,
                         min_range,        max_range,        num_wavelengths, pulse_fwhm_ns,
                         peak_threshold,   max_returns_per_pulse, direct_mode};
    const std::uint64_t range_limit = context_->max_storage_buffer_range();
    const LidarPlan plan = plan_lidar(request, range_limit);
    const DeviceSceneTables scene = build_device_scene_tables(description_, {}, &structure_orders_);
    // Handed to unit_directions as storage, so it stays in scope as long as the request, whose
    // directions are read again when waveform peaks are placed.
    std::vector<float> unit_pulses;  // from here on the pulses are traced and placed along unit directions
    request.pulse_directions = {backend::unit_directions(pulse_directions.data(), num_pulses, unit_pulses),
                                pulse_directions.size()};
    const LidarPulseRecords records = lidar_pulse_records(request, plan);
    const LidarSlots slots = lidar_slots(scene, description_, records, plan, direct_mode, range_limit);

    // Created by the first run and kept, so later runs can reuse its buffers.
    if (!lidar_resources_) lidar_resources_ = std::make_unique<LidarResources>();
    std::vector<JobBinding> rows;
    for (std::size_t k = 0; k < kLidarSlots; ++k) {
        Buffer& buffer = ensure_buffer_capacity(lidar_resources_->slots[k], context_, slots[k].bytes,
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kSharedMemory);
        if (slots[k].data != nullptr) {
            buffer.upload(slots[k].data, slots[k].bytes);
        } else {
            // A reused buffer may hold an earlier run's values, so outputs and counters are
            // cleared too. For 100 pulses, 21 bins and 1 wavelength the waveform slot takes 8,400
            // zero bytes.
            const std::vector<std::uint8_t> zeros(slots[k].bytes, 0);
            buffer.upload(zeros.data(), slots[k].bytes);
        }
        // The ranges cover the data: a grown buffer may be larger than one binding may be.
        rows.push_back(vulkan::bind(slots[k].name, buffer, slots[k].bytes));
    }
    const ComputeJob job(*context_, workflow_pipeline(WorkflowPipeline::lidar, kLidarBindings), "lidar", rows, tlas_->handle);

    const LidarPushConstants push =
        lidar_push_constants(request, plan, description_.n_bands(), static_cast<std::int32_t>(description_.materials().size()),
                             description_.num_optical_turbid_media(), description_.traced_bounds());
    // The barrier makes the shader's writes visible to the host, which the reads below depend on.
    job.dispatch({plan.groups_x, plan.groups_y}, push_bytes(push), BarrierKind::compute_to_host);
    const std::vector<std::uint32_t> counters = job.read<std::uint32_t>(lidar_binding("ReturnCounter"), 2);
    LidarResult result;
    if (direct_mode) {
        // The buffer holds one record per pulse, so the device's counter is capped at num_pulses
        // to keep the read inside it. A count of 0 reads no floats.
        const std::uint64_t n = std::min<std::uint64_t>(counters[0], static_cast<std::uint64_t>(num_pulses));
        result = lidar_direct_points(job.read<float>(lidar_binding("DirectReturns"), 6 * n), plan.num_bins);
    } else {
        result = lidar_waveform_points(request, plan, job.read<float>(lidar_binding("Waveform"), plan.waveform_values));
    }
    // Set after the branch because both modes assign `result` as a whole, which would overwrite an
    // earlier value.
    result.rays_before_window = counters[1];
    return result;
}

}  // namespace vorn::vulkan
