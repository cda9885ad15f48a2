/*
 * Solves leaf physiology for a batch of elements with one compute dispatch over a workspace of
 * device arrays. The entry points validate the request, then share one routine that uploads
 * inputs, dispatches and copies the outputs into the caller's result. A workspace keeps the leaf
 * and climate parameters of its first solve, so later solves send only light, temperature and,
 * with the energy balance, absorbed radiation. Whoever reuses a workspace must therefore keep
 * shape, parameters and energy-balance mode the same; the one-shot entry point builds a fresh
 * workspace each time.
 */
#include "vulkan/physiology_solver.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "module/execution_identity.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/physiology_bindings.h"
#include "vulkan/process_resources.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// 24 bytes at offset 0 of the compute stage.
struct PhysiologyPushConstants {
    std::int32_t n_elements;
    std::int32_t n_bands;
    std::int32_t max_iterations;
    float tolerance;
    // Flags are sent as four-byte 0 or 1, keeping each field four bytes wide as the program's
    // block expects.
    std::uint32_t dynamic_energy_balance;
    std::uint32_t solve_leaf_temperature;
};
// This catches a changed size only: swapping two fields still gives 24 bytes, so the order has to
// be kept by hand.
static_assert(sizeof(PhysiologyPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::physiology));

// The workspace's binding table, every array zero until a solve uploads it.
std::vector<JobBinding> workspace_table(std::uint64_t n, std::uint64_t apar_extent) {
    // Apar has its own extent and is sized apart from the rest: with n = 10 and an extent of 30 it
    // takes 120 bytes, every other array 40.
    std::vector<JobBinding> table{zeros(physiology_binding("Apar"), 4 * apar_extent)};
    for (const std::string_view name : kPhysiologyBindings) {
        // Apar is already in the table, and a second row would repeat its name.
        if (name != physiology_binding("Apar")) table.push_back(zeros(name, 4 * n));
    }
    return table;
}

JobLabels workspace_labels() {
    JobLabels labels("physiology workspace");
    labels.oversized = "Vulkan physiology buffers exceeds the device's storage-buffer range";
    return labels;
}

// The count is in floats, not bytes. Only the view's pointer is passed on, so the view must hold
// at least that many values.
void upload_view(ComputeJob& job, std::string_view name, const ProcessView<float>& view, std::uint64_t count) {
    job.owned(name).upload(view.data, 4 * count);
}

