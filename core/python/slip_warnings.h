#pragma once
// UserWarnings for a forward run's scene that the run accepts but that is almost surely a slip (degrees
// for a sun direction, a forgotten call), written once for every backend's bindings; the caller holds the GIL.

#include "core/scene_description.h"

namespace vorn::backend {

// The slips of a forward photon run (fPAR/BRF, flux, radiation field) on a scene built with its top at
// `top_z` (`built` false: the run refuses it anyway): a sun at or below the horizon while sun photons
// are traced (prob_sun > 0) lights nothing; on a tiled scene, a measurement plane below the top starts
// the photons inside the canopy, and an instance wider than the tile overlaps its own copies in the
// neighbouring tiles, so the overlap is counted twice. The energy budget closes in all of these. `call`
// names the run, as the warnings about the scene's layout begin.
void warn_forward_run(const SceneDescription& scene, float prob_sun, bool built, float top_z, const char* call);

// The same over a backend's scene manager, as its forward and flux bindings call it.
template <class Manager>
void warn_forward_run(const Manager& scene, float prob_sun, const char* call) {
    warn_forward_run(scene.description(), prob_sun, scene.is_built(), scene.is_built() ? scene.max_height() : 0.0f,
                     call);
}

}  // namespace vorn::backend
