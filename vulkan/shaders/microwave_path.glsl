// GLSL twin of the paths of microwave/microwave_path.h that trace rays: the next surface through the
// periodic tile, a passive ray's backward path, the trunk-ground double bounce and an active ray's single
// bounces, same names and argument order as the C++, under the rules of microwave.glsl (include it
// first). The C++ Scene adapter is the set of functions below whose prototypes the including shader
// implements (the C++ method m() becomes microwave_scene_m(); an out-array is a returned vec4,
// Reflectivities a vec2 (h, v)): the wavefront program answers them from its ray query and tables, the
// twin harness from a scene of planes.
#ifndef VORN_MICROWAVE_PATH_GLSL
#define VORN_MICROWAVE_PATH_GLSL

#ifndef VORN_MICROWAVE_GLSL
#error "include microwave.glsl before microwave_path.glsl"
#endif

const int kMicrowaveNone = 0;
const int kMicrowaveSoilKind = 1;
const int kMicrowaveVegetationKind = 2;
const int kMicrowaveTrunkKind = 3;
const int kMicrowaveMaxSteps = 256;  // segments of one path, transparent crossings included

struct MicrowaveSurface {
    float t;      // distance along the ray
    int kind;     // kMicrowaveNone: transparent
    int index;    // within its kind
    vec3 normal;  // world-space unit normal of the triangle
};

MicrowaveSurface microwave_surface() { return MicrowaveSurface(0.0, kMicrowaveNone, -1, vec3(0.0)); }

struct MicrowaveVegetation {
    float tau_h;
    float tau_v;
    float omega;        // single-scattering albedo
    float temperature;  // K
    float eps_re;       // dielectric of the element, e' + j e''
    float eps_im;
};

bool microwave_scene_closest(vec3 point, vec3 dir, inout MicrowaveSurface s);
vec4 microwave_scene_soil_emission(int soil, float mu);
vec2 microwave_scene_soil_smooth(int soil, float mu);
vec4 microwave_scene_soil_backscatter(int soil, float mu);
vec4 microwave_scene_trunk_emission(int trunk, float mu);
MicrowaveVegetation microwave_scene_vegetation(int vegetation);
MicrowaveLut microwave_scene_vegetation_lut(int vegetation);
MicrowaveLut microwave_scene_trunk_lut(int trunk);
vec2 microwave_scene_trunk_ground(int trunk, int soil, vec3 ground_normal, vec3 dir);

struct MicrowaveTileWalk {
    RepetitiveConfig tiling;
    uint crossings;
};

bool microwave_next_surface(inout MicrowaveTileWalk walk, inout vec3 point, vec3 direction, inout MicrowaveSurface h) {
    const RepetitiveConfig tiling = walk.tiling;
    const bool tiled = tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0 && tiling.scene_y_size > 0.0;
    for (int step = 0; step < kMicrowaveMaxSteps; ++step) {
        h = microwave_surface();
        h.t = kTransportFar;
        const bool hit = microwave_traceable(point, direction) && microwave_scene_closest(point, direction, h);
        if (!tiled) return hit;
        int axis;
        const float wall = microwave_tile_wall(tiling, point, direction, axis);
        const bool crossing_left = walk.crossings < uint(tiling.num_repetitions) && axis != -1;
        if (!tile_wall_comes_first(crossing_left, hit, h.t, false, wall)) return hit;
        point = tile_reentry_origin(tiling, point + direction * wall, direction, axis);
        ++walk.crossings;
    }
    return false;
}

