#pragma once
// Scene description records shared by the three backends' scene managers. Their byte layouts reach
// the device programs unchanged, so the static_asserts below are part of the device contract.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vorn::backend {

// type 0 diffuse, 1 RPV, 13 diffuse-transmitting two-sided leaf.
struct SurfaceMaterial {
    std::int32_t type = 0;
    std::int32_t spectral_offset = 0;  // first index of the material's values in the spectral table
    std::int32_t reserved = 0;
    // Python sets params[0..7]; type 13 reads [0], [1] as reflection/transmission sampling weights;
    // [2..4] hold leaf temperatures (K) for thermal emission.
    float params[19] = {};
};
static_assert(sizeof(SurfaceMaterial) == 88);

// Maximum number of scalar parameters the Python add_material writes.
inline constexpr int kSettableMaterialParams = 8;

struct MeshInstance {
    std::int32_t mesh_id = 0;
    // Object-to-world 3x4, row-major: (m00 m01 m02 tx), (m10 m11 m12 ty), (m20 m21 m22 tz).
    float transform[12] = {};
};
static_assert(sizeof(MeshInstance) == 52);

// The sun.
struct Emitter {
    std::int32_t type = 0;           // the caller's emitter type; the CPU tracers do not read it
    float direction[3] = {};         // from the scene towards the sun, unit length
    std::uint8_t reserved0[12] = {};
    std::int32_t spectral_offset = 0;  // band b of the sun's irradiance at table[offset + b]
    std::uint8_t reserved1[48] = {};
};
static_assert(sizeof(Emitter) == 80);

struct SensorConfig {
    std::int32_t type = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    float camera_to_world[16] = {};  // row-major 4x4 as the caller gave it
    float fov = 0.0f;                // radians
    float reserved0[3] = {};
    float ortho_width = 0.0f;
    float ortho_height = 0.0f;
    std::uint8_t reserved1[28] = {};
    std::int32_t projection_type = 0;
    std::uint8_t reserved2[4] = {};
};
static_assert(sizeof(SensorConfig) == 136);

// Offsets into the spectral table; -1 means absent. The tracers prefer the directional table, then
// the parametric sky, then the isotropic value.
struct SkyConfig {
    std::int32_t sky_spectral_offset = -1;     // isotropic radiance, one value per band
    std::int32_t directional_sky_offset = -1;  // 16 zenith x 32 azimuth cells per band
    std::int32_t hw_sky_offset = -1;           // 10 Hosek-Wilkie coefficients per band
    float hw_sun_direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun, unit length
};

// Tiling is active only when all three are positive; the tile is [0, x_size] x [0, y_size].
struct RepetitiveConfig {
    std::int32_t num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
};

// One world-space triangle of the flattened scene; the index in the table is its global primitive id.
struct PrimitiveRecord {
    float vertex0[3];
    float vertex1[3];
    float vertex2[3];
    float normal[3];  // unit (B - A) x (C - A); (0, 0, 1) for a degenerate triangle
    float area;
    std::int32_t material_id;
    std::int32_t instance_id;
    std::int32_t primitive_id;  // triangle index within the mesh
};
static_assert(sizeof(PrimitiveRecord) == 64);

// One input ray of the batch closest-hit query; t is measured in units of the direction's length.
struct TraceRay {
    float origin[3] = {0.0f, 0.0f, 0.0f};
    float t_min = 1e-4f;
    float direction[3] = {0.0f, 0.0f, 1.0f};
    float t_max = std::numeric_limits<float>::max();
    std::uint32_t mask = 0xFFu;
};
static_assert(sizeof(TraceRay) == 36);

// n rays at the defaults above.
inline std::vector<TraceRay> make_trace_rays(std::size_t n) { return std::vector<TraceRay>(n); }

// Result of one closest-hit query on any backend.
struct HitRecord {
    float t = 0.0f;
    float position[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};            // unit interpolated vertex normal, on the geometric normal's side
                                                     // (trace_closest reports it; no engine scatters about it)
    float geometric_normal[3] = {0.0f, 0.0f, 1.0f};  // unit, facing against the incoming ray
    std::int32_t material_id = -1;
    std::int32_t primitive_id = -1;  // triangle index within the mesh
    std::int32_t global_primitive_id = -1;
    std::int32_t instance_id = -1;
    std::uint8_t hit = 0;
    std::uint8_t is_back_face = 0;
};

// The result columns of a closest-hit batch, one row per ray, in the layout of the arrays a backend's
// trace_closest returns: normals 3 values per row, flags as bytes.
struct HitColumns {
    float* t = nullptr;
    std::int32_t* instance_id = nullptr;
    std::int32_t* primitive_id = nullptr;
    std::int32_t* global_primitive_id = nullptr;
    bool* hit = nullptr;
    bool* is_back_face = nullptr;
    float* normal = nullptr;
    float* geometric_normal = nullptr;
    std::int32_t* material_id = nullptr;

    // Rows first .. first + count - 1 from count records, one column after the other: each array gets one
    // run of consecutive stores, where a row at a time would keep nine write streams open beside the
    // queries that made the records (measured at a fifth of a batch's time on random rays).
    void write(std::size_t first, const HitRecord* h, std::size_t count) const {
        for (std::size_t k = 0; k < count; ++k) t[first + k] = h[k].t;
        for (std::size_t k = 0; k < count; ++k) instance_id[first + k] = h[k].instance_id;
        for (std::size_t k = 0; k < count; ++k) primitive_id[first + k] = h[k].primitive_id;
        for (std::size_t k = 0; k < count; ++k) global_primitive_id[first + k] = h[k].global_primitive_id;
        for (std::size_t k = 0; k < count; ++k) hit[first + k] = h[k].hit != 0;
        for (std::size_t k = 0; k < count; ++k) is_back_face[first + k] = h[k].is_back_face != 0;
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t c = 0; c < 3; ++c) normal[3 * (first + k) + c] = h[k].normal[c];
        }
        for (std::size_t k = 0; k < count; ++k) {
            for (std::size_t c = 0; c < 3; ++c) geometric_normal[3 * (first + k) + c] = h[k].geometric_normal[c];
        }
        for (std::size_t k = 0; k < count; ++k) material_id[first + k] = h[k].material_id;
    }
};

// Whether the triangle (a, b, c) spans no area: a repeated corner, or three corners on a line (the cross
// product of its edges, in double, is zero).
bool spans_no_area(const std::array<float, 3>& a, const std::array<float, 3>& b, const std::array<float, 3>& c);

// The mesh rules every scene manager applies before it appends a mesh, first failure wins: at least one
// vertex, at least one triangle, normals empty or one per vertex, finite vertices, finite normals (a
// vertex of a zero-area triangle named as the likely cause: a normal made from its triangles' areas is
// 0 / 0 there), every index inside the vertex buffer.
// Throws std::invalid_argument with the mesh messages.
void validate_mesh(const std::vector<std::array<float, 3>>& vertices, const std::vector<std::array<float, 3>>& normals,
                   const std::vector<std::array<std::int32_t, 3>>& triangles);

// Throws std::out_of_range "instance mesh id <id> is outside [0, <count>)" unless 0 <= mesh_id < count.
void check_instance_mesh_id(std::int32_t mesh_id, std::uint64_t mesh_count);

}  // namespace vorn::backend
