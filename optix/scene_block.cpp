// The scene block of every launch: the description's current settings and the manager's device
// pointers, so every setting except the emitter (copied by a build) takes effect at the next launch.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "optix/scene_manager.h"

namespace vorn {

void SceneManager::make_launch_params(optix::SceneBlock& block) {
    if (media_set_since_build_) {
        // the launch would trace the media of the last build, or none
        throw std::runtime_error(
            "Optical turbid media were set after the last build. Call scene.build() or scene.build_reuse_gas() first.");
    }
    std::memset(static_cast<void*>(&block), 0, sizeof(block));  // padding included
    const optix::SceneBounds bounds{{bounds_min_[0], bounds_min_[1], bounds_min_[2]},
                                    {bounds_max_[0], bounds_max_[1], bounds_max_[2]}};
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
    optix::drop_stale_overrides(block, description_);

    // The observation fields stay zero: this scene manager holds no resident Turbid field table yet, so
    // no field applies in any mode. The resident tables select and merge theirs with
    // optix::check_observation_fields, observation_merge_key and merge_observation_fields.
}

}  // namespace vorn
