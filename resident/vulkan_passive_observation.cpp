/*
 * Gathers the resident Turbid fields of one radiance mode into a single entry for a sensor. No
 * match gives nothing, a single match gives that field's own entry, and several are merged into
 * new buffers. In a merge the cells, bounds and instance maps are renumbered on the host, while
 * the bins and sources are copied on the device. Both halves walk the fields in the same order,
 * which keeps a cell's number in step with the place of its bins and sources.
 */
#include "resident/vulkan_passive_observation.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vulkan/vulkan_context.h"

namespace vorn::vulkan {

namespace {

using turbid::TurbidField;

constexpr std::uint64_t kCellBytes = sizeof(backend::DeviceTurbidFieldCell);
constexpr std::uint64_t kBoundsBytes = sizeof(backend::DeviceTurbidFieldBounds);
// The bytes of all bins of one cell, so the bins of cell c start at c * kCellBinBytes.
constexpr std::uint64_t kCellBinBytes = sizeof(backend::DeviceTurbidFieldBin) * turbid::turbid_field_bins;

// Both pointers are borrowed from the residency's tables, which must not change while the fields
// are being gathered.
struct Observed {
    const TurbidField* field;
    const ResidentFieldEntry* entry;
};

std::shared_ptr<Buffer> merged_buffer(VulkanContext& context, std::uint64_t bytes) {
    return std::make_shared<Buffer>(&context, bytes, kGrowUsage, kHostMemory, kSharedMemory);
}

}  // namespace

std::optional<ResidentFieldEntry> gather_passive_turbid_observation(VulkanTurbidResidency& residency,
                                                                    std::uint8_t radiance_mode, std::uint32_t bands,
                                                                    std::uint32_t instance_count) {
    const VulkanTurbidTables& tables = residency.tables();
    const turbid::TurbidFieldTable& fields = tables.turbid_fields();
    std::vector<Observed> observed;
    // Taking the ids in sorted order gives the merged cells and owners the same numbers for the
    // same set of fields.
    for (const std::uint64_t id : fields.sorted_field_ids()) {
        const TurbidField& field = fields.resolve_by_id(id, tables.turbid_domains(), tables.turbid_states());
        // Fields of another mode are skipped before the residency check, so they need no buffers
        // for this observation to succeed.
        if (static_cast<std::uint8_t>(field.spectral_source_kind) != radiance_mode) continue;
        const auto entry = tables.field_table().find(id);
        // An instance map made for another instance count no longer describes the scene.
        if (entry == tables.field_table().end() || !entry->second.front_source || !entry->second.back_source ||
            !entry->second.instance_map || entry->second.instance_count != instance_count) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        if (entry->second.spectral_band_count != bands) {
            throw std::runtime_error(
                "Passive Turbid observation bands do not match the sensor. No fallback was performed.");
        }
        observed.push_back({&field, &entry->second});
    }
    if (observed.empty()) return std::nullopt;
    // A single field needs no renumbering, so its entry is returned as it is and shares its
    // buffers with the table.
    if (observed.size() == 1) return *observed.front().entry;

    // The merged tables on the host: cells and owners renumbered, instance maps joined.
    const std::uint32_t reference_bands = observed.front().entry->spectral_band_count;
    std::uint64_t owners = 0;
    std::uint64_t cells = 0;
    for (const Observed& o : observed) {
        if (o.entry->spectral_band_count != reference_bands) {
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
        }
        owners += o.entry->owner_count;
        cells += o.entry->cell_count;
    }
    std::vector<backend::DeviceTurbidFieldCell> merged_cells;
    std::vector<backend::DeviceTurbidFieldBounds> merged_bounds;
    merged_cells.reserve(cells);
    merged_bounds.reserve(owners);
    // -1 marks an instance that belongs to no observed domain, and it stays for instances that no
    // field claims.
    std::vector<std::int32_t> merged_map(instance_count, -1);
    std::vector<std::int32_t> map(instance_count);
    std::uint32_t owner_base = 0;
    std::uint32_t cell_base = 0;
    for (const Observed& o : observed) {
        // The cell is taken by value, so the field's own host table keeps its numbers.
        for (backend::DeviceTurbidFieldCell cell : o.field->device_cells()) {
            // With 100 cells already merged, parent 5 becomes 105. no_parent is a marker and not
            // an index; shifting it would make a root point at some cell.
            if (cell.parent != turbid::no_parent) cell.parent += cell_base;
            cell.owner += owner_base;
            merged_cells.push_back(cell);
        }
        for (const backend::DeviceTurbidFieldBounds& box : o.field->device_bounds()) merged_bounds.push_back(box);
        // The field's map was checked above to cover instance_count instances, so the one scratch
        // vector fits every field.
        o.entry->instance_map->download(map.data(), sizeof(std::int32_t) * instance_count);
        for (std::uint32_t i = 0; i < instance_count; ++i) {
            if (map[i] < 0) continue;
            // The merged map has one owner per instance, so a second claim is refused rather than
            // overwriting the first.
            if (merged_map[i] >= 0) {
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            }
            // If the first field has 3 owners, owner 1 of the second becomes owner 4, the same
            // shift as for the cells' owners.
            merged_map[i] = map[i] + static_cast<std::int32_t>(owner_base);
        }
        // The bases move on after the whole field is done. They rely on the entry's counts being
        // equal to the number of bounds and cells just appended.
        owner_base += o.entry->owner_count;
        cell_base += o.entry->cell_count;
    }

    VulkanContext& context = residency.context();
    ResidentFieldEntry merged;
    merged.cells = merged_buffer(context, kCellBytes * cells);
    merged.bounds = merged_buffer(context, kBoundsBytes * owners);
    merged.bins = merged_buffer(context, kCellBinBytes * cells);
    // The sources take 128 bytes per band and cell, so 4 bands and 10 cells need 5120 bytes for
    // each side.
    merged.front_source = merged_buffer(context, 128ull * bands * cells);
    merged.back_source = merged_buffer(context, 128ull * bands * cells);
    merged.instance_map = merged_buffer(context, sizeof(std::int32_t) * instance_count);
    merged.spectral_band_count = bands;
    merged.instance_count = instance_count;
    merged.owner_count = static_cast<std::uint32_t>(owners);
    merged.cell_count = static_cast<std::uint32_t>(cells);
    merged.cells->upload(merged_cells.data(), kCellBytes * cells);
    merged.bounds->upload(merged_bounds.data(), kBoundsBytes * owners);
    merged.instance_map->upload(merged_map.data(), sizeof(std::int32_t) * instance_count);
    // Bins and sources hold no cell or owner numbers that are shifted here, so they are copied as
    // they are from buffer to buffer, without passing through the host.
    context.immediate_submit([&](VkCommandBuffer commands) {
        std::uint64_t base = 0;
        for (const Observed& o : observed) {
            const std::uint64_t c = o.entry->cell_count;
            const VkBufferCopy bins{0, kCellBinBytes * base, kCellBinBytes * c};
            // The base counts the cells of the fields before this one. With 4 bands and 10 earlier
            // cells, this field's sources start at byte 5120, in line with its first merged cell,
            // number 10.
            const VkBufferCopy sources{0, 128ull * bands * base, 128ull * bands * c};
            vkCmdCopyBuffer(commands, o.entry->bins->handle(), merged.bins->handle(), 1, &bins);
            vkCmdCopyBuffer(commands, o.entry->front_source->handle(), merged.front_source->handle(), 1, &sources);
            vkCmdCopyBuffer(commands, o.entry->back_source->handle(), merged.back_source->handle(), 1, &sources);
            base += c;
        }
    });
    return merged;
}

}  // namespace vorn::vulkan
