#pragma once
// UserWarnings for a forward run's scene that the run accepts but that is almost surely a slip (degrees
// for a sun direction, a forgotten call), written once for every backend's bindings; the caller holds the GIL.

#include <cstdint>

#include "core/scene_description.h"

namespace vorn::backend {

// The slips of a forward photon run (fPAR/BRF, flux, radiation field) on a scene built with its top at
// `top_z` (`built` false: the run refuses it anyway): a sun at or below the horizon while sun photons
// are traced (prob_sun > 0) lights nothing; on a tiled scene, a measurement plane below the top starts
// the photons inside the canopy, and an instance reaching past a tile wall by more than half the tile
// is counted again in the neighbouring tiles. The energy budget closes in all of these.
void warn_forward_run(const SceneDescription& scene, float prob_sun, bool built, float top_z);

// The slips a build accepts, before it builds: triangles of no area among the instanced meshes (they take no light and their
// per-area results are 0 / 0) and two instances of one optical turbid medium whose volumes overlap (the
// overlap holds the medium neither once nor at twice its density).
void warn_scene_build(const SceneDescription& scene);

// A material type none of 0 (diffuse), 1 (RPV) and 13 (two-sided leaf): its surfaces absorb everything.
void warn_material_type(std::int32_t type);

// The same over a backend's scene manager, as its forward and flux bindings call it.
template <class Manager>
void warn_forward_run(const Manager& scene, float prob_sun) {
    warn_forward_run(scene.description(), prob_sun, scene.is_built(), scene.is_built() ? scene.max_height() : 0.0f);
}

}  // namespace vorn::backend
