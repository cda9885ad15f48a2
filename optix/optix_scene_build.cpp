// Build, build over kept geometry, refit and release of the OptiX scene: the device meshes with one
// GAS each, the IAS over every instance, the device copies of materials, emitter and media, and the
// instance and mesh lookup tables the programs read through the scene block.
#include <array>
#include <cstring>
#include <vector>
#include <stdexcept>

#include "core/box_meetings.h"
#include "core/scene_checks.h"
#include "core/traced_scene.h"
#include "core/world_geometry.h"
#include "module/out_of_memory.h"
#include "optix/checks.h"
#include "optix/optix_context.h"
#include "optix/optix_api/loader.h"
#include "optix/optix_scene_manager.h"

namespace vorn {

namespace {

using optix::DeviceMemory;
using optix::function_table;
using optix::optix_check;

// Three rows of four, row by row as OptixInstance stores a transform, with the translation in the
// last column.
constexpr float kIdentityTransform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// What names a refit's build in its out-of-memory message.
constexpr const char* kRefitCall = "refit_ias()";

unsigned int device_property(OptixDeviceContext context, OptixDeviceProperty property) {
    unsigned int value = 0;
    optix_check(function_table().optixDeviceContextGetProperty(context, property, &value, sizeof(value)),
                "device limits");
    return value;
}

// Zeroed so that the fields not set here hold 0. The input only points at the device records, so
// that buffer must outlive the build that reads it.
OptixBuildInput instance_input(const DeviceMemory& instances, std::size_t count) {
    OptixBuildInput input;
    std::memset(&input, 0, sizeof(input));
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = instances.pointer();
    input.instanceArray.numInstances = static_cast<unsigned int>(count);
    return input;
}

OptixAccelBuildOptions build_options(unsigned int flags, OptixBuildOperation operation) {
    OptixAccelBuildOptions options;
    std::memset(&options, 0, sizeof(options));
    options.buildFlags = flags;
    options.operation = operation;
    return options;
}

}  // namespace

void SceneManager::build() { build_scene("build()"); }

// The one path behind build() and a refit that has to rebuild; call names which of them is running
// for messages and failure notes. Host meshes go up first, then the welded copies of seam
// instances, then the IAS over both, and last the device copies and tables. The checks before
// built_ is cleared leave an earlier scene usable when they throw.
void SceneManager::build_scene(const char* call) {
    context_->make_current();
    description_.require_idle();
    // Only a scene with neither meshes nor instances is refused here.
    if (description_.meshes().empty() && description_.instances().empty()) {
        throw std::runtime_error("Scene is empty, nothing to build");
    }
    for (std::size_t i = 0; i < description_.instances().size(); ++i) description_.require_traceable_instance(i);
    backend::require_buildable_scene(description_);
    built_ = false;
    std::size_t m = 0;  // the mesh being built, past the meshes for the top level
    try {
        const std::size_t mesh_count = description_.meshes().size();
        // Comes before staged(), whose instance list sizes and indexes everything built below.
        description_.place_meshes_without_instances();
        std::shared_ptr<const backend::TracedScene> traced = description_.staged();
        const backend::InstanceSeams& seams = traced->seams();
        seams_moved_ = false;
        gpu_meshes_.clear();
        // The description's meshes take the first slots and each instance on a seam gets one more
        // after them. Three meshes and two such instances make five slots, with the welded meshes
        // in 3 and 4.
        gpu_meshes_.resize(mesh_count + seams.count());
        for (; m < mesh_count; ++m) {
            upload_mesh(m);
            build_gas(m);
        }
        // -1 marks an instance traced through the GAS of its shared mesh; any other value is the
        // slot of its own welded mesh.
        world_meshes_.assign(traced->instances().size(), -1);
        // Slots are given out in instance order. With three meshes and only instances 1 and 3 on
        // seams, world_meshes_ becomes -1, 3, -1, 4.
        for (std::size_t i = 0, slot = mesh_count; i < world_meshes_.size(); ++i) {
            if (!seams.on_seam()[i]) continue;
            world_meshes_[i] = static_cast<std::int32_t>(slot);
            upload_world_mesh(slot, *traced, i);
            build_gas(slot++);
        }
        // Needs every GAS finished, since the instance records carry their handles.
        build_ias(*traced);
        // the structures trace it from here on: the device records and tables below follow it
        description_.adopt(std::move(traced));
        remirror_changes();
        upload_build_copies();
    } catch (const std::bad_alloc& error) {
        // The failure is noted before the throw, so the scene is already marked unbuilt when the
        // caller sees the error. m sits outside the try so that the message can name the mesh
        // reached.
        note_failed_build(call);
        throw_out_of_memory(
            "OptiX: build() ran out of memory",
            [&] { return backend::build_step_text(description_, "OptiX", m, call); }, error);
    } catch (...) {
        note_failed_build(call);
        throw;
    }
    // Set only after all steps succeeded. Until then a throw leaves the scene marked as not built.
    built_ = true;
    refit_failed_ = false;
    description_.note_built();
    // Advances whenever the traced geometry changes, here and in update_ias. build_reuse_gas
    // leaves it alone because it keeps the acceleration structures.
    ++geometry_build_revision_;
}

// Renews materials, emitter, media and lookup tables over the GASes and the IAS already on the
// device. The preconditions are checked while built_ still holds its old value, so a refused call
// changes nothing.
void SceneManager::build_reuse_gas() {
    context_->make_current();
    description_.require_idle();
    if (gpu_meshes_.empty()) throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    description_.require_kept_geometry();
    // Each step replaces a device copy that a launch reads: one that fails part-way leaves copies of two
    // states, which no launch may trace.
    built_ = false;
    try {
        upload_build_copies();
    } catch (...) {
        description_.note_unbuilt("the last build_reuse_gas() failed");
        throw;
    }
    built_ = true;
    refit_failed_ = false;
    description_.note_built();
}

// Shared by both kinds of build. The stale marks are cleared last, so a failed upload leaves them
// set.
void SceneManager::upload_build_copies() {
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    update_build_tables();
    stale_build_copies_ = {};
}

// Follows moved instances in one of two ways: a quick in-place update of the IAS, or a full
// rebuild when seams moved or an earlier refit failed.
void SceneManager::refit_ias() {
    context_->make_current();
    description_.require_idle();
    // A failed refit leaves built_ false, yet it must be possible to call again, so refit_failed_
    // lets it past this guard and on to the rebuild.
    if (!refit_failed_ && (!built_ || !d_ias_instances_ || !d_ias_update_)) {
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    }
    // The instance records on the device are those of the last IAS build (update_instance_transform
    // rewrites only those), so the refit covers exactly them.
    const std::size_t count = d_ias_instances_.bytes() / sizeof(OptixInstance);
    for (std::size_t i = 0; i < count; ++i) description_.require_traceable_instance(i);
    backend::require_traceable_scale(description_, "refit_ias");
    // A moved instance that may open or close a seam, or move a welded corner: the world-space meshes and
    // the welds are made again, as a build makes them; so is the scene a failed refit left unbuilt.
    if (seams_moved_ || refit_failed_) {
        rebuild_for_refit();
        return;
    }
    try {
        update_ias(count);
    } catch (const std::bad_alloc& error) {
        // The mesh count as step index is one past the last mesh, which build_scene also uses to
        // mean the top level.
        throw_out_of_memory("OptiX: refit_ias() ran out of memory", [&] {
            return backend::build_step_text(description_, "OptiX", description_.meshes().size(), kRefitCall);
        }, error);
    }
}

// Writes new instance records over the old ones, updates the IAS in place, and only then lets the
// description and the tables follow.
void SceneManager::update_ias(std::size_t count) {
    std::shared_ptr<const backend::TracedScene> traced = description_.staged();
    // a move can make an instance an exact copy of another or part it from one: the masks follow
    const std::vector<OptixInstance> records = ias_records(*traced, count);
    // No new allocation: count was derived from the size of this very buffer, so the records fill
    // it exactly.
    d_ias_instances_.upload(records.data(), records.size() * sizeof(OptixInstance), "ias inst");
    const OptixBuildInput input = instance_input(d_ias_instances_, count);
    // OptiX requires an update to use the same build flags as the original build, so these must
    // stay equal to those in build_ias.
    const OptixAccelBuildOptions options =
        build_options(OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE, OPTIX_BUILD_OPERATION_UPDATE);
    // a refused update leaves the IAS as it was, and with it what the description traces
    optix_check(function_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1,
                                                 d_ias_update_.pointer(), d_ias_update_.bytes(),
                                                 d_ias_output_.pointer(), d_ias_output_.bytes(), &ias_handle_,
                                                 nullptr, 0),
                "ias refit");
    // From here the device may already have changed the IAS, so a failure can no longer be treated
    // as if nothing had happened. Errors thrown before this point leave built_ set.
    try {
        // The update runs asynchronously on the stream. Waiting first brings out its errors before
        // the description adopts the new state.
        optix::synchronize_stream(context_->stream(), "ias refit");
        ++geometry_build_revision_;
        description_.adopt(std::move(traced));
        // Comes after adopt() because the instance tables are filled from the transforms the
        // description now traces.
        update_build_tables(true);
    } catch (...) {
        // the update ran, or failed part-way: the IAS and the tables follow no one state
        note_failed_refit();
        throw;
    }
}

