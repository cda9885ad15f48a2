// The resident kernel units' entry points in a module built without the CUDA toolkit: each checks its
// arguments as the CUDA build does, then fails where the CUDA build would make its first allocation.
#if !VORN_HAS_CUDA

#include <stdexcept>
#include <string>

#include "resident/joint_device.h"
#include "resident/turbid_field_device.h"
#include "resident/turbid_process_device.h"

namespace vorn {

namespace {

// Joins the label and the reason, so a caller reads for example "CUDA Turbid static physiology:
// cudaMalloc failed: this module was built without CUDA". The noreturn mark lets the functions
// below that return a vector end with this call and no return statement.
[[noreturn]] void unavailable(const char* label) {
    throw std::runtime_error(std::string(label) + ": this module was built without CUDA");
}

}  // namespace

namespace backend {

void assemble_turbid_field(const turbid::TurbidLeafAreaSample*, const float*, const std::uint64_t*,
                           const DeviceTurbidFieldCell*, const DeviceTurbidFieldBounds*, DeviceTurbidFieldBin*,
                           std::uint32_t, std::uint32_t owner_count, std::uint32_t cell_count, const std::uint8_t*) {
    // Only the owner and cell counts are checked. The pointers and the other count have no names
    // because nothing reads them.
    require_turbid_field_assembly(owner_count, cell_count);
    unavailable("CUDA Turbid field: scratch allocation failed");
}

void assemble_turbid_observation_spectra(const turbid::TurbidLeafAreaSample*, const float*, const float* direct,
                                         const float* diffuse, const std::uint64_t*, const DeviceTurbidFieldCell*,
                                         const DeviceTurbidFieldBounds*, const DeviceTurbidFieldBin*, float* front,
                                         float* back, std::uint32_t, std::uint32_t owner_count,
                                         std::uint32_t cell_count, std::uint8_t source_kind,
                                         const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                                         const std::vector<float>& excitation, const std::vector<float>& forward,
                                         const std::vector<float>& backward) {
    // Called for its checks alone; any result is dropped. The four spectra pointers go in as
    // present-or-null flags, so no device memory is touched, while the wavelength, emissivity,
    // excitation and scattering vectors are passed whole.
    observation_source_emissivity(owner_count, cell_count, source_kind, direct != nullptr, diffuse != nullptr,
                                  front != nullptr, back != nullptr, wavelengths, emissivity, excitation, forward,
                                  backward);
    unavailable("CUDA Turbid field: scratch allocation failed");
}

std::vector<turbid::TurbidFieldLookupResult> lookup_turbid_field_device(const DeviceTurbidFieldCell*,
                                                                        const DeviceTurbidFieldBounds*,
                                                                        const DeviceTurbidFieldBin*, std::uint32_t,
                                                                        std::uint32_t,
                                                                        const std::vector<DevicePointQuery>& queries,
                                                                        std::uint8_t) {
    // No queries means an empty result and no error, the one case in which a function here returns
    // normally. A single query is enough to reach the throw.
    if (queries.empty()) return {};
    unavailable("CUDA Turbid field: scratch allocation failed");
}

std::vector<turbid::TurbidGroupAggregate> assemble_turbid_static_physiology_device(
    const float* input_state, const std::uint64_t* owner_offsets, std::uint32_t n_samples, std::uint32_t n_owners,
    const turbid::StaticPhysiologyOwner* owners, const float* co2, const float* relative_humidity, std::int32_t, float,
    float* output_state, std::uint32_t* status, const std::vector<std::uint8_t>&) {
    // The seven named pointers fold into one flag: a single null makes it false, and the check is
    // not told which one it was. The counts go in separately. The unnamed arguments, among them
    // the trailing byte vector, are ignored.
    require_static_physiology_inputs(input_state != nullptr && owner_offsets != nullptr && owners != nullptr &&
                                         co2 != nullptr && relative_humidity != nullptr && output_state != nullptr &&
                                         status != nullptr,
                                     n_samples, n_owners);
    // Reached only once the check above has passed, so wrong arguments are reported ahead of the
    // lack of CUDA.
    unavailable("CUDA Turbid static physiology: cudaMalloc failed");
}

void solve_turbid_energy_balance_device(const float* input_state, const std::uint64_t* owner_offsets,
                                        const float* sample_longwave,
                                        const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                        std::uint32_t n_samples, std::uint32_t n_owners, float, float, std::int32_t,
                                        float, float, float, float*, float*, float* output_state,
                                        std::uint32_t* status, float* sample_change) {
    // The text names the operation because four functions here share this check. The two unnamed
    // float pointers just before output_state are left out of the flag, so a null in either is not
    // reported, whereas a null sample_change is.
    require_energy_balance_inputs("energy-balance solve",
                                  input_state != nullptr && owner_offsets != nullptr && sample_longwave != nullptr &&
                                      owners != nullptr && output_state != nullptr && status != nullptr &&
                                      sample_change != nullptr,
                                  n_samples, n_owners);
    unavailable("CUDA Turbid energy balance: cudaMalloc failed");
}

void reduce_energy_status_device(const float* sample_change, const std::uint32_t* status,
                                 const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                 const std::uint64_t* owner_offsets, std::uint32_t n_samples, std::uint32_t n_owners,
                                 float&, bool&) {
    // The flag covers the four input pointers. The two results are references, which cannot be
    // null, and they keep the caller's values because the function ends in a throw before anything
    // is written to them.
    require_energy_balance_inputs(
        "energy-status reduction",
        sample_change != nullptr && status != nullptr && owners != nullptr && owner_offsets != nullptr, n_samples,
        n_owners);
    unavailable("CUDA Turbid energy balance: cudaMalloc failed");
}

void reduce_energy_source_device(const float* temperature_sunlit, const float* temperature_shaded, const float* p_sun,
                                 const std::uint64_t* owner_offsets, const float* leaf_area_weights,
                                 const turbid::TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t,
                                 std::uint32_t n_owners, const std::int32_t* owner_instance,
                                 float* instance_radiance) {
    // The caller's sample count is unnamed and a literal 1 goes to the check in its place. A call
    // with 0 samples is therefore judged by its eight pointers and its owner count alone.
    require_energy_balance_inputs("energy-source reduction",
                                  temperature_sunlit != nullptr && temperature_shaded != nullptr && p_sun != nullptr &&
                                      owner_offsets != nullptr && leaf_area_weights != nullptr && owners != nullptr &&
                                      owner_instance != nullptr && instance_radiance != nullptr,
                                  1, n_owners);
    unavailable("CUDA Turbid energy balance: cudaMalloc failed");
}

void combine_turbid_longwave_device(const float* top, const float* bottom, const std::uint64_t* owner_offsets,
                                    const turbid::TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t n_samples,
                                    std::uint32_t n_owners, float* sample_longwave) {
    // Both the top and the bottom input must be present: a null on one side fails the flag just as
    // a null output does. Here the caller's own sample count is checked, unlike in the
    // energy-source reduction.
    require_energy_balance_inputs("longwave combine",
                                  top != nullptr && bottom != nullptr && owner_offsets != nullptr &&
                                      owners != nullptr && sample_longwave != nullptr,
                                  n_samples, n_owners);
    unavailable("CUDA Turbid energy balance: cudaMalloc failed");
}

}  // namespace backend

namespace optix {

// The two joint functions check nothing before they throw, and their labels name a clear where the
// ones above name an allocation.
void publish_joint_sources(const JointDeviceView&, const JointThermalTargets&) {
    unavailable("joint instance source clear");
}

// Throws on every call, even for an empty view, and leaves the status array unwritten, so a caller
// must not read statuses after the exception.
void solve_joint_elements(const JointDeviceView&, const JointLongwave&, JointStatusDevice*, bool) {
    unavailable("joint status clear");
}

}  // namespace optix

}  // namespace vorn

#endif
