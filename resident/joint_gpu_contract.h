#pragma once
// What the GPU joint thermo-physiology drivers share on the host: the choice of the one resident Turbid
// domain, the longwave sources seeded into the scene as the solve starts, the owner medium tables of the
// Turbid transport and the result filled from the downloaded value blocks.
#include <cstdint>
#include <string>
#include <vector>

#include "module/joint_thermo_physiology.h"
#include "resident/joint_device_element.h"
#include "turbid/domain_store.h"
#include "turbid/turbid_radiation_media.h"

namespace vorn {

// Value blocks of one element each (block b at b x n), in the result's naming.
inline constexpr std::uint32_t kJointValueBlocks = 20;

// "<prefix> currently requires one resident Turbid domain. No fallback was performed." when Turbid elements
// name different domains, "<prefix> requires a resident Turbid domain. ..." when the named id is 0 or no
// element names one; otherwise the id.
std::uint64_t joint_turbid_domain_id(const JointThermoPhysiologyRequest& request, const std::string& prefix);

// The longwave sources of the scene as the solve starts: air temperature, emissivity 0.96 on every
// primitive and 0.98 on every instance, sunlit fraction 1, then the elements' own values; each array holds
// max(min_slots, count) entries. instance_radiance is emissivity sigma (f Ts^4 + (1 - f) Th^4) / pi on the
// instances of Turbid elements and 0 on every other instance, which the publish pass never writes.
// A Turbid element's instance outside the scene: std::invalid_argument "<backend> joint Turbid instance is
// outside the scene"; a primitive or terrain index outside: std::out_of_range "invalid vector subscript".
struct JointSources {
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> instance_radiance;
    std::vector<float> instance_emissivities;
    std::vector<float> instance_sunlit;
    std::vector<float> instance_shaded;
    std::vector<float> instance_fractions;
};
JointSources seed_joint_sources(const JointThermoPhysiologyRequest& request, std::uint64_t primitives,
                                std::uint64_t instances, std::uint64_t min_slots, const char* backend);

// Per owner its medium and instance (-1 when no element names the owner; a later element wins), the
// active lists of the owners with a medium, and grey-body optics of one band per optical medium.
turbid::TurbidRadiationMedia joint_owner_media_tables(const JointThermoPhysiologyRequest& request,
                                                      const turbid::TurbidDomain& domain, std::uint64_t media_count,
                                                      float sky_lw_radiance);

// The device records of the elements, with one publisher marked per target as the CPU solver's order
// leaves it: the last mesh element naming a primitive, the first terrain element on the terrain primitives
// (it overwrites any mesh element there), and the last Turbid element naming an instance.
std::vector<DeviceJointElement> joint_device_elements(const JointThermoPhysiologyRequest& request);

// The result's twenty per-element vectors from the downloaded value buffer (kJointValueBlocks x n floats).
void fill_joint_result_blocks(JointThermoPhysiologyResult& result, const std::vector<float>& values, std::uint64_t n);

}  // namespace vorn
