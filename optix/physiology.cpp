// The host plans of the physiology unit: which request array goes to which workspace slot, the kernel
// records over the slots and the checks made before any device work.
#include "optix/physiology.h"

#include <stdexcept>

namespace vorn::optix {

// Slots 0, 1, 14 and 15 get a source on every run, slots 2 to 9 and 16 to 23 only on the first.
// Slots 10 to 13 and 24 to 27 are outputs and stay null here.
std::array<const float*, PhysiologyWorkspace::kSlots> physiology_slot_sources(const PhysiologyRequest& r,
                                                                            bool first_run, const float* zeros) {
    std::array<const float*, PhysiologyWorkspace::kSlots> sources{};
    sources[0] = r.apar.data;
    sources[1] = r.temperature.data;
    const bool dynamic = r.dynamic_energy_balance;
    if (first_run) {
        // The order is a contract with physiology_kernel_request: entry k lands in slot 2 + k, so
        // co2 is slot 2 and quantum_yield slot 9. Reordering one side alone would swap inputs
        // without a compile error.
        const float* const constants[8] = {r.co2.data,     r.relative_humidity.data,    r.vcmax25.data,
                                           r.jmax25.data,  r.rd25.data,                 r.ball_berry_slope.data,
                                           r.ball_berry_intercept.data, r.quantum_yield.data};
        for (std::size_t k = 0; k < 8; ++k) sources[2 + k] = constants[k];
        const float* const climate[8] = {r.air_temperature.data, r.vapor_pressure.data, r.pressure.data,
                                         r.wind.data,            r.emissivity.data,     r.sidedness.data,
                                         r.leaf_width.data,      r.stomata_sides.data};
        // Entry k goes to slot 16 + k, so wind, at k = 3, is slot 19. Without the dynamic balance
        // all eight slots share the one zeros array, which must be long enough for any of them.
        for (std::size_t k = 0; k < 8; ++k) sources[16 + k] = dynamic ? climate[k] : zeros;
    }
    sources[14] = dynamic ? r.absorbed_shortwave.data : zeros;
    sources[15] = dynamic ? r.absorbed_longwave.data : zeros;
    return sources;
}

// The slot numbers mirror physiology_slot_sources and the output list below; a change to the
// layout has to be made in all three.
DevicePhysiologyRequest physiology_kernel_request(const PhysiologyRequest& r, float* const* slots) {
    DevicePhysiologyRequest d{};
    d.n_elements = r.n_elements;
    d.n_bands = r.n_bands;
    d.apar = slots[0];
    d.temperature = slots[1];
    d.co2 = slots[2];
    d.relative_humidity = slots[3];
    d.vcmax25 = slots[4];
    d.jmax25 = slots[5];
    d.rd25 = slots[6];
    d.ball_berry_slope = slots[7];
    d.ball_berry_intercept = slots[8];
    d.quantum_yield = slots[9];
    d.dynamic_energy_balance = r.dynamic_energy_balance ? 1u : 0u;
    d.solve_leaf_temperature = r.solve_leaf_temperature ? 1u : 0u;
    d.absorbed_shortwave = slots[14];
    d.absorbed_longwave = slots[15];
    d.air_temperature = slots[16];
    d.vapor_pressure = slots[17];
    d.pressure = slots[18];
    d.wind = slots[19];
    d.emissivity = slots[20];
    d.sidedness = slots[21];
    d.leaf_width = slots[22];
    d.stomata_sides = slots[23];
    d.max_iterations = r.max_iterations;
    d.tolerance = r.tolerance;
    return d;
}

// The values are matched to the fields by position. Since all but converged are float pointers, a
// swapped pair would still compile.
PhysiologyKernelOutputs physiology_kernel_outputs(float* const* slots, std::uint8_t* converged) {
    return {slots[10], slots[11], slots[12], slots[13], converged, slots[24], slots[25], slots[26], slots[27]};
}

void require_physiology_workspace_fit(const PhysiologyWorkspace& workspace, const PhysiologyRequest& request) {
    // Tested before the cast below, which would turn a negative count into a huge unsigned one.
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    if (static_cast<std::uint64_t>(request.n_elements) != workspace.n_elements() ||
        physiology_apar_extent(request) != workspace.apar_extent())
        throw std::invalid_argument("physiology workspace shape does not match request");
    // The climate slots get their sources on the first run only, and zeros if that run was not
    // dynamic. A later switch to the dynamic balance would therefore compute with zero pressure
    // and wind, so the mode is fixed once the inputs are uploaded.
    if (workspace.physiology_inputs_uploaded && request.dynamic_energy_balance != workspace.energy_balance_mode)
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
}

void require_static_photosynthesis_counts(const PhotosynthesisStaticRequest& request) {
    if (request.n_elements < 1) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (request.n_bands < 1) throw std::invalid_argument("photosynthesis n_bands must be positive");
    if (request.n_materials < 1) throw std::invalid_argument("photosynthesis n_materials must be positive");
}

// The caller supplies eight input pointers in exactly the order read here, from temperature at 0
// to ground heat at 7.
DeviceFixedEnergyRequest fixed_energy_kernel_request(const EnergyBalanceProcessRequest& r,
                                                     const std::uint8_t* active, const float* const* inputs,
                                                     bool iterating) {
    DeviceFixedEnergyRequest d{};
    d.n_elements = r.n_elements;
    d.active = active;
    d.temperature = inputs[0];
    d.absorbed_shortwave = inputs[1];
    d.absorbed_longwave = inputs[2];
    d.emissivity = inputs[3];
    d.sidedness = inputs[4];
    d.sensible_derivative = inputs[5];
    d.latent_coefficient = inputs[6];
    d.ground_heat = inputs[7];
    d.air_temperature = r.air_temperature;
    d.vapor_pressure = r.vapor_pressure;
    // A call that does not iterate gets a limit of 0 whatever the request says, so one function
    // builds the record for both uses.
    d.max_iterations = iterating ? r.newton_max_iterations : 0;
    d.tolerance = r.newton_tolerance;
    return d;
}

}  // namespace vorn::optix
