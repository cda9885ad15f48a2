// Resident Turbid radiation and static physiology on OptiX: the leaf reverse ray tracing of the domain's
// resident samples and the radiation-stage assembly, or the physiology of a resident radiation state,
// into fresh CUDA buffers, with the groups reduced on the device.
#include "resident/optix_turbid_processes.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/process_contracts.h"
#include "optix/scene_manager.h"
#include "optix/simulator.h"
#include "optix/turbid_state_device.h"
#include "resident/turbid_process_device.h"
#include "turbid/turbid_radiation_media.h"

namespace vorn::optix {

namespace {

using Buffer = CudaTableAllocator::Buffer;

constexpr std::uint64_t kStateBlocks = 30;

// A fresh allocation of `bytes` (at least 4) for a result; a CUDA failure reads
// "OptiX resident Turbid radiation: <step> failed: <CUDA error string>".
[[noreturn]] void rethrow_step(const std::runtime_error& error, const std::string& step) {
    // DeviceMemory reports "CUDA: <step> - <CUDA error string>".
    const std::string what = error.what();
    const std::string prefix = "CUDA: " + step + " - ";
    const std::string cause = what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
    throw std::runtime_error("OptiX resident Turbid radiation: " + step + " failed: " + cause);
}

Buffer allocate_result(std::uint64_t bytes, const std::string& step) {
    auto buffer = std::make_shared<DeviceMemory>();
    try {
        buffer->allocate(bytes < 4 ? 4 : bytes, step.c_str());
    } catch (const std::runtime_error& error) {
        rethrow_step(error, step);
    }
    return buffer;
}

void clear_result(const Buffer& buffer, const std::string& step) {
    try {
        buffer->zero(step.c_str());
    } catch (const std::runtime_error& error) {
        rethrow_step(error, step);
    }
}

template <typename T>
T* address(const Buffer& buffer) {
    return buffer ? reinterpret_cast<T*>(buffer->pointer()) : nullptr;
}

// The kernels index samples and (sample, band) pairs with 32-bit words.
std::uint32_t device_count(std::uint64_t n, const char* what) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error(std::string(what) + " exceeds 32-bit device indexing");
    }
    return static_cast<std::uint32_t>(n);
}

void fill_group_ids(const turbid::TurbidDomain& domain, std::vector<turbid::TurbidGroupAggregate>& groups) {
    const auto& owners = domain.samples.owners;
    for (std::size_t o = 0; o < owners.size() && o < groups.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
}

const std::vector<std::uint8_t> static_physiology_field_ids = {
    static_cast<std::uint8_t>(turbid::TurbidStateField::an), static_cast<std::uint8_t>(turbid::TurbidStateField::gs),
    static_cast<std::uint8_t>(turbid::TurbidStateField::ci), static_cast<std::uint8_t>(turbid::TurbidStateField::phi_f)};

}  // namespace

ResidentProcessScene resident_process_scene(const SceneManager& scene) {
    ResidentProcessScene facts;
    facts.built = scene.is_built();
    facts.optical_turbid_media = scene.description().num_optical_turbid_media();
    facts.instances = scene.description().num_instances();
    facts.table_instances = scene.table_instance_count();
    return facts;
}

void require_resident_process_scene(const ResidentProcessScene& scene, const char* workflow) {
    const std::string name = std::string("OptiX Turbid ") + workflow;
    if (!scene.built || scene.optical_turbid_media <= 0) {
        throw std::runtime_error(name + " requires a built optical scene. No fallback was performed.");
    }
    // A build without instances traces one identity instance per mesh, so the tables must cover at least one.
    const std::uint64_t needed = scene.instances > 0 ? static_cast<std::uint64_t>(scene.instances) : 1;
    if (scene.table_instances < needed) {
        throw std::runtime_error(name +
                                 " requires resident instance lookup tables prepared by the process scene build. "
                                 "No fallback was performed.");
    }
}

