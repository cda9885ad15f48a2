/*
 * Converts scene descriptions and mesh addresses into the records, lookup tables and scene-block
 * fields used at launch. It works on host memory: device addresses are stored or passed on, not
 * followed. Instance and mesh tables keep the order of their inputs, because ids, offsets and
 * array positions refer to one another. Observation fields are handled in stages: the fields are
 * checked against the scene, a key tells whether an earlier merge still applies, and the merge
 * joins the host copies and returns the cell offsets at which the caller places the remaining
 * device data.
 */
#include "optix/scene_packing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/coincident_geometry.h"
#include "core/scene_measurements.h"

namespace vorn::optix {

namespace {

// The golden-ratio step of the merge key.
std::uint64_t fold_key(std::uint64_t key, std::uint64_t value) {
    // The shifted key makes the result depend on the order of the values, and the constant lets a
    // zero change the key: folding 0 into 0 gives the constant. Unsigned arithmetic wraps, so
    // overflow is well defined.
    return key ^ (value + 0x9e3779b97f4a7c15ull + (key << 6) + (key >> 2));
}

}  // namespace

// Ids start at 0, so a largest id of 99 allows 100 instances; with at most 50 per structure the
// limit is 50, and 51 instances throw. The id is widened before the addition so that the largest
// 32-bit value does not wrap to 0.
void check_instance_limit(std::uint64_t instances, std::uint32_t max_instance_id, std::uint32_t max_instances_per_ias) {
    const std::uint64_t limit =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(max_instance_id) + 1, max_instances_per_ias);
    if (instances > limit) {
        throw std::overflow_error("OptiX: a scene of " + std::to_string(instances) + " instances exceeds the " +
                                  std::to_string(limit) + " instances an instance acceleration structure can identify");
    }
}

// Makes one record per instance, hidden copies included, so record positions match instance
// indices. When first_copies is given it must have an entry for each instance; when null, the
// copies are found here.
std::vector<OptixInstance> make_ias_instances(const std::vector<backend::MeshInstance>& instances,
                                              const std::vector<OptixTraversableHandle>& mesh_gas_handles,
                                              const std::vector<std::int32_t>* first_copies) {
    std::vector<OptixInstance> records(instances.size());
    // an exact copy of an earlier instance is left out (mask 0): its first copy takes every hit
    const std::vector<std::int32_t> measured = first_copies == nullptr ? backend::first_coincident_copies(instances)
                                                                       : std::vector<std::int32_t>{};
    // Refers to the caller's list or to the local one, without copying either; `measured` has to
    // outlive the loop.
    const std::vector<std::int32_t>& first_copy = first_copies == nullptr ? measured : *first_copies;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        OptixInstance& record = records[i];
        std::memset(&record, 0, sizeof(record));
        std::memcpy(record.transform, instances[i].transform, sizeof(record.transform));
        const std::int32_t mesh = instances[i].mesh_id;
        // The id is the position in the instance list, the same index that
        // make_instance_lookup_tables uses for its per-instance arrays.
        record.instanceId = static_cast<unsigned int>(i);
        // Skips two hit-group records per mesh: mesh 3 starts at record 6.
        record.sbtOffset = 2u * static_cast<unsigned int>(mesh);
        // An instance is visible when it is its own first copy. A list of {0, 1, 0} gives masks
        // 255, 255 and 0, and a zero mask matches no ray.
        record.visibilityMask = first_copy[i] == static_cast<std::int32_t>(i) ? 255u : 0u;
        record.flags = OPTIX_INSTANCE_FLAG_NONE;
        // at() throws std::out_of_range for a mesh without a handle; a negative mesh id turns into
        // a huge index and throws as well.
        record.traversableHandle = mesh_gas_handles.at(static_cast<std::size_t>(mesh));
    }
    return records;
}

