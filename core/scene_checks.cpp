/*
 * Refuses scenes and run settings that a tracer could not carry, by throwing std::invalid_argument
 * with a message that names the offending material, mesh, instance or setting. The checks for
 * backward, forward and LiDAR runs are built in layers: first the material ids or spectral spans a
 * run will read, then require_physical_optics on the values inside those spans, which passes over
 * spectra outside the table and so relies on the span checks before it. Separate checks cover
 * periodic tiling, footprints, scene scale and the meshes that bound a medium. The scene is read
 * and never changed, and the last two functions only compose text for messages.
 */
#include "core/scene_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/argument_rules.h"
#include "core/boxes.h"
#include "core/camera.h"
#include "core/leaf_transport.h"
#include "core/photon_source.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/workflow_input_checks.h"
#include "core/world_geometry.h"
#include "module/input_bounds.h"
#include "module/quoted_number.h"

namespace vorn::backend {

namespace {

// In thermal mode a surface emits Planck radiance at scalar_params[2] (sunlit and shaded: [3] and [4]):
// above core::kMaxTemperature the radiance of a short band is no float, and below 0 K lies no temperature
// (0 is one not given, which emits nothing).
void require_emission_temperatures(const SceneDescription& scene, std::int32_t material_id) {
    // An id outside the table has no parameters to read, so it is passed over here; for instances,
    // require_instance_materials is the check that refuses such an id.
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= scene.materials().size()) return;
    const SurfaceMaterial& m = scene.materials()[static_cast<std::size_t>(material_id)];
    for (int k = 2; k <= 4; ++k) {
        // Written as accept-and-continue so that NaN, which fails both comparisons, falls through
        // to the throw. Both ends are allowed: 0 passes, and so does exactly
        // core::kMaxTemperature.
        if (m.params[k] >= 0.0f && m.params[k] <= core::kMaxTemperature) continue;
        // The text opens with the bracket that closes the index written in the throw below, so the
        // message reads "scalar_params[3] = ..." for k = 3.
        const std::string text =
            "] = " + quoted_number(m.params[k]) +
            (m.params[k] < 0.0f ? " is below 0 K, which no temperature is; temperatures are in kelvin"
                                : " is above " + quoted_number(core::kMaxTemperature) +
                                      " K, the hottest a surface emits at in thermal mode");
        throw std::invalid_argument("material " + std::to_string(material_id) + ": scalar_params[" + std::to_string(k) +
                                    text);
    }
}

// Values compared with scene.radiance_mode(). They decide which inputs must be present: the sun is
// checked in optical mode alone, one wavelength per band is asked for in thermal mode, and the sky
// is skipped in SIF-only mode.
constexpr std::uint8_t kRadianceOptical = 0;
constexpr std::uint8_t kRadianceThermal = 1;
constexpr std::uint8_t kRadianceSifOnly = 2;

// The span is half open: in a table of 15 values, offset 10 with extent 5 ends at 15 and fits,
// offset 11 ends at 16 and does not. An extent of 0 or less reads nothing and fits at any offset,
// even -1. The arguments are 64-bit so that adding a 32-bit offset to a multiple of the band count
// does not overflow.
bool span_in_table(std::int64_t offset, std::int64_t extent, std::int64_t table_size) {
    return extent <= 0 || (offset >= 0 && offset + extent <= table_size);
}

// The one check of a span a tracer reads from the spectral table: `extent` values from `offset`, none for
// an extent of 0. std::invalid_argument "<subject> reads past the spectral table", the subject followed by
// `index` where that is not negative ("material 3").
void require_in_table(const SceneDescription& scene, std::int64_t offset, std::int64_t extent, const char* subject,
                      std::int32_t index = -1) {
    if (span_in_table(offset, extent, static_cast<std::int64_t>(scene.spectral_params().size()))) return;
    std::string what = subject;
    if (index >= 0) what.append(" ").append(std::to_string(index));
    throw std::invalid_argument(what.append(" reads past the spectral table"));
}

// Calls check(id) for the material of each instance's mesh, as a walk over the instances would, but once per
// material (a run's checks cost what the scene's meshes, not its million instances, ask): a check that
// passes for one instance of a material passes for all. Where one fails, the instances are walked in turn, so
// that the error is the one the first failing instance gives.
template <class Check>
void check_instance_materials(const SceneDescription& scene, const Check& check) {
    // A mesh with a use count of 0 is left out, so its material is not checked and cannot stop a
    // run.
    const std::vector<std::uint64_t> uses = scene.mesh_uses();
    std::vector<std::int32_t> ids;
    for (std::size_t m = 0; m < uses.size(); ++m) {
        if (uses[m] > 0) ids.push_back(scene.meshes()[m].material_id);
    }
    // std::unique drops neighbouring duplicates only, hence the sort first: {3, 1, 3} becomes {1,
    // 3, 3} and then {1, 3}.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The ids run in ascending order here, so the first failure belongs to the smallest bad id,
    // not to the first bad instance. With instances of materials 7 and then 2, both bad, this loop
    // throws for 2 and the walk in the handler throws for 7, which is the error the caller sees.
    // The check must therefore give the same answer when it is called again for the same id.
    try {
        for (const std::int32_t id : ids) check(id);
    } catch (...) {
        for (const MeshInstance& instance : scene.instances()) check(scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id);
        // Reached only if the walk over the instances throws nothing; the first error is then
        // passed on rather than lost.
        throw;
    }
}

// The spectra of material `material_id` with `n_bands` bands, an id outside the material table excepted
// (a path ends there); thermal emission reads an emissivity per band at the offset, whatever the type.
void require_material_in_table(const SceneDescription& scene, std::int32_t material_id, std::int32_t n_bands,
                               bool thermal) {
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return;
    const SurfaceMaterial& m = materials[static_cast<std::size_t>(material_id)];
    // The extent depends on the type and can be 0, for a type whose spectra are not read. With an
    // extent above 0, a negative offset is refused as outside the table.
    std::int64_t extent = core::material_spectral_extent(m.type, n_bands);
    // Raises the extent to one value per band where the type asks for less: a type of extent 0 in
    // a thermal run of 4 bands still needs 4 values. The template argument is spelled out because
    // the two operands have different integer types.
    if (thermal) extent = std::max<std::int64_t>(extent, n_bands);
    require_in_table(scene, m.spectral_offset, extent, "material", material_id);
}

// Reflectances, transmittances and emissivities are fractions of the light or emission a surface can
// give; their sum is bounded by one up to float32 rounding of values a caller sums to exactly 1.
constexpr float kFractionSumSlack = 1e-6f;

// Gives the refusals that concern a single band a common beginning, "material 3, band 5: ...". It
// never returns, so callers need no branch after it.
[[noreturn]] void refuse_optics(std::int32_t material_id, std::int32_t band, const std::string& what) {
    throw std::invalid_argument("material " + std::to_string(material_id) + ", band " + std::to_string(band) + ": " +
                                what);
}

void require_fraction(std::int32_t material_id, std::int32_t band, const char* name, float value) {
    // The negated range also refuses NaN, which the opposite test (below 0 or above 1) would let
    // through. A single value gets no slack, unlike the sums, which are compared with
    // kFractionSumSlack added.
    if (!(value >= 0.0f && value <= 1.0f)) {
        refuse_optics(material_id, band, std::string(name) + " " + quoted_number(value) + " is outside [0, 1]");
    }
}

// A surface hit on a two-sided leaf scatters into the lobe that scalar_params[0] (reflection) and [1]
// (transmission) pick in proportion to their weights (sample_leaf_lobe): a lobe of weight 0, or both when
// their sum is below the sampler's floor, is never taken, and the light the leaf would send that way is lost.
void require_sampled_leaf_lobes(std::int32_t material_id, float weight_reflect, float weight_transmit,
                                const float* table, std::int32_t n_bands) {
    // Negated so that a NaN sum also counts as sampling no lobe.
    const bool none = !(weight_reflect + weight_transmit >= core::kMinLeafLobeWeightSum);
    const char* lobes[2] = {"reflection", "transmission"};
    const char* values[2] = {"reflectance", "transmittance"};
    // A weight of 0 alone is not an error. With weights [1, 0] the transmission lobe is never
    // taken, which matters only if the leaf transmits in some band; a leaf of transmittance 0
    // passes with these weights.
    const bool unsampled[2] = {none || weight_reflect == 0.0f, none || weight_transmit == 0.0f};
    for (std::int32_t b = 0; b < n_bands; ++b) {
        // The leaf's spectra are three consecutive rows of n_bands values: front reflectance, back
        // reflectance, transmittance. With 3 bands, band 1 reads entries 1, 4 and 7. The larger of
        // the two reflectances stands for the reflection lobe, since light lost on either face is
        // enough to refuse.
        const float lit[2] = {std::max(table[b], table[n_bands + b]), table[2 * n_bands + b]};
        for (int k = 0; k < 2; ++k) {
            // A lobe that carries no light in this band loses nothing. A NaN value is skipped here
            // as well and is refused by the range check that follows in require_material_optics.
            if (!unsampled[k] || !(lit[k] > 0.0f)) continue;
            const std::string head = "material " + std::to_string(material_id) + ": scalar_params";
            const std::string tail = std::string(", whose ") + values[k] + " is " + quoted_number(lit[k]) +
                                     " in band " + std::to_string(b) + ", so the light it " +
                                     (k == 0 ? "reflects" : "transmits") +
                                     " is lost; give the two-sided leaf sampling weights of reflection and "
                                     "transmission above 0 in scalar_params (e.g. [0.5, 0.5])";
            // With no lobe sampled the message quotes both weights, since their sum is what falls
            // short; otherwise it names the one weight that is 0.
            if (none) {
                throw std::invalid_argument(head + " [" + quoted_number(weight_reflect) + ", " +
                                            quoted_number(weight_transmit) +
                                            "] (none given reads as [0, 0]) sample no lobe of the leaf, not even its " +
                                            lobes[k] + tail);
            }
            throw std::invalid_argument(head + "[" + std::to_string(k) + "] = 0 never samples the leaf's " +
                                        lobes[k] + tail);
        }
    }
}

// The optics of one material whose spectra lie inside the table: a Lambertian surface reflects (in thermal
// mode: emits) a fraction; a two-sided leaf reflects and transmits fractions whose sum on either face is
// at most 1, and in thermal mode, where its emissivity is read from its front reflectance, emission,
// reflection and transmission of a face together cannot exceed 1 either.
void require_material_optics(const SceneDescription& scene, std::int32_t material_id, std::int32_t n_bands,
                             bool thermal, bool surface) {
    // Indexes without a test, so the caller must have screened material_id against the table, as
    // the check in require_physical_optics does.
    const SurfaceMaterial& m = scene.materials()[static_cast<std::size_t>(material_id)];
    const std::int64_t extent = core::material_spectral_extent(m.type, n_bands);
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    // Must come before the pointer below is formed and read. Spectra outside the table are passed
    // over without an error here, because the span checks are the ones that report them; a type of
    // extent 0 has no optics to judge.
    if (extent == 0 || !span_in_table(m.spectral_offset, extent, size)) return;
    const float* table = scene.spectral_params().data() + m.spectral_offset;
    // Skipped for a medium's leaves and for runs that sample no lobes, where weights of 0 lose no
    // light.
    if (surface && m.type == core::kMaterialDiffuseTransmitting) {
        require_sampled_leaf_lobes(material_id, m.params[0], m.params[1], table, n_bands);
    }
    for (std::int32_t b = 0; b < n_bands; ++b) {
        if (m.type == core::kMaterialDiffuse) {
            // The same values are read under either name and the same range holds, so only the
            // word in the message changes with the mode.
            require_fraction(material_id, b, thermal ? "emissivity" : "reflectance", table[b]);
        } else if (m.type == core::kMaterialDiffuseTransmitting) {
            const float front = table[b];
            const float back = table[n_bands + b];
            const float transmittance = table[2 * n_bands + b];
            require_fraction(material_id, b, "front reflectance", front);
            require_fraction(material_id, b, "back reflectance", back);
            require_fraction(material_id, b, "transmittance", transmittance);
            // Both faces share one transmittance, so the face with the larger reflectance gives
            // the larger sum and one test covers both. Front 0.4, back 0.5 and transmittance 0.55
            // add up to 1.05 and are refused.
            const float reflectance = std::max(front, back);
            if (reflectance + transmittance > 1.0f + kFractionSumSlack) {
                refuse_optics(material_id, b,
                              "a two-sided leaf's reflectance " + quoted_number(reflectance) +
                                  " and transmittance " + quoted_number(transmittance) + " add up to more than 1");
            }
            // The front reflectance counts twice, once as emissivity and once through the larger
            // reflectance. Front 0.4, back 0.3 and transmittance 0.3 pass the test above with 0.7,
            // but make 0.4 + 0.4 + 0.3 = 1.1 here and are refused in thermal mode.
            if (thermal && front + reflectance + transmittance > 1.0f + kFractionSumSlack) {
                refuse_optics(material_id, b,
                              "in thermal mode a two-sided leaf reads its emissivity from its front reflectance, and "
                              "emissivity " + quoted_number(front) + ", reflectance " +
                                  quoted_number(reflectance) + " and transmittance " +
                                  quoted_number(transmittance) +
                                  " add up to more than 1: give thermal leaves type 0 (emissivity at the offset)");
            }
        }
    }
}

using core::kMostTileCrossings;

// Refuses tiles whose count cannot carry `paths` `height` along `direction` (tile_crossings_needed): with the
// count needed, or, past kMostTileCrossings, saying that `source` lies too close to the horizon for a tiled run
// and what to do instead (`remedy`).
void require_crossings(const RepetitiveConfig& tiling, double height, core::Vec3 direction, const char* paths,
                       const char* way, const char* source, const char* remedy) {
    const std::int64_t needed = tile_crossings_needed(tiling, height, direction);
    // Tested before the configured count, because past this limit the advice to raise
    // num_repetitions would not help; the caller's remedy is given instead. A need of exactly
    // kMostTileCrossings still goes on to the test below.
    if (needed > kMostTileCrossings) {
        throw std::invalid_argument(std::string(source) + " lies too close to the horizon for a tiled run: " + paths +
                                    " would cross more than " + std::to_string(kMostTileCrossings) +
                                    " tile walls on their way " + way + "; " + remedy);
    }
    // Meeting the need exactly is enough: if 12 crossings are needed, 12 repetitions pass and 8
    // are refused with the 12 in the message.
    if (needed <= tiling.num_repetitions) return;
    throw std::invalid_argument("num_repetitions (" + std::to_string(tiling.num_repetitions) + ") must be at least " +
                                std::to_string(needed) + ": " + paths + " cross up to " + std::to_string(needed) +
                                " tile walls on their way " + way);
}

}  // namespace

