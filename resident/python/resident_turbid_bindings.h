/*
 * Turns the common Turbid function bodies into Python functions for one GPU backend. Each
 * registrar forms its names from a stem and the device's suffix, and most lambdas turn the manager
 * they receive into its Turbid residency and call a common body, often with a small policy object.
 * State and field policies hold no per-call data and are shared between calls, while a domain
 * build gets a fresh policy carrying the caller's context and artifact. Data builds up in steps: a
 * state is built on a domain id, and a field or source on a state token.
 */
#pragma once
// The private Turbid domain, state and field functions of the two GPU backends, written once: the bodies
// shared by every backend (turbid/python/*_functions.h) over small policies, parameterised by a Device
// description. The scene of those bodies is the scene manager's Turbid residency; domain builds draw
// their samples with the caller's sampling program (artifact).
//
// Device (static members only):
//   using Context, Manager, Residency;
//   suffix ("_vulkan"), backend_name, the executor strings, residency_name, device_topology;
//   Residency& residency(Manager&);
//   turbid::TurbidSampleSet sample(Context&, const std::string& artifact, const turbid::TurbidDomainDescriptor&);
//   turbid::TurbidMoments weighted_reduction(Residency&, const std::vector<float>&, const std::vector<float>&);
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/python/busy_calls.h"
#include "turbid/python/turbid_domain_functions.h"
#include "turbid/python/turbid_field_functions.h"
#include "turbid/python/turbid_state_functions.h"

namespace vorn::resident_bindings {

namespace py = pybind11;

// Policy for the domain bodies. Its strings come from the Device, while context and artifact start
// out null and empty and must be set before a sampler made from it is run. The context is
// borrowed, not owned.
template <class Device>
struct DomainBackend {
    using Scene = typename Device::Residency;
    const char* backend_name = Device::backend_name;
    const char* executor = Device::domain_executor;
    const char* residency = Device::residency_name;
    typename Device::Context* context = nullptr;  // the sampler's device, given by the caller
    std::string artifact;                         // the sampling program's file, used as given

    turbid::TurbidSampler sampler() const {
        // Captures copies of the pointer and the path rather than this, so the callable remains
        // usable after the policy, often a temporary, is gone. The context it points to must still
        // be alive when the callable runs.
        return [context = context, artifact = artifact](const turbid::TurbidDomainDescriptor& descriptor) {
            return Device::sample(*context, artifact, descriptor);
        };
    }
};

// States live on the device: aggregates and sample values come from the resident tables.
template <class Device>
struct StateBackend {
    using Scene = typename Device::Residency;
    const char* backend_name = Device::backend_name;
    const char* state_executor = Device::state_executor;
    const char* reduction_executor = Device::reduction_executor;
    const char* weighted_executor = Device::weighted_executor;

    std::vector<turbid::TurbidGroupAggregate> aggregate(Scene& scene, const turbid::TurbidStateToken& token,
                                                        const std::vector<turbid::TurbidStateField>& fields) const {
        // The residency takes the fields as byte ids, built here in the caller's order. The cast
        // keeps 8 bits, so an enumerator above 255 would turn into another field's id.
        std::vector<std::uint8_t> ids;
        ids.reserve(fields.size());
        for (const turbid::TurbidStateField field : fields) ids.push_back(static_cast<std::uint8_t>(field));
        return scene.reduce_resident_turbid_state(token, ids);
    }
    turbid::TurbidSampleValues sample_values(Scene& scene, const turbid::TurbidStateToken& token,
                                             const std::vector<std::uint64_t>& positions,
                                             const std::vector<turbid::TurbidStateField>& fields) const {
        // Goes to the residency's tables because these are single sample values at given
        // positions, whereas aggregate() receives results the residency has already reduced.
        return scene.tables().download_state_samples(token, positions, fields);
    }
    turbid::TurbidMoments weighted_reduction(Scene& scene, const std::vector<float>& values,
                                             const std::vector<float>& weights) const {
        // The scene is passed on for a Device whose reduction needs it; the OptiX one ignores it.
        return Device::weighted_reduction(scene, values, weights);
    }
};

// Fields are assembled on the device at the commit; lookups, root sums and spectra read the device.
template <class Device>
struct FieldBackend {
    using Scene = typename Device::Residency;
    const char* backend_name = Device::backend_name;
    const char* field_executor = Device::field_executor;
    const char* lookup_executor = Device::lookup_executor;
    const char* thermal_executor = Device::thermal_executor;
    const char* sif_executor = Device::sif_executor;
    bool device_topology = Device::device_topology;

