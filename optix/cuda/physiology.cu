// The physiology unit: the three leaf kernels (one element per thread over the bodies of
// physiology_kernels.h) and their host launchers.
#include <cuda_runtime_api.h>

#include <array>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <vector>

#include "module/execution_identity.h"
#include "optix/cuda/kernel_hosting.h"
#include "optix/cuda/physiology_kernels.h"
#include "optix/physiology.h"

namespace vorn {

namespace {

struct PhysiologyLabels {
    static constexpr const char* allocation = "cudaMalloc";
    static constexpr const char* upload = "cudaMemcpy H2D";
    static constexpr const char* download = "cudaMemcpy D2H";
};

template <typename T>
using DeviceArray = cuda::DeviceArray<T, PhysiologyLabels>;

__global__ void solve_fixed_energy_kernel(DeviceFixedEnergyRequest request, float* temperature, float* net_radiation,
                                          float* sensible_heat, float* latent_heat, float* emitted_longwave,
                                          std::uint8_t* converged) {
    const int e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= request.n_elements) return;
    solve_fixed_energy_at(request,
                          {temperature, net_radiation, sensible_heat, latent_heat, emitted_longwave, converged}, e);
}

__global__ void execute_photosynthesis_process_static_kernel(DevicePhotosynthesisProcessRequest request,
                                                             physiology::PhotosynthesisElementOutputs* outputs) {
    const int e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= request.n_elements) return;
    outputs[e] = execute_photosynthesis_process_static_at(request, e);
}

__global__ void solve_physiology_kernel(DevicePhysiologyRequest request, float* an, float* gs, float* ci,
                                        float* phi_f, std::uint8_t* converged, float* temperature,
                                        float* net_radiation, float* sensible_heat, float* latent_heat) {
    const int e = blockIdx.x * blockDim.x + threadIdx.x;
    if (e >= request.n_elements) return;
    solve_physiology_at(request, {an, gs, ci, phi_f, converged, temperature, net_radiation, sensible_heat, latent_heat},
                        e);
}

// The check of the status the launch returned, then the wait for the device and its check.
void finish_launch(cudaError_t launched, const char* launch_label, const char* execution_label) {
    cuda::kernel_host_check(launched, launch_label);
    cuda::kernel_host_check(cudaDeviceSynchronize(), execution_label);
}

// The arrays of the physiology workspace, by slot (optix/physiology.h), and of the fixed energy-balance
// device, inputs then outputs: the names of a refused allocation.
constexpr std::array<const char*, 28> physiology_slot_names{
    "physiology apar",           "physiology temperature",     "physiology co2",
    "physiology relative humidity", "physiology vcmax25",      "physiology jmax25",
    "physiology rd25",           "physiology Ball-Berry slope", "physiology Ball-Berry intercept",
    "physiology quantum yield",  "physiology an",              "physiology gs",
    "physiology ci",             "physiology phi_f",           "physiology absorbed shortwave",
    "physiology absorbed longwave", "physiology air temperature", "physiology vapour pressure",
    "physiology pressure",       "physiology wind",            "physiology emissivity",
    "physiology sidedness",      "physiology leaf width",      "physiology stomata sides",
    "physiology leaf temperature", "physiology net radiation", "physiology sensible heat",
    "physiology latent heat"};
constexpr std::array<const char*, 13> fixed_energy_array_names{
    "energy balance temperature",        "energy balance absorbed shortwave", "energy balance absorbed longwave",
    "energy balance emissivity",         "energy balance sidedness",          "energy balance sensible derivative",
    "energy balance latent coefficient", "energy balance ground heat",        "energy balance leaf temperature",
    "energy balance net radiation",      "energy balance sensible heat",      "energy balance latent heat",
    "energy balance emitted longwave"};

template <typename T>
std::vector<T> download_vector(const DeviceArray<T>& array) {
    std::vector<T> values(array.count);
    array.download(values.data());
    return values;
}

}  // namespace