// Passing kRefitCall makes a failure count as a failed refit, which a further refit_ias() may
// repair.
void SceneManager::rebuild_for_refit() { build_scene(kRefitCall); }

void SceneManager::note_failed_build(const char* call) {
    // Compares pointers, not text, so a caller has to pass this constant itself to be taken for a
    // refit.
    if (call == kRefitCall) {
        note_failed_refit();
    } else {
        description_.note_unbuilt("the last build() failed");
    }
}

// The two flags work as a pair: built_ marks the scene as not built, while refit_failed_ sends the
// next refit_ias() to a full rebuild.
void SceneManager::note_failed_refit() {
    built_ = false;
    refit_failed_ = true;
    description_.note_failed_refit();
}

// Copies one host mesh into the slot of the same index, in its own object space; the placement
// comes later from the instance records.
void SceneManager::upload_mesh(std::size_t mesh) {
    const backend::HostMesh& host = description_.meshes()[mesh];
    GpuMesh& device = gpu_meshes_[mesh];
    device.vertices.release();
    device.normals.release();
    device.indices.release();
    device.n_vertices = static_cast<std::uint32_t>(host.vertices.size());
    device.n_triangles = static_cast<std::uint32_t>(host.triangles.size());
    device.material_id = host.material_id;
    // The sizes, strides and formats here and in build_gas rely on three tightly packed 4-byte
    // values per vertex and per triangle.
    static_assert(sizeof(host.vertices[0]) == 12 && sizeof(host.triangles[0]) == 12);
    device.vertices.allocate(host.vertices.size() * 12, "mesh verts");
    device.vertices.upload(host.vertices.data(), host.vertices.size() * 12, "mesh verts");
    device.indices.allocate(host.triangles.size() * 12, "mesh idx");
    device.indices.upload(host.triangles.data(), host.triangles.size() * 12, "mesh idx");
    // A mesh without normals keeps an empty normal buffer, which device_mesh_views passes on as it
    // is.
    if (!host.normals.empty()) {
        device.normals.allocate(host.normals.size() * 12, "mesh norms");
        device.normals.upload(host.normals.data(), host.normals.size() * 12, "mesh norms");
    }
}

