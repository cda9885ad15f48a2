// Resident Turbid radiation and static physiology on OptiX: the leaf reverse ray tracing of the domain's
// resident samples and the radiation-stage assembly, or the physiology of a resident radiation state,
// into fresh CUDA buffers, with the groups reduced on the device.
#include "resident/optix_turbid_processes.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "module/process_contracts.h"
#include "module/process_fixed_point.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "optix/turbid_state_device.h"
#include "resident/resident_leaf_request.h"
#include "resident/turbid_process_device.h"
#include "turbid/turbid_radiation_media.h"

namespace vorn::optix {

namespace {

using Buffer = CudaTableAllocator::Buffer;

// The state array is one allocation of 30 consecutive blocks of n floats, so block b starts at
// float b * n and the whole takes 4 * 30 * n bytes: 120000 bytes for 1000 samples.
constexpr std::uint64_t kStateBlocks = 30;

// DeviceMemory's failure rethrown in the workflows' form.
[[noreturn]] void rethrow_step(const std::runtime_error& error, const std::string& step) {
    // DeviceMemory reports "CUDA: <step> - <CUDA error string>".
    const std::string what = error.what();
    // The rfind with position 0 tests only the start of the text, so a message of another form is
    // kept whole as the cause. With step "state clear", "CUDA: state clear - out of memory" leaves
    // "out of memory".
    const std::string prefix = "CUDA: " + step + " - ";
    const std::string cause = what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
    throw std::runtime_error("OptiX resident Turbid radiation: " + step + " failed: " + cause);
}

// Zeroing before the device step runs means that a block the step leaves unwritten reads as zero
// instead of leftover memory.
void clear_result(const Buffer& buffer, const std::string& step) {
    try {
        buffer->zero(step.c_str());
    } catch (const std::runtime_error& error) {
        rethrow_step(error, step);
    }
}

// An empty buffer gives a null pointer. The cast does not check the element type, so the caller
// must name the one the buffer was filled with. The result is a device address: host code may
// offset it or pass it to a kernel, but must not dereference it.
template <typename T>
T* address(const Buffer& buffer) {
    return buffer ? reinterpret_cast<T*>(buffer->pointer()) : nullptr;
}

// The kernels index samples and (sample, band) pairs with 32-bit words.
std::uint32_t device_count(std::uint64_t n, const char* what) {
    // The limit is the signed maximum although the result is unsigned, so the count also fits the
    // signed fields and arguments it may be passed on to. 2147483647 is accepted and 2147483648
    // throws.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error(std::string(what) + " exceeds 32-bit device indexing");
    }
    return static_cast<std::uint32_t>(n);
}

// Group o is taken to belong to owner o, so this relies on the device step returning its groups in
// owner order. The loop stops at the shorter of the two lists, and groups past that keep the ids
// they had.
void fill_group_ids(const turbid::TurbidDomain& domain, std::vector<turbid::TurbidGroupAggregate>& groups) {
    const auto& owners = domain.samples.owners;
    for (std::size_t o = 0; o < owners.size() && o < groups.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
}

// These fields go with the static physiology device step that returns the groups; they must name
// fields that the same step has put in the state.
const std::vector<std::uint8_t> static_physiology_field_ids = {
    static_cast<std::uint8_t>(turbid::TurbidStateField::an), static_cast<std::uint8_t>(turbid::TurbidStateField::gs),
    static_cast<std::uint8_t>(turbid::TurbidStateField::ci), static_cast<std::uint8_t>(turbid::TurbidStateField::phi_f)};

// These fields are reduced to groups from the finished energy-balance state, after the fixed point
// has ended.
const std::vector<std::uint8_t> energy_balance_field_ids = {
    static_cast<std::uint8_t>(turbid::TurbidStateField::temperature),
    static_cast<std::uint8_t>(turbid::TurbidStateField::absorbed_lw_top),
    static_cast<std::uint8_t>(turbid::TurbidStateField::sensible_heat),
    static_cast<std::uint8_t>(turbid::TurbidStateField::latent_heat),
    static_cast<std::uint8_t>(turbid::TurbidStateField::emitted_longwave)};

// One array of the energy-balance workspace, freed when the call ends.
DeviceMemory workspace_array(std::uint64_t bytes, const char* step) {
    DeviceMemory memory;
    try {
        // An empty domain asks for 0 bytes, so the size is raised to 4 to give the array a real
        // allocation and a device address.
        memory.allocate(bytes < 4 ? 4 : bytes, step);
    } catch (const std::runtime_error& error) {
        rethrow_step(error, step);
    }
    return memory;
}

// The copy must use the same step name as the one given here, because rethrow_step strips the CUDA
// prefix only when the names agree. Exceptions that do not derive from std::runtime_error pass
// through unchanged.
template <class Copy>
void checked_step(const char* step, Copy&& copy) {
    try {
        copy();
    } catch (const std::runtime_error& error) {
        rethrow_step(error, step);
    }
}

}  // namespace

// Works in three passes: the transport ids of each owner and a lookup from medium to owner, then
// the active media expanded through the overlaps, then the grey optics indexed by transport medium
// id. The lookup uses the medium ids of the domain, while the optics use the transport ids of the
// contract, and the two must not be swapped.
turbid::TurbidRadiationMedia assemble_thermal_media_with_overlaps(const turbid::TurbidDomain& domain,
                                                                 const turbid::TurbidEnergyBalanceContract& contract,
                                                                 std::uint64_t resident_medium_count,
                                                                 float sky_lw_radiance) {
    const std::uint64_t owners = contract.owner_count;
    const std::vector<std::uint64_t>& offsets = domain.samples.owner_offsets;
    // The loops below index the contract's owners and the domain's owners with the same o, so
    // unequal counts would read past one of them. The offsets need one entry more than the owners
    // because owner o spans offsets[o] to offsets[o + 1].
    if (domain.samples.owners.size() != owners || offsets.size() != owners + 1) {
        throw std::invalid_argument("Turbid energy-balance owners must match domain components");
    }
    turbid::TurbidRadiationMedia media;
    std::unordered_map<std::uint64_t, std::uint64_t> owner_of_medium;
    for (std::uint64_t o = 0; o < owners; ++o) {
        media.owner_transport_medium_ids.push_back(contract.owners.data[o].transport_medium_id);
        media.owner_transport_instance_ids.push_back(contract.owners.data[o].transport_instance_id);
        owner_of_medium.emplace(domain.samples.owners[o].medium_id, o);  // the first owner of a medium id keeps it
    }
    turbid::assemble_active_media(media, domain, owner_of_medium,
                                  {"OptiX energy-balance overlap references an unknown owner",
                                   "Turbid energy-balance expanded active media",
                                   "OptiX energy-balance expanded active media exceeds device index"});
    // A medium that no owner names keeps these zeros: it reflects and transmits nothing, which
    // makes it a black absorber in the thermal tracing.
    media.reflectance.assign(resident_medium_count, 0.0f);
    media.back_reflectance.assign(resident_medium_count, 0.0f);
    media.transmittance.assign(resident_medium_count, 0.0f);
    std::vector<bool> filled(resident_medium_count, false);
    for (std::uint64_t o = 0; o < owners; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& p = contract.owners.data[o];
        // An owner whose transport medium lies outside the resident range contributes no optics.
        // The test keeps the writes below inside the three arrays, which have exactly
        // resident_medium_count entries.
        if (p.transport_medium_id < 0 || static_cast<std::uint64_t>(p.transport_medium_id) >= resident_medium_count) {
            continue;
        }
        const auto m = static_cast<std::size_t>(p.transport_medium_id);
        // When several owners share a medium, the first in owner order sets its optics and the
        // emissivities of later ones are not used for it.
        if (filled[m]) continue;
        // With nothing transmitted, what is not absorbed is reflected, and the absorptivity equals
        // the emissivity: 0.95 gives a reflectance of 0.05 on both faces.
        media.reflectance[m] = 1.0f - p.emissivity;
        media.back_reflectance[m] = 1.0f - p.emissivity;
        filled[m] = true;
    }
    // The single entry matches the one band that the thermal request traces.
    media.sky_radiance = {sky_lw_radiance};
    return media;
}

CudaTableAllocator::Buffer allocate_result(std::uint64_t bytes, const std::string& step) {
    auto buffer = std::make_shared<DeviceMemory>();
    try {
        buffer->allocate(bytes < 4 ? 4 : bytes, step.c_str());
    } catch (const std::runtime_error& error) {
        rethrow_step(error, step);
    }
    return buffer;
}

ResidentProcessScene resident_process_scene(SceneManager& scene) {
    // The tables are made before the instance count is read below, so that the count describes
    // tables that exist.
    scene.make_element_tables();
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
    // The tables may hold more instances than the description, but not fewer: 3 described
    // instances with 2 in the tables throw, while 0 described with 1 in the tables pass.
    if (scene.table_instances < needed) {
        throw std::runtime_error(name +
                                 " requires resident instance lookup tables prepared by the process scene build. "
                                 "No fallback was performed.");
    }
}

// The checks, the host assembly and the ray tracing all come before out is touched, so a failure
// up to there leaves the caller's result as it was. A later failure can leave out partly filled,
// but the scene's tables still hold their former state because the commit is a separate call.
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
    // The product is taken in 64 bits before it is held against the device limit. Each factor can
    // fit while the product does not: 30000000 samples in 100 bands make 3000000000 cells, which
    // is refused.
    const std::uint64_t cells = checked_extent_product({n, bands}, "OptiX resident radiation spectrum");
    const std::uint32_t n32 = device_count(n, "OptiX resident Turbid radiation samples");
    const std::uint32_t owners32 = device_count(owners, "OptiX resident Turbid radiation owners");
    // Called for its check alone; the cell count itself stays in 64 bits for the allocation sizes.
    device_count(cells, "OptiX resident Turbid radiation spectrum");

