#pragma once
// CPU executors of the two SIF processes: per-element yields and selected absorbed bands, and the
// binning of per-sample SIF sources into per-instance spatial, orientation and joint fields. No ray
// tracing; the scene is not read.
#include "module/process_energy_sif.h"

namespace vorn::embree {

class EmbreeSceneManager;

SifFinalizeResult finalize_sif_process(const EmbreeSceneManager& scene, const SifFinalizeRequest& request);

// Mean source spectra per cell, orientation bin and cell-bin pair, with sample counts; empty bins take
// the instance's mean (joint bins: max(0, orientation + spatial - mean)).
SifSourceAssemblyResult assemble_sif_source(const EmbreeSceneManager& scene, const SifSourceAssemblyRequest& request);

}  // namespace vorn::embree
