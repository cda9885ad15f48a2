// Acceleration-structure builds and traversal of the emulated OptiX over Embree, from the same build
// inputs the driver reads: triangle arrays with their formats, strides, pre-transforms, SBT records and
// flags; instance arrays with their transforms, ids, SBT offsets, visibility masks and flags.
#include "optix/emulation/acceleration.h"

#if VORN_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "core/watertight_triangle.h"
#include "module/address_space.h"
#include "optix/emulation/device_internals.h"

namespace vorn::emulation {

namespace {

// The size model behind buffer_sizes. The build checks that the caller's buffers are this large
// but writes no structure into them: the Embree scene lives in host memory, and the output address
// serves as its key and handle.
constexpr std::uint64_t kStructureHeaderBytes = 256;
constexpr std::uint64_t kBytesPerTriangle = 64;
constexpr std::uint64_t kBytesPerInstance = 128;
constexpr std::uint64_t kTempBytesPerPrimitive = 32;
constexpr std::uint64_t kAccelAlignment = optix_accel_buffer_byte_alignment;

// The Embree device of every structure, made by the first build that can make it. A device that could not
// be made (under an address-space limit, say) is not kept: a later build, with memory back, makes it.
RTCDevice embree_device() {
    // Held while the device is made, so two first builds running at once cannot each create one.
    static std::mutex mutex;
    static RTCDevice device = nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (device == nullptr) {
        device = rtcNewDevice(nullptr);
        if (device != nullptr) {
            // as the CPU scenes' devices: room for the scheduler's worker threads, whose start fails fatally
            rtcSetDeviceMemoryMonitorFunction(device, vorn::allocation_leaves_scheduler_room, nullptr);
            rtcSetDeviceErrorFunction(
                device, [](void*, RTCError code, const char* text) {
                    std::fprintf(stderr, "[emulated device] Embree error %d: %s\n", static_cast<int>(code),
                                 text ? text : "");
                },
                nullptr);
        }
    }
    return device;
}

// A structure Embree could not make (no device, no scene, or an error while committing): the build
// answers as a driver without host memory does.
struct HostMemoryRefused : std::bad_alloc {};

RTCDevice build_device() {
    RTCDevice device = embree_device();
    if (device == nullptr) throw HostMemoryRefused{};
    rtcGetDeviceError(device);  // an error of an earlier build is not this one's
    return device;
}

RTCScene new_scene(RTCDevice device) {
    RTCScene scene = rtcNewScene(device);
    if (scene == nullptr) throw HostMemoryRefused{};
    return scene;
}

// `scene`, of `primitives` primitives, committed; refused where the address space left could not hold what
// its builder needs (vorn::hierarchy_build_bytes), which Embree's scheduler cannot be entered without.
RTCScene committed(RTCDevice device, RTCScene scene, std::uint64_t primitives) {
    const std::optional<std::uint64_t> left = vorn::address_space_left();
    // The estimate is compared before the commit because the commit is where Embree's builder
    // starts working. An unknown limit (no value) lets the build go on. Both refusals release the
    // scene first, since the caller only gets it back through the return value.
    if (left && *left < vorn::hierarchy_build_bytes(primitives)) {
        rtcReleaseScene(scene);
        throw HostMemoryRefused{};
    }
    rtcCommitScene(scene);
    // Reading the device error also clears it. build_device cleared it at the start of this build,
    // so whatever is found here was raised while this scene was being set up or committed.
    if (rtcGetDeviceError(device) != RTC_ERROR_NONE) {
        rtcReleaseScene(scene);
        throw HostMemoryRefused{};
    }
    return scene;
}

// The registry of built structures: live maps a handle, which is the output buffer's device
// address, to its structure, and generation counts the builds. The mutex guards both.
struct Table {
    std::mutex mutex;
    AccelerationTable live;
    std::uint64_t generation = 0;
};

// The table is made on first use and never deleted, so the release callback can keep a raw pointer
// to it for the life of the process. The callback takes the table's mutex, so it must not run on a
// thread that already holds it.
Table& table() {
    static Table* t = [] {
        auto* created = new Table;
        on_release([created](const void* begin, std::size_t bytes) {
            const auto first = reinterpret_cast<std::uintptr_t>(begin);
            const std::lock_guard<std::mutex> lock(created->mutex);
            // Drops each structure whose handle lies in the released range: freeing 1024 bytes at
            // 4096 removes the handles from 4096 to 5119. Erasing ends only the table's share; a
            // snapshot or an instance structure that refers to the entry keeps it alive.
            for (auto it = created->live.lower_bound(first); it != created->live.end() && it->first < first + bytes;) {
                it = created->live.erase(it);
            }
        });
        return created;
    }();
    return *t;
}

bool aligned(std::uint64_t address, std::uint64_t alignment) { return address % alignment == 0; }

// Inverts a row-major 3x4 affine matrix by cofactors: first the 3x3 part, then the translation as
// minus the inverted part times the old translation. A scale of 2 with an x translation of 4 has
// determinant 8 and gives a scale of 0.5 with a translation of -2, so x = 6 maps back to 1. A
// singular matrix yields a zero inverse instead of a division by zero.
void invert(const float m[12], float inverse[12]) {
    const float a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
    const float A = e * i - f * h, B = f * g - d * i, C = d * h - e * g;
    const float det = a * A + b * B + c * C;
    const float s = det != 0.0f ? 1.0f / det : 0.0f;
    const float r[9] = {A * s, (c * h - b * i) * s, (b * f - c * e) * s, B * s, (a * i - c * g) * s,
                        (c * d - a * f) * s, C * s, (b * g - a * h) * s, (a * e - b * d) * s};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) inverse[4 * row + col] = r[3 * row + col];
        inverse[4 * row + 3] = -(r[3 * row] * m[3] + r[3 * row + 1] * m[7] + r[3 * row + 2] * m[11]);
    }
}

