#include "optix/optix_scene_manager.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "optix/optix_context.h"

namespace vorn {

using backend::SceneChange;
using backend::SceneError;

const backend::SceneDescriptionRules kOptixSceneRules{
    .backend = "OptiX",
    .primitive_count_overflow = "OptiX primitive count exceeds the signed 32-bit index range",
    .triangle_count_overflow = "OptiX triangle count exceeds the signed 32-bit index range",
    .initial_band_count = 0,
    .max_band_count = kOptixMaxBands,
    .band_limit_error = SceneError::runtime_error,
    .band_limit_message = backend::kDeviceBandLimitMessage,
    .manager_class = "SceneManager",
};

static_assert(static_cast<unsigned>(SceneChange::instance_sif_source_fields) < 32, "one bit per SceneChange");

namespace {

// Bytes of one OptixInstance record of the IAS and of the transform at its start.
constexpr std::uint64_t kInstanceRecordBytes = sizeof(OptixInstance);
constexpr std::uint64_t kInstanceTransformBytes = 12 * sizeof(float);

// `values` followed by `fill` up to `count` entries (none when `values` is empty).
std::vector<float> padded(const std::vector<float>& values, std::size_t count, float fill) {
    std::vector<float> out = values;
    if (!out.empty() && out.size() < count) out.resize(count, fill);
    return out;
}

// The per-primitive temperatures and emissivities cover the primitives they were set for; their device copies
// hold a value for every primitive of the scene, NaN (none) for the primitives of instances added since. A
// buffer of the right length is reused.
void upload_primitive_override(optix::DeviceMemory& memory, const std::vector<float>& values,
                               const backend::SceneDescription& scene, const char* allocation_label,
                               const char* upload_label) {
    if (values.empty()) {
        memory.release();
        return;
    }
    const auto primitives = static_cast<std::size_t>(scene.n_primitives());
    const std::vector<float> copy = backend::primitive_override_table(values, std::max(values.size(), primitives));
    const std::uint64_t bytes = copy.size() * sizeof(float);
    memory.ensure(bytes, allocation_label);
    memory.upload(copy.data(), bytes, upload_label);
}

}  // namespace

const OwnerProcess& SceneManager::owner_process() const { return context_->owner_process(); }

SceneManager::SceneManager(OptiXContext& context) : context_(&context), description_(kOptixSceneRules) {
    description_.set_change_listener([this](const backend::SceneChangeEvent& event) { on_description_change(event); });
}

void SceneManager::clear_for_reuse() {
    context_->make_current();
    description_.clear_for_reuse();
    d_materials_.free_checked("free reused materials");
    d_emitter_.free_checked("free reused emitter");
    d_spectral_params_.free_checked("free reused spectra");
    d_band_wavelengths_.free_checked("free reused thermal wavelengths");
    d_optical_turbid_media_.release();
    d_material_medium_ids_.release();
    stale_build_copies_ = {};  // none on either side
    built_ = false;
}

void SceneManager::on_description_change(const backend::SceneChangeEvent& event) {
    // the refit and rebuild rows' tables are refreshed by refit_ias and build
    if ((backend::stale_derived_state(event.change) & (backend::kPrimitiveTables | backend::kElementTables)) != 0 &&
        backend::scene_refresh(event.change) <= backend::SceneRefresh::device_copy) {
        stale_build_copies_.tables = true;
    }
    try {
        mirror_change(event);
    } catch (...) {
        // The description holds the edit and the caller hears of the failure; the device copy is made
        // again before the next launch, which no launch skips.
        unmirrored_changes_ |= 1u << static_cast<unsigned>(event.change);
        throw;
    }
}

void SceneManager::mirror_change(const backend::SceneChangeEvent& event) {
    context_->make_current();
    const backend::SceneDescription& scene = description_;
    switch (event.change) {
        case SceneChange::meshes:
            built_ = false;
            refit_failed_ = false;  // a refit would miss the added geometry
            break;
        case SceneChange::instances:
            built_ = false;
            refit_failed_ = false;
            // The per-instance and per-primitive overrides' device copies cover every instance and primitive:
            // widened once, by the build, not at every one of a million additions.
            unmirrored_changes_ |= 1u << static_cast<unsigned>(SceneChange::instances);
            break;
        case SceneChange::instance_transform:
            // Traced after refit_ias; the build's tables and bounds follow at the next build.
            for (std::uint64_t i = event.first; i < event.first + std::max<std::uint64_t>(event.count, 1); ++i) {
                write_instance_transform(i);
            }
            break;
        case SceneChange::spectral_table:
            spectral_param_count_ = static_cast<std::int32_t>(scene.spectral_params().size());
            d_spectral_params_.replace(scene.spectral_params(), "spectral alloc", "spectral upload");
            break;
        case SceneChange::spectral_range:
            upload_spectral_range(event.first, event.count);
            break;
        case SceneChange::emitter_direction:
            if (d_emitter_) d_emitter_.upload(&scene.emitter(), sizeof(backend::Emitter), "emitter update");
            break;
        case SceneChange::band_wavelengths:
            upload_band_wavelengths();
            break;
        case SceneChange::primitive_temperatures:
            upload_primitive_temperatures();
            break;
        case SceneChange::primitive_emissivities:
            upload_primitive_emissivities();
            break;
        case SceneChange::primitive_sif_spectra:
            upload_primitive_sif_spectra();
            upload_instance_sif_spectra();  // the SIF band count both share may have changed
            break;
        case SceneChange::instance_sif_spectra:
            upload_instance_sif_spectra();
            break;
        case SceneChange::instance_turbid_thermal_state:
            upload_instance_turbid_thermal_state();
            break;
        case SceneChange::instance_sif_source_fields:
            upload_instance_sif_source_fields();
            break;
        case SceneChange::cleared_for_reuse:
            built_ = false;
            refit_failed_ = false;
            break;
        // Copies a build makes: replaced before the next launch on a built scene (refresh_build_copies).
        case SceneChange::materials:
            stale_build_copies_.materials = true;
            break;
        case SceneChange::emitter:
            stale_build_copies_.emitter = true;
            break;
        case SceneChange::optical_turbid_media:
            stale_build_copies_.media = true;
            break;
        // Read from the description when a launch fills its scene block.
        case SceneChange::band_count:
        case SceneChange::sensor:
        case SceneChange::sky:
        case SceneChange::tiling:
        case SceneChange::measurement_plane:
        case SceneChange::sif_only_mode:
            break;
    }
}

void SceneManager::remirror_changes() {
    for (unsigned change = 0; unmirrored_changes_ != 0 && change < 32; ++change) {
        if ((unmirrored_changes_ & (1u << change)) == 0) continue;
        unmirrored_changes_ &= ~(1u << change);
        backend::SceneChangeEvent again{static_cast<SceneChange>(change)};
        if (again.change == SceneChange::instances) {
            // what added instances widen on the device: the overrides, retried below (the instances stay)
            for (const SceneChange widened :
                 {SceneChange::primitive_temperatures, SceneChange::primitive_emissivities,
                  SceneChange::primitive_sif_spectra, SceneChange::instance_sif_spectra,
                  SceneChange::instance_turbid_thermal_state, SceneChange::instance_sif_source_fields}) {
                unmirrored_changes_ |= 1u << static_cast<unsigned>(widened);
            }
            continue;
        }
        // the whole table, every instance record: what the failed edit covered is not kept
        if (again.change == SceneChange::spectral_range) again.change = SceneChange::spectral_table;
        if (again.change == SceneChange::instance_transform) again.count = description_.instances().size();
        try {
            mirror_change(again);
        } catch (...) {
            unmirrored_changes_ |= 1u << change;
            throw;
        }
    }
}

void SceneManager::refresh_build_copies() {
    remirror_changes();
    StaleBuildCopies& stale = stale_build_copies_;
    if (!built_ || !(stale.materials || stale.emitter || stale.media || stale.tables)) return;
    context_->make_current();
    // each flag is cleared only once its copy is on the device, so a failed upload is tried again by the
    // next launch, and no launch runs on the copy of an earlier state
    if (stale.materials) {
        upload_materials();
        stale.materials = false;
        stale.media = true;  // the material-to-medium map on the device has one entry per material
    }
    if (stale.emitter) {
        upload_emitter();
        stale.emitter = false;
    }
    if (stale.media) {
        upload_optical_turbid_media();
        stale.media = false;
    }
    if (stale.tables) {
        if (tables_wanted()) make_element_tables();
        stale.tables = false;
    }
}

void SceneManager::make_element_tables() {
    // tables a build or an earlier launch made stay: every edit of the traced instances rebuilds or refits
    if (!built_ ||
        (d_instance_primitive_offsets_ && d_instance_tables_.table_instance_count == description_.instances().size())) {
        return;
    }
    context_->make_current();
    // the lookup tables first: a failed upload leaves no offsets, and the next launch makes both again
    upload_instance_tables();
    d_instance_primitive_offsets_.replace(optix::compute_instance_primitive_offsets(description_),
                                          "primitive int alloc", "primitive int upload");
}

bool SceneManager::tables_wanted() const {
    return tables_.populate_primitive_soa() || description_.thermal_mode() || description_.sif_only_mode();
}

void SceneManager::write_instance_transform(std::uint64_t instance) {
    // Only records of the last IAS build exist on the device; an instance added since then has none
    // until the next build.
    if (!d_ias_instances_ || instance >= d_ias_instances_.bytes() / kInstanceRecordBytes) return;
    // an instance that may be on a seam moves at the refit, which makes the world-space meshes again
    if (instance < world_meshes_.size() && description_.traced().seams().candidate(instance)) {
        seams_moved_ = true;
        return;
    }
    const backend::MeshInstance& record = description_.instances()[instance];
    d_ias_instances_.upload_async(record.transform, kInstanceTransformBytes, instance * kInstanceRecordBytes,
                                  context_->stream(), "update inst xform");
}

void SceneManager::upload_spectral_range(std::uint64_t first, std::uint64_t count) {
    // The description checked the range against its table; the device holds a copy of it unless its
    // upload failed.
    if (count == 0) return;
    if (!d_spectral_params_) throw std::runtime_error("Spectral params not uploaded yet");
    d_spectral_params_.upload(description_.spectral_params().data() + first, count * sizeof(float), "spectral update",
                              first * sizeof(float));
}

void SceneManager::upload_band_wavelengths() {
    d_band_wavelengths_.free_checked("free thermal wavelengths");
    const std::vector<float>& wavelengths = description_.band_wavelengths();
    if (wavelengths.empty()) return;
    const std::uint64_t bytes = wavelengths.size() * sizeof(float);
    d_band_wavelengths_.allocate(bytes, "allocate thermal wavelengths");
    d_band_wavelengths_.upload(wavelengths.data(), bytes, "upload thermal wavelengths");
}

void SceneManager::upload_primitive_temperatures() {
    upload_primitive_override(d_primitive_temperatures_, description_.primitive_temperatures(), description_,
                              "primitive temperatures alloc", "primitive temperatures upload");
}

void SceneManager::upload_primitive_emissivities() {
    upload_primitive_override(d_primitive_emissivities_, description_.primitive_emissivities(), description_,
                              "primitive emissivities alloc", "primitive emissivities upload");
}

void SceneManager::upload_primitive_sif_spectra() {
    const std::vector<float>& spectra = description_.primitive_sif_spectra();
    const bool replacing = static_cast<bool>(d_primitive_sif_spectra_);
    d_primitive_sif_spectra_.release();
    if (spectra.empty()) return;
    const std::uint64_t bytes = spectra.size() * sizeof(float);
    d_primitive_sif_spectra_.allocate(bytes, replacing ? "primitive sif spectra realloc" : "primitive sif spectra alloc");
    d_primitive_sif_spectra_.upload(spectra.data(), bytes, "primitive sif spectra upload");
}

// The per-instance Turbid thermal state covers the instances it was set for; its device copy holds an entry
// for every instance of the scene, so that the programs index it with its instance count: an instance added
// since has a NaN emissivity (no Turbid thermal state).
void SceneManager::upload_instance_turbid_thermal_state() {
    const backend::InstanceTurbidThermalState& state = description_.instance_turbid_thermal_state();
    const auto instances = static_cast<std::size_t>(description_.num_instances());
    DeviceInstanceTurbidThermalState& device = d_instance_turbid_;
    for (optix::DeviceMemory* memory :
         {&device.sunlit_temperature, &device.shaded_temperature, &device.sunlit_fraction, &device.emissivity}) {
        memory->release();
    }
    device.sunlit_temperature.replace(padded(state.temperature_sunlit, instances, 0.0f),
                                      "instance turbid sunlit temperature upload",
                                      "instance turbid sunlit temperature upload");
    device.shaded_temperature.replace(padded(state.temperature_shaded, instances, 0.0f),
                                      "instance turbid shaded temperature upload",
                                      "instance turbid shaded temperature upload");
    device.sunlit_fraction.replace(padded(state.sunlit_fraction, instances, 0.0f),
                                   "instance turbid sunlit fraction upload", "instance turbid sunlit fraction upload");
    device.emissivity.replace(padded(state.emissivity, instances, std::numeric_limits<float>::quiet_NaN()),
                              "instance turbid emissivity upload", "instance turbid emissivity upload");
}

void SceneManager::upload_instance_sif_spectra() {
    // The description lays the spectra out for every instance of the scene, band b of instance k at b I + k;
    // the programs view n_sif_bands x I values, and the band count the primitive spectra share may have
    // grown past the spectra's own since: those bands read 0.
    const std::size_t bands = description_.n_sif_bands() > 0 ? static_cast<std::size_t>(description_.n_sif_bands()) : 0;
    const std::size_t values = bands * static_cast<std::size_t>(description_.num_instances());
    d_instance_sif_spectra_.replace(padded(description_.instance_sif_spectra(), values, 0.0f),
                                    "instance sif spectra alloc", "instance sif spectra upload");
}

void SceneManager::upload_instance_sif_source_fields() {
    const backend::InstanceSifSourceFields& fields = description_.instance_sif_source_fields();
    DeviceInstanceSifSourceFields& device = d_instance_sif_fields_;
    for (optix::DeviceMemory* memory : {&device.spatial, &device.orientation, &device.joint, &device.direct_joint,
                                        &device.bounds_min, &device.bounds_max, &device.grid_dims}) {
        memory->release();
    }
    const auto copy = [](optix::DeviceMemory& memory, const auto& values, const char* label) {
        memory.replace(values, label, label);
    };
    copy(device.spatial, fields.spatial_spectra, "instance SIF spatial field upload");
    copy(device.orientation, fields.orientation_spectra, "instance SIF orientation field upload");
    copy(device.joint, fields.joint_spectra, "instance SIF joint field upload");
    copy(device.direct_joint, fields.direct_joint_spectra, "instance SIF direct joint field upload");
    copy(device.bounds_min, fields.bounds_min, "instance SIF bounds min upload");
    copy(device.bounds_max, fields.bounds_max, "instance SIF bounds max upload");
    copy(device.grid_dims, fields.grid_dims, "instance SIF grid dimensions upload");
}

bool SceneManager::update_primitive_tables(bool at_refit) {
    const bool made =
        tables_.refresh(description_, description_.thermal_mode() || description_.sif_only_mode(), at_refit);
    free_primitive_device_tables();
    const std::vector<std::uint32_t>& offsets = tables_.instance_primitive_offsets();
    if (made) d_instance_primitive_offsets_.replace(offsets, "primitive int alloc", "primitive int upload");
    return made;
}

}  // namespace vorn
