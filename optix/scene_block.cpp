// The scene block of every launch: the description's current settings and the manager's device
// pointers, so every setting takes effect at the next launch.
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/element_roles.h"
#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"

namespace vorn {

using optix::DeviceMemory;

namespace {

// `table` on the device in `memory`, uploaded only when it differs from `on_device` (the copy there) or no
// copy was made; `on_device` is cleared first, so a failed upload leaves nothing that could match.
void mirror_byte_table(DeviceMemory& memory, std::vector<std::uint8_t>& on_device, const std::vector<std::uint8_t>& table,
                       const char* free_label, const char* allocate_label, const char* upload_label) {
    // Two equal empty tables need no memory, so they return at once. For a non-empty table
    // equality is not enough: the device buffer must exist too, or the table is uploaded again.
    if (table == on_device && (table.empty() || memory.as<const std::uint8_t>() != nullptr)) return;
    on_device.clear();
    // The old buffer goes before the new one is made, so the two never take up device memory
    // together. An empty table ends with nothing allocated.
    memory.free_checked(free_label);
    if (!table.empty()) {
        memory.allocate(table.size(), allocate_label);
        memory.upload(table.data(), table.size(), upload_label);
    }
    // Recorded after the upload has returned. If a step above throws, on_device stays empty and
    // the next call with a non-empty table tries again.
    on_device = table;
}

}  // namespace

// Fills the block in a fixed order: clear it, write the host settings, add the device pointers,
// null the pointers whose tables no longer fit the scene, then attach the observation field.
// Whatever the caller stored in the block before is erased, so callers add their own fields
// afterwards.
void SceneManager::make_launch_params(optix::SceneBlock& block) {
    refresh_build_copies();
    // The byte-table mirror and the observation merge further down allocate and upload device
    // memory, which needs the context to be current.
    context_->make_current();
    std::memset(static_cast<void*>(&block), 0, sizeof(block));  // padding included
    const std::array<float, 6>& box = aabb();
    // The box holds the three minima first, then the three maxima.
    const optix::SceneBounds bounds{{box[0], box[1], box[2]}, {box[3], box[4], box[5]}};
    // Writes the described material count, which the next statement lowers to what the device
    // buffer holds: 5 described and 3 uploaded give 3. The order matters, because this call would
    // overwrite the lowered count.
    optix::fill_scene_block_description(block, description_, bounds, description_.n_primitives());

    // the programs index the device's materials (and the medium map made with them) below this count
    block.num_materials = std::min(block.num_materials,
                                   static_cast<std::int32_t>(d_materials_.bytes() / sizeof(backend::SurfaceMaterial)));
    block.ias = ias_handle_;
    block.materials = d_materials_.as<const backend::SurfaceMaterial>();
    block.spectral_params = d_spectral_params_.as<const float>();
    block.emitter = d_emitter_.as<const backend::Emitter>();
    block.num_emitters = num_emitters();
    block.mesh_material_ids = d_instance_tables_.mesh_material_ids.as<const std::int32_t>();
    block.num_meshes = num_gpu_meshes();
    block.band_wavelengths = d_band_wavelengths_.as<const float>();
    block.primitive_temperatures = d_primitive_temperatures_.as<const float>();
    // Runs before the pointer is read, since an upload can replace the buffer and leave an earlier
    // pointer stale.
    mirror_byte_table(d_solid_instances_, solid_on_device_, description_.thermal_solid_instances(),
                      "free the solid-instance table", "allocate the solid-instance table",
                      "upload the solid-instance table");
    block.solid_instances = d_solid_instances_.as<const std::uint8_t>();
    // Counts the entries of the mirrored copy, so the length matches the table that is on the
    // device.
    block.num_solid_instances = static_cast<std::int64_t>(solid_on_device_.size());
    block.instance_primitive_offsets = d_instance_primitive_offsets_.as<const std::uint32_t>();
    block.primitive_emissivities = d_primitive_emissivities_.as<const float>();
    block.instance_turbid_sunlit_temperature = d_instance_turbid_.sunlit_temperature.as<const float>();
    block.instance_turbid_shaded_temperature = d_instance_turbid_.shaded_temperature.as<const float>();
    block.instance_turbid_sunlit_fraction = d_instance_turbid_.sunlit_fraction.as<const float>();
    block.instance_turbid_emissivity = d_instance_turbid_.emissivity.as<const float>();
    block.primitive_sif_spectra = d_primitive_sif_spectra_.as<const float>();
    block.instance_sif_spectra = d_instance_sif_spectra_.as<const float>();
    block.instance_sif_spatial = d_instance_sif_fields_.spatial.as<const float>();
    block.instance_sif_orientation = d_instance_sif_fields_.orientation.as<const float>();
    block.instance_sif_joint = d_instance_sif_fields_.joint.as<const float>();
    block.instance_sif_direct_joint = d_instance_sif_fields_.direct_joint.as<const float>();
    block.instance_sif_bounds_min = d_instance_sif_fields_.bounds_min.as<const float>();
    block.instance_sif_bounds_max = d_instance_sif_fields_.bounds_max.as<const float>();
    block.instance_sif_grid_dims = d_instance_sif_fields_.grid_dims.as<const std::int32_t>();
    block.instance_mesh_ids = d_instance_tables_.instance_mesh_ids.as<const std::int32_t>();
    block.instance_transforms = d_instance_tables_.instance_transforms.as<const float>();
    block.mesh_tri_counts = d_instance_tables_.mesh_tri_counts.as<const std::int32_t>();
    block.num_instances = d_instance_tables_.table_instance_count;
    block.max_mesh_triangles = d_instance_tables_.max_mesh_triangles;
    block.mesh_vertex_ptrs = d_instance_tables_.mesh_vertex_ptrs.as<const std::uint64_t>();
    block.mesh_index_ptrs = d_instance_tables_.mesh_index_ptrs.as<const std::uint64_t>();
    block.optical_turbid_media = d_optical_turbid_media_.as<const backend::OpticalTurbidMedium>();
    block.material_medium_ids = d_material_medium_ids_.as<const std::int32_t>();
    // Must follow the pointer assignments above: it works by setting pointers to null, and a later
    // assignment would bring a stale table back.
    optix::drop_stale_overrides(block, description_);
    // Reads the radiance mode that the description wrote into the block. Where no field applies,
    // the observation entries keep the zeros of the initial clear.
    write_observation_field(block, optix::observation_mode(block.radiance_mode));
}

// Adds the per-primitive element roles to the ordinary block. make_launch_params clears the block,
// so the role pointer and count have to be written after it. The build copies are refreshed here
// as well because the element tables are made before make_launch_params does its own refresh.
void SceneManager::make_element_launch_params(optix::SceneBlock& block) {
    refresh_build_copies();
    make_element_tables();
    make_launch_params(block);
    mirror_byte_table(d_element_roles_, element_roles_on_device_, backend::element_path_roles(description_),
                      "free the element role table", "allocate the element role table",
                      "upload the element role table");
    block.element_primitive_roles = d_element_roles_.as<const std::uint8_t>();
    block.num_element_primitive_roles = static_cast<std::int64_t>(element_roles_on_device_.size());
}

// Follows the same pattern with one role table per instance, kept in its own buffer and host copy,
// so switching between the two launch kinds does not force either table to be uploaded again.
void SceneManager::make_turbid_leaf_launch_params(optix::SceneBlock& block) {
    make_launch_params(block);
    mirror_byte_table(d_element_instance_roles_, element_instance_roles_on_device_,
                      backend::element_instance_roles(description_), "free the instance role table",
                      "allocate the instance role table", "upload the instance role table");
    block.element_instance_roles = d_element_instance_roles_.as<const std::uint8_t>();
    block.num_element_instance_roles = static_cast<std::int64_t>(element_instance_roles_on_device_.size());
}

// Leaves the block untouched when the mode has no observation, no provider is set or no field
// applies. One field is used directly; several are first merged into one set of buffers, which is
// kept for later launches.
void SceneManager::write_observation_field(optix::SceneBlock& block, std::uint8_t mode) {
    if (mode == 0 || !observation_provider_.applicable) return;
    const std::vector<optix::ObservationFieldRef> fields = observation_provider_.applicable(mode);
    if (fields.empty()) return;
    const std::uint64_t instances = description_.num_instances();
    // Runs before the single-field shortcut, so a lone field must match the scene's instance count
    // too. The result is the band count the fields share.
    const std::uint32_t bands = optix::check_observation_fields(fields, instances);
    // No copy is made here: the block points at the field's own device buffers.
    if (fields.size() == 1) {
        optix::write_observation_view(block, fields.front().view);
        return;
    }
    // The key covers the mode, the field ids and revisions in their order, and the instance count.
    // A new revision of one field therefore leads to a new merge, while unchanged fields reuse the
    // merged buffers.
    const std::uint64_t key = optix::observation_merge_key(mode, fields, instances);
    if (!merged_observation_.valid || merged_observation_.key != key) merge_observation_fields(fields, bands, key);
    optix::write_observation_view(block, merged_observation_.view);
}

// Cells, bounds and the instance map hold or follow indices that shift when fields are joined, so
// they are merged on the host and uploaded. Bins and source spectra are copied unchanged from
// device to device, each field at its own cell offset.
void SceneManager::merge_observation_fields(const std::vector<optix::ObservationFieldRef>& fields,
                                            std::uint32_t bands, std::uint64_t key) {
    // Nothing may match the old key until the new buffers are complete.
    free_merged_observation();
    const std::uint64_t instances = description_.num_instances();
    std::vector<optix::ObservationFieldHost> hosts;
    hosts.reserve(fields.size());
    // The copies keep the order of `fields`, so cell_offsets[f] below belongs to fields[f].
    for (const optix::ObservationFieldRef& field : fields) hosts.push_back(observation_provider_.host_copy(field));
    const optix::MergedObservationHost merged = optix::merge_observation_fields(hosts, instances);

    MergedObservation& m = merged_observation_;
    const std::uint64_t cells = merged.cells.size();
    // Size of one source buffer; the front and back buffers each get this much.
    const std::uint64_t source_bytes = optix::kObservationSourceBytesPerCellBand * bands * cells;
    // Zero bytes leave the buffer unallocated, which the upload tests below rely on. A
    // std::runtime_error is replaced by one carrying just the given text; other exception types
    // pass through.
    const auto allocate = [](DeviceMemory& buffer, std::uint64_t bytes, const char* failure) {
        if (bytes == 0) return;
        try {
            buffer.allocate(bytes, failure);
        } catch (const std::runtime_error&) {
            throw std::runtime_error(failure);
        }
    };
    allocate(m.cells, cells * sizeof(optix::DeviceTurbidFieldCell), "resident Turbid observation cell allocation failed");
    allocate(m.bounds, merged.owner_bounds.size() * sizeof(optix::DeviceTurbidFieldBounds),
             "resident Turbid observation bounds allocation failed");
    allocate(m.bins, cells * optix::kObservationBinBytesPerCell, "resident Turbid observation bin allocation failed");
    allocate(m.front_source, source_bytes, "resident Turbid front-source allocation failed");
    allocate(m.back_source, source_bytes, "resident Turbid back-source allocation failed");
    allocate(m.instance_map, instances * sizeof(std::int32_t), "resident Turbid observation map allocation failed");
    // Tests the buffer because a merge without cells allocated none.
    if (m.cells) m.cells.upload(merged.cells.data(), m.cells.bytes(), "resident Turbid observation cell upload");
    if (m.bounds) {
        m.bounds.upload(merged.owner_bounds.data(), m.bounds.bytes(), "resident Turbid observation bounds upload");
    }
    if (m.instance_map) {
        m.instance_map.upload(merged.instance_map.data(), m.instance_map.bytes(), "resident Turbid observation map upload");
    }
    // Places each field's range behind the previous ones. With fields of 3 and 5 cells the offsets
    // are 0 and 3, so the second field fills cells 3 to 7 of the bins and of both source buffers.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        const std::uint64_t first = merged.cell_offsets[f];
        const std::uint64_t count = fields[f].view.cell_count;
        if (count == 0) continue;
        m.bins.copy_from_device(fields[f].view.bins, count * optix::kObservationBinBytesPerCell,
                                first * optix::kObservationBinBytesPerCell, "resident Turbid observation bin copy");
        // One stride serves all fields because check_observation_fields has refused differing band
        // counts.
        const std::uint64_t per_cell = optix::kObservationSourceBytesPerCellBand * bands;
        m.front_source.copy_from_device(fields[f].view.front_source, count * per_cell, first * per_cell,
                                        "resident Turbid observation spectral copy");
        m.back_source.copy_from_device(fields[f].view.back_source, count * per_cell, first * per_cell,
                                       "resident Turbid observation spectral copy");
    }
    // The view is taken once the buffers have their final addresses and contents; it owns nothing
    // and is valid as long as they are.
    m.view.cells = m.cells.as<const optix::DeviceTurbidFieldCell>();
    m.view.bounds = m.bounds.as<const optix::DeviceTurbidFieldBounds>();
    m.view.bins = m.bins.as<const optix::DeviceTurbidFieldBin>();
    m.view.front_source = m.front_source.as<const float>();
    m.view.back_source = m.back_source.as<const float>();
    m.view.instance_map = m.instance_map.as<const std::int32_t>();
    m.view.cell_count = static_cast<std::uint32_t>(cells);
    m.view.owner_count = merged.owner_count;
    m.view.instance_count = static_cast<std::uint32_t>(instances);
    m.view.band_count = bands;
    m.key = key;
    // Set last: if an allocation, upload or copy above throws, the flag is still false from
    // free_merged_observation and the next launch merges afresh.
    m.valid = true;
}

// Clears the flag before releasing the buffers and resets the view after, so no pointer to
// released memory stays in it. The old key may remain, since it is not compared while the flag is
// false.
void SceneManager::free_merged_observation() noexcept {
    MergedObservation& m = merged_observation_;
    m.valid = false;
    for (DeviceMemory* buffer : {&m.cells, &m.bounds, &m.bins, &m.front_source, &m.back_source, &m.instance_map}) {
        buffer->release();
    }
    m.view = optix::ObservationFieldView{};
}

}  // namespace vorn
