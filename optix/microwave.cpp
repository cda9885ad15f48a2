// The host records of the OptiX microwave workflows: request checks, material packing, the launch
// record and the path generators' seeds.
#include "optix/microwave.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/programs/microwave_materials.h"

namespace vorn::optix {

namespace {

// Turns a microwave request into the data a launch needs, and rejects bad input before any of it
// is used. The run check takes the scene's mesh material ids, validates tables and map against
// them, then sizes the image buffers. Packing and validation both take their table sizes from one
// count function, so they agree on which tables a material has. The launch record is filled from
// buffer addresses the caller supplies, and it repeats the image plan to get its path count. A
// separate probe packs the materials without table addresses and evaluates their models on the
// host to find non-finite results.
static_assert(sizeof(core::Pcg32) == 16, "the microwave programs read 16-byte generator states");

// The Mueller table alone decides: a vegetation or trunk material with only the cumulative tables
// filled counts as having none, and so does any other kind whatever its vectors hold.
bool has_tables(const MicrowaveMaterial& m) { return (m.kind == 2 || m.kind == 3) && !m.mueller_lut.empty(); }

// Callers rule out negative values first, because the cast would turn -1 into 2^64 - 1.
std::uint64_t count_of(std::int32_t value) { return static_cast<std::uint64_t>(value); }

// A selector that no int32 holds (NaN, infinite, beyond 2^31) picks the semi-empirical model in the shared
// soil models, as any value other than 0 and 2 does; -1 keeps that choice without an undefined conversion.
std::int32_t dielectric_model_of(float selector) {
    const float whole = std::trunc(selector);
    // NaN fails both comparisons and so reaches -1. The upper bound is strict because 2^31 is
    // exact as a float but one too large for an int32. Truncation gives 2.7 as 2 and -0.9 as 0.
    return whole >= -2147483648.0f && whole < 2147483648.0f ? static_cast<std::int32_t>(whole) : -1;
}

}  // namespace

MicrowaveMaterialTables microwave_material_tables(const MicrowaveMaterial& m) {
    MicrowaveMaterialTables t;
    // A negative count yields all zeros here, so callers that must reject it have to test the
    // counts themselves.
    if (!has_tables(m) || m.cti < 0 || m.cts < 0 || m.dphi < 0) return t;
    // With cti 2, cts 3 and dphi 4 this gives 6 cosine values, 24 azimuth values and 384 Mueller
    // values.
    t.cosine_values = count_of(m.cti) * count_of(m.cts);
    t.azimuth_values = t.cosine_values * count_of(m.dphi);
    t.mueller_values = 16 * t.azimuth_values;
    // A specular table on vegetation, or one with n_cos of 0 or less, counts as 0 values and is
    // therefore neither checked nor packed.
    if (m.kind == 3 && !m.specular_mueller.empty() && m.n_cos > 0) t.specular_values = 16 * count_of(m.n_cos);
    return t;
}

void validate_microwave_request(const SimulatorMicrowaveRequest& request,
                                const std::vector<std::int32_t>& mesh_material_ids) {
    for (std::size_t k = 0; k < request.materials.size(); ++k) {
        const MicrowaveMaterial& m = request.materials[k];
        if (!has_tables(m)) continue;
        const MicrowaveMaterialTables t = microwave_material_tables(m);
        // The counts are 32-bit, so the products fit 64 bits.
        const bool negative = m.cti < 0 || m.cts < 0 || m.dphi < 0;
        // The negative test stands apart because such counts come back as zero sizes, which any
        // table would satisfy. Tables longer than needed pass.
        if (negative || m.mueller_lut.size() < t.mueller_values || m.cdf_cts.size() < t.cosine_values ||
            m.cdf_dphi.size() < t.azimuth_values || m.specular_mueller.size() < t.specular_values) {
            throw std::invalid_argument("microwave material " + std::to_string(k) +
                                        " tables are shorter than their counts");
        }
    }
    const auto n_materials = static_cast<std::int64_t>(request.materials.size());
    for (const std::int32_t entry : request.material_map) {
        // With three materials, -1 to 2 pass; with none, only -1 does. The 64-bit signed bound
        // keeps the comparison with negative entries signed.
        if (entry < -1 || entry >= n_materials)
            throw std::invalid_argument("microwave material map entry is outside the materials");
    }
    if (request.material_map.empty()) return;
    for (const std::int32_t id : mesh_material_ids) {
        // The id indexes the map, so a mesh with id 4 needs a map of at least five entries.
        if (id < 0 || static_cast<std::uint64_t>(id) >= request.material_map.size())
            throw std::invalid_argument("microwave material map does not cover scene materials");
    }
}

std::int64_t first_nonfinite_microwave_material(const SimulatorMicrowaveRequest& request, bool active) {
    std::vector<DeviceMicrowaveMaterial> records;
    // All records are packed before their address is taken below, since a growing vector may move
    // its storage. Table addresses stay 0.
    for (const MicrowaveMaterial& m : request.materials) records.push_back(pack_microwave_material(m, {}));
    MicrowaveRecordMaterials materials;
    materials.materials = records.data();
    materials.n_materials = static_cast<std::int32_t>(records.size());
    materials.frequency = request.frequency;
    const auto finite = [](const float* values, int count) {
        for (int k = 0; k < count; ++k) {
            if (!std::isfinite(values[k])) return false;
        }
        return true;
    };
    for (std::int32_t i = 0; i < materials.n_materials; ++i) {
        const MicrowaveMaterial& m = request.materials[static_cast<std::size_t>(i)];
        // Cosines of incidence: 0, 60 and about 89.9 degrees.
        for (const float mu : {1.0f, 0.5f, 0.001f}) {
            float row[4] = {};
            // Stays true for kinds no branch handles and for vegetation with tables, so these are
            // never reported.
            bool ok = true;
            if (m.kind == kMicrowaveSoil && active) {
                materials.soil_backscatter(i, mu, row);
                ok = finite(row, 4);
            } else if (m.kind == kMicrowaveSoil) {
                materials.soil_emission(i, mu, row);
                const microwave::Reflectivities smooth = materials.soil_smooth(i, mu);
                ok = finite(row, 4) && std::isfinite(smooth.h) && std::isfinite(smooth.v);
            } else if (m.kind == kMicrowaveTrunk) {
                materials.trunk_emission(i, mu, row);
                ok = finite(row, 4);
                // an active image's bounce off the trunk onto each soil, along a ray at the cosine mu
                for (std::int32_t j = 0; ok && active && j < materials.n_materials; ++j) {
                    if (records[static_cast<std::size_t>(j)].type != kMicrowaveSoil) continue;
                    const float sine = std::sqrt(1.0f - mu * mu);
                    const microwave::Reflectivities bounce = materials.trunk_ground(i, j, {0.0f, 0.0f, 1.0f},
                                                                                    {sine, 0.0f, -mu});
                    ok = std::isfinite(bounce.h) && std::isfinite(bounce.v);
                }
            } else if (m.kind == kMicrowaveVegetation && !has_tables(m)) {
                const microwave::MicrowaveVegetation v = materials.vegetation(i);
                const microwave::Reflectivities sheet =
                    microwave::fresnel_reflectivities(mu, microwave::ComplexF{v.eps_re, -v.eps_im});
                ok = std::isfinite(sheet.h) && std::isfinite(sheet.v);
            }
            if (!ok) return i;
        }
    }
    return -1;
}

MicrowaveImagePlan plan_microwave_image(const backend::SensorConfig& sensor, std::int32_t n_channels) {
    if (n_channels < 1) throw std::invalid_argument("microwave n_channels must be positive");
    if (sensor.width < 1 || sensor.height < 1)
        throw std::invalid_argument("microwave sensor width and height must be positive");
    // Both factors are below 2^31, so the products fit 64 bits.
    const std::uint64_t paths = count_of(sensor.width) * count_of(sensor.height);
    constexpr std::uint64_t limit = 0x7fffffffu;
    // A 32768 x 32768 image passes with one channel (2^30 values) but not with two, which make
    // 2^31.
    if (paths * count_of(n_channels) > limit)
        throw std::overflow_error("microwave image exceeds native device indexing");
    MicrowaveImagePlan plan;
    plan.n_paths = static_cast<std::int32_t>(paths);
    // Four bytes per float: 640 x 480 with two channels has 307200 paths and takes 2457600 film
    // bytes, 15974400 hit bytes and 4915200 generator bytes.
    plan.film_bytes = 4 * paths * count_of(n_channels);
    plan.hit_bytes = 52 * paths;
    plan.rng_bytes = sizeof(core::Pcg32) * paths;
    return plan;
}

MicrowaveImagePlan check_microwave_run(const backend::SceneDescription& scene, bool built,
                                       const SimulatorMicrowaveRequest& request) {
    // Comes first so that the meshes and sensor of an unbuilt scene are not read.
    if (!built) throw std::runtime_error("Scene not built. Call scene.build() first.");
    std::vector<std::int32_t> mesh_material_ids;
    mesh_material_ids.reserve(scene.meshes().size());
    for (const backend::HostMesh& mesh : scene.meshes()) mesh_material_ids.push_back(mesh.material_id);
    validate_microwave_request(request, mesh_material_ids);
    return plan_microwave_image(scene.sensor(), request.n_channels);
}

DeviceMicrowaveMaterial pack_microwave_material(const MicrowaveMaterial& m, const MicrowaveTableAddresses& tables) {
    DeviceMicrowaveMaterial d;
    // Clears the whole union and the unused words, so each case below writes only what its kind
    // uses; an unknown kind keeps just its type.
    std::memset(&d, 0, sizeof(d));
    d.type = m.kind;
    switch (m.kind) {
        case 1:
            for (int k = 0; k < 8; ++k) d.params[k] = m.params[k];
            d.tail.soil.value8 = m.params[8];
            d.tail.soil.dielectric_model = dielectric_model_of(m.params[9]);
            // Zero, negative and NaN values all fail the comparison and take the default; the next
            // line works the same way.
            d.tail.soil.value10 = m.params[10] > 0.0f ? m.params[10] : 0.008f;
            d.tail.soil.value11 = m.params[11] > 0.0f ? m.params[11] : 0.04f;
            return d;
        case 2:
        case 3: {
            // A trunk has seven values, so its params[7] stays 0.
            for (int k = 0; k < (m.kind == 2 ? 8 : 7); ++k) d.params[k] = m.params[k];
            const MicrowaveMaterialTables t = microwave_material_tables(m);
            // Addresses passed for a material without tables are dropped, leaving zero pointers
            // and counts in the record.
            if (has_tables(m)) {
                d.tail.tables.mueller_lut = tables.mueller_lut;
                d.tail.tables.cosine_cdf = tables.cosine_cdf;
                d.azimuth_cdf = tables.azimuth_cdf;
                d.n_cti = m.cti;
                d.n_cts = m.cts;
                d.n_dphi = m.dphi;
            }
            if (t.specular_values > 0) {
                d.specular_mueller = tables.specular_mueller;
                d.n_cos = m.n_cos;
            }
            return d;
        }
        default:
            return d;
    }
}

MicrowaveLaunchParams make_microwave_launch_params(const SimulatorMicrowaveRequest& request,
                                                   const MicrowaveSceneView& scene,
                                                   const MicrowaveBufferAddresses& buffers) {
    // Every padding word is a named member, so value-initialisation leaves no byte unset.
    MicrowaveLaunchParams p{};
    p.film = buffers.film;
    p.width = scene.sensor.width;
    p.height = scene.sensor.height;
    p.n_channels = request.n_channels;
    p.traversable = scene.traversable;
    p.materials = buffers.materials;
    // Taken from the buffers, not from the request, so the caller must keep it in step with the
    // uploaded materials.
    p.n_materials = buffers.n_materials;
    p.material_map = buffers.material_map;
    p.frequency = request.frequency;
    // In metres: 1.4e9 Hz gives about 0.214.
    p.wavelength = kMicrowaveSpeedOfLight / request.frequency;
    p.air_temperature = request.air_temperature;
    // Without the atmosphere the sky is seen through none.
    p.atm_tau = request.include_atmosphere ? request.atm_tau : 0.0f;
    p.sensor = scene.sensor;
    p.max_depth = request.max_depth;
    p.spp = request.spp;
    p.hits = buffers.hits;
    p.rngs = buffers.rngs;
    // The hit and generator buffers must have been sized for this same sensor, as they hold one
    // entry per path.
    p.n_paths = plan_microwave_image(scene.sensor, request.n_channels).n_paths;
    p.scene_x_size = scene.scene_x_size;
    p.scene_y_size = scene.scene_y_size;
    p.max_height = scene.max_height;
    p.num_repetitions = scene.num_repetitions;
    return p;
}

std::vector<core::Pcg32> seed_microwave_rngs(std::uint64_t n_paths) {
    std::vector<core::Pcg32> states(n_paths);
    // Seeds depend only on the path index, so repeated calls give identical states: path 0 gets
    // (31, 7), path 1 (48, 20), path 2 (65, 33).
    for (std::uint64_t i = 0; i < n_paths; ++i) states[i].seed(17 * i + 31, 13 * i + 7);
    return states;
}

}  // namespace vorn::optix
