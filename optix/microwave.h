#pragma once
// Host side of the OptiX microwave workflows (passive brightness temperatures and active sigma0): the
// request, its checks, the device records the microwave programs read (MicrowaveLaunchParams, one
// DeviceMicrowaveMaterial per material) and the seeding of their random-number states.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sampling.h"
#include "core/scene_description.h"
#include "core/scene_records.h"

namespace vorn {

// One microwave material. Look-up tables are empty when the material has none (the device programs
// then use Fresnel terms); a trunk's specular table is used only together with its Mueller table.
struct MicrowaveMaterial {
    std::int32_t kind = 0;  // 1 soil, 2 vegetation, 3 trunk
    float params[16] = {};  // soil 12 values, vegetation 8, trunk 7 (radius, length, moisture, temperature, axis)
    std::vector<float> mueller_lut;  // cti x cts x dphi 4 x 4 matrices
    std::vector<float> cdf_cts;      // cti x cts cumulative probabilities of the scattering cosine
    std::vector<float> cdf_dphi;     // cti x cts x dphi cumulative probabilities of the azimuth
    std::int32_t cti = 0;
    std::int32_t cts = 0;
    std::int32_t dphi = 0;
    std::vector<float> specular_mueller;  // n_cos 4 x 4 matrices, trunks only
    std::int32_t n_cos = 0;
};

struct SimulatorMicrowaveRequest {
    float frequency = 1.4e9f;  // Hz
    std::int32_t n_channels = 2;
    std::int32_t spp = 64;
    std::int32_t max_depth = 8;
    float air_temperature = 293.0f;  // K
    float atm_tau = 0.01f;           // nadir atmospheric optical depth
    bool include_atmosphere = true;
    // All soil materials, then vegetation, then trunks; a material's index is its position.
    std::vector<MicrowaveMaterial> materials;
    std::vector<std::int32_t> material_map;  // per optical material: microwave material index, -1 for none
};

// 96 bytes per material. Bytes 40 to 55 are the soil's tail for a soil and the first two table
// pointers for vegetation and trunks; the type tells the device programs which applies. Bytes a
// material does not use are zero.
struct DeviceMicrowaveMaterial {
    std::int32_t type;
    std::int32_t unused0;
    float params[8];  // bytes 8 to 39: values 0 to 7 (trunk 0 to 6)
    union Tail {
        struct Soil {
            float value8;
            std::int32_t dielectric_model;  // soil value 9 truncated toward zero
            float value10;                  // > 0, else 0.008
            float value11;                  // > 0, else 0.04
        } soil;
        struct Tables {
            std::uint64_t mueller_lut;
            std::uint64_t cosine_cdf;
        } tables;
    } tail;
    std::uint64_t azimuth_cdf;
    std::int32_t n_cti;
    std::int32_t n_cts;
    std::int32_t n_dphi;
    std::int32_t unused1;
    std::uint64_t specular_mueller;
    std::int32_t n_cos;
    std::int32_t unused2;
};
static_assert(sizeof(DeviceMicrowaveMaterial) == 96, "the microwave programs read 96-byte materials");
static_assert(offsetof(DeviceMicrowaveMaterial, params) == 8);
static_assert(offsetof(DeviceMicrowaveMaterial, tail) == 40);
static_assert(offsetof(DeviceMicrowaveMaterial, azimuth_cdf) == 56);
static_assert(offsetof(DeviceMicrowaveMaterial, n_cti) == 64);
static_assert(offsetof(DeviceMicrowaveMaterial, specular_mueller) == 80);
static_assert(offsetof(DeviceMicrowaveMaterial, n_cos) == 88);

// The launch record of the microwave programs ("params"), 280 bytes; words marked unused are zero.
struct MicrowaveLaunchParams {
    std::uint64_t film;  // f32, (y x width + x) x n_channels + channel
    std::int32_t width;
    std::int32_t height;
    std::int32_t n_channels;
    std::uint32_t unused0;
    std::uint64_t traversable;
    std::uint64_t materials;  // n_materials DeviceMicrowaveMaterial
    std::int32_t n_materials;
    std::uint32_t unused1;
    std::uint64_t material_map;  // i32 per optical material; 0 without a map
    float frequency;             // Hz
    float wavelength;            // m
    float air_temperature;       // K
    float atm_tau;
    backend::SensorConfig sensor;
    std::int32_t max_depth;
    std::int32_t spp;
    std::uint64_t unused2;
    std::uint64_t hits;  // 52 bytes of program scratch per path
    std::uint64_t rngs;  // one PCG32 state per path
    std::int32_t n_paths;
    std::uint32_t unused3;
    std::uint64_t unused4;
    std::uint32_t unused5;
    float scene_x_size;
    float scene_y_size;
    float max_height;
    std::int32_t num_repetitions;
    std::uint32_t unused6;
};
static_assert(sizeof(MicrowaveLaunchParams) == 280, "the microwave programs read a 280-byte launch record");
static_assert(offsetof(MicrowaveLaunchParams, traversable) == 24);
static_assert(offsetof(MicrowaveLaunchParams, material_map) == 48);
static_assert(offsetof(MicrowaveLaunchParams, frequency) == 56);
static_assert(offsetof(MicrowaveLaunchParams, sensor) == 72);
static_assert(offsetof(MicrowaveLaunchParams, max_depth) == 208);
static_assert(offsetof(MicrowaveLaunchParams, hits) == 224);
static_assert(offsetof(MicrowaveLaunchParams, n_paths) == 240);
static_assert(offsetof(MicrowaveLaunchParams, scene_x_size) == 260);
static_assert(offsetof(MicrowaveLaunchParams, num_repetitions) == 272);

namespace optix {

inline constexpr float kMicrowaveSpeedOfLight = 2.998e8f;  // m s-1

// The tables of one material as the workflow uploads them: value counts from the material's counts,
// all 0 for a material without tables (every soil, and vegetation or trunks without a Mueller table).
struct MicrowaveMaterialTables {
    std::uint64_t mueller_values = 0;  // 16 x cti x cts x dphi
    std::uint64_t cosine_values = 0;   // cti x cts
    std::uint64_t azimuth_values = 0;  // cti x cts x dphi
    std::uint64_t specular_values = 0;  // 16 x n_cos, trunks with a Mueller table only
};
MicrowaveMaterialTables microwave_material_tables(const MicrowaveMaterial& material);

// Checks a request before anything is uploaded (std::invalid_argument): every table holds at least the
// values its counts make the device read ("microwave material <k> tables are shorter than their
// counts", negative counts included), every map entry is -1 or a material index ("microwave material
// map entry is outside the materials"), and a non-empty map covers every mesh material id of the scene
// ("microwave material map does not cover scene materials").
void validate_microwave_request(const SimulatorMicrowaveRequest& request,
                                const std::vector<std::int32_t>& mesh_material_ids);

// The first material of `request` whose models, evaluated on the host as the microwave programs evaluate
// them at the request's frequency, give a value that is not finite at normal, oblique or grazing incidence
// (-1 when there is none): a soil's emission and coherent reflectivities (passive) or backscatter
// (active), a trunk's surface emission and, in an active image, its bounce onto every soil, and the sheet
// reflectivities of vegetation without tables. The dielectric models divide by the
// frequency and overflow far below the microwaves.
std::int64_t first_nonfinite_microwave_material(const SimulatorMicrowaveRequest& request, bool active);

// The image of one run and the byte sizes of the buffers made for it ("mw film", "mw hits", "mw rngs").
struct MicrowaveImagePlan {
    std::int32_t n_paths = 0;  // one path per pixel: width x height
    std::uint64_t film_bytes = 0;
    std::uint64_t hit_bytes = 0;
    std::uint64_t rng_bytes = 0;
};

// Checks before anything is allocated: std::invalid_argument "microwave n_channels must be positive",
// "microwave sensor width and height must be positive"; std::overflow_error "microwave image exceeds
// native device indexing" when the film would hold 2^31 or more values.
MicrowaveImagePlan plan_microwave_image(const backend::SensorConfig& sensor, std::int32_t n_channels);

// Every check of a microwave run, before any device work, in order: std::runtime_error "Scene not built.
// Call scene.build() first." for an unbuilt scene, the request against the scene's mesh materials
// (validate_microwave_request), the image of the scene's sensor (plan_microwave_image).
MicrowaveImagePlan check_microwave_run(const backend::SceneDescription& scene, bool built,
                                       const SimulatorMicrowaveRequest& request);

// Table device addresses of one material (0 where it has none).
struct MicrowaveTableAddresses {
    std::uint64_t mueller_lut = 0;
    std::uint64_t cosine_cdf = 0;
    std::uint64_t azimuth_cdf = 0;
    std::uint64_t specular_mueller = 0;
};
DeviceMicrowaveMaterial pack_microwave_material(const MicrowaveMaterial& material,
                                                const MicrowaveTableAddresses& tables);

// What the record takes from the scene's launch block besides the request.
struct MicrowaveSceneView {
    std::uint64_t traversable = 0;
    backend::SensorConfig sensor;
    float scene_x_size = 0;
    float scene_y_size = 0;
    float max_height = 0;
    std::int32_t num_repetitions = 0;
};
// Device addresses of the simulator's microwave buffers.
struct MicrowaveBufferAddresses {
    std::uint64_t film = 0;
    std::uint64_t materials = 0;
    std::int32_t n_materials = 0;
    std::uint64_t material_map = 0;  // 0 without a map
    std::uint64_t hits = 0;
    std::uint64_t rngs = 0;
};
// The record of one run (its path count from plan_microwave_image, whose checks it makes); without
// include_atmosphere the atmosphere's optical depth is 0.
MicrowaveLaunchParams make_microwave_launch_params(const SimulatorMicrowaveRequest& request,
                                                   const MicrowaveSceneView& scene,
                                                   const MicrowaveBufferAddresses& buffers);

// The random-number state of path i: PCG32 seeded with initial state 17 i + 31 and sequence 13 i + 7.
std::vector<core::Pcg32> seed_microwave_rngs(std::uint64_t n_paths);

}  // namespace optix

}  // namespace vorn
