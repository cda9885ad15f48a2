// Backward optical images on the ray-query device: the preconditions, the packing of the scene and the
// parameter block, the reusable buffers, the dispatches and the read-back. The programs
// (vulkan/shaders/backward_optical.glsl) keep a running mean and the sum of squared deviations per
// pixel and band, so the host reads finished values.
#include "vulkan/backward_optical.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/backward_path.h"
#include "core/depth_limit_tail.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "module/out_of_memory.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/optical_records.h"
#include "vulkan/recording.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/workflow_resources.h"

namespace vorn::vulkan {

namespace {

// The tile of pixels one workgroup covers, for the program variants of up to 4, 8, 16, 32, 64 and
// 128 bands in turn. Group counts and the rows of a dispatch are worked out from it, so it has to
// agree with the programs' own workgroup sizes.
constexpr WorkgroupTile kTiles[6] = {{8, 8}, {8, 8}, {8, 8}, {8, 8}, {8, 4}, {4, 4}};

// Slots of OpticalResources.
enum Slot : std::size_t {
    // The values index the slots array, so each has to stay below OpticalResources::kSlots. They
    // are not shader binding numbers: backward_table pairs slots with the programs' buffers by
    // name.
    kVertices = 0,
    kNormals = 1,
    kTriangles = 2,
    kMeshRanges = 3,
    kInstances = 4,
    kMaterials = 5,
    kSpectral = 6,
    // The accumulator and its read-back copy go through grow_slot, as their memory flags differ
    // from those of the uploaded tables.
    kAccumulator = 7,
    kReadBack = 8,
    kParams = 9,
    kFirstPrimitive = 10,
    kPrimitiveTemperatures = 11,
    kPrimitiveSif = 12,
    kMedia = 13,
    kMediumIds = 14,
    // Upload and binding reach the other three lists as this value plus 1 to 3, so 16 to 18 must
    // not be given to anything else.
    kInstanceSunlitTemperature = 15,  // ... 18: shaded temperature, sunlit fraction, emissivity
    kInstanceSif = 19,
    // Slots 20 to 23 hold a buffer only if the call asked for that output. A null slot is how
    // backward_table knows to bind the accumulator instead.
    kErrorScratch = 20,
    kSquaredDeviations = 21,
    kEventPlanes = 22,
    kOrderPlanes = 23,
    kSolidInstances = 24,
    kPlacements = 25,
};

// Divides before multiplying, so the product cannot wrap unnoticed: a count of 2^33 with a unit of
// 2^31 would be 2^64, and 2^31 is above the quotient 2^31 - 1, so it throws. A count of 0 skips
// the division and gives 0. It also serves to multiply plain element counts.
std::uint64_t checked_bytes(std::uint64_t count, std::uint64_t unit) {
    if (count != 0 && unit > std::numeric_limits<std::uint64_t>::max() / count) {
        throw std::overflow_error("Vulkan backward image buffers exceed the 64-bit range");
    }
    return count * unit;
}

// The grow rule with the caller's memory flags (the accumulator and its read-back copy need their own).
Buffer& grow_slot(std::unique_ptr<Buffer>& slot, VulkanContext* context, std::uint64_t bytes, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags required) {
    // A buffer that is large enough is kept with its old contents, so callers must clear or
    // overwrite it and go by their own byte counts rather than by its size.
    if (slot && slot->live() && slot->size() >= bytes) return *slot;
    // A buffer that is no longer live counts as no capacity, so growth starts afresh.
    const std::uint64_t current = slot && slot->live() ? slot->size() : 0;
    // The new buffer is complete before the old one is dropped: if the allocation throws, the slot
    // still holds what it had. Contents are not carried over.
    auto grown = std::make_unique<Buffer>(context, grown_capacity(current, bytes), usage, required, 0);
    slot = std::move(grown);
    return *slot;
}

// Writes only the bytes of the given values. A slot left larger by an earlier call may hold older
// data behind them, so lengths have to come from the parameter block.
template <typename T>
void upload_slot(std::unique_ptr<Buffer>& slot, VulkanContext* context, const std::vector<T>& values) {
    const std::uint64_t bytes = checked_bytes(values.size(), sizeof(T));
    ensure_buffer_capacity(slot, context, bytes).upload(values.data(), bytes);
}

// The zeros are first laid out in a host vector, so clearing a plane of 1,000,000 values takes 4
// MB of host memory for the moment besides the buffer.
void upload_zeros(std::unique_ptr<Buffer>& slot, VulkanContext* context, std::uint64_t count) {
    upload_slot(slot, context, std::vector<float>(static_cast<std::size_t>(count), 0.0f));
}

// Reads the first count values; the buffer may be larger than that after an earlier call.
std::vector<float> download_floats(const Buffer& buffer, std::uint64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    buffer.download(values.data(), checked_bytes(count, sizeof(float)));
    return values;
}

// Ending exactly at the table's end is inside: with 10 entries, offset 6 and extent 4 pass, while
// offset 7 does not. The sum is taken in 64 bits, so 32-bit offsets cannot wrap it. Negative
// offsets are left to the callers to test.
bool span_outside(std::int64_t offset, std::int64_t extent, std::size_t table) {
    return offset + extent > static_cast<std::int64_t>(table);
}

// The four instance Turbid thermal lists (sunlit and shaded temperature, sunlit fraction, emissivity)
// when all four are set, else the single dummy value each, padded to the scene's instances; the programs
// read the first instance_thermal_count of them.
bool has_instance_thermal_state(const backend::InstanceTurbidThermalState& state) {
    // All or nothing: one empty list turns off the other three as well. The padding below and the
    // instance count in the parameter block both depend on this answer.
    return !state.temperature_sunlit.empty() && !state.temperature_shaded.empty() && !state.sunlit_fraction.empty() &&
           !state.emissivity.empty();
}

std::array<std::vector<float>, 4> instance_thermal_lists(const backend::InstanceTurbidThermalState& state,
                                                         std::uint64_t instance_count) {
    std::array<std::vector<float>, 4> lists;
    if (!has_instance_thermal_state(state)) {
        // One value each, so that the four bindings still have a buffer behind them.
        lists.fill({0.0f});
        return lists;
    }
    lists = {state.temperature_sunlit, state.temperature_shaded, state.sunlit_fraction, state.emissivity};
    const std::size_t n = std::max<std::size_t>(instance_count, 1);
    // Lists only grow: with 5 instances a list of 3 is filled up with zeros to 5, and a list of 7
    // keeps its 7.
    for (auto& list : lists) list.resize(std::max(list.size(), n), 0.0f);
    return lists;
}

// The instance SIF spectra, band-major over the scene's instances, instance-major for the programs: B values
// per instance, zero for bands past the spectra's; the dummy value when unset.
std::vector<float> instance_sif_spectra(const std::vector<float>& spectra, std::uint64_t instance_count,
                                        std::int32_t bands) {
    if (spectra.empty()) return {0.0f};
    const auto b_count = static_cast<std::size_t>(bands);
    // Starts as zeros, which is what bands beyond the given spectra keep, and holds at least one
    // value even without instances.
    std::vector<float> out(std::max<std::size_t>(1, instance_count * b_count), 0.0f);
    for (std::size_t k = 0; k < instance_count; ++k) {
        for (std::size_t b = 0; b < b_count; ++b) {
            // With 3 instances and 2 bands, band 1 of instance 1 is read at 1 * 3 + 1 = 4 and
            // written at 1 * 2 + 1 = 3. The bounds test lets spectra with fewer bands through.
            const std::size_t from = b * instance_count + k;
            if (from < spectra.size()) out[k * b_count + b] = spectra[from];
        }
    }
    return out;
}

// The request's preconditions in their fixed order, after the built scene's.
void check_backward_request(const SceneDescription& scene, const SensorConfig& sensor, std::int32_t spp,
                            std::int32_t max_depth) {
    // The order matters to callers: when several things are wrong, the first failing check decides
    // the exception and its message.
    if (!core::is_sensor_type(sensor.type)) {
        throw std::runtime_error(
            "Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    }
    backend::require_sensor_image(sensor.width, sensor.height);
    // Type 0 is orthographic and is judged by its extent; the other types are judged by the field
    // of view. An orthographic sensor with a field of view of 0 therefore passes.
    if (sensor.type == 0 && (sensor.ortho_width <= 0.0f || sensor.ortho_height <= 0.0f)) {
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    }
    if (sensor.type != 0 && sensor.fov <= 0.0f)
        throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    const std::int32_t bands = scene.n_bands();
    backend::require_band_count(bands);
    // the largest program variant holds 128 bands per path
    if (bands > kMaxOpticalBands) throw std::invalid_argument("Vulkan: number of bands must be at most 128");
    backend::require_samples_per_pixel(spp);
    backend::require_path_depths(max_depth, 0);
    // what every backend's image reads of the table, refused alike; the checks below guard the device reads
    backend::require_backward_spectra(scene);
    if (scene.materials().empty()) throw std::runtime_error("Vulkan: scene has no optical materials");
    if (scene.spectral_params().empty()) throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
    if (scene.thermal_mode() && scene.band_wavelengths().size() != static_cast<std::size_t>(bands)) {
        throw std::invalid_argument("Vulkan: thermal mode requires one wavelength per band");
    }
    // Only the band count is refused here. Whether the table still fits the number of triangles is
    // decided in upload_backward_sources, which leaves a table of the wrong size out instead of
    // throwing.
    if (!scene.primitive_sif_spectra().empty() && scene.n_sif_bands() != bands) {
        throw std::invalid_argument("Vulkan: primitive SIF band count must match the simulation bands");
    }
    const std::size_t table = scene.spectral_params().size();
    // The sun spectrum is required, so a negative offset is an error. For the three sky sources
    // below a negative offset skips the range check instead.
    if (scene.emitter().spectral_offset < 0 || span_outside(scene.emitter().spectral_offset, bands, table)) {
        throw std::out_of_range("Vulkan: sun spectrum is outside the spectral parameter buffer");
    }
    if (scene.sky().sky_spectral_offset >= 0 && span_outside(scene.sky().sky_spectral_offset, bands, table)) {
        throw std::out_of_range("Vulkan: sky spectrum is outside the spectral parameter buffer");
    }
    // Ten values a band, so 128 bands take 1280. The LL suffix makes the product 64-bit before it
    // is added to the offset.
    if (scene.sky().hw_sky_offset >= 0 && span_outside(scene.sky().hw_sky_offset, 10LL * bands, table)) {
        throw std::out_of_range("Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer");
    }
    // 512 values a band: 128 bands take 65,536 entries of the spectral table.
    if (scene.sky().directional_sky_offset >= 0 &&
        span_outside(scene.sky().directional_sky_offset, 512LL * bands, table)) {
        throw std::out_of_range("Vulkan: directional sky table is outside the spectral parameter buffer");
    }
}

// The parameter block of one call; the dispatches set the batch and rows, the call the sources it binds.
OpticalBackwardParams backward_params(const SceneDescription& scene, const SensorConfig& sensor, std::int32_t spp,
                                      std::int32_t max_depth, const OpticalOutputSelection& outputs,
                                      std::int32_t triangles, std::int64_t order_slots, float scene_max_z) {
    const std::int32_t bands = scene.n_bands();
    // The wavelengths, the primitive overrides, the instance thermal count and the source flags
    // are not set here. upload_backward_sources fills them in, so the block must not go to the
    // device before that has run.
    OpticalBackwardParams params;
    params.width = sensor.width;
    params.height = sensor.height;
    params.bands = bands;
    // A starting value only: each dispatch replaces it with its own batch, while the spp field
    // below keeps the full count of the call.
    params.batch_samples = spp;
    params.ortho_width = sensor.ortho_width;
    params.ortho_height = sensor.ortho_height;
    params.fov = sensor.fov;
    params.sensor_reserved = sensor.reserved0[1];
    params.sensor_type = sensor.type;
    params.projection_type = sensor.projection_type;
    params.terrain_following = scene.terrain_following() ? 1u : 0u;
    params.directional_sky_offset = scene.sky().directional_sky_offset;
    // These copies take their length from the destination field, so each source array must hold at
    // least that many bytes.
    std::memcpy(params.camera_to_world, sensor.camera_to_world, sizeof(params.camera_to_world));
    std::memcpy(params.sun_direction, scene.emitter().direction, sizeof(params.sun_direction));
    std::memcpy(params.parametric_sun_direction, scene.sky().hw_sun_direction, sizeof(params.parametric_sun_direction));
    params.scene_x_size = scene.repetitive().scene_x_size;
    params.scene_y_size = scene.repetitive().scene_y_size;
    params.scene_max_z = scene_max_z;
    std::memcpy(params.trace_box, scene.traced_bounds().data(), sizeof(params.trace_box));
    params.num_repetitions = static_cast<float>(scene.repetitive().num_repetitions);
    params.radiance_mode = scene.radiance_mode();
    params.total_triangles = triangles;
    params.bands_again = bands;
    params.sun_spectral_offset = scene.emitter().spectral_offset;
    params.sky_spectral_offset = scene.sky().sky_spectral_offset;
    params.max_depth = max_depth;
    params.parametric_sky_offset = scene.sky().hw_sky_offset;
    params.spp = spp;
    params.num_media = scene.num_optical_turbid_media();
    params.num_material_medium_ids = static_cast<std::int32_t>(scene.material_medium_ids().size());
    // The bits have to come from the same selection that prepare_backward_outputs gets, because a
    // plane that was not asked for has no buffer of its own, only the accumulator bound under its
    // name.
    params.output_flags = (outputs.standard_error ? kOutputStandardError : 0u) |
                          (outputs.event_aov ? kOutputEventPlanes : 0u) |
                          (outputs.scattering_order ? kOutputScatteringOrders : 0u);
    params.max_output_order = outputs.max_output_order;
    params.order_slots = static_cast<std::int32_t>(order_slots);
    // Read-back undoes this scaling with the same number, which is why render_backward hands it on
    // from this block.
    params.deviation_shift = deviation_shift(scene.spectral_params());

    return params;
}

using Slots = std::array<std::unique_ptr<Buffer>, OpticalResources::kSlots>;

// The call's sources in the reusable slots, with the parameter block's flags for those it binds: the scene
// records, the band wavelengths after the spectra in thermal mode, the per-primitive overrides that still
// match the geometry, the instance Turbid thermal state and SIF spectra.
void upload_backward_sources(Slots& slot, VulkanContext* context, const SceneDescription& scene,
                             const PackedOpticalScene& packed, OpticalBackwardParams& params) {
    const std::int32_t bands = scene.n_bands();
    const auto triangles = static_cast<std::size_t>(packed.total_triangles);
    const auto instance_count = static_cast<std::uint64_t>(scene.instances().size());
    // A copy, because thermal mode appends to it while the packed scene stays as it is.
    std::vector<float> spectral = packed.spectral;
    if (scene.thermal_mode()) {
        // The offset is taken before the wavelengths are appended: with 300 spectral values and 4
        // bands it is 300, and the table ends up with 304. Appending at the end leaves the sun and
        // sky offsets valid.
        params.wavelength_offset = static_cast<std::int32_t>(spectral.size());
        params.wavelength_count = static_cast<std::int32_t>(scene.band_wavelengths().size());
        spectral.insert(spectral.end(), scene.band_wavelengths().begin(), scene.band_wavelengths().end());
    }
    // Stands in for override tables that are not set, so that their bindings have a buffer; the
    // two flags below tell the programs whether the contents count.
    const std::vector<float> dummy{0.0f};
    // The primitive temperatures cover the primitives they were set for: NaN (none) for the others. The
    // primitive SIF spectra, which cover every primitive, count in the simulation's band count only.
    const bool primitive_temperatures = !scene.primitive_temperatures().empty();
    std::vector<float> temperatures = scene.primitive_temperatures();
    // The table is brought to at least one entry per triangle, and one that is already longer
    // keeps its length.
    if (primitive_temperatures) temperatures = backend::primitive_override_table(temperatures, std::max(temperatures.size(), triangles));
    // The size must match exactly: 100 triangles with 4 bands need 400 values. A table that no
    // longer matches is replaced by the dummy and its flag stays 0.
    const bool primitive_sif = !scene.primitive_sif_spectra().empty() &&
                               scene.primitive_sif_spectra().size() == triangles * static_cast<std::size_t>(bands);
    params.has_primitive_temperatures = primitive_temperatures ? 1u : 0u;
    params.has_primitive_sif = primitive_sif ? 1u : 0u;
    const std::array<std::vector<float>, 4> thermal_lists =
        instance_thermal_lists(scene.instance_turbid_thermal_state(), instance_count);
    if (has_instance_thermal_state(scene.instance_turbid_thermal_state())) {
        const backend::InstanceTurbidThermalState& state = scene.instance_turbid_thermal_state();
        // The smallest of the four lists and the instance count, so an index below it is valid in
        // all of them: lists of 5, 5, 4 and 5 with 6 instances give 4. The zeros added as padding
        // are thereby left unread.
        params.instance_thermal_count = static_cast<std::int32_t>(
            std::min<std::uint64_t>({state.temperature_sunlit.size(), state.temperature_shaded.size(),
                                     state.sunlit_fraction.size(), state.emissivity.size(), instance_count}));
    }
    const std::vector<float> instance_sif = instance_sif_spectra(scene.instance_sif_spectra(), instance_count, bands);
    // Set only for spectra that were given. The slot is filled either way, as backward_table also
    // uses it in place of observation buffers that were not taken.
    if (!scene.instance_sif_spectra().empty()) params.source_flags |= kSourceInstanceSif;

    upload_slot(slot[kVertices], context, packed.tables.vertices);
    upload_slot(slot[kNormals], context, packed.tables.normals);
    upload_slot(slot[kTriangles], context, packed.tables.triangles);
    upload_slot(slot[kMeshRanges], context, packed.tables.meshes);
    upload_slot(slot[kInstances], context, packed.instance_mesh_ids);
    upload_slot(slot[kPlacements], context, packed.tables.placements);
    upload_slot(slot[kMaterials], context, packed.tables.materials);
    upload_slot(slot[kSpectral], context, spectral);
    upload_slot(slot[kFirstPrimitive], context, packed.instance_first_primitive);
    upload_slot(slot[kPrimitiveTemperatures], context, primitive_temperatures ? temperatures : dummy);
    upload_slot(slot[kPrimitiveSif], context, primitive_sif ? scene.primitive_sif_spectra() : dummy);
    upload_slot(slot[kMedia], context, packed.media);
    upload_slot(slot[kMediumIds], context, packed.material_medium_ids);
    // Slots 15 to 18 receive sunlit temperature, shaded temperature, sunlit fraction and
    // emissivity, the order in which backward_table binds them.
    for (std::size_t k = 0; k < 4; ++k) upload_slot(slot[kInstanceSunlitTemperature + k], context, thermal_lists[k]);
    upload_slot(slot[kInstanceSif], context, instance_sif);
    // the solid table's bytes, four to a word as the programs read them
    const std::vector<std::uint8_t>& solid = scene.thermal_solid_instances();
    // Rounds up to whole words, so 5 bytes take 2, and an empty table still gives one zero word.
    std::vector<std::uint32_t> solid_words(std::max<std::size_t>(1, (solid.size() + 3) / 4), 0u);
    // Byte k lies in word k / 4 at bit 8 * (k % 4): byte 5 is in word 1, bits 8 to 15. The words
    // start at zero, so OR is enough to set it.
    for (std::size_t k = 0; k < solid.size(); ++k) solid_words[k / 4] |= static_cast<std::uint32_t>(solid[k]) << (8 * (k % 4));
    upload_slot(slot[kSolidInstances], context, solid_words);
}

// The optical program's binding table: outputs that were not asked for bind the accumulator, observation
// sources not taken the instance SIF.
std::vector<JobBinding> backward_table(const Slots& slot, const Buffer& accumulator,
                                       const std::optional<VulkanSceneManager::PassiveObservation>& observation) {
    // Depends on prepare_backward_outputs having run for this call, as that is what empties the
    // slots of outputs not asked for.
    const auto or_accumulator = [&](std::size_t index) -> const Buffer& {
        return slot[index] ? *slot[index] : accumulator;
    };
    // An observation supplies six buffers, asked for as 0 to 5 in the order of the last six
    // bindings.
    const auto observation_source = [&](std::size_t k) -> const Buffer& {
        return observation ? *(*observation)[k] : *slot[kInstanceSif];
    };
    // Every name gets a buffer on each call, whichever sources and outputs are in use, so the same
    // table suits all program variants. It refers to the slots' buffers, which must therefore not
    // be replaced while a job uses it.
    return {bind("Vertices", *slot[kVertices]),
            bind("Normals", *slot[kNormals]),
            bind("Triangles", *slot[kTriangles]),
            bind("Meshes", *slot[kMeshRanges]),
            bind("Instances", *slot[kInstances]),
            bind("Placements", *slot[kPlacements]),
            bind("materials", *slot[kMaterials]),
            bind("spectral", *slot[kSpectral]),
            bind("radiance_mean", accumulator),
            bind("params", *slot[kParams]),
            bind("first_primitive", *slot[kFirstPrimitive]),
            bind("primitive_temperatures", *slot[kPrimitiveTemperatures]),
            bind("primitive_sif", *slot[kPrimitiveSif]),
            bind("media", *slot[kMedia]),
            bind("medium_ids", *slot[kMediumIds]),
            bind("error_scratch", or_accumulator(kErrorScratch)),
            bind("squared_deviations", or_accumulator(kSquaredDeviations)),
            bind("event_planes", or_accumulator(kEventPlanes)),
            bind("order_planes", or_accumulator(kOrderPlanes)),
            bind("instance_sunlit_temperature", *slot[kInstanceSunlitTemperature]),
            bind("instance_shaded_temperature", *slot[kInstanceSunlitTemperature + 1]),
            bind("instance_sunlit_fraction", *slot[kInstanceSunlitTemperature + 2]),
            bind("instance_emissivity", *slot[kInstanceSunlitTemperature + 3]),
            bind("solid_instances", *slot[kSolidInstances]),
            bind("instance_sif", *slot[kInstanceSif]),
            bind("observation_cells", observation_source(0)),
            bind("observation_bounds", observation_source(1)),
            bind("observation_bins", observation_source(2)),
            bind("observation_front", observation_source(3)),
            bind("observation_back", observation_source(4)),
            bind("observation_instance_map", observation_source(5))};
}

// The parameter block, the zeroed radiance accumulator and its read-back buffer, and the optional planes
// the outputs ask for (zeroed; absent otherwise), at `values` = P B floats an image. Returns the
// accumulator.
const Buffer& prepare_backward_outputs(Slots& slot, VulkanContext* context, const OpticalBackwardParams& params,
                                       const OpticalOutputSelection& outputs, std::uint64_t values,
                                       std::uint64_t order_slots) {
    // This first upload makes the buffer that the binding table will refer to; the dispatch loop
    // later rewrites only its contents. The source flags must be final by now.
    upload_slot(slot[kParams], context, std::vector<OpticalBackwardParams>{params});
    const std::uint64_t image_bytes = checked_bytes(values, sizeof(float));
    // The programs read and write it as a storage buffer, the fill below needs it as a transfer
    // destination, and the read-back copy as a transfer source. It lives in device memory, so the
    // host gets at it only through the read-back buffer.
    Buffer& accumulator = grow_slot(
        slot[kAccumulator], context, image_bytes,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    grow_slot(slot[kReadBack], context, image_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostMemory);
    // Resetting frees planes left by an earlier call and also leaves the null that backward_table
    // looks for.
    const auto optional_slot = [&](std::size_t index, bool requested, std::uint64_t count) {
        if (requested) {
            upload_zeros(slot[index], context, count);
        } else {
            slot[index].reset();
        }
    };
    // The standard error takes two planes, but only the squared deviations are read back.
    optional_slot(kErrorScratch, outputs.standard_error, values);
    optional_slot(kSquaredDeviations, outputs.standard_error, values);
    // Four planes of one image each: an image of 1000 values takes 4000 floats.
    optional_slot(kEventPlanes, outputs.event_aov, checked_bytes(values, 4));
    optional_slot(kOrderPlanes, outputs.scattering_order, checked_bytes(values, order_slots));
    context->immediate_submit([&](VkCommandBuffer commands) {
        // The accumulator is reused between calls and may still hold the last image, which the
        // running mean must not start from. All-zero bits are 0.0f, and the size is a multiple of
        // 4 as the fill command requires.
        vkCmdFillBuffer(commands, accumulator.handle(), 0, image_bytes, 0u);
        // Without this barrier the first dispatch could read the accumulator before the fill is
        // visible to it.
        record_memory_barrier(commands, BarrierKind::transfer_to_compute);
    });
    return accumulator;
}

// The image through the read-back buffer, and the standard error, event planes and scattering-order
// planes the outputs ask for.
void read_backward_outputs(OpticalBackwardResult& result, const Slots& slot, VulkanContext& context,
                           const OpticalOutputSelection& outputs, std::uint64_t values, std::int32_t spp,
                           std::int32_t shift, std::int64_t order_slots) {
    const std::uint64_t image_bytes = checked_bytes(values, sizeof(float));
    context.immediate_submit([&](VkCommandBuffer commands) {
        // Makes the programs' writes visible to the copy, and also to the host, which reads the
        // optional planes directly and without a copy.
        record_memory_barrier(commands, BarrierKind::compute_to_transfer_and_host);
        const VkBufferCopy region{0, 0, image_bytes};
        vkCmdCopyBuffer(commands, slot[kAccumulator]->handle(), slot[kReadBack]->handle(), 1, &region);
        // The host may read the copied image only after this barrier and the end of the
        // submission.
        record_memory_barrier(commands, BarrierKind::transfer_to_host);
    });
    // Writes straight into the payload, which render_backward has already sized to the full image.
    slot[kReadBack]->download(result.payload.data(), image_bytes);
    if (outputs.standard_error) {
        result.standard_error = download_floats(*slot[kSquaredDeviations], values);
        // Turns each sum of squared deviations into a standard error in place.
        for (float& deviations : result.standard_error) {
            deviations = backward_standard_error(deviations, spp, shift);
        }
    }
    // The multiplications here and below need no check of their own: prepare_backward_outputs
    // checked the same products when it made the planes.
    if (outputs.event_aov) result.event_aov = download_floats(*slot[kEventPlanes], 4 * values);
    if (outputs.scattering_order) {
        result.order_slots = static_cast<std::int32_t>(order_slots);
        result.scattering_order =
            download_floats(*slot[kOrderPlanes], values * static_cast<std::uint64_t>(order_slots));
    }
}

}  // namespace

// Doubles the limit from 4 until the bands fit: 4 gives 0, 5 and 8 give 1, 9 gives 2, 128 gives 5.
// Higher counts also give 5, so the 128-band limit has to be enforced beforehand, as
// check_backward_request does.
std::uint32_t backward_variant(std::int32_t bands) {
    std::uint32_t variant = 0;
    while (variant < 5 && bands > (4 << variant)) ++variant;
    return variant;
}

// Numbers above 5 are clamped to the last tile, which keeps the index inside the table.
WorkgroupTile backward_tile(std::uint32_t variant) { return kTiles[std::min<std::uint32_t>(variant, 5)]; }

// Cuts the samples into batches and each batch into strips of rows, to bound the work of one
// dispatch. A batch covers all rows before the next begins, and sample offsets ascend. With no
// samples or no rows the plan is empty.
std::vector<BackwardDispatch> plan_backward_dispatches(std::int32_t width, std::int32_t height, std::int32_t bands,
                                                       std::int32_t spp) {
    std::vector<BackwardDispatch> plan;
    // Bands are counted in groups of four, rounded up: 5 bands make 2 groups, and 0 or fewer still
    // count as one.
    const std::uint64_t groups = std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(std::max(bands, 0)) + 3) / 4);
    // a dispatch covers at most 65535 workgroups of rows
    const std::uint64_t max_rows = std::uint64_t{65535} * backward_tile(backward_variant(bands)).y;
    for (std::int32_t offset = 0; offset < spp; offset += kMaxBatchSamples) {
        const std::int32_t n = std::min(kMaxBatchSamples, spp - offset);
        // The cost of one row: 1000 pixels with 16 samples and 2 groups make 32,000 units.
        const std::uint64_t units = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(width) * n * groups);
        // As many whole rows as the budget pays for, held to the image height and the workgroup
        // limit. A row dearer than the whole budget gives 0 and is raised to 1 below, as the loop
        // would otherwise not advance.
        std::uint64_t rows = kDispatchUnits / units;
        rows = std::min<std::uint64_t>({rows, static_cast<std::uint64_t>(height), max_rows});
        rows = std::max<std::uint64_t>(rows, 1);
        // The last strip takes what is left: 1080 rows in strips of 500 give 500, 500 and 80. The
        // 64-bit counter cannot wrap when it steps past the height.
        for (std::int64_t row = 0; row < height; row += static_cast<std::int64_t>(rows)) {
            const auto count =
                static_cast<std::int32_t>(std::min<std::int64_t>(static_cast<std::int64_t>(rows), height - row));
            plan.push_back({offset, n, static_cast<std::int32_t>(row), count});
        }
    }
    return plan;
}

// The standard error of the mean, sqrt(S / ((n - 1) n)), times 2^shift: a sum of 12 over 4 samples
// gives sqrt(12 / 12) = 1, or 8 with a shift of 3. One sample has no spread to measure and gives
// 0, which also avoids a division by zero. Negative sums count as 0 so the root is defined.
float backward_standard_error(float squared_deviations, std::int32_t spp, std::int32_t shift) {
    if (spp <= 1) return 0.0f;
    const double n = static_cast<double>(spp);
    return static_cast<float>(
        std::ldexp(std::sqrt(std::max(0.0, static_cast<double>(squared_deviations)) / ((n - 1.0) * n)), shift));
}

// Gives the power of two by which deviations are scaled down before squaring. It is 0 while the
// largest spectral value is below 2^48; 2^50 has exponent 51 and gives 3. Scaled values thus stay
// below 2^48 and their squares below 2^96, which leaves room for a sum within the float range.
std::int32_t deviation_shift(const std::vector<float>& spectral) {
    float largest = 0.0f;
    // Magnitudes count, so a large negative value raises the shift too. A NaN is passed over,
    // because the comparison with it is false.
    for (const float value : spectral) largest = std::max(largest, std::fabs(value));
    int exponent = 0;
    static_cast<void>(std::frexp(largest, &exponent));  // largest < 2^exponent
    return std::max(0, exponent - 48);
}

// Number of scattering-order planes: the highest order plus 2, so order 3 takes 5. The sum is
// taken in 64 bits, so the largest 32-bit order is refused instead of wrapping. 0 means the planes
// were not asked for.
std::int64_t backward_order_slots(const OpticalOutputSelection& outputs) {
    if (!outputs.scattering_order) return 0;
    const std::int64_t order_slots = static_cast<std::int64_t>(outputs.max_output_order) + 2;
    if (outputs.max_output_order < 0 || order_slots > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error("Vulkan: max_output_order exceeds the scattering-order planes");
    }
    return order_slots;
}

// Rows are spread over several dispatches but columns are not, so the full width has to fit in
// one. Both the device's own limit and 65535 apply: with tiles 8 pixels wide, the second allows
// 524,280 pixels.
std::uint32_t backward_groups_x(std::int32_t width, WorkgroupTile tile, std::uint64_t max_groups_x) {
    const std::uint64_t groups_x = workgroups(static_cast<std::uint64_t>(width), tile.x);
    if (groups_x > max_groups_x || groups_x > 65535) {
        throw std::runtime_error("Vulkan: the sensor image is wider than one dispatch covers");
    }
    return static_cast<std::uint32_t>(groups_x);
}

// Renders with the scene's own sensor; simulate_brf calls the other overload with a sensor for
// each view.
OpticalBackwardResult VulkanSceneManager::simulate_backward(std::int32_t spp, std::int32_t max_depth,
                                                            const OpticalOutputSelection& outputs) {
    return simulate_backward(description_.sensor(), spp, max_depth, outputs);
}

OpticalBackwardResult VulkanSceneManager::simulate_backward(const SensorConfig& sensor, std::int32_t spp,
                                                            std::int32_t max_depth,
                                                            const OpticalOutputSelection& outputs) {
    // ----- preconditions, in their fixed order ---------------------------------------------------
    if (!is_built()) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before simulating an image"));
    // Runs after the check for a built scene, since the repetition check that follows reads the
    // height range of its bounding box.
    check_backward_request(description_, sensor, spp, max_depth);
    backend::require_backward_repetitions(description_, sensor, aabb()[2], aabb()[5]);
    try {
        return render_backward(sensor, spp, max_depth, outputs);
    } catch (const std::bad_alloc& error) {
        // Only allocation failures are rephrased here, with a description of the run; refusals and
        // other errors pass through as they were thrown.
        throw_out_of_memory("Vulkan: simulate_backward() ran out of memory",
                            [&] { return backend::image_run_text("Vulkan: simulate_backward()", description_, sensor, spp); }, error);
    }
}

// Expects the checks of simulate_backward to have passed. The order of the steps is fixed: packing
// gives the triangle count for the parameter block, the source upload completes its flags, the
// output step sends it to the device, and only then can the binding table be made.
OpticalBackwardResult VulkanSceneManager::render_backward(const SensorConfig& sensor, std::int32_t spp,
                                                          std::int32_t max_depth, const OpticalOutputSelection& outputs) {
    const SceneDescription& scene = description_;
    const std::int32_t bands = scene.n_bands();
    // Comes first so that an impossible order count is refused before the scene is packed.
    const std::int64_t order_slots = backward_order_slots(outputs);

    // ----- scene records and parameter block -----------------------------------------------------
    const PackedOpticalScene packed = pack_optical_scene(scene, OpticalWorkflow::backward, &structure_orders_);
    backend::require_physical_optics(scene, bands, scene.radiance_mode() == core::kRadianceThermal);
    const auto triangles = static_cast<std::int32_t>(packed.total_triangles);
    OpticalBackwardParams params =
        backward_params(scene, sensor, spp, max_depth, outputs, triangles, order_slots, aabb()[5]);

    // Resident TurbidFields that emit in this mode, refused or taken before any device work of the call.
    std::optional<PassiveObservation> observation;
    // Asked only in radiance modes 1 and 2, and only if a provider is set. It may still return
    // nothing, in which case the image is rendered without the observation.
    if ((params.radiance_mode == 1 || params.radiance_mode == 2) && passive_observation_) {
        observation = passive_observation_(static_cast<std::uint8_t>(params.radiance_mode),
                                           static_cast<std::uint32_t>(bands));
    }
    // The flag goes with the buffers: without an observation the six bindings hold the instance
    // SIF data and must not be read as cells or bounds.
    if (observation) params.source_flags |= kSourcePassiveObservation;

    // ----- result and device buffers -------------------------------------------------------------
    const std::uint64_t values = checked_bytes(checked_bytes(sensor.width, sensor.height), bands);  // P B
    OpticalBackwardResult result;
    result.width = sensor.width;
    result.height = sensor.height;
    result.n_bands = bands;
    result.order_slots = 0;
    result.execution = make_execution_identity(NativeBackend::vulkan, NativeWorkflow::optical_backward, "ray_query");
    result.payload.assign(static_cast<std::size_t>(values), 0.0f);

    // Kept between calls, so later images, such as the successive views of simulate_brf, reuse the
    // buffers.
    if (!optical_resources_) optical_resources_ = std::make_unique<OpticalResources>();
    auto& slot = optical_resources_->slots;
    upload_backward_sources(slot, context_, scene, packed, params);
    const Buffer& accumulator =
        prepare_backward_outputs(slot, context_, params, outputs, values, static_cast<std::uint64_t>(order_slots));

    // ----- pipeline, binding table and dispatches -------------------------------------------------
    const std::uint32_t variant = backward_variant(bands);
    const WorkgroupTile tile = backward_tile(variant);
    // The turbid program is chosen only when there are media and also materials that can refer to
    // them.
    const bool turbid = params.num_media > 0 && params.num_material_medium_ids > 0;
    const ComputePipeline program = optical_pipeline(variant, turbid);
    // A whole buffer beyond the device's storage-buffer range cannot be bound: lavapipe's range is
    // 128 MiB, and the grow rule may double a buffer past it.
    JobLabels labels("optical");
    labels.oversized = "Vulkan: the backward image buffers exceed the device's storage-buffer range";
    // The table refers to the buffers now in the slots, so from here to the end of the dispatches
    // they may be written but not regrown.
    const ComputeJob job(*context_, program, labels, backward_table(slot, accumulator, observation), tlas_->handle);

    const std::uint32_t groups_x = backward_groups_x(sensor.width, tile, context_->max_workgroup_count_x());
    // Every entry of the plan changes only the batch and the rows; all other parameters stay the
    // same for the whole call.
    for (const BackwardDispatch& dispatch : plan_backward_dispatches(sensor.width, sensor.height, bands, spp)) {
        params.batch_samples = dispatch.samples;
        params.sample_offset = dispatch.sample_offset;
        params.row_offset = dispatch.row_offset;
        params.row_count = dispatch.rows;
        // One block serves all dispatches, so the previous dispatch must have finished reading it
        // before it is overwritten.
        slot[kParams]->upload(&params, sizeof(params));
        const auto groups_y = static_cast<std::uint32_t>(workgroups(static_cast<std::uint64_t>(dispatch.rows), tile.y));
        // the accumulators of the previous dispatch are read and written again
        job.dispatch({groups_x, groups_y}, {}, std::nullopt,
                     BarrierKind::compute_to_compute);
    }

    // ----- read-back -------------------------------------------------------------------------------
    read_backward_outputs(result, slot, *context_, outputs, values, spp, params.deviation_shift, order_slots);
    return result;
}

}  // namespace vorn::vulkan

