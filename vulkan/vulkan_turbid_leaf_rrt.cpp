// Turbid leaf reverse ray tracing: one dispatch of turbid_leaf_rrt.spv over every (sample, band, ray),
// at caller-given leaf samples (results downloaded) or at the samples of a resident Turbid domain,
// unpacked on the device by turbid_radiation_assemble.spv first (results left on the device).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/element_roles.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "module/buffer_checks.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_radiation_media.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/turbid_leaf_rrt_plan.h"
#include "vulkan/turbid_leaf_rrt_bindings.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"

namespace vorn::vulkan {

namespace {

// check_rrt_controls holds every call to this limit. Its refusal message spells the number out, so
// a new value here needs the text changed too.
constexpr std::int32_t kMaxRrtBands = 32;
// A directional sky table holds 512 values per band, so a call with 3 bands brings 1536 floats or
// none at all.
constexpr std::uint64_t kSkyCellsPerBand = 16 * 32;
// rrt_dispatch divides the item count by this to get the workgroup count. kBatchRays is a multiple
// of it, so a full batch always ends on a group boundary.
constexpr std::uint64_t kItemsPerGroup = 64;
// Rays of a submission when a run reports its batches (a Ctrl-C check each): whole groups, one row of them.
constexpr std::uint64_t kBatchRays = kItemsPerGroup * 4096;
using RadiationSlot = TurbidRadiationResources::Slot;
// Stride of the resident sample buffer. The resident entry uses it both to refuse a buffer shorter
// than n samples and to work out the range it binds.
constexpr std::uint64_t kSampleBytes = sizeof(turbid::TurbidLeafAreaSample);
// Emissivity the caller-given entry gives every instance when the caller passes an empty list. The
// resident entry never uses it.
constexpr float kDefaultLeafEmissivity = 0.98f;

// Indexes both TurbidLeafRrtResources::slots and the `sizes` arrays of the two plans, so the order
// carries meaning. rrt_slot_usage tests ranges of it, plan_caller_rrt copies seven sample sizes in
// a row from kPositions, and the resident entry skips the runs kPositions to kActiveInstanceIds
// and kTop to kSunlit. A new enumerator has to keep those runs intact. RadiationSlot is a separate
// numbering with some of the same names; a value of one must not index the arrays of the other.
enum Slot : std::size_t {
    kVertices,
    kMeshNormals,
    kTriangles,
    kMeshTable,
    kInstanceTable,
    kPlacements,
    kMaterialTable,
    kSpectralTable,
    kMedia,
    kMaterialMedia,
    kPositions,
    kSampleNormals,
    kMediumIds,
    kInstanceIds,
    kActiveOffsets,
    kActiveMediumIds,
    kActiveInstanceIds,
    kReflectance,
    kBackReflectance,
    kTransmittance,
    kSun,
    kSky,
    kDirectionalSky,
    kInstanceLongwave,
    kInstanceEmissivity,
    kPrimitiveTemperature,
    kPrimitiveEmissivity,
    kTop,
    kBottom,
    kDirectTop,
    kDirectBottom,
    kSunlit,
};

// Bytes of a host array; nothing for an empty one.
template <typename T>
std::uint64_t bytes_of(const std::vector<T>& values) {
    return sizeof(T) * values.size();
}

// An empty array uploads nothing: the program reads none of it.
template <typename T>
void upload_all(Buffer& buffer, const std::vector<T>& values) {
    if (!values.empty()) buffer.upload(values.data(), bytes_of(values));
}

// x, y, z of each sample and a fourth word the program does not read.
std::vector<std::array<float, 4>> pack_triples(const std::vector<float>& values) {
    // The division drops an incomplete last triple, so the caller must already have checked that
    // the length is 3 * n. The values {1, 2, 3, 4, 5, 6} become {1, 2, 3, 0} and {4, 5, 6, 0}.
    std::vector<std::array<float, 4>> packed(values.size() / 3);
    for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2], 0.0f};
    return packed;
}

// Bad arguments leave through here as std::invalid_argument. Too many rays or active entries raise
// std::overflow_error and empty scene tables std::out_of_range, so callers can tell the kinds
// apart.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Both entries run this before they convert n_bands to an unsigned 64-bit value. Later checks
// divide by the band count and take remainders with it, so zero or a negative number must not get
// past this point.
void check_rrt_controls(std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth) {
    if (n_bands < 1 || n_bands > kMaxRrtBands) refuse("Vulkan turbid leaf RRT supports 1 to 32 bands");
    if (rays_per_sample < 1) refuse("Vulkan turbid leaf RRT rays_per_sample must be positive");
    if (max_depth < 1) refuse("Vulkan turbid leaf RRT max_depth must be positive");
}

