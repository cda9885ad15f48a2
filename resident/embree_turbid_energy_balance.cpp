/*
 * Solves leaf temperatures and longwave exchange together for one domain on the CPU, since each
 * leaf's temperature depends on the radiation of the others. The entry function checks its inputs,
 * copies the source state into a work object and hands a fixed-point driver three callbacks: a
 * longwave trace, a damped temperature update and a final pass. The trace turns the current
 * temperatures into absorbed longwave per sample, and the update turns that longwave into new
 * temperatures, so a trace must come before each update. The result is then assembled as a new
 * state, and the source stays unchanged.
 */
#include "resident/embree_turbid_energy_balance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/leaf_physiology.h"
#include "core/physical_constants.h"
#include "embree/embree_turbid_leaf_rrt.h"
#include "module/buffer_checks.h"
#include "module/process_fixed_point.h"
#include "resident/turbid_radiation_state.h"
#include "resident/turbid_resident_math.h"
#include "resident/turbid_sample_steps.h"

namespace vorn::embree {

namespace {

using turbid::TurbidStateField;

constexpr double inverse_pi = core::kInvPi;  // 1 / pi in single precision
// Holds for instances that no owner names; the constructor overwrites it with the owner's
// emissivity for the others.
constexpr float default_instance_emissivity = 0.98f;

// A sample's leaves (sunlit, shaded) as the last step left them.
struct SampleRecord {
    float temperature[2] = {0, 0};
    turbid::TurbidLeafFluxes fluxes[2] = {};
    // Written by each trace and read by the update and final passes, so it lags the temperatures
    // by one update until the final trace.
    float absorbed_longwave = 0;
    // One flag for both leaves; it stays 0 until a step finds both converged.
    std::uint8_t converged = 0;
};

// Working state of one solve. It keeps references to the scene, domain and contract, which must
// outlive it, but copies the columns it iterates on. The per-sample vectors share the domain's
// sample order, so index s means the same sample in all of them.
class TurbidEnergyBalanceWork {
public:
    // Builds the tracer's input tables once, as geometry and optics stay fixed over the
    // iterations, then copies the starting temperatures and shortwave. It indexes the contract's
    // owners by domain owner and walks the owner offsets, so both must have been checked by the
    // caller.
    TurbidEnergyBalanceWork(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                            const turbid::TurbidEnergyBalanceContract& contract, const turbid::TurbidState& source)
        : scene_(scene),
          domain_(domain),
          contract_(contract),
          set_(domain.samples),
          solve_{contract.air_temperature,  contract.vapor_pressure, contract.newton_max_iterations,
                 contract.newton_tolerance, contract.damping,        contract.convergence_tolerance} {
        const std::uint64_t n = set_.samples.size();
        const std::uint64_t n_media = static_cast<std::uint64_t>(scene.description().num_optical_turbid_media());
        n_instances_ = static_cast<std::uint64_t>(scene.description().num_instances());

        positions_.reserve(3 * n);
        normals_.reserve(3 * n);
        // Indexed by medium id. Transmittance keeps its zeros throughout, so leaves are opaque in
        // the thermal trace; a medium that no sample uses also keeps zero reflectance.
        reflectance_.assign(n_media, 0.0f);
        transmittance_.assign(n_media, 0.0f);
        std::vector<bool> filled(n_media, false);
        // Offsets give each sample a range in the active lists, with one more entry than there are
        // samples. For samples with media 2, one outside the table, and 0, the active ids are {2,
        // 0} and the offsets {0, 1, 1, 2}: the middle sample has an empty range.
        offsets_.push_back(0);
        for (std::uint64_t o = 0; o < set_.owners.size(); ++o) {
            const turbid::TurbidEnergyBalanceOwnerParameters& p = contract.owners.data[o];
            // A transport medium outside the scene's table has no optics to trace with: its samples get
            // no active medium rather than an index past the medium tables.
            const bool resident = p.transport_medium_id >= 0 && static_cast<std::uint64_t>(p.transport_medium_id) < n_media;
            for (std::uint64_t s = set_.owner_offsets[o]; s < set_.owner_offsets[o + 1]; ++s) {
                const turbid::TurbidLeafAreaSample& sample = set_.samples[s];
                positions_.insert(positions_.end(), sample.position, sample.position + 3);
                normals_.insert(normals_.end(), sample.normal, sample.normal + 3);
                medium_ids_.push_back(resident ? p.transport_medium_id : -1);
                instance_ids_.push_back(p.transport_instance_id);
                if (resident) {
                    active_medium_ids_.push_back(p.transport_medium_id);
                    active_instance_ids_.push_back(p.transport_instance_id);
                    const auto m = static_cast<std::size_t>(p.transport_medium_id);
                    // Owners may share a medium, but the table has one slot for each: the first
                    // owner with samples sets it. Emissivity 0.96 gives a reflectance of 0.04, and
                    // a later owner of the same medium does not change it.
                    if (!filled[m]) {
                        reflectance_[m] = 1.0f - p.emissivity;
                        filled[m] = true;
                    }
                }
                // Pushed for non-resident samples too, because the tracer needs a closing offset
                // for each sample.
                offsets_.push_back(static_cast<std::int32_t>(active_medium_ids_.size()));
                owner_of_sample_.push_back(static_cast<std::uint32_t>(o));
            }
        }

        instance_emissivity_.assign(n_instances_, default_instance_emissivity);
        // Here the last owner naming an instance wins, in the same order as the radiance writes in
        // trace_longwave, so an instance's emissivity and radiance come from the same owner.
        for (std::uint64_t o = 0; o < set_.owners.size(); ++o) {
            const std::int32_t i = contract.owners.data[o].transport_instance_id;
            if (valid_instance(i)) instance_emissivity_[static_cast<std::size_t>(i)] = contract.owners.data[o].emissivity;
        }
        // Starting radiance of each instance, from the air temperature; those named by no owner
        // keep it for the whole solve. At 300 K the fourth power is 8.1e9, which gives about 450.1
        // before and 143.3 after the division by pi.
        const double ta = contract.air_temperature;
        instance_radiance_.assign(n_instances_,
                                  static_cast<float>(ta * ta * ta * ta * 5.55696693062e-8 * inverse_pi));

        if (source.device_resident) {
            throw std::runtime_error(
                "Device-authoritative TurbidState requires a backend-resident energy-balance driver. No host sample "
                "download or fallback was performed.");
        }
        // State and domain are matched by position alone, so the counts must agree before any
        // column is indexed by s.
        if (source.sample_ids.size() != n || source.p_sun.size() != n) {
            throw std::invalid_argument("Turbid energy-balance state shape mismatch");
        }
        source.sunlit.validate(n);
        source.shaded.validate(n);
        // Copies, because the updates overwrite the temperatures in place while the source is
        // still needed unchanged by assemble.
        temperature_sunlit_ = source.sunlit.column(TurbidStateField::temperature);
        temperature_shaded_ = source.shaded.column(TurbidStateField::temperature);
        p_sun_ = source.p_sun;
        shortwave_sunlit_ = source.sunlit.column(TurbidStateField::absorbed_sw_direct);
        shortwave_shaded_ = source.shaded.column(TurbidStateField::absorbed_sw_direct);
        records_.assign(n, SampleRecord{});
        top_.assign(n, 0.0f);
        bottom_.assign(n, 0.0f);
    }