// The translation column is left out because a direction does not move with the origin.
void apply_vector(const float m[12], const float v[3], float out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[4 * r] * v[0] + m[4 * r + 1] * v[1] + m[4 * r + 2] * v[2];
}

// The query a traversal's geometry callbacks see: Embree's context first, so the context pointer is ours.
struct QueryContext {
#if VORN_EMBREE_MAJOR >= 4
    RTCRayQueryContext embree;
#else
    RTCIntersectContext embree;
#endif
    // The structure the ray was launched into. For an instance structure it is the upper level,
    // whose records the callbacks index by instance id, and not the triangle structure being
    // tested.
    const Acceleration* structure;
    const TraceQuery* query;
};

// Whether a hit facing the ray (object space) is a back face, as the hit kind reports it.
bool back_face(const TriangleInput& input, unsigned int primitive, const float object_direction[3],
               unsigned int instance_flags) {
    float n[3];
    object_normal(input, primitive, n);
    // The front is the side the normal points to. A normal of (0, 0, 1) and a direction of (0, 0,
    // -1) give -1, a front face; a product of exactly zero counts as front too. The test stays in
    // object space, so a mirroring instance transform does not swap the faces; only the flip flag
    // does.
    const bool back = n[0] * object_direction[0] + n[1] * object_direction[1] + n[2] * object_direction[2] > 0.0f;
    return (instance_flags & OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING) != 0 ? !back : back;
}

// Whether a hit counts as OptiX would report it: not on an instance outside the ray's visibility mask,
// nor on a face the ray's flags cull unless the instance or geometry disables culling. `direction` is the
// ray's in the triangle's object space.
bool accept(const QueryContext& context, const TriangleInput& input, unsigned int primitive, const float direction[3]) {
    const TraceQuery& query = *context.query;
    const Acceleration& structure = *context.structure;
    unsigned int instance_flags = 0;
    if (structure.instances) {
        // instance_scene attaches each instance under its record index, so Embree's instance id
        // can be used directly as the index here.
        const InstanceRecord& record = structure.records[context.embree.instID[0]];
        // Only the low eight bits take part: an instance mask of 0x01 against a ray mask of 0x02
        // shares no bit and rejects the hit, and a zero mask on either side rejects everything.
        if ((record.visibility_mask & query.mask & 0xFFu) == 0) return false;
        instance_flags = record.flags;
    }
    const unsigned int cull = query.ray_flags & (OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES |
                                                 OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES);
    // With no cull flag, or with culling disabled on the instance, the facing cannot matter, so
    // the normal is not computed.
    if (cull == 0 || (instance_flags & OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING) != 0) return true;
    // An input with a single SBT record keeps no index list, and all its triangles use the flags
    // of record 0.
    const unsigned int record = input.sbt_index.empty() ? 0 : input.sbt_index[primitive];
    if ((input.flags[record] & OPTIX_GEOMETRY_FLAG_DISABLE_TRIANGLE_FACE_CULLING) != 0) return true;
    const bool back = back_face(input, primitive, direction, instance_flags);
    // A ray that sets both cull flags loses every hit that gets this far, since a face is always
    // one or the other.
    return !((back && (cull & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) != 0) ||
             (!back && (cull & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) != 0));
}

// Corners are stored as nine floats a triangle: corner 1 of triangle 2 starts at 9 x 2 + 3 = 21.
// The product is taken in 64 bits so that large primitive numbers do not wrap.
const float* corner(const TriangleInput& input, unsigned int primitive, int k) {
    return &input.corners[9 * std::uint64_t{primitive} + 3 * static_cast<unsigned int>(k)];
}

// The box comes from the same corner copies that the intersection test reads. The two must stay in
// step, because a box that misses part of its triangle would make the traversal skip real hits.
void triangle_bounds(const RTCBoundsFunctionArguments* args) {
    const auto& input = *static_cast<const TriangleInput*>(args->geometryUserPtr);
    float lower[3];
    float upper[3];
    vorn::core::watertight_bounds(corner(input, args->primID, 0), corner(input, args->primID, 1),
                                  corner(input, args->primID, 2), lower, upper);
    *args->bounds_o = RTCBounds{lower[0], lower[1], lower[2], 0.0f, upper[0], upper[1], upper[2], 0.0f};
}

