// GLSL twin of the steps of core/turbid_leaf_paths.h that trace no ray: the walk towards the sun one hit at
// a time, the sun an event scatters, leaf collisions and surface events with their thermal emission, the
// direct sun on a leaf sample and the media around it. Same names and
// argument order as the C++, under the rules stated in sampling.glsl and transport_steps.glsl (a C++
// double is a float here, int64_t indices are int).
//
// Further rules of this file:
// - The TurbidLeafScene adapter is the including program: its TransportScene members are the transport_*
//   functions of transport_steps.glsl (with the media table `vorn_optical_media[]`), its sky
//   escape_scene_sky_radiance of sky.glsl, the others the leaf_scene_* prototypes below; the scene
//   argument is dropped.
// - TurbidLeafPathInputs is the struct below: each of the C++ arrays is a flag (the C++ non-null
//   pointer) and a leaf_input_* function the including program implements over its storage buffers.
// - leaf_sample_media reads the sample's listed media through leaf_active_* functions.
// The loops (turbid_leaf_path_radiance, sun_path_transmittance, turbid_leaf_ray) are the program's state
// machine around these, in turbid_leaf_rrt.comp.
#ifndef VORN_TURBID_LEAF_PATHS_GLSL
#define VORN_TURBID_LEAF_PATHS_GLSL

#include "element_transport.glsl"
#include "leaf_transport.glsl"
#include "materials.glsl"
#include "medium_transport.glsl"
#include "optical_turbid_media.glsl"
#include "sampling.glsl"
#include "sky.glsl"
#include "transport_steps.glsl"

const float kLeafDefaultEmissivity = 0.98000001907348633;
const float kLeafStep = kPastSurface;
const float kLeafNoCollision = 3.4028234663852886e38;

struct TurbidLeafPathInputs {
    int n_bands;  // also the band stride of medium optics and material spectra
    int max_depth;
    bool sun_irradiance;
    bool sky_diffuse_radiance;
    bool sky_directional_table;
    bool medium_optics;  // reflectance, back reflectance and transmittance of the media
    bool thermal_mode;
    bool instance_lw_radiance;
    bool instance_emissivity;
    vec3 sun_direction;  // towards the sun, as given
};

SurfaceOptics leaf_scene_surface_optics(int material_id, int band, int band_stride, bool back_face);
int leaf_scene_num_instances();
int leaf_scene_primitive_temperature_count();
float leaf_scene_primitive_temperature(int g);
int leaf_scene_primitive_emissivity_count();
float leaf_scene_primitive_emissivity(int g);

float leaf_input_sun_irradiance(int band);
float leaf_input_medium_reflectance(int index);
float leaf_input_medium_back_reflectance(int index);
float leaf_input_medium_transmittance(int index);
float leaf_input_instance_lw_radiance(int instance);
float leaf_input_instance_emissivity(int instance);

int leaf_active_offset(int sample_index);
int leaf_active_medium_id(int a);
int leaf_active_instance_id(int a);

struct SunPathTransmittance {
    float medium_transmittance;
    float surface_transmittance;
    bool crossed_surface;
};

bool valid_leaf_instance(int instance) { return instance >= 0 && instance < leaf_scene_num_instances(); }

// The walk of sun_path_transmittance, one hit at a time.
struct SunPathWalk {
    SunPathTransmittance result;
    vec3 origin;
    float lead;
    ActiveMediumList list;
    int crossings;  // tile re-entries, which take no step
    int steps;
};

SunPathWalk sun_path_walk(vec3 origin, float lead, ActiveMediumList list) {
    return SunPathWalk(SunPathTransmittance(1.0, 1.0, false), origin, lead, list, 0, 0);
}

const int kSunPathGoesOn = 0;
const int kSunPathOver = 1;
const int kSunPathReentered = 2;  // the caller probes the media where the walk now starts

