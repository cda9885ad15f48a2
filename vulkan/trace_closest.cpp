/*
 * Traces rays against the built scene on the GPU and turns the program's raw words into full hit
 * records on the host. trace_closest moves the start of each ray that can meet the scene's box,
 * sends the rays through trace_batch in slices the device can bind and dispatch, then checks each
 * reported hit and works out its ids, position and normals. One index ties together a given ray,
 * its moved copy, its start record and its eight result words, so these arrays must keep the same
 * length and order. The ray and hit buffers are kept between calls and only grow.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ray_start.h"
#include "core/world_geometry.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/recording.h"
#include "vulkan/scene_geometry.h"
#include "vulkan/structure_order.h"
#include "vulkan/trace_closest_bindings.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// Device records of one ray and one hit: 32 bytes each (the trace shader's DeviceRay and DeviceHit).
constexpr std::uint64_t kRayRecordBytes = 32;
constexpr std::uint64_t kHitRecordBytes = 32;

// Default stream formatting keeps six significant digits and switches to an exponent for small
// values, so 1e-7 stays readable in a message where std::to_string would print 0.000000.
std::string number_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The trace program may be the caller's own: a hit it reports must name an instance of the scene and a
// triangle of that instance's mesh, at a finite t within the ray's interval, with finite barycentrics.
// Anything else is refused (std::runtime_error naming the program and the ray) before a hit record is
// made from it.
void require_hit_of_the_scene(const std::string& program, std::size_t ray_index, const TraceRay& ray, float t,
                              std::int32_t instance, std::int32_t primitive, float u, float v,
                              const std::vector<MeshInstance>& instances, const std::vector<HostMesh>& meshes) {
    std::string problem;
    // The order of the tests matters: the instance index is proven in range before it selects a
    // mesh, and the sign is tested before the cast, which would turn -1 into a huge unsigned
    // value.
    if (instance < 0 || static_cast<std::size_t>(instance) >= instances.size()) {
        problem = "instance " + std::to_string(instance) + ", outside the scene's " + std::to_string(instances.size()) +
                  " instances";
    } else {
        const MeshInstance& owner = instances[static_cast<std::size_t>(instance)];
        const std::size_t triangles = meshes[static_cast<std::size_t>(owner.mesh_id)].triangles.size();
        if (primitive < 0 || static_cast<std::size_t>(primitive) >= triangles) {
            // The interval test is written as a negated "is inside", so a NaN t, for which each
            // comparison is false, lands here too. Both ends of the interval count as inside. The
            // separate isfinite refuses an infinite t even for a ray whose t_max is infinite.
            problem = "triangle " + std::to_string(primitive) + " of instance " + std::to_string(instance) +
                      ", whose mesh has " + std::to_string(triangles) + " triangles";
        } else if (!(std::isfinite(t) && t >= ray.t_min && t <= ray.t_max)) {
            problem = "t = " + number_text(t) + ", outside the ray's interval [" + number_text(ray.t_min) + ", " +
                      number_text(ray.t_max) + "]";
        } else if (!std::isfinite(u) || !std::isfinite(v)) {
            problem = "barycentrics u = " + number_text(u) + ", v = " + number_text(v) + ", which are not finite";
        }
    }
    if (!problem.empty()) {
        throw std::runtime_error("Vulkan: the trace program " + program + " returned a hit of ray " +
                                 std::to_string(ray_index) + " on " + problem);
    }
}

}  // namespace

// The batch is the smaller of two limits: rays one dispatch can reach along x, and 32-byte records
// one storage descriptor can cover. A range of 134217728 bytes holds 4194304 records; with 65535
// groups of, say, 64 rays the dispatch limit would be 4194240 and would win. Zero is refused,
// because the loop in trace_closest advances by this value and would never end.
std::uint64_t trace_batch_rays(std::uint64_t max_storage_buffer_range, std::uint32_t max_workgroups_x) {
    // Widened to 64 bits before multiplying, since the product of two 32-bit limits can exceed 32
    // bits.
    const std::uint64_t by_dispatch = std::uint64_t{max_workgroups_x} * kTraceWorkgroupSize[0];
    const std::uint64_t by_range = max_storage_buffer_range / kRayRecordBytes;
    const std::uint64_t batch = by_dispatch < by_range ? by_dispatch : by_range;
    if (batch == 0) throw std::runtime_error("Vulkan: the device cannot bind a single ray record");
    return batch;
}

// The table index is the material's offset plus the band, and a back face of a type 13 material
// reads the block one full set of bands further on. With offset 40, 8 bands and band 3 the front
// reads entry 43 and such a back face entry 51. An unknown material id gives 0 before the band or
// table is looked at; a bad band, an absent table or an index outside the table throws.
float VulkanSceneManager::material_reflectance_at_band(std::int32_t material_id, std::int32_t band,
                                                       bool back_face) const {
    const std::vector<SurfaceMaterial>& materials = description_.materials();
    const std::vector<float>& table = description_.spectral_params();
    const std::int32_t bands = description_.n_bands();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return 0.0f;
    if (band < 0 || band >= bands) throw std::out_of_range("Vulkan LiDAR band is invalid");
    if (!description_.has_spectral_table()) {
        throw std::out_of_range("Vulkan: upload the spectral table before trace_closest reads hit reflectances");
    }
    const SurfaceMaterial& material = materials[static_cast<std::size_t>(material_id)];
    std::int64_t index = static_cast<std::int64_t>(band) + material.spectral_offset;
    if (material.type == 13 && back_face) index += bands;
    if (index < 0 || static_cast<std::uint64_t>(index) >= table.size()) {
        throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
    }
    return table[static_cast<std::size_t>(index)];
}

// Runs one slice of rays and leaves eight words per ray in hit_words, which must have room for
// them. The caller keeps count within trace_batch_rays, as neither the descriptor range nor the
// group count is tested again here.
void VulkanSceneManager::trace_batch(const TraceRay* rays, std::uint64_t count, std::uint32_t* hit_words) {
    if (trace_ray_capacity_ < count) {
        // Capacity counts rays and doubles from at least 64, so 100 rays on a fresh manager get
        // room for 128, and a later batch of 300 moves on to 512. Doubling keeps slowly growing
        // batches from reallocating each time.
        std::uint64_t capacity = trace_ray_capacity_ > 64 ? trace_ray_capacity_ : 64;
        while (capacity < count) capacity *= 2;
        auto ray_buffer = std::make_unique<Buffer>(context_, capacity * kRayRecordBytes,
                                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
        auto hit_buffer = std::make_unique<Buffer>(context_, capacity * kHitRecordBytes,
                                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
        // The members change only after both allocations have succeeded. If the second one throws,
        // the old pair and its capacity still agree.
        trace_ray_buffer_ = std::move(ray_buffer);
        trace_hit_buffer_ = std::move(hit_buffer);
        trace_ray_capacity_ = capacity;
    }
    std::vector<std::uint8_t> records(count * kRayRecordBytes);
    // Each record is the first 32 bytes of a TraceRay as they lie in memory, so a change to the
    // order or size of that struct's fields must be matched in the shader's record.
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(&records[i * kRayRecordBytes], &rays[i], kRayRecordBytes);
    trace_ray_buffer_->upload(records.data(), records.size());

    // The bound ranges cover exactly this batch, which the batch size keeps inside the device's
    // storage-buffer range even when the buffers' capacity is larger.
    const JobBinding table[] = {
        bind(trace_closest_binding("Rays"), *trace_ray_buffer_, count * kRayRecordBytes),
        bind(trace_closest_binding("Hits"), *trace_hit_buffer_, count * kHitRecordBytes)};
    // Rebound for each batch, because the buffers may just have been replaced, the bound length
    // follows count, and the structure handle may differ from the last call's.
    trace_job_->rebind(table, tlas_->handle);
    const auto ray_count = static_cast<std::uint32_t>(count);
    const auto groups = static_cast<std::uint32_t>(workgroups(count, kTraceWorkgroupSize[0]));
    // The exact ray count is pushed beside the group count, since the last group may be only
    // partly filled. The barrier makes the shader's writes visible to the host before the download
    // below.
    trace_job_->dispatch({groups, 1}, push_bytes(ray_count), BarrierKind::compute_to_host);
    trace_hit_buffer_->download(hit_words, count * kHitRecordBytes);
}

std::vector<HitRecord> VulkanSceneManager::trace_closest(const std::vector<TraceRay>& rays) {
    if (!is_built()) throw std::runtime_error(description_.unbuilt_refusal("Vulkan: build the scene before tracing rays"));
    description_.validate_trace_rays(rays);
    if (rays.empty()) return {};
    // rays from far off are traced from just before the scene's box (core::start_ray)
    const std::array<float, 6>& box = description_.traced_bounds();
    std::vector<core::RayStart> starts(rays.size());
    std::vector<TraceRay> started(rays);
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const TraceRay& ray = rays[i];
        starts[i] = core::start_ray(box.data(), core::load_vec3(ray.origin), core::load_vec3(ray.direction), ray.t_min,
                                    ray.t_max);
        // A missing ray is not removed from the batch, which would shift the index of each ray
        // after it. Its interval is closed to a single point instead, and the decoding loop below
        // ignores whatever comes back for it.
        if (starts[i].misses) {
            started[i].t_max = started[i].t_min;  // no hit is taken from it
            continue;
        }
        core::store_vec3(starts[i].origin, started[i].origin);
        started[i].t_min = starts[i].t_near;
        started[i].t_max = starts[i].t_far;
    }

    const std::uint64_t batch =
        trace_batch_rays(context_->max_storage_buffer_range(), std::min<std::uint32_t>(context_->max_workgroup_count_x(), 65535u));
    // Eight 32-bit words per ray, so the slice starting at ray 1000 writes from word 8000 on.
    std::vector<std::uint32_t> words(rays.size() * (kHitRecordBytes / 4));
    for (std::uint64_t first = 0; first < rays.size(); first += batch) {
        const std::uint64_t count = std::min<std::uint64_t>(batch, rays.size() - first);
        trace_batch(started.data() + first, count, words.data() + first * (kHitRecordBytes / 4));
    }

    // the hits are read as the structures traced them (is_built: the record of the instances as they stand)
    const std::vector<MeshInstance>& instances = description_.traced().instances();
    const std::vector<std::int32_t>& first_primitive = description_.traced().primitive_offsets();
    // Filled on the first hit of an instance that needs it, so instances that are not hit, or
    // whose mesh has no normals, cost no matrix.
    std::vector<std::array<float, 12>> normal_matrices(instances.size());
    std::vector<bool> normal_matrix_ready(instances.size(), false);

    std::vector<HitRecord> hits(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const std::uint32_t* w = words.data() + i * (kHitRecordBytes / 4);
        float t, u, v;
        std::int32_t instance_index, primitive_index;
        // Words 0 to 5 hold t, instance, primitive, the hit flag, u and v; the last two are not
        // read. memcpy reinterprets the bits without breaking the aliasing rules.
        std::memcpy(&t, &w[0], 4);
        std::memcpy(&instance_index, &w[1], 4);
        std::memcpy(&primitive_index, &w[2], 4);
        std::memcpy(&u, &w[4], 4);
        std::memcpy(&v, &w[5], 4);

        HitRecord& hit = hits[i];
        hit = HitRecord{};
        hit.t = t;
        hit.hit = w[3] != 0 && !starts[i].misses ? 1 : 0;
        hit.instance_id = instance_index;
        hit.primitive_id = primitive_index;
        if (starts[i].misses) {
            hit.t = std::numeric_limits<float>::max();  // as the program reports a miss
            hit.instance_id = hit.primitive_id = -1;
        }
        // A miss leaves with its remaining fields at their defaults. Its ids may be negative, so
        // nothing past this point may run for it.
        if (!hit.hit) continue;

        // the hit from the ray as traced; its distance from the given origin
        const TraceRay& ray = started[i];
        // Must run before the reported indices are used, as the lookups that follow have no bounds
        // test of their own. The ray passed is the moved one, because t was measured along it.
        require_hit_of_the_scene(trace_shader_, i, ray, t, instance_index, primitive_index, u, v, instances,
                                 description_.meshes());
        // Only the record gets the skipped distance: with 900 skipped and t = 25 it says 925. The
        // local t stays 25, which is what the position below needs, as it starts from the moved
        // origin.
        hit.t = t + starts[i].skipped;
        // the program reports the place in the structure, which holds the mesh's triangles in its own order
        const auto mesh_id = static_cast<std::size_t>(instances[static_cast<std::size_t>(instance_index)].mesh_id);
        // The translated index replaces the local one as well as the record's, because the global
        // id, the vertices and the normals all have to come from the mesh's own order. A mesh
        // without an entry in the list keeps the reported index.
        if (mesh_id < structure_orders_.size()) {
            primitive_index = static_cast<std::int32_t>(
                mesh_triangle(structure_orders_[mesh_id], static_cast<std::uint32_t>(primitive_index)));
            hit.primitive_id = primitive_index;
        }
        for (int c = 0; c < 3; ++c) hit.position[c] = ray.origin[c] + t * ray.direction[c];
        const auto instance_slot = static_cast<std::size_t>(instance_index);
        const MeshInstance& instance = instances[instance_slot];
        const HostMesh& mesh = description_.meshes()[static_cast<std::size_t>(instance.mesh_id)];
        // Counts triangles across instances: if this instance's first is 100, its triangle 7
        // becomes 107.
        hit.global_primitive_id = first_primitive[instance_slot] + primitive_index;
        hit.material_id = mesh.material_id;

        const Index3& tri = mesh.triangles[static_cast<std::size_t>(primitive_index)];
        const auto [p, q, r] = world_triangle(instance, mesh, static_cast<std::size_t>(primitive_index));
        float geometric[3];
        // The cross product of two edges is not unit length here, and its side follows the winding
        // of the world-space vertices.
        core::store_vec3(core::cross(q - p, r - p), geometric);
        float shading[3];
        if (!mesh.normals.empty()) {
            if (!normal_matrix_ready[instance_slot]) {
                normal_matrices[instance_slot] = instance_normal_matrix(instance.transform);
                normal_matrix_ready[instance_slot] = true;
            }
            const auto& m = normal_matrices[instance_slot];
            // u weighs the second vertex and v the third, leaving the rest for the first: u = 0.2
            // and v = 0.3 give 0.5, 0.2, 0.3.
            const float weight = 1.0f - u - v;
            const Float3& n0 = mesh.normals[static_cast<std::size_t>(tri[0])];
            const Float3& n1 = mesh.normals[static_cast<std::size_t>(tri[1])];
            const Float3& n2 = mesh.normals[static_cast<std::size_t>(tri[2])];
            const Float3 object{weight * n0[0] + u * n1[0] + v * n2[0], weight * n0[1] + u * n1[1] + v * n2[1],
                                weight * n0[2] + u * n1[2] + v * n2[2]};
            // The matrix is stored as three rows of four; entries 3, 7 and 11 are passed over, as
            // a direction takes no translation.
            shading[0] = m[0] * object[0] + m[1] * object[1] + m[2] * object[2];
            shading[1] = m[4] * object[0] + m[5] * object[1] + m[6] * object[2];
            shading[2] = m[8] * object[0] + m[9] * object[1] + m[10] * object[2];
        }
        // A null shading normal tells the callee that the mesh has none. In that case the shading
        // array was never filled and must not be passed.
        backend::set_hit_normals(hit, geometric, mesh.normals.empty() ? nullptr : shading, ray.direction);
    }
    return hits;
}

}  // namespace vorn::vulkan
