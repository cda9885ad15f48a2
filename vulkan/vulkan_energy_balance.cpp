// Element energy-balance transport: one dispatch of energy_balance.spv over every primitive of the scene
// for up to 32 bands, with the single-band and the multiband wrappers on top of it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "core/element_paths.h"
#include "core/element_roles.h"
#include "core/scene_checks.h"
#include "core/scene_tables.h"
#include "core/workflow_input_checks.h"
#include "vulkan/compute_job.h"
#include "vulkan/energy_balance_bindings.h"
#include "vulkan/energy_balance_plan.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// Vulkan guarantees every device at least this many workgroups per dimension, so a grid split by
// it is valid without asking the device for its own limit.
constexpr std::uint32_t kMaxGroupsPerDimension = 65535;
// Samples of a submission when a run reports its batches (a Ctrl-C check each): about a second of
// lavapipe's work, and few enough submissions that they cost nothing beside the rays.
constexpr std::uint64_t kBatchSamples = std::uint64_t{1} << 18;
// The helpers below take arrays sized by one constant while the resource class is sized by the
// other; they have to be the same array type.
static_assert(kEnergyBalanceSlots == EnergyBalanceResources::kSlots);

// Index of each buffer in EnergyBalanceResources::slots. The order must match the slot_bytes list
// in energy_balance_tables, entry by entry, since the allocation loop pairs them by position. It
// is not the shader's binding order: energy_balance_table looks the bindings up by name.
enum Slot : std::size_t {
    kPrimitives,
    kInstanceOffsets,
    kTemperatures,
    kEmissivities,
    kAlbedos,
    kSunIrradiance,
    kSkyRadiance,
    kDirectionalSky,
    kReflectance,
    kBackReflectance,
    kTransmittance,
    kTop,
    kBottom,
    kSunlitFraction,
};

// Writes as many bytes as the vector holds, with no check here against the buffer. The slots are
// sized from slot_bytes beforehand, so a new table needs its size entered there too.
void upload_floats(Buffer& buffer, const std::vector<float>& values) {
    buffer.upload(values.data(), sizeof(float) * values.size());
}

// The zeros are built as a host vector first, so clearing a large output costs the same memory
// again on the CPU for the duration of the call.
void upload_zeros(Buffer& buffer, std::uint64_t count) {
    const std::vector<float> zeros(count, 0.0f);
    upload_floats(buffer, zeros);
}

// Every slot's values for one call; the scene's temperatures and emissivities only where no resident
// buffer is bound in their place.
// The program's binding table: the scene's temperatures and emissivities from the buffers given (the
// caller's resident ones or the slots').
std::vector<JobBinding> energy_balance_table(const std::array<std::unique_ptr<Buffer>, kEnergyBalanceSlots>& slots,
                                             const Buffer& temperatures, const Buffer& emissivities) {
    // The slots are dereferenced, so each must have been allocated first. Temperatures and
    // emissivities come in as parameters because a caller's resident buffer may replace the slot;
    // the directional sky is bound under the name VornSpectralTable.
    return {bind(energy_balance_binding("Primitives"), *slots[kPrimitives]),
            bind(energy_balance_binding("InstanceOffsets"), *slots[kInstanceOffsets]),
            bind(energy_balance_binding("Temperatures"), temperatures),
            bind(energy_balance_binding("Emissivities"), emissivities),
            bind(energy_balance_binding("Albedos"), *slots[kAlbedos]),
            bind(energy_balance_binding("SunIrradiance"), *slots[kSunIrradiance]),
            bind(energy_balance_binding("SkyRadiance"), *slots[kSkyRadiance]),
            bind(energy_balance_binding("TopOutput"), *slots[kTop]),
            bind(energy_balance_binding("BottomOutput"), *slots[kBottom]),
            bind(energy_balance_binding("VornSpectralTable"), *slots[kDirectionalSky]),
            bind(energy_balance_binding("Reflectance"), *slots[kReflectance]),
            bind(energy_balance_binding("BackReflectance"), *slots[kBackReflectance]),
            bind(energy_balance_binding("Transmittance"), *slots[kTransmittance]),
            bind(energy_balance_binding("SunlitOutput"), *slots[kSunlitFraction]),
            // read only on Turbid steps this program never takes
            zeros(energy_balance_binding("VornOpticalMedia"), 4)};
}

