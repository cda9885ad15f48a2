#pragma once
// Host side of the backward optical images and the BRF built on them: the parameter block of the
// backward_optical_<C>.spv programs, the choice of program variant, the cut of samples and image rows
// into dispatches, the reusable device buffers, and the temporary sensors of the BRF views.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/scene_records.h"
#include "module/optical_results.h"
#include "vulkan/buffer.h"

namespace vorn::vulkan {

// The 256-byte parameter block, bound as "params" (the programs take no push constants).
struct OpticalBackwardParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 0;
    std::int32_t batch_samples = 0;
    float ortho_width = 0.0f;
    float ortho_height = 0.0f;
    float fov = 0.0f;  // radians
    float sensor_reserved = 0.0f;
    std::int32_t sensor_type = 0;
    std::int32_t projection_type = 0;
    std::uint32_t terrain_following = 0;
    std::int32_t directional_sky_offset = -1;
    float camera_to_world[16] = {};
    float sun_direction[3] = {};
    std::uint32_t zero0 = 0;
    float parametric_sun_direction[3] = {};
    std::uint32_t zero1 = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    float scene_max_z = 0.0f;
    float num_repetitions = 0.0f;
    std::uint32_t radiance_mode = 0;  // 0 reflected sunlight, 1 thermal emission, 2 SIF only
    std::int32_t wavelength_offset = -1;
    std::uint32_t has_primitive_temperatures = 0;
    std::int32_t instance_thermal_count = 0;  // instances with a Turbid thermal state
    std::uint32_t has_primitive_sif = 0;
    std::int32_t total_triangles = 0;
    std::int32_t bands_again = 0;
    std::uint32_t source_flags = 0;
    std::int32_t sun_spectral_offset = 0;
    std::int32_t sky_spectral_offset = -1;
    std::int32_t max_depth = 0;
    std::int32_t parametric_sky_offset = -1;
    std::int32_t sample_offset = 0;
    std::int32_t spp = 0;
    std::int32_t row_offset = 0;
    std::int32_t row_count = 0;
    std::uint32_t constant_three = 3;
    std::int32_t num_media = 0;
    std::int32_t num_material_medium_ids = 0;
    std::int32_t deviation_shift = 0;  // the squared deviations are summed times 2^(-2 deviation_shift)
    std::uint32_t output_flags = 0;
    std::int32_t max_output_order = 0;
    std::int32_t order_slots = 0;
    std::int32_t wavelength_count = 0;  // band wavelengths at wavelength_offset
    float trace_box[6] = {};  // the scene's traced box, where rays from far off start (core::start_ray)
};
static_assert(sizeof(OpticalBackwardParams) == 280);
static_assert(offsetof(OpticalBackwardParams, camera_to_world) == 48);
static_assert(offsetof(OpticalBackwardParams, sun_direction) == 112);
static_assert(offsetof(OpticalBackwardParams, scene_x_size) == 144);
static_assert(offsetof(OpticalBackwardParams, radiance_mode) == 160);
static_assert(offsetof(OpticalBackwardParams, sun_spectral_offset) == 192);
static_assert(offsetof(OpticalBackwardParams, sample_offset) == 208);
static_assert(offsetof(OpticalBackwardParams, constant_three) == 224);
static_assert(offsetof(OpticalBackwardParams, output_flags) == 240);

// source_flags bits (bit 0, once the instances' thermal state, is unused).
inline constexpr std::uint32_t kSourceInstanceSif = 2u;
inline constexpr std::uint32_t kSourcePassiveObservation = 4u;
// output_flags bits.
inline constexpr std::uint32_t kOutputStandardError = 1u;
inline constexpr std::uint32_t kOutputEventPlanes = 2u;
inline constexpr std::uint32_t kOutputScatteringOrders = 4u;

// The largest band count a program variant holds.
inline constexpr std::int32_t kMaxOpticalBands = 128;
inline constexpr std::int32_t kMaxBatchSamples = 16;
inline constexpr std::uint64_t kDispatchUnits = 4194304;  // pixel-sample-band-group units per dispatch

// Variant 0..5 for capacities 4, 8, 16, 32, 64, 128 bands and its workgroup tile.
std::uint32_t backward_variant(std::int32_t bands);
struct WorkgroupTile {
    std::uint32_t x;
    std::uint32_t y;
};
WorkgroupTile backward_tile(std::uint32_t variant);

// One submission: samples [sample_offset, sample_offset + samples) of rows [row_offset, row_offset + rows).
struct BackwardDispatch {
    std::int32_t sample_offset;
    std::int32_t samples;
    std::int32_t row_offset;
    std::int32_t rows;
};
// Batches of at most 16 samples, each cut into row bands of at most 2^22 / (width x samples x band
// groups) rows (at least one), in sample-then-row order.
std::vector<BackwardDispatch> plan_backward_dispatches(std::int32_t width, std::int32_t height, std::int32_t bands,
                                                       std::int32_t spp);

// Sum of squared deviations of spp samples from their mean, summed times 2^(-2 shift) -> standard error of
// the mean.
float backward_standard_error(float squared_deviations, std::int32_t spp, std::int32_t shift = 0);

// The deviation_shift of an image over the spectral table `spectral`: a pixel's radiance scales with the
// table's largest value (a sun of 1e25 W m-2 nm-1), and the sum of its squared deviations, in float on the
// device, would pass the largest float once a deviation passes 1.8e19. Tables below 2^48 keep their own
// scale (0), so their images sum as they always have.
std::int32_t deviation_shift(const std::vector<float>& spectral);

// The scattering-order planes of a request (max_output_order + 2; none unless asked for). A negative
// order or more planes than a 32-bit count: std::overflow_error "Vulkan: max_output_order exceeds the
// scattering-order planes".
std::int64_t backward_order_slots(const OpticalOutputSelection& outputs);
// Workgroups across the image for the tile's width; more than the device's `max_groups_x` (or 65535):
// runtime error "Vulkan: the sensor image is wider than one dispatch covers".
std::uint32_t backward_groups_x(std::int32_t width, WorkgroupTile tile, std::uint64_t max_groups_x);

// ----- BRF -------------------------------------------------------------------------------------------
inline constexpr std::int32_t kBrfImageSide = 32;
inline constexpr std::int64_t kBrfPixels = kBrfImageSide * kBrfImageSide;

// num_photons spread over the pixels of every view, within [16, 4096].
std::int64_t brf_samples_per_pixel(std::int64_t num_photons, std::int64_t n_directions);

// The 32 x 32 orthographic view along unit direction u of the X x Y footprint of the measurement plane
// at height h, from distance D above it; the other fields are those of `base`.
backend::SensorConfig brf_view_sensor(const backend::SensorConfig& base, const float u[3], float x_extent,
                                      float y_extent, float plane_height, float distance);

}  // namespace vorn::vulkan
