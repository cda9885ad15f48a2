/*
 * Couples leaf and surface temperatures with longwave exchange on the CPU by a damped fixed-point
 * iteration. A transport step writes the current temperatures into the scene, traces longwave to
 * the mesh primitives and then to the Turbid samples, and stores what each element absorbs. A
 * solve step turns that longwave into new sunlit and shaded temperatures and fluxes, which the
 * next transport step publishes. Both steps share one result object, so the absorbed longwave must
 * be current before the elements are solved. The scene's thermal overrides are changed during the
 * run and restored when it ends.
 */
#include "resident/joint_embree_solver.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

#include "core/leaf_physiology.h"
#include "core/thermal_override_restore.h"
#include "embree/embree_turbid_leaf_rrt.h"
#include "module/process_fixed_point.h"
#include "resident/joint_element_math.h"
#include "resident/joint_state_ids.h"
#include "resident/turbid_radiation_state.h"

namespace vorn::embree {

namespace {

// Emissivities of primitives and instances for which no element of the request supplies one.
constexpr float default_primitive_emissivity = 0.96f;
constexpr float default_instance_emissivity = 0.98f;

// Holds the working state of one solve. Scene, request and result are references, so all three
// must outlive it; the result doubles as the iteration's state, with its temperatures as input to
// each step.
class JointSolve {
public:
    JointSolve(EmbreeSceneManager& scene, const JointThermoPhysiologyRequest& request, JointThermoPhysiologyResult& result)
        : scene_(scene), r_(request), res_(result), n_(request.elements.count) {
        table_ = scene.description().build_primitive_table();
        areas_ = scene.description().get_primitive_areas();
        n_primitives_ = table_.size();
        n_instances_ = static_cast<std::uint64_t>(scene.description().num_instances());
        // A negative count would become a huge unsigned number and let every medium index pass,
        // hence the clamp to 0.
        n_media_ = static_cast<std::uint64_t>(std::max(scene.description().num_optical_turbid_media(), 0));
        // Starting from 0 makes the first physiology change large: a conductance of 0.2 against 0
        // gives a relative change of 1.
        prev_an_sunlit_.assign(n_, 0.0f);
        prev_gs_sunlit_.assign(n_, 0.0f);
        prev_an_shaded_.assign(n_, 0.0f);
        prev_gs_shaded_.assign(n_, 0.0f);
        for (std::uint64_t i = 0; i < n_; ++i) {
            // The first terrain element in request order is the one that publishes into the
            // terrain primitives; later ones are still solved and receive longwave.
            if (element(i).representation_code == joint_terrain && first_terrain_ < 0) {
                first_terrain_ = static_cast<std::int64_t>(i);
            }
            if (element(i).representation_code == joint_turbid_owner) turbid_elements_.push_back(i);
        }
    }

    // The two steps feed each other through res_: transport reads temperatures and writes absorbed
    // longwave, solve_elements does the reverse. Transport can be handed over twice because it
    // rebuilds sources and longwave from the current temperatures and accumulates nothing.
    FixedPointReport iterate() {
        return backend::run_damped_fixed_point(
            r_.max_iterations, r_.convergence_tolerance, r_.energy_tolerance, r_.physiology_tolerance,
            [&] { transport(); }, [&] { return solve_elements(); }, [&] { transport(); });
    }

private:
    const JointElement& element(std::uint64_t i) const { return r_.elements[i]; }

    std::uint64_t checked_instance(std::uint64_t j) const {
        const std::int32_t m = r_.transport_instance_ids[j];
        // The sign is tested before the cast, since -1 would turn into a very large unsigned
        // index.
        if (m < 0 || static_cast<std::uint64_t>(m) >= n_instances_) {
            throw std::invalid_argument("joint Turbid transport instance is outside the scene");
        }
        return static_cast<std::uint64_t>(m);
    }

