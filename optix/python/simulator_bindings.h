#pragma once
// class Simulator(context, ptx_directory): the optical workflow methods, in registration order. The
// class is returned so that the LiDAR and microwave methods can be attached after them.
#include <pybind11/pybind11.h>

#include <memory>

#include "optix/simulator.h"

namespace vorn::optix {

using SimulatorClass = pybind11::class_<Simulator, std::unique_ptr<Simulator>>;

SimulatorClass bind_optix_simulator(pybind11::module_& m);

}  // namespace vorn::optix