// Whether ray i of the N meets the triangle nearer than its tfar, as OptiX would report it.
bool triangle_hit(const TriangleInput& input, unsigned int primitive, const QueryContext& context, RTCRayN* rays,
                  unsigned int n, unsigned int i, vorn::core::WatertightHit& hit) {
    // Below an instance Embree has already moved the ray into the child's space, so origin and
    // direction are object space here, as accept expects. The direction is not renormalised on the
    // way, so t means the same at both levels.
    const float origin[3] = {RTCRayN_org_x(rays, n, i), RTCRayN_org_y(rays, n, i), RTCRayN_org_z(rays, n, i)};
    const float direction[3] = {RTCRayN_dir_x(rays, n, i), RTCRayN_dir_y(rays, n, i), RTCRayN_dir_z(rays, n, i)};
    // accept runs only after the geometric test succeeds. When it refuses, the callers leave the
    // ray as it was, so a culled or masked triangle does not hide what lies behind it.
    return vorn::core::watertight_intersect(vorn::core::watertight_ray(origin, direction), corner(input, primitive, 0),
                                            corner(input, primitive, 1), corner(input, primitive, 2),
                                            RTCRayN_tnear(rays, n, i), RTCRayN_tfar(rays, n, i), hit) &&
           accept(context, input, primitive, direction);
}

// Embree calls this for one primitive and a packet of N rays, skipping the lanes marked invalid.
// An accepted hit must be written out in full, since Embree fills in nothing for user geometry;
// intersect later reads t, u, v and the three ids.
void triangle_intersect(const RTCIntersectFunctionNArguments* args) {
    const auto& input = *static_cast<const TriangleInput*>(args->geometryUserPtr);
    const auto& context = *reinterpret_cast<const QueryContext*>(args->context);
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, args->N);
    for (unsigned int i = 0; i < args->N; ++i) {
        vorn::core::WatertightHit hit;
        if (args->valid[i] == 0 || !triangle_hit(input, args->primID, context, rays, args->N, i, hit)) continue;
        // Shortening tfar makes the hit the new far limit, so later candidates replace it only if
        // they are nearer.
        RTCRayN_tfar(rays, args->N, i) = hit.t;
        RTCHitN_u(hits, args->N, i) = hit.u;
        RTCHitN_v(hits, args->N, i) = hit.v;
        RTCHitN_primID(hits, args->N, i) = args->primID;
        RTCHitN_geomID(hits, args->N, i) = args->geomID;
        // The context holds the instance being traversed at this moment and no longer does once
        // the traversal ends, so the id has to be copied into the hit now.
        RTCHitN_instID(hits, args->N, i, 0) = context.embree.instID[0];
    }
}

void triangle_occluded(const RTCOccludedFunctionNArguments* args) {
    const auto& input = *static_cast<const TriangleInput*>(args->geometryUserPtr);
    const auto& context = *reinterpret_cast<const QueryContext*>(args->context);
    for (unsigned int i = 0; i < args->N; ++i) {
        vorn::core::WatertightHit hit;
        if (args->valid[i] != 0 && triangle_hit(input, args->primID, context, args->ray, args->N, i, hit)) {
            // A tfar of minus infinity is how Embree marks a ray as occluded; intersect tests for
            // exactly this value.
            RTCRayN_tfar(args->ray, args->N, i) = -std::numeric_limits<float>::infinity();
        }
    }
}

// Builds one user geometry for each input. The geometries keep pointers into the vector, so it
// must not be resized or moved element by element after this call, and has to outlive the scene.
RTCScene triangle_scene(std::vector<TriangleInput>& inputs) {
    RTCDevice device = build_device();
    RTCScene scene = new_scene(device);
    // the traversal culls no box the ray grazes, so a ray aimed between two triangles' boxes reaches both
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
    std::uint64_t primitives = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        TriangleInput& input = inputs[k];
        // Flattens the indexed vertices so the callbacks need no index lookup. For the index
        // triple (0, 2, 1), the second corner, floats 3 to 5, is copied from vertex floats 6 to 8.
        // The indices must already be within the vertices, which read_triangles checks.
        input.corners.resize(3 * input.indices.size());
        for (std::size_t i = 0; i < input.indices.size(); ++i) {
            std::copy_n(&input.vertices[3 * std::uint64_t{input.indices[i]}], 3, &input.corners[3 * i]);
        }
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(geometry, static_cast<unsigned int>(input.indices.size() / 3));
        rtcSetGeometryUserData(geometry, &input);
        rtcSetGeometryBoundsFunction(geometry, triangle_bounds, nullptr);
        rtcSetGeometryIntersectFunction(geometry, triangle_intersect);
        rtcSetGeometryOccludedFunction(geometry, triangle_occluded);
        rtcCommitGeometry(geometry);
        // The geometry id is the input's position, which intersect returns as the hit's input and
        // uses to find the triangle again.
        rtcAttachGeometryByID(scene, geometry, static_cast<unsigned int>(k));
        // The scene holds its own reference after the attach, so the local one can go.
        rtcReleaseGeometry(geometry);
        primitives += input.indices.size() / 3;
    }
    return committed(device, scene, primitives);
}

