/*
 * Fills the OptiX leaf request from the media's host vectors and the device sample records. The
 * request stores raw pointers, so the media and the offsets vector must stay alive and keep their
 * size while it is in use. Call resident_active_offsets first and keep its result in a named
 * variable: a temporary would leave the request with a dangling pointer.
 */
#include "resident/resident_leaf_request.h"

#include <algorithm>
#include <limits>

namespace vorn::optix {

std::vector<std::int32_t> resident_active_offsets(const turbid::TurbidRadiationMedia& media) {
    return std::vector<std::int32_t>(media.active_offsets.begin(), media.active_offsets.end());
}

TurbidLeafRrtRequest resident_leaf_request(const turbid::TurbidRadiationMedia& media,
                                           const std::vector<std::int32_t>& active_offsets,
                                           const void* device_samples, const void* device_owner_offsets,
                                           std::uint32_t samples, std::uint32_t owners) {
    TurbidLeafRrtRequest request;
    request.resident_samples = device_samples;
    request.resident_owner_offsets = device_owner_offsets;
    request.owner_medium_ids = media.owner_transport_medium_ids.data();
    request.owner_instance_ids = media.owner_transport_instance_ids.data();
    request.owner_active_offsets = active_offsets.data();
    request.owner_active_medium_ids = media.active_transport_medium_ids.data();
    request.owner_active_instance_ids = media.active_transport_instance_ids.data();
    request.owner_count = static_cast<std::int32_t>(owners);
    // The length of the owners' active lists; n_active below is a separate count that the media
    // supplies.
    request.owner_active_count = static_cast<std::int32_t>(media.active_transport_medium_ids.size());
    request.n_active = static_cast<std::int32_t>(media.expanded_active_count);
    request.n_samples = static_cast<std::int32_t>(samples);
    request.sky_diffuse_radiance = media.sky_radiance.data();
    request.medium_reflectance = media.reflectance.data();
    request.medium_back_reflectance = media.back_reflectance.data();
    request.medium_transmittance = media.transmittance.data();
    return request;
}

std::int32_t saturated_count(std::uint32_t count) {
    // 4000000000 becomes 2147483647, where a plain cast would turn negative; 12 stays 12.
    return static_cast<std::int32_t>(std::min<std::uint32_t>(count, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace vorn::optix
