/*
 * Estimates the radiation reaching both sides of leaf sample points, per band, by tracing random
 * paths backward from them. The run function spreads the samples over a worker pool and shoots one
 * path per side for each ray, each path starting from a copy of the sample's list of active media.
 * A path alternates between collisions inside those media, crossings of their boundaries and hits
 * on surfaces, and toggles its list as it enters and leaves media. At each collision or surface
 * hit it adds sunlight found by a separate ray towards the sun, and on escape it adds the sky.
 * Absorption ends a path at random, so the contributions are summed without a path weight.
 */
#include "embree/turbid_leaf_rrt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/leaf_transport.h"
#include "core/materials.h"
#include "core/random_streams.h"
#include "core/sky.h"
#include "embree/element_rt.h"
#include "embree/element_scene_checks.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kDefaultLeafEmissivity = 0.98f;
constexpr float kStep = kPastSurface;  // also off the sample point
// The largest finite float: with no extinction, no finite hit distance lies beyond the collision.
constexpr float kNoCollision = 3.4028235e38f;

bool valid_instance(const EmbreeSceneManager& scene, std::int32_t instance) {
    return instance >= 0 && instance < scene.num_instances();
}

double escape_radiance(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuRequest& request, Vec3 direction,
                       std::int32_t band) {
    // The first source supplied wins: the directional table, then the diffuse value per band,
    // which ignores direction, then the scene's own sky.
    if (request.sky_directional_table != nullptr) {
        return lookup_sky_table(request.sky_directional_table, band * kSkyTableBandStride, direction, 0);
    }
    if (request.sky_diffuse_radiance != nullptr) return request.sky_diffuse_radiance[band];
    return sky_radiance(scene.sky(), scene.spectral_params().data(), direction, band);
}

// Single-scattered sun at an event with normal `normal` facing the arriving ray; `optics` are the leaf or
// surface optics the path uses there, after the thermal override.
float sun_term(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuRequest& request, Vec3 point, Vec3 normal,
               const SurfaceOptics& optics, const ActiveMediumList& list, Vec3 sun, std::int32_t band) {
    // The negated comparison also rejects NaN. This and the tests below return before the costly
    // ray towards the sun is traced.
    if (request.sun_irradiance == nullptr || !(request.sun_irradiance[band] > 0.0f)) return 0.0f;
    const float cosine = std::fabs(dot(normal, sun));
    if (!(cosine > 0.0f)) return 0.0f;
    // The signed cosine goes in here, as it tells which side of the normal the sun is on; the
    // irradiance uses its magnitude.
    const float f = sun_scatter_coefficient(dot(normal, sun), optics);
    if (!(f > 0.0f)) return 0.0f;
    const SunPathTransmittance t = sun_path_transmittance(scene, point + sun * kStep, sun, list, request, band);
    return scattered_sun_radiance(f, request.sun_irradiance[band], cosine, t.medium_transmittance,
                                  t.surface_transmittance);
}

}  // namespace

Vec3 sample_cosine_about_normal(Vec3 normal, Pcg32& rng) {
    // Drawn into named variables because C++ leaves the evaluation order of function arguments
    // open, and swapping the two numbers would change the results for a given seed.
    const float u_phi = rng.next_float();
    const float u_r = rng.next_float();
    return cosine_direction_about(normal, u_phi, u_r);
}

SurfaceOptics surface_optics(const EmbreeSceneManager& scene, std::int32_t material_id, std::int32_t band,
                             std::int32_t band_stride, bool back_face) {
    const SurfaceMaterial* material = material_or_null(scene, material_id);
    if (material == nullptr) return SurfaceOptics{};
    const std::vector<float>& table = scene.spectral_params();
    return material_surface_optics(material->type, material->spectral_offset, material->params[0],
                                   material->params[1], table.data(), static_cast<std::int64_t>(table.size()), band,
                                   band_stride, back_face);
}

