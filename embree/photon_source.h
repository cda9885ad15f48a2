#pragma once
// The photon source of the CPU forward tracers: the shared source of core/photon_source.h read from
// the CPU scene, and the check of the spectra it will read.
#include <cstdint>

#include "core/photon_source.h"
#include "embree/scene_manager.h"

namespace vorn::embree {

// The sources' geometry of the scene as it is now.
core::PhotonSource photon_source_scene(const EmbreeSceneManager& scene);

// Sun and sky offsets that the source of this run will read; whether the sun takes part depends on
// its elevation and prob_sun. Throws std::invalid_argument when one lies outside the spectral table.
void require_photon_source_spectra(const EmbreeSceneManager& scene, const core::PhotonSource& source, float prob_sun,
                                   std::int32_t n_bands);

}  // namespace vorn::embree