// Judges the values of the spectra, not where they lie: a material whose span leaves the table
// passes here, so callers that need the span run a table check first. With samples_lobes false, a
// two-sided leaf's sampling weights are ignored while its fractions are still checked.
void require_physical_optics(const SceneDescription& scene, std::int32_t n_bands, bool thermal, bool samples_lobes) {
    const auto n_materials = scene.materials().size();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const bool has_media = scene.num_optical_turbid_media() > 0;
    // a surface samples its own lobes; a medium's leaves pick theirs from their optics
    auto check = [&](std::int32_t id, bool surface) {
        // Ids outside the material table are passed over, which also meets the precondition of
        // require_material_optics.
        if (id < 0 || static_cast<std::size_t>(id) >= n_materials) return;
        require_material_optics(scene, id, n_bands, thermal, surface && samples_lobes);
        if (thermal) require_emission_temperatures(scene, id);
    };
    // A material counts as a boundary only if the scene has media and the material's medium id is
    // 0 or more. In a scene without media the same material is shaded like any other, so its
    // optics are checked.
    check_instance_materials(scene, [&](std::int32_t id) {
        // a medium boundary is crossed, never shaded
        const bool boundary = has_media && id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() &&
                              medium_ids[static_cast<std::size_t>(id)] >= 0;
        if (!boundary) check(id, true);
    });
    // The leaves inside a medium go through the same range and temperature checks, but with
    // surface false, so their sampling weights are not looked at. A material used both on a shaded
    // mesh and in a medium is checked once for each role.
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) check(medium.material_id, false);
}

