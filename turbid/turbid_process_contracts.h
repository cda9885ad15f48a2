/*
 * Carries the inputs of a radiation, static-physiology or energy-balance run as scalars plus owned
 * vectors, with spans and counts laid over those vectors. A producer fills the `_values` vectors,
 * calls refresh_spans, and hands the contract to its validator and an executor. A span points into
 * the vectors of its own object, so copying or moving has to transfer the values first and then
 * aim the spans at the new storage, which is the work of take. The owner records of physiology and
 * energy balance are also read as raw bytes by GPU kernels, so their layout is fixed by
 * compile-time checks.
 */
#pragma once
// The three processes that run on resident Turbid domains (radiation, static physiology, energy
// balance) each take one self-contained contract: inputs only, owned arrays exposed through spans, and
// a validator the parsers and every backend executor run against the domain's descriptor.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "turbid/domain.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

// Default of contract_revision in all three contracts, so raising it changes the stamp of each of
// them at once.
inline constexpr std::uint32_t turbid_process_contract_revision = 1;

// Ties an owner's identity to the ids its light is traced under. medium_id is the key by which a
// domain's overlap lists refer to owners, while transport_medium_id selects a row of the optics
// tables in assemble_radiation_media; the two are separate number ranges and must not be swapped.
struct TurbidRadiationOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::int32_t transport_medium_id = 0;   // the scene's optical turbid medium carrying the owner's light
    std::int32_t transport_instance_id = 0;
};

struct TurbidRadiationContract {
    std::uint32_t contract_revision = turbid_process_contract_revision;
    std::uint64_t workflow_revision = 0;
    TurbidSpan<float> wavelengths;  // nm, strictly increasing
    TurbidSpan<float> band_widths;
    // Stride of the owner-major optics arrays: with 3 bands, the values of owner 2 start at index
    // 6.
    std::uint64_t band_count = 0;
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun, unit
    TurbidSpan<float> direct_irradiance;  // W m-2 per band
    TurbidSpan<float> sky_radiance;       // W m-2 sr-1 per band
    TurbidSpan<TurbidRadiationOwner> owners;
    std::uint64_t owner_count = 0;
    TurbidSpan<float> reflectance;  // owner-major: owner * bands + band
    // Back reflectance and transmittance share the index rule of reflectance, so one offset, owner
    // * bands, reaches the row of an owner in all three.
    TurbidSpan<float> back_reflectance;
    TurbidSpan<float> transmittance;
    std::uint64_t optics_count = 0;
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint64_t seed = 0;

    // Storage behind the spans above. Resizing or reassigning a vector can free the memory its
    // span still points to, so refresh_spans must follow the last change.
    std::vector<float> wavelength_values;
    std::vector<float> band_width_values;
    std::vector<float> direct_irradiance_values;
    std::vector<float> sky_radiance_values;
    std::vector<TurbidRadiationOwner> owner_values;
    std::vector<float> reflectance_values;
    std::vector<float> back_reflectance_values;
    std::vector<float> transmittance_values;

    TurbidRadiationContract() = default;
    // Declared by hand because a memberwise copy would leave the new object's spans pointing into
    // the source's vectors, dangling once the source is destroyed.
    TurbidRadiationContract(const TurbidRadiationContract& other);
    TurbidRadiationContract& operator=(const TurbidRadiationContract& other);
    // take empties the source's vectors into this object but does not reset the source's spans and
    // counts, so a moved-from contract has to be refilled and refreshed before it is read again.
    TurbidRadiationContract(TurbidRadiationContract&& other) noexcept;
    TurbidRadiationContract& operator=(TurbidRadiationContract&& other) noexcept;