// Gives a seam instance a mesh of its own in world space, with vertices placed by the seams rather
// than by the plain transform. Its IAS record must then use the identity, or the placement would
// be applied twice.
void SceneManager::upload_world_mesh(std::size_t slot, const backend::TracedScene& traced, std::size_t instance) {
    const std::vector<backend::HostMesh>& meshes = traced.meshes();
    const backend::InstanceSeams& seams = traced.seams();
    const backend::MeshInstance& placed = traced.instances()[instance];
    const backend::HostMesh& host = meshes[static_cast<std::size_t>(placed.mesh_id)];
    std::vector<std::array<float, 3>> vertices(host.vertices.size());
    for (std::size_t v = 0; v < vertices.size(); ++v) seams.place(meshes, placed, instance, v, vertices[v].data());
    // the cofactor the hit programs would apply to the instance's normals, applied here
    float cofactor[9];
    // Normals do not transform like points. A stretch by 2 along x has the cofactor diag(1, 2, 2),
    // which turns the normal (1, 1, 0) into (1, 2, 0), still at right angles to the stretched
    // surface.
    backend::transform_cofactor(placed.transform, cofactor);
    std::vector<std::array<float, 3>> normals(host.normals.size());
    for (std::size_t v = 0; v < normals.size(); ++v) backend::apply_matrix3(cofactor, host.normals[v].data(), normals[v].data());
    GpuMesh& device = gpu_meshes_[slot];
    device.n_vertices = static_cast<std::uint32_t>(vertices.size());
    device.n_triangles = static_cast<std::uint32_t>(host.triangles.size());
    device.material_id = host.material_id;
    device.vertices.allocate(vertices.size() * 12, "world mesh verts");
    device.vertices.upload(vertices.data(), vertices.size() * 12, "world mesh verts");
    // The vertices keep their order, so the host's triangle indices are valid unchanged.
    device.indices.allocate(host.triangles.size() * 12, "world mesh idx");
    device.indices.upload(host.triangles.data(), host.triangles.size() * 12, "world mesh idx");
    if (!normals.empty()) {
        device.normals.allocate(normals.size() * 12, "world mesh norms");
        device.normals.upload(normals.data(), normals.size() * 12, "world mesh norms");
    }
}

