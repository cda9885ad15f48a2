// The passive and active microwave workflows of the simulator: per pixel of the scene's sensor,
// __raygen__passive_mw or __raygen__active_mw trace the path of microwave/microwave_path.h over the
// request's material records. Both share every buffer; only the pipeline, its raygen record and the
// labels differ.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "optix/checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/microwave.h"
#include "optix/optix_api/loader.h"
#include "optix/sbt_records.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"

namespace vorn {

using optix::DeviceMemory;
using optix::function_table;
using optix::optix_check;

namespace {

// Turns a microwave request into a single OptiX launch and returns the film as a flat vector of
// floats. run_microwave drives the work: it checks the request, builds pipelines on first use,
// rebuilds the shader binding table from the scene, prepares path buffers and material tables,
// then launches, waits and downloads. The active run extends the passive one, since its pipeline
// borrows the passive miss and hit groups and its binding table starts as a copy, so the passive
// parts have to be built first. Device buffers are members that outlive the call, and the sizes
// stored beside them decide whether the next run can reuse them.
constexpr std::size_t kMicrowaveRecordBytes = sizeof(MicrowaveLaunchParams);  // the microwave programs' "params"

// Both tables below fill these members by position. As each member is a plain string, the compiler
// accepts swapped entries and turns a missing last entry into a null label, so a member added or
// moved here must be added or moved in both tables too.
struct MicrowaveLabels {
    const char *film, *hits, *rngs, *rngs_up, *film_zero;
    const char *mueller, *cosine, *azimuth, *mueller_up, *cosine_up, *azimuth_up, *specular, *specular_up;
    const char *materials, *materials_up, *map, *map_up, *params, *params_up;
    const char *launch, *sync, *download;
};

// The three lookup tables list their allocation names first and their upload names after them,
// unlike the pairs further on: the sixth string, "mw mueller lut", is mueller, and its upload name
// is the ninth, "mw lut up".
constexpr MicrowaveLabels kPassiveLabels{
    "mw film",        "mw hits",      "mw rngs",   "mw rngs up",      "mw film zero", "mw mueller lut",
    "mw cdf cts",     "mw cdf dphi",  "mw lut up", "mw cct up",       "mw cph up",    "mw specular lut",
    "mw specular up", "mw mats",      "mw mats up", "mw map",         "mw map up",    "mw params",
    "mw params up",   "launch mw",    "sync mw",   "download mw"};

// The buffers are shared by both workflows and take a label only when allocated, so a passive run
// that reuses the film of an earlier active run works on memory allocated under the active name.
constexpr MicrowaveLabels kActiveLabels{"mw active film",
                                        "mw active hits",
                                        "mw active rngs",
                                        "mw active rngs up",
                                        "mw active film zero",
                                        "mw active lut M",
                                        "mw active lut Cct",
                                        "mw active lut Cph",
                                        "mw active lut M up",
                                        "mw active lut Cct up",
                                        "mw active lut Cph up",
                                        "mw active specular lut",
                                        "mw active specular up",
                                        "mw active mats",
                                        "mw active mats up",
                                        "mw active map",
                                        "mw active map up",
                                        "mw active params",
                                        "mw active params up",
                                        "launch mw active",
                                        "sync mw active",
                                        "download mw active"};

// Allocates and uploads `values` floats of `table` into `buffer`; returns its device address.
std::uint64_t upload_table(DeviceMemory& buffer, const std::vector<float>& table, std::uint64_t values,
                           const char* allocation_label, const char* upload_label) {
    // The count comes from the caller and not from the vector, so the table must hold at least
    // that many floats or the upload reads past its end. 1000 values take 4000 bytes. The returned
    // address holds only while the buffer keeps this allocation.
    buffer.allocate(values * sizeof(float), allocation_label);
    buffer.upload(table.data(), values * sizeof(float), upload_label);
    return buffer.pointer();
}

}  // namespace

// Builds the passive pipeline once per simulator. The flag is set after the build has returned, so
// a build that throws leaves it false and the next call tries again.
void Simulator::create_microwave_pipeline() {
    ensure_main_pipeline();
    if (mw_created_) return;
    // The steps follow the handles: groups need their modules, and the pipeline needs its groups.
    // The handles listed after the lambda run the other way, with the pipeline first and the
    // modules last.
    optix::create_or_release(
        [this] {
            module_raygen_passive_.adopt(
                create_module(read_ptx("raygen_passive"), "raygen_passive", kMicrowaveRecordBytes));
            module_closesthit_mw_.adopt(
                create_module(read_ptx("closesthit_mw"), "closesthit_mw", kMicrowaveRecordBytes));
            module_miss_mw_.adopt(create_module(read_ptx("miss_mw"), "miss_mw", kMicrowaveRecordBytes));
            pg_raygen_mw_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_passive_.get(),
                                             "__raygen__passive_mw", "pg_raygen_mw"));
            pg_miss_mw_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_mw_.get(), "__miss__mw_radiance",
                                           "pg_miss_mw"));
            pg_hit_mw_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_mw_.get(),
                                          "__closesthit__mw_radiance", "pg_hit_mw"));
            // These three groups are the ones build_microwave_sbt packs record headers for; a
            // group added here needs a matching record there.
            pipeline_mw_.adopt(create_pipeline({pg_raygen_mw_.get(), pg_miss_mw_.get(), pg_hit_mw_.get()}, 2,
                                               "pipeline_mw", "stack_mw", kMicrowaveRecordBytes));
        },
        pipeline_mw_, pg_raygen_mw_, pg_miss_mw_, pg_hit_mw_, module_raygen_passive_, module_closesthit_mw_,
        module_miss_mw_);
    mw_created_ = true;
}

