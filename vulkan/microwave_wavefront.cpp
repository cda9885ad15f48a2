/*
 * Traces a batch of microwave rays on the device and returns four floats per ray. The member
 * function at the end drives the rest: it checks the request, flattens the scene, lists the data
 * of each program binding as slots, copies the slots into buffers kept between calls, then records
 * one dispatch and reads the outputs. Slots hold raw pointers, so the request, scene tables and
 * instance records must outlive them. Size checks come before any buffer is touched.
 */
#include "vulkan/microwave_wavefront.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "core/workflow_input_checks.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/microwave_wavefront_bindings.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// Has to equal the local size the program declares: if it were larger here, too few invocations
// would be dispatched and the last rays would go untraced.
constexpr std::uint64_t kMicrowaveWorkgroup = 64;
// 2 x 257 x 256 = 131584 floats, or 526336 bytes for each trunk, so this table can reach the
// device's buffer limit with few trunks.
constexpr std::uint64_t kDihedralValuesPerTrunk = 131584;  // (HH, VV) on 257 cosines x 256 azimuths
constexpr std::uint64_t kRecordValues = 8;                 // vegetation and trunk parameters, lut_info

// Whether `size` equals the product of the factors; a product beyond 64 bits equals no size.
bool sized(std::size_t size, std::initializer_list<std::uint64_t> factors) {
    // A zero factor makes the product 0, so a table for no soils or no trunks has to be empty: {4,
    // 91, 0} accepts only size 0.
    std::uint64_t product = 1;
    for (const std::uint64_t f : factors) {
        if (__builtin_mul_overflow(product, f, &product)) return false;
    }
    return size == product;
}

// The array as uploaded: a float array that is empty becomes the single value 0, and a parameter
// array of `record` values per entry with no entry becomes one entry of zeros.
template <typename T>
std::span<const T> or_placeholder(std::span<const T> values, const std::vector<T>& placeholder) {
    // The returned span owns nothing; it points at the caller's array or at the placeholder, and
    // the placeholder must therefore outlive every use of the span.
    return values.empty() ? std::span<const T>(placeholder) : values;
}

// The rows of the passive soil table hold brightness temperatures T_h, T_v and rough reflectivities R_h,
// R_v: a reflectivity above 1 scatters more of the sky than reaches the soil (at 3e38 its brightness is
// no float), and no soil is colder than 0 K or hotter than the sun's surface.
void require_passive_soil_rows(std::span<const float> table) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Rows are four values wide, so the remainder is the column: index 5 is column 1 of the
        // second row, a brightness, and index 7 is column 3, a reflectivity.
        const bool brightness = i % 4 < 2;
        const core::PhysicalRange range = brightness ? core::PhysicalRange{0.0f, core::kMaxTemperature, false}
                                                     : core::kFractionRange;
        // The same range object makes the decision and supplies the text of the message, so the
        // limits reported are the limits applied.
        if (core::in_range(table[i], range)) continue;
        throw std::invalid_argument(
            std::string("passive_soil_table ") +
            (brightness ? "brightness temperatures (columns 0 and 1, K)" : "reflectivities (columns 2 and 3)") +
            " must be in " + core::range_text(range));
    }
}

}  // namespace

