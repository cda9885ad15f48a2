// Turbid leaf reverse ray tracing of caller-given leaf samples: one dispatch of turbid_leaf_rrt.spv over
// every (sample, band, ray).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/workflow_input_checks.h"
#include "module/buffer_checks.h"
#include "vulkan/context.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/scene_manager.h"
#include "vulkan/traced_dispatch.h"

namespace vorn::vulkan {

namespace {

constexpr std::int32_t kMaxRrtBands = 32;
// A directional sky holds 16 * 32 = 512 values per band, so a table for 3 bands must have 1536.
constexpr std::uint64_t kSkyCellsPerBand = 16 * 32;
// Turns the number of (sample, band, ray) items into workgroups, and so has to agree with the
// local size the shader is built with. If it were larger than that size, the last items would not
// be traced.
constexpr std::uint64_t kItemsPerGroup = 64;
constexpr std::uint32_t kMaxGroupsPerDimension = 65535;
// Stands in for the emissivity of instances when the caller gives none, and of primitives the
// scene holds no value for.
constexpr float kDefaultLeafEmissivity = 0.98f;

// The 56-byte push-constant block of turbid_leaf_rrt.spv.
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
};
// Fourteen 4-byte fields: eight integers, the three sun components and three more integers. Adding
// or moving one changes the offsets the shader reads, and this test catches only a change of size,
// not of order.
static_assert(sizeof(TurbidLeafRrtPushConstants) == 56, "turbid_leaf_rrt.spv reads a 56-byte push block");

// The order is relied on in several places. The sizes array lists its entries in this order, the
// shared-usage test and the binding loops use ranges of it, and the downloads step from kTop
// through the next three. A new slot therefore needs a matching entry in sizes at the same place,
// and a look at each of those ranges. The order differs from that of the shader's bindings, where
// the outputs come before the longwave inputs.
enum Slot : std::size_t {
    kVertices,
    kMeshNormals,
    kTriangles,
    kMeshTable,
    kInstanceTable,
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
    std::vector<std::array<float, 4>> packed(values.size() / 3);
    // Whole triples only: the caller has already checked that the length is three times the sample
    // count. The fourth word gives each entry a 16-byte stride.
    for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2], 0.0f};
    return packed;
}

// `values` cut or padded with `fill` to max(1, count) entries.
std::vector<float> fitted(const std::vector<float>& values, std::uint64_t count, float fill) {
    // The copy is cut first and padded afterwards. With count 3 and fill 0, {300} becomes {300, 0,
    // 0}, and a list of five keeps its first three. A count of 0 still yields one fill value, so
    // the buffer made from it is not empty.
    std::vector<float> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(values.size(), count)));
    out.resize(std::max<std::uint64_t>(1, count), fill);
    return out;
}

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// The arrays the program indexes with: offsets, media and instances (ids outside the scene are refused
// before anything reaches the device).
void require_known_ids(const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
                       const std::vector<std::int32_t>& active_medium_offsets,
                       const std::vector<std::int32_t>& active_medium_ids,
                       const std::vector<std::int32_t>& active_instance_ids, std::int64_t media,
                       std::int64_t instances) {
    std::vector<std::uint64_t> offsets(active_medium_offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // a negative offset wraps far past every array and fails the range test
        offsets[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(active_medium_offsets[i]));
    }
    validate_offsets(offsets.data(), offsets.size(), offsets.size(), active_medium_ids.size(),
                     "Vulkan turbid leaf RRT active medium");
    // A sample may carry a negative medium id, while the active list in the next loop may not:
    // each of its entries has to name a medium. Ids count from 0, so with 3 media the highest
    // accepted is 2.
    for (std::int32_t id : medium_ids) {
        if (id >= media) refuse("Vulkan turbid leaf RRT medium_ids must name optical turbid media of the scene or be negative");
    }
    for (std::int32_t id : active_medium_ids) {
        if (id < 0 || id >= media) refuse("Vulkan turbid leaf RRT active_medium_ids must name optical turbid media of the scene");
    }
    backend::require_sample_instances(instance_ids.data(), instance_ids.size(), instances, "instance_ids");
    backend::require_sample_instances(active_instance_ids.data(), active_instance_ids.size(), instances,
                                      "active_instance_ids");
}

}  // namespace

