// Element energy-balance transport: one dispatch of energy_balance.spv over every primitive of the scene
// for up to 32 bands, with the single-band and the multiband wrappers on top of it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/element_paths.h"
#include "core/scene_checks.h"
#include "core/scene_tables.h"
#include "core/workflow_input_checks.h"
#include "vulkan/compute_job.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

namespace {

// Signed to compare directly with n_bands. The transport refuses more bands than this; the
// multiband wrapper splits them into several calls.
constexpr std::int32_t kMaxFusedBands = 32;
// One band's directional sky holds 512 values, band after band, so a table for 3 bands has 1536.
constexpr std::uint64_t kSkyCellsPerBand = 16 * 32;
// The smallest group count per dimension that Vulkan lets a device support, so a dispatch split by
// it is within the limit on any device.
constexpr std::uint32_t kMaxGroupsPerDimension = 65535;

// The 68-byte push-constant block of energy_balance.spv.
struct EnergyBalancePushConstants {
    // Seventeen 4-byte words without padding make the 68 bytes. Order and types are a contract
    // with the program: a field added or moved here has to change there too.
    std::uint32_t primitive_count;
    std::int32_t n_samples;
    std::int32_t n_bands;
    // 0 is shortwave, 1 is longwave.
    std::int32_t band_type;
    std::uint32_t two_sided;
    std::int32_t repetitions;
    std::uint32_t shortwave_rule;  // ElementShortwaveRule
    std::uint32_t groups_x;
    // Unit vector; the transport divides the caller's direction by its length.
    float sun[3];
    float scene_x_size;
    float scene_y_size;
    // Used as a flag, 1 or 0, like directional_sky below.
    float sun_present;
    float directional_sky;
    float max_depth;
    std::uint32_t primitive_overrides;  // kPrimitiveTemperatures | kPrimitiveEmissivities of those set
};
static_assert(sizeof(EnergyBalancePushConstants) == 68, "energy_balance.spv reads a 68-byte push block");
// Bits that combine: 3 means both temperatures and emissivities are overridden per primitive.
constexpr std::uint32_t kPrimitiveTemperatures = 1u;
constexpr std::uint32_t kPrimitiveEmissivities = 2u;

// Indexes the persistent buffers. The `sizes` array of the transport lists its byte counts in this
// same order, so a slot inserted here needs its size at the same place there, and kSlots must
// match. The order is independent of the binding numbers, because the job binds by name.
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

void upload_floats(Buffer& buffer, const std::vector<float>& values) {
    buffer.upload(values.data(), sizeof(float) * values.size());
}

// Writes zeros from the host, which clears a reused buffer as well as a new one.
void upload_zeros(Buffer& buffer, std::uint64_t count) {
    const std::vector<float> zeros(count, 0.0f);
    upload_floats(buffer, zeros);
}

// Values first .. first + count - 1 of `values`, or nothing for an empty array.
std::vector<float> slice(const std::vector<float>& values, std::uint64_t first, std::uint64_t count) {
    // An empty table means "not given" to the transport, so it has to stay empty in every chunk
    // instead of being cut at offsets it does not have.
    if (values.empty()) return {};
    return {values.begin() + static_cast<std::ptrdiff_t>(first),
            values.begin() + static_cast<std::ptrdiff_t>(first + count)};
}

}  // namespace