// Turns the integer device addresses into typed pointers for the programs; the host must not
// dereference them. Clearing the record first also sets its padding to zero.
HitGroupData make_hit_group_data(const DeviceMeshView& mesh) {
    HitGroupData data;
    std::memset(&data, 0, sizeof(data));
    data.vertices = reinterpret_cast<const float*>(mesh.vertices);
    data.normals = reinterpret_cast<const float*>(mesh.normals);
    data.indices = reinterpret_cast<const std::uint32_t*>(mesh.indices);
    data.material_id = mesh.material_id;
    return data;
}

// Entry i of the instance arrays belongs to instance i, whose transform takes the 12 floats from
// 12 * i on. The mesh arrays follow mesh order, so a stored mesh id indexes them directly.
InstanceLookupTables make_instance_lookup_tables(const std::vector<backend::MeshInstance>& instances,
                                                 const std::vector<DeviceMeshView>& meshes) {
    InstanceLookupTables tables;
    tables.instance_mesh_ids.reserve(instances.size());
    tables.instance_transforms.reserve(instances.size() * 12);
    for (const backend::MeshInstance& instance : instances) {
        tables.instance_mesh_ids.push_back(instance.mesh_id);
        tables.instance_transforms.insert(tables.instance_transforms.end(), instance.transform,
                                          instance.transform + 12);
    }
    for (const DeviceMeshView& mesh : meshes) {
        tables.mesh_vertex_ptrs.push_back(mesh.vertices);
        tables.mesh_index_ptrs.push_back(mesh.indices);
        tables.mesh_tri_counts.push_back(static_cast<std::int32_t>(mesh.n_triangles));
        tables.mesh_material_ids.push_back(mesh.material_id);
        // Keeps the largest triangle count over the meshes; without meshes the table's default
        // remains.
        tables.max_mesh_triangles = std::max(tables.max_mesh_triangles, mesh.n_triangles);
    }
    return tables;
}

// Writes settings and counts, and no device pointers; the block's other fields keep what the
// caller put there.
void fill_scene_block_description(SceneBlock& block, const backend::SceneDescription& scene, const SceneBounds& bounds,
                                  std::int32_t n_primitives) {
    block.num_materials = static_cast<std::int32_t>(scene.materials().size());
    block.sensor = scene.sensor();
    block.n_bands = scene.n_bands();
    const backend::RepetitiveConfig& tiling = scene.repetitive();
    // A tiled scene takes its x and y extent from the tile, starting at 0, and its z extent from
    // the geometry. One repetition with a 10 x 20 tile spans 0 to 10 and 0 to 20 whatever the mesh
    // bounds; zero repetitions use the bounds on each axis.
    const bool tiled = tiling.num_repetitions >= 1;
    block.scene_min_x = tiled ? 0.0f : bounds.min[0];
    block.scene_min_y = tiled ? 0.0f : bounds.min[1];
    block.scene_min_z = bounds.min[2];
    block.scene_max_x = tiled ? tiling.scene_x_size : bounds.max[0];
    block.scene_max_y = tiled ? tiling.scene_y_size : bounds.max[1];
    block.scene_max_z = bounds.max[2];
    std::memcpy(block.trace_box, scene.traced_bounds().data(), sizeof(block.trace_box));
    const backend::SkyConfig& sky = scene.sky();
    block.sky_spectral_offset = sky.sky_spectral_offset;
    block.hw_sky_offset = sky.hw_sky_offset;
    std::memcpy(block.hw_sun_direction, sky.hw_sun_direction, sizeof(block.hw_sun_direction));
    block.directional_sky_offset = sky.directional_sky_offset;
    block.num_repetitions = tiling.num_repetitions;
    block.scene_x_size = tiling.scene_x_size;
    block.scene_y_size = tiling.scene_y_size;
    block.radiance_mode = scene.radiance_mode();
    block.thermal_mode = scene.thermal_mode() ? 1 : 0;
    block.terrain_following = scene.terrain_following() ? 1 : 0;
    block.measurement_plane_height = scene.measurement_plane_height();
    block.n_primitives = n_primitives;
    const backend::InstanceSifSourceFields& fields = scene.instance_sif_source_fields();
    block.spatial_cell_stride = fields.spatial_cell_stride;
    block.orientation_theta_bins = fields.orientation_theta_bins;
    block.orientation_phi_bins = fields.orientation_phi_bins;
    block.n_sif_bands = scene.n_sif_bands();
    block.sif_only_mode = scene.sif_only_mode() ? 1 : 0;
    block.num_optical_turbid_media = scene.num_optical_turbid_media();
}

