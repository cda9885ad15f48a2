#pragma once
// Test builds only (VORN_TRACED_SCENE_HOOKS): vorn_gpu._traced_scene.verdicts(scene), what the ground rule
// decided of a scene manager's traced record (its revision, the solid byte of each of its instances, the
// instances that are the ground), measured as a run measures it, so that a test sees a stale survey where no
// image would show it. Absent from a user's build.
#if defined(VORN_TRACED_SCENE_HOOKS)
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/ground_survey.h"
#include "core/scene_description.h"
#include "core/traced_scene.h"

namespace vorn::backend {

// Adds the overload for `Manager` (each backend's binding calls it).
template <class Manager>
void bind_traced_verdicts(pybind11::module_& m) {
    namespace py = pybind11;
    py::module_ hooks = m.def_submodule("_traced_scene", "The traced record's ground verdicts, in a test build.");
    hooks.def("verdicts", [](const Manager& s) {
        const SceneDescription& scene = s.description();
        const std::shared_ptr<const TracedScene> traced = scene.traced_record();
        const GroundSurvey& survey = traced->ground_survey(scene.ground_terms());
        py::dict out;
        out["revision"] = traced->revision();
        out["solid"] = py::array_t<std::uint8_t>(static_cast<py::ssize_t>(survey.solid.size()), survey.solid.data());
        std::vector<std::int64_t> ground(survey.ground.begin(), survey.ground.end());
        out["ground"] = py::array_t<std::int64_t>(static_cast<py::ssize_t>(ground.size()), ground.data());
        return out;
    }, py::arg("scene"));
}

}  // namespace vorn::backend
#endif