RTCScene instance_scene(const std::vector<InstanceRecord>& records,
                        const std::vector<std::shared_ptr<const Acceleration>>& children) {
    RTCDevice device = build_device();
    RTCScene scene = new_scene(device);
    // as the triangle structures below it: a ray through the shared edge of two instances' boxes is
    // not culled
    rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // An instance without a child gets no geometry, but the others keep their own index as id:
        // with records 0, 1, 2 and no child at 1, the ids are 0 and 2. Packing them would break
        // the lookup of records and children.
        if (!children[i]) continue;
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(geometry, children[i]->scene);
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, records[i].transform);
        rtcCommitGeometry(geometry);
        rtcAttachGeometryByID(scene, geometry, static_cast<unsigned int>(i));
        rtcReleaseGeometry(geometry);
    }
    return committed(device, scene, records.size());
}

// What the size calculation needs to know of a build: which kind it is, and how many triangles,
// summed over the inputs, or instances it has.
struct InputSizes {
    bool instances = false;
    std::uint64_t primitives = 0;
};

// The checks of the inputs the driver makes before a build, and their primitive count.
OptixResult check_inputs(const OptixBuildInput* inputs, unsigned int count, InputSizes& sizes) {
    if (inputs == nullptr || count == 0) return OPTIX_ERROR_INVALID_VALUE;
    // The first input decides the kind. Instances must come alone, while triangle inputs may be
    // several, so a list that mixes the two is refused.
    sizes.instances = inputs[0].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    if (sizes.instances && count != 1) return OPTIX_ERROR_INVALID_VALUE;
    for (unsigned int k = 0; k < count; ++k) {
        const OptixBuildInput& input = inputs[k];
        if (input.type == OPTIX_BUILD_INPUT_TYPE_INSTANCES) {
            if (!sizes.instances) return OPTIX_ERROR_INVALID_VALUE;
            const OptixBuildInputInstanceArray& a = input.instanceArray;
            // A stride of 0 means tightly packed records. With the 80-byte OptixInstance, strides
            // of 80 and 96 pass, while 64 is too short and 88 is no multiple of 16.
            if (a.instanceStride != 0 && (a.instanceStride < sizeof(OptixInstance) || a.instanceStride % 16 != 0)) {
                return OPTIX_ERROR_INVALID_VALUE;
            }
            if (a.numInstances > 0 && (a.instances == 0 || !aligned(a.instances, optix_instance_byte_alignment))) {
                return OPTIX_ERROR_INVALID_VALUE;
            }
            sizes.primitives += a.numInstances;
            continue;
        }
        if (input.type != OPTIX_BUILD_INPUT_TYPE_TRIANGLES || sizes.instances) return OPTIX_ERROR_NOT_SUPPORTED;
        const OptixBuildInputTriangleArray& t = input.triangleArray;
        if (t.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3) return OPTIX_ERROR_NOT_SUPPORTED;
        if (t.indexFormat != OPTIX_INDICES_FORMAT_UNSIGNED_INT3 && t.indexFormat != OPTIX_INDICES_FORMAT_NONE) {
            return OPTIX_ERROR_NOT_SUPPORTED;
        }
        if (t.transformFormat != OPTIX_TRANSFORM_FORMAT_NONE && t.transformFormat != OPTIX_TRANSFORM_FORMAT_MATRIX_FLOAT12) {
            return OPTIX_ERROR_INVALID_VALUE;
        }
        if (t.numSbtRecords == 0 || t.flags == nullptr) return OPTIX_ERROR_INVALID_VALUE;
        // The index buffer matters only when there is a choice of records. One record needs none,
        // and its index size is then not looked at.
        if (t.numSbtRecords > 1 && (t.sbtIndexOffsetBuffer == 0 || (t.sbtIndexOffsetSizeInBytes != 1 &&
                                                                    t.sbtIndexOffsetSizeInBytes != 2 &&
                                                                    t.sbtIndexOffsetSizeInBytes != 4))) {
            return OPTIX_ERROR_INVALID_VALUE;
        }
        // Twelve bytes are three floats or three 32-bit indices, so a shorter stride would make
        // neighbouring elements overlap.
        if (t.vertexStrideInBytes != 0 && t.vertexStrideInBytes < 12) return OPTIX_ERROR_INVALID_VALUE;
        if (t.indexStrideInBytes != 0 && t.indexStrideInBytes < 12) return OPTIX_ERROR_INVALID_VALUE;
        if (t.numVertices > 0 && (t.vertexBuffers == nullptr || t.vertexBuffers[0] == 0)) return OPTIX_ERROR_INVALID_VALUE;
        // Without indices each three vertices in turn form a triangle and a remainder is ignored:
        // 7 vertices make 2 triangles. read_triangles counts the same way, and an update compares
        // its count with the stored one.
        const std::uint64_t triangles =
            t.indexFormat == OPTIX_INDICES_FORMAT_NONE ? t.numVertices / 3 : t.numIndexTriplets;
        if (t.indexFormat != OPTIX_INDICES_FORMAT_NONE && triangles > 0 && t.indexBuffer == 0) {
            return OPTIX_ERROR_INVALID_VALUE;
        }
        sizes.primitives += triangles;
    }
    return OPTIX_SUCCESS;
}

