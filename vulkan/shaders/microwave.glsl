// GLSL twin of microwave/wavefront.h, of the Fresnel reflectivities of microwave/soil_models.h and of the
// steps of microwave/microwave_path.h that need no ray query: response-table cells, the atmosphere, the
// tabulated distributions of scattering directions, the polarisation bases, Stokes rotations and
// products, the rays' random streams, the periodic tile walk and a path's steps at one surface. Same
// names and argument order as the C++, under the rules stated in sampling.glsl; Vec3f and core::Vec3 are
// vec3, a complex number vec2 (re, im), Reflectivities a vec2 (h, v), a StokesMatrix a mat4 whose
// element (row r, column c) is m[c][r], an out-array a vec4 (an inout vec4 where the C++ adds to it), a
// reference an inout argument.
//
// Tables: the C++ arguments `const float* cosine_cdf` and `const float* azimuth_cdf` are dropped; the
// twins read the storage buffers `vorn_cosine_cdf[]`, `vorn_azimuth_cdf[]` and `vorn_mueller_lut[]`
// declared here at the bindings VORN_COSINE_CDF_BINDING, VORN_AZIMUTH_CDF_BINDING and
// VORN_MUELLER_LUT_BINDING (set VORN_TWIN_TABLE_SET, default 0), which the including shader defines.
// Their first-value arguments are 32-bit, and a MicrowaveLut holds first values in place of pointers.
#ifndef VORN_MICROWAVE_GLSL
#define VORN_MICROWAVE_GLSL

#include "cmath.glsl"
#include "medium_transport.glsl"
#include "sampling.glsl"

#ifndef VORN_COSINE_CDF_BINDING
#error "define VORN_COSINE_CDF_BINDING before including microwave.glsl"
#endif
#ifndef VORN_AZIMUTH_CDF_BINDING
#error "define VORN_AZIMUTH_CDF_BINDING before including microwave.glsl"
#endif
#ifndef VORN_MUELLER_LUT_BINDING
#error "define VORN_MUELLER_LUT_BINDING before including microwave.glsl"
#endif
#ifndef VORN_TWIN_TABLE_SET
#define VORN_TWIN_TABLE_SET 0
#endif

layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_COSINE_CDF_BINDING) readonly buffer VornCosineCdf {
    float vorn_cosine_cdf[];
};
layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_AZIMUTH_CDF_BINDING) readonly buffer VornAzimuthCdf {
    float vorn_azimuth_cdf[];
};
layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_MUELLER_LUT_BINDING) readonly buffer VornMuellerLut {
    float vorn_mueller_lut[];
};

const float kCosmicBackground = 2.725;
const int kDihedralCosines = 257;
const int kDihedralAzimuths = 256;

// --- soil_models.h ------------------------------------------------------------------------------------

float incidence_cosine(float c) { return fmaxf(abs(c), 0.001); }

vec2 principal_sqrt(vec2 a) {
    const float m = sqrt(a.x * a.x + a.y * a.y);
    const float re = sqrt((m + a.x) / 2.0);
    float im = sqrt((m - a.x) / 2.0);
    if (a.y < 0.0) im = -im;
    return vec2(re, im);
}

float complex_norm(vec2 a) { return a.x * a.x + a.y * a.y; }

// (Gamma_h, Gamma_v) of a plane interface at incidence cosine mu; eps as e' - j e'' or its conjugate.
vec2 fresnel_reflectivities(float mu, vec2 eps) {
    const float sin2 = 1.0 - mu * mu;
    const vec2 s = principal_sqrt(vec2(eps.x - sin2, eps.y));
    const vec2 m = vec2(mu, 0.0);
    const vec2 em = vec2(mu * eps.x, mu * eps.y);
    return vec2(complex_norm(m - s) / complex_norm(m + s), complex_norm(em - s) / complex_norm(em + s));
}

// --- response tables ----------------------------------------------------------------------------------

struct ResponseCell {
    int row;
    float weight;
};