// A caller's resident temperature or emissivity buffer holds a value per primitive of the p.
void require_resident_thermal(const Buffer* temperatures, const Buffer* emissivities, std::uint64_t p) {
    // A minimum, not an exact match: 1000 primitives need 4000 bytes, and a larger buffer left
    // from a bigger scene is accepted. A null pointer means that the scene's own values are used,
    // so there is nothing to check.
    if (temperatures != nullptr && temperatures->size() < 4 * p) {
        throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
    }
    if (emissivities != nullptr && emissivities->size() < 4 * p) {
        throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");
    }
}

void upload_slots(std::array<std::unique_ptr<Buffer>, kEnergyBalanceSlots>& slots, const EnergyBalanceTables& tables,
                  const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
                  const std::vector<float>& sky_directional, bool scene_temperatures, bool scene_emissivities) {
    // Bands times primitives, recovered from the filled albedo table: energy_balance_optics gives
    // it that length even when the caller passed no albedos.
    const std::uint64_t count = tables.optics.albedos.size();
    const std::uint64_t p = tables.temperatures.size();
    upload_floats(*slots[kPrimitives], tables.primitives);
    // The offsets are integers, so they bypass the float helper and take their byte count from
    // slot_bytes.
    slots[kInstanceOffsets]->upload(tables.instance_offsets.data(), tables.slot_bytes[kInstanceOffsets]);
    // With a resident buffer bound, the slot is not read by this call, so the upload is skipped
    // and the slot may hold values of an earlier one.
    if (scene_temperatures) upload_floats(*slots[kTemperatures], tables.temperatures);
    if (scene_emissivities) upload_floats(*slots[kEmissivities], tables.emissivities);
    upload_floats(*slots[kAlbedos], tables.optics.albedos);
    upload_floats(*slots[kSunIrradiance], sun_irradiance);
    upload_floats(*slots[kSkyRadiance], sky_radiance);
    // An absent directional sky still needs a bound buffer, and a buffer cannot have zero size.
    // One zero stands in for it, matching the minimum of one value in slot_bytes, while the
    // directional_sky push constant is 0.
    if (sky_directional.empty()) {
        upload_zeros(*slots[kDirectionalSky], 1);
    } else {
        upload_floats(*slots[kDirectionalSky], sky_directional);
    }
    upload_floats(*slots[kReflectance], tables.optics.front);
    upload_floats(*slots[kBackReflectance], tables.optics.back);
    upload_floats(*slots[kTransmittance], tables.optics.transmit);
    // The slots outlive the call, so without this an entry the program does not write would show
    // the previous run's radiation.
    upload_zeros(*slots[kTop], count);
    upload_zeros(*slots[kBottom], count);
    upload_zeros(*slots[kSunlitFraction], p);
}

