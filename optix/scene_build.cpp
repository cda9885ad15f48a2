// Build, build over kept geometry and refit of the OptiX scene. This version makes no acceleration
// structures: build refuses after its own checks, so a scene is never built, and the reuse and refit
// paths find nothing to reuse or refit. The build's per-primitive step is update_primitive_tables.
#include <stdexcept>

#include "optix/scene_manager.h"

namespace vorn {

void SceneManager::build() {
    description_.require_idle();
    if (description_.meshes().empty() && description_.instances().empty()) {
        throw std::runtime_error("Scene is empty, nothing to build");
    }
    built_ = false;
    throw std::runtime_error("OptiX: this version of the module cannot build acceleration structures");
}

void SceneManager::build_reuse_gas() {
    description_.require_idle();
    if (gpu_meshes_.empty()) throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    throw std::runtime_error("OptiX: this version of the module cannot build acceleration structures");
}

void SceneManager::refit_ias() {
    description_.require_idle();
    if (!built_ || !d_ias_instances_ || !d_ias_update_) {
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    }
    throw std::runtime_error("OptiX: this version of the module cannot build acceleration structures");
}

}  // namespace vorn