// Sizes grow linearly with the primitive count: 10 triangles need 256 + 640 = 896 bytes of output
// and 256 + 320 = 576 of temporary space. Unless updates are allowed, the update size is 0, which
// also turns off accel_build's check of the temporary buffer for an update.
OptixAccelBufferSizes buffer_sizes(const InputSizes& sizes, unsigned int flags) {
    OptixAccelBufferSizes result{};
    const std::uint64_t per = sizes.instances ? kBytesPerInstance : kBytesPerTriangle;
    result.outputSizeInBytes = kStructureHeaderBytes + per * sizes.primitives;
    result.tempSizeInBytes = kStructureHeaderBytes + kTempBytesPerPrimitive * sizes.primitives;
    result.tempUpdateSizeInBytes =
        (flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) != 0 ? kStructureHeaderBytes + kTempBytesPerPrimitive * sizes.primitives : 0;
    return result;
}

std::string range_text(const char* what, std::uint64_t address, std::uint64_t bytes) {
    return std::string(what) + " [" + std::to_string(address) + ", +" + std::to_string(bytes) + ") is not device memory";
}

// Reads a triangle input from device memory into its host copy; a device fault when it reads outside an
// allocation or indexes past the vertices.
TriangleInput read_triangles(const OptixBuildInputTriangleArray& t, unsigned int first_sbt_record) {
    TriangleInput input;
    input.primitive_index_offset = t.primitiveIndexOffset;
    input.first_sbt_record = first_sbt_record;
    // The flags are read from a host array of the caller and copied, because accept needs them for
    // as long as the structure lives.
    input.flags.assign(t.flags, t.flags + t.numSbtRecords);
    const std::uint64_t vertex_stride = t.vertexStrideInBytes != 0 ? t.vertexStrideInBytes : 12;
    if (t.numVertices > 0) {
        // The last vertex needs only its own 12 bytes and not a full stride: 4 vertices at stride
        // 16 span 3 x 16 + 12 = 60 bytes. The count is above zero here, so the subtraction cannot
        // wrap.
        const std::uint64_t bytes = (t.numVertices - 1) * vertex_stride + 12;
        const auto* base = reinterpret_cast<const unsigned char*>(t.vertexBuffers[0]);
        // The lines after a fault rely on it not returning. accel_build catches the DeviceFault
        // and puts an empty structure in place of this one.
        if (!is_device_range(base, bytes)) fault(range_text("GAS build: vertex buffer", t.vertexBuffers[0], bytes), cudaErrorIllegalAddress);
        input.vertices.resize(3 * std::uint64_t{t.numVertices});
        for (std::uint64_t i = 0; i < t.numVertices; ++i) std::memcpy(&input.vertices[3 * i], base + i * vertex_stride, 12);
    }
    if (t.preTransform != 0) {
        const auto* m = reinterpret_cast<const float*>(t.preTransform);
        if (!aligned(t.preTransform, 16) || !is_device_range(m, 48)) fault(range_text("GAS build: pre-transform", t.preTransform, 48), cudaErrorIllegalAddress);
        // The transform is applied to the stored vertices themselves, so boxes, hits and normals
        // all follow from the transformed positions. Each point is copied first, since its x is
        // overwritten before y and z are computed.
        for (std::size_t i = 0; i < input.vertices.size(); i += 3) {
            const float p[3] = {input.vertices[i], input.vertices[i + 1], input.vertices[i + 2]};
            for (int r = 0; r < 3; ++r) input.vertices[i + r] = m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3];
        }
    }
    if (t.indexFormat == OPTIX_INDICES_FORMAT_NONE) {
        const std::uint64_t triangles = t.numVertices / 3;
        input.indices.resize(3 * triangles);
        for (std::uint64_t i = 0; i < 3 * triangles; ++i) input.indices[i] = static_cast<std::uint32_t>(i);
    } else if (t.numIndexTriplets > 0) {
        const std::uint64_t stride = t.indexStrideInBytes != 0 ? t.indexStrideInBytes : 12;
        const std::uint64_t bytes = (t.numIndexTriplets - 1) * stride + 12;
        const auto* base = reinterpret_cast<const unsigned char*>(t.indexBuffer);
        if (!is_device_range(base, bytes)) fault(range_text("GAS build: index buffer", t.indexBuffer, bytes), cudaErrorIllegalAddress);
        input.indices.resize(3 * std::uint64_t{t.numIndexTriplets});
        for (std::uint64_t i = 0; i < t.numIndexTriplets; ++i) std::memcpy(&input.indices[3 * i], base + i * stride, 12);
        for (std::uint64_t i = 0; i < input.indices.size(); ++i) {
            // Every index is checked once here, because triangle_scene and object_normal later use
            // them without a test.
            if (input.indices[i] >= t.numVertices) {
                fault("GAS build: triangle " + std::to_string(i / 3) + " indexes vertex " + std::to_string(input.indices[i]) +
                          " of " + std::to_string(t.numVertices), cudaErrorIllegalAddress);
            }
        }
    }
    if (t.numSbtRecords > 1) {
        const std::uint64_t triangles = input.indices.size() / 3;
        const std::uint64_t size = t.sbtIndexOffsetSizeInBytes;
        // A stride of 0 means packed offsets, so 2-byte offsets are then read 2 bytes apart.
        const std::uint64_t stride = t.sbtIndexOffsetStrideInBytes != 0 ? t.sbtIndexOffsetStrideInBytes : size;
        const auto* base = reinterpret_cast<const unsigned char*>(t.sbtIndexOffsetBuffer);
        if (triangles > 0 && !is_device_range(base, (triangles - 1) * stride + size)) {
            fault(range_text("GAS build: SBT index offsets", t.sbtIndexOffsetBuffer, (triangles - 1) * stride + size), cudaErrorIllegalAddress);
        }
        input.sbt_index.resize(triangles);
        for (std::uint64_t i = 0; i < triangles; ++i) {
            std::uint32_t value = 0;
            // One, two or four bytes are copied into a zeroed 32-bit value. The short sizes come
            // out right because the host is little-endian and the low bytes come first.
            std::memcpy(&value, base + i * stride, size);
            // The value later picks an entry of flags, which holds one for each record, so it has
            // to stay below the record count.
            if (value >= t.numSbtRecords) fault("GAS build: SBT index offset past the input's records", cudaErrorIllegalAddress);
            input.sbt_index[i] = value;
        }
    }
    return input;
}

