#pragma once
// Host side of the Vulkan microwave wavefront (microwave_wavefront.spv): the request checks, the
// scene's mesh records, the push-constant block and the dispatch. The program and the meaning of the
// caller's tables are described in microwave/wavefront.h; the host passes the tables through.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/scene_records.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

struct MicrowaveWavefrontRequest {
    bool active_mode = false;
    std::int32_t max_depth = 0;
    float air_temperature = 0.0f;
    float atmosphere_tau = 0.0f;
    std::int32_t soil_count = 0;
    std::int32_t vegetation_count = 0;
    std::int32_t trunk_count = 0;
    std::int32_t response_table_size = 0;
    std::span<const float> origins;     // 4 per ray
    std::span<const float> directions;  // 4 per ray
    std::span<const std::int32_t> material_map;
    std::span<const float> passive_soil_table;
    std::span<const float> active_soil_table;
    std::span<const float> smooth_soil_table;
    std::span<const float> vegetation_parameters;
    std::span<const float> trunk_parameters;
    std::span<const float> trunk_response_table;
    std::span<const float> trunk_dihedral_scattering;
    std::span<const float> dihedral_ground_table;
    std::span<const std::uint32_t> lut_info;
    std::span<const float> mueller_lut;
    std::span<const float> cosine_cdf;
    std::span<const float> azimuth_cdf;
};

// Checks in order (std::invalid_argument): "Vulkan microwave wavefront received invalid dimensions",
// "Vulkan microwave origins and directions must have shape (N, 4)", then, when there is a ray, "Vulkan
// microwave soil response tables have invalid sizes", "Vulkan microwave vegetation/trunk data has
// invalid sizes", a finite air_temperature and atmosphere_tau ("<name> must be finite"), an atmosphere_tau
// of at least 0, finite rays and tables ("<name> must hold finite values"), and passive soil rows of
// brightness temperatures in [0, 10000] K and reflectivities in [0, 1]. Returns the ray count N.
std::uint64_t check_microwave_wavefront(const MicrowaveWavefrontRequest& request);

// 64 bytes, the layout of microwave_wavefront.comp's push-constant block.
struct MicrowavePushConstants {
    std::uint32_t ray_count;
    std::uint32_t unused2;
    std::uint32_t active_mode;
    std::int32_t max_depth;
    std::int32_t soil_count;
    std::int32_t vegetation_count;
    std::int32_t response_table_size;
    std::uint32_t unused0;
    std::int32_t repetitions;  // 0 when the scene's count is not positive
    std::uint32_t groups_x;
    std::int32_t trunk_count;
    std::uint32_t unused1;
    float air_temperature;
    float atmosphere_tau;
    float tile_x;
    float tile_y;
};
static_assert(sizeof(MicrowavePushConstants) == workflow_push_constant_bytes(WorkflowPipeline::microwave),
              "microwave_wavefront.spv reads the push-constant block of its pipeline shape");

// An instance's mesh: where its vertices and triangles start in the program's arrays, and its scene
// material (before the map).
struct MicrowaveInstanceRecord {
    std::int32_t first_vertex;
    std::int32_t first_triangle;
    std::int32_t material_id;
    std::int32_t unused;
};
static_assert(sizeof(MicrowaveInstanceRecord) == 16);

// Workgroups of 64 rays, split into rows of at most 65535.
SplitDispatch microwave_dispatch(std::uint64_t rays);

// Each instance's record; a mesh material the map does not cover is an std::invalid_argument "Vulkan
// microwave material map does not cover scene materials".
std::vector<MicrowaveInstanceRecord> microwave_instances(const DeviceSceneTables& tables,
                                                       std::span<const std::int32_t> material_map);

// What the program's bindings after the structure hold, by the program's name of each: the rays, the
// scene's vertices, triangles and instance records, the caller's tables (a placeholder of one zero value,
// record or -1 material for an empty one) and the outputs, 16 bytes a ray, which the program writes
// whole and nothing uploads.
struct MicrowaveSlot {
    std::string_view name;
    const void* data;  // null: nothing to upload
    std::uint64_t bytes;
};
std::vector<MicrowaveSlot> microwave_slots(const MicrowaveWavefrontRequest& request, const DeviceSceneTables& tables,
                                           std::span<const MicrowaveInstanceRecord> instances, std::uint64_t rays);

// The push block of a call of `rays` rays in `dispatch`; a scene tiling count that is not positive is none.
MicrowavePushConstants microwave_push(const MicrowaveWavefrontRequest& request, const backend::RepetitiveConfig& tiling,
                                      std::uint64_t rays, SplitDispatch dispatch);

}  // namespace vorn::vulkan
