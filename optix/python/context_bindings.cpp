/*
 * Exposes the OptiX context to Python as a class whose instances Python owns, and adds a one-shot
 * query that builds a temporary context, copies its name, memory and compute capability into a
 * dict and destroys the context before the caller gets the answer.
 */
#include "optix/python/context_bindings.h"

#include <memory>
#include <string>

#include "optix/context.h"

namespace py = pybind11;

namespace vorn::optix {

void bind_optix_context(py::module_& m) {
    py::class_<OptiXContext, std::unique_ptr<OptiXContext>>(m, "OptiXContext")
        .def(py::init<int, bool>(), py::arg("device_id") = 0, py::kw_only(), py::arg("validation") = false)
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
            // Joined as text, since a float would lose digits: major 8 and minor 10 stay "8.10"
            // and do not become 8.1.
            info["compute_capability"] =
                py::str(std::to_string(context->cc_major()) + "." + std::to_string(context->cc_minor()));
            return info;
        },
        py::arg("device_id") = 0);
}

}  // namespace vorn::optix