    std::uint64_t checked_medium(std::uint64_t j) const {
        const std::int32_t m = r_.transport_medium_ids[j];
        if (m < 0 || static_cast<std::uint64_t>(m) >= n_media_) {
            throw std::invalid_argument("joint Turbid medium is outside the optical table");
        }
        return static_cast<std::uint64_t>(m);
    }

    // Every index a transport step uses, in the order the step would meet them, before any of it runs.
    void check_publish_indices() const {
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (element(j).representation_code == joint_mesh_primitive && element(j).local_index >= n_primitives_) {
                throw std::invalid_argument("joint Mesh primitive index is outside the scene");
            }
        }
        if (first_terrain_ >= 0) {
            for (const std::uint32_t k : r_.terrain_primitive_indices) {
                if (k >= n_primitives_) throw std::invalid_argument("joint terrain primitive index is outside the scene");
            }
        }
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (element(j).representation_code == joint_turbid_owner) checked_instance(j);
        }
    }

    // With half the leaf at 310 K and half at 290 K this gives about 300.50 K, where the linear
    // mean is 300 K.
    float published_temperature(std::uint64_t j) const {
        return joint_published_temperature(res_.sunlit_fraction[j], res_.temperature_sunlit[j], res_.temperature_shaded[j]);
    }

    // Rebuilds the complete source arrays from air temperature and default emissivities on each
    // call, then overwrites the entries that elements stand for. Nothing from an earlier iteration
    // can linger in an entry without an element.
    void publish_sources() {
        // Checking first means that a bad index throws before this step has changed the scene or
        // the result, and lets the loops below index freely.
        check_publish_indices();
        const float ta = r_.air_temperature;
        std::vector<float> temperatures(n_primitives_, ta);
        std::vector<float> emissivities(n_primitives_, default_primitive_emissivity);
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (element(j).representation_code != joint_mesh_primitive) continue;
            const std::uint32_t k = element(j).local_index;
            temperatures[k] = published_temperature(j);
            emissivities[k] = r_.emissivity[j];
        }
        if (first_terrain_ >= 0) {
            const auto t = static_cast<std::uint64_t>(first_terrain_);
            const float published = published_temperature(t);
            // Terrain is written after the mesh elements, so a primitive named by both ends up
            // with the terrain's temperature and emissivity.
            for (const std::uint32_t k : r_.terrain_primitive_indices) {
                temperatures[k] = published;
                emissivities[k] = r_.emissivity[t];
            }
        }
        std::vector<float> instance_temperatures(n_instances_, ta);
        std::vector<float> instance_emissivities(n_instances_, default_instance_emissivity);
        // Instances without a Turbid element count as fully sunlit with both halves at air
        // temperature.
        std::vector<float> sunlit(n_instances_, ta), shaded(n_instances_, ta), fraction(n_instances_, 1.0f);
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (element(j).representation_code != joint_turbid_owner) continue;
            const std::uint64_t m = checked_instance(j);
            // This is the linear blend of the halves, kept for the result. The scene gets the two
            // halves and their fraction instead, because emission follows the fourth power of
            // temperature.
            instance_temperatures[m] = res_.temperature[j];
            sunlit[m] = res_.temperature_sunlit[j];
            shaded[m] = res_.temperature_shaded[j];
            fraction[m] = res_.sunlit_fraction[j];
            instance_emissivities[m] = r_.emissivity[j];
        }
        scene_.description().set_primitive_temperatures(temperatures);
        scene_.description().set_primitive_emissivities(emissivities);
        scene_.description().set_instance_turbid_thermal_state(sunlit, shaded, fraction, instance_emissivities);
        // The moves must follow the setters, as a moved-from vector no longer holds its values.
        // The stored instance arrays are also what instance_radiance and trace read next.
        res_.primitive_temperatures = std::move(temperatures);
        res_.primitive_emissivities = std::move(emissivities);
        res_.instance_temperatures = std::move(instance_temperatures);
        res_.instance_emissivities = std::move(instance_emissivities);
    }

    // eps sigma T^4 / pi of the Turbid medium behind each instance, from the fourth-power mean temperature.
    std::vector<float> instance_radiance() const {
        // Sized from the published array, so publish_sources must have run: before that the array
        // is empty and any Turbid element would fail the range check. Instances without a Turbid
        // element keep radiance 0.
        std::vector<float> radiance(res_.instance_temperatures.size(), 0.0f);
        for (std::uint64_t j = 0; j < n_; ++j) {
            if (element(j).representation_code != joint_turbid_owner) continue;
            const std::int32_t m = r_.transport_instance_ids[j];
            if (m < 0 || static_cast<std::size_t>(m) >= radiance.size()) {
                throw std::invalid_argument("joint Turbid transport instance is outside the scene");
            }
            radiance[static_cast<std::size_t>(m)] = turbid::element_emitted_radiance(
                res_.instance_emissivities[static_cast<std::size_t>(m)], res_.sunlit_fraction[j],
                res_.temperature_sunlit[j], res_.temperature_shaded[j]);
        }
        return radiance;
    }

    // Gray-body media: reflectance = back reflectance = 1 - emissivity of the Turbid elements' media.
    void medium_tables(std::vector<float>& reflectance, std::vector<float>& transmittance,
                       const std::vector<std::uint64_t>& elements) const {
        // Media outside the given elements stay at reflectance 0. An emissivity of 0.98 gives a
        // reflectance of 0.02 with no transmittance, so absorbed and reflected parts add up to 1.
        // If two elements share a medium, the later one sets its value.
        reflectance.assign(n_media_, 0.0f);
        transmittance.assign(n_media_, 0.0f);
        for (const std::uint64_t j : elements) reflectance[checked_medium(j)] = 1.0f - r_.emissivity[j];
    }

    // Runs one thermal trace with a sample per entry of medium_ids. The request stores raw
    // pointers to the arguments, to r_ and to res_, so they must stay unchanged until the tracer
    // returns.
    TurbidLeafRrtResult trace(const std::vector<float>& positions, const std::vector<float>& normals,
                              const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
                              const std::vector<std::int32_t>& offsets, const std::vector<std::int32_t>& active_media,
                              const std::vector<std::int32_t>& active_instances, const std::vector<float>& reflectance,
                              const std::vector<float>& transmittance, const std::vector<float>& radiance) const {
        TurbidLeafRrtCpuRequest q;
        q.positions = positions.data();
        q.normals = normals.data();
        q.medium_ids = medium_ids.data();
        q.instance_ids = instance_ids.data();
        q.active_medium_offsets = offsets.data();
        q.active_medium_ids = active_media.data();
        q.active_instance_ids = active_instances.data();
        q.n_samples = static_cast<std::int32_t>(medium_ids.size());
        q.n_active = static_cast<std::int32_t>(active_media.size());
        q.n_bands = 1;
        q.rays_per_sample = r_.rays_per_element;
        q.max_depth = r_.max_depth;
        // The seed is the same in each iteration, so that changes between iterations come from the
        // temperatures and not from a new random draw.
        q.seed = 0;
        q.sky_diffuse_radiance = &r_.sky_lw_radiance;
        // The tables are empty when the scene has no optical media, and null is passed then. Front
        // and back share one table because the media reflect alike on both sides.
        q.medium_reflectance = reflectance.empty() ? nullptr : reflectance.data();
        q.medium_back_reflectance = reflectance.empty() ? nullptr : reflectance.data();
        q.medium_transmittance = transmittance.empty() ? nullptr : transmittance.data();
        q.thermal_mode = true;
        q.instance_lw_radiance = radiance.data();
        q.instance_emissivity = res_.instance_emissivities.data();
        TurbidLeafRrtResult traced = run_turbid_leaf_rrt_cpu(scene_, q);
        // The callers index both tallies by sample without further checks.
        if (traced.top.size() != medium_ids.size() || traced.bottom.size() != medium_ids.size()) {
            throw std::runtime_error("native Turbid leaf-RRT result shape mismatch");
        }
        return traced;
    }

    // Returns the longwave arriving on both faces of each scene primitive, not yet multiplied by
    // an emissivity. It covers all primitives, including those without an element, so that mesh
    // and terrain can both pick theirs by primitive index.
    std::vector<float> trace_mesh_longwave() const {
        const std::uint64_t p = n_primitives_;
        std::vector<float> positions(3 * p), normals(3 * p);
        for (std::uint64_t k = 0; k < p; ++k) {
            const PrimitiveRecord& t = table_[k];
            for (int c = 0; c < 3; ++c) {
                // The centroid is the ray origin. Floating-point sums depend on their order, so
                // reordering the vertices can shift the origin in its last bit.
                positions[3 * k + c] = (t.vertex1[c] + t.vertex0[c] + t.vertex2[c]) * 0.33333334f;
                normals[3 * k + c] = t.normal[c];
            }
        }
        // Mesh primitives belong to no medium or instance, hence the ids of -1. The p + 1 zero
        // offsets give each of them an empty list of active media.
        const std::vector<std::int32_t> none(p, -1), offsets(p + 1, 0), empty;
        std::vector<float> reflectance, transmittance;
        medium_tables(reflectance, transmittance, turbid_elements_);
        // The temporary from instance_radiance lives until this whole statement ends, which is
        // long enough for the pointer that trace puts into the request.
        const TurbidLeafRrtResult traced =
            trace(positions, normals, none, none, offsets, empty, empty, reflectance, transmittance, instance_radiance());
        std::vector<float> irradiance(p);
        for (std::uint64_t k = 0; k < p; ++k) irradiance[k] = traced.top[k] + traced.bottom[k];
        return irradiance;
    }

    // Traces each Turbid domain once, however many elements refer to it, and reduces its sample
    // tallies to one absorbed value per owner. Sources come from the last publish_sources call, so
    // the domains can be traced in any order.
    void trace_turbid_longwave() {
        std::unordered_set<std::uint64_t> seen;
        for (const std::uint64_t first : turbid_elements_) {
            const std::uint64_t domain_id = r_.domain_ids[first];
            // Insertion fails for a domain already handled by an earlier element, which covered
            // all its owners.
            if (!seen.insert(domain_id).second) continue;
            const turbid::TurbidDomain& domain = scene_.turbid_domains().domain_by_id(domain_id);
            turbid::require_domain_owner_offsets(domain);
            const turbid::TurbidSampleSet& set = domain.samples;
            const std::uint64_t owners = set.owners.size();
            // Maps owner index to request element, with -1 for an owner not yet claimed. The two
            // checks below make this a one-to-one match: no owner is claimed twice and none is
            // left over.
            std::vector<std::int64_t> element_of(owners, -1);
            for (const std::uint64_t j : turbid_elements_) {
                if (r_.domain_ids[j] != domain_id) continue;
                const std::uint32_t o = element(j).local_index;
                if (o >= owners || element_of[o] >= 0) {
                    throw std::invalid_argument("joint Turbid owner index is invalid or duplicated");
                }
                element_of[o] = static_cast<std::int64_t>(j);
            }
            for (const std::int64_t j : element_of) {
                if (j < 0) throw std::invalid_argument("joint request does not cover every resident Turbid owner");
            }
            const std::uint64_t s_count = set.samples.size();
            std::vector<float> positions, normals;
            positions.reserve(3 * s_count);
            normals.reserve(3 * s_count);
            std::vector<std::int32_t> medium_ids, instance_ids, offsets{0}, active_media, active_instances;
            std::vector<std::uint64_t> owner_elements;
            // Samples are appended in owner order, so position s in the trace arrays is sample s
            // of the domain only if the owners' ranges follow one another without gaps. The
            // reduction below relies on this.
            for (std::uint64_t o = 0; o < owners; ++o) {
                const auto j = static_cast<std::uint64_t>(element_of[o]);
                owner_elements.push_back(j);
                for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
                    positions.insert(positions.end(), set.samples[s].position, set.samples[s].position + 3);
                    normals.insert(normals.end(), set.samples[s].normal, set.samples[s].normal + 3);
                    medium_ids.push_back(r_.transport_medium_ids[j]);
                    instance_ids.push_back(r_.transport_instance_ids[j]);
                    // A sample starts inside its own medium, which is listed as active for it. Two
                    // samples in medium 5 give active media {5, 5} and offsets {0, 1, 2}.
                    if (r_.transport_medium_ids[j] >= 0) {
                        active_media.push_back(r_.transport_medium_ids[j]);
                        active_instances.push_back(r_.transport_instance_ids[j]);
                    }
                    // Pushed for each sample, even if it added no active medium, because the entry
                    // closes that sample's range.
                    offsets.push_back(static_cast<std::int32_t>(active_media.size()));
                }
            }
            std::vector<float> reflectance, transmittance;
            medium_tables(reflectance, transmittance, owner_elements);
            const TurbidLeafRrtResult traced = trace(positions, normals, medium_ids, instance_ids, offsets, active_media,
                                                     active_instances, reflectance, transmittance, instance_radiance());
            for (std::uint64_t o = 0; o < owners; ++o) {
                const std::uint64_t j = owner_elements[o];
                // Weighted mean over the owner's samples, summed in double to limit rounding. With
                // emissivity 0.98, weights 1 and 3 and two-sided longwave of 800 and 840, the mean
                // is 830 and the owner absorbs 813.4.
                double v = 0.0, w = 0.0;
                for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
                    const double weight = set.samples[s].weight;
                    v += weight * r_.emissivity[j] * (static_cast<double>(traced.top[s]) + traced.bottom[s]);
                    w += weight;
                }
                // An owner with no samples or zero total weight gets 0, avoiding a division by
                // zero.
                res_.absorbed_longwave[j] = w > 0.0 ? static_cast<float>(v / w) : 0.0f;
            }
        }
    }

    // Publishing comes first because both traces read its emissivities and radiances. Temperatures
    // do not change in between, so all elements see the same set of sources regardless of their
    // order.
    void transport() {
        publish_sources();
        const std::vector<float> irradiance = trace_mesh_longwave();
        for (std::uint64_t i = 0; i < n_; ++i) {
            const std::uint8_t code = element(i).representation_code;
            if (code == joint_mesh_primitive) {
                // local_index was checked against the primitive count in publish_sources, so it is
                // used directly here.
                res_.absorbed_longwave[i] = irradiance[element(i).local_index] * r_.emissivity[i];
            } else if (code == joint_terrain) {
                // Area-weighted mean over the terrain primitives: areas 1 and 3 with irradiance
                // 400 and 360 and emissivity 0.95 give (380 + 1026) / 4 = 351.5. An empty list or
                // zero area gives 0.
                double s = 0.0, w = 0.0;
                for (const std::uint32_t t : r_.terrain_primitive_indices) {
                    s += static_cast<double>(areas_[t] * r_.emissivity[i] * irradiance[t]);
                    w += areas_[t];
                }
                res_.absorbed_longwave[i] = w > 0.0 ? static_cast<float>(s / w) : 0.0f;
            }
        }
        trace_turbid_longwave();
    }

    // Gathers one element's parameters and solves one of its halves. Both halves use the element's
    // single absorbed longwave and differ in start temperature, shortwave, APAR and history.
    JointHalfResult solve_half(std::uint64_t i, float t0, float shortwave, float apar, float& prev_an, float& prev_gs) const {
        JointLeafParameters leaf{};
        leaf.farquhar = element(i).mode_code == joint_farquhar ? 1u : 0u;
        leaf.emissivity = r_.emissivity[i];
        leaf.sidedness = r_.sidedness[i];
        leaf.sensible_derivative = r_.sensible_derivative[i];
        leaf.latent_coefficient = r_.latent_coefficient[i];
        leaf.ground_heat = r_.ground_heat[i];
        leaf.leaf_width = r_.leaf_width[i];
        leaf.stomata_sides = r_.stomata_sides[i];
        leaf.vcmax25 = r_.vcmax25[i];
        leaf.jmax25 = r_.jmax25[i];
        leaf.rd25 = r_.rd25[i];
        leaf.ball_berry_slope = r_.ball_berry_slope[i];
        leaf.ball_berry_intercept = r_.ball_berry_intercept[i];
        leaf.quantum_yield = r_.quantum_yield[i];
        const JointMicroclimate air{r_.air_temperature, r_.co2,      r_.relative_humidity, r_.vapor_pressure,
                                    r_.pressure,        r_.wind_speed, r_.damping};
        // From t0 = 300 K, a solved 304 K and damping 0.5 return 302 K and a temperature change of
        // 2 K. The fluxes still belong to 304 K.
        const JointHalfResult h = solve_joint_half(leaf, air, res_.absorbed_longwave[i], t0, shortwave, apar, prev_an, prev_gs);
        // The history is replaced after the solve has compared against it. Other modes report no
        // assimilation or conductance, and their physiology change stays 0.
        if (leaf.farquhar != 0) {
            prev_an = h.an;
            prev_gs = h.gs;
        }
        return h;
    }

    // Updates the dynamic elements in place and returns the largest residuals with the elements
    // that caused them. An element reads only its own entries and the stored longwave, so the
    // result for one does not depend on another solved before it.
    FixedPointStep solve_elements() {
        FixedPointStep step;
        // Starts true so that a request without dynamic elements counts as converged; a single
        // unconverged half turns it false.
        step.converged = true;
        // Keeps a running maximum and its element. NaN is skipped, and on a tie the later element
        // wins: changes 0.2, 0.5, 0.5 name the third one.
        const auto track = [](float e, float& value, std::uint64_t& id, std::uint64_t stable_id) {
            if (std::isnan(e)) return;
            value = std::max(value, e);
            if (value == e) id = stable_id;
        };
        for (std::uint64_t i = 0; i < n_; ++i) {
            // An element that is not dynamic keeps its initial temperatures and zero turbulent and
            // radiative fluxes, but it still publishes as a longwave source and receives absorbed
            // longwave.
            if (element(i).dynamic == 0) continue;
            // Each half continues from its own last temperature, not from the blended one, so the
            // halves can drift apart as their shortwave differs.
            const JointHalfResult lit = solve_half(i, res_.temperature_sunlit[i], r_.absorbed_shortwave_sunlit[i],
                                                   r_.apar_sunlit[i], prev_an_sunlit_[i], prev_gs_sunlit_[i]);
            const JointHalfResult shade = solve_half(i, res_.temperature_shaded[i], r_.absorbed_shortwave_shaded[i],
                                                     r_.apar_shaded[i], prev_an_shaded_[i], prev_gs_shaded_[i]);
            res_.temperature_sunlit[i] = lit.temperature;
            res_.temperature_shaded[i] = shade.temperature;
            res_.an_sunlit[i] = lit.an;
            res_.an_shaded[i] = shade.an;
            res_.gs_sunlit[i] = lit.gs;
            res_.gs_shaded[i] = shade.gs;
            res_.net_radiation_sunlit[i] = lit.net_radiation;
            res_.net_radiation_shaded[i] = shade.net_radiation;
            res_.sensible_heat_sunlit[i] = lit.sensible_heat;
            res_.sensible_heat_shaded[i] = shade.sensible_heat;
            res_.latent_heat_sunlit[i] = lit.latent_heat;
            res_.latent_heat_shaded[i] = shade.latent_heat;
            const float p = res_.sunlit_fraction[i];
            // Note the argument order, shaded before sunlit. With p = 0.25, a shaded value of 8
            // and a sunlit value of 24 give 6 + 6 = 12.
            const auto blend = [p](float shaded, float sunlit) { return (1.0f - p) * shaded + p * sunlit; };
            res_.temperature[i] = blend(shade.temperature, lit.temperature);
            res_.an[i] = blend(shade.an, lit.an);
            res_.gs[i] = blend(shade.gs, lit.gs);
            res_.net_radiation[i] = blend(shade.net_radiation, lit.net_radiation);
            res_.sensible_heat[i] = blend(shade.sensible_heat, lit.sensible_heat);
            res_.latent_heat[i] = blend(shade.latent_heat, lit.latent_heat);
            const std::uint64_t id = element(i).stable_id;
            // The worse of the two halves represents the element, so a large change in a small
            // sunlit part is not averaged away.
            track(std::max(lit.temperature_change, shade.temperature_change), step.temperature_change,
                  step.temperature_change_element, id);
            track(std::max(lit.energy_residual, shade.energy_residual), step.energy_residual,
                  step.energy_residual_element, id);
            track(std::max(lit.physiology_change, shade.physiology_change), step.physiology_change,
                  step.physiology_change_element, id);
            step.converged = step.converged && lit.converged != 0 && shade.converged != 0;
        }
        return step;
    }

    EmbreeSceneManager& scene_;
    const JointThermoPhysiologyRequest& r_;
    JointThermoPhysiologyResult& res_;
    const std::uint64_t n_;
    std::vector<PrimitiveRecord> table_;
    std::vector<float> areas_;
    std::uint64_t n_primitives_ = 0;
    std::uint64_t n_instances_ = 0;
    std::uint64_t n_media_ = 0;
    std::int64_t first_terrain_ = -1;
    std::vector<std::uint64_t> turbid_elements_;  // request order
    // Kept per half because the result is overwritten in each step, and solve_half updates them
    // through references.
    std::vector<float> prev_an_sunlit_, prev_gs_sunlit_, prev_an_shaded_, prev_gs_shaded_;
};

}  // namespace

