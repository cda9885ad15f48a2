#pragma once
// The Turbid leaf request every resident OptiX workflow traces a domain's samples with, built without a
// device: the resident samples, expanded on the device with their owners' media, and the media's optics
// and sky. Each workflow then sets its bands, rays, seed, sun and longwave sources.
#include <cstdint>
#include <vector>

#include "optix/workflow_requests.h"
#include "turbid/turbid_radiation_media.h"

namespace vorn::optix {

// The media's active offsets as the request reads them; the caller holds them while the request lives.
std::vector<std::int32_t> resident_active_offsets(const turbid::TurbidRadiationMedia& media);

// The request over `samples` resident samples of `owners` owners (device records and per-owner offsets);
// it points into `media` and `active_offsets`.
TurbidLeafRrtRequest resident_leaf_request(const turbid::TurbidRadiationMedia& media,
                                           const std::vector<std::int32_t>& active_offsets,
                                           const void* device_samples, const void* device_owner_offsets,
                                           std::uint32_t samples, std::uint32_t owners);

// A contract's 32-bit unsigned count as the request's signed one, saturated.
std::int32_t saturated_count(std::uint32_t count);

}  // namespace vorn::optix
