/*
 * Solves element temperatures and physiology together with the longwave exchange, as a damped
 * fixed point whose state stays on the device. The request and scene are checked and sized first,
 * then the value and source buffers are seeded, and one transport runs before the job is built,
 * because the job binds the buffers that the transport publishes. An iteration publishes the
 * current state as sources, runs the transport and solves with commit, and the host reads the
 * status to judge convergence. A closing callback does the same without commit, after which the
 * values are downloaded once into the result.
 */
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
#include "resident/joint_thermo_physiology_bindings.h"
#include "resident/turbid_radiation_state.h"
#include "resident/vulkan_turbid_residency.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/recording.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// The 64-byte push block of joint_thermo_physiology.spv.
struct JointPushConstants {
    std::uint32_t pass;  // 0 publish, 1 solve with commit, 2 solve without commit
    std::uint32_t n;
    std::uint32_t owners;
    std::uint32_t terrain_count;
    std::uint32_t primitives;
    std::uint32_t instances;
    // The number of value blocks of n floats each; block b starts at float b * n of the value
    // buffer.
    std::uint32_t blocks;
    // Stays zero. With reserved1 it brings the block to sixteen 4-byte words, which are the 64
    // bytes asserted below.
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
// The assertion catches a change of size but not of order: two swapped fields of four bytes still
// pass it, so the order has to be kept in step with the shader by hand.
static_assert(sizeof(JointPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::joint_thermo_physiology),
              "joint_thermo_physiology.spv reads the push block of its pipeline shape");

// The status the solve pass folds its residuals into: float bits raised by atomic maximum, and the flag.
struct VulkanJointStatus {
    // Non-negative floats sort like their bits read as unsigned integers, so an integer maximum
    // finds the largest float: 0.5 is 0x3F000000 and 1.0 is 0x3F800000. This holds only for values
    // without a sign bit, since a negative one would beat every positive one.
    std::uint32_t max_temperature_change;
    std::uint32_t max_energy_residual;
    std::uint32_t max_physiology_change;
    // Reset to 1 before a solve, so it reads as converged unless the pass clears it.
    std::uint32_t all_converged;
};
static_assert(sizeof(VulkanJointStatus) == 16);

// Throws and never returns, so code after a guarding call can rely on the condition it tested.
[[noreturn]] void precondition(const char* what) {
    throw std::runtime_error(std::string("Vulkan joint_thermo_physiology ") + what + ". No fallback was performed.");
}

// A host-visible buffer (device-local when available) of at least four bytes.
std::shared_ptr<Buffer> joint_buffer(VulkanContext& context, std::uint64_t bytes) {
    // Vulkan forbids buffers of size zero, so an empty table still gets one word: no floats ask
    // for 4 bytes, three floats for 12.
    return std::make_shared<Buffer>(&context, std::max<std::uint64_t>(4, bytes), kGrowUsage, kHostMemory,
                                    kSharedMemory);
}

// `values` in a buffer of their own (four zero bytes for none): the sources that the transport reads too.
std::shared_ptr<Buffer> joint_source(VulkanContext& context, const std::vector<float>& values) {
    std::shared_ptr<Buffer> buffer = joint_buffer(context, 4 * values.size());
    const float zero = 0.0f;
    // An empty vector may have a null data pointer and the buffer still has one word, so that word
    // gets a defined zero from a local.
    if (values.empty()) {
        buffer->upload(&zero, 4);
    } else {
        buffer->upload(values.data(), 4 * values.size());
    }
    return buffer;
}

// The value blocks of the solve, zero but for the seeds: the temperature (block 0), the sunlit fraction
// (7) and the sunlit and shaded temperatures (8 and 9).
std::shared_ptr<Buffer> seeded_joint_values(VulkanContext& context, const JointThermoPhysiologyRequest& request,
                                            std::uint64_t value_bytes) {
    const std::uint64_t n = request.elements.count;
    std::shared_ptr<Buffer> values = joint_buffer(context, value_bytes);
    // A new buffer has undefined contents, so the whole range is cleared first. The fill has to
    // come before the uploads, or it would wipe the seeds. value_bytes is a multiple of four, as
    // vkCmdFillBuffer requires.
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdFillBuffer(commands, values->handle(), 0, value_bytes, 0);
        // Makes the fill's writes visible to the host before the uploads below write into the same
        // buffer.
        record_memory_barrier(commands, BarrierKind::transfer_to_host);
    });
    // Block b starts at byte 4 * n * b. With n = 100 the sunlit fraction of block 7 goes to byte
    // 2800, and the two temperatures of blocks 8 and 9 go to bytes 3200 and 3600.
    values->upload(request.initial_temperature.data(), 4 * n, 0);
    values->upload(request.sunlit_fraction.data(), 4 * n, 28 * n);
    values->upload(request.initial_temperature_sunlit.data(), 4 * n, 32 * n);
    values->upload(request.initial_temperature_shaded.data(), 4 * n, 36 * n);
    return values;
}