    const std::vector<std::int32_t> active_offsets = resident_active_offsets(media);
    TurbidLeafRrtRequest request = resident_leaf_request(media, active_offsets, address<const void>(entry.samples),
                                                         address<const void>(entry.owner_offsets), n32, owners32);
    request.n_bands = static_cast<std::int32_t>(bands);
    request.rays_per_sample = static_cast<std::int32_t>(contract.rays_per_sample);
    request.max_depth = static_cast<std::int32_t>(contract.max_depth);
    request.seed = contract.seed;
    request.sun_dir_x = contract.sun_direction[0];
    request.sun_dir_y = contract.sun_direction[1];
    request.sun_dir_z = contract.sun_direction[2];
    // The request keeps a pointer into the contract and not a copy, so the contract's array must
    // stay alive until the trace below has returned.
    request.sun_irradiance = contract.direct_irradiance.data;
    const TurbidLeafRrtDeviceResult rrt = simulator.run_turbid_leaf_rrt(scene, request);

    // Starting from an empty result drops the buffers, groups and token of an earlier run when the
    // caller reuses the object.
    out = ResidentRadiationResult{};
    // The new state is published into this copy of the store. The token therefore belongs to the
    // staged store, and the scene's own store does not know it until the commit.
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

    // The optical tables have one value for each owner and band, not for each sample: 3 owners in
    // 4 bands give 12 values in each table.
    const std::size_t optics = static_cast<std::size_t>(owners * bands);
    // The device step reads the traced arrays directly, fills the four fresh buffers and returns
    // the owner groups to the host. It must follow the trace, with no other trace in between that
    // could replace those arrays.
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
    // This is the same pairing as in fill_group_ids, written out because radiation groups are a
    // different type from the aggregates that function takes.
    for (std::size_t o = 0; o < domain_owners.size() && o < out.groups.size(); ++o) {
        out.groups[o].instance_id = domain_owners[o].instance_id;
        out.groups[o].component_id = domain_owners[o].component_id;
    }
}

