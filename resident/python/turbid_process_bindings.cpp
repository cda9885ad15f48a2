/*
 * Runs turbid radiation, static physiology and energy balance for a stored domain and returns each
 * result to Python as a dict. Each backend struct offers the same set of operations (domains, the
 * three runs, checkpoint, commit, count), and the execute templates drive them in one fixed order.
 * A run publishes into a staged state store, the dict is packed from that run, and only then does
 * the commit hand the staged result to the scene. Embree and Vulkan are registered through one
 * template, while OptiX is bound by hand because its runs also take a Simulator.
 */
#include "resident/python/turbid_process_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/argument_rules.h"
#include "embree/embree_scene_manager.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "module/python/owner_process_caster.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "vulkan/vulkan_scene_manager.h"
#include "resident/embree_turbid_energy_balance.h"
#include "resident/embree_turbid_physiology.h"
#include "resident/embree_turbid_radiation.h"
#include "resident/optix_turbid_processes.h"
#include "resident/optix_turbid_residency.h"
#include "resident/turbid_radiation_state.h"
#include "resident/vulkan_turbid_processes.h"
#include "resident/vulkan_turbid_residency.h"
#include "turbid/python/passive_source_contract.h"
#include "turbid/python/turbid_process_dicts.h"
#include "turbid/python/turbid_state_dicts.h"

namespace py = pybind11;

namespace vorn {

namespace {

using turbid::TurbidStateField;
using Scene = embree::EmbreeSceneManager;

// This list and the next choose which state fields the Embree aggregation reduces per group. The
// Vulkan and OptiX results arrive with their groups already filled, so an edit here changes the
// Embree dicts alone.
const std::vector<TurbidStateField> static_physiology_group_fields = {TurbidStateField::an, TurbidStateField::gs,
                                                                      TurbidStateField::ci, TurbidStateField::phi_f};
const std::vector<TurbidStateField> energy_balance_group_fields = {
    TurbidStateField::temperature, TurbidStateField::absorbed_lw_top, TurbidStateField::sensible_heat,
    TurbidStateField::latent_heat, TurbidStateField::emitted_longwave};

// Writes the token's own fields first and the four descriptive keys after them, so on a shared key
// the later value would win. The same backend, workflow and executor strings also appear at the
// top level of the result dict.
py::dict process_state_token_dict(const turbid::TurbidStateToken& token, const char* backend, const char* workflow,
                                  const char* executor) {
    py::dict out;
    turbid::write_turbid_state_token(out, token);
    out["backend"] = backend;
    out["workflow"] = workflow;
    out["executor"] = executor;
    out["native"] = true;
    return out;
}

// The aggregation dicts without the groups' sunlit probability, which these results do not report.
py::list group_aggregates_to_list(const std::vector<turbid::TurbidGroupAggregate>& groups) {
    py::list out = turbid::turbid_group_aggregates_to_list(groups);
    // The handles refer to the dicts inside the list, so pop edits them in place. It is called
    // without a default and raises KeyError when "p_sun" is absent, so
    // turbid_group_aggregates_to_list must write that key for every group.
    for (const py::handle group : out) group.attr("pop")("p_sun");
    return out;
}

// Keeps the order of the input groups and yields an empty list for none. Unlike the aggregate
// dicts above, these do report p_sun.
py::list radiation_groups_to_list(const std::vector<turbid::TurbidRadiationGroup>& groups) {
    py::list out;
    for (const turbid::TurbidRadiationGroup& g : groups) {
        py::dict group;
        group["instance_id"] = g.instance_id;
        group["component_id"] = g.component_id;
        group["leaf_area"] = g.leaf_area;
        group["support"] = g.support;
        group["p_sun"] = g.p_sun;
        group["absorbed_sw_direct"] = py::cast(g.absorbed_sw_direct);
        group["absorbed_sw_diffuse"] = py::cast(g.absorbed_sw_diffuse);
        out.append(group);
    }
    return out;
}

// What a process run hands to its commit: the staged store with the published state and the groups.
struct HostRadiationRun {
    // Holds the scene's earlier states as well as the new one, since the commit is given this
    // whole store and not just the added state.
    turbid::TurbidStateStore staged;
    // Names the state published into staged. Until the commit, it must be resolved against that
    // store and not the scene's.
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidRadiationGroup> groups;
};

// Same layout as HostRadiationRun, with aggregates of chosen state fields in place of the
// radiation groups. The shared member names let the templates below handle either type.
struct HostStateRun {
    turbid::TurbidStateStore staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidGroupAggregate> groups;
};

// The CPU backend runs the processes on the host, publishes into its own staged copy of the store and
// aggregates there; one state commit makes any result resident.
struct EmbreeProcessBackend {
    using Scene = embree::EmbreeSceneManager;
    const char* backend = "embree";
    const char* radiation_executor = "embree.cpp.turbid_radiation";
    const char* static_executor = "embree.cpp.turbid_static_physiology";
    const char* energy_executor = "embree.cpp.turbid_energy_balance";