// Takes the walk towards the sun (`direction`) past `hit`, the closest hit of its ray.
int take_sun_path_hit(inout SunPathWalk walk, HitRecord hit, vec3 direction, TurbidLeafPathInputs in_, int band) {
    const RepetitiveConfig tiling = transport_tiling();
    const PeriodicExit exit_ = periodic_exit_distance(tiling, walk.origin, direction);
    const TransportStep next = next_transport_step(tiling.num_repetitions, walk.crossings, hit.hit, hit.t,
                                                   hit.hit && transport_boundary_medium(hit.material_id) >= 0, exit_);
    if (!hit.hit && !next.cross_tile) return kSunPathOver;
    if (walk.list.count > 0) {
        walk.result.medium_transmittance *=
            exp(-active_medium_extinction(walk.list, transport_media_count(), direction) * (next.distance + walk.lead));
        if (walk.result.medium_transmittance < 1e-6) {
            walk.result.medium_transmittance = 0.0;
            return kSunPathOver;
        }
    }
    if (next.cross_tile) {
        reenter_tile(tiling, exit_, direction, walk.origin, walk.lead);
        ++walk.crossings;
        return kSunPathReentered;
    }
    ++walk.steps;
    const int medium = transport_boundary_medium(hit.material_id);
    if (medium >= 0) {
        if (!toggle_active_medium(walk.list, medium, hit.instance_id)) {
            walk.result.medium_transmittance = 0.0;
            walk.result.surface_transmittance = 0.0;
            return kSunPathOver;
        }
    } else {
        walk.result.crossed_surface = true;
        const float tau = leaf_scene_surface_optics(hit.material_id, band, in_.n_bands, hit.is_back_face).transmittance;
        if (!(tau > 0.0)) {
            walk.result.surface_transmittance = 0.0;
            return kSunPathOver;
        }
        walk.result.surface_transmittance *= tau;
        if (walk.result.surface_transmittance < 1e-6) {
            walk.result.surface_transmittance = 0.0;
            return kSunPathOver;
        }
    }
    walk.origin = hit.position + direction * kLeafStep;
    walk.lead = kLeafStep;
    return kSunPathGoesOn;
}

// A walk that took kMaxTransportSteps steps without reaching the sun sees none of it.
void end_sun_path_walk(inout SunPathWalk walk) {
    walk.result.medium_transmittance = 0.0;
    walk.result.surface_transmittance = 0.0;
}

// Whether the sun an event scatters is looked for, its scatter coefficient and |cos|.
struct LeafSunQuery {
    bool asked;
    float coefficient;
    float cosine;
};

LeafSunQuery leaf_sun_query(TurbidLeafPathInputs in_, vec3 normal, SurfaceOptics optics, vec3 sun, int band) {
    LeafSunQuery query = LeafSunQuery(false, 0.0, 0.0);
    if (!in_.sun_irradiance || !(leaf_input_sun_irradiance(band) > 0.0)) return query;
    query.cosine = abs(dot(normal, sun));
    if (!(query.cosine > 0.0)) return query;
    query.coefficient = sun_scatter_coefficient(dot(normal, sun), optics);
    query.asked = query.coefficient > 0.0;
    return query;
}

// Cosine-weighted direction about a unit normal; advances the generator by exactly two steps.
vec3 sample_cosine_about_normal(vec3 normal, inout Pcg32 rng) {
    const float u_phi = next_float(rng);
    const float u_r = next_float(rng);
    return cosine_direction_about(normal, u_phi, u_r);
}

// A scattering event of a path: where it lies, its normal facing the arriving ray, its optics after the
// thermal override, the radiance it emits, and how far out its sun ray and next ray start.
struct TurbidLeafEvent {
    bool found;  // false: no medium to collide with, and the path ends
    vec3 point;
    vec3 normal;
    SurfaceOptics optics;
    float emission;
    float step;
};

