// The twin harness's generated binding file (VORN_TWIN_HARNESS_BINDING_<Block>), the one row of the test
// build's GLSL writer.
#include "tests/cpp/shaders/twin_harness_bindings.h"
#include "vulkan/shaders/glsl_binding_files.h"

namespace vorn::vulkan {
namespace {

const RegisterGlslBindingFiles rows{
    {"twin_harness_bindings.glsl", "tests/cpp/shaders/twin_harness_bindings.h", kTwinHarnessBindings,
     "VORN_TWIN_HARNESS_BINDING_"},
};

}  // namespace
}  // namespace vorn::vulkan