void require_leaf_path_spectra(const SceneDescription& scene, std::int32_t n_bands) {
    // An empty table passes whatever offsets the materials hold.
    if (scene.spectral_params().empty()) return;
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    check_instance_materials(scene, [&](std::int32_t id) {
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) return;  // absorbs everything
        // a medium boundary is crossed, never shaded
        if (static_cast<std::size_t>(id) < medium_ids.size() && medium_ids[static_cast<std::size_t>(id)] >= 0) return;
        const SurfaceMaterial& m = materials[static_cast<std::size_t>(id)];
        // A negative offset is passed over here, where require_material_in_table would refuse it
        // for a type that reads spectra.
        if (m.spectral_offset >= 0) {
            require_in_table(scene, m.spectral_offset, core::surface_optics_spectral_extent(m.type, n_bands),
                             "material", id);
        }
    });
}

// NaN is tested first to get a message of its own; the negated range below would refuse it too,
// but with the text about [0, 1]. Both 0 (sky alone) and 1 (sun alone) are allowed.
void require_sun_probability(float prob_sun) {
    if (std::isnan(prob_sun)) throw std::invalid_argument("prob_sun must be a number");
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f)) throw std::invalid_argument("prob_sun must be in [0, 1]");
}

// The count and each height are held to their own rules before the order is looked at, so a bad
// value is reported as such and not as a wrong order.
void require_rising_layer_heights(const std::vector<float>& layer_heights) {
    core::require_argument(core::Argument::layer_count, static_cast<double>(layer_heights.size()));
    for (const float height : layer_heights) core::require_argument(core::Argument::layer_height, height);
    for (std::size_t i = 1; i < layer_heights.size(); ++i) {
        // Equal neighbours are refused as well as falling ones: {0, 2, 2} fails at i = 2. Starting
        // at 1 leaves nothing to compare for a single height.
        if (!(layer_heights[i] > layer_heights[i - 1])) {
            throw std::invalid_argument("layer_heights must be strictly increasing");
        }
    }
}