    const turbid::TurbidDomainStore& domains(Scene& scene) const { return scene.turbid_domains(); }

    // Computes first and copies the store afterwards, so a run that throws has staged nothing. The
    // state data is moved into the staged store, and the groups are then reduced from there
    // through the new token.
    HostRadiationRun radiation(Scene& scene, const turbid::TurbidDomain& domain,
                               const turbid::TurbidRadiationContract& contract) const {
        turbid::TurbidStateData data = embree::run_turbid_radiation(scene, domain, contract);
        HostRadiationRun run{scene.turbid_states(), {}, {}};
        run.token = run.staged.publish(domain, std::move(data));
        run.groups = turbid::aggregate_turbid_radiation_groups(run.staged, run.token, scene.turbid_domains());
        return run;
    }
    HostStateRun static_physiology(Scene& scene, const turbid::TurbidDomain& domain,
                                   const turbid::StaticPhysiologyContract& contract) const {
        // The physiology run starts from an earlier radiation state, found through the token in
        // the contract. It is looked up in the scene's committed store, so that radiation result
        // must have been committed before this call.
        const turbid::TurbidState source = scene.turbid_states().resolve(contract.radiation_token, scene.turbid_domains());
        return publish(scene, domain, embree::run_turbid_static_physiology(scene, domain, contract, source),
                       static_physiology_group_fields);
    }
    HostStateRun energy_balance(Scene& scene, const turbid::TurbidDomain& domain,
                                const turbid::TurbidEnergyBalanceContract& contract) const {
        // The contract's source token selects the state this run starts from, again out of the
        // committed store.
        const turbid::TurbidState source = scene.turbid_states().resolve(contract.source_token, scene.turbid_domains());
        return publish(scene, domain, embree::run_turbid_energy_balance(scene, domain, contract, source),
                       energy_balance_group_fields);
    }
    void checkpoint(Scene& scene, const char* stage) const { scene.check_injected_commit_failure(stage); }
    // One template serves both host run types because it touches nothing but their staged member.
    template <class Run>
    void commit(Scene& scene, Run& run) const {
        scene.commit_turbid_states(run.staged);
    }
    // Has its own name because the shared energy balance body calls it and Vulkan commits that
    // result through a different function. For Embree it is the same store commit as above.
    void commit_energy_balance(Scene& scene, HostStateRun& run) const { scene.commit_turbid_states(run.staged); }
    void count(Scene& scene) const { scene.count_turbid_state_download(false); }

private:
    // Common tail of the two state processes. The data argument is evaluated before this body
    // starts, so the store is copied after the computation has finished. Aggregation must read
    // run.staged, because the scene's store does not yet hold the state that run.token names.
    static HostStateRun publish(Scene& scene, const turbid::TurbidDomain& domain, turbid::TurbidStateData&& data,
                                const std::vector<TurbidStateField>& fields) {
        HostStateRun run{scene.turbid_states(), {}, {}};
        run.token = run.staged.publish(domain, std::move(data));
        run.groups = run.staged.aggregate(run.token, scene.turbid_domains(), fields);
        return run;
    }
};

// The Vulkan executors publish into the staged store inside their result, compute the state on the
// device and reduce the groups there; the scene's Turbid residency commits the result's buffers.
struct VulkanProcessBackend {
    using Scene = vulkan::VulkanSceneManager;
    const char* backend = "vulkan";
    const char* radiation_executor = "vulkan.slang.turbid_radiation";
    const char* static_executor = "vulkan.slang.turbid_static_physiology";
    const char* energy_executor = "vulkan.slang.turbid_energy_balance";

    const turbid::TurbidDomainStore& domains(Scene& scene) const { return vulkan::turbid_residency(scene).turbid_domains(); }