// Follows a straight ray to the sun and keeps the loss in media apart from the loss at surfaces,
// since the direct entries of a run leave out the former. `list` is taken by value, so the
// crossings toggled here do not disturb the caller's path.
SunPathTransmittance sun_path_transmittance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction,
                                            ActiveMediumList list, const TurbidLeafRrtCpuRequest& request,
                                            std::int32_t band) {
    SunPathTransmittance result;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const HitRecord hit = closest_transport_hit(scene, origin, direction);
        if (!hit.hit) return result;
        if (list.count > 0) {
            // Attenuates the stretch up to this hit with the media active before it, so it has to
            // come before the toggle below. An extinction of 0.5 over 2 units of length gives
            // exp(-1), about 0.37.
            result.medium_transmittance *= std::exp(-active_medium_extinction(list, scene, direction) * hit.t);
            // Cuts off at an optical depth of about 13.8, since ln(1e6) = 13.8, to spare the
            // remaining steps.
            if (result.medium_transmittance < 1e-6f) {
                result.medium_transmittance = 0.0f;
                return result;
            }
        }
        const std::int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium >= 0) {
            // A crossing that the list cannot record leaves the media along the rest of the ray
            // unknown, so the ray counts as blocked.
            if (!toggle_active_medium(list, medium, hit.instance_id)) {
                result.medium_transmittance = 0.0f;
                result.surface_transmittance = 0.0f;
                return result;
            }
        } else {
            // Set before the transmittance is looked at, so an opaque surface counts as crossed
            // too.
            result.crossed_surface = true;
            const float tau =
                surface_optics(scene, hit.material_id, band, request.n_bands, hit.is_back_face != 0).transmittance;
            if (!(tau > 0.0f)) {
                result.surface_transmittance = 0.0f;
                return result;
            }
            result.surface_transmittance *= tau;
            if (result.surface_transmittance < 1e-6f) {
                result.surface_transmittance = 0.0f;
                return result;
            }
        }
        // Moves past the surface just hit; otherwise the next query could find it again.
        origin = load_vec3(hit.position) + direction * kStep;
    }
    // A ray still inside the scene after the last step counts as blocked.
    result.medium_transmittance = 0.0f;
    result.surface_transmittance = 0.0f;
    return result;
}

