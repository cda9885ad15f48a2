#pragma once
// The CPU processes' names for the shared binning of core/grid_binning.h.
#include "core/grid_binning.h"

namespace vorn::embree {

using core::grid_cell_index;
using core::orientation_bin;

}  // namespace vorn::embree