// Adds only a raygen module, its group and a pipeline. The passive pipeline is made first because
// its miss and hit groups are linked in here; they stay out of the handle list below since the
// passive pipeline still uses them.
void Simulator::create_active_microwave_pipeline() {
    if (mw_active_created_) return;
    create_microwave_pipeline();
    optix::create_or_release(
        [this] {
            module_raygen_active_.adopt(
                create_module(read_ptx("raygen_active"), "raygen_active", kMicrowaveRecordBytes));
            pg_raygen_mw_active_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_active_.get(),
                                                    "__raygen__active_mw", "pg_raygen_mw_active"));
            pipeline_mw_active_.adopt(create_pipeline({pg_raygen_mw_active_.get(), pg_miss_mw_.get(),
                                                       pg_hit_mw_.get()},
                                                      2, "pipeline_mw_active", "stack_mw_active",
                                                      kMicrowaveRecordBytes));
        },
        pipeline_mw_active_, pg_raygen_mw_active_, module_raygen_active_);
    mw_active_created_ = true;
}

// Runs before each launch because the hit records carry the mesh data of the scene passed in. It
// needs the passive program groups, so create_microwave_pipeline comes first. The table stores
// bare device addresses, so the three record buffers must stay allocated until the launch has
// finished.
void Simulator::build_microwave_sbt(SceneManager& scene) {
    const std::vector<optix::HitGroupData> meshes = scene.hit_group_data();
    for (DeviceMemory* buffer : {&sbt_rg_mw_, &sbt_miss_mw_, &sbt_hg_mw_}) buffer->release();
    const CUdeviceptr raygen = upload_raygen_record(sbt_rg_mw_, pg_raygen_mw_.get(), "sbt rg mw", "sbt rg mw up");
    const std::vector<optix::MissSbtRecord> misses = {optix::make_miss_record(pack_header(pg_miss_mw_.get()), true)};
    sbt_miss_mw_.replace(misses, "sbt miss mw", "sbt miss mw up");
    // A single header serves all the mesh records, as there is one microwave hit program.
    const std::vector<optix::HitGroupSbtRecord> hits =
        optix::make_single_program_records(pack_header(pg_hit_mw_.get()), meshes);
    sbt_hg_mw_.replace(hits, "sbt hg mw", "sbt hg mw up");

    // Clearing the table drops the addresses of the previous build and leaves the exception and
    // callable entries at zero, which OptiX takes as absent.
    std::memset(&sbt_mw_, 0, sizeof(sbt_mw_));
    sbt_mw_.raygenRecord = raygen;
    sbt_mw_.missRecordBase = sbt_miss_mw_.pointer();
    sbt_mw_.missRecordStrideInBytes = sizeof(optix::MissSbtRecord);
    sbt_mw_.missRecordCount = 1;
    sbt_mw_.hitgroupRecordBase = sbt_hg_mw_.pointer();
    // OptiX steps through the records by this stride, so it has to be the size of the very type
    // stored in the vector above.
    sbt_mw_.hitgroupRecordStrideInBytes = sizeof(optix::HitGroupSbtRecord);
    sbt_mw_.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
}