    // Points the spans at the owned vectors and sets the three counts.
    void refresh_spans();

private:
    // One body for copy and move. C deduces to a const reference for a copy and to a plain type
    // for a move, so each forwarded member is either copied or gives up its buffer. Forwarding o
    // repeatedly is sound because each line takes a different member. A field added to the struct
    // must be added here too, or a copy silently loses it.
    template <class C>
    void take(C&& o) {
        contract_revision = o.contract_revision;
        workflow_revision = o.workflow_revision;
        for (int k = 0; k < 3; ++k) sun_direction[k] = o.sun_direction[k];
        rays_per_sample = o.rays_per_sample;
        max_depth = o.max_depth;
        seed = o.seed;
        wavelength_values = std::forward<C>(o).wavelength_values;
        band_width_values = std::forward<C>(o).band_width_values;
        direct_irradiance_values = std::forward<C>(o).direct_irradiance_values;
        sky_radiance_values = std::forward<C>(o).sky_radiance_values;
        owner_values = std::forward<C>(o).owner_values;
        reflectance_values = std::forward<C>(o).reflectance_values;
        back_reflectance_values = std::forward<C>(o).back_reflectance_values;
        transmittance_values = std::forward<C>(o).transmittance_values;
        // Must come last, when the vectors hold their final buffers. The counts are not
        // transferred above because this call derives them again.
        refresh_spans();
    }
};

// Leaf-area-weighted means over one owner's samples of a radiation-stage state, the result of every
// backend's radiation workflow.
struct TurbidRadiationGroup {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    double leaf_area = 0;
    std::uint64_t support = 0;
    double p_sun = 0;
    std::vector<double> absorbed_sw_direct;   // per band
    std::vector<double> absorbed_sw_diffuse;  // per band
};

// Read by the GPU static-physiology kernels: 36 bytes, little-endian.
struct StaticPhysiologyOwner {
    float vcmax25 = 0.0f;
    float jmax25 = 0.0f;
    float rd25 = 0.0f;
    float ball_berry_slope = 0.0f;
    float ball_berry_intercept = 0.0f;
    float quantum_yield = 0.0f;
    std::uint8_t active = 0;
    std::uint8_t fluorescent = 0;
    // Six floats fill bytes 0 to 23 and the two flags bytes 24 and 25; these two bytes bring the
    // next float to its 4-byte boundary at 28.
    std::uint8_t padding[2] = {0, 0};
    float temperature_sunlit = 0.0f;  // K
    float temperature_shaded = 0.0f;
};

// 6 * 4 bytes of floats, 4 of flags and padding and 2 * 4 of temperatures make 36. Adding or
// moving a field stops the build here, and the kernels' view of the record has to change with it.
static_assert(sizeof(StaticPhysiologyOwner) == 36);
static_assert(offsetof(StaticPhysiologyOwner, active) == 24);
static_assert(offsetof(StaticPhysiologyOwner, fluorescent) == 25);
static_assert(offsetof(StaticPhysiologyOwner, temperature_sunlit) == 28);
static_assert(offsetof(StaticPhysiologyOwner, temperature_shaded) == 32);

struct StaticPhysiologyContract {
    std::uint32_t contract_revision = turbid_process_contract_revision;
    std::uint64_t workflow_revision = 0;
    TurbidStateToken radiation_token;
    TurbidSpan<StaticPhysiologyOwner> owners;
    std::uint64_t owner_count = 0;
    TurbidSpan<float> co2;                // per owner
    TurbidSpan<float> relative_humidity;  // per owner, 0 to 1
    std::uint64_t scalar_count = 0;
    std::uint32_t max_iterations = 0;
    float tolerance = 0.0f;

    std::vector<StaticPhysiologyOwner> owner_values;
    std::vector<float> co2_values;
    std::vector<float> relative_humidity_values;

    StaticPhysiologyContract() = default;
    StaticPhysiologyContract(const StaticPhysiologyContract& other);
    StaticPhysiologyContract& operator=(const StaticPhysiologyContract& other);
    StaticPhysiologyContract(StaticPhysiologyContract&& other) noexcept;
    StaticPhysiologyContract& operator=(StaticPhysiologyContract&& other) noexcept;

    // Needed after each edit of the vectors, since even one push_back may reallocate and strand a
    // span.
    void refresh_spans();

private:
    template <class C>
    void take(C&& o) {
        contract_revision = o.contract_revision;
        workflow_revision = o.workflow_revision;
        radiation_token = o.radiation_token;
        max_iterations = o.max_iterations;
        tolerance = o.tolerance;
        owner_values = std::forward<C>(o).owner_values;
        co2_values = std::forward<C>(o).co2_values;
        relative_humidity_values = std::forward<C>(o).relative_humidity_values;
        refresh_spans();
    }
};

