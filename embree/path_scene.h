#pragma once
// The CPU scene as the shared element and Turbid leaf paths (core/element_paths.h,
// core/turbid_leaf_paths.h) see it: Embree's closest hits and shadow rays, and the scene's primitive
// table, materials, overrides, sky and optical turbid media, read through bounds-checked accessors.
#include <cstdint>
#include <vector>

#include "core/leaf_transport.h"
#include "core/sky.h"
#include "embree/element_scene_checks.h"
#include "embree/embree_scene_manager.h"
#include "embree/turbid_transport.h"

namespace vorn::embree {

class EmbreePathScene {
public:
    // `primitives` is the scene's primitive table, indexed by global primitive id; without it no hit
    // maps to a primitive. `roles`: the element paths' primitive roles (element_path_roles), 0 without.
    // `traced`: the scenes its rays are traced through (EmbreeSceneManager::element_scenes()), null for the
    // build's. `instance_roles`: the Turbid leaf paths' roles per instance (element_instance_roles), 0 without.
    explicit EmbreePathScene(const EmbreeSceneManager& scene, const std::vector<PrimitiveRecord>* primitives = nullptr,
                             const std::vector<std::uint8_t>* roles = nullptr, const BuiltScenes* traced = nullptr,
                             const std::vector<std::uint8_t>* instance_roles = nullptr)
        : scene_(scene), primitives_(primitives), roles_(roles), traced_(traced), instance_roles_(instance_roles) {}

    HitRecord closest(Vec3 origin, Vec3 direction) const {
        if (traced_ == nullptr) return closest_transport_hit(scene_, origin, direction);
        return transport_hit(EmbreeRayQuery(scene_, *traced_), origin, direction);
    }
    bool sun_visible(Vec3 origin, Vec3 sun) const {
        if (traced_ == nullptr) return embree::sun_visible(scene_, origin, sun);
        return !EmbreeRayQuery(scene_, *traced_).occluded_periodic(origin, sun, 1e30f);
    }
    const PrimitiveRecord* primitive(const HitRecord& hit, PrimitiveRecord& /*storage*/) const {
        const std::int32_t h = hit.global_primitive_id;
        if (primitives_ == nullptr || h < 0 || static_cast<std::size_t>(h) >= primitives_->size()) return nullptr;
        return &(*primitives_)[static_cast<std::size_t>(h)];
    }
    const SurfaceMaterial* material(std::int32_t id) const { return material_or_null(scene_, id); }
    std::uint32_t element_role(std::int32_t h) const {
        const auto k = static_cast<std::size_t>(h);
        return roles_ != nullptr && h >= 0 && k < roles_->size() ? (*roles_)[k] : 0u;
    }
    std::uint32_t instance_role(std::int32_t instance) const {
        const auto k = static_cast<std::size_t>(instance);
        return instance_roles_ != nullptr && instance >= 0 && k < instance_roles_->size() ? (*instance_roles_)[k] : 0u;
    }
    const float* primitive_temperatures() const { return scene_.description().primitive_temperatures().data(); }
    std::int64_t primitive_temperature_count() const {
        return static_cast<std::int64_t>(scene_.description().primitive_temperatures().size());
    }
    const float* primitive_emissivities() const { return scene_.description().primitive_emissivities().data(); }
    std::int64_t primitive_emissivity_count() const {
        return static_cast<std::int64_t>(scene_.description().primitive_emissivities().size());
    }
    double sky_radiance(Vec3 direction, std::int32_t band) const {
        return core::sky_radiance(scene_.description().sky(), scene_.description().spectral_params().data(), direction,
                                  band);
    }

    // optical turbid media
    std::int32_t boundary_medium(std::int32_t material_id) const { return embree::boundary_medium(scene_, material_id); }
    const backend::OpticalTurbidMedium* media() const {
        return scene_.description().optical_turbid_media_table().media.data();
    }
    // std::out_of_range for an id outside the table
    const backend::OpticalTurbidMedium& medium(std::int32_t id) const {
        return scene_.description().optical_turbid_media_table().media.at(static_cast<std::size_t>(id));
    }
    std::int32_t media_count() const {
        return static_cast<std::int32_t>(scene_.description().optical_turbid_media_table().media.size());
    }
    // std::out_of_range for a boundary that names a medium the table lacks: a broken scene, not an empty medium
    std::int32_t medium_orientation(std::int32_t id) const { return medium(id).orientation; }
    const RepetitiveConfig& tiling() const { return scene_.description().repetitive(); }
    std::int32_t num_instances() const { return scene_.description().num_instances(); }
    // Optics of a material in band `band` (band stride `band_stride`); a material outside the scene
    // absorbs everything.
    SurfaceOptics surface_optics(std::int32_t material_id, std::int32_t band, std::int32_t band_stride,
                                 bool back_face) const {
        const SurfaceMaterial* m = material(material_id);
        if (m == nullptr) return SurfaceOptics{};
        const std::vector<float>& table = scene_.description().spectral_params();
        return material_surface_optics(m->type, m->spectral_offset, m->params[0], m->params[1], table.data(),
                                       static_cast<std::int64_t>(table.size()), band, band_stride, back_face);
    }

private:
    const EmbreeSceneManager& scene_;
    const std::vector<PrimitiveRecord>* primitives_;
    const std::vector<std::uint8_t>* roles_;
    const BuiltScenes* traced_;
    const std::vector<std::uint8_t>* instance_roles_;
};

}  // namespace vorn::embree
