#include "vulkan/physiology_solver.h"

#include <stdexcept>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

namespace {

const std::string kWorkflow = "physiology buffers";

// 24 bytes at offset 0 of the compute stage.
struct PhysiologyPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    std::uint32_t dynamic_energy_balance;
    std::uint32_t solve_leaf_temperature;
};
static_assert(sizeof(PhysiologyPushConstants) == 24);

std::array<Buffer, PhysiologyWorkspace::kBindings> make_workspace_buffers(VulkanContext& context, std::uint64_t n,
                                                                          std::uint64_t apar_extent) {
    std::array<Buffer, PhysiologyWorkspace::kBindings> buffers;
    buffers[0] = make_process_buffer(context, 4 * apar_extent, kWorkflow);
    for (std::uint32_t i = 1; i < PhysiologyWorkspace::kBindings; ++i)
        buffers[i] = make_process_buffer(context, 4 * n, kWorkflow);
    return buffers;
}

void upload_view(Buffer& buffer, const ProcessView<float>& view, std::uint64_t count) {
    buffer.upload(view.data, 4 * count);
}

PhysiologyResult& solve_validated(PhysiologyWorkspace& w, PhysiologyResult& result, const PhysiologyRequest& r) {
    if (r.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const auto n = static_cast<std::uint64_t>(r.n_elements);
    if (n != w.n_elements() || physiology_apar_extent(r) != w.apar_extent())
        throw std::invalid_argument("physiology workspace shape does not match request");

    upload_view(w.buffer(0), r.apar, w.apar_extent());
    upload_view(w.buffer(1), r.temperature, n);
    const bool dynamic = r.dynamic_energy_balance;
    if (!w.physiology_inputs_uploaded) {
        const ProcessView<float>* parameters[] = {&r.co2,     &r.relative_humidity,   &r.vcmax25,
                                                  &r.jmax25,  &r.rd25,                &r.ball_berry_slope,
                                                  &r.ball_berry_intercept, &r.quantum_yield};
        for (std::uint32_t k = 0; k < 8; ++k) upload_view(w.buffer(2 + k), *parameters[k], n);
        const ProcessView<float>* climate[] = {&r.air_temperature, &r.vapor_pressure, &r.pressure,   &r.wind,
                                               &r.emissivity,      &r.sidedness,      &r.leaf_width, &r.stomata_sides};
        for (std::uint32_t k = 0; k < 8; ++k) {
            if (dynamic)
                upload_view(w.buffer(17 + k), *climate[k], n);
            else
                upload_zeros(w.buffer(17 + k), n);
        }
        w.energy_balance_mode = dynamic;
        w.physiology_inputs_uploaded = true;
    } else if (dynamic != w.energy_balance_mode) {
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    if (dynamic) {
        upload_view(w.buffer(15), r.absorbed_shortwave, n);
        upload_view(w.buffer(16), r.absorbed_longwave, n);
    } else {
        upload_zeros(w.buffer(15), n);
        upload_zeros(w.buffer(16), n);
    }
    for (std::uint32_t binding : {10u, 11u, 12u, 13u, 14u, 25u, 26u, 27u, 28u}) upload_zeros(w.buffer(binding), n);

    const PhysiologyPushConstants push{r.n_elements, r.n_bands, r.max_iterations, r.tolerance,
                                       dynamic ? 1u : 0u, r.solve_leaf_temperature ? 1u : 0u};
    dispatch_elements(w.context(), w.pipeline(), w.set(), &push, sizeof(push), n);

    result = PhysiologyResult{};
    result.converged = download_flags(w.buffer(14), n);
    if (dynamic) result.temperature = download_floats(w.buffer(25), n);
    if (r.download_photosynthesis) {
        result.an = download_floats(w.buffer(10), n);
        result.gs = download_floats(w.buffer(11), n);
        result.ci = download_floats(w.buffer(12), n);
        result.phi_f = download_floats(w.buffer(13), n);
        if (dynamic) {
            result.net_radiation = download_floats(w.buffer(26), n);
            result.sensible_heat = download_floats(w.buffer(27), n);
            result.latent_heat = download_floats(w.buffer(28), n);
        }
    }
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::physiology_solver,
                                        "vulkan.slang.physiology_solver", true};
    return result;
}

}  // namespace

PhysiologyWorkspace::PhysiologyWorkspace(VulkanContext& context, const ComputePipeline& pipeline,
                                         std::uint64_t n_elements, std::uint64_t apar_extent)
    : context_(&context),
      pipeline_(pipeline),
      n_elements_(n_elements),
      apar_extent_(apar_extent),
      buffers_(make_workspace_buffers(context, n_elements, apar_extent)) {
    std::vector<const Buffer*> bound;
    for (const Buffer& buffer : buffers_) bound.push_back(&buffer);
    descriptors_ = std::make_unique<StorageDescriptorSet>(context.device(), pipeline.set_layout, bound,
                                                          "physiology workspace");
}

PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                        const PhysiologyRequest& request) {
    validate_physiology_request(request);
    return solve_validated(workspace, result, request);
}

PhysiologyResult& run_coupled_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                                const PhysiologyRequest& request) {
    validate_coupled_physiology_request(request);
    return solve_validated(workspace, result, request);
}

PhysiologyResult& solve_physiology(VulkanSceneManager& scene, PhysiologyResult& result,
                                   const PhysiologyRequest& request) {
    validate_physiology_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::physiology);
    const std::uint64_t apar_extent = physiology_apar_extent(request);
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    PhysiologyWorkspace workspace(scene.context(), pipeline, static_cast<std::uint64_t>(request.n_elements),
                                  apar_extent);
    return run_physiology_solver(workspace, result, request);
}

}  // namespace vorn::vulkan