// No rays are traced: the radiation state already on the device supplies the light, and the
// contract supplies the owner parameters, CO2 and humidity. The source state is read through a
// const pointer and the results go to new buffers, so the radiation state stays usable by its own
// token.
void run_turbid_static_physiology(SceneManager& scene, ResidentStateResult& out, const turbid::TurbidDomain& domain,
                                  const turbid::StaticPhysiologyContract& contract,
                                  const turbid::TurbidStateToken& radiation_token) {
    require_resident_process_scene(resident_process_scene(scene), "static physiology");
    turbid::validate_static_physiology_contract(contract, domain.definition.descriptor);
    OptixTurbidResidency& residency = turbid_residency(scene);
    // Both references point into the resident tables, so nothing may be committed or removed there
    // until the device step below has finished.
    const auto& source = require_radiation_source(residency.tables(), radiation_token);
    const auto& entry = require_resident_domain(residency.tables(), domain.domain_id);
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint32_t n32 = device_count(n, "OptiX resident Turbid static physiology samples");
    const std::uint32_t owners32 =
        device_count(domain.samples.owners.size(), "OptiX resident Turbid static physiology owners");

    out = ResidentStateResult{};
    out.staged = residency.turbid_states();
    // The radiation token is passed along so that the new state is published together with the
    // state it was derived from.
    out.token = out.staged.publish_device_static_physiology_state(domain, contract.workflow_revision, radiation_token);
    out.state_soa = allocate_result(4 * kStateBlocks * n, "state allocation");
    out.convergence = allocate_result(4 * n, "convergence allocation");
    clear_result(out.state_soa, "state clear");

    const std::int32_t max_iterations = saturated_count(contract.max_iterations);
    out.groups = backend::assemble_turbid_static_physiology_device(
        address<const float>(source.state_soa), address<const std::uint64_t>(entry.owner_offsets), n32, owners32,
        contract.owners.data, contract.co2.data, contract.relative_humidity.data, max_iterations, contract.tolerance,
        address<float>(out.state_soa), address<std::uint32_t>(out.convergence), static_physiology_field_ids);
    fill_group_ids(domain, out.groups);
}

