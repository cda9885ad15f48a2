#include "optix/python/optix_context_bindings.h"

#include <memory>
#include <string>

#include "module/python/owner_process_caster.h"
#include "module/python/request_values.h"
#include "optix/optix_context.h"

namespace vorn::optix {

// An argument that must be True or False, taken as it came so that anything else is refused by name
// (pybind11's bool would take None as False and 2.5 as True). Its signature text is "bool".
struct SwitchArgument {
    pybind11::object value;
};

}  // namespace vorn::optix

namespace pybind11::detail {

template <>
struct type_caster<vorn::optix::SwitchArgument> {
    PYBIND11_TYPE_CASTER(vorn::optix::SwitchArgument, const_name("bool"));
    bool load(handle source, bool /* convert */) {
        value.value = reinterpret_borrow<object>(source);
        return true;
    }
    static handle cast(const vorn::optix::SwitchArgument& argument, return_value_policy, handle) {
        return argument.value.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace py = pybind11;

namespace vorn::optix {

namespace {

// True or False (numpy's bools included), else TypeError "<name> must be True or False, not <type>".
bool switch_value(const SwitchArgument& argument, const char* name) {
    const py::object& value = argument.value;
    if (!PyBool_Check(value.ptr()) && !py::isinstance(value, py::module_::import("numpy").attr("bool_"))) {
        request::wrong_type(name, "True or False", value);
    }
    return value.cast<bool>();
}

}  // namespace

void bind_optix_context(py::module_& m) {
    py::class_<OptiXContext, std::unique_ptr<OptiXContext>>(m, "OptiXContext")
        .def(py::init([](int device_id, const SwitchArgument& validation) {
                 return std::make_unique<OptiXContext>(device_id, switch_value(validation, "validation"));
             }),
             py::arg("device_id") = 0, py::kw_only(), py::arg("validation") = SwitchArgument{py::bool_(false)})
        .def("device_name", [](const OptiXContext& c) { return py::str(c.device_name()); })
        .def("total_vram_mb", &OptiXContext::total_vram_mb)
        .def("free_vram_mb", &OptiXContext::free_vram_mb);
}

void bind_device_info(py::module_& m) {
    m.def(
        "device_info",
        [](int device_id) {
            // destroyed on every way out, a failed dict insertion included
            const auto context = std::make_unique<OptiXContext>(device_id);
            py::dict info;
            info["name"] = py::str(context->device_name());
            info["total_vram_mb"] = py::int_(context->total_vram_mb());
            info["free_vram_mb"] = py::int_(context->free_vram_mb());
            info["compute_capability"] =
                py::str(std::to_string(context->cc_major()) + "." + std::to_string(context->cc_minor()));
            return info;
        },
        py::arg("device_id") = 0);
}

}  // namespace vorn::optix