// Copies the passive table and swaps in the active raygen record, so miss and hit records are
// shared in device memory. build_microwave_sbt must have run just before: it releases those
// records on each build, which would leave an older copy pointing at freed memory.
void Simulator::build_active_microwave_sbt(SceneManager&) {
    sbt_mw_active_ = sbt_mw_;
    sbt_mw_active_.raygenRecord =
        upload_raygen_record(sbt_rg_mw_active_, pg_raygen_mw_active_.get(), "sbt rg mw active", "sbt rg mw active up");
}

std::vector<float> Simulator::simulate_microwave(SceneManager& scene, const SimulatorMicrowaveRequest& request) {
    return run_microwave(scene, request, false);
}

std::vector<float> Simulator::simulate_active_microwave(SceneManager& scene, const SimulatorMicrowaveRequest& request) {
    return run_microwave(scene, request, true);
}

namespace {

const MicrowaveLabels& microwave_labels(bool active) { return active ? kActiveLabels : kPassiveLabels; }

// Narrows the scene block to what the microwave launch record takes from it. A further scene value
// for the microwave programs has to be passed through here as well.
optix::MicrowaveSceneView microwave_scene_view(const optix::SceneBlock& block) {
    optix::MicrowaveSceneView view;
    view.traversable = block.ias;
    view.sensor = block.sensor;
    view.scene_x_size = block.scene_x_size;
    view.scene_y_size = block.scene_y_size;
    view.max_height = block.scene_max_z;
    view.num_repetitions = block.num_repetitions;
    return view;
}

}  // namespace

// Keeps the film, hit and generator buffers while path count and channel count both match the last
// run. Any change reallocates all three, even a smaller one such as two channels down to one.
void Simulator::prepare_microwave_paths(const optix::MicrowaveImagePlan& plan, std::int32_t channels, bool active) {
    const MicrowaveLabels& labels = microwave_labels(active);
    if (plan.n_paths != mw_paths_ || channels != mw_channels_) {
        for (DeviceMemory* buffer : {&mw_film_, &mw_hits_, &mw_rngs_}) buffer->release();
        // The stored sizes are cleared before allocating, so if an allocation throws, the next run
        // does not mistake the half-made set for a usable one.
        mw_paths_ = mw_channels_ = 0;
        mw_film_.allocate(plan.film_bytes, labels.film);
        mw_hits_.allocate(plan.hit_bytes, labels.hits);
        mw_rngs_.allocate(plan.rng_bytes, labels.rngs);
        mw_paths_ = plan.n_paths;
        mw_channels_ = channels;
    }
    // Every run starts each pixel's stream at its seed: a run continuing the streams the last one left would
    // give another image for the same call, one that hung on what the simulator ran before.
    const std::vector<core::Pcg32> rngs = optix::seed_microwave_rngs(static_cast<std::uint64_t>(plan.n_paths));
    mw_rngs_.upload(rngs.data(), plan.rng_bytes, labels.rngs_up);
    // Needed on reuse too, since the film still holds the previous image. The hit buffer is not
    // cleared here.
    mw_film_.zero(labels.film_zero);
}

// Uploads the tables of each material, then one record per material that points at them. The
// caller skips this for an empty list. The table buffers are members because the records hold only
// their addresses and the launch reads them later.
void Simulator::upload_microwave_materials(const std::vector<MicrowaveMaterial>& materials, bool active) {
    const MicrowaveLabels& labels = microwave_labels(active);
    const std::size_t n = materials.size();
    std::vector<DeviceMicrowaveMaterial> records(n);
    for (auto* list : {&mw_mueller_, &mw_cosine_, &mw_azimuth_, &mw_specular_}) {
        // Clearing first empties every slot; resizing alone would keep the old tables of a
        // material that now has none.
        list->clear();
        list->resize(n);
    }
    for (std::size_t k = 0; k < n; ++k) {
        const MicrowaveMaterial& m = materials[k];
        const optix::MicrowaveMaterialTables t = optix::microwave_material_tables(m);
        optix::MicrowaveTableAddresses addresses;
        // A material without Mueller values keeps default addresses and uploads nothing. The
        // specular table is nested here, so it is uploaded only alongside a Mueller table.
        if (t.mueller_values > 0) {
            addresses.mueller_lut =
                upload_table(mw_mueller_[k], m.mueller_lut, t.mueller_values, labels.mueller, labels.mueller_up);
            addresses.cosine_cdf = upload_table(mw_cosine_[k], m.cdf_cts, t.cosine_values, labels.cosine, labels.cosine_up);
            addresses.azimuth_cdf =
                upload_table(mw_azimuth_[k], m.cdf_dphi, t.azimuth_values, labels.azimuth, labels.azimuth_up);
            if (t.specular_values > 0) {
                addresses.specular_mueller = upload_table(mw_specular_[k], m.specular_mueller, t.specular_values,
                                                          labels.specular, labels.specular_up);
            }
        }
        records[k] = optix::pack_microwave_material(m, addresses);
    }
    const auto count = static_cast<std::int32_t>(n);
    // The record array is reused only for an equal count, so going from three materials to two
    // reallocates. The count is zeroed before allocating for the same reason as the path sizes.
    if (count != mw_material_count_) {
        mw_materials_.release();
        mw_material_count_ = 0;
        mw_materials_.allocate(n * sizeof(DeviceMicrowaveMaterial), labels.materials);
        mw_material_count_ = count;
    }
    mw_materials_.upload(records.data(), n * sizeof(DeviceMicrowaveMaterial), labels.materials_up);
}