ResponseCell response_table_cell(float mu, int rows) {
    const float m = fminf(fmaxf(mu, 0.0), 1.0);
    const float x = m * float(rows - 1);
    const float lower = fminf(floor(x), float(rows - 2));
    return ResponseCell(int(lower), x - lower);
}

float interpolate_response(float lower, float upper, float weight) { return lower + (upper - lower) * weight; }

struct DihedralCell {
    int row;
    float row_weight;
    int column;
    int next_column;
    float column_weight;
};

DihedralCell dihedral_table_cell(float mu, float azimuth) {
    const ResponseCell r = response_table_cell(mu, kDihedralCosines);
    float turns = azimuth / kTwoPi;
    turns = turns - floor(turns);
    if (!(turns >= 0.0 && turns < 1.0)) turns = 0.0;
    const float x = turns * float(kDihedralAzimuths);
    const float lower = fminf(floor(x), float(kDihedralAzimuths - 1));
    const int column = int(lower);
    return DihedralCell(r.row, r.weight, column, column + 1 < kDihedralAzimuths ? column + 1 : 0, x - lower);
}

float coherent_reflectivity(float total, float specular) { return fminf(fmaxf(specular, 0.0), total); }

// --- atmosphere ---------------------------------------------------------------------------------------

float slab_transmissivity(float tau, float mu) { return exp(-tau / incidence_cosine(mu)); }

float sky_brightness(float air_temperature, float tau, float mu) {
    const float t = slab_transmissivity(tau, mu);
    return kCosmicBackground * t + air_temperature * (1.0 - t);
}

float through_atmosphere(float brightness, float air_temperature, float transmissivity) {
    return brightness * transmissivity + air_temperature * (1.0 - transmissivity);
}

// --- tabulated distributions --------------------------------------------------------------------------

struct TabulatedSample {
    int bin;
    float probability;
    float remainder;
};

// One body for both tables: the C++ sample_tabulated_cdf over the buffer TABLE from `first`.
#define VORN_TABULATED_CDF_SAMPLER(NAME, TABLE)                                                        \
    TabulatedSample NAME(int first, int count, float u) {                                              \
        TabulatedSample s = TabulatedSample(-1, 0.0, 0.0);                                             \
        if (count < 1) return s;                                                                       \
        const float total = TABLE[first + count - 1];                                                  \
        if (!(total > 0.0)) return s;                                                                  \
        const float target = fminf(fmaxf(u, 0.0), 0.99999994) * total;                                 \
        int lo = 0;                                                                                    \
        int hi = count - 1;                                                                            \
        while (lo < hi) {                                                                              \
            const int mid = lo + (hi - lo) / 2;                                                        \
            if (TABLE[first + mid] > target) {                                                         \
                hi = mid;                                                                              \
            } else {                                                                                   \
                lo = mid + 1;                                                                          \
            }                                                                                          \
        }                                                                                              \
        const float below = lo > 0 ? TABLE[first + lo - 1] : 0.0;                                      \
        const float width = TABLE[first + lo] - below;                                                 \
        s.bin = lo;                                                                                    \
        s.probability = width / total;                                                                 \
        s.remainder = width > 0.0 ? fminf(fmaxf((target - below) / width, 0.0), 0.99999994) : 0.5;     \
        return s;                                                                                      \
    }

VORN_TABULATED_CDF_SAMPLER(sample_cosine_cdf, vorn_cosine_cdf)
VORN_TABULATED_CDF_SAMPLER(sample_azimuth_cdf, vorn_azimuth_cdf)

int lut_cosine_bin(float c, int count) {
    const float x = (fminf(fmaxf(c, -1.0), 1.0) + 1.0) * 0.5 * float(count);
    return int(fminf(floor(x), float(count - 1)));
}

int lut_azimuth_bin(float azimuth, int count) {
    float turns = azimuth / kTwoPi;
    turns = turns - floor(turns);
    if (!(turns >= 0.0 && turns < 1.0)) turns = 0.0;
    return int(fminf(floor(turns * float(count)), float(count - 1)));
}

float lut_cosine_of(int bin, float remainder, int count) {
    return fminf(fmaxf(-1.0 + 2.0 * (float(bin) + remainder) / float(count), -1.0), 1.0);
}

