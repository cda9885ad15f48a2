#pragma once
// The device-free steps of the Vulkan Turbid leaf reverse ray tracing (turbid_leaf_rrt.spv): the push
// block, the invocations and their workgroups, and the bytes of the radiation slots a resident run fills.
// The workflows (vulkan/vulkan_turbid_leaf_rrt.cpp) check, plan, upload, dispatch once and read back.
#include <cstdint>

#include "core/scene_description.h"
#include "turbid/turbid_radiation_media.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"
#include "vulkan/workflow_resources.h"

namespace vorn::vulkan {

// The 72-byte push-constant block of turbid_leaf_rrt.spv.
struct TurbidLeafRrtPushConstants {
    std::uint32_t n_samples;
    std::uint32_t n_bands;
    std::uint32_t rays_per_sample;
    std::uint32_t max_depth;
    std::uint32_t n_media;
    std::uint32_t n_materials;
    std::uint32_t directional_count;
    std::uint32_t directional;
    float sun[3];
    std::uint32_t groups_x;
    std::uint32_t thermal_mode;
    std::uint32_t seed;
    std::int32_t repetitions;  // the periodic tiling; 0 for none
    float scene_x_size;
    float scene_y_size;
    std::uint32_t primitive_overrides;  // kPrimitiveTemperatures | kPrimitiveEmissivities of those set
    std::uint32_t first_item;           // of the dispatch's batch: its workgroup 0 starts at this ray
};
static_assert(sizeof(TurbidLeafRrtPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::turbid_leaf_rrt),
              "turbid_leaf_rrt.spv reads the push block of its pipeline shape");
inline constexpr std::uint32_t kPrimitiveTemperatures = 1u;
inline constexpr std::uint32_t kPrimitiveEmissivities = 2u;

// The block of a call: the sun direction normalised by `sun_length`, the directional sky flagged when it
// has values, a negative tiling as none.
TurbidLeafRrtPushConstants rrt_push(std::uint64_t n, std::uint64_t bands, std::int32_t rays_per_sample,
                                    std::int32_t max_depth, std::uint64_t optics_rows, std::uint32_t n_materials,
                                    std::uint64_t directional_count, const float sun[3], float sun_length,
                                    std::uint32_t groups_x, bool thermal_mode, std::uint32_t seed,
                                    const backend::RepetitiveConfig& tiling, bool primitive_temperatures,
                                    bool primitive_emissivities);

// Every ray of every (sample, band) is one invocation, numbered in 32 bits: more is an overflow_error.
std::uint64_t rrt_items(std::uint64_t n, std::uint64_t bands, std::int32_t rays_per_sample);
// The workgroups of `items` invocations, 64 a group, split across y past the device's x limit.
SplitDispatch rrt_dispatch(std::uint64_t items);

// Bytes of the radiation slots a resident run of n samples, `owners` owners and `bands` bands fills: the
// unpacked samples, the outputs, the owners' tables and optics, the wavelengths; a list without entries
// still holds one word.
TurbidRadiationSlotBytes resident_radiation_sizes(const turbid::TurbidRadiationMedia& media, std::uint64_t n,
                                                  std::uint64_t owners, std::uint64_t bands);

}  // namespace vorn::vulkan