// The solve's binding table: the elements and their parameters, the value blocks, the transport's outputs
// and sources, the resident samples and the status the solve pass folds its residuals into.
std::vector<JobBinding> joint_table(const JointTransport& t, const std::vector<DeviceJointElement>& elements,
                                    const JointSources& sources, const Buffer& values, std::uint64_t value_bytes,
                                    const std::vector<float>& primitive_areas, std::uint64_t samples) {
    const JointThermoPhysiologyRequest& request = *t.request;
    const std::uint64_t primitives = primitive_areas.size();
    // The rows made by bind refer to buffers that the solve, the transport or the residency holds,
    // and these must outlive the job. The transport's outputs are dereferenced here, so a
    // transport has to have filled them before the table is built. The owner offsets have one
    // 8-byte entry more than there are owners: three owners bind 32 bytes.
    return {upload(joint_binding("Elements"), elements),
            upload(joint_binding("Emissivity"), request.emissivity),
            upload(joint_binding("Sidedness"), request.sidedness),
            upload(joint_binding("SensibleDerivative"), request.sensible_derivative),
            upload(joint_binding("LatentCoefficient"), request.latent_coefficient),
            upload(joint_binding("GroundHeat"), request.ground_heat),
            upload(joint_binding("AbsorbedShortwave"), request.absorbed_shortwave),
            upload(joint_binding("Apar"), request.apar),
            upload(joint_binding("LeafWidth"), request.leaf_width),
            upload(joint_binding("StomataSides"), request.stomata_sides),
            upload(joint_binding("Vcmax25"), request.vcmax25),
            upload(joint_binding("Jmax25"), request.jmax25),
            upload(joint_binding("Rd25"), request.rd25),
            upload(joint_binding("BallBerrySlope"), request.ball_berry_slope),
            upload(joint_binding("BallBerryIntercept"), request.ball_berry_intercept),
            upload(joint_binding("QuantumYield"), request.quantum_yield),
            bind(joint_binding("Values"), values, value_bytes),
            bind(joint_binding("MeshTop"), *t.mesh_outputs->top, 4 * primitives),
            bind(joint_binding("MeshBottom"), *t.mesh_outputs->bottom, 4 * primitives),
            bind(joint_binding("TurbidTop"), *t.turbid_outputs->top, 4 * samples),
            bind(joint_binding("TurbidBottom"), *t.turbid_outputs->bottom, 4 * samples),
            bind(joint_binding("Samples"), *t.samples, 96 * samples),
            bind(joint_binding("OwnerOffsets"), *t.owner_offsets, 8 * (std::uint64_t{t.owners} + 1)),
            upload(joint_binding("TerrainIndices"), request.terrain_primitive_indices),
            upload(joint_binding("PrimitiveAreas"), primitive_areas),
            upload(joint_binding("TransportInstances"), request.transport_instance_ids),
            bind(joint_binding("PrimitiveTemperatures"), *t.primitive_temperatures),
            bind(joint_binding("PrimitiveEmissivities"), *t.primitive_emissivities),
            bind(joint_binding("InstanceRadiance"), *t.instance_longwave_radiance),
            bind(joint_binding("InstanceEmissivities"), *t.instance_emissivities),
            upload(joint_binding("InstanceSunlit"), sources.instance_sunlit),
            upload(joint_binding("InstanceShaded"), sources.instance_shaded),
            upload(joint_binding("InstanceFractions"), sources.instance_fractions),
            zeros(joint_binding("status"), sizeof(VulkanJointStatus)),
            upload(joint_binding("ShortwaveSunlit"), request.absorbed_shortwave_sunlit),
            upload(joint_binding("ShortwaveShaded"), request.absorbed_shortwave_shaded),
            upload(joint_binding("AparSunlit"), request.apar_sunlit),
            upload(joint_binding("AparShaded"), request.apar_shaded)};
}