// Values first .. first + count - 1 of `values`, or nothing for an empty array.
std::vector<float> slice(const std::vector<float>& values, std::uint64_t first, std::uint64_t count) {
    // Emptiness has a meaning of its own here: an omitted table selects the defaults in
    // energy_balance_optics. It must stay empty in each chunk instead of being indexed.
    if (values.empty()) return {};
    return {values.begin() + static_cast<std::ptrdiff_t>(first),
            values.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

}  // namespace

// Checks what can be judged without the scene. The optics depend on the primitive count and are
// checked later, in check_energy_balance_optics.
void check_energy_balance_transport(std::int32_t band_type, std::int32_t n_samples, std::int32_t n_bands,
                                    std::int32_t max_depth, const std::vector<float>& sun_irradiance,
                                    const std::vector<float>& sky_radiance, const std::vector<float>& sky_directional) {
    backend::require_band_type(band_type);
    backend::require_element_run(n_samples, max_depth);
    if (n_bands < 1 || n_bands > kMaxFusedBands) {
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    }
    const auto bands = static_cast<std::uint64_t>(n_bands);
    if (sun_irradiance.size() != bands || sky_radiance.size() != bands) {
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    }
    // Either no directional table or a complete one: 3 bands need 3 * 512 = 1536 values. A partial
    // table would make the upload smaller than what the bands index.
    if (!sky_directional.empty() && sky_directional.size() != bands * kSkyCellsPerBand) {
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    }
}

// Packs each primitive into 16 floats, the 64 bytes that slot_bytes reckons with. Vertices start
// at floats 0, 4 and 8 and the normal at 12; the fourth float of a group carries extra data,
// except float 11, which stays zero.
std::vector<float> energy_balance_primitive_records(const std::vector<PrimitiveRecord>& table,
                                                    const std::vector<SurfaceMaterial>& materials,
                                                    const std::vector<std::uint32_t>& structure_triangles,
                                                    const std::vector<std::uint8_t>& roles) {
    std::vector<float> primitives(16 * table.size(), 0.0f);
    for (std::size_t i = 0; i < table.size(); ++i) {
        float* out = &primitives[16 * i];
        std::memcpy(out, table[i].vertex0, 3 * sizeof(float));
        // The index is copied bit for bit, not converted, because a float cannot represent every
        // integer above 16,777,216. The reader has to reinterpret the bits. A primitive beyond the
        // end of the list keeps 0.
        if (i < structure_triangles.size()) std::memcpy(out + 3, &structure_triangles[i], sizeof(std::uint32_t));
        std::memcpy(out + 4, table[i].vertex1, 3 * sizeof(float));
        // A role is a byte, so it converts to float exactly, unlike the index above; the two
        // fields must be decoded differently.
        if (i < roles.size()) out[7] = static_cast<float>(roles[i]);
        std::memcpy(out + 8, table[i].vertex2, 3 * sizeof(float));
        std::memcpy(out + 12, table[i].normal, 3 * sizeof(float));
        const std::int32_t m = table[i].material_id;
        // A negative or unknown material id leaves the float at 0 instead of reading outside the
        // material list.
        if (m >= 0 && static_cast<std::size_t>(m) < materials.size()) out[15] = materials[static_cast<std::size_t>(m)].params[2];
    }
    return primitives;
}

// Fills omitted tables in a fixed order, each from the one before: front from albedo, back from
// front, transmission from zero. Albedo 0.3 alone gives 0.3 on both faces and no transmission; a
// reflectance of 0.5 without a back table gives 0.5 on both faces.
EnergyBalanceOptics energy_balance_optics(std::uint64_t count, const std::vector<float>& albedos,
                                          const std::vector<float>& reflectance,
                                          const std::vector<float>& back_reflectance,
                                          const std::vector<float>& transmittance) {
    EnergyBalanceOptics optics;
    optics.albedos = albedos.empty() ? std::vector<float>(count, 0.0f) : albedos;
    optics.front = reflectance.empty() ? optics.albedos : reflectance;
    optics.back = back_reflectance.empty() ? optics.front : back_reflectance;
    optics.transmit = transmittance.empty() ? std::vector<float>(count, 0.0f) : transmittance;
    // Tested after the defaults are in place, so one comparison covers both given and derived
    // tables. Each must hold one value per band and primitive.
    if (optics.front.size() != count || optics.back.size() != count || optics.transmit.size() != count) {
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    }
    return optics;
}

// Judges the albedo length, the value ranges and the sun direction. The lengths of the split
// tables are left to energy_balance_optics, which runs afterwards.
void check_energy_balance_optics(std::uint64_t count, const std::vector<float>& albedos,
                                 const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                                 const std::vector<float>& transmittance, const std::array<float, 3>& sun_dir) {
    if (!albedos.empty() && albedos.size() != count) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    backend::require_tables_in({{albedos, "sw_albedos"},
                                {reflectance, "sw_reflectance"},
                                {back_reflectance, "sw_back_reflectance"},
                                {transmittance, "sw_transmittance"}},
                               core::kFractionRange);
    // Required for longwave and for a dark sun as well, because energy_balance_push divides by the
    // length of this vector in every case.
    backend::require_sun_direction(sun_dir[0], sun_dir[1], sun_dir[2],
                                   "Vulkan energy balance sun direction must be non-zero");
}

// Gathers the host copy of every input and the byte size of every slot, without touching the
// device, so that sizes can be checked before anything is allocated.
EnergyBalanceTables energy_balance_tables(const backend::SceneDescription& scene, std::uint64_t bands,
                                          std::uint64_t directional_sky_values, const std::vector<float>& albedos,
                                          const std::vector<float>& reflectance,
                                          const std::vector<float>& back_reflectance,
                                          const std::vector<float>& transmittance, const StructureOrders* orders) {
    // Clamped at zero first; a negative count would wrap to an enormous one in the unsigned cast.
    const auto p = static_cast<std::uint64_t>(std::max(scene.n_primitives(), 0));
    const std::uint64_t count = bands * p;
    EnergyBalanceTables tables;
    tables.primitives = energy_balance_primitive_records(scene.build_primitive_table(), scene.materials(),
                                                         structure_triangles(scene, orders),
                                                         backend::element_path_roles(scene));
    tables.instance_offsets = scene.get_instance_primitive_offsets();
    // The last entry is the closing total. Instances of 10, 4 and 6 primitives give 0, 10, 14, 20,
    // and the 20 is dropped.
    tables.instance_offsets.pop_back();  // one running sum per instance
    // Taken from the scene's own vectors, because the filled tables below have a value for every
    // primitive and no longer tell whether any override was set.
    tables.temperature_overrides = !scene.primitive_temperatures().empty();
    tables.emissivity_overrides = !scene.primitive_emissivities().empty();
    tables.temperatures = backend::primitive_override_table(scene.primitive_temperatures(), p);
    tables.emissivities = backend::primitive_override_table(scene.primitive_emissivities(), p);
    tables.optics = energy_balance_optics(count, albedos, reflectance, back_reflectance, transmittance);
    // Listed in Slot order. With 1000 primitives and 4 bands the records take 64,000 bytes, each
    // optics and output table 16,000, the sun and sky 16 each, and the sunlit fraction 4,000, as
    // it has no band axis.
    tables.slot_bytes = {64 * p,
                         4 * tables.instance_offsets.size(),
                         4 * p,
                         4 * p,
                         4 * count,
                         4 * bands,
                         4 * bands,
                         4 * std::max<std::uint64_t>(1, directional_sky_values),
                         4 * count,
                         4 * count,
                         4 * count,
                         4 * count,
                         4 * count,
                         4 * p};
    return tables;
}

// Translates a call into the shader's block. first_primitive stays 0 from the value
// initialisation, and the dispatch loop sets it for each batch.
EnergyBalancePushConstants energy_balance_push(const EnergyBalanceCall& call, const RepetitiveConfig& tiling,
                                               SplitDispatch dispatch) {
    const float* d = call.sun_dir;
    // The shader gets a unit vector: direction (3, 0, 4) has length 5 and goes up as (0.6, 0,
    // 0.8). A zero vector would divide by zero, which check_energy_balance_optics rules out
    // beforehand.
    const float sun_length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    EnergyBalancePushConstants push{};
    push.primitive_count = static_cast<std::uint32_t>(call.primitives);
    push.n_samples = call.n_samples;
    push.n_bands = call.n_bands;
    push.band_type = call.band_type;
    push.two_sided = call.two_sided ? 1u : 0u;
    push.repetitions = std::max(tiling.num_repetitions, 0);
    push.shortwave_rule = call.shortwave_rule;
    // The width of the full-batch grid. The block is built once for all batches, so this single
    // value has to fit each of them.
    push.groups_x = dispatch.x;
    push.sun[0] = d[0] / sun_length;
    push.sun[1] = d[1] / sun_length;
    push.sun[2] = d[2] / sun_length;
    push.scene_x_size = tiling.scene_x_size;
    push.scene_y_size = tiling.scene_y_size;
    push.primitive_overrides = call.primitive_overrides;
    push.sun_present = call.sun_present ? 1.0f : 0.0f;
    push.directional_sky = call.directional_sky ? 1.0f : 0.0f;
    push.max_depth = static_cast<float>(call.max_depth);
    return push;
}

// The path all variants share: check, build host tables, grow and fill the slots, dispatch in one
// or more batches, then either hand out device buffers or read the results back. Output tables are
// band-major: band b of primitive i is at b * p + i.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_transport(
    std::int32_t band_type, std::int32_t n_samples, std::int32_t n_bands, std::int32_t max_depth,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
    const std::vector<float>& sky_directional, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
    const std::vector<float>& albedos, const std::vector<float>& reflectance,
    const std::vector<float>& back_reflectance, const std::vector<float>& transmittance,
    std::vector<float>* sunlit_fraction_out, EnergyBalanceDeviceOutputs* device_outputs, bool upload_scene_thermal,
    const Buffer* resident_temperatures, const Buffer* resident_emissivities, ElementShortwaveRule shortwave_rule,
    const ProgressCallback& batch_report) {
    if (!is_built() || !tlas_) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before energy-balance transport"));
    check_energy_balance_transport(band_type, n_samples, n_bands, max_depth, sun_irradiance, sky_radiance,
                                   sky_directional);
    const auto bands = static_cast<std::uint64_t>(n_bands);

    const std::int32_t primitive_count = description_.n_primitives();
    // Zero-sized buffers cannot be created, so an empty scene ends here with empty results. The
    // caller's sunlit vector is cleared, as it could still hold values of another scene.
    if (primitive_count <= 0) {
        if (sunlit_fraction_out != nullptr) sunlit_fraction_out->clear();
        return {};
    }
    const auto p = static_cast<std::uint64_t>(primitive_count);
    const std::uint64_t count = bands * p;
    check_energy_balance_optics(count, albedos, reflectance, back_reflectance, transmittance,
                                {sun_dir_x, sun_dir_y, sun_dir_z});
    // The shortwave traces the faces' shadow rays for their sunlit fraction when asked, else for a shining sun.
    if (band_type == 0 && (sunlit_fraction_out != nullptr || backend::sun_shines(sun_irradiance.data(), bands))) {
        backend::require_sun_ray_repetitions(description_, core::Vec3{sun_dir_x, sun_dir_y, sun_dir_z}, min_height(),
                                             max_height());
    }

    const EnergyBalanceTables tables =
        energy_balance_tables(description_, bands, sky_directional.size(), albedos, reflectance, back_reflectance,
                              transmittance, &structure_orders_);
    // A view into tables, which therefore has to stay alive through the allocation loop.
    const std::span<const std::uint64_t> sizes = tables.slot_bytes;
    // Every array the program reads lies within what one descriptor can bind.
    require_storage_ranges(*context_, sizes, "Vulkan energy balance arrays exceed the device's storage-buffer range");
    // Created on first use and kept by the scene manager, so repeated transports, such as those of
    // a coupled solve, can reuse the buffers.
    if (!energy_balance_resources_) energy_balance_resources_ = std::make_unique<EnergyBalanceResources>();
    auto& slots = energy_balance_resources_->slots;
    for (std::size_t i = 0; i < EnergyBalanceResources::kSlots; ++i) {
        ensure_buffer_capacity(slots[i], context_, sizes[i], VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    }
    // Comes before the uploads and the binding, so an undersized resident buffer is refused before
    // the program could read past its end.
    require_resident_thermal(resident_temperatures, resident_emissivities, p);

    // Whichever scene buffer is bound holds this call's values, also when the caller asked for no
    // upload of the scene's values but brought no resident buffer in its place.
    static_cast<void>(upload_scene_thermal);
    upload_slots(slots, tables, sun_irradiance, sky_radiance, sky_directional, resident_temperatures == nullptr,
                 resident_emissivities == nullptr);

    const ComputePipeline& pipeline = workflow_pipeline(WorkflowPipeline::energy_balance, kEnergyBalanceBindings);
    // The same references serve the binding table and device_outputs, so a later consumer sees
    // exactly the temperatures and emissivities that this transport used.
    const Buffer& temperature_buffer =
        resident_temperatures != nullptr ? *resident_temperatures : *slots[kTemperatures];
    const Buffer& emissivity_buffer =
        resident_emissivities != nullptr ? *resident_emissivities : *slots[kEmissivities];
    const ComputeJob job(*context_, pipeline, "energy balance",
                         energy_balance_table(slots, temperature_buffer, emissivity_buffer), tlas_->handle);

    // one submission, or with a batch report about kBatchSamples samples a submission, each followed by it
    const std::uint64_t batch =
        batch_report ? std::max<std::uint64_t>(1, kBatchSamples / static_cast<std::uint64_t>(std::max(n_samples, 1)))
                     : p;
    // With a report and 1000 samples, a batch is 262,144 / 1000 = 262 primitives, so 1000
    // primitives run as 262, 262, 262 and 214. The lower bound of 1 matters at, say, 500,000
    // samples, where the quotient is 0 and the loop below would not advance. A batch may also
    // exceed the scene, hence the minimum with p.
    const SplitDispatch dispatch = split_dispatch(std::min(batch, p), kMaxGroupsPerDimension);
    EnergyBalanceCall call{.primitives = p,
                           .n_samples = n_samples,
                           .n_bands = n_bands,
                           .band_type = band_type,
                           .max_depth = max_depth,
                           .two_sided = two_sided,
                           .shortwave_rule = static_cast<std::uint32_t>(shortwave_rule),
                           .sun_dir = {sun_dir_x, sun_dir_y, sun_dir_z}};
    // One band with positive irradiance is enough, since all bands share the same dispatch and sun
    // direction.
    call.sun_present = std::any_of(sun_irradiance.begin(), sun_irradiance.end(), [](float e) { return e > 0.0f; });
    call.directional_sky = !sky_directional.empty();
    // A resident buffer sets its bit even when the scene has no overrides, because its values are
    // then the ones to use. Each bit covers one quantity, so temperature and emissivity can come
    // from different sources.
    call.primitive_overrides =
        (resident_temperatures != nullptr || tables.temperature_overrides ? kPrimitiveTemperatures : 0u) |
        (resident_emissivities != nullptr || tables.emissivity_overrides ? kPrimitiveEmissivities : 0u);
    EnergyBalancePushConstants push = energy_balance_push(call, description_.repetitive(), dispatch);

    const bool stay_on_device = device_outputs != nullptr;
    const std::int64_t start_ns = monotonic_ns();
    // Only first_primitive changes between submissions. The batches write separate primitives into
    // the same output slots, so the results are complete only after the last one.
    for (std::uint64_t first = 0; first < p; first += batch) {
        const std::uint64_t count_in_batch = std::min(batch, p - first);
        const bool last = first + count_in_batch == p;
        push.first_primitive = static_cast<std::uint32_t>(first);
        // The remainder is split with the full batch's width as its limit, to agree with groups_x.
        // The host barrier is needed once, on the final batch of a run that reads back; before
        // another dispatch, or when the outputs stay on the device, the next reader is a compute
        // shader.
        job.dispatch(split_dispatch(count_in_batch, dispatch.x), push_bytes(push),
                     !last || stay_on_device ? BarrierKind::compute_to_compute : BarrierKind::compute_to_host);
        // Called after each batch with the primitives done so far and the total, 262 of 1000 and
        // then 524 of 1000 in the case above. An exception thrown from it leaves the function
        // before any result is read.
        if (batch_report) {
            batch_report(static_cast<std::int64_t>(first + count_in_batch), static_cast<std::int64_t>(p),
                         elapsed_ms_since(start_ns));
        }
    }

    // The pointers are borrowed. Top and bottom belong to the slots, which the next transport
    // overwrites and may reallocate, so they must be consumed before it runs. Nothing is read
    // back, and the returned vectors are empty.
    if (stay_on_device) {
        *device_outputs = {slots[kTop].get(), slots[kBottom].get(), &temperature_buffer, &emissivity_buffer};
        return {};
    }
    std::pair<std::vector<float>, std::vector<float>> result;
    result.first = job.read<float>(energy_balance_binding("TopOutput"), count);
    // For a one-sided run the bottom vector stays empty, not zero-filled; callers have to test for
    // that.
    if (two_sided) result.second = job.read<float>(energy_balance_binding("BottomOutput"), count);
    if (sunlit_fraction_out != nullptr) {
        *sunlit_fraction_out = job.read<float>(energy_balance_binding("SunlitOutput"), p);
    }
    return result;
}

// Wraps scalars into one-band vectors. Their ranges are checked here, since the shared transport
// checks array lengths but not flux values.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_gpu(
    std::int32_t band_type, std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
    float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
    const std::vector<float>& sw_albedos, const ProgressCallback& batch_report) {
    backend::require_value_in(sun_irradiance, core::kFluxRange, "sun_irradiance");
    backend::require_value_in(sky_diffuse_radiance, core::kFluxRange, "sky_diffuse_radiance");
    backend::require_value_in(sky_lw_radiance, core::kFluxRange, "sky_lw_radiance");
    const std::vector<float> sun{sun_irradiance};
    // Band type 1 takes the longwave sky and any other the diffuse shortwave one; the unused value
    // must still be in range.
    const std::vector<float> sky{band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance};
    // Depth 1 and empty split tables mean that both faces reflect by the albedo and transmit
    // nothing. The scene thermal values are used, as no resident buffers are passed.
    return run_energy_balance_transport(band_type, n_samples, 1, 1, sun, sky, {}, sun_dir_x, sun_dir_y, sun_dir_z,
                                        two_sided, sw_albedos, {}, {}, {}, nullptr, nullptr, true, nullptr, nullptr,
                                        ElementShortwaveRule::one_reflection, batch_report);
}

