/*
 * Builds ray-tracing acceleration structures on the device, either singly with a storage buffer
 * each or as many bottom levels packed into one. Both ways ask the driver for sizes, allocate
 * storage, create the handle inside it, build through a scratch buffer and then read the device
 * address. Packing adds two savings: neighbouring geometries that need equal sizes are sized once,
 * and builds share submissions as far as the scratch buffer allows. Builds go through one helper
 * that first checks the host address space. Handles are destroyed before the storage that backs
 * them.
 */
#include "vulkan/acceleration_structure.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/address_space.h"
#include "vulkan/fault_injection.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

// Records and submits the builds of one submission once the room lavapipe takes for them, where it cannot report
// running out, is there: it copies the build records as they are recorded and builds the structures on the host
// with work lists of its own (about a hundred bytes a primitive), kept with room to spare.
void submit_builds(VulkanContext& context, std::uint32_t count,
                   const VkAccelerationStructureBuildGeometryInfoKHR* builds,
                   const VkAccelerationStructureBuildRangeInfoKHR* const* ranges, std::uint64_t primitives) {
    // The estimate is 2 MiB flat, 1 KiB a build and 128 bytes a primitive: one build of 1,000,000
    // primitives asks for 2,097,152 + 1,024 + 128,000,000 = 130,098,176 bytes. It has to come
    // before recording, since the driver already copies the build records then.
    require_address_space((std::uint64_t{2} << 20) + std::uint64_t{count} * 1024 + primitives * 128,
                          "Vulkan: vkCmdBuildAccelerationStructuresKHR failed", "the driver's structure builds",
                          nullptr);
    // Callers release or reuse the scratch memory and the build records as soon as this returns,
    // so the submission has to be complete by then.
    context.immediate_submit([&](VkCommandBuffer commands) {
        context.cmd_build_acceleration_structures(commands, count, builds, ranges);
    });
}

}  // namespace

// The handle goes before the storage, because a structure must not outlive the buffer it lies in.
// When creation failed the handle is still null and only the storage is freed.
AccelerationStructure::~AccelerationStructure() {
    if (context != nullptr && handle != VK_NULL_HANDLE) {
        context->destroy_acceleration_structure(context->device(), handle, nullptr);
    }
    handle = VK_NULL_HANDLE;
    storage.reset();
}

// The old structure is moved aside first and destroyed last, so the holder already has its new
// value, or is empty, while the old one is torn down.
void reset_acceleration_structure(std::unique_ptr<AccelerationStructure>& holder,
                                  std::unique_ptr<AccelerationStructure> value) noexcept {
    std::unique_ptr<AccelerationStructure> previous = std::move(holder);
    holder = std::move(value);
    previous.reset();
}