    // Refreshes each owner's emitted radiance from the current temperatures, traces once and
    // stores the absorbed longwave per sample. Between passes only the instance radiances in the
    // request change. Inactive owners are not skipped: their leaves still emit to the others.
    void trace_longwave() {
        for (std::uint64_t o = 0; o < set_.owners.size(); ++o) {
            const turbid::TurbidEnergyBalanceOwnerParameters& p = contract_.owners.data[o];
            turbid::OwnerEmission emission;
            for (std::uint64_t s = set_.owner_offsets[o]; s < set_.owner_offsets[o + 1]; ++s) {
                turbid::add_owner_emission(emission, p.emissivity, set_.samples[s].weight, p_sun_[s],
                                           temperature_sunlit_[s], temperature_shaded_[s]);
            }
            const float radiance = turbid::owner_emitted_radiance(emission);
            if (valid_instance(p.transport_instance_id)) {
                instance_radiance_[static_cast<std::size_t>(p.transport_instance_id)] = radiance;
            }
        }
        // The request holds raw pointers into the members and to the local sky value, so these
        // must stay in place until the tracer returns.
        TurbidLeafRrtCpuRequest request;
        request.positions = positions_.data();
        request.normals = normals_.data();
        request.medium_ids = medium_ids_.data();
        request.instance_ids = instance_ids_.data();
        request.active_medium_offsets = offsets_.data();
        request.active_medium_ids = active_medium_ids_.data();
        request.active_instance_ids = active_instance_ids_.data();
        request.n_samples = static_cast<std::int32_t>(set_.samples.size());
        // A sample adds at most one active medium, so this count cannot exceed the sample count
        // and the entry function's limit on samples covers both casts.
        request.n_active = static_cast<std::int32_t>(active_medium_ids_.size());
        request.n_bands = 1;
        request.rays_per_sample = static_cast<std::int32_t>(contract_.rays_per_sample);
        request.max_depth = static_cast<std::int32_t>(contract_.max_depth);
        request.seed = 0;
        const float sky = contract_.sky_lw_radiance;
        request.sky_diffuse_radiance = &sky;
        request.medium_reflectance = reflectance_.data();
        // The same table serves both faces, so a leaf reflects longwave alike from above and
        // below.
        request.medium_back_reflectance = reflectance_.data();
        request.medium_transmittance = transmittance_.data();
        request.thermal_mode = true;
        request.instance_lw_radiance = instance_radiance_.data();
        request.instance_emissivity = instance_emissivity_.data();
        const TurbidLeafRrtResult traced = run_turbid_leaf_rrt_cpu(scene_, request);
        const std::uint64_t n = set_.samples.size();
        if (traced.top.size() != n || traced.bottom.size() != n) {
            throw std::runtime_error("native Turbid leaf-RRT result shape mismatch");
        }
        top_ = traced.top;
        bottom_ = traced.bottom;
        for (std::uint64_t s = 0; s < n; ++s) {
            // Only the emissivity's share of the incoming longwave is absorbed, the rest being
            // reflected: 200 from the top and 250 from the bottom at emissivity 0.98 give 441.
            records_[s].absorbed_longwave = (top_[s] + bottom_[s]) * owner(s).emissivity;
        }
    }