// Builds the GAS of one slot from buffers already uploaded there, so upload_mesh or
// upload_world_mesh has to run first. It serves both kinds of mesh alike.
void SceneManager::build_gas(std::size_t mesh) {
    GpuMesh& device = gpu_meshes_[mesh];
    // OptiX takes the address of this variable, not its value, so it must stay alive until the
    // build call has returned. The same goes for geometry_flags.
    const CUdeviceptr vertex_buffer = device.vertices.pointer();
    const unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixBuildInput input;
    std::memset(&input, 0, sizeof(input));
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray& triangles = input.triangleArray;
    triangles.vertexBuffers = &vertex_buffer;
    triangles.numVertices = device.n_vertices;
    triangles.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    triangles.vertexStrideInBytes = 12;
    triangles.indexBuffer = device.indices.pointer();
    triangles.numIndexTriplets = device.n_triangles;
    triangles.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    triangles.indexStrideInBytes = 12;
    triangles.flags = &geometry_flags;
    // One record covers the whole mesh, so all its triangles share one material and one set of
    // buffers.
    triangles.numSbtRecords = 1;
    // Built without ALLOW_UPDATE: a refit changes only the IAS, and new mesh geometry needs a new
    // build.
    const OptixAccelBuildOptions options = build_options(OPTIX_BUILD_FLAG_PREFER_FAST_TRACE, OPTIX_BUILD_OPERATION_BUILD);

    OptixAccelBufferSizes sizes{};
    optix_check(function_table().optixAccelComputeMemoryUsage(context_->context(), &options, &input, 1, &sizes),
                "gas mem");
    DeviceMemory temp;
    temp.allocate(sizes.tempSizeInBytes, "gas temp");
    device.gas_output.release();
    device.gas_output.allocate(sizes.outputSizeInBytes, "gas out");
    optix_check(function_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1,
                                                 temp.pointer(), sizes.tempSizeInBytes, device.gas_output.pointer(),
                                                 sizes.outputSizeInBytes, &device.gas_handle, nullptr, 0),
                "gas build");
    // the build reads the temporary buffer until it completes
    optix::synchronize_stream(context_->stream(), "gas build");
}

// Makes the records for the first count instances, which at a refit are those already on the
// device. Both the build and the refit go through here, so seam instances are treated alike in
// both.
std::vector<OptixInstance> SceneManager::ias_records(const backend::TracedScene& traced, std::size_t count) const {
    const std::vector<backend::MeshInstance>& instances = traced.instances();
    std::vector<OptixTraversableHandle> handles;
    handles.reserve(gpu_meshes_.size());
    // Handles stand in slot order, so a mesh id and a world_meshes_ entry both index this list
    // directly.
    for (const GpuMesh& mesh : gpu_meshes_) handles.push_back(mesh.gas_handle);
    std::vector<OptixInstance> records = optix::make_ias_instances(
        {instances.begin(), instances.begin() + static_cast<std::ptrdiff_t>(count)}, handles, &traced.first_copies());
    // an instance on a seam is traced as its welded world-space mesh, placed under the identity
    for (std::size_t i = 0; i < records.size() && i < world_meshes_.size(); ++i) {
        if (world_meshes_[i] < 0) continue;
        std::memcpy(records[i].transform, kIdentityTransform, sizeof(kIdentityTransform));
        // Hit records are laid out two per slot, so slot 4 starts at offset 8.
        records[i].sbtOffset = 2u * static_cast<unsigned int>(world_meshes_[i]);
        records[i].traversableHandle = handles[static_cast<std::size_t>(world_meshes_[i])];
    }
    return records;
}