// The result owns its storage and handle from the moment each exists, so an exception at a later
// step gives them back through the destructor. The geometry is referred to by pointer and must
// stay valid until the build is submitted.
std::unique_ptr<AccelerationStructure> build_acceleration_structure(VulkanContext& context,
                                                                    VkAccelerationStructureTypeKHR type,
                                                                    const VkAccelerationStructureGeometryKHR& geometry,
                                                                    VkBuildAccelerationStructureFlagsKHR flags,
                                                                    std::uint32_t primitive_count,
                                                                    const char* create_label) {
    VkAccelerationStructureBuildGeometryInfoKHR build{};
    build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    build.type = type;
    build.flags = flags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;

    VkAccelerationStructureBuildSizesInfoKHR sizes{};
    sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
    // The size query needs only the type, flags, mode, geometry and primitive count. The
    // destination and the scratch address do not exist yet and are filled in before the build.
    context.get_acceleration_structure_build_sizes(context.device(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                   &build, &primitive_count, &sizes);

    auto structure = std::make_unique<AccelerationStructure>();
    structure->context = &context;
    // The storage comes before the handle because the create info names the buffer that holds the
    // structure.
    structure->storage = std::make_unique<Buffer>(
        &context, sizes.accelerationStructureSize,
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);

    VkAccelerationStructureCreateInfoKHR create{};
    create.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
    create.buffer = structure->storage->handle();
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    // An injected refusal takes the place of the driver's answer: the driver is then not called,
    // the handle stays null, and the check below handles both kinds of failure alike.
    VkResult created = injected_refusal(MemoryCall::create_acceleration_structure);
    if (created == VK_SUCCESS) {
        created = context.create_acceleration_structure(context.device(), &create, nullptr, &structure->handle);
    }
    vk_check(created, create_label, sizes.accelerationStructureSize);

    // A local buffer, so it lives past the submission below and is freed on return or on an
    // exception.
    Buffer scratch(&context, sizes.buildScratchSize,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    build.dstAccelerationStructure = structure->handle;
    build.scratchData.deviceAddress = scratch.device_address();
    VkAccelerationStructureBuildRangeInfoKHR range{};
    range.primitiveCount = primitive_count;
    // The build command takes one pointer per build, each to an array with one range per geometry.
    // Here that is one pointer to one range, whose zero offsets start at the first primitive.
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    submit_builds(context, 1, &build, &ranges, primitive_count);

    VkAccelerationStructureDeviceAddressInfoKHR address{};
    address.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
    address.accelerationStructure = structure->handle;
    structure->device_address = context.get_acceleration_structure_device_address(context.device(), &address);
    return structure;
}

namespace {

// Whether two triangle geometries of `primitives` triangles each ask the same sizes of a build: the sizes
// read no addresses, so a ground's tiles, one mesh welded many times, are sized once.
bool same_sizes(const VkAccelerationStructureGeometryKHR& a, std::uint32_t a_primitives,
                const VkAccelerationStructureGeometryKHR& b, std::uint32_t b_primitives) {
    const auto& s = a.geometry.triangles;
    const auto& t = b.geometry.triangles;
    // A wrong "no" costs one more size query, while a wrong "yes" would give a structure the wrong
    // size. So anything other than triangles, or any extension chain, counts as different without
    // a closer look. Transforms are compared by presence only, because the size query looks at no
    // more than that.
    return a_primitives == b_primitives && a.geometryType == VK_GEOMETRY_TYPE_TRIANGLES_KHR &&
           b.geometryType == a.geometryType && a.flags == b.flags && a.pNext == nullptr && b.pNext == nullptr &&
           s.pNext == nullptr && t.pNext == nullptr && s.vertexFormat == t.vertexFormat &&
           s.vertexStride == t.vertexStride && s.maxVertex == t.maxVertex && s.indexType == t.indexType &&
           (s.transformData.deviceAddress == 0) == (t.transformData.deviceAddress == 0);
}

}  // namespace

// Frees what this object holds, then takes over the other's handles, storage and addresses. The
// move constructor comes through here too, with a default object whose release has nothing to
// destroy.
PackedStructures& PackedStructures::operator=(PackedStructures&& other) noexcept {
    // Without this test a self-move would destroy the very structures it is meant to keep.
    if (this == &other) return *this;
    release();
    context_ = std::exchange(other.context_, nullptr);
    storage_ = std::move(other.storage_);
    handles_ = std::move(other.handles_);
    addresses_ = std::move(other.addresses_);
    // A moved-from vector is only promised to be valid, not empty. A handle left in it would be
    // destroyed a second time, through the null context.
    other.handles_.clear();
    other.addresses_.clear();
    return *this;
}

// Destroys the handles before the buffer they lie in. A null context is fine when there are no
// handles, as the loop body is the only place that uses it, so a second call does nothing.
void PackedStructures::release() noexcept {
    for (const VkAccelerationStructureKHR handle : handles_) {
        context_->destroy_acceleration_structure(context_->device(), handle, nullptr);
    }
    handles_.clear();
    addresses_.clear();
    storage_.reset();
}

namespace {

// offsets of structures and of scratch ranges in their buffers: 256 bytes meets both alignments
constexpr std::uint64_t kPackAlign = 256;
// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, 257 gives 512.
std::uint64_t pack_aligned(std::uint64_t n) { return (n + kPackAlign - 1) / kPackAlign * kPackAlign; }

// The sizes of a run of structures from `first` on that ask the same sizes of a build.
struct SizeRun {
    // Index of the run's first structure. The run ends where the next one starts, or at the count
    // of structures for the last.
    std::size_t first = 0;
    // The size is kept as the driver gave it and rounded where offsets are made; the scratch is
    // already rounded up.
    std::uint64_t size = 0, scratch = 0;
};

// Only neighbours are joined: geometries alike as A A B A give three runs, starting at 0, 2 and 3.
// The starts ascend from 0, which the callers' walk over the runs relies on. A count of 0 gives no
// runs.
std::vector<SizeRun> size_runs(VulkanContext& context, std::size_t count, const PackedGeometry& geometry,
                               VkBuildAccelerationStructureFlagsKHR flags) {
    std::vector<SizeRun> runs;
    VkAccelerationStructureGeometryKHR last{};
    std::uint32_t last_primitives = 0;
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t primitives = 0;
        const VkAccelerationStructureGeometryKHR made = geometry(k, primitives);
        // Structure 0 has no predecessor, only a zeroed record, so it opens a run without being
        // compared.
        if (k > 0 && same_sizes(last, last_primitives, made, primitives)) continue;
        last = made;
        last_primitives = primitives;
        VkAccelerationStructureBuildGeometryInfoKHR build{};
        build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
        build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        build.flags = flags;
        build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        build.geometryCount = 1;
        build.pGeometries = &made;
        VkAccelerationStructureBuildSizesInfoKHR needed{};
        needed.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
        context.get_acceleration_structure_build_sizes(context.device(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                       &build, &primitives, &needed);
        runs.push_back({k, needed.accelerationStructureSize, pack_aligned(needed.buildScratchSize)});
    }
    return runs;
}

}  // namespace

// Creates handles in index order inside one buffer, builds them in batches, then reads their
// addresses, so entry k of each list belongs to geometry k. If a step throws, the local result
// destroys the handles it has so far. A count of 0 gives an empty result.
PackedStructures build_packed_bottom_levels(VulkanContext& context, std::size_t count, const PackedGeometry& geometry,
                                            VkBuildAccelerationStructureFlagsKHR flags, const char* create_label) {
    // Builds per submission: their records and the driver's copy of them stay in the cache and are
    // reused, where one submission of every structure would fault in fresh pages for each.
    constexpr std::size_t kBuildsPerSubmission = 1024;
    const std::vector<SizeRun> runs = size_runs(context, count, geometry, flags);
    // Runs starting at 0, 2 and 3 with a count of 4 end at 2, 3 and 4.
    const auto run_end = [&](std::size_t r) { return r + 1 < runs.size() ? runs[r + 1].first : count; };
    std::uint64_t storage_bytes = 0, scratch_bytes = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        // Every structure takes its rounded size: three of 700 bytes take 3 * 768 = 2304. The
        // scratch figure is the largest need of a single structure.
        storage_bytes += pack_aligned(runs[r].size) * (run_end(r) - runs[r].first);
        scratch_bytes = std::max(scratch_bytes, runs[r].scratch);
    }
    PackedStructures packed;
    packed.context_ = &context;
    // Vulkan refuses buffers of size zero, hence the minimum when there are no structures.
    packed.storage_ = std::make_unique<Buffer>(
        &context, std::max<std::uint64_t>(storage_bytes, kPackAlign),
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // With the room reserved, adding a handle just created cannot throw and lose it.
    packed.handles_.reserve(count);
    std::uint64_t offset = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (std::size_t k = runs[r].first; k < run_end(r); ++k) {
            VkAccelerationStructureCreateInfoKHR create{};
            create.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
            create.buffer = packed.storage_->handle();
            create.offset = offset;
            create.size = runs[r].size;
            create.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
            VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
            VkResult created = injected_refusal(MemoryCall::create_acceleration_structure);
            if (created == VK_SUCCESS) {
                created = context.create_acceleration_structure(context.device(), &create, nullptr, &handle);
            }
            vk_check(created, create_label, runs[r].size);
            packed.handles_.push_back(handle);
            // Adds up the same rounded sizes as the storage total, so the last structure ends
            // within the buffer and each offset is a multiple of 256.
            offset += pack_aligned(runs[r].size);
        }
    }
    // a submission's builds run at once, each in its own range of the scratch
    constexpr std::uint64_t kScratchPerSubmission = std::uint64_t{64} << 20;
    std::uint64_t scratch_total = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) scratch_total += runs[r].scratch * (run_end(r) - runs[r].first);
    const std::size_t per_submission = std::min(count, kBuildsPerSubmission);
    // The smallest of 64 MiB, the need of all structures together and a full submission at the
    // largest need, but no less than one structure's need. With 5000 structures at 1 MiB each that
    // is 64 MiB, so 64 builds to a submission; one structure needing 100 MiB gets 100 MiB.
    const std::uint64_t scratch_size = std::max(
        scratch_bytes, std::min({kScratchPerSubmission, scratch_total, scratch_bytes * per_submission}));
    Buffer scratch_buffer(&context, std::max<std::uint64_t>(scratch_size, kPackAlign),
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                          VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const std::uint64_t scratch_address = scratch_buffer.device_address();
    // Sized once and not grown afterwards, because the build records and range rows point into
    // these vectors.
    std::vector<VkAccelerationStructureGeometryKHR> geometries(per_submission);
    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> builds(per_submission);
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> ranges(per_submission);
    std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> range_rows(per_submission);
    // Moves only forward, since structure indices ascend across all submissions.
    std::size_t run = 0;
    for (std::size_t first = 0; first < count;) {
        // as many builds as their scratch ranges fit in the buffer, at least one
        std::size_t n = 0;
        std::uint64_t used = 0;
        std::uint64_t submitted_primitives = 0;
        for (; first + n < count && n < per_submission; ++n) {
            const std::size_t k = first + n;
            while (k >= run_end(run)) ++run;
            // The first build is exempt, so each submission takes at least one and the outer loop
            // moves on. A build that does not fit opens the next submission.
            if (n > 0 && used + runs[run].scratch > scratch_size) break;
            std::uint32_t primitives = 0;
            // This second answer must have the shape of the first, from which the structure's size
            // was fixed.
            geometries[n] = geometry(k, primitives);
            VkAccelerationStructureBuildGeometryInfoKHR& build = builds[n];
            build = VkAccelerationStructureBuildGeometryInfoKHR{};
            build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
            build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
            build.flags = flags;
            build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
            build.geometryCount = 1;
            build.pGeometries = &geometries[n];
            build.dstAccelerationStructure = packed.handles_[k];
            // Builds of one command may run together and must not share scratch, so each starts
            // where the previous range ends.
            build.scratchData.deviceAddress = scratch_address + used;
            used += runs[run].scratch;
            ranges[n] = VkAccelerationStructureBuildRangeInfoKHR{};
            ranges[n].primitiveCount = primitives;
            range_rows[n] = &ranges[n];
            submitted_primitives += primitives;
        }
        submit_builds(context, static_cast<std::uint32_t>(n), builds.data(), range_rows.data(), submitted_primitives);
        first += n;
    }
    packed.addresses_.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        VkAccelerationStructureDeviceAddressInfoKHR address{};
        address.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
        address.accelerationStructure = packed.handles_[k];
        packed.addresses_[k] = context.get_acceleration_structure_device_address(context.device(), &address);
    }
    return packed;
}

// Exactly 16777216 instances pass, as their indices 0 to 16777215 fit in 24 bits; one more throws.
void check_traced_instance_count(std::uint64_t instances) {
    if (instances > kMaxTracedInstances) {
        throw std::overflow_error("Vulkan: a scene of " + std::to_string(instances) +
                                  " instances exceeds the 16777216 instances a top-level structure can identify");
    }
}

}  // namespace vorn::vulkan