TurbidLeafEvent leaf_collision(TurbidLeafPathInputs in_, ActiveMediumList list, vec3 origin, vec3 direction,
                               float distance, float sigma, int band, inout Pcg32 rng) {
    TurbidLeafEvent event = TurbidLeafEvent(false, vec3(0.0), vec3(0.0), kBlackSurface, 0.0, 0.0);
    const float u_select = next_float(rng);
    const int media_count = transport_media_count();
    const int slot = select_turbid_medium(media_count, list.medium_ids, list.count, direction, u_select, sigma);
    const int q = list.medium_ids[slot];
    const int j = list.instance_ids[slot];
    // the hosts admit only media of the scene
    if (q < 0 || q >= media_count) return event;
    event.found = true;
    event.point = origin + direction * distance;
    const vec3 leaf = sample_leaf_normal_projected(vorn_optical_media[q].leaf_angle_type, direction, rng);
    const bool back = dot(direction, leaf) > 0.0;
    event.normal = back ? -leaf : leaf;
    if (in_.medium_optics) {
        const int index = q * in_.n_bands + band;
        event.optics = clamp_surface_optics(
            back ? leaf_input_medium_back_reflectance(index) : leaf_input_medium_reflectance(index),
            leaf_input_medium_transmittance(index));
    }
    if (in_.thermal_mode) {
        const bool valid = valid_leaf_instance(j);
        const float emissivity = in_.instance_emissivity && valid ? leaf_input_instance_emissivity(j)
                                                                  : kLeafDefaultEmissivity;
        event.optics = thermal_surface_optics(clamp_to(emissivity, 0.0, 1.0));
        if (in_.instance_lw_radiance && valid) event.emission = leaf_input_instance_lw_radiance(j);
    }
    return event;
}

TurbidLeafEvent leaf_surface_event(TurbidLeafPathInputs in_, HitRecord hit, int band) {
    TurbidLeafEvent event = TurbidLeafEvent(true, hit.position, surface_normal(hit),
                                            leaf_scene_surface_optics(hit.material_id, band, in_.n_bands,
                                                                      hit.is_back_face),
                                            0.0, kLeafStep);
    if (in_.thermal_mode) {
        const bool valid = valid_leaf_instance(hit.instance_id);
        float emissivity = in_.instance_emissivity && valid ? leaf_input_instance_emissivity(hit.instance_id)
                                                            : kLeafDefaultEmissivity;
        emissivity = clamp_to(emissivity, 0.0, 1.0);
        float emission = in_.instance_lw_radiance && valid ? leaf_input_instance_lw_radiance(hit.instance_id) : 0.0;
        const int g = hit.global_primitive_id;
        // A NaN entry is no override.
        if (!(emission > 0.0) && g >= 0 && g < leaf_scene_primitive_temperature_count() &&
            !isnan(leaf_scene_primitive_temperature(g))) {
            if (g < leaf_scene_primitive_emissivity_count() && !isnan(leaf_scene_primitive_emissivity(g))) {
                emissivity = leaf_scene_primitive_emissivity(g);
            }
            emission = grey_body_radiance(emissivity, leaf_scene_primitive_temperature(g));
        }
        event.emission = emission;
        event.optics = thermal_surface_optics(emissivity);
    }
    return event;
}

// The media around a leaf sample: its listed active entries (at most kMaxOverlappingMedia), else its own
// medium when it has one.
ActiveMediumList leaf_sample_media(int sample_index, int own_medium, int own_instance) {
    ActiveMediumList initial = empty_active_medium_list();
    VORN_LOOP for (int a = leaf_active_offset(sample_index);
                   a < leaf_active_offset(sample_index + 1) && initial.count < kMaxOverlappingMedia; ++a) {
        initial.medium_ids[initial.count] = leaf_active_medium_id(a);
        initial.instance_ids[initial.count] = leaf_active_instance_id(a);
        initial.path_lengths[initial.count] = 0.0;
        ++initial.count;
    }
    if (initial.count == 0 && own_medium >= 0) toggle_active_medium(initial, own_medium, own_instance);
    return initial;
}

// The direct sun on a leaf sample of normal n in a band with sun, through the transmittance `t` of its
// way to the sun.
struct LeafDirectSun {
    bool present;      // the band has sun
    bool top;          // the sun falls on the face along the sample normal
    float total;       // irradiance added to that face's total
    bool unobstructed; // no surface between the leaf and the sun
    float direct;      // the face's direct irradiance when unobstructed
    float sunlit_probability;
};

LeafDirectSun leaf_direct_sun(TurbidLeafPathInputs in_, vec3 sun, vec3 n, int band, SunPathTransmittance t) {
    const float c = dot(sun, n);
    const float irradiance = abs(c) * leaf_input_sun_irradiance(band) * t.surface_transmittance;
    return LeafDirectSun(true, c >= 0.0, irradiance * t.medium_transmittance, !t.crossed_surface, irradiance,
                         t.crossed_surface ? 0.0 : t.medium_transmittance);
}

#endif
