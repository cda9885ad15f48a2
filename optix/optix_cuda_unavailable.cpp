// The kernel units' entry points in a module built without the CUDA toolkit: each checks its request
// as the CUDA build does, then fails where the CUDA build would make its first allocation.
#if !VORN_HAS_CUDA

#include <stdexcept>
#include <string>

#include "optix/physiology.h"
#include "optix/sif_processes.h"
#include "optix/turbid_state_device.h"

namespace vorn {

namespace {

// Being noreturn, it lets the functions below that return a reference end without a return
// statement. The label leads the text: "cudaMalloc" gives "cudaMalloc: this module was built
// without CUDA".
[[noreturn]] void unavailable(const char* label) {
    throw std::runtime_error(std::string(label) + ": this module was built without CUDA");
}

}  // namespace

namespace optix {

// An empty definition that makes the nested type complete before the constructor and destructor
// below.
struct PhysiologyWorkspace::Device {};

// Throws after storing the sizes, so no workspace object ever exists in this build.
PhysiologyWorkspace::PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_extent)
    : n_elements_(n_elements), apar_extent_(apar_extent) {
    unavailable("cudaMalloc");
}

PhysiologyWorkspace::~PhysiologyWorkspace() = default;

// Checks the request first and then its fit to the workspace. The label names the copy to the
// device, because allocation is the business of the workspace's constructor.
PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& /*result*/,
                                        const PhysiologyRequest& request) {
    validate_physiology_request(request);
    require_physiology_workspace_fit(workspace, request);
    unavailable("cudaMemcpy H2D");
}

// Differs from run_physiology_solver only in using the validator for coupled requests.
PhysiologyResult& run_coupled_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& /*result*/,
                                                const PhysiologyRequest& request) {
    validate_coupled_physiology_request(request);
    require_physiology_workspace_fit(workspace, request);
    unavailable("cudaMemcpy H2D");
}

// Takes no workspace, so the failing step is an allocation. A count of 0 or less is refused as an
// invalid argument before that, which keeps bad requests apart from a missing CUDA build.
PhysiologyResult& solve_physiology_on_device(PhysiologyResult& /*result*/, const PhysiologyRequest& request) {
    validate_physiology_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    unavailable("cudaMalloc");
}

// An invalid request or bad counts are reported ahead of the missing CUDA build.
PhotosynthesisStaticResult& execute_photosynthesis_process_static_on_device(
    PhotosynthesisStaticResult& /*result*/, const PhotosynthesisStaticRequest& request) {
    validate_static_photosynthesis_request(request);
    require_static_photosynthesis_counts(request);
    unavailable("cudaMalloc");
}

struct FixedEnergyDevice::Device {};

// Makes no check of its own: execute_energy_balance_process has validated the request and matched
// it to the scene before it constructs this.
FixedEnergyDevice::FixedEnergyDevice(const EnergyBalanceProcessRequest& request) : request_(request) {
    unavailable("cudaMalloc");
}

FixedEnergyDevice::~FixedEnergyDevice() = default;

// Cannot be reached through a constructed object, but has to be defined because
// OptixCoupledOperations calls it.
backend::EnergyBalanceStep FixedEnergyDevice::solve_step(const std::vector<float>&, const std::vector<float>&,
                                                         const std::vector<float>&, bool) {
    unavailable("cudaMemcpy H2D");
}

// Validates the request, then its counts, and only then fails with the SIF allocation label.
SifFinalizeResult& finalize_sif_process_on_device(SifFinalizeResult& /*result*/, const SifFinalizeRequest& request) {
    validate_sif_finalization_request(request);
    require_sif_finalization_counts(request);
    unavailable("cudaMalloc(SIF)");
}

SifSourceAssemblyResult& assemble_sif_source_on_device(SifSourceAssemblyResult& /*result*/,
                                                       const SifSourceAssemblyRequest& request) {
    validate_sif_source_assembly_request(request);
    unavailable("cudaMalloc SIF");
}

}  // namespace optix

namespace backend {

namespace {

// The turbid entry points share one fixed message, which names the operation and the failing call
// ahead of the reason.
[[noreturn]] void turbid_unavailable() {
    throw std::runtime_error("CUDA Turbid state reduction: cudaMalloc failed: this module was built without CUDA");
}

}  // namespace

// The data pointers are left unnamed because they are not read; only the sizes and the field
// selection are checked.
std::vector<turbid::TurbidGroupAggregate> reduce_turbid_state_device(const float*, const std::uint32_t*,
                                                                     const std::uint64_t*, std::int32_t n,
                                                                     std::int32_t group_count,
                                                                     const std::vector<std::uint8_t>& fields) {
    require_turbid_state_reduction(n, group_count, fields);
    turbid_unavailable();
}

// Only the owner and band counts and the optical tables are checked. The sample, offset and
// radiation pointers are neither read nor written.
std::vector<turbid::TurbidRadiationGroup> postprocess_turbid_radiation_device(
    const TurbidLeafRrtDeviceView&, const turbid::TurbidLeafAreaSample*, const std::uint64_t*, float*, std::uint32_t*,
    float*, float*, std::uint32_t, std::uint32_t n_owners, std::uint32_t n_bands, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance) {
    require_turbid_radiation_shape(n_owners, n_bands, wavelengths, reflectance, back_reflectance, transmittance);
    turbid_unavailable();
}

// Unlike the two functions above, this one passes every argument to its check, the output arrays
// included.
void unpack_turbid_radiation_samples_device(const turbid::TurbidLeafAreaSample* samples,
                                            const std::uint64_t* owner_offsets, std::uint32_t n_samples,
                                            std::uint32_t n_owners, const TurbidOwnerMedia& owners,
                                            std::uint32_t active_count, const TurbidUnpackedSamples& out) {
    require_turbid_unpack_mapping(samples, owner_offsets, n_samples, n_owners, owners, active_count, out);
    turbid_unavailable();
}

// Packs the samples only for the checks that packing makes and throws the packed result away, so
// input it refuses fails here with its own error.
turbid::TurbidMoments test_turbid_weighted_reduction_device(const std::vector<float>& values,
                                                            const std::vector<float>& weights) {
    (void)turbid::pack_weighted_reduction_samples(values, weights);
    turbid_unavailable();
}

}  // namespace backend

}  // namespace vorn

#endif