// The device arrays of one energy-balance solve, freed when it ends.
struct EnergyBalanceWorkspace {
    // Six arrays are sized by samples and two by instances. If one allocation throws, the members
    // already built are destroyed with it, so a failed construction keeps no device memory.
    EnergyBalanceWorkspace(std::uint64_t sample_bytes, std::uint64_t instance_bytes)
        : t_sunlit(workspace_array(sample_bytes, "EB T sunlit")),
          t_shaded(workspace_array(sample_bytes, "EB T shaded")),
          longwave(workspace_array(sample_bytes, "EB longwave")),
          change(workspace_array(sample_bytes, "EB sample change")),
          source_radiance(workspace_array(instance_bytes, "EB instance source")),
          emissivity(workspace_array(instance_bytes, "EB instance emissivity")),
          rrt_top(workspace_array(sample_bytes, "EB RRT top")),
          rrt_bottom(workspace_array(sample_bytes, "EB RRT bottom")) {}
    DeviceMemory t_sunlit, t_shaded, longwave, change, source_radiance, emissivity, rrt_top, rrt_bottom;
};

// The steps the damped fixed point runs: the longwave transport of the current temperatures, the solve,
// and the solve with its status.
struct EnergyBalanceSteps {
    // The struct owns nothing: it holds references and raw pointers to locals of
    // run_turbid_energy_balance, so it must not outlive that call. It is filled by position, so a
    // change in the order of these members needs the same change where it is built.
    Simulator& simulator;
    SceneManager& scene;
    const turbid::TurbidEnergyBalanceContract& contract;
    const TurbidLeafRrtRequest& request;
    EnergyBalanceWorkspace& w;
    ResidentStateResult& out;
    const float* source_state;
    const std::uint64_t* offsets;
    const turbid::TurbidEnergyBalanceOwnerParameters* owners;
    const std::int32_t* owner_instances;
    std::uint32_t n;
    std::uint32_t owner_count;

    // The offset is computed in 64 bits because b is 64 bits wide. With 200000000 samples, block
    // 29 starts at float 5800000000, which would wrap in 32 bits.
    const float* block(std::uint64_t b) const { return source_state + b * n; }