void run_turbid_radiation(Simulator& simulator, SceneManager& scene, ResidentRadiationResult& out,
                          const turbid::TurbidDomain& domain, const turbid::TurbidRadiationContract& contract) {
    const ResidentProcessScene facts = resident_process_scene(scene);
    require_resident_process_scene(facts, "radiation");
    OptixTurbidResidency& residency = turbid_residency(scene);
    const auto& entry = require_resident_domain(residency.tables(), domain.domain_id);
    const turbid::TurbidRadiationMedia media = turbid::assemble_radiation_media(
        domain, contract, static_cast<std::uint64_t>(facts.optical_turbid_media));
    if (media.expanded_active_count > 2147483647ull) {
        throw std::overflow_error("OptiX radiation expanded active media exceeds device index");
    }
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint64_t owners = domain.samples.owners.size();
    const std::uint64_t bands = contract.band_count;
    const std::uint64_t cells = checked_extent_product({n, bands}, "OptiX resident radiation spectrum");
    const std::uint32_t n32 = device_count(n, "OptiX resident Turbid radiation samples");
    const std::uint32_t owners32 = device_count(owners, "OptiX resident Turbid radiation owners");
    device_count(cells, "OptiX resident Turbid radiation spectrum");

    const std::vector<std::int32_t> active_offsets(media.active_offsets.begin(), media.active_offsets.end());
    TurbidLeafRrtRequest request;
    request.resident_samples = address<const void>(entry.samples);
    request.resident_owner_offsets = address<const void>(entry.owner_offsets);
    request.owner_medium_ids = media.owner_transport_medium_ids.data();
    request.owner_instance_ids = media.owner_transport_instance_ids.data();
    request.owner_active_offsets = active_offsets.data();
    request.owner_active_medium_ids = media.active_transport_medium_ids.data();
    request.owner_active_instance_ids = media.active_transport_instance_ids.data();
    request.owner_count = static_cast<std::int32_t>(owners32);
    request.owner_active_count = static_cast<std::int32_t>(media.active_transport_medium_ids.size());
    request.n_active = static_cast<std::int32_t>(media.expanded_active_count);
    request.n_samples = static_cast<std::int32_t>(n32);
    request.n_bands = static_cast<std::int32_t>(bands);
    request.rays_per_sample = static_cast<std::int32_t>(contract.rays_per_sample);
    request.max_depth = static_cast<std::int32_t>(contract.max_depth);
    request.seed = contract.seed;
    request.sun_dir_x = contract.sun_direction[0];
    request.sun_dir_y = contract.sun_direction[1];
    request.sun_dir_z = contract.sun_direction[2];
    request.sun_irradiance = contract.direct_irradiance.data;
    request.sky_diffuse_radiance = media.sky_radiance.data();
    request.medium_reflectance = media.reflectance.data();
    request.medium_back_reflectance = media.back_reflectance.data();
    request.medium_transmittance = media.transmittance.data();
    const TurbidLeafRrtDeviceResult rrt = simulator.run_turbid_leaf_rrt(scene, request);

    out = ResidentRadiationResult{};
    out.staged = residency.turbid_states();
    out.token = out.staged.publish_device_radiation_state(
        domain, contract.workflow_revision,
        std::vector<float>(contract.wavelengths.data, contract.wavelengths.data + bands),
        std::vector<float>(contract.band_widths.data, contract.band_widths.data + bands));
    out.band_count = static_cast<std::uint32_t>(bands);
    out.state_soa = allocate_result(4 * kStateBlocks * n, "state allocation");
    out.convergence = allocate_result(4 * n, "convergence allocation");
    out.direct_spectrum = allocate_result(4 * cells, "direct-spectrum allocation");
    out.diffuse_spectrum = allocate_result(4 * cells, "diffuse-spectrum allocation");
    clear_result(out.state_soa, "state clear");

    const std::size_t optics = static_cast<std::size_t>(owners * bands);
    out.groups = backend::postprocess_turbid_radiation_device(
        {rrt.top, rrt.bottom, rrt.direct_top, rrt.direct_bottom, rrt.sunlit_probability},
        address<const turbid::TurbidLeafAreaSample>(entry.samples), address<const std::uint64_t>(entry.owner_offsets),
        address<float>(out.state_soa), address<std::uint32_t>(out.convergence), address<float>(out.direct_spectrum),
        address<float>(out.diffuse_spectrum), n32, owners32, static_cast<std::uint32_t>(bands),
        std::vector<float>(contract.wavelengths.data, contract.wavelengths.data + bands),
        std::vector<float>(contract.reflectance.data, contract.reflectance.data + optics),
        std::vector<float>(contract.back_reflectance.data, contract.back_reflectance.data + optics),
        std::vector<float>(contract.transmittance.data, contract.transmittance.data + optics));
    const auto& domain_owners = domain.samples.owners;
    for (std::size_t o = 0; o < domain_owners.size() && o < out.groups.size(); ++o) {
        out.groups[o].instance_id = domain_owners[o].instance_id;
        out.groups[o].component_id = domain_owners[o].component_id;
    }
}

void run_turbid_static_physiology(SceneManager& scene, ResidentStateResult& out, const turbid::TurbidDomain& domain,
                                  const turbid::StaticPhysiologyContract& contract,
                                  const turbid::TurbidStateToken& radiation_token) {
    require_resident_process_scene(resident_process_scene(scene), "static physiology");
    turbid::validate_static_physiology_contract(contract, domain.definition.descriptor);
    OptixTurbidResidency& residency = turbid_residency(scene);
    const auto& source = require_radiation_source(residency.tables(), radiation_token);
    const auto& entry = require_resident_domain(residency.tables(), domain.domain_id);
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint32_t n32 = device_count(n, "OptiX resident Turbid static physiology samples");
    const std::uint32_t owners32 =
        device_count(domain.samples.owners.size(), "OptiX resident Turbid static physiology owners");

    out = ResidentStateResult{};
    out.staged = residency.turbid_states();
    out.token = out.staged.publish_device_static_physiology_state(domain, contract.workflow_revision, radiation_token);
    out.state_soa = allocate_result(4 * kStateBlocks * n, "state allocation");
    out.convergence = allocate_result(4 * n, "convergence allocation");
    clear_result(out.state_soa, "state clear");

    const auto max_iterations = static_cast<std::int32_t>(
        std::min<std::uint32_t>(contract.max_iterations, std::numeric_limits<std::int32_t>::max()));
    out.groups = backend::assemble_turbid_static_physiology_device(
        address<const float>(source.state_soa), address<const std::uint64_t>(entry.owner_offsets), n32, owners32,
        contract.owners.data, contract.co2.data, contract.relative_humidity.data, max_iterations, contract.tolerance,
        address<float>(out.state_soa), address<std::uint32_t>(out.convergence), static_physiology_field_ids);
    fill_group_ids(domain, out.groups);
}

}  // namespace vorn::optix