namespace {

bool footprint_usable(ForwardFootprint f) {
    // A side must be finite and at least the smallest normalized float, about 1.18e-38. That
    // refuses 0, negative values, NaN, infinity and the subnormal values that a comparison with 0
    // alone would accept.
    const auto side = [](float e) { return std::isfinite(e) && e >= std::numeric_limits<float>::min(); };
    return side(f.x) && side(f.y);
}

}  // namespace

// Returns the footprint it has tested, so that the caller works with the same values and need not
// compute them again.
ForwardFootprint require_forward_footprint(const SceneDescription& scene) {
    const ForwardFootprint f = forward_footprint(scene);
    if (footprint_usable(f)) return f;
    throw std::invalid_argument("the forward run's footprint is " + quoted_number(f.x) + " x " + quoted_number(f.y) +
                                ": without periodic tiling its grid, albedo and BRF cover the sensor's orthographic "
                                "footprint [0, ortho_w] x [0, ortho_h] from the origin; call set_sensor with an "
                                "ortho_w and ortho_h that hold the scene, or set_repetitive for a periodic tile");
}

// Applies the same test as require_forward_footprint and differs in the message, which does not
// mention the sensor or the tiling.
ForwardFootprint require_flux_footprint(const SceneDescription& scene) {
    const ForwardFootprint f = forward_footprint(scene);
    if (!footprint_usable(f)) throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");
    return f;
}

void require_forward_repetitions(const SceneDescription& scene, float floor_z, float prob_sun) {
    const RepetitiveConfig& tiling = scene.repetitive();
    // Without periodic tiling there are no tile walls to cross, so the repetition count does not
    // matter.
    if (!core::tiles_periodically(tiling)) return;
    // Only the sun direction is filled in, as the sky plays no part here. When the sun can emit no
    // photon, for instance because prob_sun sends them all to the sky, its angle is no reason to
    // refuse the run.
    core::PhotonSource source;
    source.sun_direction = core::load_vec3(scene.emitter().direction);
    if (!core::sun_can_emit(source, prob_sun)) return;
    // Photons start above the measurement plane, not at the top of the scene, so the height to
    // cross runs from there down to floor_z. It is taken in double to keep the rounding of the two
    // float heights out of the difference.
    const double start = static_cast<double>(scene.measurement_plane_height()) + core::kSourceClearance;
    require_crossings(tiling, start - static_cast<double>(floor_z), source.sun_direction, "sun photons",
                      "down to the ground", "the sun",
                      "trace the sky alone (prob_sun=0), raise the sun, or leave the tiling off");
}

void require_brf_view_repetitions(const SceneDescription& scene, const float* directions, std::int32_t count,
                                  float floor_z, float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    // A null pointer means no views and passes. Otherwise directions must hold three floats for
    // each of the count views.
    if (!core::tiles_periodically(tiling) || directions == nullptr) return;
    const double height = static_cast<double>(top_z) - static_cast<double>(floor_z);
    for (std::int32_t k = 0; k < count; ++k) {
        // View k begins at float 3 * k, so view 2 is read from entries 6, 7 and 8. Each view is
        // tested on its own, and the first that needs too many crossings stops the run.
        const core::Vec3 view = core::load_vec3(directions + 3 * k);
        // views at or below the horizon receive nothing
        if (view.z > 0.0f) {
            require_crossings(tiling, height, view, "BRF view rays", "up from the ground to the top of the scene",
                              "a BRF view", "give views further from the horizon, or leave the tiling off");
        }
    }
}