    // The executor fills a default-constructed result through a reference, and the result then
    // carries token, groups and staged state on to packaging and commit.
    vulkan::ResidentRadiationResult radiation(Scene& scene, const turbid::TurbidDomain& domain,
                                              const turbid::TurbidRadiationContract& contract) const {
        vulkan::ResidentRadiationResult result;
        vulkan::run_turbid_radiation(scene, result, domain, contract);
        return result;
    }
    // Passes the contract's radiation token as the source and leaves its resolution to the
    // executor, where the Embree version resolves the state itself.
    vulkan::ResidentStateResult static_physiology(Scene& scene, const turbid::TurbidDomain& domain,
                                                  const turbid::StaticPhysiologyContract& contract) const {
        vulkan::ResidentStateResult result;
        vulkan::run_turbid_static_physiology(scene, result, domain, contract, contract.radiation_token);
        return result;
    }
    vulkan::ResidentStateResult energy_balance(Scene& scene, const turbid::TurbidDomain& domain,
                                               const turbid::TurbidEnergyBalanceContract& contract) const {
        return vulkan::execute_turbid_energy_balance(scene, domain, contract, contract.source_token);
    }
    void checkpoint(Scene& scene, const char* stage) const {
        vulkan::turbid_residency(scene).check_injected_commit_failure(stage);
    }
    void commit(Scene& scene, vulkan::ResidentRadiationResult& result) const {
        vulkan::turbid_residency(scene).commit_radiation_state(result);
    }
    void commit(Scene& scene, vulkan::ResidentStateResult& result) const {
        vulkan::turbid_residency(scene).commit_physiology_state(result);
    }
    // Moves the result into the residency, so the run must not be read afterwards. The caller has
    // packed its token and groups into the dict by then.
    void commit_energy_balance(Scene& scene, vulkan::ResidentStateResult& result) const {
        vulkan::turbid_residency(scene).commit_physiology_result(std::move(result));
    }
    void count(Scene& scene) const { vulkan::turbid_residency(scene).count_turbid_state_download(false); }
};

// The OptiX executors run with the call's Simulator, publish into the staged store inside their result and
// compute the state into CUDA buffers that the result owns until the scene's Turbid tables adopt them.
struct OptixProcessBackend {
    using Scene = SceneManager;
    // Borrowed from the Python call and not owned. It comes first so that
    // OptixProcessBackend{&simulator} sets it by aggregate initialization. Radiation and energy
    // balance dereference it unchecked, so a default-constructed backend must not run them.
    Simulator* simulator = nullptr;
    const char* backend = "optix";
    const char* radiation_executor = "optix.cuda.turbid_radiation";
    const char* static_executor = "optix.cuda.turbid_static_physiology";
    const char* energy_executor = "optix.cuda.turbid_energy_balance";

    const turbid::TurbidDomainStore& domains(Scene& scene) const { return optix::turbid_residency(scene).turbid_domains(); }