    // Moves both leaves of each sample by one damped step, using the longwave of the last trace.
    // Samples do not see each other's new temperatures until the next trace, so their order does
    // not matter. The step reports the largest change and converges only if every sample does;
    // with no samples it counts as converged.
    FixedPointStep update_temperatures() {
        FixedPointStep step;
        step.converged = true;
        for (std::uint64_t s = 0; s < set_.samples.size(); ++s) {
            SampleRecord& r = records_[s];
            const float temperature[2] = {temperature_sunlit_[s], temperature_shaded_[s]};
            const float shortwave[2] = {shortwave_sunlit_[s], shortwave_shaded_[s]};
            const turbid::TurbidEnergyBalanceUpdate u =
                turbid::turbid_energy_balance_update(owner(s), solve_, r.absorbed_longwave, temperature, shortwave);
            // Written twice: the column feeds the next trace and update, the record feeds the
            // assembled output.
            temperature_sunlit_[s] = r.temperature[turbid::kTurbidSunlitLeaf] = u.temperature[turbid::kTurbidSunlitLeaf];
            temperature_shaded_[s] = r.temperature[turbid::kTurbidShadedLeaf] = u.temperature[turbid::kTurbidShadedLeaf];
            r.fluxes[turbid::kTurbidSunlitLeaf] = u.fluxes[turbid::kTurbidSunlitLeaf];
            r.fluxes[turbid::kTurbidShadedLeaf] = u.fluxes[turbid::kTurbidShadedLeaf];
            r.converged = u.converged ? 1 : 0;
            // An inactive owner's sample changes by 0 and counts as converged.
            step.temperature_change = std::max(step.temperature_change, u.change);
            if (r.converged == 0) step.converged = false;
        }
        return step;
    }

    // Brings longwave and fluxes in line with the last temperatures, which an update has moved
    // since the previous trace. The temperatures themselves are not changed here.
    void finalize() {
        trace_longwave();
        for (std::uint64_t s = 0; s < set_.samples.size(); ++s) {
            const turbid::TurbidEnergyBalanceOwnerParameters& p = owner(s);
            // An inactive owner's sample keeps the temperatures, fluxes and flag of its last
            // update; only its absorbed longwave is new.
            if (p.active == 0) continue;
            SampleRecord& r = records_[s];
            const physiology::LeafEnergyBalanceInput lit_in = turbid::turbid_energy_balance_input(
                p, solve_, temperature_sunlit_[s], shortwave_sunlit_[s], r.absorbed_longwave);
            const physiology::LeafEnergyBalanceInput shade_in = turbid::turbid_energy_balance_input(
                p, solve_, temperature_shaded_[s], shortwave_shaded_[s], r.absorbed_longwave);
            // These solves serve only for their convergence flags. The fluxes below are evaluated
            // at the stored temperatures, not at the solver's result, so that temperature and
            // fluxes in the output belong together.
            const auto lit = physiology::solve_leaf_energy_balance_from_any_start(lit_in);
            const auto shade = physiology::solve_leaf_energy_balance_from_any_start(shade_in);
            r.temperature[turbid::kTurbidSunlitLeaf] = temperature_sunlit_[s];
            r.temperature[turbid::kTurbidShadedLeaf] = temperature_shaded_[s];
            r.fluxes[turbid::kTurbidSunlitLeaf] = turbid::turbid_leaf_fluxes(lit_in, temperature_sunlit_[s]);
            r.fluxes[turbid::kTurbidShadedLeaf] = turbid::turbid_leaf_fluxes(shade_in, temperature_shaded_[s]);
            r.converged = (lit.converged != 0 && shade.converged != 0) ? 1 : 0;
        }
    }

