#pragma once
// Request and result records of the plant processes, shared by every backend. Requests are plain
// records of counts, scalars, flags and read-only views into caller-owned arrays; they own nothing and
// live for one call. Results own their vectors and end with the identity of the executor that filled
// them.
//
// Units: temperatures K, vapour pressure Pa, air pressure kPa, CO2 umol mol-1, APAR umol m-2 s-1,
// shortwave and longwave fluxes W m-2, wavelengths nm.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "module/execution_identity.h"

namespace vorn {

// A read-only (pointer, count) window; the empty view (null, 0) is an absent array.
template <class T>
struct ProcessView {
    const T* data = nullptr;
    std::uint64_t count = 0;

    const T& operator[](std::uint64_t i) const { return data[i]; }
};

template <class T>
ProcessView<T> make_process_view(const std::vector<T>& values) {
    return {values.data(), static_cast<std::uint64_t>(values.size())};
}

// Product of the extents (1 for none); throws std::invalid_argument "<name> size overflows size_t"
// when a multiplication would leave u64. A zero factor is always accepted.
std::uint64_t checked_extent_product(std::initializer_list<std::uint64_t> extents, std::string_view name);

// Throws std::invalid_argument "<name> contains a non-finite value" at the first NaN or infinity of
// values[0, count); count 0 passes whatever the pointer.
void require_finite(const float* values, std::uint64_t count, std::string_view name);

struct PhysiologyRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    ProcessView<float> apar;  // n_elements x n_bands, element-major; an element's APAR is its band sum
    ProcessView<float> temperature;  // starting value when the leaf temperature is solved
    ProcessView<float> co2;
    ProcessView<float> relative_humidity;  // 0 to 1
    ProcessView<float> vpd;
    ProcessView<float> pressure;  // kPa
    ProcessView<float> wind;
    ProcessView<float> vcmax25;
    ProcessView<float> jmax25;
    ProcessView<float> rd25;
    ProcessView<float> ball_berry_slope;
    ProcessView<float> ball_berry_intercept;  // minimum conductance
    ProcessView<float> quantum_yield;         // 0 to 1
    // With the leaf energy balance in the solve the eight views below are required.
    bool dynamic_energy_balance = false;
    bool solve_leaf_temperature = true;
    bool download_photosynthesis = true;
    ProcessView<float> absorbed_shortwave;
    ProcessView<float> absorbed_longwave;
    ProcessView<float> air_temperature;
    ProcessView<float> vapor_pressure;
    ProcessView<float> emissivity;
    ProcessView<float> sidedness;
    ProcessView<float> leaf_width;
    ProcessView<float> stomata_sides;
    std::int32_t max_iterations = 0;  // of the inner leaf solvers
    float tolerance = 0;
};

struct PhysiologyResult {
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<std::uint8_t> converged;
    // Filled only with dynamic_energy_balance.
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    ExecutionIdentity identity;
};

struct PhotosynthesisStaticRequest {
    std::int32_t n_elements = 0;
    std::int32_t n_bands = 0;
    std::int32_t n_materials = 0;
    ProcessView<float> absorbed_top;     // n_elements x n_bands, element-major
    ProcessView<float> absorbed_bottom;  // n_elements x n_bands
    ProcessView<float> absorbed_direct;  // n_elements x n_bands, the sunlit part
    ProcessView<float> wavelengths;      // n_bands; only 400 to 700 nm counts as PAR
    ProcessView<float> sunlit_fraction;  // n_elements
    ProcessView<std::int32_t> material_ids;           // n_elements, -1 for no leaf material
    ProcessView<std::uint8_t> material_active;        // n_materials
    ProcessView<std::uint8_t> material_fluorescent;   // n_materials
    ProcessView<float> temperature_sunlit;            // n_elements
    ProcessView<float> temperature_shaded;            // n_elements
    ProcessView<float> vcmax25;                       // n_materials from here on
    ProcessView<float> jmax25;
    ProcessView<float> rd25;
    ProcessView<float> ball_berry_slope;
    ProcessView<float> ball_berry_intercept;
    ProcessView<float> quantum_yield;
    float co2 = 0;
    float relative_humidity = 0;
    std::int32_t max_iterations = 0;
    float tolerance = 0;
};

struct PhotosynthesisStaticResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    ExecutionIdentity identity;
};