// The push block of the solve's passes; each dispatch sets its pass.
JointPushConstants joint_push(const JointThermoPhysiologyRequest& request, std::uint64_t n, std::uint64_t owners,
                              std::uint64_t primitives, std::uint64_t instances) {
    // The values are positional and must follow the order of the fields. Casting n, owners,
    // primitives and instances to 32 bits loses nothing, because plan_joint_thermo_physiology has
    // refused larger counts before this is called.
    return {0,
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
}

// The resident inputs of a solve after its checks in their order: the Turbid domain, its device samples
// and owner offsets, and the scene's primitive areas.
struct JointResident {
    // The three pointers are borrowed from the residency's tables, so the domain and its buffers
    // have to stay resident until the solve ends. The areas are a copy of their own.
    const turbid::TurbidDomain* domain = nullptr;
    const Buffer* samples = nullptr;
    const Buffer* owner_offsets = nullptr;
    std::vector<float> primitive_areas;
};
// Goes from the cheapest facts to the resident buffers: the request, the scene, the areas, then
// the domain and its table entry. A failure at any of these throws before the solve has allocated
// anything.
JointResident resolve_joint_resident(VulkanSceneManager& scene, const JointThermoPhysiologyRequest& request) {
    validate_joint_thermo_physiology_request(request);
    if (!scene.is_built() || scene.tlas_device_address() == 0) precondition("requires a built scene");
    const SceneDescription& description = scene.description();
    // A negative count becomes zero before the cast; -1 would otherwise turn into a huge unsigned
    // number.
    const auto primitives = static_cast<std::uint64_t>(std::max(description.n_primitives(), 0));
    JointResident resident;
    resident.primitive_areas = description.get_primitive_areas();
    // One area per primitive is required because the solve later takes the length of this vector
    // as its primitive count.
    if (resident.primitive_areas.size() != primitives) precondition("requires resident primitive areas");
    const std::uint64_t domain_id = joint_turbid_domain_id(request, "Vulkan joint_thermo_physiology");
    VulkanTurbidResidency& residency = turbid_residency(scene);
    resident.domain = &residency.turbid_domains().domain_by_id(domain_id);
    // The domain store and the buffer table are looked up separately, so a known domain may still
    // have no entry, or an entry without buffers. Each case is tested before the pointers are
    // taken.
    const auto entry = residency.tables().domain_table().find(domain_id);
    if (entry == residency.tables().domain_table().end() || !entry->second.samples || !entry->second.owner_offsets) {
        precondition("requires resident Turbid sample buffers");
    }
    turbid::require_domain_owner_offsets(*resident.domain);
    resident.samples = entry->second.samples.get();
    resident.owner_offsets = entry->second.owner_offsets.get();
    return resident;
}

// The passes of the solve: publish (0), solve with commit (1) and without (2), each one dispatch over the
// elements; a fixed-point step solves over a freshly reset status and reads it back.
struct JointPasses {
    // The job and the result are held by reference and must outlive this object. The push block is
    // its own copy, in which run changes the pass and nothing else.
    ComputeJob& job;
    JointPushConstants push;
    SplitDispatch groups;
    JointRunResult& out;

    void run(std::uint32_t pass) {
        push.pass = pass;
        // The barrier orders this dispatch before a host read of the status and before later
        // compute work that reads or writes the same buffers.
        job.dispatch(groups, push_bytes(push), BarrierKind::compute_to_host_and_compute_rw);
    }
    void reset_status() {
        // The residuals are only ever raised, so without a reset the largest one of an earlier
        // iteration would remain and hide that the solve has settled. Zero bits are 0.0f, the
        // lowest start for a maximum.
        const VulkanJointStatus reset{0, 0, 0, 1};
        job.owned(joint_binding("status")).upload(&reset, sizeof(reset));
    }
    FixedPointStep step() {
        // The reset must come before the dispatch and the read after it, so that the status
        // describes this solve alone.
        reset_status();
        run(1);
        const VulkanJointStatus read = job.read<VulkanJointStatus>(joint_binding("status"), 1)[0];
        // Both counters count solves that are read back. The publish passes and the solve without
        // commit leave them as they are.
        out.iteration_dispatches += 1;
        out.scalar_downloads += 1;
        FixedPointStep s;
        // The words hold float bits, so they are reinterpreted and not converted: 0x3F800000 gives
        // 1.0, where a numeric cast would give 1065353216.
        s.temperature_change = std::bit_cast<float>(read.max_temperature_change);
        s.energy_residual = std::bit_cast<float>(read.max_energy_residual);
        s.physiology_change = std::bit_cast<float>(read.max_physiology_change);
        s.converged = read.all_converged != 0;
        return s;
    }
};

}  // namespace