namespace optix {

struct PhysiologyWorkspace::Device {
    Device(std::uint64_t n, std::uint64_t apar_extent) : converged(n, "physiology converged flags") {
        static_assert(physiology_slot_names.size() == kSlots);
        slots.emplace_back(apar_extent, physiology_slot_names[0]);
        for (std::size_t k = 1; k < kSlots; ++k) slots.emplace_back(n, physiology_slot_names[k]);
    }
    std::array<float*, kSlots> pointers() {
        std::array<float*, kSlots> p{};
        for (std::size_t k = 0; k < kSlots; ++k) p[k] = slots[k].data;
        return p;
    }

    DeviceArray<std::uint8_t> converged;
    std::deque<DeviceArray<float>> slots;  // never moved once made
};

PhysiologyWorkspace::PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_extent)
    : n_elements_(n_elements), apar_extent_(apar_extent), device_(std::make_unique<Device>(n_elements, apar_extent)) {}

PhysiologyWorkspace::~PhysiologyWorkspace() = default;

namespace {

PhysiologyResult& solve_on_workspace(PhysiologyWorkspace& w, PhysiologyResult& result, const PhysiologyRequest& r) {
    require_physiology_workspace_fit(w, r);
    const auto n = static_cast<std::uint64_t>(r.n_elements);
    const std::vector<float> zeros(n, 0.0f);
    PhysiologyWorkspace::Device& device = w.device();
    const auto sources = physiology_slot_sources(r, !w.physiology_inputs_uploaded, zeros.data());
    for (std::size_t k = 0; k < PhysiologyWorkspace::kSlots; ++k) {
        if (sources[k] != nullptr) device.slots[k].upload(sources[k]);
    }
    if (!w.physiology_inputs_uploaded) {
        w.energy_balance_mode = r.dynamic_energy_balance;
        w.physiology_inputs_uploaded = true;
    }

    const auto slots = device.pointers();
    const DevicePhysiologyRequest request = physiology_kernel_request(r, slots.data());
    const PhysiologyKernelOutputs out = physiology_kernel_outputs(slots.data(), device.converged.data);
    const int elements = r.n_elements;
    const cudaError_t launched = cuda::launch_kernel(
        solve_physiology_kernel, {cuda::kernel_block_count(elements), cuda::kernel_block_size}, request, out.an, out.gs,
        out.ci, out.phi_f, out.converged, out.temperature, out.net_radiation, out.sensible_heat, out.latent_heat);
    finish_launch(launched, "solve_physiology_kernel launch", "solve_physiology_kernel execution");

    PhysiologyResult filled;
    filled.converged = download_vector(device.converged);
    const bool dynamic = r.dynamic_energy_balance;
    if (dynamic) filled.temperature = download_vector(device.slots[24]);
    if (r.download_photosynthesis) {
        filled.an = download_vector(device.slots[10]);
        filled.gs = download_vector(device.slots[11]);
        filled.ci = download_vector(device.slots[12]);
        filled.phi_f = download_vector(device.slots[13]);
        if (dynamic) {
            filled.net_radiation = download_vector(device.slots[25]);
            filled.sensible_heat = download_vector(device.slots[26]);
            filled.latent_heat = download_vector(device.slots[27]);
        }
    }
    filled.identity = make_execution_identity(NativeBackend::optix, NativeWorkflow::physiology_solver, "cuda");
    result = std::move(filled);
    return result;
}

}  // namespace

PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                        const PhysiologyRequest& request) {
    validate_physiology_request(request);
    return solve_on_workspace(workspace, result, request);
}

PhysiologyResult& run_coupled_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                                const PhysiologyRequest& request) {
    validate_coupled_physiology_request(request);
    return solve_on_workspace(workspace, result, request);
}

PhysiologyResult& solve_physiology_on_device(PhysiologyResult& result, const PhysiologyRequest& request) {
    validate_physiology_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    PhysiologyWorkspace workspace(static_cast<std::uint64_t>(request.n_elements), physiology_apar_extent(request));
    return run_physiology_solver(workspace, result, request);
}

