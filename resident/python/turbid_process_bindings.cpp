#include "resident/python/turbid_process_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "embree/scene_manager.h"
#include "optix/scene_manager.h"
#include "module/python/envelopes.h"
#include "resident/embree_turbid_energy_balance.h"
#include "resident/embree_turbid_physiology.h"
#include "resident/embree_turbid_radiation.h"
#include "resident/turbid_radiation_state.h"
#include "turbid/python/passive_source_contract.h"
#include "turbid/python/turbid_process_dicts.h"
#include "turbid/python/turbid_state_dicts.h"

namespace py = pybind11;

namespace vorn {

namespace {

using turbid::TurbidStateField;
using Scene = embree::EmbreeSceneManager;

const std::vector<TurbidStateField> static_physiology_group_fields = {TurbidStateField::an, TurbidStateField::gs,
                                                                      TurbidStateField::ci, TurbidStateField::phi_f};
const std::vector<TurbidStateField> energy_balance_group_fields = {
    TurbidStateField::temperature, TurbidStateField::absorbed_lw_top, TurbidStateField::sensible_heat,
    TurbidStateField::latent_heat, TurbidStateField::emitted_longwave};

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
    for (const py::handle group : out) group.attr("pop")("p_sun");
    return out;
}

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

// Packages, passes "state_packaging", commits the staged store and counts the aggregate download; nothing
// of the scene changes before the commit's final swap.
py::dict commit_process_result(Scene& scene, turbid::TurbidStateStore& staged, py::dict result) {
    scene.check_injected_commit_failure("state_packaging");
    scene.commit_turbid_states(staged);
    scene.count_turbid_state_download(false);
    return result;
}

py::dict execute_radiation(Scene& scene, std::uint64_t domain_id, const py::dict& contract_dict) {
    const turbid::TurbidDomain& domain = scene.turbid_domains().domain_by_id(domain_id);
    const turbid::TurbidRadiationContract contract = turbid::parse_turbid_radiation_contract(contract_dict, domain);
    turbid::TurbidStateData data = embree::run_turbid_radiation(scene, domain, contract);
    turbid::TurbidStateStore staged = scene.turbid_states();
    const turbid::TurbidStateToken token = staged.publish(domain, std::move(data));
    const auto groups = turbid::aggregate_turbid_radiation_groups(staged, token, scene.turbid_domains());

    py::list group_list = radiation_groups_to_list(groups);
    const auto bands = static_cast<std::size_t>(contract.band_count);
    py::array_t<float> wavelengths = make_float_array_shaped({bands}, contract.wavelengths.data, bands);
    py::dict result;
    result["state_token"] = process_state_token_dict(token, "embree", "turbid_radiation_field", "embree.cpp.turbid_radiation");
    result["wavelengths"] = wavelengths;
    result["units"] = "W m-2 leaf area";
    result["diagnostics"] = "components";
    result["groups"] = group_list;
    result["backend"] = "embree";
    result["workflow"] = "turbid_radiation_field";
    result["executor"] = "embree.cpp.turbid_radiation";
    result["native"] = true;
    return commit_process_result(scene, staged, std::move(result));
}

// The shared tail of static physiology and energy balance: publish into a staged copy, aggregate the
// process's fields on the host and package.
py::dict publish_state_process(Scene& scene, const turbid::TurbidDomain& domain, turbid::TurbidStateData&& data,
                               const std::vector<TurbidStateField>& fields, const char* workflow, const char* executor) {
    turbid::TurbidStateStore staged = scene.turbid_states();
    const turbid::TurbidStateToken token = staged.publish(domain, std::move(data));
    const auto groups = staged.aggregate(token, scene.turbid_domains(), fields);
    py::dict result;
    result["state_token"] = process_state_token_dict(token, "embree", workflow, executor);
    result["groups"] = group_aggregates_to_list(groups);
    result["diagnostics"] = "components";
    result["backend"] = "embree";
    result["workflow"] = workflow;
    result["executor"] = executor;
    result["native"] = true;
    return commit_process_result(scene, staged, std::move(result));
}

py::dict execute_static_physiology(Scene& scene, std::uint64_t domain_id, const py::dict& contract_dict) {
    const turbid::TurbidDomain& domain = scene.turbid_domains().domain_by_id(domain_id);
    const turbid::StaticPhysiologyContract contract = turbid::parse_static_physiology_contract(contract_dict, domain);
    const turbid::TurbidState source = scene.turbid_states().resolve(contract.radiation_token, scene.turbid_domains());
    turbid::TurbidStateData data = embree::run_turbid_static_physiology(scene, domain, contract, source);
    return publish_state_process(scene, domain, std::move(data), static_physiology_group_fields,
                                 "turbid_static_physiology", "embree.cpp.turbid_static_physiology");
}

py::dict execute_energy_balance(Scene& scene, std::uint64_t domain_id, const py::dict& contract_dict) {
    const turbid::TurbidDomain& domain = scene.turbid_domains().domain_by_id(domain_id);
    const turbid::TurbidEnergyBalanceContract contract = turbid::parse_turbid_energy_balance_contract(contract_dict, domain);
    const turbid::TurbidState source = scene.turbid_states().resolve(contract.source_token, scene.turbid_domains());
    turbid::TurbidStateData data = embree::run_turbid_energy_balance(scene, domain, contract, source);
    return publish_state_process(scene, domain, std::move(data), energy_balance_group_fields, "turbid_energy_balance",
                                 "embree.cpp.turbid_energy_balance");
}

}  // namespace

void register_turbid_process_bindings(py::module_& m) {
    m.def("_test_passive_source_contract_embree",
          [](const Scene& /*scene*/, std::int32_t mode, float a, float b, float c) {
              return turbid::evaluate_passive_source_contract(mode, a, b, c, "embree",
                                                              "embree.cpp.passive_source_contract");
          });
    m.def("_execute_turbid_radiation_field_embree", [](Scene& scene, std::uint64_t domain_id, const py::dict& contract) {
        return execute_radiation(scene, domain_id, contract);
    });
    m.def("_execute_turbid_static_physiology_embree",
          [](Scene& scene, std::uint64_t domain_id, const py::dict& contract) {
              return execute_static_physiology(scene, domain_id, contract);
          });
    m.def("_execute_turbid_energy_balance_embree", [](Scene& scene, std::uint64_t domain_id, const py::dict& contract) {
        return execute_energy_balance(scene, domain_id, contract);
    });
    m.def("_test_passive_source_contract_optix",
          [](const SceneManager& /*scene*/, std::int32_t mode, float a, float b, float c) {
              return turbid::evaluate_passive_source_contract(mode, a, b, c, "optix", "optix.cpp.passive_source_contract");
          });
}

}  // namespace vorn