    // Turns the current temperatures into the longwave that solve reads: emission by instance, a
    // thermal trace, then one longwave value per sample. The request already views
    // source_radiance, so rewriting that array in place is enough for the next trace to see the
    // new emission.
    void transport() const {
        const std::uint64_t sample_bytes = 4ull * n;
        // Only the two temperature arrays change between iterations; blocks 0 and 29 come from the
        // source state and stay fixed throughout the solve.
        backend::reduce_energy_source_device(w.t_sunlit.as<const float>(), w.t_shaded.as<const float>(), block(0),
                                             offsets, block(29), owners, n, owner_count, owner_instances,
                                             w.source_radiance.as<float>());
        const TurbidLeafRrtDeviceResult rrt = simulator.run_turbid_leaf_rrt(scene, request);
        // The thermal request has one band, so each face holds n floats and sample_bytes covers it
        // in full. The copies put both faces in arrays owned by the workspace before they are
        // combined.
        checked_step("EB RRT top copy", [&] { w.rrt_top.copy_from_device(rrt.top, sample_bytes, 0, "EB RRT top copy"); });
        checked_step("EB RRT bottom copy",
                     [&] { w.rrt_bottom.copy_from_device(rrt.bottom, sample_bytes, 0, "EB RRT bottom copy"); });
        backend::combine_turbid_longwave_device(w.rrt_top.as<const float>(), w.rrt_bottom.as<const float>(), offsets,
                                                owners, n, owner_count, w.longwave.as<float>());
    }
    // Needs the longwave left by transport. The temperatures are updated in place, which makes
    // them the input of the next transport, and each call overwrites the state, the convergence
    // words and the sample changes in full view of the reduction in step.
    void solve() const {
        backend::solve_turbid_energy_balance_device(
            source_state, offsets, w.longwave.as<const float>(), owners, n, owner_count, contract.air_temperature,
            contract.vapor_pressure, contract.newton_max_iterations, contract.newton_tolerance, contract.damping,
            contract.convergence_tolerance, w.t_sunlit.as<float>(), w.t_shaded.as<float>(),
            address<float>(out.state_soa), address<std::uint32_t>(out.convergence), w.change.as<float>());
    }
    // Solves first and then reduces the per-sample changes and convergence words to one
    // temperature change and one flag, the two values the fixed point receives from an iteration.
    FixedPointStep step() const {
        solve();
        FixedPointStep s;
        bool all_converged = false;
        backend::reduce_energy_status_device(w.change.as<const float>(), address<const std::uint32_t>(out.convergence),
                                             owners, offsets, n, owner_count, s.temperature_change, all_converged);
        s.converged = all_converged;
        return s;
    }
};

// The iteration starts from the temperatures of the source state, blocks 7 and 21, and works on
// copies because solve overwrites them. With 1000 samples the sunlit block starts at float 7000,
// which is byte 28000.
void seed_energy_balance(const EnergyBalanceWorkspace& w, const float* source_state, std::uint64_t n,
                         const std::vector<float>& instance_source, const std::vector<float>& instance_emissivity) {
    const std::uint64_t sample_bytes = 4 * n;
    // One size serves both uploads, so the source and emissivity vectors must have the same
    // length.
    const std::uint64_t instance_bytes = 4 * instance_source.size();
    checked_step("EB temperature-sunlit seed", [&] {
        w.t_sunlit.copy_from_device(source_state + 7 * n, sample_bytes, 0, "EB temperature-sunlit seed");
    });
    checked_step("EB temperature-shaded seed", [&] {
        w.t_shaded.copy_from_device(source_state + 21 * n, sample_bytes, 0, "EB temperature-shaded seed");
    });
    // The steps never rewrite the emissivity, so one upload lasts for the whole solve.
    checked_step("EB instance emissivity upload", [&] {
        w.emissivity.upload(instance_emissivity.data(), instance_bytes, "EB instance emissivity upload");
    });
    // transport rewrites the entries of instances that owners map to; the seed supplies the value
    // of the others for each trace.
    checked_step("EB instance source seed",
                 [&] { w.source_radiance.upload(instance_source.data(), instance_bytes, "EB instance source seed"); });
}

// This must run before the counts are narrowed to 32 bits. It has the same limit as device_count
// but throws std::invalid_argument instead of std::overflow_error.
void require_energy_balance_counts(std::uint64_t n, std::uint64_t owners) {
    constexpr std::uint64_t native_limit = 2147483647;
    if (n > native_limit) throw std::invalid_argument("Turbid energy-balance sample exceeds native device indexing");
    if (owners > native_limit) throw std::invalid_argument("Turbid energy-balance owner exceeds native device indexing");
}