PhotosynthesisStaticResult& execute_photosynthesis_process_static_on_device(
    PhotosynthesisStaticResult& result, const PhotosynthesisStaticRequest& r) {
    validate_static_photosynthesis_request(r);
    require_static_photosynthesis_counts(r);
    const std::uint64_t spectrum = photosynthesis_spectrum_extent(r);
    const auto n = static_cast<std::uint64_t>(r.n_elements);
    const auto bands = static_cast<std::uint64_t>(r.n_bands);
    const auto materials = static_cast<std::uint64_t>(r.n_materials);

    DeviceArray<float> top(spectrum, "photosynthesis absorbed top"), bottom(spectrum, "photosynthesis absorbed bottom"),
        direct(spectrum, "photosynthesis absorbed direct"), wavelengths(bands, "photosynthesis wavelengths"),
        sunlit(n, "photosynthesis sunlit fraction"), temperature_sunlit(n, "photosynthesis sunlit temperature"),
        temperature_shaded(n, "photosynthesis shaded temperature");
    DeviceArray<std::int32_t> material_ids(n, "photosynthesis material ids");
    DeviceArray<std::uint8_t> material_active(materials, "photosynthesis material active flags"),
        material_fluorescent(materials, "photosynthesis material fluorescent flags");
    DeviceArray<float> vcmax25(materials, "photosynthesis vcmax25"), jmax25(materials, "photosynthesis jmax25"),
        rd25(materials, "photosynthesis rd25"), slope(materials, "photosynthesis Ball-Berry slope"),
        intercept(materials, "photosynthesis Ball-Berry intercept"),
        quantum_yield(materials, "photosynthesis quantum yield");
    DeviceArray<physiology::PhotosynthesisElementOutputs> outputs(n, "photosynthesis element outputs");
    top.upload(r.absorbed_top.data);
    bottom.upload(r.absorbed_bottom.data);
    direct.upload(r.absorbed_direct.data);
    wavelengths.upload(r.wavelengths.data);
    sunlit.upload(r.sunlit_fraction.data);
    temperature_sunlit.upload(r.temperature_sunlit.data);
    temperature_shaded.upload(r.temperature_shaded.data);
    material_ids.upload(r.material_ids.data);
    material_active.upload(r.material_active.data);
    material_fluorescent.upload(r.material_fluorescent.data);
    vcmax25.upload(r.vcmax25.data);
    jmax25.upload(r.jmax25.data);
    rd25.upload(r.rd25.data);
    slope.upload(r.ball_berry_slope.data);
    intercept.upload(r.ball_berry_intercept.data);
    quantum_yield.upload(r.quantum_yield.data);

    const DevicePhotosynthesisProcessRequest request{
        r.n_elements,      r.n_bands,           top.data,          bottom.data,       direct.data,
        wavelengths.data,  sunlit.data,         material_ids.data, material_active.data,
        material_fluorescent.data, temperature_sunlit.data, temperature_shaded.data, vcmax25.data,
        jmax25.data,       rd25.data,           slope.data,        intercept.data,    quantum_yield.data,
        r.co2,             r.relative_humidity, r.max_iterations,  r.tolerance};
    const cudaError_t launched =
        cuda::launch_kernel(execute_photosynthesis_process_static_kernel,
                            {cuda::kernel_block_count(r.n_elements), cuda::kernel_block_size}, request, outputs.data);
    finish_launch(launched, "execute_photosynthesis_process_static kernel launch",
                  "execute_photosynthesis_process_static kernel execution");

    std::vector<physiology::PhotosynthesisElementOutputs> records(n, physiology::PhotosynthesisElementOutputs{});
    outputs.download(records.data());
    PhotosynthesisStaticResult filled = physiology::sized_static_photosynthesis_result(n);
    for (std::size_t i = 0; i < n; ++i) physiology::store_static_photosynthesis_element(filled, i, records[i]);
    filled.identity =
        make_execution_identity(NativeBackend::optix, NativeWorkflow::photosynthesis_process_static, "cuda");
    result = std::move(filled);
    return result;
}