// Compares the sizes of the description's SIF tables with the scene's present counts and nulls the
// block's pointers where they differ, because the programs would index such tables with the wrong
// strides. It changes the block alone, not the tables.
void drop_stale_overrides(SceneBlock& block, const backend::SceneDescription& scene) {
    const std::uint64_t primitives = static_cast<std::uint64_t>(scene.n_primitives());
    const std::uint64_t instances = static_cast<std::uint64_t>(scene.num_instances());
    // Clamps a negative band count to 0 before the cast, which would otherwise make it a huge
    // unsigned number.
    const std::uint64_t sif_bands = scene.n_sif_bands() > 0 ? static_cast<std::uint64_t>(scene.n_sif_bands()) : 0;
    // With 2 bands and 100 primitives the table must hold exactly 200 values.
    if (scene.primitive_sif_spectra().size() != sif_bands * primitives) block.primitive_sif_spectra = nullptr;
    // The per-primitive temperatures and emissivities and the per-instance Turbid thermal state and SIF spectra
    // stay: their device copies cover every primitive and instance.
    const backend::InstanceSifSourceFields& fields = scene.instance_sif_source_fields();
    // The programs index the field spectra as [band][instance][cell][bin] from these counts.
    const auto count = [](std::int32_t n) { return n > 0 ? static_cast<std::uint64_t>(n) : std::uint64_t{0}; };
    // For 2 bands, 3 instances and a stride of 8 this gives 48 cells; with 4 x 6 = 24 direction
    // bins, a joint table must then hold 48 * 24 = 1152 values.
    const std::uint64_t cells = sif_bands * instances * count(fields.spatial_cell_stride);
    const std::uint64_t bins = count(fields.orientation_theta_bins) * count(fields.orientation_phi_bins);
    // An empty joint table is not treated as stale. One of the wrong size takes the direct joint
    // table with it, while the reverse case below drops just the direct one.
    if (!fields.joint_spectra.empty() && fields.joint_spectra.size() != cells * bins) {
        block.instance_sif_joint = nullptr;
        block.instance_sif_direct_joint = nullptr;
    }
    if (!fields.direct_joint_spectra.empty() && fields.direct_joint_spectra.size() != cells * bins) {
        block.instance_sif_direct_joint = nullptr;
    }
    // The spatial and orientation spectra, grid sizes and bounds are kept or dropped as one set. A
    // single wrong size also removes both joint tables, even when their own sizes fit.
    if (fields.grid_dims.size() != 3 * instances || fields.bounds_min.size() != 3 * instances ||
        fields.bounds_max.size() != 3 * instances || fields.spatial_spectra.size() != cells ||
        fields.orientation_spectra.size() != sif_bands * instances * bins) {
        block.instance_sif_spatial = nullptr;
        block.instance_sif_orientation = nullptr;
        block.instance_sif_joint = nullptr;
        block.instance_sif_direct_joint = nullptr;
        block.instance_sif_bounds_min = nullptr;
        block.instance_sif_bounds_max = nullptr;
        block.instance_sif_grid_dims = nullptr;
    }
}

// Modes 1 and 2 pass through; other modes become 0, on which write_observation_field returns
// early.
std::uint8_t observation_mode(std::uint8_t radiance_mode) {
    return radiance_mode == 1 || radiance_mode == 2 ? radiance_mode : 0;
}