// Validation, lookups and host assembly come first, then the staged state and its buffers, then
// the seeded workspace and the fixed point, and last the groups. The result is left uncommitted,
// and the source state is only read.
void run_turbid_energy_balance(Simulator& simulator, SceneManager& scene, ResidentStateResult& out,
                               const turbid::TurbidDomain& domain, const turbid::TurbidEnergyBalanceContract& contract,
                               const turbid::TurbidStateToken& source_token) {
    turbid::validate_energy_balance_contract(contract, domain.definition.descriptor);
    const ResidentProcessScene facts = resident_process_scene(scene);
    require_resident_process_scene(facts, "energy balance");
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint64_t owners = domain.samples.owners.size();
    require_energy_balance_counts(n, owners);
    OptixTurbidResidency& residency = turbid_residency(scene);
    const auto& entry = require_resident_domain(residency.tables(), domain.domain_id);
    const auto& source = require_energy_balance_source(residency.tables(), source_token);

    const turbid::TurbidRadiationMedia media = assemble_thermal_media_with_overlaps(
        domain, contract, static_cast<std::uint64_t>(facts.optical_turbid_media), contract.sky_lw_radiance);
    // The instance arrays are sized by the device tables and not by the description, which can
    // report 0 instances while the tables hold one.
    const std::uint64_t instances = facts.table_instances;
    std::vector<float> instance_source;
    std::vector<float> instance_emissivity;
    turbid::energy_balance_instance_longwave(contract, instances, instance_source, instance_emissivity);
    // The range is counted by the domain's owners. It stays inside the contract's array because
    // the media assembly above has already thrown if the two counts differ.
    const std::vector<turbid::TurbidEnergyBalanceOwnerParameters> owner_records(contract.owners.data,
                                                                                contract.owners.data + owners);
    // The kernel writes every instance id that is not negative.
    const std::vector<std::int32_t> owner_instances = turbid::energy_balance_owner_instances(contract, instances);

    out = ResidentStateResult{};
    out.staged = residency.turbid_states();
    out.token = out.staged.publish_device_energy_balance_state(domain, contract.workflow_revision, source_token);
    out.state_soa = allocate_result(4 * kStateBlocks * n, "energy-balance state alloc");
    out.convergence = allocate_result(4 * n, "energy-balance convergence alloc");
    clear_result(out.state_soa, "energy-balance state clear");

    EnergyBalanceWorkspace workspace(4 * n, 4 * instance_source.size());
    const float* source_state = address<const float>(source.state_soa);
    seed_energy_balance(workspace, source_state, n, instance_source, instance_emissivity);

    const auto n32 = static_cast<std::uint32_t>(n);
    const auto owners32 = static_cast<std::uint32_t>(owners);
    const std::vector<std::int32_t> active_offsets = resident_active_offsets(media);
    // The request takes the irradiance by address, one value per band, so this zero must be a
    // named local that lives through every trace. It leaves the thermal tracing without direct
    // sun.
    const float sun = 0.0f;
    TurbidLeafRrtRequest request = resident_leaf_request(media, active_offsets, address<const void>(entry.samples),
                                                         address<const void>(entry.owner_offsets), n32, owners32);
    request.n_bands = 1;
    request.rays_per_sample = saturated_count(contract.rays_per_sample);
    request.max_depth = saturated_count(contract.max_depth);
    request.sun_irradiance = &sun;
    request.thermal_mode = true;
    // These are views of workspace memory, so the workspace must outlive every trace made with the
    // request. The same request is used for all iterations.
    request.instance_lw_radiance_view = workspace.source_radiance.as<const float>();
    request.instance_emissivity_view = workspace.emissivity.as<const float>();

    const auto* offsets = address<const std::uint64_t>(entry.owner_offsets);
    const EnergyBalanceSteps steps{simulator, scene, contract, request, workspace, out, source_state, offsets,
                                   owner_records.data(), owner_instances.data(), n32, owners32};
    // Infinity is passed for two of the fixed point's limits, so neither sets a finite bound.
    const float unbounded = std::numeric_limits<float>::infinity();
    // The first two callbacks form an iteration, the transport followed by a solve that reports
    // its status. The third traces once more from the latest temperatures and solves against that
    // longwave without a status reduction, so the state and convergence buffers it leaves belong
    // to that last solve.
    backend::run_damped_fixed_point(
        saturated_count(contract.max_iterations), contract.convergence_tolerance, unbounded, unbounded,
        [&] { steps.transport(); }, [&] { return steps.step(); },
        [&] {
            steps.transport();
            steps.solve();
        });
    // The reduction must come after the fixed point, since each solve overwrites the state and
    // convergence buffers it reads.
    out.groups = backend::reduce_turbid_state_device(address<const float>(out.state_soa),
                                                     address<const std::uint32_t>(out.convergence), offsets,
                                                     static_cast<std::int32_t>(n32), static_cast<std::int32_t>(owners32),
                                                     energy_balance_field_ids);
    fill_group_ids(domain, out.groups);
}

// Returns the result by value and still uncommitted, so the caller must commit it to make the
// state resident. If the run throws, the local result is destroyed and its buffers go with it.
ResidentStateResult execute_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                  const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidStateToken& source_token) {
    ResidentStateResult result;
    run_turbid_energy_balance(simulator, scene, result, domain, contract, source_token);
    return result;
}

}  // namespace vorn::optix