// Takes the sun as an argument, so a direction other than the scene's emitter can be tested. These
// rays start on the ground and need to climb only to top_z, unlike the forward photons, which
// start above the measurement plane. A sun that is not above the horizon sends no ray, so it
// passes.
void require_sun_ray_repetitions(const SceneDescription& scene, core::Vec3 sun, float floor_z, float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!core::tiles_periodically(tiling) || !core::above_horizon(sun)) return;
    require_crossings(tiling, static_cast<double>(top_z) - static_cast<double>(floor_z), sun, "sun rays",
                      "up from the ground to the top of the scene", "the sun",
                      "run without it (no sun irradiance), raise it, or leave the tiling off");
}

void require_backward_repetitions(const SceneDescription& scene, const SensorConfig& sensor, float floor_z,
                                  float top_z) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!core::tiles_periodically(tiling)) return;
    // The rays of an orthographic camera are parallel, all along its local -z, so a single
    // direction stands for the whole image.
    if (sensor.type == core::kSensorOrthographic) {
        const core::Vec3 view = core::camera_direction_to_world(sensor.camera_to_world, core::Vec3{0.0f, 0.0f, -1.0f});
        const double height = static_cast<double>(top_z) - static_cast<double>(floor_z);
        // A camera that looks level or upwards sends no ray down to the ground, so there is no
        // descent to count.
        if (view.z < 0.0f) {
            require_crossings(tiling, height, view, "camera rays", "down to the ground", "the camera's view",
                              "look down more steeply, or leave the tiling off");
        }
    }
    // Sun rays belong to the optical mode; in the thermal and SIF-only modes a low sun must not
    // stop the run.
    if (scene.radiance_mode() == kRadianceOptical) {
        require_sun_ray_repetitions(scene, core::load_vec3(scene.emitter().direction), floor_z, top_z);
    }
}

// Finds the one sky description that applies and checks its span alone. An offset of 0 or more
// marks a sky as given, so 0 is a valid position and -1 means none.
void require_scene_sky_in_table(const SceneDescription& scene, std::int32_t n_bands) {
    if (n_bands < 1) return;
    const SkyConfig& sky = scene.sky();
    const std::int64_t bands = n_bands;
    std::int64_t offset = -1;  // no sky: reads nothing
    std::int64_t extent = 0;
    // The first offset that is given wins: the directional table, then the parametric sky, then
    // one value per band. Those further down are not checked even if they are set. The extent is
    // worked out in 64 bits, because the directional table takes many values per band.
    if (sky.directional_sky_offset >= 0) {
        offset = sky.directional_sky_offset;
        extent = core::kSkyTableBandStride * bands;
    } else if (sky.hw_sky_offset >= 0) {
        offset = sky.hw_sky_offset;
        extent = core::kParametricSkyCoefficients * bands;
    } else if (sky.sky_spectral_offset >= 0) {
        offset = sky.sky_spectral_offset;
        extent = bands;
    }
    require_in_table(scene, offset, extent, "scene sky");
}

void require_instance_materials(const SceneDescription& scene) {
    const auto n_materials = scene.materials().size();
    const std::vector<std::uint64_t> uses = scene.mesh_uses();
    bool known = true;  // per mesh, not per instance; the instance is sought only for the message
    // The loop ends at the first used mesh with an unknown material, since one is enough to start
    // the search below.
    for (std::size_t m = 0; m < uses.size() && known; ++m) {
        const std::int32_t id = scene.meshes()[m].material_id;
        // A mesh that no instance uses may keep an id outside the table.
        known = uses[m] == 0 || (id >= 0 && static_cast<std::size_t>(id) < n_materials);
    }
    if (known) return;
    const std::vector<MeshInstance>& instances = scene.instances();
    // Walks in instance order, so the message names the first instance at fault rather than a mesh
    // the caller may have placed many times.
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t id = scene.meshes()[static_cast<std::size_t>(instances[i].mesh_id)].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= n_materials) {
            throw std::invalid_argument("instance " + std::to_string(i) + " uses material " + std::to_string(id) +
                                        ", outside the " + std::to_string(n_materials) + " materials of the scene");
        }
    }
}

namespace {

// The bands of an image against what feeds them: in thermal mode one wavelength per band (extra ones would be
// dropped unseen, and a band without one would emit nothing: a wavelength left out of the list); in SIF-only
// mode, per-primitive SIF spectra of the image's band count (others emit nothing).
void require_image_bands(const SceneDescription& scene) {
    // A negative band count is raised to 0 before it is cast to std::size_t; -1 would otherwise
    // turn into a huge count in the comparison and the message.
    const std::int32_t bands = std::max(scene.n_bands(), 0);
    const std::size_t wavelengths = scene.band_wavelengths().size();
    // The counts must be equal, since too many wavelengths are as wrong as too few: 5 wavelengths
    // for 4 bands are refused, and so are 3.
    if (scene.radiance_mode() == kRadianceThermal && wavelengths != static_cast<std::size_t>(bands)) {
        throw std::invalid_argument("wavelengths: " + std::to_string(wavelengths) +
                                    " thermal wavelengths (set_thermal_mode) for an image of " +
                                    std::to_string(bands) + " bands (set_num_bands); give one wavelength per band");
    }
    // Having no primitive SIF spectra at all is allowed; only spectra that are given with another
    // band count are refused.
    if (scene.radiance_mode() == kRadianceSifOnly && !scene.primitive_sif_spectra().empty() &&
        scene.n_sif_bands() != bands) {
        throw std::invalid_argument("n_sif_bands: the primitive SIF spectra (set_primitive_sif_spectra) hold " +
                                    std::to_string(scene.n_sif_bands()) + " bands, the image " +
                                    std::to_string(bands) + " (set_num_bands), so no primitive would emit; give "
                                    "one value per band and primitive");
    }
}

}  // namespace