// Reads the inputs into host copies and builds the scene over them. The caller must hold the
// table's mutex, as children are looked up in the live entries, and fills in the output size and
// the generation afterwards.
std::shared_ptr<Acceleration> build_structure(const OptixBuildInput* inputs, unsigned int count, const Table& t,
                                              unsigned int flags) {
    auto structure = std::make_shared<Acceleration>();
    structure->allow_update = (flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) != 0;
    if (inputs[0].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES) {
        structure->instances = true;
        const OptixBuildInputInstanceArray& a = inputs[0].instanceArray;
        const std::uint64_t stride = a.instanceStride != 0 ? a.instanceStride : sizeof(OptixInstance);
        const auto* base = reinterpret_cast<const unsigned char*>(a.instances);
        if (a.numInstances > 0 && !is_device_range(base, (a.numInstances - 1) * stride + sizeof(OptixInstance))) {
            fault(range_text("IAS build: instances", a.instances, a.numInstances * stride), cudaErrorIllegalAddress);
        }
        structure->records.resize(a.numInstances);
        structure->children.resize(a.numInstances);
        for (unsigned int i = 0; i < a.numInstances; ++i) {
            OptixInstance instance;
            std::memcpy(&instance, base + i * stride, sizeof(instance));
            InstanceRecord& r = structure->records[i];
            std::memcpy(r.transform, instance.transform, sizeof(r.transform));
            invert(r.transform, r.inverse);
            r.instance_id = instance.instanceId;
            r.sbt_offset = instance.sbtOffset;
            r.visibility_mask = instance.visibilityMask;
            r.flags = instance.flags;
            r.child = instance.traversableHandle;
            if (instance.visibilityMask > 0xFFu) fault("IAS build: instance " + std::to_string(i) + " has a visibility mask above 8 bits", cudaErrorLaunchFailure);
            // A null handle is allowed: the record stays, its child stays empty and no ray can hit
            // it.
            if (r.child == 0) continue;
            const auto child = t.live.find(r.child);
            // A child must be a triangle structure, so there is exactly one level of instancing.
            // The callbacks depend on that when they read only the first instance id.
            if (child == t.live.end() || child->second->instances) {
                fault("IAS build: instance " + std::to_string(i) + " references no live GAS", cudaErrorIllegalAddress);
            }
            // Sharing ownership keeps the child's scene and triangles usable even if its buffer is
            // freed or rebuilt. A rebuild at the same address stores a new structure under a
            // higher generation, so the number noted here still names the build that was
            // referenced.
            structure->children[i] = child->second;
            r.child_generation = child->second->generation;
        }
        structure->primitive_count = a.numInstances;
        structure->scene = instance_scene(structure->records, structure->children);
        return structure;
    }
    unsigned int sbt_records = 0;
    for (unsigned int k = 0; k < count; ++k) {
        // Each input starts where the records of those before it end: inputs with 2, 1 and 3
        // records start at 0, 2 and 3.
        structure->triangles.push_back(read_triangles(inputs[k].triangleArray, sbt_records));
        sbt_records += inputs[k].triangleArray.numSbtRecords;
        structure->primitive_count += structure->triangles.back().indices.size() / 3;
    }
    // The scene is built only after the last push_back, because growing the vector would move the
    // inputs whose addresses the geometries keep.
    structure->scene = triangle_scene(structure->triangles);
    return structure;
}

}  // namespace

Acceleration::~Acceleration() {
    // The scene is null if the build threw before making one. This body runs before the members
    // are destroyed, so the structure lets go of the scene while the triangles its geometries
    // point to still exist.
    if (scene != nullptr) rtcReleaseScene(scene);
}

// Copies the map under the lock, so a reader can trace without holding it. The shared pointers
// keep the structures alive, and later builds put new objects in the table instead of changing
// these.
AccelerationTable acceleration_snapshot() {
    Table& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    return t.live;
}