    // Builds the energy-balance state from the records and the source tables. It takes the same
    // source that the constructor read, and must run after the last pass has filled the records.
    turbid::TurbidStateData assemble(const turbid::TurbidState& source) const {
        const std::uint64_t n = set_.samples.size();
        turbid::validate_energy_balance_contract(contract_, domain_.definition.descriptor);
        if (source.sample_ids.size() != n || shortwave_sunlit_.size() != n || shortwave_shaded_.size() != n ||
            records_.size() != n) {
            throw std::invalid_argument("Turbid energy-balance state shape mismatch");
        }
        turbid::TurbidStateData data;
        data.stage = turbid::TurbidWorkflowStage::energy_balance;
        data.workflow_revision = contract_.workflow_revision;
        data.p_sun = source.p_sun;
        data.sunlit = turbid::TurbidStateTable(n);
        data.shaded = turbid::TurbidStateTable(n);
        const turbid::TurbidStateTables<const turbid::TurbidStateTable> from{&source.sunlit, &source.shaded};
        const turbid::TurbidStateTables<turbid::TurbidStateTable> to{&data.sunlit, &data.shaded};
        for (std::uint64_t s = 0; s < n; ++s) {
            const SampleRecord& r = records_[s];
            turbid::store_turbid_energy_balance_sample(from, to, s, r.absorbed_longwave, r.temperature, r.fluxes);
            // The flag covers the sample as a whole, so both leaves receive the same value even if
            // only one failed to converge.
            data.sunlit.converged[s] = r.converged;
            data.shaded.converged[s] = r.converged;
        }
        data.sunlit.validate(n);
        data.shaded.validate(n);
        return data;
    }

private:
    // The sign is tested before the cast, since a negative id would otherwise become a huge
    // unsigned index.
    bool valid_instance(std::int32_t i) const { return i >= 0 && static_cast<std::uint64_t>(i) < n_instances_; }

    const turbid::TurbidEnergyBalanceOwnerParameters& owner(std::uint64_t s) const {
        return contract_.owners.data[owner_of_sample_[s]];
    }

    const EmbreeSceneManager& scene_;
    const turbid::TurbidDomain& domain_;
    const turbid::TurbidEnergyBalanceContract& contract_;
    const turbid::TurbidSampleSet& set_;
    const turbid::TurbidEnergyBalanceSolve solve_;
    std::uint64_t n_instances_ = 0;
    std::vector<float> positions_, normals_;
    std::vector<std::int32_t> medium_ids_, instance_ids_, offsets_, active_medium_ids_, active_instance_ids_;
    std::vector<std::uint32_t> owner_of_sample_;
    std::vector<float> reflectance_, transmittance_;
    std::vector<float> instance_emissivity_, instance_radiance_;
    std::vector<float> temperature_sunlit_, temperature_shaded_, p_sun_, shortwave_sunlit_, shortwave_shaded_;
    std::vector<float> top_, bottom_;
    std::vector<SampleRecord> records_;
};

}  // namespace

// Checks everything the work object relies on before building it, and throws rather than return a
// partial result. The returned data is new; scene, domain, contract and source are only read.
turbid::TurbidStateData run_turbid_energy_balance(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidState& source_state) {
    turbid::validate_energy_balance_contract(contract, domain.definition.descriptor);
    if (!scene.is_built() || scene.description().num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "Embree Turbid energy balance requires a built optical scene. No fallback was performed.");
    }
    require_device_index(domain.samples.samples.size(), "Turbid energy-balance sample");
    require_device_index(domain.samples.owners.size(), "Turbid energy-balance owner");
    // The tracer counts rays and bounces in signed 32 bits: larger budgets would wrap to nothing traced.
    require_device_index(contract.rays_per_sample, "Turbid energy-balance rays per sample");
    require_device_index(contract.max_depth, "Turbid energy-balance depth");
    turbid::require_domain_owner_offsets(domain);
    // Owner parameters are looked up by domain owner index, so a differing count would pair
    // samples with the wrong owner or read past the end.
    if (domain.samples.owners.size() != contract.owner_count) {
        throw std::invalid_argument("TurbidEnergyBalance owners must match domain components");
    }
    TurbidEnergyBalanceWork work(scene, domain, contract, source_state);
    // Clamped before the cast to signed: a budget of 4294967295 becomes 2147483647 instead of
    // wrapping to -1.
    const auto max_iterations = static_cast<std::int32_t>(
        std::min<std::uint32_t>(contract.max_iterations, std::numeric_limits<std::int32_t>::max()));
    // Only the temperature change decides; the energy and physiology residuals of these steps are 0.
    backend::run_damped_fixed_point(
        max_iterations, contract.convergence_tolerance, 0.0f, 0.0f, [&] { work.trace_longwave(); },
        [&] { return work.update_temperatures(); }, [&] { work.finalize(); });
    return work.assemble(source_state);
}

}  // namespace vorn::embree
