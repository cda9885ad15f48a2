#pragma once
// The host-emulated device's controls for the Python tests: the private submodule _emulated_device of a
// test build (VORN_OPTIX_EMULATION). A user's build and wheel have neither the device nor the submodule.
#include <pybind11/pybind11.h>

namespace vorn::emulation {
// Adds the submodule `_emulated_device` to `m`.
void bind_emulated_device(pybind11::module_& m);
}  // namespace vorn::emulation