// Returns the radiance arriving at `origin` against `direction` for one random path. Each event
// adds its sun and emission in full, because the chance of the path getting there already carries
// the losses before it. `list` is changed along the way, so a caller that needs it again must pass
// a copy.
float turbid_leaf_path_radiance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction, ActiveMediumList& list,
                                std::int32_t band, const TurbidLeafRrtCpuRequest& request, Pcg32& rng) {
    float radiance = 0.0f;
    if (request.max_depth <= 0) return radiance;
    const Vec3 sun = normalize(load_vec3(request.sun_direction));
    const auto& media = scene.optical_turbid_media_table().media;
    const auto media_count = static_cast<std::int32_t>(media.size());
    const bool medium_optics = request.medium_reflectance != nullptr && request.medium_back_reflectance != nullptr &&
                               request.medium_transmittance != nullptr;

    // Boundary crossings use up steps as well as scattering. A path that runs out of steps returns
    // what it has gathered, without a sky term.
    for (std::int32_t step = 0; step < request.max_depth; ++step) {
        const HitRecord hit = closest_transport_hit(scene, origin, direction);
        const float t_hit = hit.hit ? hit.t : kNoDistance;
        float t_collision = kNoCollision;
        float sigma = 0.0f;
        if (list.count > 0) {
            const float u = rng.next_float();
            sigma = active_medium_extinction(list, scene, direction);
            if (sigma > 0.0f) t_collision = exponential_free_path(u, sigma);
        }

        // A collision counts if it comes before the next hit. Otherwise the drawn length is
        // dropped and a new one drawn after the hit, which leaves the statistics unchanged because
        // an exponential free path has no memory.
        if (list.count > 0 && t_hit > t_collision) {
            const float u_select = rng.next_float();
            float d[3];
            store_vec3(direction, d);
            // Chooses which of the overlapping media the ray collided in, given the same total
            // extinction that set the distance. The slot indexes the medium and instance lists
            // alike, keeping the pair together.
            const std::int32_t slot = backend::select_turbid_medium(media.data(), media_count, list.medium_ids,
                                                                    list.count, d, u_select, sigma);
            const std::int32_t q = list.medium_ids[slot];
            const std::int32_t j = list.instance_ids[slot];
            const Vec3 point = origin + direction * t_collision;
            Vec3 leaf = sample_leaf_normal_projected(media.at(static_cast<std::size_t>(q)), direction, rng);
            // A leaf normal pointing along the ray means the ray meets the leaf from behind. The
            // normal is turned to face the ray, and the flag remembers the side for the choice of
            // reflectance.
            const bool back = dot(direction, leaf) > 0.0f;
            if (back) leaf = -leaf;

            SurfaceOptics optics;
            if (q >= 0 && medium_optics) {
                // Bands lie next to each other within a medium: medium 2, band 1 of 4 is entry 9.
                const std::int64_t index = static_cast<std::int64_t>(q) * request.n_bands + band;
                optics = clamp_surface_optics((back ? request.medium_back_reflectance : request.medium_reflectance)[index],
                                              request.medium_transmittance[index]);
            }
            if (request.thermal_mode) {
                const bool valid = valid_instance(scene, j);
                const float emissivity =
                    request.instance_emissivity != nullptr && valid ? request.instance_emissivity[j] : kDefaultLeafEmissivity;
                // Replaces the optics chosen above, so the sun term and the scattering below both
                // work with the thermal values.
                optics = thermal_surface_optics(clamp_to(emissivity, 0.0f, 1.0f));
                if (request.instance_lw_radiance != nullptr && valid) radiance += request.instance_lw_radiance[j];
            }
            // Added before the scattering draw, so a path absorbed at this leaf still keeps the
            // sunlight of this event.
            radiance += sun_term(scene, request, point, leaf, optics, list, sun, band);

            // The draw decides the path's fate: 0 absorbs it, a positive side sends it back to
            // where it came from, a negative side lets it through the leaf.
            const std::int32_t side = scatter_event_side(optics, rng.next_float());
            if (side == 0) return radiance;
            direction = sample_cosine_about_normal(side > 0 ? leaf : -leaf, rng);
            origin = point + direction * kStep;
            continue;
        }

        if (!hit.hit) {
            radiance += static_cast<float>(escape_radiance(scene, request, direction, band));
            return radiance;
        }

        const Vec3 point = load_vec3(hit.position);
        const std::int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium >= 0) {
            // A medium boundary does not scatter: the path goes straight on with the changed list.
            // If the list cannot take the crossing, the path ends with what it has gathered.
            if (!toggle_active_medium(list, medium, hit.instance_id)) return radiance;
            origin = point + direction * kStep;
            continue;
        }

        // The hit normal already faces the arriving ray; the back-face flag picks the leaf side.
        const Vec3 normal = load_vec3(hit.normal);
        const bool back_face = hit.is_back_face != 0;
        SurfaceOptics optics = surface_optics(scene, hit.material_id, band, request.n_bands, back_face);
        if (request.thermal_mode) {
            const bool valid = valid_instance(scene, hit.instance_id);
            float emissivity = request.instance_emissivity != nullptr && valid
                                   ? request.instance_emissivity[hit.instance_id]
                                   : kDefaultLeafEmissivity;
            emissivity = clamp_to(emissivity, 0.0f, 1.0f);
            float emission =
                request.instance_lw_radiance != nullptr && valid ? request.instance_lw_radiance[hit.instance_id] : 0.0f;
            const auto g = static_cast<std::int64_t>(hit.global_primitive_id);
            const auto& temperatures = scene.primitive_temperatures();
            const auto& emissivities = scene.primitive_emissivities();
            // The instance's radiance takes precedence. Without a positive one, the emission comes
            // from the primitive's temperature, and the primitive's emissivity, where there is
            // one, also replaces the instance's for the scattering below.
            if (!(emission > 0.0f) && g >= 0 && g < static_cast<std::int64_t>(temperatures.size())) {
                if (g < static_cast<std::int64_t>(emissivities.size())) emissivity = emissivities[static_cast<std::size_t>(g)];
                emission = grey_body_radiance(emissivity, temperatures[static_cast<std::size_t>(g)]);
            }
            radiance += emission;
            optics = thermal_surface_optics(emissivity);
        }
        radiance += sun_term(scene, request, point, normal, optics, list, sun, band);

        const std::int32_t side = scatter_event_side(optics, rng.next_float());
        if (side == 0) return radiance;
        direction = sample_cosine_about_normal(side > 0 ? normal : -normal, rng);
        origin = point + direction * kStep;
    }
    return radiance;
}