float lut_azimuth_of(int bin, float remainder, int count) {
    return kTwoPi * (float(bin) + remainder) / float(count);
}

// --- polarisation -------------------------------------------------------------------------------------

vec3 normalized(vec3 a) {
    const float l = sqrt(dot(a, a));
    if (!(l > 0.0)) return vec3(0.0);
    return a / l;
}

vec3 polarization_h(vec3 k) {
    const float l = sqrt(k.x * k.x + k.y * k.y);
    if (!(l > 0.0)) return vec3(0.0, 1.0, 0.0);
    return vec3(-k.y / l, k.x / l, 0.0);
}

vec3 polarization_v(vec3 h, vec3 k) { return normalized(cross(h, k)); }

vec3 local_polarization_h(vec3 n, vec3 k) {
    const vec3 h = cross(n, k);
    const float l = sqrt(dot(h, h));
    if (!(l > 1e-6)) return polarization_h(k);
    return h / l;
}

mat4 stokes_rotation(vec3 h_from, vec3 v_from, vec3 h_to) {
    float c = dot(h_to, h_from);
    float s = dot(h_to, v_from);
    const float l = sqrt(c * c + s * s);
    if (l > 0.0) {
        c /= l;
        s /= l;
    } else {
        c = 1.0;
        s = 0.0;
    }
    const float c2 = c * c;
    const float s2 = s * s;
    const float cs = c * s;
    // columns
    return mat4(c2, s2, -2.0 * cs, 0.0, s2, c2, 2.0 * cs, 0.0, cs, -cs, c2 - s2, 0.0, 0.0, 0.0, 0.0, 1.0);
}

vec4 coherent_stokes_diagonal(float a_h, float a_v) {
    const float g = sqrt(fmaxf(a_h, 0.0) * fmaxf(a_v, 0.0));
    return vec4(a_h, a_v, g, g);
}

// --- random streams -----------------------------------------------------------------------------------

// state 17 i + 31 and sequence 13 i + 7 as (low, high) words
void microwave_ray_seed(uint ray, out uvec2 state, out uvec2 sequence) {
    uint high;
    uint low;
    umulExtended(17u, ray, high, low);
    uint carry;
    low = uaddCarry(low, 31u, carry);
    state = uvec2(low, high + carry);
    umulExtended(13u, ray, high, low);
    low = uaddCarry(low, 7u, carry);
    sequence = uvec2(low, high + carry);
}

// --- microwave_path.h: Stokes matrices, tables and path steps that need no ray query ------------------

mat4 stokes_identity() { return mat4(1.0); }

mat4 stokes_product(mat4 a, mat4 b) { return a * b; }

// a times diag(d) / scale
mat4 stokes_scale_columns(mat4 a, vec4 d, float scale) {
    mat4 r;
    for (int j = 0; j < 4; ++j) r[j] = a[j] * (d[j] / scale);
    return r;
}

// sum += P (a, b, 0, 0)
void add_unpolarised(inout vec4 sum, mat4 p, float a, float b) {
    for (int i = 0; i < 4; ++i) sum[i] += p[0][i] * a + p[1][i] * b;
}

// Stokes matrix of a vector in the local basis of (n, k) re-expressed in the global basis of k.
mat4 local_to_global(vec3 n, vec3 k) {
    const vec3 h_local = local_polarization_h(n, k);
    return stokes_rotation(h_local, polarization_v(h_local, k), polarization_h(k));
}

mat4 global_to_local(vec3 n, vec3 k) {
    const vec3 h_global = polarization_h(k);
    return stokes_rotation(h_global, polarization_v(h_global, k), local_polarization_h(n, k));
}

struct MicrowaveLut {
    bool present;
    int n_cti;
    int n_cts;
    int n_dphi;
    int mueller;      // first value in vorn_mueller_lut
    int cosine_cdf;   // in vorn_cosine_cdf
    int azimuth_cdf;  // in vorn_azimuth_cdf
};