// Runs both workflows, with the flag choosing labels, pipeline and binding table. Everything the
// launch record points at is allocated and filled before the record is assembled, because the
// record takes the addresses as they are at that moment.
std::vector<float> Simulator::run_microwave(SceneManager& scene, const SimulatorMicrowaveRequest& request,
                                            bool active) {
    context_->make_current();
    // The plan comes before any buffer is touched, and its film size governs the allocation as
    // well as the final download.
    const optix::MicrowaveImagePlan plan = optix::check_microwave_run(scene.description(), scene.is_built(), request);
    const MicrowaveLabels& labels = microwave_labels(active);

    create_microwave_pipeline();
    build_microwave_sbt(scene);
    if (active) {
        create_active_microwave_pipeline();
        build_active_microwave_sbt(scene);
    }
    optix::SceneBlock block{};
    scene.make_launch_params(block);
    prepare_microwave_paths(plan, request.n_channels, active);
    const auto n_materials = static_cast<std::int32_t>(request.materials.size());
    if (n_materials >= 1) upload_microwave_materials(request.materials, active);
    // Zero stands for no map. The map buffer may still hold the map of an earlier run, so its
    // address is taken only when this request brings one.
    std::uint64_t map = 0;
    if (!request.material_map.empty()) {
        mw_map_.replace(request.material_map, labels.map, labels.map_up);
        map = mw_map_.pointer();
    }
    // Allocated once and shared by both workflows, as the record size is fixed at compile time.
    if (!mw_params_) mw_params_.allocate(kMicrowaveRecordBytes, labels.params);

    optix::MicrowaveBufferAddresses buffers;
    buffers.film = mw_film_.pointer();
    // An earlier run may have left records in the buffer, so a request without materials passes a
    // zero address instead.
    buffers.materials = n_materials >= 1 ? mw_materials_.pointer() : 0;
    buffers.n_materials = n_materials;
    buffers.material_map = map;
    buffers.hits = mw_hits_.pointer();
    buffers.rngs = mw_rngs_.pointer();
    const MicrowaveLaunchParams params = optix::make_microwave_launch_params(request, microwave_scene_view(block), buffers);
    mw_params_.upload(&params, sizeof(params), labels.params_up);

    optix::check_launch_grid(static_cast<std::uint64_t>(params.width), static_cast<std::uint64_t>(params.height), 1,
                             labels.launch, optix::max_launch_indices());
    // Pipeline and binding table must be picked by the same flag, since the raygen header in the
    // table was packed from that pipeline's own group.
    optix_check(function_table().optixLaunch(active ? pipeline_mw_active_.get() : pipeline_mw_.get(),
                                             context().stream(), mw_params_.pointer(), sizeof(params),
                                             active ? &sbt_mw_active_ : &sbt_mw_,
                                             static_cast<unsigned int>(params.width),
                                             static_cast<unsigned int>(params.height), 1),
                labels.launch);
    // optixLaunch only queues the work. The wait makes the film complete before it is read and
    // keeps the launch record untouched while the device uses it.
    optix::synchronize_device(labels.sync);
    // The plan counts bytes, so a film of 4800 bytes gives 1200 floats.
    std::vector<float> result(plan.film_bytes / sizeof(float));
    mw_film_.download(result.data(), plan.film_bytes, labels.download);
    return result;
}

}  // namespace vorn