// Read by the GPU energy-balance kernels: 40 bytes, little-endian.
struct TurbidEnergyBalanceOwnerParameters {
    std::int32_t transport_medium_id = 0;
    // An id outside the scene's instances is tolerated by the longwave helpers: it sets no
    // emissivity and maps to -1 in the owner list.
    std::int32_t transport_instance_id = 0;
    std::uint8_t active = 0;
    std::uint8_t padding[3] = {0, 0, 0};
    float emissivity = 0.0f;
    float sidedness = 0.0f;
    float leaf_width = 0.0f;
    float stomata_sides = 0.0f;
    float sensible_derivative = 0.0f;  // W m-2 K-1
    float latent_coefficient = 0.0f;   // W m-2 Pa-1
    float ground_heat = 0.0f;          // W m-2
};

// Two ids (8 bytes), the flag with its padding (4) and seven floats (28) make 40, which puts
// ground_heat, the last float, at 36.
static_assert(sizeof(TurbidEnergyBalanceOwnerParameters) == 40);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, active) == 8);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, emissivity) == 12);
static_assert(offsetof(TurbidEnergyBalanceOwnerParameters, ground_heat) == 36);

struct TurbidEnergyBalanceContract {
    std::uint32_t contract_revision = turbid_process_contract_revision;
    std::uint64_t workflow_revision = 0;
    TurbidStateToken source_token;
    TurbidSpan<TurbidEnergyBalanceOwnerParameters> owners;
    std::uint64_t owner_count = 0;
    float air_temperature = 0.0f;  // K
    float vapor_pressure = 0.0f;   // Pa
    // In kPa whereas vapor_pressure is in Pa, so combining the two takes a factor of 1000.
    float pressure = 101.325f;     // kPa
    float wind = 0.0f;
    float sky_lw_radiance = 0.0f;  // W m-2 sr-1
    std::uint32_t rays_per_sample = 0;
    std::uint32_t max_depth = 0;
    std::uint32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;  // K
    float damping = 0.0f;
    std::int32_t newton_max_iterations = 0;
    float newton_tolerance = 0.0f;  // K

    std::vector<TurbidEnergyBalanceOwnerParameters> owner_values;

    TurbidEnergyBalanceContract() = default;
    TurbidEnergyBalanceContract(const TurbidEnergyBalanceContract& other);
    TurbidEnergyBalanceContract& operator=(const TurbidEnergyBalanceContract& other);
    TurbidEnergyBalanceContract(TurbidEnergyBalanceContract&& other) noexcept;
    TurbidEnergyBalanceContract& operator=(TurbidEnergyBalanceContract&& other) noexcept;

    void refresh_spans();

private:
    // Each scalar is listed by hand: one left out would keep its default in a newly constructed
    // copy and its old value in an assigned one.
    template <class C>
    void take(C&& o) {
        contract_revision = o.contract_revision;
        workflow_revision = o.workflow_revision;
        source_token = o.source_token;
        air_temperature = o.air_temperature;
        vapor_pressure = o.vapor_pressure;
        pressure = o.pressure;
        wind = o.wind;
        sky_lw_radiance = o.sky_lw_radiance;
        rays_per_sample = o.rays_per_sample;
        max_depth = o.max_depth;
        max_iterations = o.max_iterations;
        convergence_tolerance = o.convergence_tolerance;
        damping = o.damping;
        newton_max_iterations = o.newton_max_iterations;
        newton_tolerance = o.newton_tolerance;
        owner_values = std::forward<C>(o).owner_values;
        refresh_spans();
    }
};

// std::invalid_argument at the first broken rule; the descriptor is the one of the domain the contract
// runs on. Validators only read.
void validate_radiation_contract(const TurbidRadiationContract& contract, const TurbidDomainDescriptor& descriptor);
void validate_static_physiology_contract(const StaticPhysiologyContract& contract,
                                         const TurbidDomainDescriptor& descriptor);
void validate_energy_balance_contract(const TurbidEnergyBalanceContract& contract,
                                      const TurbidDomainDescriptor& descriptor);

}  // namespace vorn::turbid
