#pragma once
// The scene-description methods of a backend's Python scene-manager class, from one source: a backend
// lists the Python names in its own registration order and this registers each with the shared body of
// its family.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/python/optical_turbid_media_bindings.h"
#include "core/python/scene_binding_style.h"
#include "core/python/scene_build_bindings.h"
#include "core/python/scene_geometry_bindings.h"
#include "core/python/scene_illumination_bindings.h"
#include "core/python/scene_material_bindings.h"
#include "core/python/scene_mode_bindings.h"
#include "core/python/scene_primitive_bindings.h"
#include "module/python/busy_calls.h"

namespace vorn::backend {

// A backend without methods of its own among its scene-description methods.
struct NoBackendMethods {
    template <class Class>
    bool operator()(Class&, std::string_view) const {
        return false;
    }
};

// The class as the families see it: every method they define is refused while a workflow runs on the scene
// when it takes the scene manager by non-const reference (an edit; module/python/busy_calls.h), with the
// message of the description's in-use refusal. Queries take it by const reference and stay allowed. Running
// out of memory where nothing said what it was making names the method: "add_instance() ran out of memory".
template <class Class>
class EditsRefusedWhileBusy {
public:
    explicit EditsRefusedWhileBusy(Class& cls) : cls_(cls) {}
    template <class Name, class F, class... Extra>
    EditsRefusedWhileBusy& def(const Name& name, F&& f, const Extra&... extra) {
        cls_.def(name, refuses_while_busy(std::string(name), std::forward<F>(f)), extra...);
        return *this;
    }

private:
    Class& cls_;
};


// Registers `methods` in order.
// `backend_methods(cls, name)` registers the methods whose rule is the backend's own and returns
// whether it had `name`; every other name goes to the shared family that owns it. A name nobody owns
// is a programming error (std::logic_error, so the import fails).
template <class Manager, class Class, std::size_t N, class BackendMethods = NoBackendMethods>
void bind_scene_description(Class& py_class, const std::string_view (&methods)[N], void (Manager::*build_reuse)(),
                            BackendMethods backend_methods = {}) {
    EditsRefusedWhileBusy<Class> cls(py_class);
    for (const std::string_view name : methods) {
        const bool bound = backend_methods(cls, name) || bind_scene_build<Manager>(cls, name, build_reuse) ||
                           bind_scene_geometry<Manager>(cls, name) ||
                           bind_scene_materials<Manager>(cls, name) ||
                           bind_optical_turbid_media<Manager>(cls, name) ||
                           bind_scene_illumination<Manager>(cls, name) ||
                           bind_scene_modes<Manager>(cls, name) ||
                           bind_scene_primitives<Manager>(cls, name);
        if (!bound) throw std::logic_error("no scene-description binding is named " + std::string(name));
    }
}

}  // namespace vorn::backend
