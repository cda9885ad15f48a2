#pragma once
// Transport of the CPU tracers through optical turbid media: the media that enclose a point, the
// extinction of a list of active media, the next free-path event, the optical depth of a ray to the sky
// through media and periodic tiles, its hotspot correction, and the Planck function of the thermal
// paths. Everything here only reads the scene; the list, origin and generator of a path belong to the
// caller. Nothing allocates: lists hold at most kMaxOverlappingMedia entries and every loop has a
// fixed bound.
#include <math.h>
#include <stdint.h>

#include "embree/optical_turbid_media.h"
#include "embree/sampling.h"
#include "embree/scene_manager.h"
#include "embree/vec3.h"
#include "core/transport_steps.h"
#include "module/host_device.h"

namespace vorn::embree {

using core::ActiveMediumList;
using core::kCoincident;
using core::kMaxTransportSteps;
using core::kNoDistance;
using core::kPastSurface;
using core::kTransportFar;
using core::kTransportNear;
using core::MediumOpticalDepth;
using core::PeriodicExit;
using core::TransportStep;
using core::find_active_medium;
using core::tile_wall_comes_first;
using core::toggle_active_medium;

enum class MediumEventKind : int32_t {
    escape = 0,
    surface = 1,
    medium_boundary = 2,
    periodic_exit = 3,
    medium_collision = 4,
};

struct MediumEvent {
    MediumEventKind kind = MediumEventKind::escape;
    HitRecord hit;
    float exit_distance = kNoDistance;
    int32_t exit_axis = -1;
    float distance = kNoDistance;
    Vec3 position;
    int32_t medium_id = -1;
    int32_t instance_id = -1;
};

// Closest hit from `origin` between kTransportNear and kTransportFar.
HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);

// A point that reached the tile wall of `axis` moved to the opposite wall.
Vec3 wrap_to_opposite_wall(const RepetitiveConfig& tiling, Vec3 point, Vec3 direction, int32_t axis);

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

// One free-path step from `origin`. Draws from `rng` only with a non-empty list: once per step and a
// second time for a collision.
MediumEvent next_medium_event(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction,
                              const ActiveMediumList& list, int32_t periodic_crossings, Pcg32& rng);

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

// Black-body spectral radiance in W m-2 sr-1 nm-1; 0 for T <= 0 or an exponent above 500.
VORN_HOST_DEVICE inline float planck_radiance(float wavelength_nm, float temperature_k) {
    if (!(temperature_k > 0.0f)) return 0.0f;
    const double c1 = 1.1910429723971884e-16;  // W m2 sr-1
    const double c2 = 0.014387768775039337;    // m K
    const double lambda = static_cast<double>(wavelength_nm) * 1e-9;
    const double x = c2 / (lambda * static_cast<double>(temperature_k));
    if (x > 500.0) return 0.0f;
    return static_cast<float>(c1 / (lambda * lambda * lambda * lambda * lambda * expm1(x)) * 1e-9);
}

}  // namespace vorn::embree