// Common body of the solves; it expects a request that has already passed one of the validators.
PhysiologyResult& solve_validated(PhysiologyWorkspace& w, PhysiologyResult& result, const PhysiologyRequest& r) {
    // Tested before the cast, because -1 would turn into a huge unsigned count.
    if (r.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const auto n = static_cast<std::uint64_t>(r.n_elements);
    // The buffers were sized when the workspace was made, so both extents must match exactly; a
    // smaller request is refused too.
    if (n != w.n_elements() || physiology_apar_extent(r) != w.apar_extent())
        throw std::invalid_argument("physiology workspace shape does not match request");

    ComputeJob& job = w.job();
    upload_view(job, physiology_binding("Apar"), r.apar, w.apar_extent());
    upload_view(job, physiology_binding("Temperature"), r.temperature, n);
    const bool dynamic = r.dynamic_energy_balance;
    // Sent once per workspace. Later solves do not read these request fields, so different
    // parameter values need a new workspace.
    if (!w.physiology_inputs_uploaded) {
        upload_view(job, physiology_binding("Co2"), r.co2, n);
        upload_view(job, physiology_binding("RelativeHumidity"), r.relative_humidity, n);
        upload_view(job, physiology_binding("Vcmax25"), r.vcmax25, n);
        upload_view(job, physiology_binding("Jmax25"), r.jmax25, n);
        upload_view(job, physiology_binding("Rd25"), r.rd25, n);
        upload_view(job, physiology_binding("BallBerrySlope"), r.ball_berry_slope, n);
        upload_view(job, physiology_binding("BallBerryIntercept"), r.ball_berry_intercept, n);
        upload_view(job, physiology_binding("QuantumYield"), r.quantum_yield, n);
        const std::pair<std::string_view, const ProcessView<float>*> climate[] = {
            {physiology_binding("AirTemperature"), &r.air_temperature},
            {physiology_binding("VaporPressure"), &r.vapor_pressure},
            {physiology_binding("Pressure"), &r.pressure},
            {physiology_binding("Wind"), &r.wind},
            {physiology_binding("Emissivity"), &r.emissivity},
            {physiology_binding("Sidedness"), &r.sidedness},
            {physiology_binding("LeafWidth"), &r.leaf_width},
            {physiology_binding("StomataSides"), &r.stomata_sides}};
        // without the energy balance the program reads no climate, and the workspace's buffers start at zero
        if (dynamic) {
            for (const auto& [name, values] : climate) upload_view(job, name, *values, n);
        }
        w.energy_balance_mode = dynamic;
        // Set after the last parameter upload: if one of them throws, the flag stays false and the
        // next solve sends them all again.
        w.physiology_inputs_uploaded = true;
    } else if (dynamic != w.energy_balance_mode) {
        // Turning the balance on later would run it on climate arrays that are still zero, since
        // the first solve skipped them.
        throw std::invalid_argument("physiology workspace cannot change energy-balance mode");
    }
    if (dynamic) {
        upload_view(job, physiology_binding("AbsorbedShortwave"), r.absorbed_shortwave, n);
        upload_view(job, physiology_binding("AbsorbedLongwave"), r.absorbed_longwave, n);
    }
    // every element writes all nine outputs, so they need no clearing between solves

    const PhysiologyPushConstants push{r.n_elements, r.n_bands, r.max_iterations, r.tolerance,
                                       dynamic ? 1u : 0u, r.solve_leaf_temperature ? 1u : 0u};
    // The barrier makes the program's writes visible to the host reads that follow.
    job.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_host);

    // Starting from an empty result means that fields not read below hold no values left from an
    // earlier solve.
    result = PhysiologyResult{};
    result.converged = download_flags(job.buffer(physiology_binding("ConvergedOut")), n);
    if (dynamic) result.temperature = job.read<float>(physiology_binding("TemperatureOut"), n);
    // Convergence, and temperature in dynamic mode, are read regardless; a caller that needs no
    // more can skip these copies.
    if (r.download_photosynthesis) {
        result.an = job.read<float>(physiology_binding("AnOut"), n);
        result.gs = job.read<float>(physiology_binding("GsOut"), n);
        result.ci = job.read<float>(physiology_binding("CiOut"), n);
        result.phi_f = job.read<float>(physiology_binding("PhiFOut"), n);
        if (dynamic) {
            result.net_radiation = job.read<float>(physiology_binding("NetRadiationOut"), n);
            result.sensible_heat = job.read<float>(physiology_binding("SensibleHeatOut"), n);
            result.latent_heat = job.read<float>(physiology_binding("LatentHeatOut"), n);
        }
    }
    result.identity = ExecutionIdentity{NativeBackend::vulkan, NativeWorkflow::physiology_solver,
                                        "vulkan.slang.physiology_solver", true};
    return result;
}

}  // namespace

// The context is kept as a pointer and must outlive the workspace.
PhysiologyWorkspace::PhysiologyWorkspace(VulkanContext& context, const ComputePipeline& pipeline,
                                         std::uint64_t n_elements, std::uint64_t apar_extent)
    : context_(&context),
      n_elements_(n_elements),
      apar_extent_(apar_extent),
      job_(context, pipeline, workspace_labels(), workspace_table(n_elements, apar_extent)) {}

// Validation comes before the workspace is touched, so a refused request leaves its arrays and
// flags as they were.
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

// Validates before asking for the pipeline, so a bad request fails without that work.
PhysiologyResult& solve_physiology(VulkanSceneManager& scene, PhysiologyResult& result,
                                   const PhysiologyRequest& request) {
    validate_physiology_request(request);
    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::physiology, kPhysiologyBindings);
    const std::uint64_t apar_extent = physiology_apar_extent(request);
    // The check in the shared solve would come too late here, as the count already sizes the
    // workspace below.
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    // Local to this call, so all parameters are uploaded every time; the results are host copies
    // and outlive it.
    PhysiologyWorkspace workspace(scene.context(), pipeline, static_cast<std::uint64_t>(request.n_elements),
                                  apar_extent);
    return run_physiology_solver(workspace, result, request);
}

}  // namespace vorn::vulkan
