#pragma once
// The joint thermo-physiology contract shared by the three backends: the element record (the same 32
// bytes on host and device), the request with its defaults and validation, the result the solvers fill
// and the joint state every scene manager keeps of its last converged solve.
//
// Units: temperatures K, fluxes W m-2, APAR umol m-2 s-1, vapour pressure Pa, air pressure kPa,
// wind m s-1, CO2 umol mol-1.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "module/process_contracts.h"
#include "module/process_fixed_point.h"

namespace vorn {

inline constexpr std::uint32_t joint_no_model_row = 0xFFFFFFFFu;

// Representation codes the solvers interpret; any other code takes no part in transport.
inline constexpr std::uint8_t joint_mesh_primitive = 0;
inline constexpr std::uint8_t joint_turbid_owner = 1;
inline constexpr std::uint8_t joint_terrain = 2;

// Mode codes: 0 prescribed, 3 Farquhar with Ball-Berry; anything else is a fixed-coefficient balance.
inline constexpr std::uint8_t joint_prescribed = 0;
inline constexpr std::uint8_t joint_farquhar = 3;

// Uploaded byte for byte to device memory; the reserved bytes are always zero so the uploaded image
// (and any hash or comparison of it) is deterministic.
struct JointElement {
    std::uint64_t stable_id = 0;
    std::uint8_t representation_code = 0;
    std::uint8_t mode_code = 0;
    std::uint8_t reserved0[2] = {0, 0};
    std::uint32_t local_index = 0;
    std::uint32_t farquhar_index = joint_no_model_row;
    float area = 0.0f;
    std::uint8_t dynamic = 0;  // exactly 0 or 1
    std::uint8_t reserved1[7] = {0, 0, 0, 0, 0, 0, 0};
};

static_assert(sizeof(JointElement) == 32);
static_assert(offsetof(JointElement, representation_code) == 8);
static_assert(offsetof(JointElement, mode_code) == 9);
static_assert(offsetof(JointElement, local_index) == 12);
static_assert(offsetof(JointElement, farquhar_index) == 16);
static_assert(offsetof(JointElement, area) == 20);
static_assert(offsetof(JointElement, dynamic) == 24);

// An element with every reserved byte zero; `dynamic` is stored as 0 or 1.
JointElement make_joint_element(std::uint64_t stable_id, std::uint8_t representation_code, std::uint8_t mode_code,
                                std::uint32_t local_index, std::uint32_t farquhar_index, float area,
                                bool dynamic);

struct JointThermoPhysiologyRequest {
    ProcessView<JointElement> elements;  // points into element_storage once the request is complete
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0.0f;
    float energy_tolerance = 0.0f;
    float physiology_tolerance = 0.0f;
    float damping = 0.0f;  // (0, 1]
    std::vector<JointElement> element_storage;
    std::vector<std::uint64_t> domain_ids;
    std::vector<std::uint64_t> owner_ids;
    std::vector<std::int32_t> transport_medium_ids;
    std::vector<std::int32_t> transport_instance_ids;
    std::vector<std::uint32_t> terrain_primitive_indices;  // any length
    std::vector<float> initial_temperature;
    std::vector<float> initial_temperature_sunlit;
    std::vector<float> initial_temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> emissivity;
    std::vector<float> sidedness;
    std::vector<float> sensible_derivative;
    std::vector<float> latent_coefficient;
    std::vector<float> ground_heat;
    std::vector<float> absorbed_shortwave;
    std::vector<float> absorbed_shortwave_sunlit;
    std::vector<float> absorbed_shortwave_shaded;
    std::vector<float> apar;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> leaf_width;
    std::vector<float> stomata_sides;
    std::vector<float> vcmax25;
    std::vector<float> jmax25;
    std::vector<float> rd25;
    std::vector<float> ball_berry_slope;
    std::vector<float> ball_berry_intercept;
    std::vector<float> quantum_yield;
    float air_temperature = 298.15f;
    float co2 = 400.0f;
    float relative_humidity = 0.5f;
    float vapor_pressure = 1500.0f;
    float pressure = 101.325f;
    float wind_speed = 1.0f;
    float sky_lw_radiance = 350.0f;
    std::int32_t rays_per_element = 1;
    std::int32_t max_depth = 1;

    JointThermoPhysiologyRequest() = default;
    // `elements` points into the request's own storage, so a copy would alias its source: moves only.
    JointThermoPhysiologyRequest(const JointThermoPhysiologyRequest&) = delete;
    JointThermoPhysiologyRequest& operator=(const JointThermoPhysiologyRequest&) = delete;
    JointThermoPhysiologyRequest(JointThermoPhysiologyRequest&&) noexcept = default;
    JointThermoPhysiologyRequest& operator=(JointThermoPhysiologyRequest&&) noexcept = default;

    // Points `elements` at element_storage.
    void refresh_elements() { elements = make_process_view(element_storage); }
};

// The twenty-three per-element physical arrays in their fixed order, with their names.
using JointFloatArray = std::vector<float> JointThermoPhysiologyRequest::*;
inline constexpr std::size_t joint_float_array_count = 23;
extern const std::array<std::pair<const char*, JointFloatArray>, joint_float_array_count> joint_float_arrays;

// Element-level rules, then array lengths, scalars and per-element physics; std::invalid_argument at the
// first failure.
void validate_joint_elements(const JointThermoPhysiologyRequest& request);
void validate_joint_thermo_physiology_request(const JointThermoPhysiologyRequest& request);

struct JointThermoPhysiologyResult {
    std::uint64_t joint_state_id = 0;
    // Nothing reads these; a finished solve leaves the first ten zero and sets the last two to 1.
    std::array<std::uint64_t, 12> header{};
    FixedPointReport report;
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> sunlit_fraction;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> gs_sunlit;
    std::vector<float> gs_shaded;
    std::vector<float> net_radiation_sunlit;
    std::vector<float> net_radiation_shaded;
    std::vector<float> sensible_heat_sunlit;
    std::vector<float> sensible_heat_shaded;
    std::vector<float> latent_heat_sunlit;
    std::vector<float> latent_heat_shaded;
    std::vector<float> absorbed_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> ground_heat;
    // CPU solver only: the scene thermal state the solve ended with.
    std::vector<float> primitive_temperatures;
    std::vector<float> primitive_emissivities;
    std::vector<float> instance_temperatures;
    std::vector<float> instance_emissivities;

    JointThermoPhysiologyResult() = default;
    JointThermoPhysiologyResult(const JointThermoPhysiologyResult&) = default;
    JointThermoPhysiologyResult(JointThermoPhysiologyResult&&) noexcept = default;
    JointThermoPhysiologyResult& operator=(const JointThermoPhysiologyResult&) = default;
    JointThermoPhysiologyResult& operator=(JointThermoPhysiologyResult&&) noexcept = default;
};

// A scene manager's record of its last converged joint solve. The CPU scene manager keeps only the
// result; the generations and counters belong to the GPU scene managers.
struct JointThermoPhysiologyState {
    JointThermoPhysiologyResult result;
    std::uint64_t joint_generation = 0;
    std::uint64_t mesh_generation = 0;
    std::uint64_t turbid_generation = 0;
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    std::uint64_t element_downloads = 0;
};

}  // namespace vorn