void SceneManager::build_ias(const backend::TracedScene& traced) {
    const std::vector<backend::MeshInstance>& instances = traced.instances();
    // Checked before any old buffer is released or a new one allocated.
    optix::check_instance_limit(instances.size(),
                                device_property(context_->context(), OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID),
                                device_property(context_->context(), OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS));
    const std::vector<OptixInstance> records = ias_records(traced, instances.size());
    const std::uint64_t record_bytes = records.size() * sizeof(OptixInstance);
    d_ias_instances_.release();
    // Allocated at exactly this size because refit_ias divides the buffer's bytes by the record
    // size to find its instance count. Spare room would make it count instances that do not exist.
    d_ias_instances_.allocate(record_bytes, "ias inst");
    d_ias_instances_.upload(records.data(), record_bytes, "ias inst");

    const OptixBuildInput input = instance_input(d_ias_instances_, records.size());
    const OptixAccelBuildOptions options =
        build_options(OPTIX_BUILD_FLAG_ALLOW_UPDATE | OPTIX_BUILD_FLAG_PREFER_FAST_TRACE, OPTIX_BUILD_OPERATION_BUILD);
    OptixAccelBufferSizes sizes{};
    optix_check(function_table().optixAccelComputeMemoryUsage(context_->context(), &options, &input, 1, &sizes),
                "ias mem");
    DeviceMemory temp;
    temp.allocate(sizes.tempSizeInBytes, "ias temp");
    // The old output goes before the new one is allocated, so the two never take up device memory
    // together.
    d_ias_output_.release();
    d_ias_output_.allocate(sizes.outputSizeInBytes, "ias out");
    d_ias_update_.release();
    // Kept after the build, unlike temp, as scratch space for later updates. refit_ias refuses to
    // update without it.
    d_ias_update_.allocate(sizes.tempUpdateSizeInBytes, "ias update buf");
    optix_check(function_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1,
                                                 temp.pointer(), sizes.tempSizeInBytes, d_ias_output_.pointer(),
                                                 sizes.outputSizeInBytes, &ias_handle_, nullptr, 0),
                "ias build");
    // temp is freed on return, so the build must have finished reading it by then.
    optix::synchronize_stream(context_->stream(), "ias build");
}

// With no materials nothing is uploaded and the buffer stays as it was.
void SceneManager::upload_materials() {
    const std::vector<backend::SurfaceMaterial>& materials = description_.materials();
    if (materials.empty()) return;
    d_materials_.replace(materials, "mat", "mat");
}

void SceneManager::upload_emitter() {
    d_emitter_.release();
    d_emitter_.allocate(sizeof(backend::Emitter), "emit");
    d_emitter_.upload(&description_.emitter(), sizeof(backend::Emitter), "emit");
}

// Both buffers are emptied before either is filled, so a failure between them cannot pair a new
// table with an old map.
void SceneManager::upload_optical_turbid_media() {
    d_optical_turbid_media_.release();
    d_material_medium_ids_.release();
    const backend::OpticalTurbidMediaTable& table = description_.optical_turbid_media_table();
    d_optical_turbid_media_.replace(table.media, "optical turbid medium alloc", "optical turbid medium upload");
    // one entry per material on the device: materials added after the media map no medium
    std::vector<std::int32_t> map = table.material_medium_ids;
    // A map of 0, -1, 1 with five materials becomes 0, -1, 1, -1, -1. An empty map stays empty.
    if (!map.empty() && map.size() < description_.materials().size()) map.resize(description_.materials().size(), -1);
    d_material_medium_ids_.replace(map, "material medium map alloc", "material medium map upload");
}

// Lists every slot in order, welded meshes included, so the position of a view is its slot number.
// The views hold raw device addresses and are out of date once a mesh is uploaded again.
std::vector<optix::DeviceMeshView> SceneManager::device_mesh_views() const {
    std::vector<optix::DeviceMeshView> views;
    views.reserve(gpu_meshes_.size());
    for (const GpuMesh& mesh : gpu_meshes_) {
        views.push_back({mesh.vertices.pointer(), mesh.normals.pointer(), mesh.indices.pointer(), mesh.n_triangles,
                         mesh.material_id});
    }
    return views;
}