// Runs one longwave step in two parts, the mesh primitives and then the Turbid samples. Both are
// given the same primitive temperature and emissivity buffers, so they work from the same
// published state. The results land in mesh_outputs and turbid_outputs, which the caller owns.
void run_joint_transport(const JointTransport& t) {
    const JointThermoPhysiologyRequest& r = *t.request;
    t.scene->run_energy_balance_transport(1, r.rays_per_element, 1, r.max_depth, {0.0f}, {r.sky_lw_radiance}, {}, 0.0f,
                                          0.0f, 1.0f, true, {}, {}, {}, {}, nullptr, t.mesh_outputs, false,
                                          t.primitive_temperatures, t.primitive_emissivities);
    std::unique_ptr<TurbidRadiationResources>& holder = t.scene->turbid_radiation_resources();
    // The resources belong to the scene manager and are made on first use, so repeated transports
    // work with the same object.
    if (!holder) holder = std::make_unique<TurbidRadiationResources>();
    // The 32-bit sample count relies on plan_joint_thermo_physiology having accepted the domain
    // before the first transport.
    t.scene->run_turbid_leaf_rrt_resident(
        *t.turbid_outputs, *holder, *t.samples, *t.owner_offsets, *t.owner_media,
        static_cast<std::uint32_t>(t.domain->samples.samples.size()), t.owners, {0.0f}, {r.sky_lw_radiance}, {}, 1,
        r.rays_per_element, r.max_depth, 0.0f, 0.0f, 1.0f, 0, true, nullptr, nullptr, t.instance_longwave_radiance,
        t.instance_emissivities, t.primitive_temperatures, t.primitive_emissivities);
}

JointPlan plan_joint_thermo_physiology(std::uint64_t n, std::uint64_t owners, std::uint64_t samples,
                                       std::uint64_t primitives, std::uint64_t instances,
                                       std::uint64_t terrain_primitives) {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    // The value buffer is indexed up to kJointValueBlocks * n, so n is compared with a quotient,
    // which cannot wrap as a product could. With 20 blocks, for example, n could be at most
    // 214748364. Owners are tested with one added because their offset table has one entry more.
    if (n > limit / kJointValueBlocks || owners + 1 > limit || samples > limit || primitives > limit || instances > limit) {
        throw std::overflow_error("Vulkan joint thermo-physiology exceeds 32-bit device indexing");
    }
    JointPlan plan;
    // The bytes can pass 4 GiB even when the word index fits in 32 bits, so the sizes stay 64-bit.
    // Whether the device can bind them is a separate check by the caller.
    plan.value_bytes = 4ull * kJointValueBlocks * n;
    // The factors are bytes per entry and must agree with the rows of joint_table: 1000 samples
    // give 96000 bytes here, the same range as the Samples row binds.
    plan.ranges = {plan.value_bytes, 16 * n, 96 * samples, 4 * primitives, 4 * instances, 4 * terrain_primitives};
    return plan;
}