// Shortwave for any number of bands. All arrays are checked for the full band count up front, so a
// bad value in a late chunk is refused before the first chunk has used the GPU.
ElementRadiationResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance, const ProgressCallback& batch_report) {
    backend::require_element_run(n_samples, max_depth);
    if (n_bands <= 0) throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    if (sun_irradiance.size() != bands || sky_diffuse_radiance.size() != bands) {
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    }
    if (!sky_directional.empty() && sky_directional.size() != bands * kSkyCellsPerBand) {
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    }
    backend::require_values_in(sun_irradiance.data(), sun_irradiance.size(), core::kFluxRange, "sun_irradiance");
    backend::require_values_in(sky_diffuse_radiance.data(), sky_diffuse_radiance.size(), core::kFluxRange, "sky_diffuse_radiance");
    backend::require_values_in(sky_directional.data(), sky_directional.size(), core::kFluxRange, "sky_directional_table");
    const auto p = static_cast<std::uint64_t>(std::max(description_.n_primitives(), 0));
    const std::uint64_t count = bands * p;
    if (!sw_albedos.empty() && sw_albedos.size() != count) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    // The split tables come all together or not at all. This is stricter than
    // energy_balance_optics, which would fill a single missing table from the others.
    const bool no_split = sw_reflectance.empty() && sw_back_reflectance.empty() && sw_transmittance.empty();
    const bool full_split =
        sw_reflectance.size() == count && sw_back_reflectance.size() == count && sw_transmittance.size() == count;
    if (!no_split && !full_split) {
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");
    }

    ElementRadiationResult result;
    // Up to the fused limit one dispatch serves all bands, which share the traced rays' cost, and
    // the transport fills the sunlit fraction directly.
    if (n_bands <= kMaxFusedBands) {
        auto [top, bottom] = run_energy_balance_transport(
            0, n_samples, n_bands, max_depth, sun_irradiance, sky_diffuse_radiance, sky_directional, sun_dir_x,
            sun_dir_y, sun_dir_z, two_sided, sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance,
            &result.sunlit_fraction, nullptr, true, nullptr, nullptr, ElementShortwaveRule::random_walk, batch_report);
        result.top = std::move(top);
        result.bottom = std::move(bottom);
        return result;
    }

    // Sized for all bands in advance, so each chunk can be copied to its place; the bottom stays
    // empty for a one-sided run.
    result.top.assign(count, 0.0f);
    if (two_sided) result.bottom.assign(count, 0.0f);
    // Each round is a complete transport: 70 bands run as 32, 32 and 6. A batch report therefore
    // counts from the first primitive again in each chunk.
    for (std::uint64_t first = 0; first < bands; first += kMaxFusedBands) {
        const std::uint64_t chunk = std::min<std::uint64_t>(kMaxFusedBands, bands - first);
        std::vector<float> sunlit;
        // Each table is cut by its own stride: one value a band for sun and sky, kSkyCellsPerBand
        // for the directional sky, p for the optics. For the second chunk of a scene with 1000
        // primitives, the optics start at value 32,000.
        auto [top, bottom] = run_energy_balance_transport(
            0, n_samples, static_cast<std::int32_t>(chunk), max_depth, slice(sun_irradiance, first, chunk),
            slice(sky_diffuse_radiance, first, chunk),
            slice(sky_directional, first * kSkyCellsPerBand, chunk * kSkyCellsPerBand), sun_dir_x, sun_dir_y,
            sun_dir_z, two_sided, slice(sw_albedos, first * p, chunk * p), slice(sw_reflectance, first * p, chunk * p),
            slice(sw_back_reflectance, first * p, chunk * p), slice(sw_transmittance, first * p, chunk * p), &sunlit,
            nullptr, true, nullptr, nullptr, ElementShortwaveRule::random_walk, batch_report);
        // The chunk's output is band-major too, so it fits as one contiguous block at first * p.
        std::copy(top.begin(), top.end(), result.top.begin() + static_cast<std::ptrdiff_t>(first * p));
        if (two_sided) std::copy(bottom.begin(), bottom.end(), result.bottom.begin() + static_cast<std::ptrdiff_t>(first * p));
        // The sunlit fraction has one value a primitive and no band axis, so the first chunk's is
        // kept and the later ones are discarded.
        if (first == 0) result.sunlit_fraction = std::move(sunlit);
    }
    return result;
}

}  // namespace vorn::vulkan