TurbidLeafRrtResult VulkanSceneManager::run_turbid_leaf_rrt_gpu(
    const std::vector<float>& positions, const std::vector<float>& normals, const std::vector<std::int32_t>& medium_ids,
    const std::vector<std::int32_t>& instance_ids, const std::vector<std::int32_t>& active_medium_offsets,
    const std::vector<std::int32_t>& active_medium_ids, const std::vector<std::int32_t>& active_instance_ids,
    std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
    const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
    const std::vector<float>& sky_directional_table, const std::vector<float>& medium_reflectance,
    const std::vector<float>& medium_back_reflectance, const std::vector<float>& medium_transmittance,
    bool thermal_mode, const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity,
    float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    if (!is_built() || !tlas_) throw std::runtime_error("Vulkan: build the scene before turbid leaf reverse transport");
    if (n_bands < 1 || n_bands > kMaxRrtBands) refuse("Vulkan turbid leaf RRT supports 1 to 32 bands");
    if (rays_per_sample < 1) refuse("Vulkan turbid leaf RRT rays_per_sample must be positive");
    if (max_depth < 1) refuse("Vulkan turbid leaf RRT max_depth must be positive");
    // The length of medium_ids sets the sample count, and the other per-sample arrays are held to
    // it.
    const std::uint64_t n = medium_ids.size();
    if (positions.size() != 3 * n || normals.size() != 3 * n || instance_ids.size() != n) {
        refuse("Vulkan turbid leaf RRT sample arrays have inconsistent shapes");
    }
    // No samples gives an empty result once the scene, the counts and the sample shapes have
    // passed; the remaining arguments are then not examined.
    if (n == 0) return {};

    const auto bands = static_cast<std::uint64_t>(n_bands);
    const auto instances = static_cast<std::uint64_t>(description_.num_instances());
    // One more offset than samples, so that each sample's active media lie between its own offset
    // and the next.
    if (active_medium_offsets.size() != n + 1) refuse("Vulkan turbid leaf RRT active_offsets must have [n_samples + 1]");
    if (active_medium_ids.size() != active_instance_ids.size()) {
        refuse("Vulkan turbid leaf RRT active medium/instance id arrays must match");
    }
    // The three optics arrays must have one length, a whole number of rows of n_bands. An empty
    // set passes this test and is refused further down.
    const std::uint64_t optics_length = medium_reflectance.size();
    if (optics_length % bands != 0 || medium_back_reflectance.size() != optics_length ||
        medium_transmittance.size() != optics_length) {
        refuse("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    }
    if (sun_irradiance.size() != bands || sky_diffuse_radiance.size() != bands) {
        refuse("Vulkan turbid leaf RRT sun/sky arrays must match n_bands");
    }
    // Empty means not given and is replaced by defaults later; any other length must match the
    // instances exactly.
    if (!instance_lw_radiance.empty() && instance_lw_radiance.size() != instances) {
        refuse("Vulkan turbid leaf RRT instance_lw_radiance must have [num_instances]");
    }
    if (!instance_emissivity.empty() && instance_emissivity.size() != instances) {
        refuse("Vulkan turbid leaf RRT instance_emissivity must have [num_instances]");
    }
    if (!sky_directional_table.empty() && sky_directional_table.size() != bands * kSkyCellsPerBand) {
        refuse("Vulkan turbid leaf RRT directional sky must have n_bands * 16 * 32");
    }
    backend::require_sample_geometry(positions.data(), normals.data(), n);
    backend::require_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    // Kept for dividing the direction when it is pushed, so the caller need not pass a unit
    // vector.
    const float sun_length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    backend::require_finite_values(sun_irradiance.data(), sun_irradiance.size(), "sun_irradiance");
    backend::require_finite_values(sky_diffuse_radiance.data(), sky_diffuse_radiance.size(), "sky_diffuse_radiance");
    backend::require_finite_values(sky_directional_table.data(), sky_directional_table.size(), "sky_directional_table");

    // Optics rows must cover every medium a path can reach, and every id the program indexes with must
    // name something that exists.
    const backend::OpticalTurbidMediaTable& media_table = description_.optical_turbid_media_table();
    const auto media = static_cast<std::uint64_t>(media_table.media.size());
    const std::uint64_t optics_rows = optics_length / bands;
    // More rows than media are accepted, fewer are not: for 3 media, 2 rows are refused and 4
    // pass. The case of no rows is left to the check after the ray count.
    if (optics_rows > 0 && optics_rows < media) refuse("Vulkan turbid leaf RRT medium optics must be [n_media * n_bands]");
    require_known_ids(medium_ids, instance_ids, active_medium_offsets, active_medium_ids, active_instance_ids,
                      static_cast<std::int64_t>(media), static_cast<std::int64_t>(instances));
    // Counted in 64 bits and then held to what 32 bits can express. For example 1000 samples, 4
    // bands and 256 rays make 1024000 items. As each factor is at least 1, passing this limit also
    // means that the sample, band and ray counts fit the 32-bit push constants.
    const std::uint64_t items = n * bands * static_cast<std::uint64_t>(rays_per_sample);
    if (items > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("Vulkan turbid leaf RRT traces at most 2^32 - 1 rays per call");
    }
    const std::vector<SurfaceMaterial>& materials = description_.materials();
    const std::vector<float>& spectral_params = description_.spectral_params();
    // A scene without materials or spectral values, or a call without optics rows, ends here,
    // before any table is built or buffer touched.
    if (materials.empty() || spectral_params.empty() || optics_rows == 0) {
        throw std::out_of_range("Vulkan: buffer upload is outside allocation");
    }

    const DeviceSceneTables tables = build_device_scene_tables(description_);
    const std::vector<std::array<float, 4>> sample_positions = pack_triples(positions);
    const std::vector<std::array<float, 4>> sample_normals = pack_triples(normals);
    std::vector<backend::OpticalTurbidMedium> media_records = media_table.media;
    // One default record keeps the array from being empty when the scene has no optical media.
    if (media_records.empty()) media_records.push_back(backend::OpticalTurbidMedium{});
    // One entry per material: materials added after the media were set bound no medium.
    std::vector<std::int32_t> material_media = media_table.material_medium_ids;
    // Added entries are -1, meaning no medium, and a scene's existing entries keep their places.
    material_media.resize(std::max<std::size_t>(1, materials.size()), -1);
    // The single 0 only gives the binding some content. The pushed count and flag are taken from
    // the caller's table, so both stay 0 in that case.
    const std::vector<float> directional = sky_directional_table.empty() ? std::vector<float>{0.0f} : sky_directional_table;
    // Absent instance inputs are the tracer's defaults for every instance: no emission, emissivity 0.98.
    const std::vector<float> lw = instance_lw_radiance.empty() ? std::vector<float>(std::max<std::uint64_t>(1, instances), 0.0f)
                                                               : instance_lw_radiance;
    const std::vector<float> emissivity = instance_emissivity.empty()
                                              ? std::vector<float>(std::max<std::uint64_t>(1, instances), kDefaultLeafEmissivity)
                                              : instance_emissivity;
    // A negative primitive count is treated as none before the cast, which would otherwise make it
    // enormous.
    const auto p = static_cast<std::uint64_t>(std::max(description_.n_primitives(), 0));
    const std::vector<float> temperatures = fitted(description_.primitive_temperatures(), p, 0.0f);
    const std::vector<float> primitive_emissivity = fitted(description_.primitive_emissivities(), p, kDefaultLeafEmissivity);

    // Bytes of one output array, a 4-byte float for each band of each sample: 1000 samples and 4
    // bands take 16000. The sunlit array has no band dimension and takes 4 * n.
    const std::uint64_t tally = 4 * bands * n;
    // Listed in the order of Slot, as the loop below uses the same index for the size and the
    // buffer. Two swapped entries would still compile but could leave a buffer too small for its
    // upload.
    const std::uint64_t sizes[TurbidLeafRrtResources::kSlots] = {
        bytes_of(tables.vertices), bytes_of(tables.normals), bytes_of(tables.triangles), bytes_of(tables.meshes),
        bytes_of(tables.instances), bytes_of(tables.materials), bytes_of(spectral_params), bytes_of(media_records),
        bytes_of(material_media), bytes_of(sample_positions), bytes_of(sample_normals), bytes_of(medium_ids),
        bytes_of(instance_ids), bytes_of(active_medium_offsets), bytes_of(active_medium_ids),
        bytes_of(active_instance_ids), bytes_of(medium_reflectance), bytes_of(medium_back_reflectance),
        bytes_of(medium_transmittance), bytes_of(sun_irradiance), bytes_of(sky_diffuse_radiance), bytes_of(directional),
        bytes_of(lw), bytes_of(emissivity), bytes_of(temperatures), bytes_of(primitive_emissivity), tally, tally, tally,
        tally, 4 * n};
    // Tested before any buffer is grown, so an oversized call leaves the kept buffers as they
    // were. It also guarantees that cutting a binding to the device's range loses none of this
    // call's data.
    require_storage_ranges(*context_, sizes, "Vulkan turbid leaf RRT arrays exceed the device's storage-buffer range");
    // Made on the first call and kept, so later calls reuse the buffers. A buffer may therefore be
    // larger than this call's array and still hold older values past its end.
    if (!turbid_leaf_rrt_resources_) turbid_leaf_rrt_resources_ = std::make_unique<TurbidLeafRrtResources>();
    auto& slots = turbid_leaf_rrt_resources_->slots;
    for (std::size_t i = 0; i < TurbidLeafRrtResources::kSlots; ++i) {
        // The scene, optics and longwave slots are shared with the resident-sample entry point, which
        // copies into them: they carry the transfer usages too, so neither caller meets a buffer made
        // without them.
        const bool shared = i <= kMaterialMedia || (i >= kReflectance && i <= kPrimitiveEmissivity);
        const VkBufferUsageFlags usage = shared ? kGrowUsage : VkBufferUsageFlags{VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
        ensure_buffer_capacity(slots[i], context_, sizes[i], usage);
    }

    upload_all(*slots[kVertices], tables.vertices);
    upload_all(*slots[kMeshNormals], tables.normals);
    upload_all(*slots[kTriangles], tables.triangles);
    upload_all(*slots[kMeshTable], tables.meshes);
    upload_all(*slots[kInstanceTable], tables.instances);
    upload_all(*slots[kMaterialTable], tables.materials);
    // Zeros after the table up to the bound range: a material that reads past the table reads 0 there,
    // as on the CPU, and the program bounds its reads by the bound range.
    std::vector<float> spectral(std::min(slots[kSpectralTable]->size(), context_->max_storage_buffer_range()) / 4, 0.0f);
    // The copy fits, since the buffer has room for the table and the table has passed the range
    // check. If a table of 1000 floats sits in a buffer of 8192 bytes, 2048 floats are uploaded,
    // the last 1048 of them zero. Uploading only the table would leave values of an earlier,
    // longer one behind it.
    std::copy(spectral_params.begin(), spectral_params.end(), spectral.begin());
    upload_all(*slots[kSpectralTable], spectral);
    upload_all(*slots[kMedia], media_records);
    upload_all(*slots[kMaterialMedia], material_media);
    upload_all(*slots[kPositions], sample_positions);
    upload_all(*slots[kSampleNormals], sample_normals);
    upload_all(*slots[kMediumIds], medium_ids);
    upload_all(*slots[kInstanceIds], instance_ids);
    upload_all(*slots[kActiveOffsets], active_medium_offsets);
    upload_all(*slots[kActiveMediumIds], active_medium_ids);
    upload_all(*slots[kActiveInstanceIds], active_instance_ids);
    upload_all(*slots[kReflectance], medium_reflectance);
    upload_all(*slots[kBackReflectance], medium_back_reflectance);
    upload_all(*slots[kTransmittance], medium_transmittance);
    upload_all(*slots[kSun], sun_irradiance);
    upload_all(*slots[kSky], sky_diffuse_radiance);
    upload_all(*slots[kDirectionalSky], directional);
    upload_all(*slots[kInstanceLongwave], lw);
    upload_all(*slots[kInstanceEmissivity], emissivity);
    upload_all(*slots[kPrimitiveTemperature], temperatures);
    upload_all(*slots[kPrimitiveEmissivity], primitive_emissivity);
    const std::vector<float> zeros(bands * n, 0.0f);
    // The output buffers outlive the call, so they are cleared here; otherwise totals from an
    // earlier run could still be in them when the program starts.
    for (Slot output : {kTop, kBottom, kDirectTop, kDirectBottom}) upload_all(*slots[output], zeros);
    // The zeros hold bands * n floats, and there is at least one band, so the first n are
    // available for this smaller array.
    slots[kSunlit]->upload(zeros.data(), 4 * n);

    const ComputePipeline& pipeline = workflow_pipeline(WorkflowPipeline::turbid_leaf_rrt);
    // The pool must offer exactly as many storage buffers as there are slots; a new slot changes
    // this 31 too. The guard lives to the end of the method and so past the submission.
    const TracedDescriptorSet descriptors(context_->device(), pipeline.set_layout, 31, "turbid leaf rrt");
    // Bindings 1 to 31 in the program's order: scene tables, samples, optics and sky, the outputs, then
    // the longwave inputs.
    std::vector<const Buffer*> bound;
    // Position in this list decides the binding. The slots up to kDirectionalSky take 1 to 22, the
    // outputs 23 to 27 and the longwave inputs 28 to 31. Reordering the three loops would hand the
    // shader the wrong arrays without any error from the code here.
    for (std::size_t slot = kVertices; slot <= kDirectionalSky; ++slot) bound.push_back(slots[slot].get());
    for (std::size_t slot = kTop; slot <= kSunlit; ++slot) bound.push_back(slots[slot].get());
    for (std::size_t slot = kInstanceLongwave; slot <= kPrimitiveEmissivity; ++slot) bound.push_back(slots[slot].get());
    descriptors.write(tlas_->handle, bound, context_->max_storage_buffer_range());

    // Rounding to groups of 64 turns 1024000 items into 16000 groups, which fits one dimension. A
    // count above 65535 has to be spread over x and y.
    const SplitDispatch dispatch = split_dispatch(workgroups(items, kItemsPerGroup), kMaxGroupsPerDimension);
    TurbidLeafRrtPushConstants push{};
    push.n_samples = static_cast<std::uint32_t>(n);
    push.n_bands = static_cast<std::uint32_t>(bands);
    push.rays_per_sample = static_cast<std::uint32_t>(rays_per_sample);
    push.max_depth = static_cast<std::uint32_t>(max_depth);
    // This is the number of optics rows given, which may be larger than the number of media in the
    // scene.
    push.n_media = static_cast<std::uint32_t>(optics_rows);
    push.n_materials = static_cast<std::uint32_t>(materials.size());
    push.directional_count = static_cast<std::uint32_t>(sky_directional_table.size());
    push.directional = sky_directional_table.empty() ? 0u : 1u;
    push.sun[0] = sun_dir_x / sun_length;
    push.sun[1] = sun_dir_y / sun_length;
    push.sun[2] = sun_dir_z / sun_length;
    // The width of the split goes along with the dispatch, and has to be the same x that is
    // submitted below.
    push.groups_x = dispatch.x;
    push.thermal_mode = thermal_mode ? 1u : 0u;
    // The seed is the same for each call, so it adds no variation between two calls with equal
    // inputs.
    push.seed = 0;

    // The barrier makes the output writes visible to the host, which the downloads below depend
    // on.
    submit_traced_dispatch(*context_, pipeline, descriptors.set(), &push, sizeof(push), dispatch,
                           BarrierKind::compute_to_host);

    TurbidLeafRrtResult result;
    std::vector<float>* outputs[] = {&result.top, &result.bottom, &result.direct_top, &result.direct_bottom};
    // kTop + k walks through top, bottom, direct top and direct bottom, so the outputs array must
    // keep the order of those four slots. Each vector is sized first, because the download writes
    // tally bytes straight into its storage.
    for (std::size_t k = 0; k < 4; ++k) {
        outputs[k]->resize(bands * n);
        slots[kTop + k]->download(outputs[k]->data(), tally);
    }
    result.sunlit_probability.resize(n);
    slots[kSunlit]->download(result.sunlit_probability.data(), 4 * n);
    return result;
}

}  // namespace vorn::vulkan
