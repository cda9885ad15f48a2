#pragma once
// Passive Turbid observation of the Vulkan backward images: the resident TurbidFields whose thermal or
// SIF source the sensor sees, gathered into the one set of six field buffers that the backward-optical
// programs bind (cells, bounds, bins, front source, back source, instance map): a single field's entry
// as it is, or a temporary merge of several that the caller keeps for the length of its call.
#include <cstdint>
#include <optional>

#include "resident/vulkan_turbid_residency.h"

namespace vorn::vulkan {

using ResidentFieldEntry = VulkanTurbidTables::FieldEntry;

// The fields whose spectral source kind equals `radiance_mode` (1 thermal, 2 SIF), in ascending field id
// order; none when no field qualifies. Every qualifying field must be resident with its sources and an
// instance map made for the scene's current `instance_count` instances ("Passive Turbid observation
// field is not resident. No fallback was performed.") and carry `bands` bands ("Passive Turbid
// observation bands do not match the sensor. No fallback was performed."); merged fields must not share
// an instance ("A backend instance belongs to multiple resident Turbid observation domains"). All of it
// is decided before any buffer is made; a stale field raises the stale-field error.
std::optional<ResidentFieldEntry> gather_passive_turbid_observation(VulkanTurbidResidency& residency,
                                                                    std::uint8_t radiance_mode, std::uint32_t bands,
                                                                    std::uint32_t instance_count);

}  // namespace vorn::vulkan
