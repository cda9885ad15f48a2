#pragma once
// The device-free steps of the Vulkan element energy balance (energy_balance.spv): the request checks,
// the records the program reads of the scene and the call, and its push-constant block. The workflow
// (vulkan/energy_balance.cpp) runs these, then uploads, dispatches once and reads back.
#include <array>
#include <cstdint>
#include <vector>

#include "core/scene_description.h"
#include "core/scene_records.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"
#include "vulkan/structure_order.h"

namespace vorn::vulkan {

inline constexpr std::int32_t kMaxFusedBands = 32;
inline constexpr std::uint64_t kSkyCellsPerBand = 16 * 32;

// Checks in order (std::invalid_argument): band_type 0 or 1, positive n_samples and max_depth, 1 to 32
// bands, sun and sky arrays of n_bands values, a directional sky of none or n_bands * 16 * 32 values.
void check_energy_balance_transport(std::int32_t band_type, std::int32_t n_samples, std::int32_t n_bands,
                                    std::int32_t max_depth, const std::vector<float>& sun_irradiance,
                                    const std::vector<float>& sky_radiance, const std::vector<float>& sky_directional);

// 16 floats per primitive: the three world-space corners, each x, y, z, then w; and the unit normal with the
// temperature of the primitive's material (0 without one), which longwave surfaces without a temperature
// override emit at. The first corner's w holds the bits of structure_triangles' uint32 of the primitive
// (none: the primitive's own triangle index is not needed, 0), the second's its role (`roles`,
// element_path_roles; 0 past the table), the third's 0.
std::vector<float> energy_balance_primitive_records(const std::vector<backend::PrimitiveRecord>& table,
                                                    const std::vector<backend::SurfaceMaterial>& materials,
                                                    const std::vector<std::uint32_t>& structure_triangles = {},
                                                    const std::vector<std::uint8_t>& roles = {});

// The shortwave optics of `count` = bands x primitives values: the albedos (zeros for none), the front
// reflectance (the albedos for none), the back reflectance (the front's for none) and the transmittance
// (zeros for none). Another size: std::invalid_argument "Vulkan split optics have invalid dimensions".
struct EnergyBalanceOptics {
    std::vector<float> albedos;
    std::vector<float> front;
    std::vector<float> back;
    std::vector<float> transmit;
};
EnergyBalanceOptics energy_balance_optics(std::uint64_t count, const std::vector<float>& albedos,
                                          const std::vector<float>& reflectance,
                                          const std::vector<float>& back_reflectance,
                                          const std::vector<float>& transmittance);

// The checks of a call on a scene of `count` = bands x primitives values, in order: albedos of none or
// `count` values, optics within [0, 1] (named sw_albedos, sw_reflectance, ...), a non-zero sun direction.
void check_energy_balance_optics(std::uint64_t count, const std::vector<float>& albedos,
                                 const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                                 const std::vector<float>& transmittance, const std::array<float, 3>& sun_dir);

// Everything the program reads of the scene and the call's optics, and the bytes of its 14 buffers in the
// workflow's slot order (primitives, instance offsets, temperatures, emissivities, albedos, sun, sky,
// directional sky, reflectance, back reflectance, transmittance, top, bottom, sunlit fraction).
inline constexpr std::size_t kEnergyBalanceSlots = 14;
struct EnergyBalanceTables {
    std::vector<float> primitives;  // energy_balance_primitive_records
    std::vector<std::int32_t> instance_offsets;  // each instance's first primitive
    std::vector<float> temperatures;  // the scene's per-primitive overrides, or their defaults
    std::vector<float> emissivities;
    bool temperature_overrides = false;  // the scene has them
    bool emissivity_overrides = false;
    EnergyBalanceOptics optics;
    std::array<std::uint64_t, kEnergyBalanceSlots> slot_bytes{};
};
EnergyBalanceTables energy_balance_tables(const backend::SceneDescription& scene, std::uint64_t bands,
                                          std::uint64_t directional_sky_values, const std::vector<float>& albedos,
                                          const std::vector<float>& reflectance,
                                          const std::vector<float>& back_reflectance,
                                          const std::vector<float>& transmittance,
                                          const StructureOrders* orders = nullptr);

// The 72-byte push-constant block of energy_balance.spv.
struct EnergyBalancePushConstants {
    std::uint32_t primitive_count;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t band_type;
    std::uint32_t two_sided;
    std::int32_t repetitions;
    std::uint32_t shortwave_rule;  // ElementShortwaveRule
    std::uint32_t groups_x;
    float sun[3];
    float scene_x_size;
    float scene_y_size;
    float sun_present;
    float directional_sky;
    float max_depth;
    std::uint32_t primitive_overrides;  // kPrimitiveTemperatures | kPrimitiveEmissivities of those set
    std::uint32_t first_primitive;      // of the dispatch's batch: its workgroup 0 takes this primitive
};
static_assert(sizeof(EnergyBalancePushConstants) == workflow_push_constant_bytes(WorkflowPipeline::energy_balance),
              "energy_balance.spv reads the push block of its pipeline shape");
inline constexpr std::uint32_t kPrimitiveTemperatures = 1u;
inline constexpr std::uint32_t kPrimitiveEmissivities = 2u;

// What the push block says of one call besides the dispatch's width.
struct EnergyBalanceCall {
    std::uint64_t primitives = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t band_type = 0;
    std::int32_t max_depth = 0;
    bool two_sided = false;
    std::uint32_t shortwave_rule = 0;
    float sun_dir[3] = {0.0f, 0.0f, 0.0f};  // any length but zero
    bool sun_present = false;
    bool directional_sky = false;
    std::uint32_t primitive_overrides = 0;
};
// The block of `call` on the scene's repetitive tiling, and the dispatch of one workgroup per primitive
// (of a batch that starts at primitive 0; the caller sets first_primitive for the others).
EnergyBalancePushConstants energy_balance_push(const EnergyBalanceCall& call, const backend::RepetitiveConfig& tiling,
                                               SplitDispatch dispatch);

}  // namespace vorn::vulkan