TurbidLeafRrtResult run_turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuRequest& request) {
    TurbidLeafRrtResult result;
    const std::int32_t n_samples = request.n_samples;
    const std::int32_t n_bands = request.n_bands;
    if (n_samples < 1 || n_bands < 1) return result;
    const std::size_t samples = static_cast<std::size_t>(n_samples);
    const std::size_t tally = samples * static_cast<std::size_t>(n_bands);
    result.top.assign(tally, 0.0f);
    result.bottom.assign(tally, 0.0f);
    result.direct_top.assign(tally, 0.0f);
    result.direct_bottom.assign(tally, 0.0f);
    result.sunlit_probability.assign(samples, 0.0f);
    // With no rays the zeroed arrays go back at full size, before the scene is required to be
    // built.
    if (request.rays_per_sample <= 0) return result;
    require_built_scene(scene);
    // The scene's own sky is read when neither sky input is given, so its table is checked just in
    // that case, before any worker starts.
    if (request.sky_directional_table == nullptr && request.sky_diffuse_radiance == nullptr) {
        require_scene_sky_in_table(scene, n_bands);
    }

    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(0);
    const bool active_lists = request.active_medium_offsets != nullptr && request.active_medium_ids != nullptr &&
                              request.active_instance_ids != nullptr;
    const Vec3 sun = normalize(load_vec3(request.sun_direction));
    // Directions are drawn with density cosine / pi, so the mean radiance times pi is the
    // irradiance. A uniform radiance of 1 over 100 rays sums to 100 * pi / 100 = pi.
    const double scale = kPi / static_cast<double>(request.rays_per_sample);

    // A sample is handled whole by the worker that takes it, so its entries have one writer.
    pool.for_each_index(n_samples, [&](int worker, std::int64_t k) {
        const Vec3 x = load_vec3(request.positions + 3 * k);
        const Vec3 n = normalize(load_vec3(request.normals + 3 * k));
        const std::int32_t own_medium = request.medium_ids[k];
        const std::int32_t own_instance = request.instance_ids != nullptr ? request.instance_ids[k] : -1;

        ActiveMediumList initial;
        if (active_lists) {
            // The entries of sample k run from offsets[k] up to but not including offsets[k + 1],
            // so the offsets need n_samples + 1 values. Entries past the capacity of the list are
            // left out.
            for (std::int32_t a = request.active_medium_offsets[k];
                 a < request.active_medium_offsets[k + 1] && initial.count < backend::kMaxOverlappingMedia; ++a) {
                initial.medium_ids[initial.count] = request.active_medium_ids[a];
                initial.instance_ids[initial.count] = request.active_instance_ids[a];
                initial.path_lengths[initial.count] = 0.0f;
                ++initial.count;
            }
        }
        // The sample's own medium is a fallback for an empty list; adding it to a filled one could
        // toggle it off again.
        if (initial.count == 0 && own_medium >= 0) toggle_active_medium(initial, own_medium, own_instance);

        for (std::int32_t b = 0; b < n_bands; ++b) {
            double top = 0.0;
            double bottom = 0.0;
            // Results are grouped by band: with 100 samples, band 2 of sample 5 is entry 205.
            const std::size_t index = static_cast<std::size_t>(b) * samples + static_cast<std::size_t>(k);
            for (std::int32_t r = 0; r < request.rays_per_sample; ++r) {
                // One stream serves both sides: the bottom path continues where the top path
                // stopped, so changing the draws of the first also changes the second.
                Pcg32 rng = leaf_sample_stream(b, k, r, request.seed, worker);
                {
                    const Vec3 d = sample_cosine_about_normal(n, rng);
                    ActiveMediumList list = initial;
                    top += turbid_leaf_path_radiance(scene, x + d * kStep, d, list, b, request, rng) * scale;
                }
                {
                    const Vec3 d = sample_cosine_about_normal(-n, rng);
                    ActiveMediumList list = initial;
                    bottom += turbid_leaf_path_radiance(scene, x + d * kStep, d, list, b, request, rng) * scale;
                }
                // The direct beam has a fixed direction and needs no averaging, so it is traced
                // once per sample and band, on the first ray, and added without `scale`.
                if (r != 0 || request.sun_irradiance == nullptr || !(request.sun_irradiance[b] > 0.0f)) continue;
                const SunPathTransmittance t = sun_path_transmittance(scene, x + sun * kStep, sun, initial, request, b);
                const float c = dot(sun, n);
                const double irradiance =
                    static_cast<double>(std::fabs(c)) * request.sun_irradiance[b] * t.surface_transmittance;
                // The sign of the cosine picks the lit side. With c = -0.5, an irradiance of 800
                // and nothing in the way, 400 goes to the bottom.
                double& total = c >= 0.0f ? top : bottom;
                total += irradiance * t.medium_transmittance;
                // The direct entry holds the beam before the loss in media, unlike the total
                // above. Behind any surface, even a translucent one, it stays zero.
                if (!t.crossed_surface) {
                    (c >= 0.0f ? result.direct_top : result.direct_bottom)[index] = static_cast<float>(irradiance);
                }
                // Medium extinction does not depend on the band, so one band is enough. The value
                // stays zero when band 0 has no sun.
                if (b == 0) {
                    result.sunlit_probability[static_cast<std::size_t>(k)] =
                        t.crossed_surface ? 0.0f : t.medium_transmittance;
                }
            }
            // Summed in double and rounded once here, so that many small contributions are not
            // lost to float rounding.
            result.top[index] = static_cast<float>(top);
            result.bottom[index] = static_cast<float>(bottom);
        }
    });
    return result;
}

}  // namespace vorn::embree
