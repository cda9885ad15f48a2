/*
 * Plans, builds, fills and queries Turbid fields on the device with three pinned kernels. Assembly
 * sorts out cells, boxes, bins and owner ranges from the samples and reads them back as a checked
 * host topology; the source and lookup dispatches then take those cell, box and bin buffers as
 * input, so assembly has to run first. Each dispatch checks its buffers against its counts, builds
 * a pipeline that lives for that call, and records its passes. Where a kernel runs several passes,
 * they go into one submission with a barrier after each, because later passes build on earlier
 * writes.
 */
#include "resident/vulkan_turbid_field_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "resident/turbid_field_assemble_bindings.h"
#include "resident/turbid_field_lookup_bindings.h"
#include "resident/turbid_observation_source_bindings.h"
#include "resident/vulkan_pinned_kernels.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

namespace {

using backend::DeviceTurbidFieldBin;
using backend::DeviceTurbidFieldCell;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kBins = turbid::turbid_field_bins;
// A cell inside an owner's range whose sample count still has this value is taken as never
// written, and the read-back rejects it.
constexpr std::uint32_t kUnwritten = 0xFFFFFFFFu;
// 134217727 cells x 32 bins is 4294967264, just under 2^32; one more cell would reach 2^32 and
// wrap to zero.
constexpr std::uint32_t kMaxCapacity = 0x7FFFFFF;  // capacity x 32 bin slots fit 32 bits

// Twelve words, the whole push array of a FieldAssemblyPass.
constexpr std::uint32_t kAssemblePushBytes = 48;
// Eight words, the push array in dispatch_turbid_observation_source.
constexpr std::uint32_t kSourcePushBytes = 32;
// Two vectors of four floats and four 32-bit words: 16 + 16 + 16 bytes.
constexpr std::uint32_t kLookupPushBytes = 48;

// The assembly's status record: error code, classify, scan and fill dispatch counts, cells produced.
struct AssemblyStatus {
    // 0 is success and 1 a leaf sample cap that the depth cannot meet; any other value is reported
    // as a budget too small for the topology.
    std::uint32_t error_code;
    std::uint32_t classify_count;
    std::uint32_t scan_count;
    std::uint32_t fill_count;
    std::uint32_t cell_count;
};
static_assert(sizeof(AssemblyStatus) == 20);

struct OwnerRange {
    // A slot in the cell buffer that all owners share, not an index within the owner.
    std::uint32_t first_cell;
    std::uint32_t cell_count;
    std::uint32_t written;  // cells the kernel wrote for the owner; never more than cell_count
    std::uint32_t reserved;
};
static_assert(sizeof(OwnerRange) == 16);

struct DeviceLookup {
    float value;
    std::uint32_t matched_depth;
    std::uint32_t answer_depth;
    // Zero when no populated cell answers; the lookup then throws and the other three values are
    // not used.
    std::uint32_t found;
};
static_assert(sizeof(DeviceLookup) == 16);

Buffer scratch_buffer(VulkanContext& context, std::uint64_t bytes) {
    return Buffer(&context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
}

// Every buffer a kernel binds must hold what its counts make the kernel read, within one binding.
void require_bindable(VulkanContext& context, std::initializer_list<std::pair<const Buffer*, std::uint64_t>> bound,
                      const char* what) {
    // Too small a buffer is a caller's mistake and a logic error; one too large for a single
    // binding depends on the device and is a runtime error.
    const std::uint64_t range = context.max_storage_buffer_range();
    for (const auto& [buffer, needed] : bound) {
        if (buffer->size() < needed) {
            throw std::logic_error(std::string(what) + " buffers are smaller than their counts");
        }
        if (buffer->size() > range) {
            throw std::runtime_error(std::string(what) + " exceeds the device's storage-buffer range");
        }
    }
}

// Centre of a cell of the owner's box: min + (index + 0.5) / 2^depth x (max - min) per axis, in float.
std::array<float, 3> cell_centre(std::uint64_t code, std::uint32_t depth, const backend::DeviceTurbidFieldBounds& box) {
    std::array<float, 3> centre{};
    for (int a = 0; a < 3; ++a) {
        // At depth 2 each axis has 4 cells, so index 1 in a box from 0 to 8 gives t = 1.5 / 4 =
        // 0.375 and a centre at 3.
        const float index = static_cast<float>(turbid::cell_axis_index(code, depth, a));
        const float t = (index + 0.5f) / std::ldexp(1.0f, static_cast<int>(depth));
        centre[a] = box.min[a] + t * (box.max[a] - box.min[a]);
    }
    return centre;
}

[[noreturn]] void invalid_metadata() {
    throw std::runtime_error("Vulkan Turbid field produced invalid cell metadata");
}

// The assembled cells read back into the host topology: the owners' cell ranges checked, device parents
// mapped to host cells, and the empty leaf bins an ancestor's populated bin answers counted (the first such
// pair is the probe).
TurbidFieldDeviceTopology read_device_topology(const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                               const Buffer& owner_ranges, std::uint32_t owner_count,
                                               std::uint32_t cell_capacity, const AssemblyStatus& result) {
    // Works in three sweeps: copy each owner's slots into one dense host list, translate parents
    // from device slots to host indices, then walk up from the empty bins of the leaves. Parents
    // can be translated only when all cells have been placed, and leaves are known only when all
    // parents have been seen.
    const std::uint64_t owners = owner_count;
    const std::uint64_t capacity = cell_capacity;
    std::vector<OwnerRange> ranges(owners);
    owner_ranges.download(ranges.data(), 16 * owners);
    for (const OwnerRange& r : ranges) {
        // The start is tested before it is subtracted, so the subtraction cannot go below zero,
        // and no sum is formed that could wrap. With capacity 100 and a start of 90, a count of 10
        // passes and 11 fails.
        if (r.written > r.cell_count || r.first_cell > cell_capacity || r.cell_count > cell_capacity - r.first_cell) {
            throw std::runtime_error("Vulkan Turbid field produced an invalid owner cell range");
        }
    }
    // The full capacity is fetched, because the owners' ranges may lie anywhere in it and leave
    // gaps between them.
    std::vector<DeviceTurbidFieldCell> slots(capacity);
    std::vector<DeviceTurbidFieldBin> slot_bins(capacity * kBins);
    std::vector<backend::DeviceTurbidFieldBounds> boxes(owners);
    cells.download(slots.data(), sizeof(DeviceTurbidFieldCell) * capacity);
    bins.download(slot_bins.data(), sizeof(DeviceTurbidFieldBin) * kBins * capacity);
    bounds.download(boxes.data(), sizeof(backend::DeviceTurbidFieldBounds) * owners);

    TurbidFieldDeviceTopology topology;
    topology.cell_capacity = cell_capacity;
    topology.classify_invocation_count = result.classify_count;
    topology.scan_invocation_count = result.scan_count;
    topology.fill_invocation_count = result.fill_count;
    // Starts with a zero, so owner o has the host cells from entry o up to entry o + 1, and there
    // is one entry more than there are owners.
    topology.owner_cell_offsets.assign(1, 0);
    topology.owner_root_cells.reserve(owners);
    constexpr std::uint32_t unmapped = 0xFFFFFFFFu;
    // Slots outside every owner range stay unmapped, which is how a parent that points into a gap
    // is found below.
    std::vector<std::uint32_t> host_of_slot(capacity, unmapped);
    std::vector<std::uint32_t> device_parent;
    for (std::uint32_t o = 0; o < owner_count; ++o) {
        const OwnerRange& r = ranges[o];
        for (std::uint32_t k = 0; k < r.cell_count; ++k) {
            const std::uint32_t slot = r.first_cell + k;
            const DeviceTurbidFieldCell& d = slots[slot];
            // The owner test also catches overlapping ranges, as a slot names one owner only and
            // fails for the other.
            if (d.owner != o || d.sample_count == kUnwritten || d.depth > turbid::turbid_field_max_depth) {
                invalid_metadata();
            }
            turbid::TurbidFieldCell cell;
            cell.morton_code = (std::uint64_t{d.morton_high} << 32) | d.morton_low;
            // Codes of every depth are shifted to a common 36-bit scale, with the depth in the low
            // bits, so a cell sorts just before its first child. Code 5 at depth 1 gives (5 << 33)
            // | 1; its child 40 at depth 2 gives (40 << 30) | 2, the same high part and a larger
            // depth.
            cell.sort_key = d.depth == 0 ? 0 : (cell.morton_code << (36 - 3 * d.depth)) | d.depth;
            cell.parent = d.parent;
            cell.owner = o;
            cell.depth = d.depth;
            cell.sample_count = d.sample_count;
            // Taken before the push, when the size of the list is the index the new cell will get.
            host_of_slot[slot] = static_cast<std::uint32_t>(topology.cells.size());
            topology.cells.push_back(cell);
        }
        topology.owner_cell_offsets.push_back(topology.cells.size());
        // This is the device slot of the owner's first cell, unlike the parents of the cells,
        // which are turned into host indices below.
        topology.owner_root_cells.push_back(r.first_cell);
    }
    for (turbid::TurbidFieldCell& cell : topology.cells) {
        if (cell.parent == turbid::no_parent) continue;
        // The capacity test comes first, as it guards the index into the map.
        if (cell.parent >= capacity || host_of_slot[cell.parent] == unmapped) {
            throw std::runtime_error("Vulkan Turbid field produced an invalid parent index");
        }
        cell.parent = host_of_slot[cell.parent];
        // Being named as a parent is what makes a cell an inner one; cells nobody names stay
        // leaves.
        topology.cells[cell.parent].is_leaf = false;
    }
    // Empty leaf bins answered by an ancestor's populated bin; the first such pair is the probe.
    const auto slot_of = [&](std::uint64_t host) {
        const std::uint32_t o = topology.cells[host].owner;
        return ranges[o].first_cell + (host - topology.owner_cell_offsets[o]);
    };
    bool probed = false;
    for (std::uint64_t h = 0; h < topology.cells.size(); ++h) {
        const turbid::TurbidFieldCell& leaf = topology.cells[h];
        if (!leaf.is_leaf) continue;
        topology.max_leaf_samples = std::max(topology.max_leaf_samples, leaf.sample_count);
        for (std::uint32_t b = 0; b < kBins; ++b) {
            // The bins were left in device order, so they are addressed by slot and not by host
            // index.
            if (slot_bins[slot_of(h) * kBins + b].weight > 0) continue;
            std::uint32_t ancestor = leaf.parent;
            // Climbs until a cell has weight in the same bin, or the root has been passed.
            while (ancestor != turbid::no_parent && !(slot_bins[slot_of(ancestor) * kBins + b].weight > 0)) {
                ancestor = topology.cells[ancestor].parent;
            }
            // A bin that is empty all the way up to the root has no answer to fall back on and is
            // not counted.
            if (ancestor == turbid::no_parent) continue;
            ++topology.ancestor_fallback_count;
            if (!probed) {
                probed = true;
                // The centre of the leaf and the direction of its empty bin give a query that
                // needs the ancestor to answer.
                topology.fallback_probe_position = cell_centre(leaf.morton_code, leaf.depth, boxes[leaf.owner]);
                topology.fallback_probe_normal = turbid::bin_centre_direction(b);
            }
        }
    }
    return topology;
}

}  // namespace

// Takes the smallest of three limits: what the budget holds, what the samples can use, and what
// one binding can span. With a budget of 1000000 bytes, 2 owners, 4 instances, 50 samples and 1
// band, a cell costs 1304 bytes and the fixed part 80, so the budget holds 766 cells, but 2 + 10 x
// 50 = 502 is the smaller limit.
VulkanFieldCapacityPlan plan_vulkan_field_capacity(std::uint64_t memory_budget, std::uint64_t owners,
                                                   std::uint64_t instances, std::uint64_t samples,
                                                   std::uint64_t bands, std::uint64_t max_binding_bytes) {
    VulkanFieldCapacityPlan plan;
    // A cell with its 32 bins (1048 bytes) and 2 x 32 x 4 bytes of sources per band.
    if (bands > (kU64Max - 1048) / 256) throw std::overflow_error("Vulkan Turbid observation field capacity overflow");
    plan.per_cell_bytes = 1048 + 256 * bands;
    // With these limits 4 x instances and 32 x owners are each at most half the 64-bit range, so
    // their sum cannot wrap.
    if (instances > kU64Max / 8 || owners > kU64Max / 64) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    }
    plan.fixed_bytes = 4 * instances + 32 * owners;
    // The first test keeps the subtraction from wrapping. The second asks for at least one cell
    // per owner, its root.
    if (plan.fixed_bytes > memory_budget || (memory_budget - plan.fixed_bytes) / plan.per_cell_bytes < owners) {
        throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold mandatory roots");
    }
    // Guards the sum owners + 10 x samples used in the next statement.
    if (samples > (kU64Max - owners) / 10) throw std::overflow_error("Vulkan Turbid field capacity planning overflow");
    plan.capacity = std::min((memory_budget - plan.fixed_bytes) / plan.per_cell_bytes, owners + 10 * samples);
    if (plan.capacity > 0xFFFFFFFFull) {
        throw std::overflow_error("Vulkan Turbid field cell capacity exceeds device indexing");
    }
    // The bins (1024 bytes a cell) and each source (128 bytes a cell and band) are bound whole.
    plan.capacity = std::min(plan.capacity, max_binding_bytes / 1024);
    // For a binding limit of 134217728 bytes the bins allow 131072 cells, and 16 bands lower that
    // to 65536. Zero bands are left out because they would divide by zero.
    if (bands > 0) plan.capacity = std::min(plan.capacity, max_binding_bytes / (128 * bands));
    return plan;
}

