#include "resident/vulkan_joint_thermo_physiology.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/process_fixed_point.h"
#include "resident/joint_gpu_contract.h"
#include "resident/joint_state_ids.h"
#include "resident/turbid_radiation_state.h"
#include "resident/vulkan_turbid_residency.h"
#include "vulkan/context.h"
#include "vulkan/recording.h"
#include "vulkan/scene_manager.h"
#include "vulkan/traced_dispatch.h"
#include "vulkan/workflow_descriptors.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint64_t kElementsPerGroup = 128;

// The 64-byte push block of joint_thermo_physiology.spv.
struct JointPushConstants {
    std::uint32_t pass;  // 0 publish, 1 solve with commit, 2 solve without commit
    std::uint32_t n;
    std::uint32_t owners;
    std::uint32_t terrain_count;
    std::uint32_t primitives;
    std::uint32_t instances;
    std::uint32_t blocks;
    std::uint32_t reserved0;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    std::uint32_t reserved1;
};
static_assert(sizeof(JointPushConstants) == 64, "joint_thermo_physiology.spv reads a 64-byte push block");

// The status the solve pass folds its residuals into: float bits raised by atomic maximum, and the flag.
struct VulkanJointStatus {
    std::uint32_t max_temperature_change;
    std::uint32_t max_energy_residual;
    std::uint32_t max_physiology_change;
    std::uint32_t all_converged;
};
static_assert(sizeof(VulkanJointStatus) == 16);

[[noreturn]] void precondition(const char* what) {
    throw std::runtime_error(std::string("Vulkan joint_thermo_physiology ") + what + ". No fallback was performed.");
}

// Storage and transfer usage, host-visible and coherent, device-local when available; host data of no
// bytes becomes four zero bytes.
class JointBuffers {
public:
    explicit JointBuffers(VulkanContext& context) : context_(context) { held_.reserve(32); }

    std::shared_ptr<Buffer> make(std::uint64_t bytes) {
        return std::make_shared<Buffer>(&context_, std::max<std::uint64_t>(4, bytes), kGrowUsage, kHostMemory,
                                        kSharedMemory);
    }
    template <class T>
    Buffer& hold(const std::vector<T>& values) {
        held_.push_back(make(sizeof(T) * values.size()));
        const std::uint32_t zero = 0;
        if (values.empty()) {
            held_.back()->upload(&zero, 4);
        } else {
            held_.back()->upload(values.data(), sizeof(T) * values.size());
        }
        return *held_.back();
    }
    Buffer& hold_empty(std::uint64_t bytes) {
        held_.push_back(make(bytes));
        return *held_.back();
    }

private:
    VulkanContext& context_;
    std::vector<std::shared_ptr<Buffer>> held_;
};

BufferRange range_of(const Buffer& buffer, std::uint64_t bytes) {
    return {buffer.handle(), std::max<std::uint64_t>(4, std::min(bytes, buffer.size()))};
}

}  // namespace

void run_joint_transport(const JointTransport& t) {
    const JointThermoPhysiologyRequest& r = *t.request;
    t.scene->run_energy_balance_transport(1, r.rays_per_element, 1, r.max_depth, {0.0f}, {r.sky_lw_radiance}, {}, 0.0f,
                                          0.0f, 1.0f, true, {}, {}, {}, {}, nullptr, t.mesh_outputs, false,
                                          t.primitive_temperatures, t.primitive_emissivities);
    std::unique_ptr<TurbidRadiationResources>& holder = t.scene->turbid_radiation_resources();
    if (!holder) holder = std::make_unique<TurbidRadiationResources>();
    t.scene->run_turbid_leaf_rrt_resident(
        *t.turbid_outputs, *holder, *t.samples, *t.owner_offsets, *t.owner_media,
        static_cast<std::uint32_t>(t.domain->samples.samples.size()), t.owners, {0.0f}, {r.sky_lw_radiance}, {}, 1,
        r.rays_per_element, r.max_depth, 0.0f, 0.0f, 1.0f, 0, true, nullptr, nullptr, t.instance_longwave_radiance,
        t.instance_emissivities, t.primitive_temperatures, t.primitive_emissivities);
}

