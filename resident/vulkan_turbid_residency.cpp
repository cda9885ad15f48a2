/*
 * Runs the device half of Turbid residency: it builds committed fields with compute kernels,
 * reduces per-sample state to one aggregate per owner, and answers field lookups at single points.
 * The shared tables hold the stores and buffers; the code here finds an entry by token, checks
 * that its buffers exist, dispatches a kernel and gives the result back in host form. Domain and
 * state buffers have to be resident before a field is assembled from them, and a field entry has
 * to exist before a lookup. An absent entry raises an error instead of switching to host work. The
 * residency itself is created on first request, stored in a slot of the scene, and registered
 * there as the source of passive observations.
 */
#include "resident/vulkan_turbid_residency.h"

#include <stdexcept>

#include "module/process_contracts.h"
#include "resident/vulkan_passive_observation.h"
#include "resident/vulkan_turbid_field_kernels.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

constexpr const char* kStateKernel = "turbid_state.spv";
constexpr const char* kAssembleKernel = "turbid_field_assemble.spv";
constexpr const char* kSourceKernel = "turbid_observation_source.spv";
constexpr const char* kLookupKernel = "turbid_field_lookup.spv";
// The one field that the weighted-reduction test requests, so its answer is the front element of
// the returned field list.
constexpr std::uint8_t kTemperatureField = static_cast<std::uint8_t>(turbid::TurbidStateField::temperature);

// Kernels take 32-bit counts, so a larger count throws instead of wrapping: 4294967295 passes,
// while 4294967296 would turn into 0 under a bare cast.
std::uint32_t device_count(std::uint64_t n) {
    if (n > 0xFFFFFFFFull) throw std::overflow_error("Vulkan Turbid state reduction exceeds 32-bit device indexing");
    return static_cast<std::uint32_t>(n);
}

// The Vulkan part of a field commit: plan the cell capacity from the field's budget, allocate the
// field's buffers, build the octree and bins on the device, fill the spectral sources, map the
// instances and install the device topology into the staged field.
struct VulkanFieldAssembler {
    // Held by reference: the assembler is a local of commit_turbid_fields and is used just for
    // that one commit.
    VulkanContext& context;
    std::string assemble_path;
    std::string source_path;