    std::vector<turbid::TurbidFieldLookupResult> lookup(Scene& scene, const turbid::TurbidFieldToken& token,
                                                        const std::vector<turbid::TurbidFieldPointQuery>& queries,
                                                        turbid::TurbidFieldChannel channel) const {
        return scene.lookup_resident_field(token, queries, channel);
    }
    double integrated_source(const Scene& scene, const turbid::TurbidField& field) const {
        // Just the field's token is used, so the sum comes from the resident tables and not from
        // anything held in the field object.
        return scene.tables().resident_field_integrated_source(field.token());
    }
    void spectral_source(const Scene& scene, const turbid::TurbidField& field, std::vector<float>& front,
                         std::vector<float>& back) const {
        // One download gives both sides as a pair, first for front and second for back. The two
        // have the same type, so exchanging them would still compile. Whatever the output vectors
        // held before is replaced.
        auto sources = scene.tables().download_field_spectral_source(field.token());
        front = std::move(sources.first);
        back = std::move(sources.second);
    }
};

// Returns a temporary string. Taking c_str() of it inside an m.def call is fine, because the
// temporary lives until that full statement ends and pybind11 copies the name during it.
template <class Device>
std::string name(const char* stem) {
    return std::string(stem) + Device::suffix;
}

// The nine domain functions, in registration order.
template <class Device>
void register_domain_functions(py::module_& m) {
    using Context = typename Device::Context;
    using Manager = typename Device::Manager;
    // Captures nothing, so the registered lambdas can hold their own copy of it. It makes a policy
    // for each call from the context that call received, so no context pointer is kept between
    // calls.
    const auto backend_for = [](Context& context, std::string artifact) {
        // The designated initializers set two members and leave the identity strings at their
        // defaults from the Device. This works because the struct is an aggregate; giving it a
        // constructor would break this line.
        return DomainBackend<Device>{.context = &context, .artifact = std::move(artifact)};
    };
    // Works from the config alone: the scene is not read, and the body is not wrapped in
    // marks_busy, unlike the eight functions below.
    m.def(
        name<Device>("_preflight_turbid_sampling").c_str(),
        [](const Manager& /*scene*/, const py::dict& config) { return turbid::preflight_turbid_sampling(config); },
        py::arg("scene"), py::arg("config"));
    // Registered without argument names, so Python has to pass the scene and the stage by
    // position.
    m.def(name<Device>("_set_turbid_commit_failure").c_str(), marks_busy([](Manager& scene, std::string stage) {
        Device::residency(scene).set_turbid_commit_failure(std::move(stage));
    }));
    m.def(name<Device>("_debug_turbid_residency").c_str(),
          marks_busy([](Manager& scene) { return turbid::debug_turbid_residency(Device::residency(scene)); }));
    // The relations arrive as a plain Python object with None as the default, which leaves it to
    // the common body to tell an omitted argument from a given one. The artifact is taken by value
    // so that it can be moved into the policy.
    m.def(
        name<Device>("_build_turbid_domains").c_str(),
        marks_busy([backend_for](Context& context, Manager& scene, std::string artifact,
                                 const py::sequence& descriptions, const py::object& scene_relations) {
            return turbid::build_turbid_domains(backend_for(context, std::move(artifact)), Device::residency(scene),
                                                descriptions, scene_relations);
        }),
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("descriptions"),
        py::arg("scene_relations") = py::none());
    m.def(
        name<Device>("_build_turbid_domain").c_str(),
        marks_busy([backend_for](Context& context, Manager& scene, std::string artifact, const py::dict& request,
                                 const py::dict& config) {
            return turbid::build_turbid_domain(backend_for(context, std::move(artifact)), Device::residency(scene),
                                               request, config);
        }),
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("request"), py::arg("config"));
    // Names an existing domain by id instead of taking a request. The context and the artifact
    // must be given again, because the policy of the earlier build was not kept.
    m.def(
        name<Device>("_extend_turbid_samples").c_str(),
        marks_busy([backend_for](Context& context, Manager& scene, std::string artifact, std::uint64_t domain_id,
                                 const py::dict& config) {
            return turbid::extend_turbid_samples(backend_for(context, std::move(artifact)), Device::residency(scene),
                                                 domain_id, config);
        }),
        py::arg("context"), py::arg("scene"), py::arg("artifact"), py::arg("domain_id"), py::arg("config"));
    // Passes a default policy with a null context and an empty artifact, since the caller supplies
    // neither. The body behind this call must therefore not run a sampler made from it.
    m.def(name<Device>("_turbid_domain_revisions").c_str(), marks_busy([](Manager& scene, std::uint64_t domain_id) {
        return turbid::turbid_domain_revisions(DomainBackend<Device>{}, Device::residency(scene), domain_id);
    }));
    m.def(name<Device>("_debug_turbid_domain_samples").c_str(), marks_busy([](Manager& scene, std::uint64_t domain_id) {
        return turbid::debug_turbid_domain_samples(Device::residency(scene), domain_id);
    }));
    m.def(name<Device>("_debug_turbid_scene_relations").c_str(), marks_busy([](Manager& scene) {
        return turbid::debug_turbid_scene_relations(Device::residency(scene));
    }));
}

// _build_turbid_state, _aggregate_turbid_state, _debug_turbid_state_residency,
// _test_turbid_weighted_reduction, each with the device's suffix.
template <class Device>
void register_state_functions(py::module_& m) {
    using Manager = typename Device::Manager;
    // Static storage lets the lambdas below use the policy without capturing it and keeps it alive
    // for later Python calls. There is one object per Device. Being const without an initializer,
    // it compiles because each member has a default, so a new member needs one too.
    static const StateBackend<Device> backend;
    m.def(name<Device>("_build_turbid_state").c_str(),
          marks_busy([](Manager& scene, std::uint64_t domain_id, const py::dict& state) {
              return turbid::build_turbid_state(backend, Device::residency(scene), domain_id, state);
          }));
    // This group declares no argument names or defaults, so calls are positional and sample_ids
    // must be passed even when it is None.
    m.def(name<Device>("_aggregate_turbid_state").c_str(),
          marks_busy([](Manager& scene, const py::dict& token, const py::sequence& fields,
                        const std::string& diagnostics, const py::object& sample_ids) {
              return turbid::aggregate_turbid_state(backend, Device::residency(scene), token, fields, diagnostics,
                                                    sample_ids);
          }));
    m.def(name<Device>("_debug_turbid_state_residency").c_str(), marks_busy([](Manager& scene) {
        return turbid::turbid_state_residency_to_dict(Device::residency(scene).turbid_state_residency());
    }));
    // The vectors are converted from Python sequences by pybind11/stl.h, so the test works on
    // copies and cannot change the caller's data.
    m.def(name<Device>("_test_turbid_weighted_reduction").c_str(),
          marks_busy([](Manager& scene, const std::vector<float>& values, const std::vector<float>& weights) {
              return turbid::run_weighted_reduction_test(backend, Device::residency(scene), values, weights);
          }));
}

// The six TurbidField functions (build, lookup, diagnostics, residency, thermal and SIF sources).
template <class Device>
void register_field_functions(py::module_& m) {
    using Manager = typename Device::Manager;
    using turbid::FloatArray;
    // Shared between calls like the state policy, and again const without an initializer, so a
    // member added to FieldBackend needs a default value.
    static const FieldBackend<Device> backend;
    // The budget is an unsigned 64-bit integer, so pybind11 refuses a negative number before the
    // body runs.
    m.def(name<Device>("_build_turbid_field").c_str(),
          marks_busy([](Manager& scene, const py::dict& state_token, const py::dict& channels,
                        std::uint64_t memory_budget) {
              return turbid::build_turbid_field(backend, Device::residency(scene), state_token, channels,
                                                memory_budget);
          }));
    // The first keyword is "manager" here, while the domain functions call theirs "scene"; keyword
    // callers depend on that spelling. The three id arguments may be left out and then reach the
    // body as None.
    m.def(
        name<Device>("_lookup_turbid_field").c_str(),
        marks_busy([](Manager& manager, const py::dict& token, const FloatArray& positions, const FloatArray& normals,
                      const std::string& kind, const py::object& owner_ids, const py::object& medium_ids,
                      const py::object& resolved_alias_medium_ids) {
            return turbid::lookup_turbid_field(backend, Device::residency(manager), token, positions, normals, kind,
                                               owner_ids, medium_ids, resolved_alias_medium_ids);
        }),
        py::arg("manager"), py::arg("token"), py::arg("positions"), py::arg("normals"), py::arg("kind"),
        py::arg("owner_ids") = py::none(), py::arg("medium_ids") = py::none(),
        py::arg("resolved_alias_medium_ids") = py::none());
    m.def(name<Device>("_debug_turbid_field").c_str(), marks_busy([](Manager& scene, const py::dict& token) {
        return turbid::debug_turbid_field(backend, Device::residency(scene), token);
    }));
    m.def(name<Device>("_debug_turbid_field_residency").c_str(), marks_busy([](Manager& scene) {
        return turbid::turbid_field_residency_to_dict(Device::residency(scene).turbid_field_residency());
    }));
    // Starts from a state token, as the plain field build does, and takes the wavelengths before
    // the emissivity; both have the same type, so the order is all that tells them apart.
    m.def(name<Device>("_build_turbid_thermal_source").c_str(),
          marks_busy([](Manager& scene, const py::dict& state_token, const FloatArray& wavelengths,
                        const FloatArray& emissivity, std::uint64_t memory_budget) {
              return turbid::build_turbid_thermal_source(backend, Device::residency(scene), state_token, wavelengths,
                                                         emissivity, memory_budget);
          }));
    // Four arrays of one type follow the token in the order emission, excitation, forward,
    // backward. A swapped pair would bind without an error, so the lambda's parameters and the
    // call below must keep the same order.
    m.def(name<Device>("_build_turbid_sif_source").c_str(),
          marks_busy([](Manager& scene, const py::dict& state_token, const FloatArray& emission,
                        const FloatArray& excitation, const FloatArray& forward, const FloatArray& backward,
                        std::uint64_t memory_budget) {
              return turbid::build_turbid_sif_source(backend, Device::residency(scene), state_token, emission,
                                                     excitation, forward, backward, memory_budget);
          }));
}

}  // namespace vorn::resident_bindings
