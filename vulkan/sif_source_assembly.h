#pragma once
// SIF source assembly on `sif_source_assembly.spv`: per-sample source spectra binned into per-instance
// spatial, orientation and joint fields in four phases of one submission.
#include "module/process_energy_sif.h"

namespace vorn::vulkan {

class VulkanSceneManager;

// The scene need not be built; only its context and pipeline are used. The six sum buffers hold two
// floats per entry (the sum and its accumulated rounding error, see the program), so they take twice
// the extent of their field.
SifSourceAssemblyResult& assemble_sif_source(VulkanSceneManager& scene, SifSourceAssemblyResult& result,
                                             const SifSourceAssemblyRequest& request);

}  // namespace vorn::vulkan
