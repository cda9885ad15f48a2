// Instance normal matrices of the Vulkan workflows (the primitive tables are the shared description's).
#include <cmath>
#include <stdexcept>

#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

// Only the nine linear entries are read, so the translation in t[3], t[7] and t[11] has no
// influence on the result.
std::array<float, 12> instance_normal_matrix(const float* t) {
    const float a00 = t[0], a01 = t[1], a02 = t[2];
    const float a10 = t[4], a11 = t[5], a12 = t[6];
    const float a20 = t[8], a21 = t[9], a22 = t[10];
    const float det = a00 * (a11 * a22 - a21 * a12) - a01 * (a22 * a10 - a20 * a12) + a02 * (a21 * a10 - a20 * a11);
    // The determinant goes with the cube of a uniform scale: 0.01 gives 1e-6 and passes, 0.004
    // gives 6.4e-8 and is refused. Mirrored transforms pass, since the sign is dropped.
    if (std::fabs(det) <= 1.1920929e-7f) {
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    }
    const float r = 1.0f / det;
    // cofactor(A) / det = (A^-1)^T
    return {(a11 * a22 - a12 * a21) * r, (a12 * a20 - a10 * a22) * r, (a10 * a21 - a11 * a20) * r, 0.0f,
            (a02 * a21 - a01 * a22) * r, (a00 * a22 - a02 * a20) * r, (a01 * a20 - a00 * a21) * r, 0.0f,
            (a01 * a12 - a02 * a11) * r, (a02 * a10 - a00 * a12) * r, (a00 * a11 - a01 * a10) * r, 0.0f};
}

}  // namespace vorn::vulkan