// Uses the same input checks and size model as accel_build, so buffers of the reported sizes meet
// its size tests for the same inputs and flags.
OptixResult accel_compute_memory_usage(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs,
                                       unsigned int count, OptixAccelBufferSizes* sizes) {
    if (options == nullptr || sizes == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    InputSizes input_sizes;
    if (const OptixResult r = check_inputs(inputs, count, input_sizes); r != OPTIX_SUCCESS) return r;
    *sizes = buffer_sizes(input_sizes, options->buildFlags);
    return OPTIX_SUCCESS;
}

OptixResult accel_build(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs, unsigned int count,
                        CUdeviceptr temp, std::size_t temp_bytes, CUdeviceptr output, std::size_t output_bytes,
                        OptixTraversableHandle* handle, const OptixAccelEmitDesc* emitted,
                        unsigned int emitted_count) {
    if (options == nullptr || handle == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    InputSizes input_sizes;
    if (const OptixResult r = check_inputs(inputs, count, input_sizes); r != OPTIX_SUCCESS) return r;
    const OptixAccelBufferSizes needed = buffer_sizes(input_sizes, options->buildFlags);
    const bool update = options->operation == OPTIX_BUILD_OPERATION_UPDATE;
    if (!update && options->operation != OPTIX_BUILD_OPERATION_BUILD) return OPTIX_ERROR_INVALID_VALUE;
    const std::uint64_t temp_needed = update ? needed.tempUpdateSizeInBytes : needed.tempSizeInBytes;
    if (output == 0 || output_bytes < needed.outputSizeInBytes || !aligned(output, kAccelAlignment) ||
        !is_device_range(reinterpret_cast<void*>(output), output_bytes)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if (temp_needed > 0 && (temp == 0 || temp_bytes < temp_needed || !aligned(temp, kAccelAlignment) ||
                            !is_device_range(reinterpret_cast<void*>(temp), temp_bytes))) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    Table& t = table();
    // Held for the whole build, so builds run one after another and no child can leave the table
    // while it is being looked up.
    const std::lock_guard<std::mutex> lock(t.mutex);
    if (update) {
        // An update must name the buffer of an earlier build that allowed updates, with the same
        // kind and primitive count. It then goes through the same full build as a new structure
        // and replaces the old entry.
        const auto previous = t.live.find(output);
        if (previous == t.live.end() || !previous->second->allow_update ||
            previous->second->instances != input_sizes.instances ||
            previous->second->primitive_count != input_sizes.primitives) {
            return OPTIX_ERROR_INVALID_VALUE;
        }
    }
    std::shared_ptr<Acceleration> structure;
    // The inner handler turns a device fault into an empty structure, and the outer one turns a
    // lack of host memory into an error code. They are nested because building the empty scene can
    // itself run out of memory.
    try {
        try {
            structure = build_structure(inputs, count, t, options->buildFlags);
        } catch (const DeviceFault& e) {
            // builds run on the stream: the fault shows at the next synchronising call, the structure is empty
            report_fault(e.what(), e.error());
            structure = std::make_shared<Acceleration>();
            structure->instances = input_sizes.instances;
            // A scene without geometry reports no hit, so intersect never reaches the missing
            // records and children, even when the structure is marked as instances.
            std::vector<TriangleInput> none;
            structure->scene = triangle_scene(none);
        }
    } catch (const std::bad_alloc&) {
        // the host copies of a structure are the emulation's own, and its host may run out of memory: the
        // build makes nothing and the output buffer keeps what it held
        return OPTIX_ERROR_HOST_OUT_OF_MEMORY;
    }
    structure->allow_update = (options->buildFlags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) != 0;
    structure->output_bytes = output_bytes;
    // The counter moves only when a structure is about to be stored, so a refused build uses up no
    // generation.
    structure->generation = ++t.generation;
    // Replaces whatever the buffer stood for. Instance structures built on the old entry keep it
    // until they are rebuilt themselves.
    t.live[output] = structure;
    *handle = output;
    for (unsigned int e = 0; e < emitted_count; ++e) {
        if (emitted == nullptr) return OPTIX_ERROR_INVALID_VALUE;
        const OptixAccelEmitDesc& desc = emitted[e];
        if (desc.type == OPTIX_PROPERTY_TYPE_COMPACTED_SIZE) {
            if (!is_device_range(reinterpret_cast<void*>(desc.result), 8)) return OPTIX_ERROR_INVALID_VALUE;
            const std::uint64_t size = needed.outputSizeInBytes;
            std::memcpy(reinterpret_cast<void*>(desc.result), &size, 8);
        } else {
            return OPTIX_ERROR_NOT_SUPPORTED;
        }
    }
    return OPTIX_SUCCESS;
}

OptixResult accel_compact(OptixTraversableHandle input, CUdeviceptr output, std::size_t output_bytes,
                          OptixTraversableHandle* handle) {
    if (handle == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    Table& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto source = t.live.find(input);
    if (source == t.live.end()) return OPTIX_ERROR_INVALID_VALUE;
    if (output == 0 || !aligned(output, kAccelAlignment) || output_bytes < source->second->output_bytes ||
        !is_device_range(reinterpret_cast<void*>(output), output_bytes)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // Nothing is copied: both handles now share one structure with the same generation. Releasing
    // the source buffer removes only the source's entry, and the new handle goes on working.
    t.live[output] = source->second;
    *handle = output;
    return OPTIX_SUCCESS;
}

OptixResult accel_emit_property(OptixTraversableHandle handle, const OptixAccelEmitDesc* property) {
    if (property == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    Table& t = table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto structure = t.live.find(handle);
    if (structure == t.live.end()) return OPTIX_ERROR_INVALID_VALUE;
    if (property->type != OPTIX_PROPERTY_TYPE_COMPACTED_SIZE) return OPTIX_ERROR_NOT_SUPPORTED;
    if (!is_device_range(reinterpret_cast<void*>(property->result), 8)) return OPTIX_ERROR_INVALID_VALUE;
    const std::uint64_t size = structure->second->output_bytes;
    std::memcpy(reinterpret_cast<void*>(property->result), &size, 8);
    return OPTIX_SUCCESS;
}

// The cross product of the two edges from the first vertex, not normalised, as back_face uses only
// the sign of a product with it. Vertices (0, 0, 0), (1, 0, 0), (0, 1, 0) give (0, 0, 1); swapping
// the last two turns it around.
void object_normal(const TriangleInput& input, unsigned int primitive, float normal[3]) {
    const std::uint32_t* index = &input.indices[3 * std::uint64_t{primitive}];
    const float* p0 = &input.vertices[3 * std::uint64_t{index[0]}];
    const float* p1 = &input.vertices[3 * std::uint64_t{index[1]}];
    const float* p2 = &input.vertices[3 * std::uint64_t{index[2]}];
    const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    normal[0] = e1[1] * e2[2] - e1[2] * e2[1];
    normal[1] = e1[2] * e2[0] - e1[0] * e2[2];
    normal[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

// Traces one ray through Embree and translates the outcome. The context on the stack carries the
// structure and the query to the callbacks, which decide what counts as a hit. Nothing in the
// structure is changed.
TraceHit intersect(const Acceleration& structure, const TraceQuery& query) {
    QueryContext context;
#if VORN_EMBREE_MAJOR >= 4
    rtcInitRayQueryContext(&context.embree);
#else
    rtcInitIntersectContext(&context.embree);
#endif
    context.structure = &structure;
    context.query = &query;
    TraceHit result;
    // An empty interval is answered as a miss without entering Embree. Equal limits still go
    // through.
    if (query.tmin > query.tmax) return result;
    RTCRayHit rayhit{};
    RTCRay& ray = rayhit.ray;
    ray.org_x = query.origin[0];
    ray.org_y = query.origin[1];
    ray.org_z = query.origin[2];
    ray.dir_x = query.direction[0];
    ray.dir_y = query.direction[1];
    ray.dir_z = query.direction[2];
    ray.tnear = query.tmin;
    ray.tfar = query.tmax;
    // All bits are set so that Embree's own mask hides nothing; accept applies the query's
    // visibility mask.
    ray.mask = 0xFFFFFFFFu;
    ray.time = 0.0f;
    // Has to be set before the traversal, since a miss leaves it untouched and the test after the
    // traversal recognises a miss by it.
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    // An any-hit query learns only whether something was hit. Distance, barycentrics and ids are
    // not filled in, because the occlusion callback records none.
    if (query.any_hit) {
#if VORN_EMBREE_MAJOR >= 4
        RTCOccludedArguments arguments;
        rtcInitOccludedArguments(&arguments);
        arguments.context = &context.embree;
        rtcOccluded1(structure.scene, &ray, &arguments);
#else
        rtcOccluded1(structure.scene, &context.embree, &ray);
#endif
        result.hit = ray.tfar == -std::numeric_limits<float>::infinity();
        return result;
    }
#if VORN_EMBREE_MAJOR >= 4
    RTCIntersectArguments arguments;
    rtcInitIntersectArguments(&arguments);
    arguments.context = &context.embree;
    rtcIntersect1(structure.scene, &rayhit, &arguments);
#else
    rtcIntersect1(structure.scene, &context.embree, &rayhit);
#endif
    if (rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID) return result;
    result.hit = true;
    result.t = ray.tfar;
    result.u = rayhit.hit.u;
    result.v = rayhit.hit.v;
    result.primitive = rayhit.hit.primID;
    result.input = rayhit.hit.geomID;
    result.instance = structure.instances ? rayhit.hit.instID[0] : 0;
    // The child cannot be null here, as an instance without one was never attached and so cannot
    // be hit.
    const Acceleration& gas = structure.instances ? *structure.children[result.instance] : structure;
    float direction[3];
    unsigned int flags = 0;
    if (structure.instances) {
        const InstanceRecord& record = structure.records[result.instance];
        // Brings the world direction into the child's object space, where its vertices and normals
        // are. The callbacks received theirs already transformed by Embree, but the query still
        // holds the world one.
        apply_vector(record.inverse, query.direction, direction);
        flags = record.flags;
    } else {
        std::copy(query.direction, query.direction + 3, direction);
    }
    // The facing is worked out again because the hit record has no place for it. Using the same
    // function as accept keeps the reported side in line with the culling.
    result.back_face = back_face(gas.triangles[result.input], result.primitive, direction, flags);
    return result;
}

}  // namespace vorn::emulation
