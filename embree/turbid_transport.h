#pragma once
// Transport of the CPU tracers through optical turbid media: the media that enclose a point, the
// extinction of a list of active media, the next free-path event, the optical depth of a ray to the sky
// through media and periodic tiles, and its hotspot correction. Everything here only reads the scene;
// the list, origin and generator of a path belong to the caller. Nothing allocates: lists hold at most
// kMaxOverlappingMedia entries and every loop has a fixed bound.
#include <math.h>
#include <stdint.h>

#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/planck.h"
#include "core/sampling.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "embree/scene_manager.h"
#include "module/host_device.h"

namespace vorn::embree {

// Closest hit from `origin` between kTransportNear and kTransportFar.
HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);

// Medium that a hit material bounds, or -1 (material outside material_medium_ids or mapped to none).
int32_t boundary_medium(const EmbreeSceneManager& scene, int32_t material_id);

// Summed extinction of the list along `direction`; ids outside the media table add nothing.
float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction);

// Slot chosen in proportion to extinction, or -1 for an empty list or no extinction.
int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u);

// The crossing count is not consulted: callers compare theirs with num_repetitions.
PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);

// Which of `hit` and the tile wall at `exit` a path takes next, `periodic_crossings` tile crossings into it.
TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings);

// Media containing `origin`, from one probe ray along `direction`. Throws std::out_of_range for a
// material mapped beyond the media table.
ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);

// Optical depth from `origin` to the sky along `direction`. Moves `origin` and rewrites `list` as the
// ray crosses boundaries and tiles. The entries of `tracked` (may be null) that are also in the current
// list receive the lengths and depths gathered inside them. Throws std::out_of_range for a material
// mapped beyond the media table.
MediumOpticalDepth medium_optical_depth(const EmbreeSceneManager& scene, Vec3& origin, Vec3 direction,
                                        ActiveMediumList& list, const ActiveMediumList* tracked);

// Sun transmittance of a record computed with `tracked`, given that the camera ray already crossed the
// leaves of every tracked medium: in each, the part of the sun path that runs through the same leaves
// as the camera path is not counted twice. `view` points back along the camera ray.
float hotspot_transmittance(const EmbreeSceneManager& scene, const MediumOpticalDepth& record,
                            const ActiveMediumList& tracked, Vec3 sun, Vec3 view);

}  // namespace vorn::embree
