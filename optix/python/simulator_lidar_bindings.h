#pragma once
// Simulator.simulate_lidar, attached to the class after its optical workflow methods.
#include "optix/python/simulator_bindings.h"

namespace vorn::optix {

void bind_simulator_lidar(SimulatorClass& simulator);

}  // namespace vorn::optix
