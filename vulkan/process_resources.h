#pragma once
// Host copies of the plant-process programs' inputs and outputs.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "module/process_contracts.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

// A binding-table row holding a copy of the request's values.
template <class T>
JobBinding upload_view(std::string_view name, const ProcessView<T>& view) {
    return upload(name, std::span<const T>(view.data, view.count));
}

// 1 where the 32-bit word is non-zero, else 0.
std::vector<std::uint8_t> download_flags(const Buffer& buffer, std::uint64_t count);
// Each byte widened to a 32-bit word of the same value.
std::vector<std::uint32_t> widen_bytes(const std::uint8_t* bytes, std::uint64_t count);

}  // namespace vorn::vulkan