namespace vorn::vulkan {

// Shares the photon budget evenly among the pixels of all views, then holds it between 16 and
// 4096: a share of 5 becomes 16, a share of 10,000 becomes 4096. The work can thus exceed or fall
// short of the budget. The divisor is at least 1, so zero directions do not divide by zero.
std::int64_t brf_samples_per_pixel(std::int64_t num_photons, std::int64_t n_directions) {
    const std::int64_t spp = num_photons / std::max<std::int64_t>(1, kBrfPixels * n_directions);
    return std::clamp<std::int64_t>(spp, 16, 4096);
}

// Needs a unit vector u with a positive upward part, as it divides by u[2]. Fields it does not set
// keep the values of the base sensor.
backend::SensorConfig brf_view_sensor(const backend::SensorConfig& base, const float u[3], float x_extent,
                                      float y_extent, float plane_height, float distance) {
    backend::SensorConfig view = base;
    view.type = 0;
    view.width = kBrfImageSide;
    view.height = kBrfImageSide;
    view.ortho_width = x_extent;
    view.ortho_height = y_extent;
    // Going this far along u raises the camera by exactly the distance, however slanted the view.
    // With u = (0.6, 0, 0.8), distance 8, extents of 10 and a plane at 0, the reach is 10 and the
    // camera sits at (11, 5, 8).
    const float reach = distance / u[2];
    // Row by row, with the position in entries 3, 7 and 11. The image axes stay along world x and
    // y instead of turning with the view, so the image spans the same horizontal extent from every
    // direction. The third column is the direction towards the camera.
    const float camera_to_world[16] = {1.0f, 0.0f, u[0], u[0] * reach + x_extent / 2.0f,  //
                                       0.0f, 1.0f, u[1], u[1] * reach + y_extent / 2.0f,  //
                                       0.0f, 0.0f, u[2], u[2] * reach + plane_height,     //
                                       0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(view.camera_to_world, camera_to_world, sizeof(camera_to_world));
    return view;
}

// Renders one small orthographic image per direction and reduces it to one value per band. A
// second, optional render per direction estimates the energy cut off by the depth limit, which is
// summed over the directions.
ForwardRadiationResult VulkanSceneManager::simulate_brf(const std::vector<std::array<float, 3>>& directions,
                                                        std::int64_t num_photons, std::int32_t max_depth,
                                                        const ProgressCallback& progress) {
    if (!is_built()) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before simulating BRF"));
    const SceneDescription& scene = description_;
    if (directions.empty()) throw std::invalid_argument("Vulkan BRF requires at least one observation direction");
    backend::require_photon_count(num_photons);
    if (max_depth < 1) throw std::invalid_argument("Vulkan BRF maximum path depth must be positive");
    const backend::ForwardFootprint footprint = backend::forward_footprint(scene);
    const float x_extent = footprint.x;
    const float y_extent = footprint.y;
    // Checked before any rendering, as the extents set the size of each view and scale every
    // result.
    if (x_extent <= 0.0f || y_extent <= 0.0f) throw std::runtime_error("Vulkan BRF scene extent is unknown");

    // Held across the progress calls too: a callable that tries to change the scene between two views
    // is refused, so every direction sees the same scene.
    const SceneDescription::UseGuard in_use(scene);
    const SensorConfig& caller_sensor = scene.sensor();

    const auto n = static_cast<std::int64_t>(directions.size());
    const std::int64_t spp = brf_samples_per_pixel(num_photons, n);
    const std::int32_t bands = scene.n_bands();
    ForwardRadiationResult result;
    result.nx = 1;
    result.ny = 1;
    result.nz = 0;
    result.n_bands = bands;
    result.execution = make_execution_identity(NativeBackend::vulkan, NativeWorkflow::optical_brf, "ray_query");
    // Direction by direction with the bands inside: with 4 bands, band 1 of direction 2 is entry
    // 9. The band count has not been checked at this point, so a negative one is treated as 0.
    result.brf.assign(static_cast<std::size_t>(n * std::max(bands, 0)), 0.0f);
    // One total per band over all directions, kept in double precision and narrowed to float at
    // the end.
    std::vector<double> depth_limited(static_cast<std::size_t>(std::max(bands, 0)), 0.0);
    const backend::DepthLimitProbe probe = backend::depth_limit_probe(max_depth, spp, bands);

    const float plane = scene.measurement_plane_height();
    // The scene's height plus 1, and at least 1. A scene from 0 to 9 gives 10; with the caller's
    // camera 50 above the measurement plane, the distance becomes 50.
    const float span = std::max(1.0f, aabb()[5] - aabb()[2] + 1.0f);
    const float distance = std::max(span, std::fabs(caller_sensor.camera_to_world[11] - plane));
    const float area = x_extent * y_extent;
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::array<float, 3>& d = directions[static_cast<std::size_t>(i)];
        const float length2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // Written as a negated comparison so that NaN components are refused as well.
        if (!(length2 > 0.0f)) throw std::invalid_argument("Vulkan BRF observation directions must be nonzero");
        const float inverse = 1.0f / std::sqrt(length2);
        const float u[3] = {d[0] * inverse, d[1] * inverse, d[2] * inverse};
        // Also keeps u[2] clear of zero, by which brf_view_sensor divides.
        if (!(u[2] > 0.001f)) throw std::invalid_argument("Vulkan BRF observation directions must point upward");

        const SensorConfig view = brf_view_sensor(caller_sensor, u, x_extent, y_extent, plane, distance);
        const OpticalBackwardResult image =
            simulate_backward(view, static_cast<std::int32_t>(spp), max_depth, OpticalOutputSelection{});
        // The probe render uses the same view with its own samples, depth and outputs. When the
        // probe has no samples this step costs nothing and contributes zeros.
        const std::vector<double> tail =
            probe.spp > 0
                ? backend::depth_limit_tail(simulate_backward(view, probe.spp, probe.max_depth, probe.outputs), max_depth)
                : std::vector<double>(static_cast<std::size_t>(std::max(bands, 0)), 0.0);
        for (std::int32_t b = 0; b < bands; ++b) {
            // Scaled by the same area and cosine as the BRF value below, so the two can be
            // compared.
            depth_limited[static_cast<std::size_t>(b)] += tail[static_cast<std::size_t>(b)] * area * u[2];
            double sum = 0.0;
            // The payload holds the bands of a pixel side by side, hence p * bands + b. The sum is
            // in double so that many small values are not lost.
            for (std::int64_t p = 0; p < kBrfPixels; ++p) sum += image.payload[static_cast<std::size_t>(p * bands + b)];
            // 0x1p-10 is exactly 1/1024, so this gives the mean only for views of 1024 pixels.
            // Changing kBrfPixels means changing this factor too.
            const auto mean = static_cast<float>(sum * 0x1p-10);
            result.brf[static_cast<std::size_t>(i * bands + b)] = mean * area * u[2];
        }
        if (progress) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            // The minimum of 16 samples can push the traced total above the budget, so the
            // reported count is capped there. The time is in milliseconds, from nanoseconds
            // divided by 1e6.
            progress(std::min<std::int64_t>((i + 1) * spp * kBrfPixels, num_photons), num_photons,
                     static_cast<float>(static_cast<double>(elapsed.count()) / 1e6));
        }
    }
    result.depth_limited.assign(depth_limited.begin(), depth_limited.end());
    return result;
}

}  // namespace vorn::vulkan