    // The shared commit supplies the step, which carries one staged field, its domain and state
    // entries, the entry to fill, and the allocate and upload helpers. Order matters here:
    // buffers, then topology, then sources, then the instance map and the topology record.
    template <class Step>
    void assemble(Step& step) {
        const turbid::TurbidField& field = step.field;
        const turbid::TurbidSampleSet& set = step.domain.samples;
        // The upload below copies one box per owner from this list, so it must hold at least as
        // many boxes as the field has owners.
        const std::vector<backend::DeviceTurbidFieldBounds> boxes = field.device_bounds();
        const std::uint64_t owners = field.owners.size();
        // Zero bands means no spectral source: the source buffers are then not allocated and the
        // observation kernel is not run.
        const std::uint64_t bands =
            field.spectral_source_kind == turbid::TurbidFieldSpectralSource::none ? 0 : field.spectral_wavelengths.size();
        // The real cell count is known only after the device has built the octree, so the buffers
        // are sized beforehand from the memory budget, the input sizes and the largest range one
        // storage buffer may bind.
        const VulkanFieldCapacityPlan plan =
            plan_vulkan_field_capacity(field.memory_budget, owners, step.instance_count, set.samples.size(), bands,
                                       context.max_storage_buffer_range());
        const std::uint64_t capacity = plan.capacity;
        turbid::ResidentFieldBuffers<VulkanBufferAllocator::Buffer>& entry = step.entry;
        // Cells and bins get room for the full planned capacity, while bounds need exactly one
        // record per owner.
        entry.cells = step.allocate(sizeof(backend::DeviceTurbidFieldCell) * capacity);
        entry.bounds = step.allocate(sizeof(backend::DeviceTurbidFieldBounds) * owners);
        entry.bins = step.allocate(sizeof(backend::DeviceTurbidFieldBin) * turbid::turbid_field_bins * capacity);
        // The assembly's owner ranges: not part of the entry, released when the field is done.
        const auto owner_ranges = std::make_shared<Buffer>(&context, 16 * owners, kGrowUsage, kHostMemory);
        step.upload(entry.bounds, boxes.data(), sizeof(backend::DeviceTurbidFieldBounds) * owners);
        // The owner ranges start as zeros, 16 bytes per owner, so three owners take 48 bytes.
        const std::vector<std::uint8_t> zeros(16 * owners, 0);
        step.upload(owner_ranges, zeros.data(), zeros.size());

        step.checkpoint("field_assembly");
        const auto& domain_entry = step.domain_entry;
        const auto& state_entry = step.state_entry;
        // Takes samples and owner offsets from the domain entry and state from the state entry,
        // and fills the cells and bins of the new entry. The returned topology is the host's copy
        // of what was built, including the number of cells.
        TurbidFieldDeviceTopology topology = dispatch_turbid_field_assemble(
            context, assemble_path, *domain_entry.samples, *state_entry.state_soa, *domain_entry.owner_offsets,
            *entry.cells, *entry.bounds, *entry.bins, *owner_ranges, set.owner_offsets,
            device_count(set.samples.size()), device_count(owners), static_cast<std::uint32_t>(capacity),
            set.config.max_samples_per_leaf_cell, field.channels);
        // Read now because topology.cells is moved into the record further down, after which its
        // size would no longer tell the cell count.
        const std::uint64_t cells = topology.cells.size();

        if (bands != 0) {
            // One float per cell slot, bin and band, on each side. With a capacity of 1000 and 10
            // bands, the front and the back buffer each hold 10000 floats for every bin. The
            // product is checked because three factors can outgrow what the plain counts suggest.
            const std::uint64_t elements = checked_extent_product(
                {capacity, turbid::turbid_field_bins, bands}, "Vulkan Turbid observation field");
            entry.front_source = step.allocate(sizeof(float) * elements);
            entry.back_source = step.allocate(sizeof(float) * elements);
            const bool sif = field.spectral_source_kind == turbid::TurbidFieldSpectralSource::sif;
            // A state can be resident without spectra, and both are dereferenced below for a SIF
            // source, so this has to be tested before the dispatch.
            if (sif && (!state_entry.direct_spectrum || !state_entry.diffuse_spectrum)) {
                throw std::runtime_error(
                    "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
            }
            // The kernel reads excitation-count values per sample from the spectra.
            if (sif && state_entry.spectral_band_count != field.sif_excitation_wavelengths.size()) {
                throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
            }
            // The kernel call takes references for both spectra, so a source other than SIF passes
            // the state buffer in both places to have a real buffer to bind.
            const Buffer& direct = sif ? *state_entry.direct_spectrum : *state_entry.state_soa;
            const Buffer& diffuse = sif ? *state_entry.diffuse_spectrum : *state_entry.state_soa;
            // Must follow the assembly, since it is given the cells and bins built there. It
            // covers the built cell count, not the allocated capacity.
            dispatch_turbid_observation_source(
                context, source_path, *domain_entry.samples, *state_entry.state_soa, direct, diffuse,
                *domain_entry.owner_offsets, *entry.cells, *entry.bounds, *entry.bins, *entry.front_source,
                *entry.back_source, device_count(set.samples.size()), static_cast<std::uint32_t>(cells),
                static_cast<std::uint8_t>(field.spectral_source_kind), field.spectral_wavelengths, field.emissivity,
                field.sif_excitation_wavelengths, field.sif_front_matrix, field.sif_back_matrix);
            entry.spectral_band_count = static_cast<std::uint32_t>(bands);
        }

        step.make_instance_map();

        turbid::TurbidFieldDeviceTopologyRecord record;
        record.cells = std::move(topology.cells);
        record.owner_cell_offsets = std::move(topology.owner_cell_offsets);
        // Resident bytes count what was allocated, minimum bytes what the built cells need. With
        // 1000 fixed bytes, 200 per cell, a capacity of 50 and 30 built cells, the record says
        // 11000 and 7000.
        record.resident_bytes = plan.fixed_bytes + capacity * plan.per_cell_bytes;
        record.minimum_resident_bytes = plan.fixed_bytes + cells * plan.per_cell_bytes;
        record.max_leaf_samples = topology.max_leaf_samples;
        record.ancestor_fallback_count = topology.ancestor_fallback_count;
        record.fallback_probe_position = topology.fallback_probe_position;
        record.fallback_probe_normal = topology.fallback_probe_normal;
        record.classify_invocation_count = topology.classify_invocation_count;
        record.scan_invocation_count = topology.scan_invocation_count;
        record.fill_invocation_count = topology.fill_invocation_count;
        // The host table receives the topology under the field's id, so the staged field and its
        // device buffers describe the same octree.
        step.table.adopt_device_topology(field.field_id, std::move(record));

        // Still intact at this point: only the cells and the owner cell offsets were moved into
        // the record.
        entry.root_cells = std::move(topology.owner_root_cells);
        entry.owner_count = static_cast<std::uint32_t>(owners);
        // Lookups pass this count to their kernel, because the buffers are sized for the capacity
        // and do not reveal how many cells are in use.
        entry.cell_count = static_cast<std::uint32_t>(cells);
    }
};

}  // namespace