// The Mueller matrix from incidence along k_i to scattering along k_s, in their global bases.
mat4 lut_mueller(MicrowaveLut l, vec3 k_i, vec3 k_s) {
    const int i = lut_cosine_bin(k_i.z, l.n_cti);
    const int j = lut_cosine_bin(k_s.z, l.n_cts);
    const int k = lut_azimuth_bin(atan2f(k_s.y, k_s.x) - atan2f(k_i.y, k_i.x), l.n_dphi);
    const int at = l.mueller + ((i * l.n_cts + j) * l.n_dphi + k) * 16;
    mat4 m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[c][r] = vorn_mueller_lut[at + 4 * r + c];
    }
    return m;
}

vec3 microwave_reflect(vec3 d, vec3 n) { return d - n * (2.0 * dot(d, n)); }

const float kMicrowaveLargestCoordinate = 1.844e18;

bool microwave_traceable(vec3 origin, vec3 direction) {
    return all(lessThanEqual(abs(origin), vec3(kMicrowaveLargestCoordinate))) &&
           all(lessThanEqual(abs(direction), vec3(kMicrowaveLargestCoordinate)));
}

// Unit direction of a ray, false for a ray of no length or with values no trace can take.
bool microwave_ray_direction(vec3 origin, vec3 d, out vec3 direction) {
    const float l = sqrt(dot(d, d));
    const bool valid = l > 0.0 && !isinf(l) && microwave_traceable(origin, d);
    direction = valid ? d / l : vec3(0.0, 0.0, 1.0);
    return valid;
}

// Distance to the wall of the periodic tile [0, x] x [0, y] that the path leaves through and its axis
// (0 x, 1 y, -1 none): periodic_exit_distance, the tile step of every path.
float microwave_tile_wall(RepetitiveConfig tiling, vec3 origin, vec3 direction, out int axis) {
    const PeriodicExit exit_ = periodic_exit_distance(tiling, origin, direction);
    axis = exit_.axis;
    return exit_.distance;
}

// --- a path's steps at one surface --------------------------------------------------------------------

bool microwave_vegetation_crossing(inout Pcg32 rng, inout mat4 p, float tau_h, float tau_v, float mu) {
    const float t_h = slab_transmissivity(tau_h, mu);
    const float t_v = slab_transmissivity(tau_v, mu);
    const float p_h = 1.0 - t_h;
    const float p_v = 1.0 - t_v;
    const float p_mean = 0.5 * (p_h + p_v);
    if (p_mean < 1.0 && next_float(rng) >= p_mean) {
        p = stokes_scale_columns(p, coherent_stokes_diagonal(t_h, t_v), 1.0 - p_mean);
        return true;
    }
    p = stokes_scale_columns(p, coherent_stokes_diagonal(p_h, p_v), p_mean);
    return false;
}

bool microwave_lut_scatter(MicrowaveLut lut, inout Pcg32 rng, inout mat4 p, inout vec3 dir) {
    const int ci = lut_cosine_bin(dir.z, lut.n_cti);
    const TabulatedSample cs = sample_cosine_cdf(lut.cosine_cdf + ci * lut.n_cts, lut.n_cts, next_float(rng));
    if (cs.bin < 0) return false;
    const TabulatedSample az =
        sample_azimuth_cdf(lut.azimuth_cdf + (ci * lut.n_cts + cs.bin) * lut.n_dphi, lut.n_dphi, next_float(rng));
    if (az.bin < 0) return false;
    const float c = lut_cosine_of(cs.bin, cs.remainder, lut.n_cts);
    const float phi = atan2f(dir.y, dir.x) + lut_azimuth_of(az.bin, az.remainder, lut.n_dphi);
    const float s = sqrt(fmaxf(0.0, 1.0 - c * c));
    const vec3 w = vec3(s * cos(phi), s * sin(phi), c);
    const float density =
        cs.probability * az.probability * float(lut.n_cts) * float(lut.n_dphi) / (2.0 * kTwoPi);
    if (!(density > 0.0)) return false;
    p = stokes_product(p, stokes_scale_columns(lut_mueller(lut, -w, -dir), vec4(1.0), density));
    dir = w;
    return true;
}