// Checks the input, builds the host tables, uploads them into buffers kept by the manager, binds
// those by name and runs one dispatch. Per-band tables hold all primitives of band 0, then those
// of band 1, and so on. The results come back as host vectors (top, bottom), or stay on the device
// when `device_outputs` is given, in which case the returned pair is empty.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_transport(
    std::int32_t band_type, std::int32_t n_samples, std::int32_t n_bands, std::int32_t max_depth,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
    const std::vector<float>& sky_directional, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
    const std::vector<float>& albedos, const std::vector<float>& reflectance,
    const std::vector<float>& back_reflectance, const std::vector<float>& transmittance,
    std::vector<float>* sunlit_fraction_out, EnergyBalanceDeviceOutputs* device_outputs, bool upload_scene_thermal,
    const Buffer* resident_temperatures, const Buffer* resident_emissivities, ElementShortwaveRule shortwave_rule) {
    if (!is_built() || !tlas_) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    if (band_type != 0 && band_type != 1) throw std::invalid_argument("Vulkan energy balance band_type must be 0 or 1");
    if (n_samples < 1) throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    if (max_depth < 1) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    if (n_bands < 1 || n_bands > kMaxFusedBands) {
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    }
    const auto bands = static_cast<std::uint64_t>(n_bands);
    if (sun_irradiance.size() != bands || sky_radiance.size() != bands) {
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    }
    if (!sky_directional.empty() && sky_directional.size() != bands * kSkyCellsPerBand) {
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    }

    const std::int32_t primitive_count = description_.n_primitives();
    // Comes after the argument checks, so bad arguments throw for an empty scene too. Returning
    // here also keeps p above zero for the buffer sizes and the dispatch below.
    if (primitive_count <= 0) {
        if (sunlit_fraction_out != nullptr) sunlit_fraction_out->clear();
        return {};
    }
    const auto p = static_cast<std::uint64_t>(primitive_count);
    // Length of every per-band table. With 3 bands and 100 primitives it is 300, and band 2 starts
    // at index 200.
    const std::uint64_t count = bands * p;
    if (!albedos.empty() && albedos.size() != count) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    // Tests values; the lengths of the split optics are tested further down, once the defaults for
    // empty tables are chosen.
    backend::require_tables_in({{albedos, "sw_albedos"},
                                {reflectance, "sw_reflectance"},
                                {back_reflectance, "sw_back_reflectance"},
                                {transmittance, "sw_transmittance"}},
                               core::kFractionRange);
    // Has to precede the division by sun_length. It applies to longwave calls as well, so they too
    // must pass a non-zero direction.
    backend::require_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z, "Vulkan energy balance sun direction must be non-zero");
    const float sun_length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    // The shortwave traces the faces' shadow rays for their sunlit fraction when asked, else for a shining sun.
    if (band_type == 0 && (sunlit_fraction_out != nullptr || backend::sun_shines(sun_irradiance.data(), bands))) {
        backend::require_sun_ray_repetitions(description_, core::Vec3{sun_dir_x, sun_dir_y, sun_dir_z}, min_height(),
                                             max_height());
    }

    // 64 bytes per primitive: the three world-space corners, each x, y, z, 0, and the unit normal with the
    // temperature of the primitive's material (0 without one), which longwave surfaces without a
    // temperature override emit at.
    const std::vector<PrimitiveRecord> table = description_.build_primitive_table();
    const std::vector<SurfaceMaterial>& materials = description_.materials();
    std::vector<float> primitives(16 * table.size(), 0.0f);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Primitive i owns floats 16i to 16i + 15: for i = 2 these are 32 to 47, with the
        // temperature at 47. The three-float copies leave the fourth word of each corner at the
        // zero it was created with.
        float* out = &primitives[16 * i];
        std::memcpy(out, table[i].vertex0, 3 * sizeof(float));
        std::memcpy(out + 4, table[i].vertex1, 3 * sizeof(float));
        std::memcpy(out + 8, table[i].vertex2, 3 * sizeof(float));
        std::memcpy(out + 12, table[i].normal, 3 * sizeof(float));
        const std::int32_t m = table[i].material_id;
        if (m >= 0 && static_cast<std::size_t>(m) < materials.size()) out[15] = materials[static_cast<std::size_t>(m)].params[2];
    }
    std::vector<std::int32_t> instance_offsets = description_.get_instance_primitive_offsets();
    instance_offsets.pop_back();  // one running sum per instance

    // The scene's own vectors stay in reach beside the expanded tables, because whether they are
    // empty later decides the override bits in the push block.
    const std::vector<float>& scene_temperatures = description_.primitive_temperatures();
    const std::vector<float>& scene_emissivities = description_.primitive_emissivities();
    const std::vector<float> temperatures = backend::primitive_override_table(scene_temperatures, p);
    const std::vector<float> emissivities = backend::primitive_override_table(scene_emissivities, p);

    // Fallbacks run in a chain: missing albedos are 0, a missing front reflectance is the albedo,
    // a missing back reflectance is the front one, and missing transmittance is 0. With albedos of
    // 0.3 alone, both faces reflect 0.3 and nothing is transmitted. `front` and `back` may refer
    // to `albedo_values`, which therefore has to live until the uploads.
    const std::vector<float> albedo_values = albedos.empty() ? std::vector<float>(count, 0.0f) : albedos;
    const std::vector<float>& front = reflectance.empty() ? albedo_values : reflectance;
    const std::vector<float>& back = back_reflectance.empty() ? front : back_reflectance;
    const std::vector<float> transmit = transmittance.empty() ? std::vector<float>(count, 0.0f) : transmittance;
    // Must precede the uploads, whose byte counts come from these vectors while the buffers are
    // sized from `count`.
    if (front.size() != count || back.size() != count || transmit.size() != count) {
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");
    }

    // Bytes per slot, in Slot order. For 2 bands and 1000 primitives the primitive table takes
    // 64000 bytes and the top output 8000. The directional sky gets at least one float because a
    // Vulkan buffer cannot have size zero.
    const std::uint64_t sizes[EnergyBalanceResources::kSlots] = {
        64 * p, 4 * instance_offsets.size(), 4 * p, 4 * p, 4 * count, 4 * bands, 4 * bands,
        4 * std::max<std::uint64_t>(1, sky_directional.size()), 4 * count, 4 * count, 4 * count, 4 * count,
        4 * count, 4 * p};
    // Every array the program reads lies within what one descriptor can bind.
    require_storage_ranges(*context_, sizes, "Vulkan energy balance arrays exceed the device's storage-buffer range");
    // The buffers belong to the manager and outlive this call and its job, which is what lets
    // `device_outputs` hand out pointers to them.
    if (!energy_balance_resources_) energy_balance_resources_ = std::make_unique<EnergyBalanceResources>();
    auto& slots = energy_balance_resources_->slots;
    for (std::size_t i = 0; i < EnergyBalanceResources::kSlots; ++i) {
        ensure_buffer_capacity(slots[i], context_, sizes[i], VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    }
    // A larger buffer is accepted; it needs at least one float per primitive.
    if (resident_temperatures != nullptr && resident_temperatures->size() < 4 * p) {
        throw std::invalid_argument("Vulkan resident primitive temperature buffer is too small");
    }
    if (resident_emissivities != nullptr && resident_emissivities->size() < 4 * p) {
        throw std::invalid_argument("Vulkan resident primitive emissivity buffer is too small");
    }

    slots[kPrimitives]->upload(primitives.data(), sizeof(float) * primitives.size());
    slots[kInstanceOffsets]->upload(instance_offsets.data(), sizeof(std::int32_t) * instance_offsets.size());
    // Whichever scene buffer is bound holds this call's values, also when the caller asked for no
    // upload of the scene's values but brought no resident buffer in its place.
    static_cast<void>(upload_scene_thermal);
    // With a resident buffer the slot is neither written nor bound, so it may keep values of an
    // earlier call.
    if (resident_temperatures == nullptr) upload_floats(*slots[kTemperatures], temperatures);
    if (resident_emissivities == nullptr) upload_floats(*slots[kEmissivities], emissivities);
    upload_floats(*slots[kAlbedos], albedo_values);
    upload_floats(*slots[kSunIrradiance], sun_irradiance);
    upload_floats(*slots[kSkyRadiance], sky_radiance);
    if (sky_directional.empty()) {
        // One zero fills the binding, which needs a buffer even without a table;
        // push.directional_sky is then 0.
        upload_zeros(*slots[kDirectionalSky], 1);
    } else {
        upload_floats(*slots[kDirectionalSky], sky_directional);
    }
    upload_floats(*slots[kReflectance], front);
    upload_floats(*slots[kBackReflectance], back);
    upload_floats(*slots[kTransmittance], transmit);
    // The slots still hold the results of an earlier call. Clearing them makes an entry the
    // program leaves unwritten read back as 0.
    upload_zeros(*slots[kTop], count);
    upload_zeros(*slots[kBottom], count);
    upload_zeros(*slots[kSunlitFraction], p);

    const ComputePipeline& pipeline = workflow_pipeline(WorkflowPipeline::energy_balance);
    // References, not copies: the same buffers are bound below and their addresses go into
    // `device_outputs`.
    const Buffer& temperature_buffer =
        resident_temperatures != nullptr ? *resident_temperatures : *slots[kTemperatures];
    const Buffer& emissivity_buffer =
        resident_emissivities != nullptr ? *resident_emissivities : *slots[kEmissivities];
    // The job borrows the slot buffers and owns just the four-byte media buffer. Rows are matched
    // by name, so their order here is free, but each name must be one the pipeline knows.
    const ComputeJob job(*context_, pipeline, "energy balance",
                         {bind("Primitives", *slots[kPrimitives]),
                          bind("InstanceOffsets", *slots[kInstanceOffsets]),
                          bind("Temperatures", temperature_buffer),
                          bind("Emissivities", emissivity_buffer),
                          bind("Albedos", *slots[kAlbedos]),
                          bind("SunIrradiance", *slots[kSunIrradiance]),
                          bind("SkyRadiance", *slots[kSkyRadiance]),
                          bind("TopOutput", *slots[kTop]),
                          bind("BottomOutput", *slots[kBottom]),
                          bind("VornSpectralTable", *slots[kDirectionalSky]),
                          bind("Reflectance", *slots[kReflectance]),
                          bind("BackReflectance", *slots[kBackReflectance]),
                          bind("Transmittance", *slots[kTransmittance]),
                          bind("SunlitOutput", *slots[kSunlitFraction]),
                          zeros("VornOpticalMedia", 4)},  // read only on Turbid steps this program never takes
                         tlas_->handle);

    // Spreads the primitives over two dimensions: 100000 of them do not fit into 65535 groups
    // along x and need y as well. The program receives the x count as groups_x.
    const SplitDispatch dispatch = split_dispatch(p, kMaxGroupsPerDimension);
    EnergyBalancePushConstants push{};
    push.primitive_count = static_cast<std::uint32_t>(p);
    push.n_samples = n_samples;
    push.n_bands = n_bands;
    push.band_type = band_type;
    push.two_sided = two_sided ? 1u : 0u;
    const RepetitiveConfig& tiling = description_.repetitive();
    // A negative repetition count is treated as none.
    push.repetitions = std::max(tiling.num_repetitions, 0);
    push.shortwave_rule = static_cast<std::uint32_t>(shortwave_rule);
    push.groups_x = dispatch.x;
    // A direction of (0, 3, 4) has length 5 and is pushed as (0, 0.6, 0.8).
    push.sun[0] = sun_dir_x / sun_length;
    push.sun[1] = sun_dir_y / sun_length;
    push.sun[2] = sun_dir_z / sun_length;
    push.scene_x_size = tiling.scene_x_size;
    push.scene_y_size = tiling.scene_y_size;
    // A bit is set when either a resident buffer or values of the scene stand behind the binding.
    // Without the temperature bit, longwave emission uses the material temperature stored in the
    // primitive table.
    push.primitive_overrides =
        (resident_temperatures != nullptr || !scene_temperatures.empty() ? kPrimitiveTemperatures : 0u) |
        (resident_emissivities != nullptr || !scene_emissivities.empty() ? kPrimitiveEmissivities : 0u);
    // One band with positive irradiance is enough.
    push.sun_present = std::any_of(sun_irradiance.begin(), sun_irradiance.end(), [](float e) { return e > 0.0f; })
                           ? 1.0f
                           : 0.0f;
    push.directional_sky = sky_directional.empty() ? 0.0f : 1.0f;
    push.max_depth = static_cast<float>(max_depth);

    const bool stay_on_device = device_outputs != nullptr;
    // The barrier has to fit the next reader: a later dispatch when the results stay on the
    // device, the host when they are read back below.
    job.dispatch(dispatch, push_bytes(push),
                 stay_on_device ? BarrierKind::compute_to_compute : BarrierKind::compute_to_host);

    // The pointers are borrowed. The next transport call clears and rewrites the same output
    // slots, so a caller has to use the results before that. The sunlit fraction is not read back
    // on this path.
    if (stay_on_device) {
        *device_outputs = {slots[kTop].get(), slots[kBottom].get(), &temperature_buffer, &emissivity_buffer};
        return {};
    }
    std::pair<std::vector<float>, std::vector<float>> result;
    result.first = job.read<float>("TopOutput", count);
    // Stays empty for one-sided surfaces.
    if (two_sided) result.second = job.read<float>("BottomOutput", count);
    if (sunlit_fraction_out != nullptr) *sunlit_fraction_out = job.read<float>("SunlitOutput", p);
    return result;
}