void write_observation_view(SceneBlock& block, const ObservationFieldView& view) {
    block.observation_cells = view.cells;
    block.observation_bounds = view.bounds;
    block.observation_bins = view.bins;
    block.observation_front_source = view.front_source;
    block.observation_back_source = view.back_source;
    block.observation_instance_map = view.instance_map;
    // the block's order: cells, owners, bands, instance-map length
    block.observation_cell_count = view.cell_count;
    block.observation_owner_count = view.owner_count;
    block.observation_band_count = view.band_count;
    block.observation_instance_count = view.instance_count;
}

// Throws on the first field that does not fit. An empty list returns 0 bands.
std::uint32_t check_observation_fields(const std::vector<ObservationFieldRef>& fields, std::uint64_t instance_count) {
    std::uint32_t bands = 0;
    for (const ObservationFieldRef& field : fields) {
        // a map made for another instance count would be read past its end or map the wrong owners
        if (field.view.instance_count != instance_count) {
            throw std::runtime_error(
                "Resident Turbid observation field does not cover the scene's instances. No fallback was performed.");
        }
        // Zero means that no band count has been taken yet; once one is set, later fields must
        // equal it.
        if (bands == 0) {
            bands = field.view.band_count;
        } else if (field.view.band_count != bands) {
            throw std::runtime_error(
                "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
        }
    }
    return bands;
}

// Starts from the mode and folds in the fields in list order, because the merged cells are laid
// out in that order too.
std::uint64_t observation_merge_key(std::uint8_t mode, const std::vector<ObservationFieldRef>& fields,
                                    std::uint64_t instance_count) {
    std::uint64_t key = mode;
    for (const ObservationFieldRef& field : fields) {
        key = fold_key(key, field.field_id);
        key = fold_key(key, field.revision);
    }
    return fold_key(key, instance_count);
}

// Appends the fields one after another and shifts their indices to match. Parent links move by the
// cells already merged, owners by the bounds already merged, and cell_offsets records where each
// field begins.
MergedObservationHost merge_observation_fields(const std::vector<ObservationFieldHost>& fields,
                                               std::uint64_t instance_count) {
    MergedObservationHost merged;
    // -1 means that no field owns the instance, and it stays for instances that no map claims.
    merged.instance_map.assign(instance_count, -1);
    std::uint32_t cell_offset = 0;
    std::uint32_t owner_offset = 0;
    for (const ObservationFieldHost& field : fields) {
        merged.cell_offsets.push_back(cell_offset);
        for (DeviceTurbidFieldCell cell : field.cells) {
            // 0xFFFFFFFF is left as it is, because adding an offset would wrap it into an
            // ordinary-looking index. Other parents shift: parent 1 in a field that starts at cell
            // 3 becomes 4. `cell` is a copy, so the input is unchanged.
            if (cell.parent != 0xFFFFFFFFu) cell.parent += cell_offset;
            cell.owner += owner_offset;
            merged.cells.push_back(cell);
        }
        merged.owner_bounds.insert(merged.owner_bounds.end(), field.owner_bounds.begin(), field.owner_bounds.end());
        // Limits the loop to entries present in both maps; instances past the end of a shorter map
        // stay unowned by this field.
        const std::size_t mapped = std::min<std::size_t>(field.instance_map.size(), instance_count);
        for (std::size_t j = 0; j < mapped; ++j) {
            const std::int32_t owner = field.instance_map[j];
            if (owner < 0) continue;
            // An instance can have one owner in the merged map, so a second claim is an error
            // rather than an overwrite.
            if (merged.instance_map[j] >= 0) {
                throw std::runtime_error("A backend instance belongs to multiple resident Turbid observation domains");
            }
            // Owner 1 of a field that follows 2 earlier owners becomes owner 3, the same shift the
            // cells' owner got above.
            merged.instance_map[j] = owner + static_cast<std::int32_t>(owner_offset);
        }
        // Advanced after the field is finished, since its cells, owners and map entries must share
        // the same two offsets.
        cell_offset += static_cast<std::uint32_t>(field.cells.size());
        owner_offset += static_cast<std::uint32_t>(field.owner_bounds.size());
    }
    merged.owner_count = owner_offset;
    return merged;
}

}  // namespace vorn::optix