struct FixedEnergyDevice::Device {
    static constexpr std::size_t kInputs = 8;
    static constexpr std::size_t kOutputs = 5;

    explicit Device(std::uint64_t n) : active(n, "energy balance active flags") {
        static_assert(fixed_energy_array_names.size() == kInputs + kOutputs);
        for (std::size_t k = 0; k < kInputs + kOutputs; ++k) arrays.emplace_back(n, fixed_energy_array_names[k]);
        converged = std::make_unique<DeviceArray<std::uint8_t>>(n, "energy balance converged flags");
    }
    std::array<const float*, kInputs> inputs() const {
        std::array<const float*, kInputs> p{};
        for (std::size_t k = 0; k < kInputs; ++k) p[k] = arrays[k].data;
        return p;
    }
    DeviceArray<float>& output(std::size_t k) { return arrays[kInputs + k]; }

    DeviceArray<std::uint8_t> active;
    // temperature, absorbed shortwave, absorbed longwave, emissivity, sidedness, sensible derivative,
    // latent coefficient, ground heat, then the outputs temperature, net radiation, sensible heat,
    // latent heat, emitted longwave
    std::deque<DeviceArray<float>> arrays;
    std::unique_ptr<DeviceArray<std::uint8_t>> converged;
};

FixedEnergyDevice::FixedEnergyDevice(const EnergyBalanceProcessRequest& request)
    : request_(request), device_(std::make_unique<Device>(static_cast<std::uint64_t>(request.n_elements))) {
    device_->active.upload(request.active.data);
    device_->arrays[3].upload(request.emissivity.data);
    device_->arrays[4].upload(request.sidedness.data);
    device_->arrays[5].upload(request.sensible_derivative.data);
    device_->arrays[6].upload(request.latent_coefficient.data);
    device_->arrays[7].upload(request.ground_heat.data);
}

FixedEnergyDevice::~FixedEnergyDevice() = default;

backend::EnergyBalanceStep FixedEnergyDevice::solve_step(const std::vector<float>& temperature,
                                                         const std::vector<float>& absorbed_shortwave,
                                                         const std::vector<float>& absorbed_longwave, bool iterating) {
    if (request_.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const auto n = static_cast<std::uint64_t>(request_.n_elements);
    if (temperature.size() != n || absorbed_shortwave.size() != n || absorbed_longwave.size() != n)
        throw std::invalid_argument("energy balance step arrays must hold n_elements values");
    Device& d = *device_;
    d.arrays[0].upload(temperature.data());
    if (!shortwave_uploaded_) {
        d.arrays[1].upload(absorbed_shortwave.data());
        shortwave_uploaded_ = true;
    }
    d.arrays[2].upload(absorbed_longwave.data());

    const auto inputs = d.inputs();
    const DeviceFixedEnergyRequest request =
        fixed_energy_kernel_request(request_, d.active.data, inputs.data(), iterating);
    const cudaError_t launched = cuda::launch_kernel(
        solve_fixed_energy_kernel, {cuda::kernel_block_count(request_.n_elements), cuda::kernel_block_size}, request,
        d.output(0).data, d.output(1).data, d.output(2).data, d.output(3).data, d.output(4).data, d.converged->data);
    finish_launch(launched, "fixed energy kernel launch", "fixed energy kernel execution");

    backend::EnergyBalanceStep step;
    step.temperature = download_vector(d.output(0));
    step.converged = download_vector(*d.converged);
    if (!iterating) {
        step.net_radiation = download_vector(d.output(1));
        step.sensible_heat = download_vector(d.output(2));
        step.latent_heat = download_vector(d.output(3));
        step.emitted_longwave = download_vector(d.output(4));
    }
    return step;
}

}  // namespace optix

}  // namespace vorn