// Keeps plain pointers to the scene and its context, so both must outlive the residency. The
// instance count is not stored; it is read from the scene whenever it is needed.
VulkanTurbidResidency::VulkanTurbidResidency(const VulkanSceneManager& scene)
    : VulkanTurbidTables(VulkanBufferAllocator{&scene.context()}),
      context_(&scene.context()),
      scene_(&scene),
      shader_directory_(scene.shader_directory()) {}

// The cached pipeline needs the device handle to be destroyed, so the context must still be alive
// here. The base class releases its tables after this body has run.
VulkanTurbidResidency::~VulkanTurbidResidency() { state_pipeline_.destroy(context_->device()); }

std::vector<turbid::TurbidGroupAggregate> VulkanTurbidResidency::reduce_resident_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<std::uint8_t>& field_ids) {
    // The state found here supplies the domain id for the lookups below, so samples, offsets and
    // owners belong to the domain of that state.
    const turbid::TurbidState& state = tables().turbid_states().resolve(token, tables().turbid_domains());
    const auto entry = tables().state_table().find(token.state_id);
    // The host store may know a state whose buffers are not on the device. Both buffers are
    // dereferenced in the dispatch, so either one being null ends the call here.
    if (entry == tables().state_table().end() || !entry->second.state_soa || !entry->second.convergence) {
        throw std::runtime_error("Resident Vulkan TurbidState has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidDomain& domain = tables().turbid_domains().domain_by_id(state.domain_id);
    const auto owner_table = tables().domain_table().find(state.domain_id);
    if (owner_table == tables().domain_table().end() || !owner_table->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    const std::vector<turbid::TurbidSampleOwner>& owners = domain.samples.owners;
    // The pipeline cache is shared by the three reductions of this class, which all run the same
    // kernel.
    std::vector<turbid::TurbidGroupAggregate> groups = dispatch_turbid_state_kernel(
        *context_, kernel_path(kStateKernel), *entry->second.state_soa, *entry->second.convergence,
        *owner_table->second.owner_offsets, device_count(domain.samples.samples.size()), device_count(owners.size()),
        field_ids, state_pipeline_);
    // The kernel knows owners just by position. Group o belongs to owner o, and the ids are filled
    // in from the host's list in that order.
    for (std::size_t o = 0; o < owners.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
    // Counted after the dispatch, so a reduction that throws does not change the report.
    tables().count_device_reduction();
    return groups;
}

// Looks nothing up in the tables: the caller vouches that the offsets, the owner list and the
// sample count describe the same samples.
std::vector<turbid::TurbidGroupAggregate> VulkanTurbidResidency::reduce_device_state(
    const vulkan::Buffer& state_soa, const vulkan::Buffer& convergence, const vulkan::Buffer& owner_offsets,
    const std::vector<turbid::TurbidSampleOwner>& owners, std::uint64_t sample_count,
    const std::vector<std::uint8_t>& field_ids) {
    std::vector<turbid::TurbidGroupAggregate> groups =
        dispatch_turbid_state_kernel(*context_, kernel_path(kStateKernel), state_soa, convergence, owner_offsets,
                                     device_count(sample_count), device_count(owners.size()), field_ids, state_pipeline_);
    for (std::size_t o = 0; o < owners.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
    return groups;
}

turbid::TurbidMoments VulkanTurbidResidency::test_turbid_weighted_reduction(const std::vector<float>& values,
                                                                           const std::vector<float>& weights) {
    const std::vector<float> rows = turbid::pack_weighted_reduction_samples(values, weights);
    const std::uint64_t n = values.size();
    // Each sample gets the same convergence word, so samples differ only by their value and
    // weight.
    const std::vector<std::uint32_t> convergence(n, 3u);
    // Offsets are 64-bit boundaries between owners. Five values give {0, 5}: the single owner
    // covers samples 0 to 4.
    const std::uint64_t offsets[2] = {0, n};
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    vulkan::Buffer state(context_, sizeof(float) * rows.size(), usage, kHostMemory);
    vulkan::Buffer converged(context_, sizeof(std::uint32_t) * n, usage, kHostMemory);
    vulkan::Buffer owner_offsets(context_, sizeof(offsets), usage, kHostMemory);
    state.upload(rows.data(), sizeof(float) * rows.size());
    converged.upload(convergence.data(), sizeof(std::uint32_t) * n);
    owner_offsets.upload(offsets, sizeof(offsets));
    const std::vector<turbid::TurbidGroupAggregate> groups =
        dispatch_turbid_state_kernel(*context_, kernel_path(kStateKernel), state, converged, owner_offsets,
                                     device_count(n), 1, {kTemperatureField}, state_pipeline_);
    // One owner and one requested field were passed, so the front of each list is the whole
    // answer.
    return groups.front().fields.front().moments;
}

void VulkanTurbidResidency::commit_turbid_fields(turbid::TurbidFieldTable& staged) {
    VulkanFieldAssembler assembler{*context_, kernel_path(kAssembleKernel), kernel_path(kSourceKernel)};
    // Going through tables() reaches the base class commit, which this method hides by name. The
    // instance count is taken at this moment, so the new instance maps reflect the scene as it is
    // during the commit.
    tables().commit_turbid_fields(staged, static_cast<std::uint32_t>(scene_->description().num_instances()), assembler);
}

turbid::TurbidFieldLookupResult VulkanTurbidResidency::lookup_resident_field(
    const turbid::TurbidFieldToken& token, const float point[3], const float normal[3],
    turbid::TurbidFieldChannel kind, const std::optional<turbid::TurbidFieldOwnerSelector>& selector) {
    const turbid::TurbidField& field = tables().turbid_fields().resolve(token, tables().turbid_domains(),
                                                                      tables().turbid_states());
    // The owner is chosen on the host, and the kernel gets just its index along with the point and
    // normal.
    const std::uint32_t owner = tables().turbid_fields().select_owner(field, tables().turbid_domains(), point, selector);
    const auto entry = tables().field_table().find(token.field_id);
    if (entry == tables().field_table().end()) {
        throw std::runtime_error("Resident Vulkan TurbidField has no device buffers. No fallback was performed.");
    }
    // The owner and cell counts come from the entry as the assembly stored them, together with the
    // buffers they describe.
    const turbid::TurbidFieldLookupResult result = dispatch_turbid_field_lookup(
        *context_, kernel_path(kLookupKernel), *entry->second.cells, *entry->second.bounds, *entry->second.bins,
        entry->second.owner_count, entry->second.cell_count, owner, point, normal, static_cast<std::uint8_t>(kind));
    tables().count_device_lookup();
    return result;
}

// Each query is a full single lookup with its own token check, owner choice and dispatch, so 100
// queries cost 100 dispatches and add 100 to the lookup count. Results keep the order of the
// queries, an empty list returns an empty one, and an error in one query discards the results
// before it.
std::vector<turbid::TurbidFieldLookupResult> VulkanTurbidResidency::lookup_resident_field(
    const turbid::TurbidFieldToken& token, const std::vector<turbid::TurbidFieldPointQuery>& queries,
    turbid::TurbidFieldChannel kind) {
    std::vector<turbid::TurbidFieldLookupResult> results;
    results.reserve(queries.size());
    for (const turbid::TurbidFieldPointQuery& q : queries) {
        results.push_back(lookup_resident_field(token, q.point, q.normal, kind, q.selector));
    }
    return results;
}

VulkanTurbidResidency& turbid_residency(VulkanSceneManager& scene) {
    std::shared_ptr<void>& slot = scene.turbid_residency_slot();
    if (!slot) {
        // The slot is a shared_ptr<void>, yet it keeps the deleter made here, so the residency's
        // own destructor runs when the slot is released.
        auto residency = std::make_shared<VulkanTurbidResidency>(scene);
        // The scene holds both the residency and this source, so neither outlives the other.
        scene.set_passive_observation_source(
            [tables = residency.get(), &scene](std::uint8_t radiance_mode,
                                               std::uint32_t bands) -> std::optional<VulkanSceneManager::PassiveObservation> {
                // The instance count is read on every call, so the request follows later scene
                // changes. No matching entry is passed on as an empty optional, not as an error.
                const std::optional<ResidentFieldEntry> entry = gather_passive_turbid_observation(
                    *tables, radiance_mode, bands, static_cast<std::uint32_t>(scene.description().num_instances()));
                if (!entry) return std::nullopt;
                return VulkanSceneManager::PassiveObservation{entry->cells,        entry->bounds,
                                                              entry->bins,         entry->front_source,
                                                              entry->back_source,  entry->instance_map};
            });
        // Filled last: if creation or registration throws, the slot stays empty and the next call
        // starts over.
        slot = std::move(residency);
    }
    // The cast relies on this slot holding nothing but a VulkanTurbidResidency.
    return *static_cast<VulkanTurbidResidency*>(slot.get());
}

}  // namespace vorn::vulkan