void run_joint_thermo_physiology(VulkanSceneManager& scene, JointRunResult& out,
                                 const JointThermoPhysiologyRequest& request) {
    // Nothing is written to `out` until the job has been built, so a failure up to that point
    // leaves the caller's earlier result as it was.
    const JointResident resident = resolve_joint_resident(scene, request);
    const turbid::TurbidDomain& domain = *resident.domain;
    const SceneDescription& description = scene.description();
    const std::uint64_t n = request.elements.count;
    // Everything the device indexes with is checked here, before any buffer exists.
    const auto primitives = static_cast<std::uint64_t>(resident.primitive_areas.size());
    const auto instances = static_cast<std::uint64_t>(description.num_instances());
    const std::uint64_t owners = domain.samples.owners.size();
    const std::uint64_t samples = domain.samples.samples.size();
    const JointPlan plan = plan_joint_thermo_physiology(n, owners, samples, primitives, instances,
                                                        request.terrain_primitive_indices.size());
    const JointSources sources = seed_joint_sources(request, primitives, instances, 1, "Vulkan");
    // The transport takes the address of these tables, so they have to live as long as the loop
    // does.
    const turbid::TurbidRadiationMedia media = joint_owner_media_tables(
        request, domain, static_cast<std::uint64_t>(description.num_optical_turbid_media()), request.sky_lw_radiance);
    const std::vector<DeviceJointElement> elements = joint_device_elements(request);
    VulkanContext& context = scene.context();
    // Counts that fit 32-bit indexing can still be larger than one storage binding of this device
    // allows, so the ranges are tested against the device before memory is allocated.
    require_storage_ranges(context, plan.ranges,
                           "Vulkan joint thermo-physiology arrays exceed the device's storage-buffer range");

    std::shared_ptr<Buffer> values = seeded_joint_values(context, request, plan.value_bytes);
    // These four buffers are both read by the transport and bound in the solve's table, so the
    // passes and the transport share the sources without a copy through the host.
    const std::shared_ptr<Buffer> primitive_temperatures = joint_source(context, sources.primitive_temperatures);
    const std::shared_ptr<Buffer> primitive_emissivities = joint_source(context, sources.primitive_emissivities);
    const std::shared_ptr<Buffer> instance_radiance = joint_source(context, sources.instance_radiance);
    const std::shared_ptr<Buffer> instance_emissivities = joint_source(context, sources.instance_emissivities);

    std::unique_ptr<TurbidRadiationResources>& holder = scene.turbid_radiation_resources();
    if (!holder) holder = std::make_unique<TurbidRadiationResources>();
    EnergyBalanceDeviceOutputs mesh_outputs;
    TurbidLeafRrtDeviceResult turbid_outputs;
    // Holds bare pointers to locals of this function and to resident buffers, so it must not be
    // kept after the call. The same object serves every transport of the solve, which makes them
    // all fill the same two output structs.
    const JointTransport transport{&scene,
                                   &request,
                                   &mesh_outputs,
                                   primitive_temperatures.get(),
                                   primitive_emissivities.get(),
                                   &turbid_outputs,
                                   resident.samples,
                                   resident.owner_offsets,
                                   &media,
                                   &domain,
                                   static_cast<std::uint32_t>(owners),
                                   instance_radiance.get(),
                                   instance_emissivities.get()};
    // Runs on the sources seeded by the host. It has to come before the job, because the output
    // pointers are null until a transport has set them.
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
        // The comparison is by buffer address. If a transport put its output elsewhere, the job
        // would go on reading the old buffers, so the solve stops instead.
        if (!std::equal(now, now + 4, bound_outputs)) precondition("transport moved its resident outputs");
    };

    ComputeJob job(context, scene.workflow_pipeline(WorkflowPipeline::joint_thermo_physiology, kJointThermoPhysiologyBindings),
                   "joint thermo physiology",
                   joint_table(transport, elements, sources, *values, plan.value_bytes, resident.primitive_areas,
                               samples));
    // Cleared before the passes start counting into it; a later reset would lose the counts.
    out = JointRunResult{};
    JointPasses passes{job, joint_push(request, n, owners, primitives, instances), element_groups(n), out};
    // The first callback prepares an iteration, the second solves and reports its residuals, and
    // the third is the closing evaluation. The host sees the residuals and the flag, not the
    // values, so an iteration's download stays at 16 bytes whatever n is.
    FixedPointReport report = backend::run_damped_fixed_point(
        request.max_iterations, request.convergence_tolerance, request.energy_tolerance, request.physiology_tolerance,
        [&] {
            // Publishing has to come first: in the other order the transport would work from the
            // sources of the previous state.
            passes.run(0);
            transport_step();
        },
        [&] { return passes.step(); },
        [&] {
            // Publishes and transports again so that the closing solve uses fluxes of the last
            // committed state. Pass 2 then evaluates without commit, which keeps that state from
            // moving on once more.
            passes.run(0);
            transport_step();
            passes.reset_status();
            passes.run(2);
        });

    // Holds exactly value_bytes, one float for each element in each block, so a single download
    // fetches all blocks before they are split into the result's arrays.
    std::vector<float> downloaded(kJointValueBlocks * n);
    values->download(downloaded.data(), plan.value_bytes);
    JointThermoPhysiologyResult& result = out.result;
    fill_joint_result_blocks(result, downloaded, n);
    // Ground heat is an input of the solve, so it comes from the request and not from the value
    // blocks.
    result.ground_heat = request.ground_heat;
    result.report = std::move(report);
    result.header[10] = 1;
    result.header[11] = 1;
    // Taken after the solve and the download, so a run that fails in either uses up no id.
    result.joint_state_id = take_joint_state_id();
    // The caller gets the device buffer along with the downloaded copy, so the state can outlive
    // this call.
    out.values = std::move(values);
}

}  // namespace vorn::vulkan