// The order matters. The band count is checked before it sizes any span, and the instance
// materials before the boundary test below, which casts an id to an unsigned index without testing
// its sign. The spans come next and the optics last.
void require_backward_spectra(const SceneDescription& scene) {
    const bool has_media = scene.num_optical_turbid_media() > 0;
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const std::int32_t bands = scene.n_bands();
    const bool thermal = scene.radiance_mode() == kRadianceThermal;
    require_band_count(bands);
    require_instance_materials(scene);
    require_image_bands(scene);
    check_instance_materials(scene, [&](std::int32_t id) {
        // a medium boundary is crossed, never shaded
        const bool boundary = has_media && static_cast<std::size_t>(id) < medium_ids.size() &&
                              medium_ids[static_cast<std::size_t>(id)] >= 0;
        // The spectra of a boundary material are not required here, since nothing shades it.
        // require_forward_spectra makes no such exception.
        if (!boundary) require_material_in_table(scene, id, bands, thermal);
    });
    // A medium's leaves name their material directly and no instance need use it, so the walk over
    // the instances would miss them.
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        require_material_in_table(scene, medium.material_id, bands, thermal);
    }
    const Emitter& sun = scene.emitter();
    // A direction of all zeros stands for no sun, and then no sun spectrum has to be given.
    const bool sun_shines = sun.direction[0] != 0.0f || sun.direction[1] != 0.0f || sun.direction[2] != 0.0f;
    if (scene.radiance_mode() == kRadianceOptical && sun_shines) {
        require_in_table(scene, sun.spectral_offset, bands, "sun spectrum");
    }
    // A SIF-only image does not need the sky, so a sky offset outside the table does not stop it.
    if (scene.radiance_mode() != kRadianceSifOnly) require_scene_sky_in_table(scene, bands);
    // Comes last because it passes over spectra outside the table, which the steps above have
    // already refused for the materials that are shaded.
    require_physical_optics(scene, bands, thermal);
}

void require_forward_spectra(const SceneDescription& scene, std::int32_t n_bands, float prob_sun) {
    require_sun_probability(prob_sun);
    require_instance_materials(scene);
    // Covers each material the instances use, boundary materials included, and never asks for the
    // thermal extent.
    check_instance_materials(scene, [&](std::int32_t id) { require_material_in_table(scene, id, n_bands, false); });
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        require_material_in_table(scene, medium.material_id, n_bands, false);
    }
    const Emitter& sun = scene.emitter();
    core::PhotonSource source;
    source.sun_direction = core::load_vec3(sun.direction);
    source.sky = scene.sky();
    // The checks above this line apply even to a run without bands; those below concern emitted
    // light, which needs at least one.
    if (n_bands < 1) return;  // nothing is emitted
    // The sun spectrum has to be there only if the sun can emit: with prob_sun 0 a scene may leave
    // it out. The span test is called directly to give the error its own wording.
    if (core::sun_can_emit(source, prob_sun) &&
        !span_in_table(sun.spectral_offset, n_bands, static_cast<std::int64_t>(scene.spectral_params().size()))) {
        throw std::invalid_argument("forward photon source: the sun spectrum lies outside the spectral table");
    }
    // With prob_sun 1 no photon is left for the sky, so its span is not checked.
    if (core::has_sky(source.sky) && prob_sun < 1.0f) require_scene_sky_in_table(scene, n_bands);
    require_physical_optics(scene, n_bands, false);
}

