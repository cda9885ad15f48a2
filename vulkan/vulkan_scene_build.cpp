/*
 * Turns the host scene description into the device structures that rays are traced against, and
 * makes the compute pipelines on first use. A build makes one bottom-level structure per mesh,
 * then world-space ones for instances on seams, then a top level whose records point at either
 * kind; each stage reads what the one before left in the members. The staged scene record is
 * adopted only once the top level stands, and the scene is marked built last. The pipeline
 * functions keep what they make in member slots and find it there at the next call.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/box_meetings.h"
#include "core/boxes.h"
#include "core/scene_checks.h"
#include "core/scene_measurements.h"
#include "core/traced_scene.h"
#include "module/out_of_memory.h"
#include "vulkan/backward_optical_bindings.h"
#include "vulkan/forward_flux_bindings.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/spirv_interface.h"
#include "vulkan/structure_order.h"
#include "vulkan/trace_closest_bindings.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

// Passed to structure_mesh for a mesh id that has no entry in structure_orders_.
const std::vector<std::uint32_t> kMeshOrder;  // the identity

// One set of flags serves vertices, indices and instance records: the build takes all three by
// device address, which needs the address bit beside the build-input bit.
constexpr VkBufferUsageFlags kBuildInputUsage = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                                VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;

// The trace shader may be the caller's own program: it is held to these bindings by number, the
// structure, then the list's rays and hits, whatever it names them.
const std::vector<std::string>& trace_binding_names() {
    static const std::vector<std::string> names = traced_binding_names(kTraceClosestBindings);
    return names;
}

const PipelineShape& trace_pipeline_shape() {
    // There is no file name here because the code is read from trace_shader_. The binding count
    // comes from the name list, so the two cannot drift apart when the list changes.
    static const PipelineShape shape{nullptr, "main", static_cast<std::uint32_t>(trace_binding_names().size()), true,
                                     4, ""};
    return shape;
}

// Opaque float3 triangles of `vertices` vertices from `vertex_address`, uint32 corners from `index_address`.
VkAccelerationStructureGeometryKHR triangle_geometry(std::uint64_t vertex_address, std::uint64_t vertices,
                                                    std::uint64_t index_address) {
    // Zeroed first, which leaves the transform address null: the vertices enter the structure
    // exactly as they lie in the buffer.
    VkAccelerationStructureGeometryKHR geometry{};
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque triangles are committed by the traversal itself, so a ray-query loop gets no triangle
    // candidates to confirm.
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    auto& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = vertex_address;
    triangles.vertexStride = sizeof(Float3);
    // This is the highest index, not the count: 8 vertices give 7. At least one vertex is
    // required, as 0 would wrap around.
    triangles.maxVertex = static_cast<std::uint32_t>(vertices - 1);
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = index_address;
    return geometry;
}

}  // namespace

// All refusals come before the first release, so a scene refused by these checks keeps the
// structures it had. From there on a failure leaves the scene unbuilt, and the two handlers differ
// in what they keep on the device.
void VulkanSceneManager::build() {
    description_.require_idle();
    const std::vector<HostMesh>& meshes = description_.meshes();
    if (meshes.empty()) throw std::runtime_error("Vulkan: cannot build an empty scene");
    // Without instances, place_meshes_without_instances below places the meshes themselves, so the
    // limit is checked against their number: 3 meshes and no instances count as 3.
    const std::size_t instance_count = description_.instances().empty() ? meshes.size() : description_.instances().size();
    check_traced_instance_count(instance_count);
    for (std::size_t i = 0; i < description_.instances().size(); ++i) description_.require_traceable_instance(i);
    backend::require_buildable_scene(description_);
    // Cleared first: a failed rebuild must not report structures that were already released.
    built_ = false;
    // Declared outside the try block because the out-of-memory handler reads it to say which step
    // failed.
    std::size_t mesh = 0;  // the mesh whose structure is being built, meshes.size() for the top level
    try {
        // The old structures go before the new ones are made, so the two sets never occupy device
        // memory together. The entries of mesh_structures_ remain but are empty, which the resize
        // below relies on.
        release_acceleration_structures();
        description_.place_meshes_without_instances();
        mesh_structures_.resize(meshes.size());
        structure_orders_.resize(meshes.size());
        // Staged after the placement above, so that the record holds those instances too. It stays
        // apart from the adopted record until the top level is made; a failure before that leaves
        // the adopted one in place.
        std::shared_ptr<const backend::TracedScene> traced = description_.staged();
        for (; mesh < meshes.size(); ++mesh) {
            structure_orders_[mesh] = structure_order(meshes[mesh]);
            build_blas(meshes[mesh], structure_orders_[mesh], mesh_structures_[mesh]);
        }
        build_world_structures(*traced);
        build_tlas(*traced);
        // the structures trace it from here on, though the program below may still be missing
        description_.adopt(std::move(traced));
        ensure_trace_pipeline();
    } catch (const std::bad_alloc& error) {
        // what was built is given back at once: the memory is what the caller lacks
        release_acceleration_structures();
        description_.note_unbuilt("the last build() failed");
        throw_out_of_memory(
            "Vulkan: build() ran out of memory",
            [&] { return backend::build_step_text(description_, "Vulkan", mesh); }, error);
    } catch (...) {
        // Unlike the handler above, this one keeps what was built. When only the trace program
        // failed, the top level still stands and build_reuse_geometry can go on from it once the
        // program can be made.
        description_.note_unbuilt("the last build() failed");
        throw;
    }
    // Reached only on success, so a failed build does not advance the revision.
    ++geometry_build_revision_;
    mark_built();
}

// Makes no structure and leaves geometry_build_revision_ as it is; it only confirms that the kept
// structures still match the geometry and marks them built again.
void VulkanSceneManager::build_reuse_geometry() {
    description_.require_idle();
    // The top level is made last and released first, so its presence implies that the structures
    // below it were made. It is also null after a refit that failed while building.
    if (!tlas_) throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    description_.require_kept_geometry();
    // A build that failed on the trace shader left structures but no pipeline to trace them with.
    ensure_trace_pipeline();
    mark_built();
}

void VulkanSceneManager::build_blas(const HostMesh& mesh, const std::vector<std::uint32_t>& order,
                                    MeshStructures& structures) {
    // The structure has its own vertex numbering: taken.vertices lists mesh vertices in structure
    // order, and taken.triangles indexes that list. With {4, 7, 2}, structure vertex 0 is mesh
    // vertex 4.
    const StructureMesh taken = structure_mesh(mesh, order);
    std::vector<Float3> vertices(taken.vertices.size());
    for (std::size_t k = 0; k < vertices.size(); ++k) vertices[k] = mesh.vertices[taken.vertices[k]];
    const std::uint64_t vertex_bytes = vertices.size() * sizeof(Float3);
    const std::uint64_t index_bytes = taken.triangles.size() * sizeof(Index3);
    // Both buffers are kept in the mesh's entry after the build. The index buffer is read again by
    // build_world_structures, for each instance of this mesh that lies on a seam.
    structures.vertex_buffer = std::make_unique<Buffer>(context_, vertex_bytes, kBuildInputUsage, kHostMemory);
    structures.index_buffer = std::make_unique<Buffer>(context_, index_bytes, kBuildInputUsage, kHostMemory);
    structures.vertex_buffer->upload(vertices.data(), vertex_bytes);
    structures.index_buffer->upload(taken.triangles.data(), index_bytes);

    const VkAccelerationStructureGeometryKHR geometry =
        triangle_geometry(structures.vertex_buffer->device_address(), vertices.size(),
                          structures.index_buffer->device_address());

    // Released in a step of its own: the argument of the next call is evaluated before that call
    // releases anything, so the old and new structures would otherwise exist side by side.
    reset_acceleration_structure(structures.blas);
    reset_acceleration_structure(
        structures.blas, build_acceleration_structure(*context_, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, geometry,
                                                VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
                                                static_cast<std::uint32_t>(mesh.triangles.size()),
                                                "vkCreateAccelerationStructureKHR(BLAS)"));
}

// Runs before build_tlas, which reads world_structure_of_ and the packed structures' addresses.
// The mesh structures must already exist, since their index buffers are shared here.
void VulkanSceneManager::build_world_structures(const backend::TracedScene& traced) {
    const std::vector<HostMesh>& meshes = traced.meshes();
    const std::vector<MeshInstance>& instances = traced.instances();
    const backend::InstanceSeams& seams = traced.seams();
    release_world_structures();
    // Every instance starts at -1, meaning that it is traced through its mesh's structure; without
    // seams this is the whole result.
    world_structure_of_.assign(instances.size(), -1);
    if (seams.count() == 0) return;
    // per mesh with sealed instances, the vertices its structure takes, in their order there: the welded
    // triangles are the mesh's structure's own, read from its index buffer over the instance's vertices
    std::vector<std::vector<std::uint32_t>> taken(meshes.size());
    // Marks meshes whose vertex list is already taken, so several sealed instances of one mesh
    // share one list and one index address.
    std::vector<char> made(meshes.size(), 0);
    std::vector<std::uint64_t> index_address(meshes.size(), 0);
    std::vector<std::size_t> sealed;
    std::uint64_t vertex_count = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (!seams.on_seam()[i]) continue;
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        if (!made[m]) {
            // The order must be the one build_blas used for this mesh: the shared index buffer
            // numbers vertices by it, and another order would join the wrong corners.
            taken[m] = structure_mesh(meshes[m], m < structure_orders_.size() ? structure_orders_[m] : kMeshOrder).vertices;
            made[m] = 1;
            index_address[m] = mesh_structures_[m].index_buffer->device_address();
        }
        // Instances 1 and 4 of a 100-vertex mesh and instance 3 of a 50-vertex mesh get the
        // indices 0, 2 and 1, since they are met in instance order; vertex_count ends at 250.
        world_structure_of_[i] = static_cast<std::int32_t>(sealed.size());
        sealed.push_back(i);
        vertex_count += taken[m].size();
    }
    // the welded vertices are placed straight into the buffer the structures read
    world_vertices_ = std::make_unique<Buffer>(context_, vertex_count * sizeof(Float3), kBuildInputUsage, kHostMemory);
    // Filled while the vertices are written and read by the geometry callback below, so the fill
    // has to come first. In the example above the starts are 0, 100 and 150.
    std::vector<std::uint64_t> first_vertex(sealed.size());
    world_vertices_->fill(vertex_count * sizeof(Float3), [&](void* mapped) {
        auto* vertices = static_cast<Float3*>(mapped);
        std::uint64_t first = 0;
        for (std::size_t k = 0; k < sealed.size(); ++k) {
            const std::size_t i = sealed[k];
            const std::vector<std::uint32_t>& places = taken[static_cast<std::size_t>(instances[i].mesh_id)];
            for (std::size_t v = 0; v < places.size(); ++v) {
                // places[v] is the vertex's number in the mesh, while first + v is its place in
                // the shared buffer; the welded position is written directly as three floats.
                seams.place(meshes, instances[i], i, places[v], vertices[first + v].data());
            }
            first_vertex[k] = first;
            first += places.size();
        }
    });
    const std::uint64_t vertex_address = world_vertices_->device_address();
    world_structures_ = build_packed_bottom_levels(
        *context_, sealed.size(),
        [&](std::size_t k, std::uint32_t& primitives) {
            const auto m = static_cast<std::size_t>(instances[sealed[k]].mesh_id);
            primitives = static_cast<std::uint32_t>(meshes[m].triangles.size());
            // Shifting the vertex address lets the mesh's indices, which start at 0, be used
            // unchanged: a first vertex of 150 lies 150 * 12 = 1800 bytes into the buffer.
            return triangle_geometry(vertex_address + first_vertex[k] * sizeof(Float3), taken[m].size(),
                                     index_address[m]);
        },
        VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, "vkCreateAccelerationStructureKHR(BLAS)");
}

// Leaves world_structure_of_ alone: build_world_structures reassigns it right after this call, and
// release_acceleration_structures clears it.
void VulkanSceneManager::release_world_structures() noexcept {
    world_structures_.release();
    world_vertices_.reset();
}

// Shared by build and refit_ias. The top level is made anew each time from the given record, and
// the structures it refers to must outlive it because the records hold plain device addresses.
void VulkanSceneManager::build_tlas(const backend::TracedScene& traced) {
    const std::vector<MeshInstance>& instances = traced.instances();
    check_traced_instance_count(instances.size());
    for (const MeshInstance& instance : instances) {
        // Checked for every instance before the buffer is touched, because the record loop below
        // dereferences these pointers.
        if (!mesh_structures_[static_cast<std::size_t>(instance.mesh_id)].blas) {
            throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
        }
    }
    const std::uint64_t bytes = instances.size() * sizeof(VkAccelerationStructureInstanceKHR);
    // An empty instance list still gets a (one-record) buffer so that its address is valid.
    instance_buffer_ = std::make_unique<Buffer>(context_, bytes > 0 ? bytes : sizeof(VkAccelerationStructureInstanceKHR),
                                                kBuildInputUsage, kHostMemory);
    // an exact copy of an earlier instance is left out (mask 0): its first copy takes every hit
    const std::vector<std::int32_t>& first_copy = traced.first_copies();
    // the records are written where the build reads them
    instance_buffer_->fill(bytes, [&](void* mapped) {
        auto* records = static_cast<VkAccelerationStructureInstanceKHR*>(mapped);
        for (std::size_t i = 0; i < instances.size(); ++i) {
            const MeshInstance& instance = instances[i];
            const MeshStructures& mesh = mesh_structures_[static_cast<std::size_t>(instance.mesh_id)];
            VkAccelerationStructureInstanceKHR record{};
            // The instance transform is already a row-major 3x4, the layout Vulkan expects, so its
            // 48 bytes are copied without transposing.
            std::memcpy(&record.transform, instance.transform, sizeof(record.transform));
            const std::int32_t world = i < world_structure_of_.size() ? world_structure_of_[i] : -1;
            // The hit reports this index, which is the instance's place in the description's list.
            // The field is 24 bits wide, so the largest index it can hold is 16777215.
            record.instanceCustomIndex = static_cast<std::uint32_t>(i);
            // If instance 2 repeats instance 0, first_copy is {0, 1, 0} and the masks are FF, FF
            // and 00. The hidden record still takes its place, so the positions of the others do
            // not shift.
            record.mask = first_copy[i] == static_cast<std::int32_t>(i) ? 0xFF : 0x00;
            record.instanceShaderBindingTableRecordOffset = 0;
            record.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
            record.accelerationStructureReference = mesh.blas->device_address;
            // The welded vertices are already in world space, so the instance's own transform
            // would move them a second time. Both the transform and the reference are replaced
            // together.
            if (world >= 0) {
                const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
                std::memcpy(&record.transform, identity, sizeof(record.transform));
                record.accelerationStructureReference =
                    world_structures_.device_address(static_cast<std::size_t>(world));
            }
            // Assembled in a local and stored whole: setting the bit-fields in place would read
            // back from the mapped memory.
            records[i] = record;
        }
    });

    VkAccelerationStructureGeometryKHR geometry{};
    geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geometry.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    geometry.geometry.instances.arrayOfPointers = VK_FALSE;
    geometry.geometry.instances.data.deviceAddress = instance_buffer_->device_address();

    // As in build_blas, the old top level is released before its successor is made.
    reset_acceleration_structure(tlas_);
    reset_acceleration_structure(
        tlas_, build_acceleration_structure(*context_, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, geometry,
                                            VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR |
                                                VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
                                            static_cast<std::uint32_t>(instances.size()),
                                            "vkCreateAccelerationStructureKHR(TLAS)"));
}

// Works from the top down, users before what they refer to: the top level, then each mesh's
// structure, then its buffers. Empty members are passed over, so it can run after a build that
// stopped halfway, and the destructor uses it too.
void VulkanSceneManager::release_acceleration_structures() noexcept {
    reset_acceleration_structure(tlas_);
    instance_buffer_.reset();
    for (MeshStructures& mesh : mesh_structures_) {
        reset_acceleration_structure(mesh.blas);
        mesh.index_buffer.reset();
        mesh.vertex_buffer.reset();
    }
    release_world_structures();
    world_structure_of_.clear();
}

void VulkanSceneManager::ensure_trace_pipeline() {
    // The job is made after the pipeline, so the job is what says the pipeline is ready.
    if (!trace_job_) create_trace_pipeline();
}

void VulkanSceneManager::create_trace_pipeline() {
    const VkDevice device = context_->device();
    // The trace shader may be the caller's own program: its interface is checked before Vulkan sees it.
    const std::vector<std::uint32_t> code = read_spirv(trace_shader_);
    // A mismatch in the caller's program ends here, before any Vulkan object is made, so there is
    // nothing to clean up on that path.
    check_program_interface(code, trace_pipeline_shape(), kTraceWorkgroupSize, trace_shader_);
    ComputePipeline made = make_compute_pipeline(device, trace_pipeline_shape(), code, "");
    made.names = std::make_shared<const std::vector<std::string>>(trace_binding_names());
    try {
        trace_job_ = std::make_unique<ComputeJob>(
            *context_, made, JobLabels("vkCreateDescriptorPool", "vkAllocateDescriptorSets"), true);
        // Stored only once the job exists, so the two members are set together. If making the job
        // throws, the local pipeline is destroyed below and the next call starts again.
        trace_pipeline_ = made;
    } catch (...) {
        destroy_compute_pipeline(device, made);
        throw;
    }
}

const ComputePipeline& VulkanSceneManager::workflow_pipeline(WorkflowPipeline workflow,
                                                             std::span<const std::string_view> bindings) {
    // The returned reference points into this array and stays valid as long as the manager; at()
    // throws for a value outside the array.
    ComputePipeline& slot = workflow_pipelines_.at(static_cast<std::size_t>(workflow));
    if (slot.pipeline == VK_NULL_HANDLE) {
        PipelineShape shape = workflow_pipeline_shape(workflow);
        const std::vector<std::uint32_t> code = read_built_spirv(shader_directory_, shape.file);
        auto names = listed_binding_names(code, shape.file, bindings, shape.traces_rays);
        // The count follows the names found for this program, so it has to be set before the
        // layout is made from the shape.
        shape.bindings = static_cast<std::uint32_t>(names->size());
        // If this throws, the slot keeps its null handle and the next call tries again.
        slot = make_compute_pipeline(context_->device(), shape, code, std::string("(") + shape.label + ")");
        slot.names = std::move(names);
    }
    return slot;
}

ComputePipeline VulkanSceneManager::optical_pipeline(std::uint64_t variant, bool turbid) {
    const std::string file = optical_pipeline_file(variant);  // refuses a variant past the slots
    VkPipeline& slot = (turbid ? optical_turbid_ : optical_plain_)[variant];
    if (slot == VK_NULL_HANDLE) {
        const VkDevice device = context_->device();
        const std::vector<std::uint32_t> code = read_built_spirv(shader_directory_, file);
        // Made by whichever variant is asked for first and shared by all later ones. It survives a
        // failure to make the pipeline below and is then reused.
        if (optical_layout_.set_layout == VK_NULL_HANDLE) {
            // Linking the two entry points merges blocks of one layout under one name, so the programs'
            // binding numbers are made from the C++ list of names instead.
            const auto names = std::make_shared<const std::vector<std::string>>(backward_binding_names());
            // The layout has one binding per listed name, so a program that counts 30 bindings
            // against 29 names is refused.
            if (program_bindings(code).count > names->size()) {
                throw std::logic_error("Vulkan program " + file + " declares bindings its binding list does not name");
            }
            PipelineShape shape = optical_pipeline_shape();
            shape.bindings = static_cast<std::uint32_t>(names->size());
            optical_layout_ = make_pipeline_layout(device, shape, "(optical)");
            optical_layout_.names = names;
        }
        slot = make_pipeline(device, optical_layout_.layout, code,
                             turbid ? "backwardOpticalTurbid" : "backwardOptical", "(optical)");
    }
    // The caller gets a copy of the shared layout with this variant's handle put in. The handles
    // still belong to the manager, whose destructor destroys them, so the copy must not be
    // destroyed.
    ComputePipeline pipeline = optical_layout_;
    pipeline.pipeline = slot;
    return pipeline;
}

ComputePipeline VulkanSceneManager::flux_pipeline(bool media) {
    // Only the first handle is tested, even when the media variant is wanted; this holds because
    // it is stored last, after both pipelines exist.
    if (flux_pipelines_[0] == VK_NULL_HANDLE) {
        const VkDevice device = context_->device();
        PipelineShape shape = flux_pipeline_shape();
        const std::vector<std::uint32_t> code = read_built_spirv(shader_directory_, shape.file);
        if (flux_layout_.set_layout == VK_NULL_HANDLE) {
            auto names = listed_binding_names(code, shape.file, kForwardFluxBindings, shape.traces_rays);
            shape.bindings = static_cast<std::uint32_t>(names->size());
            flux_layout_ = make_pipeline_layout(device, shape, "(flux)");
            flux_layout_.names = std::move(names);
        }
        // Both or neither: the workflows look only at the first handle.
        const VkPipeline without_media = make_pipeline(device, flux_layout_.layout, code, shape.entry, "(flux)", 0u);
        try {
            flux_pipelines_[1] = make_pipeline(device, flux_layout_.layout, code, shape.entry, "(flux)", 1u);
        } catch (...) {
            // The first pipeline is still held only by a local here and would be lost if it were
            // not destroyed before rethrowing.
            vkDestroyPipeline(device, without_media, nullptr);
            throw;
        }
        // Storing this handle is what marks the pair as complete.
        flux_pipelines_[0] = without_media;
    }
    ComputePipeline pipeline = flux_layout_;
    pipeline.pipeline = flux_pipelines_[media ? 1 : 0];
    return pipeline;
}

}  // namespace vorn::vulkan