    optix::ResidentRadiationResult radiation(Scene& scene, const turbid::TurbidDomain& domain,
                                             const turbid::TurbidRadiationContract& contract) const {
        optix::ResidentRadiationResult result;
        optix::run_turbid_radiation(*simulator, scene, result, domain, contract);
        return result;
    }
    // The one OptiX run that does not use the Simulator; the scene and the radiation token are
    // enough.
    optix::ResidentStateResult static_physiology(Scene& scene, const turbid::TurbidDomain& domain,
                                                 const turbid::StaticPhysiologyContract& contract) const {
        optix::ResidentStateResult result;
        optix::run_turbid_static_physiology(scene, result, domain, contract, contract.radiation_token);
        return result;
    }
    optix::ResidentStateResult energy_balance(Scene& scene, const turbid::TurbidDomain& domain,
                                              const turbid::TurbidEnergyBalanceContract& contract) const {
        return optix::execute_turbid_energy_balance(*simulator, scene, domain, contract, contract.source_token);
    }
    void checkpoint(Scene& scene, const char* stage) const {
        optix::turbid_residency(scene).check_injected_commit_failure(stage);
    }
    // The overload is chosen by result type: radiation results go to commit_radiation_result,
    // state results to commit_physiology_result, both on the same tables.
    void commit(Scene& scene, optix::ResidentRadiationResult& result) const {
        optix::commit_radiation_result(optix::turbid_residency(scene).tables(), result);
    }
    void commit(Scene& scene, optix::ResidentStateResult& result) const {
        optix::commit_physiology_result(optix::turbid_residency(scene).tables(), result);
    }
    // Forwards to the state overload, since OptiX commits energy balance and physiology results
    // alike.
    void commit_energy_balance(Scene& scene, optix::ResidentStateResult& result) const { commit(scene, result); }
    void count(Scene& scene) const { optix::turbid_residency(scene).count_turbid_state_download(false); }
};

// The skeleton every process body shares: domain, contract, execution, packaging, the "state_packaging"
// checkpoint, the commit and the count. Nothing of the scene changes before the commit's final swap.
template <class Backend>
py::dict execute_radiation(const Backend& b, typename Backend::Scene& scene, std::uint64_t domain_id,
                           const py::dict& contract_dict) {
    // The domain is looked up first because parsing the contract needs it. It is held by reference
    // into the scene's store, so that store must not change while the run is using it.
    const turbid::TurbidDomain& domain = b.domains(scene).domain_by_id(domain_id);
    const turbid::TurbidRadiationContract contract = turbid::parse_turbid_radiation_contract(contract_dict, domain);
    auto run = b.radiation(scene, domain, contract);

    py::list group_list = radiation_groups_to_list(run.groups);
    // Serves as both the array's shape and its element count, so a contract with 4 bands gives
    // wavelengths of shape (4,).
    const auto bands = static_cast<std::size_t>(contract.band_count);
    py::array_t<float> wavelengths = make_float_array_shaped({bands}, contract.wavelengths.data, bands);
    py::dict result;
    result["state_token"] = process_state_token_dict(run.token, b.backend, "turbid_radiation_field", b.radiation_executor);
    result["wavelengths"] = wavelengths;
    result["units"] = "W m-2 leaf area";
    result["diagnostics"] = "components";
    result["groups"] = group_list;
    result["backend"] = b.backend;
    result["workflow"] = "turbid_radiation_field";
    result["executor"] = b.radiation_executor;
    result["native"] = true;
    // The dict is complete before this point, so an exception from packaging or from the
    // checkpoint leaves before the commit. Counting comes last, so a commit that throws is not
    // counted.
    b.checkpoint(scene, "state_packaging");
    b.commit(scene, run);
    b.count(scene);
    return result;
}

// Packs static physiology and energy balance results alike. Run can be any type with token and
// groups members, which the host, Vulkan and OptiX results all provide. It only reads the run, so
// it has to come before a commit that may move from it.
template <class Backend, class Run>
py::dict state_process_result(const Backend& b, const Run& run, const char* workflow, const char* executor) {
    py::dict result;
    result["state_token"] = process_state_token_dict(run.token, b.backend, workflow, executor);
    result["groups"] = group_aggregates_to_list(run.groups);
    result["diagnostics"] = "components";
    result["backend"] = b.backend;
    result["workflow"] = workflow;
    result["executor"] = executor;
    result["native"] = true;
    return result;
}

// Follows the same order as execute_radiation, with one added check on the owners between parsing
// and running.
template <class Backend>
py::dict execute_static_physiology(const Backend& b, typename Backend::Scene& scene, std::uint64_t domain_id,
                                   const py::dict& contract_dict) {
    const turbid::TurbidDomain& domain = b.domains(scene).domain_by_id(domain_id);
    const turbid::StaticPhysiologyContract contract = turbid::parse_static_physiology_contract(contract_dict, domain);
    // Checks every owner's quantum yield before the backend starts, so a rejected value ends the
    // call with no state computed or staged. A contract without owners passes straight through.
    for (const turbid::StaticPhysiologyOwner& owner : contract.owner_values) {
        core::require_argument(core::Argument::leaf_quantum_yield, owner.quantum_yield);
    }
    auto run = b.static_physiology(scene, domain, contract);
    py::dict result = state_process_result(b, run, "turbid_static_physiology", b.static_executor);
    b.checkpoint(scene, "state_packaging");
    b.commit(scene, run);
    b.count(scene);
    return result;
}

// Differs from the static physiology body in having no owner check here and in using
// commit_energy_balance, which lets a backend take over the run.
template <class Backend>
py::dict execute_energy_balance(const Backend& b, typename Backend::Scene& scene, std::uint64_t domain_id,
                                const py::dict& contract_dict) {
    const turbid::TurbidDomain& domain = b.domains(scene).domain_by_id(domain_id);
    const turbid::TurbidEnergyBalanceContract contract =
        turbid::parse_turbid_energy_balance_contract(contract_dict, domain);
    auto run = b.energy_balance(scene, domain, contract);
    py::dict result = state_process_result(b, run, "turbid_energy_balance", b.energy_executor);
    b.checkpoint(scene, "state_packaging");
    // Treat run as consumed from here on, because the Vulkan backend moves out of it. The dict
    // already holds what Python receives.
    b.commit_energy_balance(scene, run);
    b.count(scene);
    return result;
}

// The four functions of one backend, in their registration order.
template <class Backend>
void register_process_functions(py::module_& m, const Backend& backend, const char* passive_executor) {
    using Scene = typename Backend::Scene;
    // The backend name becomes the ending of each Python name: "vulkan" gives "_vulkan" and so
    // "_execute_turbid_radiation_field_vulkan".
    const std::string suffix = std::string("_") + backend.backend;
    // The joined name is a temporary that lives until the m.def call ends, which is enough because
    // pybind11 keeps its own copy. The scene is not used by the body and only fixes which scene
    // type the function accepts.
    m.def(("_test_passive_source_contract" + suffix).c_str(),
          [backend, passive_executor](const Scene& /*scene*/, std::int32_t mode, float a, float b, float c) {
              return turbid::evaluate_passive_source_contract(mode, a, b, c, backend.backend, passive_executor);
          });
    // The Python name is built twice, once for m.def and once for marks_busy, so a rename has to
    // change both. The next two registrations follow the same pattern.
    m.def(("_execute_turbid_radiation_field" + suffix).c_str(),
          marks_busy("_execute_turbid_radiation_field" + suffix,
                     [backend](Scene& scene, std::uint64_t domain_id, const py::dict& contract) {
                         return execute_radiation(backend, scene, domain_id, contract);
                     }));
    m.def(("_execute_turbid_static_physiology" + suffix).c_str(),
          marks_busy("_execute_turbid_static_physiology" + suffix,
                     [backend](Scene& scene, std::uint64_t domain_id, const py::dict& contract) {
                         return execute_static_physiology(backend, scene, domain_id, contract);
                     }));
    m.def(("_execute_turbid_energy_balance" + suffix).c_str(),
          marks_busy("_execute_turbid_energy_balance" + suffix,
                     [backend](Scene& scene, std::uint64_t domain_id, const py::dict& contract) {
                         return execute_energy_balance(backend, scene, domain_id, contract);
                     }));
}

}  // namespace

// Registers Embree, then OptiX, then Vulkan. The OptiX names are spelled out by hand and must stay
// in step with those the template builds from its suffix.
void register_turbid_process_bindings(py::module_& m) {
    register_process_functions(m, EmbreeProcessBackend{}, "embree.cpp.passive_source_contract");
    // The OptiX process executors take the Simulator as well; the contract test needs only the scene.
    m.def("_test_passive_source_contract_optix",
          [](const SceneManager& /*scene*/, std::int32_t mode, float a, float b, float c) {
              return turbid::evaluate_passive_source_contract(mode, a, b, c, "optix", "optix.cpp.passive_source_contract");
          });
    // Python passes the Simulator before the scene here, unlike the other backends. The backend
    // object is built per call and lives until execute_radiation returns, so its Simulator pointer
    // never outlasts the arguments of that call.
    m.def("_execute_turbid_radiation_field_optix",
          marks_busy("_execute_turbid_radiation_field_optix",
                     [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& contract) {
                         return execute_radiation(OptixProcessBackend{&simulator}, scene, domain_id, contract);
                     }));
    m.def("_execute_turbid_static_physiology_optix",
          marks_busy("_execute_turbid_static_physiology_optix",
                     [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& contract) {
                         return execute_static_physiology(OptixProcessBackend{&simulator}, scene, domain_id, contract);
                     }));
    // Energy balance does use the Simulator, so the backend must be built with it as here and not
    // default-constructed.
    m.def("_execute_turbid_energy_balance_optix",
          marks_busy("_execute_turbid_energy_balance_optix",
                     [](Simulator& simulator, SceneManager& scene, std::uint64_t domain_id, const py::dict& contract) {
                         return execute_energy_balance(OptixProcessBackend{&simulator}, scene, domain_id, contract);
                     }));
    register_process_functions(m, VulkanProcessBackend{}, "vulkan.cpp.passive_source_contract");
}

}  // namespace vorn