void require_traceable_scale(const SceneDescription& scene, const char* call) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<MeshInstance>& instances = scene.instances();
    constexpr double far = std::numeric_limits<double>::infinity();
    // Starts as an inverted box, lower corner at +infinity and upper corner at -infinity, so that
    // the first placed mesh replaces all six values. If nothing is placed it stays inverted, which
    // is how the test for no geometry recognises it.
    std::array<double, 6> whole{far, far, far, -far, -far, -far};
    // Checks one placed mesh and adds its box to the whole. An instance of -1 means the scene has
    // no instances, and the message then names the mesh alone.
    const auto take = [&](std::int64_t instance, std::size_t mesh, const float* transform) {
        // Passes over a mesh id outside the list. A negative id, cast to std::size_t by the
        // caller, becomes a huge value and is caught here too.
        if (mesh >= meshes.size()) return;
        const std::array<float, 6>& box = mesh_box(meshes[mesh]);
        const std::array<double, 6> placed = world_box(std::array<double, 6>{box[0], box[1], box[2], box[3], box[4], box[5]},
                                                       transform);
        // The largest absolute coordinate of the placed box. A small object far from the origin
        // counts as far out, whatever its own size.
        double reach = 0.0;
        for (int c = 0; c < 3; ++c) {
            whole[c] = lower_of(whole[c], placed[c]);
            whole[3 + c] = upper_of(whole[3 + c], placed[3 + c]);
            reach = std::max({reach, std::fabs(placed[c]), std::fabs(placed[3 + c])});
        }
        // A function rather than a string, so that the text is built only when an error is thrown
        // and not for each of the scene's instances.
        const auto which = [&] {
            return instance < 0 ? "mesh " + std::to_string(mesh)
                                : "instance " + std::to_string(instance) + " (mesh " + std::to_string(mesh) + ")";
        };
        // A product of three coordinates at the limit is (1e12)^3 = 1e36, below the float32
        // maximum of about 3.4e38; at 1e13 it would be 1e39 and overflow.
        if (reach > kLargestSceneCoordinate) {
            throw std::invalid_argument(std::string(call) + ": " + which() + " reaches coordinate " + quoted_number(reach) +
                                        " m, past 1e12 m: the single-precision ray-triangle tests multiply three "
                                        "coordinates, which overflow float32 further out; give the scene in larger "
                                        "units (kilometres for metres), or subtract a local origin if it lies far out");
        }
        // the instanced tracers invert the transform in single precision, through its determinant
        const double det = std::fabs(linear_determinant(transform));
        // The determinant grows with the cube of a uniform scale: 6.9e12 gives about 3.29e38 and
        // passes, 7e12 gives 3.43e38 and is refused. The absolute value holds mirrored transforms
        // to the same limit.
        if (det > static_cast<double>(std::numeric_limits<float>::max())) {
            throw std::invalid_argument(std::string(call) + ": " + which() + " is placed by a transform of determinant " +
                                        quoted_number(det) + ", past the largest float32 (a scale past about 7e12): "
                                        "the instanced tracers invert it in single precision; give the mesh's "
                                        "vertices the scale and the transform less");
        }
    };
    // A scene without instances is measured as if each mesh were placed once by the identity; with
    // instances, the meshes are measured only where they are placed.
    if (instances.empty()) {
        static constexpr float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        for (std::size_t m = 0; m < meshes.size(); ++m) take(-1, m, kIdentity);
    } else {
        for (std::size_t i = 0; i < instances.size(); ++i) {
            take(static_cast<std::int64_t>(i), static_cast<std::size_t>(instances[i].mesh_id), instances[i].transform);
        }
    }
    if (!(whole[3] >= whole[0])) return;  // no geometry
    double span = 0.0;
    // The largest side counts, so flat scenes pass: a ground of 10 m x 10 m with no height has a
    // span of 10.
    for (int c = 0; c < 3; ++c) span = std::max(span, whole[3 + c] - whole[c]);
    if (!(span < kSmallestSceneSpan)) return;
    throw std::invalid_argument(std::string(call) + ": the scene spans only " + quoted_number(span) +
                                " m (the largest side of its box), under 5 cm: a ray starts 1e-4 m off the surface "
                                "it leaves and passes over what lies within 1e-4 m of its start (5e-4 m at a tile "
                                "wall), which is not small against it; give the scene in smaller units "
                                "(millimetres for metres)");
}

// The scale is checked for all scenes, while the mesh checks that follow concern scenes with media
// only. For each boundary mesh they run from open edges to winding to the sign of the volume,
// because the sign tells inside from outside only on a closed surface wound one way throughout.
void require_buildable_scene(const SceneDescription& scene) {
    require_traceable_scale(scene, "build");
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    const std::vector<OpticalTurbidMedium>& media = scene.optical_turbid_media_table().media;
    if (media.empty()) return;
    // the sign of each mesh's transforms: instances, or the identity the build gives a scene without them
    std::vector<int> signs_seen(meshes.size(), 0);  // bit 0: a positive determinant, bit 1: a negative one
    if (scene.instances().empty()) {
        // The identity has determinant 1, so each mesh is marked as seen with a positive sign.
        std::fill(signs_seen.begin(), signs_seen.end(), 1);
    } else {
        for (const MeshInstance& instance : scene.instances()) {
            // A determinant of exactly 0 is counted with the positive ones. The bits are combined
            // over the instances, so a mesh placed both plainly and mirrored ends with 1 | 2 = 3.
            const int sign_bit = linear_determinant(instance.transform) < 0.0 ? 2 : 1;
            signs_seen[static_cast<std::size_t>(instance.mesh_id)] |= sign_bit;
        }
    }
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const std::int32_t id = meshes[m].material_id;
        // Leaves out meshes that are never placed and those whose material has no entry in the
        // medium table; neither bounds a medium in the scene.
        if (signs_seen[m] == 0 || id < 0 || static_cast<std::size_t>(id) >= medium_ids.size()) continue;
        const std::int32_t medium = medium_ids[static_cast<std::size_t>(id)];
        if (medium < 0) continue;
        // paths cross a boundary into the medium and out of it again: through a hole they would pass one
        // way only, and the medium would reach from the hole to wherever the path next meets the mesh
        const WeldedEdges edges = welded_edges(meshes[m]);
        // Open edges are reported before misoriented ones, so a mesh with both faults gets the
        // message about the hole first.
        if (const std::size_t open = edges.open; open > 0) {
            throw std::invalid_argument("mesh " + std::to_string(m) + " bounds optical turbid medium " +
                                        std::to_string(medium) + " but is not closed: " + std::to_string(open) +
                                        (open == 1 ? " edge has" : " edges have") +
                                        " no triangle on their other side (a face is missing); give add_mesh a "
                                        "closed surface (a box needs all six faces)");
        }
        // a face wound the other way from its neighbours puts the medium on both of its sides
        if (edges.misoriented > 0) {
            throw std::invalid_argument(
                "mesh " + std::to_string(m) + " bounds optical turbid medium " + std::to_string(medium) +
                " but its faces do not agree on inside and outside: along " + std::to_string(edges.misoriented) +
                (edges.misoriented == 1 ? " edge" : " edges") +
                " two neighbouring triangles run the same way (one is wound the other way); wind every triangle "
                "counter-clockwise seen from the same side of the surface");
        }
        const double volume6 = signed_volume6(meshes[m]);
        // A volume of 0, or one that is not finite, does not tell which way the faces point, so
        // the orientation is not judged.
        if (volume6 == 0.0 || !std::isfinite(volume6)) continue;
        // The medium id is used as an index without a test here, so material_medium_ids must name
        // existing media.
        const std::int32_t orientation = media[static_cast<std::size_t>(medium)].orientation;
        // Judges each sign the mesh was placed with. A mesh placed both plainly and mirrored
        // points outward in one case and inward in the other, so one of the two always disagrees
        // with the medium's single orientation and the scene is refused.
        for (const int sign : {1, -1}) {
            if ((signs_seen[m] & (sign > 0 ? 1 : 2)) == 0) continue;
            // A mirroring transform turns the faces around: a positive volume under a negative
            // determinant points inward. Orientation 1 asks for outward faces, any other value for
            // inward ones.
            const bool outward = (volume6 > 0.0) == (sign > 0);
            if (outward == (orientation == 1)) continue;
            throw std::invalid_argument(
                "mesh " + std::to_string(m) + " is a closed boundary of optical turbid medium " +
                std::to_string(medium) + " whose faces point " + (outward ? "outward" : "inward") +
                " (signed volume " + (outward ? "> 0" : "< 0") + "), against the medium's orientation " +
                std::to_string(orientation) + ": reverse the winding of its triangles or give orientation " +
                std::to_string(-orientation) + " in set_optical_turbid_media");
        }
    }
}