// Frees the old tables first, so returning early for an empty scene leaves none behind and both
// counts at 0.
void SceneManager::upload_instance_tables() {
    free_instance_tables();
    // the element and override programs place each instance where the IAS traces it
    std::vector<backend::MeshInstance> instances(description_.instances().size());
    for (std::size_t i = 0; i < instances.size(); ++i) instances[i] = description_.traced_instance(i);
    if (instances.empty() || gpu_meshes_.empty()) return;
    const optix::InstanceLookupTables tables = optix::make_instance_lookup_tables(instances, device_mesh_views());
    DeviceInstanceTables& device = d_instance_tables_;
    device.instance_mesh_ids.replace(tables.instance_mesh_ids, "instance mesh ids alloc", "instance mesh ids upload");
    device.instance_transforms.replace(tables.instance_transforms, "instance transforms alloc",
                                       "instance transforms upload");
    device.mesh_vertex_ptrs.replace(tables.mesh_vertex_ptrs, "mesh vertex ptrs alloc", "mesh vertex ptrs upload");
    device.mesh_index_ptrs.replace(tables.mesh_index_ptrs, "mesh index ptrs alloc", "mesh index ptrs upload");
    device.mesh_tri_counts.replace(tables.mesh_tri_counts, "mesh tri counts alloc", "mesh tri counts upload");
    device.mesh_material_ids.replace(tables.mesh_material_ids, "mesh material ids alloc", "mesh material ids upload");
    // The counts are set after the uploads. If one of those throws, they still read 0 from the
    // release above.
    device.table_instance_count = static_cast<std::uint32_t>(instances.size());
    device.max_mesh_triangles = tables.max_mesh_triangles;
}

// Also zeroes the counts, so no reader takes the released tables for filled ones.
void SceneManager::free_instance_tables() noexcept {
    DeviceInstanceTables& device = d_instance_tables_;
    for (DeviceMemory* memory : {&device.instance_mesh_ids, &device.instance_transforms, &device.mesh_vertex_ptrs,
                                 &device.mesh_index_ptrs, &device.mesh_tri_counts, &device.mesh_material_ids}) {
        memory->release();
    }
    device.table_instance_count = 0;
    device.max_mesh_triangles = 0;
}

// update_primitive_tables tells whether the current modes need the tables; if not, the old ones
// are freed instead of being left out of step with the scene.
void SceneManager::update_build_tables(bool at_refit) {
    if (update_primitive_tables(at_refit)) {
        upload_instance_tables();
    } else {
        free_instance_tables();
    }
}

// One entry per slot in slot order, the order on which the sbtOffset values in ias_records rely.
std::vector<optix::HitGroupData> SceneManager::hit_group_data() const {
    std::vector<optix::HitGroupData> records;
    for (const optix::DeviceMeshView& mesh : device_mesh_views()) records.push_back(optix::make_hit_group_data(mesh));
    return records;
}

// The context is made current first, because CUDA memory has to be freed in the context that owns
// it. Being noexcept, this can run during teardown.
void SceneManager::release_gpu_resources() noexcept {
    context_->make_current_noexcept();
    for (GpuMesh& mesh : gpu_meshes_) {
        mesh.vertices.release();
        mesh.normals.release();
        mesh.indices.release();
        mesh.gas_output.release();
    }
    gpu_meshes_.clear();
    // The handle refers to memory released just below, so it is cleared along with it.
    ias_handle_ = 0;
    for (DeviceMemory* memory :
         {&d_ias_output_, &d_ias_instances_, &d_ias_update_, &d_materials_, &d_spectral_params_, &d_emitter_,
          &d_band_wavelengths_, &d_optical_turbid_media_, &d_material_medium_ids_, &d_primitive_temperatures_, &d_solid_instances_, &d_element_roles_, &d_element_instance_roles_,
          &d_primitive_emissivities_, &d_primitive_sif_spectra_, &d_instance_sif_spectra_, &joint_values_}) {
        memory->release();
    }
    free_primitive_device_tables();
    DeviceInstanceTurbidThermalState& turbid = d_instance_turbid_;
    DeviceInstanceSifSourceFields& fields = d_instance_sif_fields_;
    for (DeviceMemory* memory :
         {&turbid.sunlit_temperature, &turbid.shaded_temperature, &turbid.sunlit_fraction, &turbid.emissivity,
          &fields.spatial, &fields.orientation, &fields.joint, &fields.direct_joint, &fields.bounds_min,
          &fields.bounds_max, &fields.grid_dims}) {
        memory->release();
    }
    free_instance_tables();
    free_merged_observation();
    // With both flags false, refit_ias refuses to run until a new build.
    built_ = false;
    refit_failed_ = false;
}

}  // namespace vorn
