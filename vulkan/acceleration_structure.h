#pragma once
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "vulkan/buffer.h"

namespace vorn::vulkan {

class VulkanContext;

// One device acceleration structure with the buffer that backs it.
struct AccelerationStructure {
    VulkanContext* context = nullptr;
    std::unique_ptr<Buffer> storage;
    VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
    std::uint64_t device_address = 0;

    AccelerationStructure() = default;
    AccelerationStructure(const AccelerationStructure&) = delete;
    AccelerationStructure& operator=(const AccelerationStructure&) = delete;
    ~AccelerationStructure();
};

// The holder takes `value` (or becomes empty); the previous structure is destroyed. Never throws.
void reset_acceleration_structure(std::unique_ptr<AccelerationStructure>& holder,
                                  std::unique_ptr<AccelerationStructure> value = nullptr) noexcept;

// Sizes, storage, creation and one synchronous device build of a structure over one geometry.
// The scratch space is released once the build has completed.
std::unique_ptr<AccelerationStructure> build_acceleration_structure(VulkanContext& context,
                                                                    VkAccelerationStructureTypeKHR type,
                                                                    const VkAccelerationStructureGeometryKHR& geometry,
                                                                    VkBuildAccelerationStructureFlagsKHR flags,
                                                                    std::uint32_t primitive_count,
                                                                    const char* create_label);

// Structure k's geometry, its count of primitives in `primitives`. Asked for each structure twice (once to
// size it, once to build it), so that no array holds every structure's geometry at once.
using PackedGeometry = std::function<VkAccelerationStructureGeometryKHR(std::size_t k, std::uint32_t& primitives)>;

// Bottom-level structures of one geometry each, placed in one storage buffer and built through one scratch
// buffer, many to a submission: a scene of many small structures (the instances on seams) makes a few
// allocations and submissions, not a few per structure. One storage buffer backs them all; the handles go first.
class PackedStructures {
public:
    PackedStructures() = default;
    PackedStructures(const PackedStructures&) = delete;
    PackedStructures& operator=(const PackedStructures&) = delete;
    PackedStructures(PackedStructures&& other) noexcept { *this = std::move(other); }
    PackedStructures& operator=(PackedStructures&& other) noexcept;
    ~PackedStructures() { release(); }

    void release() noexcept;
    std::size_t size() const { return handles_.size(); }
    std::uint64_t device_address(std::size_t k) const { return addresses_[k]; }

private:
    friend PackedStructures build_packed_bottom_levels(VulkanContext&, std::size_t, const PackedGeometry&,
                                                       VkBuildAccelerationStructureFlagsKHR, const char*);
    VulkanContext* context_ = nullptr;
    std::unique_ptr<Buffer> storage_;
    std::vector<VkAccelerationStructureKHR> handles_;
    std::vector<std::uint64_t> addresses_;
};
PackedStructures build_packed_bottom_levels(VulkanContext& context, std::size_t count, const PackedGeometry& geometry,
                                            VkBuildAccelerationStructureFlagsKHR flags, const char* create_label);

// Custom indices of top-level instances hold 24 bits.
constexpr std::uint64_t kMaxTracedInstances = std::uint64_t{1} << 24;
// Throws std::overflow_error when more instances exist than a top-level structure can tell apart.
void check_traced_instance_count(std::uint64_t instances);

}  // namespace vorn::vulkan