// Uses its own span rule rather than require_material_in_table, because a pulse reads
// num_wavelengths values per row while the rows stay as far apart as the scene's band count.
void require_lidar_spectra(const SceneDescription& scene, std::int32_t num_wavelengths) {
    const std::vector<SurfaceMaterial>& materials = scene.materials();
    const auto table_size = static_cast<std::int64_t>(scene.spectral_params().size());
    const std::int64_t bands = scene.n_bands();
    const auto require = [&](std::int32_t id) {
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) return;  // read as no material
        const SurfaceMaterial& m = materials[static_cast<std::size_t>(id)];
        // A negative offset reads nothing from the table, so it is accepted.
        if (m.spectral_offset < 0) return;
        // For a two-sided leaf the furthest row read is the back reflectance, which begins one
        // band count after the front. With offset 0, 10 bands and 4 wavelengths the reads end at 0
        // + 10 + 4 = 14, so a table of 14 values passes this test. Other types read the first row
        // alone.
        const std::int64_t back = m.type == core::kMaterialDiffuseTransmitting ? bands : 0;
        if (m.spectral_offset + back + num_wavelengths > table_size) {
            throw std::invalid_argument("LiDAR num_wavelengths reads past the spectral table for material " +
                                        std::to_string(id));
        }
    };
    // Walks the instances in turn, so the error names the material of the first instance that
    // fails. Boundary materials are included.
    for (const MeshInstance& instance : scene.instances()) {
        require(scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id);
    }
    for (const OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) require(medium.material_id);
    // the optics every other workflow is held to (a pulse returns what the surfaces reflect); it samples no
    // scattering lobe, so a leaf's sampling weights are not its concern
    require_physical_optics(scene, static_cast<std::int32_t>(bands), false, false);
}

// Describes one step of a build, chosen by `mesh`: the marker kWholeBuild gives the totals, an
// index below the mesh count gives that mesh, and any other value stands for the top-level
// structure. With 3 meshes, 0 to 2 name a mesh and 3 names the top level.
std::string build_step_text(const SceneDescription& scene, const char* backend, std::size_t mesh, const char* call) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::string build = std::string(backend) + ": " + call + " of ";
    // Tested before the index comparison, since the marker is not a mesh number and would
    // otherwise be described as a mesh or as the top level.
    if (mesh == kWholeBuild) {
        // Summed in 64 bits over the meshes as stored, so a mesh placed by many instances is
        // counted once.
        std::uint64_t triangles = 0;
        for (const HostMesh& m : meshes) triangles += m.triangles.size();
        return build + std::to_string(meshes.size()) + " meshes (" + std::to_string(triangles) + " triangles) in " +
               std::to_string(scene.instances().size()) + " instances";
    }
    if (mesh < meshes.size()) {
        return build + "mesh " + std::to_string(mesh) + " of " + std::to_string(meshes.size()) + " (" +
               std::to_string(meshes[mesh].triangles.size()) + " triangles, " +
               std::to_string(meshes[mesh].vertices.size()) + " vertices)";
    }
    return build + "the top-level structure over " + std::to_string(scene.instances().size()) + " instances";
}

// Puts the quantities that set the size of an image run into one phrase. The band count is printed
// as the scene holds it, with the singular for exactly 1.
std::string image_run_text(const char* call, const SceneDescription& scene, const SensorConfig& sensor,
                           std::int32_t spp) {
    const std::int32_t bands = scene.n_bands();
    return std::string(call) + " of a " + std::to_string(sensor.width) + " x " + std::to_string(sensor.height) +
           " image (" + std::to_string(bands) + (bands == 1 ? " band, " : " bands, ") + std::to_string(spp) +
           " samples per pixel, a spectral table of " + std::to_string(scene.spectral_params().size()) + " values)";
}

}  // namespace vorn::backend