vec4 trace_microwave_passive(RepetitiveConfig tiling, vec3 origin, vec3 d, int max_depth, float air_temperature,
                             float atm_tau, inout Pcg32 rng) {
    vec3 dir;
    if (!microwave_ray_direction(origin, d, dir)) return vec4(0.0);
    const float first_z = dir.z;
    bool scene_seen = false;
    vec3 point = origin;
    MicrowaveTileWalk walk = MicrowaveTileWalk(tiling, 0u);
    mat4 p = stokes_identity();
    vec4 sum = vec4(0.0);
    int depth = 0;
    for (int step = 0; step < kMicrowaveMaxSteps; ++step) {
        MicrowaveSurface h;
        if (!microwave_next_surface(walk, point, dir, h)) {
            const float sky = sky_brightness(air_temperature, atm_tau, dir.z);
            add_unpolarised(sum, p, sky, sky);
            break;
        }
        if (step == 0) scene_seen = true;
        const vec3 hit = point + dir * h.t;
        if (h.kind == kMicrowaveNone) {
            point = hit + dir * kPastSurface;
            continue;
        }
        const vec3 n = dot(h.normal, dir) < 0.0 ? h.normal : -h.normal;  // towards where the ray came from
        const float mu = abs(dot(dir, n));

        if (h.kind == kMicrowaveVegetationKind) {
            const MicrowaveVegetation v = microwave_scene_vegetation(h.index);
            if (microwave_vegetation_crossing(rng, p, v.tau_h, v.tau_v, mu)) {
                point = hit + dir * kPastSurface;
                continue;
            }
            const float emitted = (1.0 - v.omega) * v.temperature;
            add_unpolarised(sum, p, emitted, emitted);
            if (++depth >= max_depth) break;
            const MicrowaveLut lut = microwave_scene_vegetation_lut(h.index);
            if (lut.present) {
                if (!microwave_lut_scatter(lut, rng, p, dir)) break;
            } else {
                microwave_sheet_scatter(rng, p, dir, n, mu, v.omega, v.eps_re, v.eps_im);
            }
            point = hit + dir * kPastSurface;
            continue;
        }

        // Soil or trunk: emission and reflection in the surface's local basis.
        const vec4 row = h.kind == kMicrowaveSoilKind ? microwave_scene_soil_emission(h.index, mu)
                                                      : microwave_scene_trunk_emission(h.index, mu);
        const mat4 p_local = stokes_product(p, local_to_global(n, -dir));
        add_unpolarised(sum, p_local, row.x, row.y);
        if (++depth >= max_depth) break;
        float specular_h = row.z;
        float specular_v = row.w;
        if (h.kind == kMicrowaveSoilKind) {
            const vec2 smooth_part = microwave_scene_soil_smooth(h.index, mu);
            specular_h = coherent_reflectivity(row.z, smooth_part.x);
            specular_v = coherent_reflectivity(row.w, smooth_part.y);
        }
        vec3 next_dir = dir;
        if (!microwave_surface_reflection(rng, p_local, row.z, row.w, specular_h, specular_v, n, dir, p, next_dir)) {
            break;
        }
        point = offset_ray_origin(hit, n, next_dir);
        dir = next_dir;
    }
    microwave_passive_atmosphere(sum, scene_seen, first_z, air_temperature, atm_tau);
    return sum;
}

vec2 microwave_trunk_ground(inout MicrowaveTileWalk walk, int trunk, vec3 p, vec3 dir) {
    if (!(dir.z < 0.0)) return vec2(0.0);
    const vec3 to_ground = vec3(-dir.x, -dir.y, dir.z);
    vec3 point = p + to_ground * kPastSurface;
    for (int step = 0; step < kMicrowaveMaxSteps; ++step) {
        MicrowaveSurface h;
        if (!microwave_next_surface(walk, point, to_ground, h)) return vec2(0.0);
        if (h.kind == kMicrowaveNone || h.kind == kMicrowaveVegetationKind) {
            point = point + to_ground * (h.t + kPastSurface);
            continue;
        }
        if (h.kind != kMicrowaveSoilKind) return vec2(0.0);
        return microwave_scene_trunk_ground(trunk, h.index, h.normal, dir);
    }
    return vec2(0.0);
}

vec4 trace_microwave_active(RepetitiveConfig tiling, vec3 origin, vec3 d, float atm_tau) {
    vec3 dir;
    if (!microwave_ray_direction(origin, d, dir)) return vec4(0.0);
    vec3 point = origin;
    MicrowaveTileWalk walk = MicrowaveTileWalk(tiling, 0u);
    float t_h = 1.0;  // one-way transmissivities
    float t_v = 1.0;
    vec4 sum = vec4(0.0);
    bool scene_seen = false;
    const float mu_ray = incidence_cosine(dir.z);
    for (int step = 0; step < kMicrowaveMaxSteps; ++step) {
        MicrowaveSurface h;
        if (!microwave_next_surface(walk, point, dir, h)) break;
        if (step == 0) scene_seen = true;
        const vec3 hit = point + dir * h.t;
        point = hit + dir * kPastSurface;
        if (h.kind == kMicrowaveNone) continue;
        const float mu = incidence_cosine(dot(dir, h.normal));
        const vec4 two_way = microwave_two_way(t_h, t_v);
        if (h.kind == kMicrowaveSoilKind) {
            add_soil_backscatter(sum, two_way, microwave_scene_soil_backscatter(h.index, mu), mu_ray, mu);
            break;
        }
        if (h.kind == kMicrowaveVegetationKind) {
            const MicrowaveVegetation v = microwave_scene_vegetation(h.index);
            const float cross_h = slab_transmissivity(v.tau_h, mu);
            const float cross_v = slab_transmissivity(v.tau_v, mu);
            const MicrowaveLut lut = microwave_scene_vegetation_lut(h.index);
            if (lut.present) {
                add_vegetation_backscatter(sum, two_way, lut_mueller(lut, dir, -dir), 1.0 - cross_h, 1.0 - cross_v,
                                           mu_ray);
            }
            t_h *= cross_h;
            t_v *= cross_v;
            continue;
        }
        // a trunk
        const MicrowaveLut lut = microwave_scene_trunk_lut(h.index);
        if (lut.present) add_trunk_backscatter(sum, two_way, lut_mueller(lut, dir, -dir), mu_ray);
        add_trunk_ground_backscatter(sum, two_way, microwave_trunk_ground(walk, h.index, hit, dir), mu_ray);
        break;
    }
    microwave_active_atmosphere(sum, scene_seen, dir.z, atm_tau);
    return sum;
}

#endif
