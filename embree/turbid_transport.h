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
#include "module/host_device.h"

namespace vorn::embree {

inline constexpr float kTransportNear = 1e-4f;
inline constexpr float kTransportFar = 1e30f;
inline constexpr float kPastSurface = 2e-4f;    // step past a surface or boundary after crossing it
inline constexpr float kCoincident = 5e-4f;     // a boundary this close to a tile edge is the tile edge
inline constexpr float kNoDistance = 1e16f;
inline constexpr int kMaxTransportSteps = 128;  // probe hits, optical-depth steps, seen instances

// The media that contain the current point of a path. An entry is the pair (medium, instance); entries
// keep the order they were added in, and removing one shifts the later ones down.
struct ActiveMediumList {
    int32_t count = 0;
    int32_t medium_ids[backend::kMaxOverlappingMedia] = {};
    int32_t instance_ids[backend::kMaxOverlappingMedia] = {};
    // how far the camera ray has travelled inside the entry (hotspot correlation of the backward tracer)
    float path_lengths[backend::kMaxOverlappingMedia] = {};
};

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

struct MediumOpticalDepth {
    float optical_depth = 0.0f;
    uint8_t blocked = 0;  // the ray cannot reach the sky
    // per entry of the tracked list: length of the ray inside it and optical depth gathered there
    float tracked_distances[backend::kMaxOverlappingMedia] = {};
    float tracked_optical_depths[backend::kMaxOverlappingMedia] = {};
};

// Distance to the wall of the periodic tile [0, x] x [0, y] and its axis (0 x, 1 y, -1 none).
struct PeriodicExit {
    float distance = kNoDistance;
    int32_t axis = -1;
};

// Whether a path crosses the periodic tile wall before it takes its closest hit: when a crossing is left and
// either nothing is hit, the hit lies beyond the wall (outside the tile, where the crossing puts the tile's own
// copy of the scene), or the hit is a medium boundary within kCoincident before the wall (such a boundary is
// the wall). So every hit a path takes lies inside the tile.
VORN_HOST_DEVICE inline bool tile_wall_comes_first(bool crossing_left, bool hit, float hit_distance,
                                                   bool hit_is_medium_boundary, float exit_distance) {
    if (!crossing_left) return false;
    if (!hit || hit_distance > exit_distance) return true;
    return hit_is_medium_boundary && hit_distance + kCoincident >= exit_distance;
}

// The next stretch of a path: to the tile wall when the path crosses it first, else to its closest hit.
struct TransportStep {
    bool cross_tile = false;
    float distance = kNoDistance;  // kNoDistance: neither a hit nor a crossing ahead
};

// Closest hit from `origin` between kTransportNear and kTransportFar.
HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);

// A point that reached the tile wall of `axis` moved to the opposite wall.
Vec3 wrap_to_opposite_wall(const RepetitiveConfig& tiling, Vec3 point, Vec3 direction, int32_t axis);

// Position of the pair in the list, or -1.
int32_t find_active_medium(const ActiveMediumList& list, int32_t medium_id, int32_t instance_id);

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

// Removes the pair when listed, else appends it with path length 0; false (list unchanged) when a full
// list would have to grow.
bool toggle_active_medium(ActiveMediumList& list, int32_t medium_id, int32_t instance_id);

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