// Throws at the first rule broken and otherwise returns the ray count, which the caller uses for
// buffer sizes and dispatch.
std::uint64_t check_microwave_wavefront(const MicrowaveWavefrontRequest& r) {
    // Soil, vegetation and trunk counts may be zero but not negative, which keeps the unsigned
    // casts below from turning -1 into a huge factor.
    if (r.max_depth < 1 || r.response_table_size < 2 || r.soil_count < 0 || r.vegetation_count < 0 ||
        r.trunk_count < 0) {
        throw std::invalid_argument("Vulkan microwave wavefront received invalid dimensions");
    }
    // Only the origins need the multiple-of-4 test, as equal sizes carry it over to the
    // directions. Eight floats in each make 2 rays; 10 in each are refused.
    if (r.origins.size() % 4 != 0 || r.directions.size() != r.origins.size()) {
        throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
    }
    const std::uint64_t rays = r.origins.size() / 4;
    // No rays means no work, so the call ends before the tables are examined; only the dimensions
    // and ray shapes have been checked by then.
    if (rays == 0) return 0;
    const auto rows = static_cast<std::uint64_t>(r.response_table_size);
    const auto soils = static_cast<std::uint64_t>(r.soil_count);
    const auto vegetation = static_cast<std::uint64_t>(r.vegetation_count);
    const auto trunks = static_cast<std::uint64_t>(r.trunk_count);
    // With 91 response rows and 2 soils, the passive and active tables each need 4 * 91 * 2 = 728
    // values and the smooth table 2 * 91 * 2 = 364.
    if (!sized(r.passive_soil_table.size(), {4, rows, soils}) || !sized(r.active_soil_table.size(), {4, rows, soils}) ||
        !sized(r.smooth_soil_table.size(), {2, rows, soils})) {
        throw std::invalid_argument("Vulkan microwave soil response tables have invalid sizes");
    }
    // Vegetation and trunks share lut_info, one record apiece: 3 vegetation entries and 2 trunks
    // need 5 * 8 = 40 values.
    if (!sized(r.vegetation_parameters.size(), {kRecordValues, vegetation}) ||
        !sized(r.trunk_parameters.size(), {kRecordValues, trunks}) ||
        !sized(r.trunk_response_table.size(), {4, rows, trunks}) ||
        !sized(r.trunk_dihedral_scattering.size(), {kDihedralValuesPerTrunk, trunks}) ||
        !sized(r.dihedral_ground_table.size(), {2, rows, soils}) ||
        !sized(r.lut_info.size(), {kRecordValues, vegetation + trunks})) {
        throw std::invalid_argument("Vulkan microwave vegetation/trunk data has invalid sizes");
    }
    backend::require_finite_value(r.air_temperature, "air_temperature");
    // Must precede the sign test: a NaN compares false with 0 and would slip through it.
    backend::require_finite_value(r.atmosphere_tau, "atmosphere_tau");
    // a negative optical depth amplifies what crosses the atmosphere, beyond any float at -3e38
    if (r.atmosphere_tau < 0.0f) throw std::invalid_argument("atmosphere_tau must not be negative");
    backend::require_ray_origins(r.origins.data(), rays, "origins", 4);
    // Covers the float arrays; material_map and lut_info hold integers, which have no NaN or
    // infinity to look for.
    backend::require_finite_tables({{r.origins, "origins"},
                                    {r.directions, "directions"},
                                    {r.passive_soil_table, "passive_soil_table"},
                                    {r.active_soil_table, "active_soil_table"},
                                    {r.smooth_soil_table, "smooth_soil_table"},
                                    {r.vegetation_parameters, "vegetation_parameters"},
                                    {r.trunk_parameters, "trunk_parameters"},
                                    {r.trunk_response_table, "trunk_response_table"},
                                    {r.trunk_dihedral_scattering, "trunk_dihedral_scattering"},
                                    {r.dihedral_ground_table, "dihedral_ground_table"},
                                    {r.mueller_lut, "mueller_lut"},
                                    {r.cosine_cdf, "cosine_cdf"},
                                    {r.azimuth_cdf, "azimuth_cdf"}});
    require_passive_soil_rows(r.passive_soil_table);
    return rays;
}

SplitDispatch microwave_dispatch(std::uint64_t rays) { return split_dispatch(workgroups(rays, kMicrowaveWorkgroup)); }