JointThermoPhysiologyResult run_joint_thermo_physiology(EmbreeSceneManager& scene,
                                                       const JointThermoPhysiologyRequest& request) {
    validate_joint_thermo_physiology_request(request);
    if (!scene.is_built()) {
        throw std::runtime_error("Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    }
    // The solve's overrides never outlive it.
    const backend::ThermalOverrideRestore saved(scene.description());
    const std::uint64_t n = request.elements.count;
    JointThermoPhysiologyResult result;
    result.sunlit_fraction = request.sunlit_fraction;
    // The iteration starts from these values, and elements that are not dynamic still have them at
    // the end.
    result.temperature_sunlit = request.initial_temperature_sunlit;
    result.temperature_shaded = request.initial_temperature_shaded;
    result.temperature = request.initial_temperature;
    for (std::vector<float>* v : {&result.an, &result.gs, &result.an_sunlit, &result.an_shaded, &result.gs_sunlit,
                                  &result.gs_shaded, &result.net_radiation_sunlit, &result.net_radiation_shaded,
                                  &result.sensible_heat_sunlit, &result.sensible_heat_shaded, &result.latent_heat_sunlit,
                                  &result.latent_heat_shaded, &result.absorbed_longwave, &result.net_radiation,
                                  &result.sensible_heat, &result.latent_heat}) {
        // The steps write by index, so each array needs its full length beforehand. Zero is also
        // what remains in the flux arrays of elements that are never solved.
        v->assign(n, 0.0f);
    }
    result.ground_heat = request.ground_heat;

    JointSolve solve(scene, request, result);
    result.report = solve.iterate();
    result.header[10] = 1;
    result.header[11] = 1;
    // Taken after the iteration has returned, so a solve that throws uses up no id.
    result.joint_state_id = take_joint_state_id();
    return result;
}

}  // namespace vorn::embree