// Lists the assembly passes in the order they must be recorded. Word 0 of the push data is the
// pass number and words 1 to 7 are the same for all; words 8 to 11 depend on the pass, and a pass
// that does not set them carries the values left by the one before.
std::vector<FieldAssemblyPass> plan_turbid_field_assembly(const std::vector<std::uint64_t>& owner_offsets,
                                                          std::uint32_t cell_capacity,
                                                          std::uint32_t max_samples_per_leaf_cell,
                                                          const std::array<std::uint8_t, 3>& channels) {
    const std::uint64_t owners = owner_offsets.empty() ? 0 : owner_offsets.size() - 1;
    const std::uint64_t n = owner_offsets.empty() ? 0 : owner_offsets.back();
    const std::uint64_t capacity = cell_capacity;
    std::vector<FieldAssemblyPass> passes;
    FieldAssemblyPass pass{{0, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners), cell_capacity,
                            channels[0], channels[1], channels[2], max_samples_per_leaf_cell, 0, 0, 0, 0},
                           0};
    const auto add = [&](std::uint32_t number, std::uint64_t invocations) {
        pass.push[0] = number;
        pass.invocations = invocations;
        // Stores a copy, so later changes to the shared pass do not reach entries already in the
        // list.
        passes.push_back(pass);
    };
    add(0, capacity * kBins);
    add(1, n);
    for (std::uint64_t o = 0; o < owners; ++o) {
        const std::uint64_t m = owner_offsets[o + 1] - owner_offsets[o];
        // An owner without samples gets no passes of this kind.
        if (m == 0) continue;
        pass.push[8] = static_cast<std::uint32_t>(o);
        pass.push[10] = static_cast<std::uint32_t>(owner_offsets[o]);
        pass.push[11] = static_cast<std::uint32_t>(m);
        // An owner with m samples gets m passes of half as many invocations, rounded up: 5 samples
        // make 5 passes of 3. The work grows with the square of the owner's sample count, and so
        // does the length of the command buffer with its number of passes.
        for (std::uint64_t phase = 0; phase < m; ++phase) {
            pass.push[9] = static_cast<std::uint32_t>(phase);
            add(2, (m + 1) / 2);
        }
    }
    add(3, n);
    std::uint32_t parity = 0;
    // The stride doubles until it reaches the sample count, and the parity flips after each pass.
    // For 5 samples the strides are 1, 2 and 4 with parities 0, 1 and 0, leaving parity 1. The
    // second bound keeps the stride below 2^31.
    for (std::uint64_t stride = 1; stride < n && stride < (std::uint64_t{1} << 31); stride *= 2) {
        pass.push[8] = parity;
        pass.push[9] = static_cast<std::uint32_t>(stride);
        add(4, n);
        parity ^= 1u;
    }
    // Passes 5 to 7 are told the parity left after the last doubling pass, which depends on the
    // sample count; with a single sample there was no such pass and it is 0.
    pass.push[8] = parity;
    add(5, owners);
    add(6, n);
    add(7, capacity * kBins);
    return passes;
}