void run_joint_thermo_physiology(VulkanSceneManager& scene, JointRunResult& out,
                                 const JointThermoPhysiologyRequest& request) {
    validate_joint_thermo_physiology_request(request);
    if (!scene.is_built() || scene.tlas_device_address() == 0) precondition("requires a built scene");
    const SceneDescription& description = scene.description();
    const auto primitives = static_cast<std::uint64_t>(std::max(description.n_primitives(), 0));
    const std::vector<float> primitive_areas = description.get_primitive_areas();
    if (primitive_areas.size() != primitives) precondition("requires resident primitive areas");
    const std::uint64_t n = request.elements.count;
    const std::uint64_t domain_id = joint_turbid_domain_id(request, "Vulkan joint_thermo_physiology");
    VulkanTurbidResidency& residency = turbid_residency(scene);
    const turbid::TurbidDomain& domain = residency.turbid_domains().domain_by_id(domain_id);
    const auto entry = residency.tables().domain_table().find(domain_id);
    if (entry == residency.tables().domain_table().end() || !entry->second.samples || !entry->second.owner_offsets) {
        precondition("requires resident Turbid sample buffers");
    }
    turbid::require_domain_owner_offsets(domain);

    // Everything the device indexes with is checked here, before any buffer exists.
    const auto instances = static_cast<std::uint64_t>(description.num_instances());
    const auto media_count = static_cast<std::uint64_t>(description.num_optical_turbid_media());
    const std::uint64_t owners = domain.samples.owners.size();
    const std::uint64_t samples = domain.samples.samples.size();
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (n > limit / kJointValueBlocks || owners + 1 > limit || samples > limit || primitives > limit || instances > limit) {
        throw std::overflow_error("Vulkan joint thermo-physiology exceeds 32-bit device indexing");
    }
    const JointSources sources = seed_joint_sources(request, primitives, instances, 1, "Vulkan");
    const turbid::TurbidRadiationMedia media =
        joint_owner_media_tables(request, domain, media_count, request.sky_lw_radiance);
    const std::vector<DeviceJointElement> elements = joint_device_elements(request);
    VulkanContext& context = scene.context();
    const std::uint64_t value_bytes = 4ull * kJointValueBlocks * n;
    const std::uint64_t sizes[] = {value_bytes, 16 * n, 96 * samples, 4 * primitives, 4 * instances,
                                   4 * request.terrain_primitive_indices.size()};
    require_storage_ranges(context, sizes, "Vulkan joint thermo-physiology arrays exceed the device's storage-buffer range");

    JointBuffers buffers(context);
    const Buffer& element_buffer = buffers.hold(elements);
    const std::vector<float>* per_element[] = {
        &request.emissivity,          &request.sidedness,         &request.sensible_derivative,
        &request.latent_coefficient,  &request.ground_heat,       &request.absorbed_shortwave,
        &request.apar,                &request.leaf_width,        &request.stomata_sides,
        &request.vcmax25,             &request.jmax25,            &request.rd25,
        &request.ball_berry_slope,    &request.ball_berry_intercept, &request.quantum_yield,
        &request.absorbed_shortwave_sunlit, &request.absorbed_shortwave_shaded, &request.apar_sunlit,
        &request.apar_shaded};
    std::vector<const Buffer*> inputs;
    for (const std::vector<float>* values : per_element) inputs.push_back(&buffers.hold(*values));

    std::shared_ptr<Buffer> values = buffers.make(value_bytes);
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdFillBuffer(commands, values->handle(), 0, value_bytes, 0);
        record_memory_barrier(commands, BarrierKind::transfer_to_host);
    });
    values->upload(request.initial_temperature.data(), 4 * n, 0);
    values->upload(request.sunlit_fraction.data(), 4 * n, 28 * n);
    values->upload(request.initial_temperature_sunlit.data(), 4 * n, 32 * n);
    values->upload(request.initial_temperature_shaded.data(), 4 * n, 36 * n);

    const Buffer& terrain = buffers.hold(request.terrain_primitive_indices);
    const Buffer& areas = buffers.hold(primitive_areas);
    const Buffer& transport_instances = buffers.hold(request.transport_instance_ids);
    const Buffer& primitive_temperatures = buffers.hold(sources.primitive_temperatures);
    const Buffer& primitive_emissivities = buffers.hold(sources.primitive_emissivities);
    const Buffer& instance_radiance = buffers.hold(sources.instance_radiance);
    const Buffer& instance_emissivities = buffers.hold(sources.instance_emissivities);
    const Buffer& instance_sunlit = buffers.hold(sources.instance_sunlit);
    const Buffer& instance_shaded = buffers.hold(sources.instance_shaded);
    const Buffer& instance_fractions = buffers.hold(sources.instance_fractions);
    Buffer& status = buffers.hold_empty(sizeof(VulkanJointStatus));

    std::unique_ptr<TurbidRadiationResources>& holder = scene.turbid_radiation_resources();
    if (!holder) holder = std::make_unique<TurbidRadiationResources>();
    EnergyBalanceDeviceOutputs mesh_outputs;
    TurbidLeafRrtDeviceResult turbid_outputs;
    const JointTransport transport{&scene,
                                   &request,
                                   &mesh_outputs,
                                   &primitive_temperatures,
                                   &primitive_emissivities,
                                   &turbid_outputs,
                                   entry->second.samples.get(),
                                   entry->second.owner_offsets.get(),
                                   &media,
                                   &domain,
                                   static_cast<std::uint32_t>(owners),
                                   &instance_radiance,
                                   &instance_emissivities};
    run_joint_transport(transport);
    if (mesh_outputs.top == nullptr || mesh_outputs.bottom == nullptr || turbid_outputs.top == nullptr ||
        turbid_outputs.bottom == nullptr) {
        precondition("transport did not publish resident outputs");
    }
    // The set binds the transport's outputs once: every later transport must fill the same buffers.
    const Buffer* bound_outputs[4] = {mesh_outputs.top, mesh_outputs.bottom, turbid_outputs.top, turbid_outputs.bottom};
    const auto transport_step = [&] {
        run_joint_transport(transport);
        const Buffer* now[4] = {mesh_outputs.top, mesh_outputs.bottom, turbid_outputs.top, turbid_outputs.bottom};
        if (!std::equal(now, now + 4, bound_outputs)) precondition("transport moved its resident outputs");
    };

    const ComputePipeline& pipeline = scene.workflow_pipeline(WorkflowPipeline::joint_thermo_physiology);
    std::vector<BufferRange> ranges;
    ranges.reserve(38);
    ranges.push_back(range_of(element_buffer, 16 * n));
    for (std::size_t k = 0; k < 15; ++k) ranges.push_back(range_of(*inputs[k], 4 * n));
    ranges.push_back(range_of(*values, value_bytes));
    ranges.push_back(range_of(*mesh_outputs.top, 4 * primitives));
    ranges.push_back(range_of(*mesh_outputs.bottom, 4 * primitives));
    ranges.push_back(range_of(*turbid_outputs.top, 4 * samples));
    ranges.push_back(range_of(*turbid_outputs.bottom, 4 * samples));
    ranges.push_back(range_of(*entry->second.samples, 96 * samples));
    ranges.push_back(range_of(*entry->second.owner_offsets, 8 * (owners + 1)));
    const Buffer* sources_and_status[] = {&terrain, &areas, &transport_instances, &primitive_temperatures,
                                          &primitive_emissivities, &instance_radiance, &instance_emissivities,
                                          &instance_sunlit, &instance_shaded, &instance_fractions, &status};
    for (const Buffer* b : sources_and_status) {
        ranges.push_back(range_of(*b, b->size()));
    }
    for (std::size_t k = 15; k < 19; ++k) ranges.push_back(range_of(*inputs[k], 4 * n));
    DescriptorPoolGuard guard;
    const VkDescriptorSet set = make_workflow_descriptor_set(guard, context.device(), pipeline.set_layout,
                                                             VK_NULL_HANDLE, ranges, "joint thermo physiology");

    JointPushConstants push{0,
                            static_cast<std::uint32_t>(n),
                            static_cast<std::uint32_t>(owners),
                            static_cast<std::uint32_t>(request.terrain_primitive_indices.size()),
                            static_cast<std::uint32_t>(primitives),
                            static_cast<std::uint32_t>(instances),
                            kJointValueBlocks,
                            0,
                            request.air_temperature,
                            request.co2,
                            request.relative_humidity,
                            request.vapor_pressure,
                            request.pressure,
                            request.wind_speed,
                            request.damping,
                            0};
    const SplitDispatch groups = split_dispatch(workgroups(n, kElementsPerGroup), context.max_workgroup_count_x());
    const auto dispatch = [&](std::uint32_t pass) {
        push.pass = pass;
        context.immediate_submit([&](VkCommandBuffer commands) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
            vkCmdPushConstants(commands, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
            vkCmdDispatch(commands, groups.x, groups.y, 1);
            record_memory_barrier(commands, BarrierKind::compute_to_host_and_compute_rw);
        });
    };
    const auto reset_status = [&] {
        const VulkanJointStatus reset{0, 0, 0, 1};
        status.upload(&reset, sizeof(reset));
    };

    out = JointRunResult{};
    FixedPointReport report = backend::run_damped_fixed_point(
        request.max_iterations, request.convergence_tolerance, request.energy_tolerance, request.physiology_tolerance,
        [&] {
            dispatch(0);
            transport_step();
        },
        [&] {
            reset_status();
            dispatch(1);
            VulkanJointStatus read{};
            status.download(&read, sizeof(read));
            out.iteration_dispatches += 1;
            out.scalar_downloads += 1;
            FixedPointStep step;
            step.temperature_change = std::bit_cast<float>(read.max_temperature_change);
            step.energy_residual = std::bit_cast<float>(read.max_energy_residual);
            step.physiology_change = std::bit_cast<float>(read.max_physiology_change);
            step.converged = read.all_converged != 0;
            return step;
        },
        [&] {
            dispatch(0);
            transport_step();
            reset_status();
            dispatch(2);
        });

    std::vector<float> downloaded(kJointValueBlocks * n);
    values->download(downloaded.data(), value_bytes);
    JointThermoPhysiologyResult& result = out.result;
    fill_joint_result_blocks(result, downloaded, n);
    result.ground_heat = request.ground_heat;
    result.report = std::move(report);
    result.header[10] = 1;
    result.header[11] = 1;
    result.joint_state_id = take_joint_state_id();
    out.values = std::move(values);
}

}  // namespace vorn::vulkan