// Builds one record per scene instance, in the order of tables.instances, so an instance's index
// finds its record.
std::vector<MicrowaveInstanceRecord> microwave_instances(const DeviceSceneTables& tables,
                                                       std::span<const std::int32_t> material_map) {
    std::vector<MicrowaveInstanceRecord> instances;
    instances.reserve(tables.instances.size());
    for (const DeviceInstanceRecord& instance : tables.instances) {
        const DeviceMeshRecord& mesh = tables.meshes[static_cast<std::size_t>(instance.mesh_id)];
        // The id tested is the scene's own, used as an index into the map: a map of 3 entries
        // covers ids 0 to 2, and id 3 throws. An empty map is refused as soon as there is one
        // instance.
        if (mesh.material_id < 0 || static_cast<std::size_t>(mesh.material_id) >= material_map.size()) {
            throw std::invalid_argument("Vulkan microwave material map does not cover scene materials");
        }
        instances.push_back({mesh.vertex_offset, mesh.triangle_offset, mesh.material_id, 0});
    }
    return instances;
}

std::vector<MicrowaveSlot> microwave_slots(const MicrowaveWavefrontRequest& r, const DeviceSceneTables& tables,
                                           std::span<const MicrowaveInstanceRecord> instances, std::uint64_t rays) {
    // Static because the slots returned keep bare pointers to these vectors; ordinary locals would
    // be gone before the upload. The -1 map can be reached only by a scene without instances,
    // since microwave_instances refuses an empty map otherwise.
    static const std::vector<float> zero{0.0f};
    static const std::vector<std::int32_t> no_material{-1};
    static const std::vector<float> zero_record(kRecordValues, 0.0f);
    static const std::vector<std::uint32_t> zero_info(kRecordValues, 0u);
    const auto upload = [](std::string_view name, auto values) {
        return MicrowaveSlot{name, values.data(), static_cast<std::uint64_t>(values.size_bytes())};
    };
    // A slot's position also selects the buffer retained for it between calls. Outputs has no
    // data, only a size of 16 bytes per ray: 1000 rays take 16000 bytes.
    return {upload(microwave_wavefront_binding("Origins"), r.origins),
            upload(microwave_wavefront_binding("Directions"), r.directions),
            upload(microwave_wavefront_binding("Vertices"), std::span(tables.vertices)),
            upload(microwave_wavefront_binding("Triangles"), std::span(tables.triangles)),
            upload(microwave_wavefront_binding("Instances"), instances),
            upload(microwave_wavefront_binding("Placements"), std::span(tables.placements)),
            upload(microwave_wavefront_binding("MaterialMap"), or_placeholder(r.material_map, no_material)),
            upload(microwave_wavefront_binding("PassiveSoil"), or_placeholder(r.passive_soil_table, zero)),
            upload(microwave_wavefront_binding("ActiveSoil"), or_placeholder(r.active_soil_table, zero)),
            upload(microwave_wavefront_binding("SmoothSoil"), or_placeholder(r.smooth_soil_table, zero)),
            upload(microwave_wavefront_binding("Vegetation"), or_placeholder(r.vegetation_parameters, zero_record)),
            upload(microwave_wavefront_binding("LutInfo"), or_placeholder(r.lut_info, zero_info)),
            upload(microwave_wavefront_binding("VornMuellerLut"), or_placeholder(r.mueller_lut, zero)),
            upload(microwave_wavefront_binding("VornCosineCdf"), or_placeholder(r.cosine_cdf, zero)),
            upload(microwave_wavefront_binding("VornAzimuthCdf"), or_placeholder(r.azimuth_cdf, zero)),
            upload(microwave_wavefront_binding("TrunkResponse"), or_placeholder(r.trunk_response_table, zero)),
            upload(microwave_wavefront_binding("TrunkParameters"), or_placeholder(r.trunk_parameters, zero_record)),
            upload(microwave_wavefront_binding("TrunkDihedral"), or_placeholder(r.trunk_dihedral_scattering, zero)),
            upload(microwave_wavefront_binding("DihedralGround"), or_placeholder(r.dihedral_ground_table, zero)),
            {microwave_wavefront_binding("Outputs"), nullptr, rays * 16}};
}