// Runs the transport for one band and a depth of 1 with the one_reflection rule. The scalars
// become one-element vectors, and since no split optics are passed, the albedos serve both faces.
std::pair<std::vector<float>, std::vector<float>> VulkanSceneManager::run_energy_balance_gpu(
    std::int32_t band_type, std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
    float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
    const std::vector<float>& sw_albedos) {
    // All three values must be in range, including the sky radiance that the chosen band type does
    // not use.
    backend::require_value_in(sun_irradiance, core::kFluxRange, "sun_irradiance");
    backend::require_value_in(sky_diffuse_radiance, core::kFluxRange, "sky_diffuse_radiance");
    backend::require_value_in(sky_lw_radiance, core::kFluxRange, "sky_lw_radiance");
    const std::vector<float> sun{sun_irradiance};
    const std::vector<float> sky{band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance};
    return run_energy_balance_transport(band_type, n_samples, 1, 1, sun, sky, {}, sun_dir_x, sun_dir_y, sun_dir_z,
                                        two_sided, sw_albedos, {}, {}, {}, nullptr, nullptr, true, nullptr, nullptr,
                                        ElementShortwaveRule::one_reflection);
}

// Shortwave transport for any positive number of bands. Up to 32 go through in one call; more are
// cut into chunks whose results are joined band after band. The sizes are checked here against the
// full band count, because the slices are taken at offsets that assume complete tables.
ElementRadiationResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional, float sun_dir_x,
    float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    if (n_bands <= 0) throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    if (max_depth <= 0) throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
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
    // Clamped before the cast, as a negative count would become a huge unsigned one.
    const auto p = static_cast<std::uint64_t>(std::max(description_.n_primitives(), 0));
    const std::uint64_t count = bands * p;
    if (!sw_albedos.empty() && sw_albedos.size() != count) {
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    }
    // Split optics come all together or not at all. The transport itself would fill in a missing
    // table, but a partial set is refused here.
    const bool no_split = sw_reflectance.empty() && sw_back_reflectance.empty() && sw_transmittance.empty();
    const bool full_split =
        sw_reflectance.size() == count && sw_back_reflectance.size() == count && sw_transmittance.size() == count;
    if (!no_split && !full_split) {
        throw std::invalid_argument("Vulkan split optics must have bands * n_primitives values");
    }

    ElementRadiationResult result;
    if (n_bands <= kMaxFusedBands) {
        auto [top, bottom] = run_energy_balance_transport(
            0, n_samples, n_bands, max_depth, sun_irradiance, sky_diffuse_radiance, sky_directional, sun_dir_x,
            sun_dir_y, sun_dir_z, two_sided, sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance,
            &result.sunlit_fraction, nullptr, true, nullptr, nullptr);
        result.top = std::move(top);
        result.bottom = std::move(bottom);
        return result;
    }

    // Full size up front, so that each chunk can be copied to its own place.
    result.top.assign(count, 0.0f);
    if (two_sided) result.bottom.assign(count, 0.0f);
    // 70 bands run as chunks of 32, 32 and 6, starting at bands 0, 32 and 64.
    for (std::uint64_t first = 0; first < bands; first += kMaxFusedBands) {
        const std::uint64_t chunk = std::min<std::uint64_t>(kMaxFusedBands, bands - first);
        std::vector<float> sunlit;
        // Each table is cut by its own stride per band: 1 for sun and sky, 512 for the directional
        // sky, p for the optics. For the chunk at band 32 with 100 primitives, the directional sky
        // starts at value 16384 and the albedos at 3200.
        auto [top, bottom] = run_energy_balance_transport(
            0, n_samples, static_cast<std::int32_t>(chunk), max_depth, slice(sun_irradiance, first, chunk),
            slice(sky_diffuse_radiance, first, chunk),
            slice(sky_directional, first * kSkyCellsPerBand, chunk * kSkyCellsPerBand), sun_dir_x, sun_dir_y,
            sun_dir_z, two_sided, slice(sw_albedos, first * p, chunk * p), slice(sw_reflectance, first * p, chunk * p),
            slice(sw_back_reflectance, first * p, chunk * p), slice(sw_transmittance, first * p, chunk * p), &sunlit,
            nullptr, true, nullptr, nullptr);
        std::copy(top.begin(), top.end(), result.top.begin() + static_cast<std::ptrdiff_t>(first * p));
        if (two_sided) std::copy(bottom.begin(), bottom.end(), result.bottom.begin() + static_cast<std::ptrdiff_t>(first * p));
        // The fraction has one value per primitive, not per band, so there is nothing to join and
        // the first chunk's values are kept.
        if (first == 0) result.sunlit_fraction = std::move(sunlit);
    }
    return result;
}

}  // namespace vorn::vulkan