// Checks shape and value range, not the number of rows: the callers compare that with the media of
// the scene. With 3 bands, 6 values are two rows and 7 values are refused. Three empty tables pass
// here, since 0 % bands is 0, and are stopped later by the test for zero optics rows.
void check_rrt_optics(const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                      const std::vector<float>& transmittance, std::uint64_t bands) {
    const std::uint64_t length = reflectance.size();
    if (length % bands != 0 || back_reflectance.size() != length || transmittance.size() != length) {
        refuse("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    }
    backend::require_tables_in({{reflectance, "medium_reflectance"},
                                {back_reflectance, "medium_back_reflectance"},
                                {transmittance, "medium_transmittance"}},
                               core::kFractionRange);
}

// Both arrays hold exactly one value per band. The lengths are compared first, so the range checks
// walk arrays of known size.
void check_rrt_sun_sky(const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
                       std::uint64_t bands) {
    if (sun_irradiance.size() != bands || sky_diffuse_radiance.size() != bands) {
        refuse("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    }
    backend::require_values_in(sun_irradiance.data(), sun_irradiance.size(), core::kFluxRange, "sun_irradiance");
    backend::require_values_in(sky_diffuse_radiance.data(), sky_diffuse_radiance.size(), core::kFluxRange, "sky_diffuse_radiance");
}

// A shining sun's shadow rays climb through the tiles from the scene's lowest point (floor_z) to its top.
void check_rrt_sun_tiles(const SceneDescription& scene, const std::vector<float>& sun_irradiance, float sun_x,
                         float sun_y, float sun_z, float floor_z, float top_z) {
    // The repetition requirement depends on the sun direction, so it is asked only of a spectrum
    // for which sun_shines holds. A dark sun at a low angle is therefore not refused for its angle
    // here.
    if (!backend::sun_shines(sun_irradiance.data(), sun_irradiance.size())) return;
    backend::require_sun_ray_repetitions(scene, core::Vec3{sun_x, sun_y, sun_z}, floor_z, top_z);
}

// An empty table is valid and means that the call has no directional sky. rrt_push then clears its
// `directional` flag, while rrt_scene_inputs still supplies one word for the slot.
void check_rrt_directional(const std::vector<float>& sky_directional_table, std::uint64_t bands) {
    if (!sky_directional_table.empty() && sky_directional_table.size() != bands * kSkyCellsPerBand) {
        refuse("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    }
    backend::require_values_in(sky_directional_table.data(), sky_directional_table.size(), core::kFluxRange, "sky_directional_table");
}

// Returns the length so that rrt_push can normalise the direction. The check comes first because
// that later step divides by this value.
float checked_sun_length(float x, float y, float z) {
    backend::require_sun_direction(x, y, z, "Vulkan turbid leaf RRT sun direction must be non-zero");
    return std::sqrt(x * x + y * y + z * z);
}

// The arrays the program indexes with: offsets, media and instances (ids outside the scene are refused
// before anything reaches the device).
void require_known_ids(const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
                       const std::vector<std::int32_t>& active_medium_offsets,
                       const std::vector<std::int32_t>& active_medium_ids,
                       const std::vector<std::int32_t>& active_instance_ids, std::int64_t media,
                       std::int64_t instances) {
    // validate_offsets takes unsigned 64-bit offsets, so the signed 32-bit ones are widened into a
    // copy. An offset of -1 becomes 2^64 - 1, which no list length can reach.
    std::vector<std::uint64_t> offsets(active_medium_offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // a negative offset wraps far past every array and fails the range test
        offsets[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(active_medium_offsets[i]));
    }
    // The array's own size is passed as the expected count, so this call does not test the count
    // itself. check_caller_rrt has already compared it with n + 1.
    validate_offsets(offsets.data(), offsets.size(), offsets.size(), active_medium_ids.size(),
                     "Vulkan turbid leaf RRT active medium");
    for (std::int32_t id : medium_ids) {
        // A negative id is allowed for the sample itself but not in the active lists below, where
        // every entry has to name a medium.
        if (id >= media) refuse("Vulkan turbid leaf RRT medium_ids must name optical turbid media of the scene or be negative");
    }
    for (std::int32_t id : active_medium_ids) {
        // `media` is the count in the scene's table, before the filler entry that rrt_scene_inputs
        // may add. With no media in the scene, every active id is refused.
        if (id < 0 || id >= media) refuse("Vulkan turbid leaf RRT active_medium_ids must name optical turbid media of the scene");
    }
    backend::require_sample_instances(instance_ids.data(), instance_ids.size(), instances, "instance_ids");
    backend::require_sample_instances(active_instance_ids.data(), active_instance_ids.size(), instances,
                                      "active_instance_ids");
}

// The scene as the program reads it (tables, spectral table, media and the material-to-medium map)
// with the call's optics, sun and sky, in slots 0 to 9 and 17 to 22.
struct RrtSceneInputs {
    DeviceSceneTables tables;
    std::vector<backend::OpticalTurbidMedium> media;
    // Indexed by material id; -1 stands for a material that bounds no medium.
    std::vector<std::int32_t> material_media;
    // Never empty: without a caller table it holds a single zero, so its length does not tell
    // whether a directional sky was given.
    std::vector<float> directional;
    // The scene's real material count, which stays 0 for a scene without materials even though
    // material_media is then padded to one entry.
    std::uint32_t n_materials = 0;
};

// Works on copies of the scene's tables, so the padding and the role words added here reach the
// device without changing the scene. Both entries build their plan from the result, which keeps
// slot sizes and uploads derived from the same vectors.
RrtSceneInputs rrt_scene_inputs(const SceneDescription& scene, const std::vector<float>& sky_directional_table) {
    const backend::OpticalTurbidMediaTable& media_table = scene.optical_turbid_media_table();
    RrtSceneInputs in{build_device_scene_tables(scene), media_table.media, media_table.material_medium_ids,
                      sky_directional_table.empty() ? std::vector<float>{0.0f} : sky_directional_table,
                      static_cast<std::uint32_t>(scene.materials().size())};
    // Keeps the slot at one record or more. The checks on ids and optics rows count the media of
    // the scene itself, so this filler does not make medium 0 a valid id.
    if (in.media.empty()) in.media.push_back(backend::OpticalTurbidMedium{});
    // each instance record's first unused word carries the role its triangles share (the program's
    // InstanceRecord.role)
    const std::vector<std::uint8_t> roles = backend::element_instance_roles(scene);
    // The loop stops at the shorter of the two lists, so an instance without a role keeps the word
    // that build_device_scene_tables gave it.
    for (std::size_t i = 0; i < in.tables.instances.size() && i < roles.size(); ++i) in.tables.instances[i].unused[0] = roles[i];
    // One entry per material: materials added after the media were set bound no medium.
    in.material_media.resize(std::max<std::size_t>(1, scene.materials().size()), -1);
    return in;
}

// Sizes of slots 0 to 9 and 17 to 22 into `sizes` (the TurbidLeafRrtResources order).
void rrt_scene_sizes(const RrtSceneInputs& in, const std::vector<float>& spectral_params,
                     const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                     const std::vector<float>& transmittance, const std::vector<float>& sun_irradiance,
                     const std::vector<float>& sky_diffuse_radiance, std::uint64_t* sizes) {
    // `sizes` must point to a whole array of kSlots entries, because it is indexed by Slot values
    // and not filled from the front. The other entries stay untouched for rrt_longwave_sizes and
    // the plan functions to fill.
    sizes[kVertices] = bytes_of(in.tables.vertices);
    sizes[kMeshNormals] = bytes_of(in.tables.normals);
    sizes[kTriangles] = bytes_of(in.tables.triangles);
    sizes[kMeshTable] = bytes_of(in.tables.meshes);
    sizes[kInstanceTable] = bytes_of(in.tables.instances);
    sizes[kPlacements] = bytes_of(in.tables.placements);
    sizes[kMaterialTable] = bytes_of(in.tables.materials);
    // The exact length of the table. The slot's buffer can be larger, and upload_rrt_scene fills
    // the rest with zeros.
    sizes[kSpectralTable] = bytes_of(spectral_params);
    sizes[kMedia] = bytes_of(in.media);
    sizes[kMaterialMedia] = bytes_of(in.material_media);
    sizes[kReflectance] = bytes_of(reflectance);
    sizes[kBackReflectance] = bytes_of(back_reflectance);
    sizes[kTransmittance] = bytes_of(transmittance);
    sizes[kSun] = bytes_of(sun_irradiance);
    sizes[kSky] = bytes_of(sky_diffuse_radiance);
    sizes[kDirectionalSky] = bytes_of(in.directional);
}

void upload_rrt_scene(TurbidLeafRrtResources& resources, const VulkanContext& context, const RrtSceneInputs& in,
                      const std::vector<float>& spectral_params, const std::vector<float>& reflectance,
                      const std::vector<float>& back_reflectance, const std::vector<float>& transmittance,
                      const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance) {
    // Expects the slots to have been grown to the sizes from rrt_scene_sizes for the same inputs.
    // Nothing here allocates, so the entries run ensure_buffer_capacity over the slots first.
    auto& slots = resources.slots;
    upload_all(*slots[kVertices], in.tables.vertices);
    upload_all(*slots[kMeshNormals], in.tables.normals);
    upload_all(*slots[kTriangles], in.tables.triangles);
    upload_all(*slots[kMeshTable], in.tables.meshes);
    upload_all(*slots[kInstanceTable], in.tables.instances);
    upload_all(*slots[kPlacements], in.tables.placements);
    upload_all(*slots[kMaterialTable], in.tables.materials);
    // Zeros after the table up to the bound range, by which the program bounds its reads (a material that
    // reads past the table was refused before).
    std::vector<float> spectral(std::min(slots[kSpectralTable]->size(), context.max_storage_buffer_range()) / 4, 0.0f);
    std::copy(spectral_params.begin(), spectral_params.end(), spectral.begin());
    upload_all(*slots[kSpectralTable], spectral);
    upload_all(*slots[kMedia], in.media);
    upload_all(*slots[kMaterialMedia], in.material_media);
    upload_all(*slots[kReflectance], reflectance);
    upload_all(*slots[kBackReflectance], back_reflectance);
    upload_all(*slots[kTransmittance], transmittance);
    upload_all(*slots[kSun], sun_irradiance);
    upload_all(*slots[kSky], sky_diffuse_radiance);
    upload_all(*slots[kDirectionalSky], in.directional);
}

// Sizes of slots 23 to 26: the program reads one longwave value per instance and one per primitive, so
// each holds at least one word.
void rrt_longwave_sizes(const SceneDescription& scene, std::uint64_t* sizes) {
    // A scene with no instances still gets a slot of one word, or 4 bytes; 5 instances get 20
    // bytes. plan_caller_rrt and check_longwave_inputs take their lengths from these sizes.
    const std::int64_t instances = std::max<std::int64_t>(1, scene.num_instances());
    const std::int64_t primitives = std::max<std::int64_t>(1, scene.n_primitives());
    sizes[kInstanceLongwave] = sizes[kInstanceEmissivity] = 4 * static_cast<std::uint64_t>(instances);
    sizes[kPrimitiveTemperature] = sizes[kPrimitiveEmissivity] = 4 * static_cast<std::uint64_t>(primitives);
}

// The scene's primitive temperature and emissivity overrides into slots 25 and 26, NaN past those set.
void upload_primitive_overrides(TurbidLeafRrtResources& resources, const SceneDescription& scene,
                                const std::uint64_t* sizes) {
    // Both tables are written whether or not the scene has overrides, each filling its planned
    // size. Which of them count as given is told to the program apart from this, by the
    // primitive_overrides bits of rrt_push.
    auto& slots = resources.slots;
    upload_all(*slots[kPrimitiveTemperature],
               backend::primitive_override_table(scene.primitive_temperatures(), sizes[kPrimitiveTemperature] / 4));
    upload_all(*slots[kPrimitiveEmissivity],
               backend::primitive_override_table(scene.primitive_emissivities(), sizes[kPrimitiveEmissivity] / 4));
}

// The scene, optics and longwave slots are shared by both entry points, and the resident one copies
// into them: they carry the transfer usages too, so neither caller meets a buffer made without them.
VkBufferUsageFlags rrt_slot_usage(std::size_t slot) {
    // The two ranges cover slots 0 to 9 and 17 to 26. What remains, the samples in 10 to 16 and
    // the outputs in 27 to 31, is used by the caller-given entry alone, as the resident entry
    // binds its radiation slots there.
    const bool shared = slot <= kMaterialMedia || (slot >= kReflectance && slot <= kPrimitiveEmissivity);
    return shared ? kGrowUsage : VkBufferUsageFlags{VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
}

// The program's binding table after the structure: scene tables, samples, optics and sky, the outputs,
// then the longwave inputs.
std::vector<JobBinding> rrt_table(const TurbidLeafRrtResources& resources, const std::array<const Buffer*, 7>& samples,
                                  const std::array<const Buffer*, 5>& outputs,
                                  const std::array<const Buffer*, 4>& longwave) {
    const auto& slots = resources.slots;
    // Binding numbers are looked up by name, so the order of this list is free, but the three
    // array arguments are positional. Every element has the same type, so swapping two buffers in
    // a call compiles and binds the wrong data. Both entries must pass samples, outputs and
    // longwave inputs in the order read here.
    return {bind(turbid_leaf_rrt_binding("MeshVertices"), *slots[kVertices]),
            bind(turbid_leaf_rrt_binding("MeshNormals"), *slots[kMeshNormals]),
            bind(turbid_leaf_rrt_binding("MeshTriangles"), *slots[kTriangles]),
            bind(turbid_leaf_rrt_binding("MeshTable"), *slots[kMeshTable]),
            bind(turbid_leaf_rrt_binding("InstanceTable"), *slots[kInstanceTable]),
            bind(turbid_leaf_rrt_binding("Placements"), *slots[kPlacements]),
            bind(turbid_leaf_rrt_binding("MaterialTable"), *slots[kMaterialTable]),
            bind(turbid_leaf_rrt_binding("VornSpectralTable"), *slots[kSpectralTable]),
            bind(turbid_leaf_rrt_binding("VornOpticalMedia"), *slots[kMedia]),
            bind(turbid_leaf_rrt_binding("MaterialMedia"), *slots[kMaterialMedia]),
            bind(turbid_leaf_rrt_binding("Positions"), *samples[0]),
            bind(turbid_leaf_rrt_binding("Normals"), *samples[1]),
            bind(turbid_leaf_rrt_binding("MediumIds"), *samples[2]),
            bind(turbid_leaf_rrt_binding("InstanceIds"), *samples[3]),
            bind(turbid_leaf_rrt_binding("ActiveOffsets"), *samples[4]),
            bind(turbid_leaf_rrt_binding("ActiveMediumIds"), *samples[5]),
            bind(turbid_leaf_rrt_binding("ActiveInstanceIds"), *samples[6]),
            bind(turbid_leaf_rrt_binding("MediumReflectance"), *slots[kReflectance]),
            bind(turbid_leaf_rrt_binding("MediumBackReflectance"), *slots[kBackReflectance]),
            bind(turbid_leaf_rrt_binding("MediumTransmittance"), *slots[kTransmittance]),
            bind(turbid_leaf_rrt_binding("SunIrradiance"), *slots[kSun]),
            bind(turbid_leaf_rrt_binding("SkyRadiance"), *slots[kSky]),
            bind(turbid_leaf_rrt_binding("DirectionalSky"), *slots[kDirectionalSky]),
            bind(turbid_leaf_rrt_binding("TopOutput"), *outputs[0]),
            bind(turbid_leaf_rrt_binding("BottomOutput"), *outputs[1]),
            bind(turbid_leaf_rrt_binding("DirectTopOutput"), *outputs[2]),
            bind(turbid_leaf_rrt_binding("DirectBottomOutput"), *outputs[3]),
            bind(turbid_leaf_rrt_binding("SunlitOutput"), *outputs[4]),
            bind(turbid_leaf_rrt_binding("InstanceLongwave"), *longwave[0]),
            bind(turbid_leaf_rrt_binding("InstanceEmissivity"), *longwave[1]),
            bind(turbid_leaf_rrt_binding("PrimitiveTemperature"), *longwave[2]),
            bind(turbid_leaf_rrt_binding("PrimitiveEmissivity"), *longwave[3])};
}

}  // namespace

TurbidLeafRrtPushConstants rrt_push(std::uint64_t n, std::uint64_t bands, std::int32_t rays_per_sample,
                                    std::int32_t max_depth, std::uint64_t optics_rows, std::uint32_t n_materials,
                                    std::uint64_t directional_count, const float sun[3], float sun_length,
                                    std::uint32_t groups_x, bool thermal_mode, std::uint32_t seed,
                                    const backend::RepetitiveConfig& tiling, bool primitive_temperatures,
                                    bool primitive_emissivities) {
    // Value initialisation leaves first_item at 0, which is right for a single submission. The
    // batched loop of the caller-given entry sets it anew before each dispatch. The narrowing
    // casts below rely on rrt_items having refused calls of 2^32 items or more.
    TurbidLeafRrtPushConstants push{};
    push.n_samples = static_cast<std::uint32_t>(n);
    push.n_bands = static_cast<std::uint32_t>(bands);
    push.rays_per_sample = static_cast<std::uint32_t>(rays_per_sample);
    push.max_depth = static_cast<std::uint32_t>(max_depth);
    // The number of rows in the optics tables, which may be larger than the number of media in the
    // scene but was checked not to be smaller.
    push.n_media = static_cast<std::uint32_t>(optics_rows);
    push.n_materials = n_materials;
    push.directional_count = static_cast<std::uint32_t>(directional_count);
    // Takes the length of the caller's own table, not of the uploaded one. An absent table is
    // uploaded as a single zero, so the flag is what keeps the program from treating that word as
    // a sky.
    push.directional = directional_count == 0 ? 0u : 1u;
    // Makes a unit vector: the direction (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    // sun_length comes from checked_sun_length, which has refused a zero direction.
    for (int k = 0; k < 3; ++k) push.sun[k] = sun[k] / sun_length;
    push.groups_x = groups_x;
    push.thermal_mode = thermal_mode ? 1u : 0u;
    push.seed = seed;
    // A negative repetition count is passed on as 0.
    push.repetitions = std::max(tiling.num_repetitions, 0);
    push.scene_x_size = tiling.scene_x_size;
    push.scene_y_size = tiling.scene_y_size;
    // The two bits are independent, so a call may override temperatures, emissivities, both or
    // neither. The tables are bound in every case, and these bits tell which of them the call
    // really set.
    push.primitive_overrides = (primitive_temperatures ? kPrimitiveTemperatures : 0u) |
                               (primitive_emissivities ? kPrimitiveEmissivities : 0u);
    return push;
}

// Counts one item per sample, band and ray: 1000 samples, 4 bands and 256 rays give 1,024,000. The
// total must fit 32 bits because the push constants carry first_item in that width. A call of
// 100,000 samples, 32 bands and 2000 rays comes to 6.4 billion and is refused, so the caller has
// to split it.
std::uint64_t rrt_items(std::uint64_t n, std::uint64_t bands, std::int32_t rays_per_sample) {
    const std::uint64_t items = n * bands * static_cast<std::uint64_t>(rays_per_sample);
    if (items > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("Vulkan turbid leaf RRT traces at most 2^32 - 1 rays per call");
    }
    return items;
}

// The checks of the caller-given entry after its controls and sample shapes, in order, on a call of n > 0
// samples: every id the program indexes with names something that exists and the optics rows cover every
// medium a path can reach.
struct RrtChecked {
    // Rows of the optics tables, found as their length divided by the band count.
    std::uint64_t optics_rows = 0;
    float sun_length = 0.0f;
    // Rays of the whole call, at most 2^32 - 1 once rrt_items has returned it.
    std::uint64_t items = 0;
};
RrtChecked check_caller_rrt(const SceneDescription& scene, float floor_z, float top_z, const std::vector<float>& positions,
                            const std::vector<float>& normals, const std::vector<std::int32_t>& medium_ids,
                            const std::vector<std::int32_t>& instance_ids,
                            const std::vector<std::int32_t>& active_medium_offsets,
                            const std::vector<std::int32_t>& active_medium_ids,
                            const std::vector<std::int32_t>& active_instance_ids, std::uint64_t bands,
                            std::int32_t rays_per_sample, const std::vector<float>& sun_irradiance,
                            const std::vector<float>& sky_diffuse_radiance,
                            const std::vector<float>& sky_directional_table, const std::vector<float>& reflectance,
                            const std::vector<float>& back_reflectance, const std::vector<float>& transmittance,
                            const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity,
                            const std::array<float, 3>& sun_dir) {
    const std::uint64_t n = medium_ids.size();
    const auto instances = static_cast<std::uint64_t>(scene.num_instances());
    // The active lists are stored end to end, and sample i owns the entries from offsets[i] up to
    // offsets[i + 1]. The offsets {0, 2, 2, 5} give sample 0 two entries, sample 1 none and sample
    // 2 three, so n samples need n + 1 offsets.
    if (active_medium_offsets.size() != n + 1) refuse("Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    if (active_medium_ids.size() != active_instance_ids.size()) {
        refuse("Vulkan turbid leaf RRT active medium/instance id arrays must match");
    }
    check_rrt_optics(reflectance, back_reflectance, transmittance, bands);
    check_rrt_sun_sky(sun_irradiance, sky_diffuse_radiance, bands);
    // Both longwave lists are optional here, whatever the thermal mode. plan_caller_rrt replaces
    // an empty one with its default for every instance.
    if (!instance_lw_radiance.empty() && instance_lw_radiance.size() != instances) {
        refuse("Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    }
    if (!instance_emissivity.empty() && instance_emissivity.size() != instances) {
        refuse("Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    }
    backend::require_finite_tables({{instance_lw_radiance, "instance_lw_radiance"},
                                    {instance_emissivity, "instance_emissivity"}});
    backend::require_tables_in({{instance_lw_radiance, "instance_lw_radiance"}}, core::kFluxRange);
    backend::require_tables_in({{instance_emissivity, "instance_emissivity"}}, core::kFractionRange);
    check_rrt_directional(sky_directional_table, bands);
    // Raw pointers are handed over with a bare count, so this relies on the entry having checked
    // that both arrays hold 3 * n floats.
    backend::require_sample_geometry(positions.data(), normals.data(), n);
    RrtChecked checked;
    checked.sun_length = checked_sun_length(sun_dir[0], sun_dir[1], sun_dir[2]);
    check_rrt_sun_tiles(scene, sun_irradiance, sun_dir[0], sun_dir[1], sun_dir[2], floor_z, top_z);
    backend::require_leaf_path_spectra(scene, static_cast<std::int32_t>(bands));

    const auto media = static_cast<std::uint64_t>(scene.optical_turbid_media_table().media.size());
    checked.optics_rows = reflectance.size() / bands;
    // With 3 media and 4 bands, 12 values make the required 3 rows and 8 values make 2, which is
    // refused. Extra rows are accepted. Zero rows pass this test and meet the one for empty tables
    // at the end.
    if (checked.optics_rows > 0 && checked.optics_rows < media) {
        refuse("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    }
    require_known_ids(medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids,
                      static_cast<std::int64_t>(media), static_cast<std::int64_t>(instances));
    checked.items = rrt_items(n, bands, rays_per_sample);
    // An empty table is stopped before any device work. upload_all passes over empty arrays, so
    // without this test an empty optics table would leave the slot with whatever it held before.
    // The test comes last, so a call that also has bad ids or too many rays reports that first.
    if (scene.materials().empty() || scene.spectral_params().empty() || checked.optics_rows == 0) {
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    }
    return checked;
}

// What the caller-given entry uploads, before any device work: the scene as the program reads it, the
// samples packed to four words, the instance longwave inputs (absent ones are the tracer's defaults for
// every instance: no emission, emissivity 0.98) and the bytes of every slot.
struct CallerRrtPlan {
    RrtSceneInputs scene;
    std::vector<std::array<float, 4>> positions;
    std::vector<std::array<float, 4>> normals;
    // One value per instance, or a single word for a scene without instances, so the length always
    // matches the slot.
    std::vector<float> lw;
    std::vector<float> emissivity;
    // Bytes by Slot value. plan_caller_rrt fills all 32 entries, since the caller-given entry
    // grows every slot.
    std::array<std::uint64_t, TurbidLeafRrtResources::kSlots> sizes{};
};
CallerRrtPlan plan_caller_rrt(const SceneDescription& scene, const std::vector<float>& positions,
                              const std::vector<float>& normals, const std::vector<std::int32_t>& medium_ids,
                              const std::vector<std::int32_t>& instance_ids,
                              const std::vector<std::int32_t>& active_medium_offsets,
                              const std::vector<std::int32_t>& active_medium_ids,
                              const std::vector<std::int32_t>& active_instance_ids, std::uint64_t bands,
                              const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
                              const std::vector<float>& sky_directional_table, const std::vector<float>& reflectance,
                              const std::vector<float>& back_reflectance, const std::vector<float>& transmittance,
                              const std::vector<float>& instance_lw_radiance,
                              const std::vector<float>& instance_emissivity) {
    const std::uint64_t n = medium_ids.size();
    CallerRrtPlan plan{rrt_scene_inputs(scene, sky_directional_table), pack_triples(positions), pack_triples(normals)};
    // Three writers share this pointer and fill separate parts: rrt_scene_sizes takes slots 0 to 9
    // and 17 to 22, rrt_longwave_sizes 23 to 26, and the code below the samples and outputs in 10
    // to 16 and 27 to 31.
    std::uint64_t* sizes = plan.sizes.data();
    rrt_scene_sizes(plan.scene, scene.spectral_params(), reflectance, back_reflectance, transmittance, sun_irradiance,
                    sky_diffuse_radiance, sizes);
    rrt_longwave_sizes(scene, sizes);
    // Taken from the slot size and not from the scene, so the default lists fill the slot exactly,
    // including its one word when there are no instances.
    const std::uint64_t instance_words = sizes[kInstanceLongwave] / 4;
    plan.lw = instance_lw_radiance.empty() ? std::vector<float>(instance_words, 0.0f) : instance_lw_radiance;
    plan.emissivity = instance_emissivity.empty() ? std::vector<float>(instance_words, kDefaultLeafEmissivity)
                                                  : instance_emissivity;
    // The order must follow the enum from kPositions to kActiveInstanceIds, because the copy below
    // places the seven values by position alone.
    const std::uint64_t sample_sizes[] = {bytes_of(plan.positions), bytes_of(plan.normals), bytes_of(medium_ids),
                                          bytes_of(instance_ids), bytes_of(active_medium_offsets),
                                          bytes_of(active_medium_ids), bytes_of(active_instance_ids)};
    std::copy(std::begin(sample_sizes), std::end(sample_sizes), sizes + kPositions);
    // One float per sample and band: 100 samples in 3 bands need 1200 bytes in each of the four
    // outputs. The sunlit output below has no band dimension and needs 400.
    for (Slot output : {kTop, kBottom, kDirectTop, kDirectBottom}) sizes[output] = 4 * bands * n;
    sizes[kSunlit] = 4 * n;
    return plan;
}

// The caller's samples, the instance longwave inputs and zeroed outputs into their slots.
void upload_caller_samples(TurbidLeafRrtResources& resources, const CallerRrtPlan& plan,
                           const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
                           const std::vector<std::int32_t>& active_medium_offsets,
                           const std::vector<std::int32_t>& active_medium_ids,
                           const std::vector<std::int32_t>& active_instance_ids) {
    auto& slots = resources.slots;
    upload_all(*slots[kPositions], plan.positions);
    upload_all(*slots[kSampleNormals], plan.normals);
    upload_all(*slots[kMediumIds], medium_ids);
    upload_all(*slots[kInstanceIds], instance_ids);
    upload_all(*slots[kActiveOffsets], active_medium_offsets);
    upload_all(*slots[kActiveMediumIds], active_medium_ids);
    upload_all(*slots[kActiveInstanceIds], active_instance_ids);
    upload_all(*slots[kInstanceLongwave], plan.lw);
    upload_all(*slots[kInstanceEmissivity], plan.emissivity);
    // Slots are kept between calls, so the outputs are cleared before the program runs. This
    // happens once per call, ahead of the batch loop, and so does not wipe what earlier batches
    // have written.
    const std::vector<float> zeros(plan.sizes[kTop] / 4, 0.0f);
    for (Slot output : {kTop, kBottom, kDirectTop, kDirectBottom}) upload_all(*slots[output], zeros);
    // The same zeros serve here because the sunlit output needs n floats and the vector holds
    // bands * n, with at least one band.
    slots[kSunlit]->upload(zeros.data(), plan.sizes[kSunlit]);
}

// 640 items make 10 groups of 64. The count is then split over the x and y dimensions, as Vulkan
// limits the groups of each dimension. The x count also goes into the push constants as groups_x,
// so both must come from the same call of this function.
SplitDispatch rrt_dispatch(std::uint64_t items) { return split_dispatch(workgroups(items, kItemsPerGroup)); }

TurbidRadiationSlotBytes resident_radiation_sizes(const turbid::TurbidRadiationMedia& media, std::uint64_t n, std::uint64_t owners,
                                        std::uint64_t bands) {
    // Two lengths are kept apart: the per-sample active lists hold expanded_active_count entries
    // in total, while the owners' lists hold the length of active_transport_medium_ids. Each is
    // raised to at least 1, so domains without active media still get slots of one word.
    const std::uint64_t expanded = std::max<std::uint64_t>(1, media.expanded_active_count);
    const std::uint64_t owner_lists = std::max<std::uint64_t>(1, media.active_transport_medium_ids.size());
    const std::uint64_t k = owners;
    const std::uint64_t tally = 4 * bands * n;
    TurbidRadiationSlotBytes radiation{};
    // Four floats per sample, the same layout pack_triples produces for the caller-given entry, so
    // one tracing program can read either source.
    radiation[RadiationSlot::kPositions] = 16ull * n;
    radiation[RadiationSlot::kNormals] = 16ull * n;
    radiation[RadiationSlot::kMediumIds] = 4ull * n;
    radiation[RadiationSlot::kInstanceIds] = 4ull * n;
    // n + 1 offsets of 4 bytes, so 10 samples need 44 bytes.
    radiation[RadiationSlot::kActiveOffsets] = 4ull * n + 4;
    radiation[RadiationSlot::kActiveMediumIds] = 4 * expanded;
    radiation[RadiationSlot::kActiveInstanceIds] = 4 * expanded;
    // Relies on the four radiance outputs being neighbours in RadiationSlot. With 10 samples and 3
    // bands each gets 120 bytes, while the sunlit slot below gets 40.
    for (std::size_t slot = RadiationSlot::kTop; slot <= RadiationSlot::kDirectBottom; ++slot) radiation[slot] = tally;
    radiation[RadiationSlot::kSunlitProbability] = 4ull * n;
    radiation[RadiationSlot::kOwnerMediumIds] = 4 * k;
    radiation[RadiationSlot::kOwnerInstanceIds] = 4 * k;
    // These are the owners' offsets into the active lists, 4 bytes each. The owner_offsets buffer
    // that the caller binds is another table, with entries of 8 bytes.
    radiation[RadiationSlot::kOwnerActiveOffsets] = 4 * (k + 1);
    radiation[RadiationSlot::kOwnerActiveMediumIds] = 4 * owner_lists;
    radiation[RadiationSlot::kOwnerActiveInstanceIds] = 4 * owner_lists;
    for (std::size_t slot = RadiationSlot::kOwnerReflectance; slot <= RadiationSlot::kOwnerTransmittance; ++slot) {
        radiation[slot] = 4 * k * bands;
    }
    radiation[RadiationSlot::kWavelengths] = 4 * bands;
    return radiation;
}


// Checks everything, plans all slot sizes, then grows and fills the slots, traces, and reads the
// five outputs back to host vectors. No buffer is touched until every check has passed, so a
// refused call leaves the slots as they were. The slots belong to the manager and are shared with
// the resident entry, and each call uploads its inputs again.
TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(
    const std::vector<float>& positions, const std::vector<float>& normals, const std::vector<std::int32_t>& medium_ids,
    const std::vector<std::int32_t>& instance_ids, const std::vector<std::int32_t>& active_medium_offsets,
    const std::vector<std::int32_t>& active_medium_ids, const std::vector<std::int32_t>& active_instance_ids,
    std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
    const std::vector<float>& sky_directional_table, const std::vector<float>& medium_reflectance,
    const std::vector<float>& medium_back_reflectance, const std::vector<float>& medium_transmittance,
    bool thermal_mode, const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, const ProgressCallback& batch_report) {
    if (!is_built() || !tlas_) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before turbid leaf reverse transport"));
    check_rrt_controls(n_bands, rays_per_sample, max_depth);
    const std::uint64_t n = medium_ids.size();
    // medium_ids sets the sample count, and the other three arrays are measured against it. The
    // later checks and pack_triples depend on these lengths.
    if (positions.size() != 3 * n || normals.size() != 3 * n || instance_ids.size() != n) {
        refuse("Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    }
    // A call without samples returns empty vectors. It comes after the control and shape checks,
    // so bad bands, rays or depth are still reported, but optics, sun and sky are not looked at.
    if (n == 0) return {};

    const auto bands = static_cast<std::uint64_t>(n_bands);
    const RrtChecked checked = check_caller_rrt(
        description_, min_height(), max_height(), positions, normals, medium_ids, instance_ids, active_medium_offsets,
        active_medium_ids, active_instance_ids, bands, rays_per_sample, sun_irradiance, sky_diffuse_radiance,
        sky_directional_table, medium_reflectance, medium_back_reflectance, medium_transmittance, instance_lw_radiance,
        instance_emissivity, {sun_dir_x, sun_dir_y, sun_dir_z});

    const CallerRrtPlan plan = plan_caller_rrt(
        description_, positions, normals, medium_ids, instance_ids, active_medium_offsets, active_medium_ids,
        active_instance_ids, bands, sun_irradiance, sky_diffuse_radiance, sky_directional_table, medium_reflectance,
        medium_back_reflectance, medium_transmittance, instance_lw_radiance, instance_emissivity);
    // Covers all slots before the first of them is grown, so a call that is too large fails
    // without allocating anything.
    require_storage_ranges(*context_, plan.sizes, "Vulkan turbid leaf RRT arrays exceed the device's storage-buffer range");
    // Created by whichever entry runs first and kept for later calls, so slots can already hold
    // data and capacity from an earlier one.
    if (!turbid_leaf_rrt_resources_) turbid_leaf_rrt_resources_ = std::make_unique<TurbidLeafRrtResources>();
    auto& slots = turbid_leaf_rrt_resources_->slots;
    for (std::size_t i = 0; i < TurbidLeafRrtResources::kSlots; ++i) {
        ensure_buffer_capacity(slots[i], context_, plan.sizes[i], rrt_slot_usage(i));
    }
    upload_rrt_scene(*turbid_leaf_rrt_resources_, *context_, plan.scene, description_.spectral_params(),
                     medium_reflectance, medium_back_reflectance, medium_transmittance, sun_irradiance,
                     sky_diffuse_radiance);
    upload_caller_samples(*turbid_leaf_rrt_resources_, plan, medium_ids, instance_ids, active_medium_offsets,
                          active_medium_ids, active_instance_ids);
    upload_primitive_overrides(*turbid_leaf_rrt_resources_, description_, plan.sizes.data());

    // The buffers are looked up after the growing loop, because ensure_buffer_capacity receives
    // the slot itself and may put another buffer there. A pointer taken earlier could dangle.
    const auto slot = [&](std::size_t k) { return slots[k].get(); };
    const ComputeJob job(*context_, workflow_pipeline(WorkflowPipeline::turbid_leaf_rrt, kTurbidLeafRrtBindings), "turbid leaf rrt",
                         rrt_table(*turbid_leaf_rrt_resources_,
                                   {slot(kPositions), slot(kSampleNormals), slot(kMediumIds), slot(kInstanceIds),
                                    slot(kActiveOffsets), slot(kActiveMediumIds), slot(kActiveInstanceIds)},
                                   {slot(kTop), slot(kBottom), slot(kDirectTop), slot(kDirectBottom), slot(kSunlit)},
                                   {slot(kInstanceLongwave), slot(kInstanceEmissivity), slot(kPrimitiveTemperature),
                                    slot(kPrimitiveEmissivity)}),
                         tlas_->handle);
    // One submission, or with a batch report whole workgroups of about kBatchRays rays a submission (fewer
    // than one row of groups, so none runs past its batch), each followed by the report.
    const std::uint64_t batch = batch_report ? kBatchRays : checked.items;
    // Sized for the first submission, which is the largest one. Its x count becomes groups_x and
    // stays fixed, although the last batch may dispatch fewer groups.
    const SplitDispatch dispatch = rrt_dispatch(std::min(batch, checked.items));
    const float sun[3] = {sun_dir_x, sun_dir_y, sun_dir_z};
    // This entry takes no seed and always passes 0, where the resident entry passes its caller's.
    // The override flags depend on the scene alone, since no device buffers can be given here.
    TurbidLeafRrtPushConstants push =
        rrt_push(n, bands, rays_per_sample, max_depth, checked.optics_rows, plan.scene.n_materials,
                 sky_directional_table.size(), sun, checked.sun_length, dispatch.x, thermal_mode, 0,
                 description_.repetitive(), !description_.primitive_temperatures().empty(),
                 !description_.primitive_emissivities().empty());
    const std::int64_t start_ns = monotonic_ns();
    // With a report, 1,000,000 items run as three batches of 262,144 and a last one of 213,568.
    // The starts are 0, 262,144, 524,288 and 786,432.
    for (std::uint64_t first = 0; first < checked.items; first += batch) {
        const std::uint64_t items = std::min(batch, checked.items - first);
        // The cast loses nothing, as rrt_items has limited the total to what 32 bits hold.
        push.first_item = static_cast<std::uint32_t>(first);
        // Between batches the barrier makes one batch's writes visible to the next, which uses the
        // same output buffers. After the last batch it makes them visible to the host instead, and
        // the reads below depend on that.
        job.dispatch(rrt_dispatch(items), push_bytes(push),
                     first + items < checked.items ? BarrierKind::compute_to_compute : BarrierKind::compute_to_host);
        if (batch_report) {
            const auto rays = static_cast<std::uint64_t>(rays_per_sample) * bands;
            // Reports finished samples out of n, rounding a partly traced sample down. With 64
            // rays and 4 bands a sample takes 256 items, so the first full batch reports 1024
            // samples. The last report gives exactly n. If the callback throws, the call ends
            // there without a result.
            batch_report(static_cast<std::int64_t>((first + items) / rays), static_cast<std::int64_t>(n),
                         elapsed_ms_since(start_ns));
        }
    }

    // The counts are given explicitly because a slot can be larger than this call needs, and what
    // lies past bands * n does not belong to the result.
    TurbidLeafRrtResult result;
    result.top = job.read<float>(turbid_leaf_rrt_binding("TopOutput"), bands * n);
    result.bottom = job.read<float>(turbid_leaf_rrt_binding("BottomOutput"), bands * n);
    result.direct_top = job.read<float>(turbid_leaf_rrt_binding("DirectTopOutput"), bands * n);
    result.direct_bottom = job.read<float>(turbid_leaf_rrt_binding("DirectBottomOutput"), bands * n);
    result.sunlit_probability = job.read<float>(turbid_leaf_rrt_binding("SunlitOutput"), n);
    return result;
}

namespace {

// The largest signed 32-bit value, the limit for positions in the expanded active lists.
constexpr std::int64_t kMaxExpandedActive = 0x7FFFFFFF;

// The owners' medium tables as the unpack pass and the tracer index with them: one transport medium
// and instance per owner, and CSR active lists over the owners of media of the scene and of instances
// that are -1 or of the scene.
void check_owner_medium_tables(const turbid::TurbidRadiationMedia& media, std::uint64_t owners, std::int64_t n_media,
                               std::int64_t n_instances) {
    // Wrong lengths and unknown ids share this message. Bad offsets are reported by
    // validate_offsets under its own label.
    const char* inconsistent = "Vulkan resident Turbid owner medium tables are inconsistent";
    if (media.owner_transport_medium_ids.size() != owners || media.owner_transport_instance_ids.size() != owners ||
        media.active_transport_medium_ids.size() != media.active_transport_instance_ids.size()) {
        refuse(inconsistent);
    }
    // A widened copy, as validate_offsets reads unsigned 64-bit values whatever type the owners'
    // table uses.
    const std::vector<std::uint64_t> offsets(media.active_offsets.begin(), media.active_offsets.end());
    // The offsets need one entry more than there are owners, and they have to agree with the
    // length of the active list.
    validate_offsets(offsets.data(), offsets.size(), owners + 1, media.active_transport_medium_ids.size(),
                     "Vulkan resident Turbid owner active medium");
    for (const std::int32_t id : media.active_transport_medium_ids) {
        if (id < 0 || id >= n_media) refuse(inconsistent);
    }
    for (const std::int32_t id : media.active_transport_instance_ids) {
        // -1 is accepted as an entry that names no instance. The medium ids above have no such
        // value.
        if (id < -1 || id >= n_instances) refuse(inconsistent);
    }
    // Checked on the expanded count, not on the owners' own lists, because the slots for the
    // per-sample lists are sized by it.
    if (media.expanded_active_count > static_cast<std::uint64_t>(kMaxExpandedActive)) {
        throw std::overflow_error("Vulkan radiation expanded active media exceeds device index");
    }
}

// Every owner traces from an instance of the scene whose mesh's material bounds the owner's medium.
void check_owner_instances(const SceneDescription& scene, const turbid::TurbidRadiationMedia& media) {
    // Follows each owner from its instance to the mesh, to the mesh's material and to the medium
    // that material bounds, then compares the medium with the one the owner was prepared with. A
    // scene edited after the media were built can break this chain, and the call is refused then.
    const std::vector<MeshInstance>& instances = scene.instances();
    const std::vector<std::int32_t>& material_media = scene.material_medium_ids();
    for (std::size_t o = 0; o < media.owner_transport_instance_ids.size(); ++o) {
        const std::int32_t instance = media.owner_transport_instance_ids[o];
        if (instance < 0 || static_cast<std::size_t>(instance) >= instances.size()) {
            refuse("Vulkan Turbid radiation owner instance is not resident");
        }
        const std::int32_t mesh = instances[static_cast<std::size_t>(instance)].mesh_id;
        // at() throws for a mesh id outside the scene. A negative id turns into a huge unsigned
        // index and ends the same way.
        const std::int32_t material = scene.meshes().at(static_cast<std::size_t>(mesh)).material_id;
        // The map can be shorter than the material list, when materials were added after the media
        // were set. The index is therefore tested before the lookup, and such a material counts as
        // a mismatch.
        if (material < 0 || static_cast<std::size_t>(material) >= material_media.size() ||
            material_media[static_cast<std::size_t>(material)] != media.owner_transport_medium_ids[o]) {
            refuse("Vulkan Turbid radiation owner material-to-medium mapping is stale or inconsistent");
        }
    }
}

// The longwave inputs of a call: in a thermal run, the caller's device buffers of the instance source and
// emissivity or host lists of one value per instance; any device buffer the caller brings holds as many
// bytes as the slot it stands in for (`sizes`, rrt_longwave_sizes). True: the instance inputs are the
// caller's device buffers.
bool check_longwave_inputs(bool thermal_mode, std::uint64_t instances, const std::uint64_t* sizes,
                           const std::vector<float>* host_instance_lw_radiance,
                           const std::vector<float>* host_instance_emissivity, const Buffer* device_instance_lw_radiance,
                           const Buffer* device_instance_emissivity, const Buffer* device_primitive_temperature,
                           const Buffer* device_primitive_emissivity) {
    // True only in a thermal run that brings both device buffers. With just one of them, the host
    // lists are still required.
    const bool device_longwave = thermal_mode && device_instance_lw_radiance != nullptr && device_instance_emissivity != nullptr;
    if (thermal_mode && !device_longwave &&
        (host_instance_lw_radiance == nullptr || host_instance_emissivity == nullptr ||
         host_instance_lw_radiance->size() != instances || host_instance_emissivity->size() != instances)) {
        refuse("Vulkan thermal turbid leaf RRT requires per-instance longwave source and emissivity");
    }
    // Tested in every run, thermal or not, because the resident entry binds a device buffer
    // whenever the caller gives one. A buffer shorter than its slot would let the program read
    // past its end.
    if ((device_instance_lw_radiance != nullptr && device_instance_lw_radiance->size() < sizes[kInstanceLongwave]) ||
        (device_instance_emissivity != nullptr && device_instance_emissivity->size() < sizes[kInstanceEmissivity])) {
        refuse("Vulkan resident instance longwave buffers are too small");
    }
    if (device_primitive_temperature != nullptr && device_primitive_temperature->size() < sizes[kPrimitiveTemperature]) {
        refuse("Vulkan resident primitive temperature buffer is too small");
    }
    if (device_primitive_emissivity != nullptr && device_primitive_emissivity->size() < sizes[kPrimitiveEmissivity]) {
        refuse("Vulkan resident primitive emissivity buffer is too small");
    }
    return device_longwave;
}

// The checks of the resident entry after its controls, in order: sun, sky and optics, the owners' instances
// and medium tables, and sample buffers that hold their counts.
RrtChecked check_resident_rrt(const SceneDescription& scene, float floor_z, float top_z, const Buffer& samples,
                              const Buffer& owner_offsets, const turbid::TurbidRadiationMedia& media, std::uint64_t n,
                              std::uint64_t owners, std::uint64_t bands, std::int32_t rays_per_sample,
                              const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
                              const std::vector<float>& sky_directional_table, const std::array<float, 3>& sun_dir) {
    // The order decides which error a call with several mistakes reports. The control checks must
    // already have run, as check_rrt_optics takes a remainder by the band count.
    check_rrt_sun_sky(sun_irradiance, sky_diffuse_radiance, bands);
    check_rrt_optics(media.reflectance, media.back_reflectance, media.transmittance, bands);
    check_rrt_directional(sky_directional_table, bands);
    RrtChecked checked;
    checked.sun_length = checked_sun_length(sun_dir[0], sun_dir[1], sun_dir[2]);
    check_rrt_sun_tiles(scene, sun_irradiance, sun_dir[0], sun_dir[1], sun_dir[2], floor_z, top_z);
    backend::require_leaf_path_spectra(scene, static_cast<std::int32_t>(bands));
    check_owner_instances(scene, media);

    const auto n_media = static_cast<std::uint64_t>(scene.optical_turbid_media_table().media.size());
    const auto instances = static_cast<std::uint64_t>(scene.num_instances());
    // The owners' optics tables take the place of the caller's medium tables, with the same layout
    // of one row per medium and one value per band.
    checked.optics_rows = media.reflectance.size() / bands;
    if (checked.optics_rows > 0 && checked.optics_rows < n_media) {
        refuse("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    }
    check_owner_medium_tables(media, owners, static_cast<std::int64_t>(n_media), static_cast<std::int64_t>(instances));
    // Owner offsets are 8 bytes each with one more entry than there are owners, so 4 owners need
    // 40 bytes. Larger buffers are fine, since the plan binds just the counted range.
    if (samples.size() < kSampleBytes * n || owner_offsets.size() < 8 * (owners + 1)) {
        refuse("Vulkan resident Turbid sample buffers are smaller than their counts");
    }
    checked.items = rrt_items(n, bands, rays_per_sample);
    // The same stop as in check_caller_rrt: empty tables are refused before any slot is grown or
    // filled.
    if (scene.materials().empty() || scene.spectral_params().empty() || checked.optics_rows == 0) {
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    }
    return checked;
}

// What the resident entry uploads and binds, before any device work: the scene as the caller-given entry
// uploads it, the bytes of its scene, optics and longwave slots and of the radiation slots, and the
// sample and owner-offset ranges it binds.
struct ResidentRrtPlan {
    RrtSceneInputs scene;
    // The sample and output entries stay 0 here. The resident entry takes both from the radiation
    // slots and skips those indices when it grows the slots.
    std::array<std::uint64_t, TurbidLeafRrtResources::kSlots> sizes{};
    TurbidRadiationSlotBytes radiation{};
    // Bytes of the sample and owner-offset buffers the call really uses. They are kept so that
    // they can be held against the device's range limit like the slots, as the caller's buffers
    // may be larger than that.
    std::array<std::uint64_t, 2> bound{};
};
ResidentRrtPlan plan_resident_rrt(const SceneDescription& scene, const turbid::TurbidRadiationMedia& media,
                                  std::uint64_t n, std::uint64_t owners, std::uint64_t bands,
                                  const std::vector<float>& sun_irradiance,
                                  const std::vector<float>& sky_diffuse_radiance,
                                  const std::vector<float>& sky_directional_table) {
    ResidentRrtPlan plan{rrt_scene_inputs(scene, sky_directional_table)};
    rrt_longwave_sizes(scene, plan.sizes.data());
    rrt_scene_sizes(plan.scene, scene.spectral_params(), media.reflectance, media.back_reflectance,
                    media.transmittance, sun_irradiance, sky_diffuse_radiance, plan.sizes.data());
    plan.radiation = resident_radiation_sizes(media, n, owners, bands);
    plan.bound = {kSampleBytes * n, 8 * (owners + 1)};
    return plan;
}

// The radiation slots at their sizes, the owners' tables uploaded and the outputs zeroed.
void prepare_resident_radiation(VulkanContext& context, TurbidRadiationResources& resources,
                                const turbid::TurbidRadiationMedia& media, const TurbidRadiationSlotBytes& radiation) {
    auto& rad = resources.slots;
    // Runs over every slot up to and including kWavelengths, so it relies on that being the last
    // one this call needs. Growing comes first because the uploads and the fill below write into
    // these buffers.
    for (std::size_t i = 0; i <= RadiationSlot::kWavelengths; ++i) ensure_buffer_capacity(rad[i], &context, radiation[i]);
    upload_all(*rad[RadiationSlot::kOwnerMediumIds], media.owner_transport_medium_ids);
    upload_all(*rad[RadiationSlot::kOwnerInstanceIds], media.owner_transport_instance_ids);
    upload_all(*rad[RadiationSlot::kOwnerActiveOffsets], media.active_offsets);
    upload_all(*rad[RadiationSlot::kOwnerActiveMediumIds], media.active_transport_medium_ids);
    upload_all(*rad[RadiationSlot::kOwnerActiveInstanceIds], media.active_transport_instance_ids);
    // The outputs are cleared on the device, so no array of zeros has to be built and copied. The
    // fill covers this call's bytes and not the whole buffer. Vulkan wants fill sizes in multiples
    // of 4, which holds because these slots are sized in 4-byte words.
    context.immediate_submit([&](VkCommandBuffer commands) {
        for (std::size_t slot = RadiationSlot::kTop; slot <= RadiationSlot::kSunlitProbability; ++slot) {
            vkCmdFillBuffer(commands, rad[slot]->handle(), 0, radiation[slot], 0);
        }
        // Makes the zeros visible to the compute passes that follow. Without it the tracer could
        // run against outputs that are not cleared yet.
        record_memory_barrier(commands, BarrierKind::transfer_to_compute);
    });
}

}  // namespace

// Runs two passes on the device: the first unpacks the resident samples into per-sample arrays in
// the radiation slots, the second traces from those arrays into the output slots next to them.
// Nothing is downloaded; `out` receives pointers to the outputs. The scene and optics slots are
// the ones the caller-given entry uses, so each call fills them anew.
void VulkanSceneManager::run_turbid_leaf_rrt_resident(
    TurbidLeafRrtDeviceResult& out, TurbidRadiationResources& resources, const Buffer& samples,
    const Buffer& owner_offsets, const turbid::TurbidRadiationMedia& media, std::uint32_t n, std::uint32_t owners,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
    const std::vector<float>& sky_directional_table, std::int32_t n_bands, std::int32_t rays_per_sample,
    std::int32_t max_depth, float sun_dir_x, float sun_dir_y, float sun_dir_z, std::uint32_t seed, bool thermal_mode,
    const std::vector<float>* host_instance_lw_radiance, const std::vector<float>* host_instance_emissivity,
    const Buffer* device_instance_lw_radiance, const Buffer* device_instance_emissivity,
    const Buffer* device_primitive_temperature, const Buffer* device_primitive_emissivity) {
    if (!is_built() || !tlas_) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before turbid leaf reverse transport"));
    check_rrt_controls(n_bands, rays_per_sample, max_depth);
    // Unlike the caller-given entry, which returns an empty result, this one refuses a call
    // without samples, because its results are buffers and not vectors.
    if (n == 0 || owners == 0) refuse("Vulkan turbid leaf RRT requires samples and owners");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    const RrtChecked checked =
        check_resident_rrt(description_, min_height(), max_height(), samples, owner_offsets, media, n, owners, bands,
                           rays_per_sample, sun_irradiance, sky_diffuse_radiance, sky_directional_table,
                           {sun_dir_x, sun_dir_y, sun_dir_z});
    const ResidentRrtPlan plan = plan_resident_rrt(description_, media, n, owners, bands, sun_irradiance,
                                                   sky_diffuse_radiance, sky_directional_table);
    // Needs the planned slot sizes to measure the caller's buffers against, so it runs after the
    // plan, but still before anything is allocated.
    const bool device_longwave = check_longwave_inputs(
        thermal_mode, static_cast<std::uint64_t>(description_.num_instances()), plan.sizes.data(),
        host_instance_lw_radiance, host_instance_emissivity, device_instance_lw_radiance, device_instance_emissivity,
        device_primitive_temperature, device_primitive_emissivity);
    const char* too_large = "Vulkan turbid leaf RRT arrays exceed the device's storage-buffer range";
    // The three lists cover the shared slots, the radiation slots and the caller's two buffers.
    // All of them are tested before the first slot is grown.
    require_storage_ranges(*context_, plan.sizes, too_large);
    require_storage_ranges(*context_, plan.radiation, too_large);
    require_storage_ranges(*context_, plan.bound, too_large);

    if (!turbid_leaf_rrt_resources_) turbid_leaf_rrt_resources_ = std::make_unique<TurbidLeafRrtResources>();
    auto& slots = turbid_leaf_rrt_resources_->slots;
    for (std::size_t i = 0; i < TurbidLeafRrtResources::kSlots; ++i) {
        if (i >= kPositions && i <= kActiveInstanceIds) continue;  // the samples come from the resident domain
        if (i >= kTop && i <= kSunlit) continue;                   // the outputs go to the radiation slots
        ensure_buffer_capacity(slots[i], context_, plan.sizes[i], rrt_slot_usage(i));
    }
    upload_rrt_scene(*turbid_leaf_rrt_resources_, *context_, plan.scene, description_.spectral_params(),
                     media.reflectance, media.back_reflectance, media.transmittance, sun_irradiance,
                     sky_diffuse_radiance);
    if (!thermal_mode) {
        const float zero = 0.0f;
        // Fits even in a scene without instances, because rrt_longwave_sizes gives both slots at
        // least one word.
        slots[kInstanceLongwave]->upload(&zero, 4);
        slots[kInstanceEmissivity]->upload(&zero, 4);
    } else if (!device_longwave) {
        // check_longwave_inputs has made sure that both host lists exist and hold one value per
        // instance, so the pointers can be followed here.
        upload_all(*slots[kInstanceLongwave], *host_instance_lw_radiance);
        upload_all(*slots[kInstanceEmissivity], *host_instance_emissivity);
    }
    // Skipped only when the caller brings both device buffers. If one is missing, both tables are
    // uploaded, and the one that has a device counterpart is simply not bound.
    if (device_primitive_temperature == nullptr || device_primitive_emissivity == nullptr) {
        upload_primitive_overrides(*turbid_leaf_rrt_resources_, description_, plan.sizes.data());
    }
    auto& rad = resources.slots;
    // Must come before the unpack pass, which reads the owners' tables uploaded here and writes
    // into the slots grown here.
    prepare_resident_radiation(*context_, resources, media, plan.radiation);

    // The unpack pass writes the per-sample arrays the tracer reads.
    unpack_turbid_radiation_samples(*context_, workflow_pipeline(WorkflowPipeline::turbid_radiation_assemble, kTurbidRadiationAssembleBindings), samples,
                                    owner_offsets, n, owners, static_cast<std::uint32_t>(bands), resources,
                                    plan.radiation);

    // Looks up the radiation slots, not the shared ones as the lambda of the same name in the
    // caller-given entry does. The indices below therefore need the RadiationSlot prefix; a bare
    // kPositions would pick another buffer.
    const auto slot = [&](std::size_t k) { return rad[k].get(); };
    // The caller's device longwave inputs where it brings them, else this call's uploads.
    const auto either = [&](const Buffer* device, std::size_t host) {
        // The choice is made per buffer and ignores the thermal mode, so a single device buffer is
        // bound even when the other three inputs come from the host uploads.
        return device != nullptr ? device : slots[host].get();
    };
    const ComputeJob job(
        *context_, workflow_pipeline(WorkflowPipeline::turbid_leaf_rrt, kTurbidLeafRrtBindings), "turbid leaf rrt resident",
        rrt_table(*turbid_leaf_rrt_resources_,
                  {slot(RadiationSlot::kPositions), slot(RadiationSlot::kNormals), slot(RadiationSlot::kMediumIds),
                   slot(RadiationSlot::kInstanceIds), slot(RadiationSlot::kActiveOffsets),
                   slot(RadiationSlot::kActiveMediumIds), slot(RadiationSlot::kActiveInstanceIds)},
                  {slot(RadiationSlot::kTop), slot(RadiationSlot::kBottom), slot(RadiationSlot::kDirectTop),
                   slot(RadiationSlot::kDirectBottom), slot(RadiationSlot::kSunlitProbability)},
                  {either(device_instance_lw_radiance, kInstanceLongwave),
                   either(device_instance_emissivity, kInstanceEmissivity),
                   either(device_primitive_temperature, kPrimitiveTemperature),
                   either(device_primitive_emissivity, kPrimitiveEmissivity)}),
        tlas_->handle);
    // The whole call is one submission. This entry takes no progress callback, so first_item stays
    // 0.
    const SplitDispatch dispatch = rrt_dispatch(checked.items);
    const float sun[3] = {sun_dir_x, sun_dir_y, sun_dir_z};
    // A device buffer counts as an override table even if the scene has no overrides of its own,
    // since that buffer is what gets bound.
    const TurbidLeafRrtPushConstants push =
        rrt_push(n, bands, rays_per_sample, max_depth, checked.optics_rows, plan.scene.n_materials,
                 sky_directional_table.size(), sun, checked.sun_length, dispatch.x, thermal_mode, seed,
                 description_.repetitive(),
                 device_primitive_temperature != nullptr || !description_.primitive_temperatures().empty(),
                 device_primitive_emissivity != nullptr || !description_.primitive_emissivities().empty());
    // The results stay on the device, so the barrier prepares them for a later compute pass. A
    // host read would need its own synchronisation.
    job.dispatch(dispatch, push_bytes(push), BarrierKind::compute_to_compute);
    // The pointers do not own the buffers. They stay valid as long as `resources` keeps those
    // slots, so a later call that grows the same slots may replace what they point to.
    out = {rad[RadiationSlot::kTop].get(), rad[RadiationSlot::kBottom].get(), rad[RadiationSlot::kDirectTop].get(),
           rad[RadiationSlot::kDirectBottom].get(), rad[RadiationSlot::kSunlitProbability].get()};
}

}  // namespace vorn::vulkan