void microwave_sheet_scatter(inout Pcg32 rng, inout mat4 p, inout vec3 dir, vec3 n, float mu, float omega,
                             float eps_re, float eps_im) {
    const vec2 g = fresnel_reflectivities(mu, vec2(eps_re, -eps_im));
    const float q = 0.5 * (g.x + g.y);
    const vec3 k_out = -dir;
    const mat4 out_basis = local_to_global(n, k_out);
    if (q > 0.0 && (q >= 1.0 || next_float(rng) < q)) {
        const vec3 r = microwave_reflect(dir, n);
        p = stokes_product(
            stokes_scale_columns(stokes_product(p, out_basis), coherent_stokes_diagonal(omega * g.x, omega * g.y), q),
            global_to_local(n, -r));
        dir = r;
    } else {
        p = stokes_product(stokes_scale_columns(stokes_product(p, out_basis),
                                                coherent_stokes_diagonal(omega * (1.0 - g.x), omega * (1.0 - g.y)),
                                                1.0 - q),
                           global_to_local(n, k_out));
    }
}

bool microwave_surface_reflection(inout Pcg32 rng, mat4 p_local, float r_h, float r_v, float specular_h,
                                  float specular_v, vec3 n, vec3 dir, inout mat4 p, inout vec3 next_dir) {
    const float total = r_h + r_v;
    if (!(total > 0.0)) return false;
    const float q = (specular_h + specular_v) / total;
    vec4 d;
    float scale;
    if (q > 0.0 && (q >= 1.0 || next_float(rng) < q)) {
        next_dir = microwave_reflect(dir, n);
        d = coherent_stokes_diagonal(specular_h, specular_v);
        scale = q;
    } else {
        const OrthonormalFrame frame = make_onb(n);
        const float u1 = next_float(rng);
        next_dir = to_world(frame, sample_cosine_hemisphere(u1, next_float(rng)));
        d = vec4(r_h - specular_h, r_v - specular_v, 0.0, 0.0);
        scale = 1.0 - q;
    }
    p = stokes_product(stokes_scale_columns(p_local, d, scale), global_to_local(n, -next_dir));
    return true;
}

void microwave_passive_atmosphere(inout vec4 sum, bool scene_seen, float first_z, float air_temperature,
                                  float atm_tau) {
    if (!(scene_seen && first_z < 0.0)) return;
    const float t = slab_transmissivity(atm_tau, first_z);
    sum = vec4(through_atmosphere(sum.x, air_temperature, t), through_atmosphere(sum.y, air_temperature, t),
               sum.z * t, sum.w * t);
}

vec4 microwave_two_way(float t_h, float t_v) { return vec4(t_h * t_h, t_h * t_v, t_v * t_h, t_v * t_v); }

void add_soil_backscatter(inout vec4 sum, vec4 two_way, vec4 sigma, float mu_ray, float mu) {
    sum += two_way * sigma * (mu_ray / mu);
}

void add_vegetation_backscatter(inout vec4 sum, vec4 two_way, mat4 m, float i_h, float i_v, float mu_ray) {
    const float four_pi_mu = 2.0 * kTwoPi * mu_ray;
    sum += two_way * four_pi_mu * vec4(m[0][0], m[1][0], m[0][1], m[1][1]) * vec4(i_h, i_v, i_h, i_v);
}

void add_trunk_backscatter(inout vec4 sum, vec4 two_way, mat4 m, float mu_ray) {
    const float four_pi_mu = 2.0 * kTwoPi * mu_ray;
    sum += two_way * four_pi_mu * vec4(m[0][0], m[1][0], m[0][1], m[1][1]);
}

void add_trunk_ground_backscatter(inout vec4 sum, vec4 two_way, vec2 bounce, float mu_ray) {
    sum.x += two_way.x * bounce.x * mu_ray;
    sum.w += two_way.w * bounce.y * mu_ray;
}

void microwave_active_atmosphere(inout vec4 sum, bool scene_seen, float z, float atm_tau) {
    if (!(scene_seen && z < 0.0)) return;
    const float t = slab_transmissivity(atm_tau, z);
    sum *= t * t;
}

#endif