// One element is one primitive of the scene.
struct PhotosynthesisDynamicRequest {
    std::int32_t n_elements = 0;
    ProcessView<std::uint8_t> active;
    ProcessView<std::uint8_t> fluorescent;
    ProcessView<float> apar;
    ProcessView<float> absorbed_shortwave;
    ProcessView<float> initial_temperature;
    ProcessView<float> emissivity;
    ProcessView<float> sidedness;  // 1 or 2
    ProcessView<float> leaf_width;
    ProcessView<float> stomata_sides;
    ProcessView<float> vcmax25;
    ProcessView<float> jmax25;
    ProcessView<float> rd25;
    ProcessView<float> ball_berry_slope;
    ProcessView<float> ball_berry_intercept;
    ProcessView<float> quantum_yield;
    // With conditional set the sunlit/shaded split below is used and validated.
    bool conditional = false;
    ProcessView<float> sunlit_fraction;
    ProcessView<float> apar_sunlit;
    ProcessView<float> apar_shaded;
    ProcessView<float> shortwave_sunlit;
    ProcessView<float> shortwave_shaded;
    float co2 = 0;
    float relative_humidity = 0;
    float air_temperature = 0;
    float vapor_pressure = 0;
    float pressure = 101.325f;
    float wind = 0;
    float sky_lw_radiance = 0;
    std::int32_t n_samples = 0;  // rays per element in the longwave transport
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0;
    float damping = 0;  // relaxation weight of the new temperature, (0, 1]
    std::int32_t physiology_max_iterations = 0;
    float physiology_tolerance = 0;
};

struct PhotosynthesisDynamicResult {
    std::vector<float> temperature;
    std::vector<float> an;
    std::vector<float> gs;
    std::vector<float> ci;
    std::vector<float> phi_f;
    std::vector<float> apar;
    std::vector<std::uint8_t> active_mask;
    std::vector<std::uint8_t> element_converged;
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> apar_sunlit;
    std::vector<float> apar_shaded;
    std::vector<float> an_sunlit;
    std::vector<float> an_shaded;
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> emitted_longwave;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0;
    ExecutionIdentity identity;
};

// Sizes n_elements x n_bands for the executors; "n_bands must be positive" is tested first here.
std::uint64_t physiology_apar_extent(const PhysiologyRequest& request);
std::uint64_t photosynthesis_spectrum_extent(const PhotosynthesisStaticRequest& request);

// Each throws std::invalid_argument with the message of the first failing rule.
void validate_physiology_request(const PhysiologyRequest& request);
// The physiology requests that the coupled dynamic-photosynthesis loop builds: every rule of
// validate_physiology_request, except that emissivity 0 passes as it does in the dynamic request.
void validate_coupled_physiology_request(const PhysiologyRequest& request);
void validate_static_photosynthesis_request(const PhotosynthesisStaticRequest& request);
void validate_dynamic_photosynthesis_request(const PhotosynthesisDynamicRequest& request);

// The coupled processes solve one element per scene primitive: std::invalid_argument "<process> element
// count must match the scene: ..." naming `field`, the request array whose length is n_elements, and
// both counts.
void require_scene_element_count(std::string_view process, std::int32_t n_elements, std::int32_t n_primitives,
                                 std::string_view field);

namespace process_detail {
// A view matches length L when it is not null and holds L values, else "<name> buffer length mismatch".
void require_length(const void* data, std::uint64_t count, std::uint64_t expected, std::string_view name);
template <class T>
void require_length(const ProcessView<T>& view, std::uint64_t expected, std::string_view name) {
    require_length(static_cast<const void*>(view.data), view.count, expected, name);
}
inline void require_finite(const ProcessView<float>& view, std::string_view name) {
    vorn::require_finite(view.data, view.count, name);
}
struct NamedView {
    const ProcessView<float>& view;
    const char* name;
};
// Lengths of all views first, then the finiteness of all.
void require_lengths_then_finite(std::initializer_list<NamedView> views, std::uint64_t length);
// Length, then finiteness, one view after the other.
void require_each_length_and_finite(std::initializer_list<NamedView> views, std::uint64_t length);
[[noreturn]] void fail(std::string_view message);
[[noreturn]] void fail(std::string_view subject, std::string_view suffix);

// The domain rules of one element (or of the scalars) of a request, tested in the caller's order: the
// first value outside its domain throws std::invalid_argument "<message>: <name>[<element>] = <value>
// (allowed <range>)", or "<message>: <name> = <value> (allowed <range>)" for a scalar. NaN fails every
// rule.
class DomainCheck {
public:
    static constexpr std::int64_t kScalar = -1;
    DomainCheck(std::string_view message, std::int64_t element) : message_(message), element_(element) {}

    void positive(const char* name, double value) const { test(value > 0.0, name, value, "> 0"); }
    void nonnegative(const char* name, double value) const { test(value >= 0.0, name, value, ">= 0"); }
    void fraction(const char* name, double value) const { test(value >= 0.0 && value <= 1.0, name, value, "[0, 1]"); }
    void flag(const char* name, double value) const { test(value == 0.0 || value == 1.0, name, value, "0 or 1"); }
    // The upper bound of a value whose lower bound was tested before it ("(allowed <= 10000)").
    void at_most(const char* name, double value, float bound) const;
    // > 0 and at most core::kMaxTemperature, each with its own range in the message.
    void temperature(const char* name, double value) const;
    // Any other rule, with its range as the message states it.
    void test(bool holds, const char* name, double value, const char* range) const {
        if (!holds) refuse(name, value, range);
    }

private:
    [[noreturn]] void refuse(const char* name, double value, const char* range) const;
    std::string_view message_;
    std::int64_t element_;
};
}  // namespace process_detail

}  // namespace vorn