MicrowavePushConstants microwave_push(const MicrowaveWavefrontRequest& r, const backend::RepetitiveConfig& tiling,
                                      std::uint64_t rays, SplitDispatch dispatch) {
    // Value initialisation sets the unused members to zero, so no indeterminate bytes are pushed.
    MicrowavePushConstants push{};
    push.ray_count = static_cast<std::uint32_t>(rays);  // the output binding (16 bytes a ray) fits 32 bits
    push.active_mode = r.active_mode ? 1u : 0u;
    push.max_depth = r.max_depth;
    push.soil_count = r.soil_count;
    push.vegetation_count = r.vegetation_count;
    push.response_table_size = r.response_table_size;
    push.repetitions = tiling.num_repetitions > 0 ? tiling.num_repetitions : 0;
    push.groups_x = dispatch.x;
    push.trunk_count = r.trunk_count;
    push.air_temperature = r.air_temperature;
    push.atmosphere_tau = r.atmosphere_tau;
    push.tile_x = tiling.scene_x_size;
    push.tile_y = tiling.scene_y_size;
    return push;
}

// Returns 4 * N floats in one vector, or an empty one for no rays. Buffers live in
// microwave_resources_ and are carried over to the next call.
std::vector<float> VulkanSceneManager::run_microwave_wavefront(const MicrowaveWavefrontRequest& request) {
    // The acceleration structure is tested as well as the build state because its handle is
    // dereferenced when the job is made.
    if (!is_built() || !tlas_) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before microwave transport"));
    // Held to the end of the function, so it spans table building, submission and readback alike.
    const SceneDescription::UseGuard in_use(description_);
    const std::uint64_t rays = check_microwave_wavefront(request);
    if (rays == 0) return {};
    // The program builds its hit records from the scene's vertices and triangles as every other program
    // does, reading no vertex normals; each instance record holds its mesh's table entry.
    const DeviceSceneTables tables = build_device_scene_tables(description_, {.normals = false}, &structure_orders_);
    const std::vector<MicrowaveInstanceRecord> instances = microwave_instances(tables, request.material_map);
    const std::vector<MicrowaveSlot> slots = microwave_slots(request, tables, instances, rays);
    // All slots are measured before the first buffer is grown or written, so a request that is too
    // large leaves the retained buffers unchanged. Passing also bounds the rays: 16 bytes each
    // within a 32-bit range allows at most 268435455, which makes the narrowing in microwave_push
    // lossless.
    for (const MicrowaveSlot& slot : slots) {
        if (slot.bytes > context_->max_storage_buffer_range()) {
            throw std::invalid_argument("Vulkan microwave wavefront exceeds the device's storage-buffer range");
        }
    }

    if (!microwave_resources_) microwave_resources_ = std::make_unique<MicrowaveResources>();
    std::vector<JobBinding> rows;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        Buffer& buffer = ensure_buffer_capacity(microwave_resources_->slots.at(k), context_, slots[k].bytes,
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, 0);
        // Skips Outputs, whose retained buffer may still hold an earlier call's values until the
        // program overwrites them.
        if (slots[k].data != nullptr) buffer.upload(slots[k].data, slots[k].bytes);
        // Binds the bytes of this call, not the buffer's capacity, so leftovers from a larger
        // earlier call stay outside the binding.
        rows.push_back(vulkan::bind(slots[k].name, buffer, slots[k].bytes));
    }
    const ComputeJob job(*context_, workflow_pipeline(WorkflowPipeline::microwave, kMicrowaveWavefrontBindings), "microwave", rows, tlas_->handle);
    const SplitDispatch dispatch = microwave_dispatch(rays);
    // Given the very dispatch that is recorded below, so groups_x agrees with the actual row
    // width.
    const MicrowavePushConstants push = microwave_push(request, description_.repetitive(), rays, dispatch);
    // The barrier follows the dispatch in the same command buffer, making the outputs visible to
    // the host. The read after it relies on the submission having finished when this call returns.
    context_->immediate_submit([&](VkCommandBuffer commands) {
        job.record(commands, dispatch, push_bytes(push));
        record_memory_barrier(commands, BarrierKind::compute_to_host);
    });

    return job.read<float>(microwave_wavefront_binding("Outputs"), 4 * rays);
}

}  // namespace vorn::vulkan