// The host offsets decide how many passes are recorded, while the kernel reads the offsets from
// the device buffer, so both must describe the same owners.
TurbidFieldDeviceTopology dispatch_turbid_field_assemble(
    VulkanContext& context, const std::string& path, const Buffer& samples, const Buffer& state,
    const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds, const Buffer& bins,
    const Buffer& owner_ranges, const std::vector<std::uint64_t>& host_owner_offsets, std::uint32_t sample_count,
    std::uint32_t owner_count, std::uint32_t cell_capacity, std::uint32_t max_samples_per_leaf_cell,
    const std::array<std::uint8_t, 3>& channels) {
    const std::vector<std::uint64_t>& offsets = host_owner_offsets;
    // The size test comes before front() and back(), so an empty list is refused without being
    // read. The offsets must start at 0 and end at the sample count, so that every sample belongs
    // to an owner.
    bool consistent = owner_count > 0 && sample_count > 0 && offsets.size() == std::uint64_t{owner_count} + 1 &&
                      offsets.front() == 0 && offsets.back() == sample_count;
    // The kernel searches the offsets: they must not decrease.
    for (std::size_t o = 1; consistent && o < offsets.size(); ++o) consistent = offsets[o - 1] <= offsets[o];
    if (!consistent) throw std::invalid_argument("Vulkan Turbid field owner topology contract is inconsistent");
    if (cell_capacity > kMaxCapacity) {
        throw std::overflow_error("Vulkan Turbid field reduction dispatch product overflow");
    }
    for (const std::uint8_t channel : channels) {
        if (channel >= turbid::turbid_state_field_count) throw std::out_of_range("Turbid state field id is out of range");
    }
    const std::uint64_t n = sample_count;
    const std::uint64_t owners = owner_count;
    const std::uint64_t capacity = cell_capacity;
    Buffer keys = scratch_buffer(context, 4 * std::max<std::uint64_t>(n, 1));
    Buffer values = scratch_buffer(context, 4 * std::max<std::uint64_t>(n, 1));
    if (owner_ranges.size() != 16 * owners) {
        throw std::invalid_argument("Vulkan Turbid field owner-range buffer has the wrong size");
    }
    Buffer status = scratch_buffer(context, sizeof(AssemblyStatus));
    const AssemblyStatus zero{};
    // Cleared first, so that an error code or count the kernel leaves alone reads back as zero.
    status.upload(&zero, sizeof(zero));
    Buffer scratch = scratch_buffer(context, 12 * n);
    // Done before the pipeline is made, so that no kernel is ever bound to a buffer shorter than
    // its counts.
    require_bindable(context,
                     {{&samples, sizeof(turbid::TurbidLeafAreaSample) * n},
                      {&state, 4 * 30 * n},
                      {&owner_offsets, 8 * (owners + 1)},
                      {&cells, sizeof(DeviceTurbidFieldCell) * capacity},
                      {&bounds, sizeof(backend::DeviceTurbidFieldBounds) * owners},
                      {&bins, sizeof(DeviceTurbidFieldBin) * kBins * capacity},
                      {&keys, 4 * n},
                      {&values, 4 * n},
                      {&owner_ranges, 16 * owners},
                      {&scratch, 12 * n}},
                     "Vulkan Turbid field assembly");

    TurbidKernelPipeline bundle;
    create_turbid_field_compute_pipeline(context, path, kAssemblePushBytes, "turbid_field_assemble",
                                         pinned_kernel_digest("turbid_field_assemble"), kTurbidFieldAssembleBindings, bundle);
    const ComputeJob job(context, bundle.compute(), turbid_field_job_labels(),
                         {bind(turbid_field_binding("Samples"), samples),
                          bind(turbid_field_binding("State"), state),
                          bind(turbid_field_binding("VornOwnerOffsets"), owner_offsets),
                          bind(turbid_field_binding("Cells"), cells),
                          bind(turbid_field_binding("Bounds"), bounds),
                          bind(turbid_field_binding("Bins"), bins),
                          bind(turbid_field_binding("Keys"), keys),
                          bind(turbid_field_binding("Values"), values),
                          bind(turbid_field_binding("OwnerRanges"), owner_ranges),
                          bind(turbid_field_binding("Status"), status),
                          bind(turbid_field_binding("Scratch"), scratch)});

    const std::vector<FieldAssemblyPass> passes =
        plan_turbid_field_assembly(offsets, cell_capacity, max_samples_per_leaf_cell, channels);
    // All passes share one submission. Each barrier lets the next pass see the writes of the last
    // one, and after the final pass it makes the results visible to the host downloads below.
    context.immediate_submit([&](VkCommandBuffer commands) {
        for (const FieldAssemblyPass& pass : passes) {
            job.record(commands, element_groups(pass.invocations), std::as_bytes(std::span(pass.push)));
            record_memory_barrier(commands, BarrierKind::compute_to_host_and_compute_rw);
        }
    });

    AssemblyStatus result{};
    status.download(&result, sizeof(result));
    // The status is judged before any cell is read, since a failed assembly need not have left a
    // complete topology.
    if (result.error_code == 1) throw std::invalid_argument("Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    if (result.error_code != 0) throw std::invalid_argument("Vulkan Turbid field hard budget cannot hold adaptive topology");
    if (result.cell_count > cell_capacity) {
        throw std::runtime_error("Vulkan Turbid field device count exceeded its shared capacity");
    }
    return read_device_topology(cells, bounds, bins, owner_ranges, owner_count, cell_capacity, result);
}

// Kind 1 is thermal and uses the emissivity; any other nonzero kind takes the SIF path and uses
// the two matrices. The results go to the front and back buffers, one float for each cell, bin and
// band.
void dispatch_turbid_observation_source(VulkanContext& context, const std::string& path, const Buffer& samples,
                                        const Buffer& state, const Buffer& direct, const Buffer& diffuse,
                                        const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds,
                                        const Buffer& bins, const Buffer& front, const Buffer& back,
                                        std::uint32_t sample_count, std::uint32_t cell_count, std::uint8_t kind,
                                        const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                                        const std::vector<float>& excitation_wavelengths,
                                        const std::vector<float>& forward, const std::vector<float>& backward) {
    if (kind == 0 || wavelengths.empty() || sample_count == 0 || cell_count == 0) {
        throw std::invalid_argument("invalid Vulkan Turbid observation source");
    }
    const std::uint64_t bands = wavelengths.size();
    const std::uint64_t excitation = excitation_wavelengths.size();
    std::vector<float> first;
    std::vector<float> second;
    if (kind == 1) {
        if (emissivity.size() != 1 && emissivity.size() != bands) {
            throw std::invalid_argument("invalid Vulkan thermal emissivity");
        }
        // A single emissivity is repeated for every band, so the kernel gets one value per band
        // either way: one value of 0.98 and 3 bands become three times 0.98.
        first = emissivity.size() == 1 ? std::vector<float>(bands, emissivity.front()) : emissivity;
        // Thermal sources have no second table, but the binding must still be backed by a buffer,
        // and Vulkan allows none of size zero.
        second.assign(1, 0.0f);
    } else {
        // Both matrices have one entry per pair of band and excitation wavelength: 10 bands and 4
        // excitation wavelengths need 40 values each.
        if (excitation == 0 || forward.size() != bands * excitation || backward.size() != bands * excitation) {
            throw std::invalid_argument("invalid Vulkan SIF source matrices");
        }
        first = forward;
        second = backward;
    }
    const std::uint64_t n = sample_count;
    // Zero for thermal sources, so the direct and diffuse buffers then pass the size test whatever
    // they hold.
    const std::uint64_t spectra = kind == 1 ? 0 : 4 * n * excitation;
    // For 100 cells and 5 bands this is 100 x 32 x 5 = 16000 values, or 64000 bytes in each of the
    // front and back buffers.
    const std::uint64_t elements = std::uint64_t{cell_count} * kBins * bands;
    // Sixteen bytes of offsets and a single box mean that this dispatch works on a field of one
    // owner.
    require_bindable(context,
                     {{&samples, sizeof(turbid::TurbidLeafAreaSample) * n},
                      {&state, 4 * 30 * n},
                      {&direct, spectra},
                      {&diffuse, spectra},
                      {&owner_offsets, 16},
                      {&cells, sizeof(DeviceTurbidFieldCell) * cell_count},
                      {&bounds, sizeof(backend::DeviceTurbidFieldBounds)},
                      {&bins, sizeof(DeviceTurbidFieldBin) * kBins * cell_count},
                      {&front, 4 * elements},
                      {&back, 4 * elements}},
                     "Vulkan Turbid observation source");

    TurbidKernelPipeline bundle;
    create_turbid_field_compute_pipeline(context, path, kSourcePushBytes, "turbid_observation_source",
                                         pinned_kernel_digest("turbid_observation_source"), kTurbidObservationSourceBindings, bundle);
    const ComputeJob job(context, bundle.compute(), turbid_field_job_labels(),
                         {bind(turbid_source_binding("Samples"), samples),
                          bind(turbid_source_binding("State"), state),
                          bind(turbid_source_binding("Direct"), direct),
                          bind(turbid_source_binding("Diffuse"), diffuse),
                          bind(turbid_source_binding("OwnerOffsets"), owner_offsets),
                          bind(turbid_source_binding("Cells"), cells),
                          bind(turbid_source_binding("Bounds"), bounds),
                          bind(turbid_source_binding("Bins"), bins),
                          upload(turbid_source_binding("Wavelengths"), wavelengths),
                          upload(turbid_source_binding("First"), first),
                          upload(turbid_source_binding("Second"), second),
                          bind(turbid_source_binding("Front"), front),
                          bind(turbid_source_binding("Back"), back)});
    if (elements > 0xFFFFFFFFull) throw std::overflow_error("Vulkan Turbid observation source dispatch overflow");

    std::uint32_t push[8] = {0, kind, sample_count, cell_count, static_cast<std::uint32_t>(bands),
                             static_cast<std::uint32_t>(excitation), 0, 0};
    context.immediate_submit([&](VkCommandBuffer commands) {
        const auto pass = [&](std::uint32_t number, std::uint32_t level) {
            // The push array is shared by all passes; its contents are copied into the command
            // buffer on recording, so it can be changed for the next pass.
            push[0] = number;
            push[6] = level;
            job.record(commands, element_groups(elements), std::as_bytes(std::span(push)));
            record_memory_barrier(commands, BarrierKind::compute_to_host_and_compute_rw);
        };
        pass(0, 0);
        // Pass 1 runs once per level from one above the deepest down to the root, so each level
        // can build on the finished level below it; a maximum depth of 3 would give levels 2, 1
        // and 0. The decrement inside the test lets the unsigned counter reach 0 without wrapping
        // in the body.
        for (std::uint32_t level = turbid::turbid_field_max_depth; level-- > 0;) pass(1, level);
    });
}

// Answers a single query: one point and normal within one owner's part of the field.
turbid::TurbidFieldLookupResult dispatch_turbid_field_lookup(VulkanContext& context, const std::string& path,
                                                             const Buffer& cells, const Buffer& bounds,
                                                             const Buffer& bins, std::uint32_t owner_count,
                                                             std::uint32_t cell_count, std::uint32_t owner,
                                                             const float point[3], const float normal[3],
                                                             std::uint8_t kind) {
    Buffer result = scratch_buffer(context, sizeof(DeviceLookup));
    require_bindable(context,
                     {{&cells, sizeof(DeviceTurbidFieldCell) * cell_count},
                      {&bounds, sizeof(backend::DeviceTurbidFieldBounds) * owner_count},
                      {&bins, sizeof(DeviceTurbidFieldBin) * kBins * cell_count}},
                     "Vulkan Turbid field lookup");
    TurbidKernelPipeline bundle;
    create_turbid_field_compute_pipeline(context, path, kLookupPushBytes, "turbid_field_lookup",
                                         pinned_kernel_digest("turbid_field_lookup"), kTurbidFieldLookupBindings, bundle);
    const ComputeJob job(context, bundle.compute(), turbid_field_job_labels(),
                         {bind(turbid_lookup_binding("Cells"), cells),
                          bind(turbid_lookup_binding("Bounds"), bounds),
                          bind(turbid_lookup_binding("Bins"), bins),
                          bind(turbid_lookup_binding("Result"), result)});
    // Point and normal are padded to four floats, as a shader aligns such vectors to 16 bytes; the
    // assertion below catches a change that breaks the total.
    struct {
        float point[4];
        float normal[4];
        std::uint32_t owner_count, cell_count, kind, owner;
    } push{{point[0], point[1], point[2], 0.0f}, {normal[0], normal[1], normal[2], 0.0f}, owner_count, cell_count,
           kind, owner};
    static_assert(sizeof(push) == kLookupPushBytes);
    // One group is enough, since there is only one answer to compute.
    job.dispatch({1, 1}, push_bytes(push), BarrierKind::compute_to_host);
    DeviceLookup found{};
    result.download(&found, sizeof(found));
    // A miss throws instead of returning zero, which a caller could not tell from a real value of
    // zero.
    if (found.found == 0) {
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    }
    return {found.value, found.matched_depth, found.answer_depth};
}

}  // namespace vorn::vulkan
