// The geometry of the scene description: the in-use guard, meshes, instances and their transforms, the
// counts of global primitive ids, and the rays of closest-hit batches.
#include "core/scene_description.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/box_meetings.h"
#include "core/boxes.h"
#include "core/coincident_geometry.h"
#include "core/element_roles.h"
#include "core/ground_survey.h"
#include "core/medium_transport.h"
#include "core/scene_measurements.h"
#include "core/workflow_input_checks.h"
#include "module/out_of_memory.h"

namespace vorn::backend {

namespace {

// What unbuilt a scene whose last refit_ias() failed part-way, as refusals of runs name it.
constexpr const char* kFailedRefit = "the last refit_ias() failed; refit_ias() or build() traces the scene again";

}  // namespace

namespace {

constexpr std::uint64_t kIndexMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

bool all_finite(const float* values, int count) {
    for (int k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) return false;
    }
    return true;
}

// A transform the backends can invert in single precision: finite, with a non-zero determinant and an
// inverse whose entries stay finite floats. Embree inverts every instance transform while tracing, and a
// singular or non-finite one turns its rays into NaNs, which Embree's assertions answer by aborting the
// process.
bool traceable_transform(const float m[12]) {
    if (!all_finite(m, 12)) return false;
    float cof[9];
    transform_cofactor(m, cof);
    const double det = static_cast<double>(m[0]) * cof[0] + static_cast<double>(m[1]) * cof[1] +
                       static_cast<double>(m[2]) * cof[2];
    if (det == 0.0 || !std::isfinite(det)) return false;
    for (float c : cof) {
        if (!(std::fabs(static_cast<double>(c) / det) <= static_cast<double>(std::numeric_limits<float>::max()))) {
            return false;
        }
    }
    return true;
}

}  // namespace

void throw_scene_error(SceneError kind, const char* message) { throw_scene_error(kind, std::string(message)); }

void throw_scene_error(SceneError kind, const std::string& message) {
    switch (kind) {
        case SceneError::out_of_range:
            throw std::out_of_range(message);
        case SceneError::runtime_error:
            throw std::runtime_error(message);
        case SceneError::overflow_error:
            throw std::overflow_error(message);
        case SceneError::invalid_argument:
            break;
    }
    throw std::invalid_argument(message);
}

std::vector<float> primitive_override_table(const std::vector<float>& values, std::size_t count) {
    std::vector<float> table(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), count)));
    table.resize(count, std::numeric_limits<float>::quiet_NaN());
    return table;
}

std::string fill_message(const char* text, std::initializer_list<std::pair<std::string_view, std::int64_t>> values) {
    const std::string_view source(text);
    std::string message;
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t open = source.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : source.find('}', open);
        if (close == std::string_view::npos) break;
        message.append(source.substr(at, open - at));
        const std::string_view name = source.substr(open + 1, close - open - 1);
        const auto* value = std::find_if(values.begin(), values.end(), [name](const auto& v) { return v.first == name; });
        message.append(value != values.end() ? std::to_string(value->second) : std::string(source.substr(open, close - open + 1)));
        at = close + 1;
    }
    message.append(source.substr(std::min(at, source.size())));
    return message;
}

void SceneDescription::notify(SceneChange change, std::uint64_t first, std::uint64_t count) {
    const SceneChangeRule& rule = scene_change_rule(change);
    // after a failed refit, an edit that needs a build is what a run must hear of
    if (ever_built_ && rule.refresh == SceneRefresh::rebuild && (unbuilt_by_ == nullptr || unbuilt_by_ == kFailedRefit)) {
        unbuilt_by_ = rule.unbuilt_by;
    }
    if (ever_built_ && rule.refresh == SceneRefresh::refit && moved_since_build_ == nullptr) {
        moved_since_build_ = rule.unbuilt_by;
    }
    if (ever_built_ && (change == SceneChange::meshes || change == SceneChange::instances) &&
        geometry_added_by_ == nullptr) {
        geometry_added_by_ = rule.unbuilt_by;
    }
    if (listener_) listener_(SceneChangeEvent{change, first, count});
}

// The instances moved since a measurement, with the transforms it saw, while few enough that measuring where
// they stood and stand costs less than measuring all again.
struct MoveLog {
    static constexpr std::size_t kMost = 64;
    std::vector<TracedMove> moves;
    bool whole = true;  // nothing measured to follow, too many moved or instances added: measure all

    const std::vector<TracedMove>* since() const { return whole ? nullptr : &moves; }
    void restart() {
        moves.clear();
        whole = false;
    }
    void note(const std::vector<MeshInstance>& before, const std::vector<std::size_t>* changed) {
        if (whole) return;
        if (changed == nullptr) {
            moves.clear();
            whole = true;
            return;
        }
        for (const std::size_t i : *changed) {
            // the transform the measurement saw is the first noted
            if (std::any_of(moves.begin(), moves.end(), [i](const TracedMove& m) { return m.instance == i; })) continue;
            if (moves.size() == kMost) {
                moves.clear();
                whole = true;
                return;
            }
            TracedMove move;
            move.instance = i;
            std::copy(before[i].transform, before[i].transform + 12, move.transform);
            moves.push_back(move);
        }
    }
};

// The derived surfaces and what they were derived from. Reads may come from the threads a run starts, so
// one lock guards them; a reference handed out stays valid until an edit, which no run overlaps.
struct SceneDescription::DerivedSurfaces {
    std::mutex lock;
    std::vector<std::unique_ptr<MeshSurvey>> meshes;
    std::uint64_t plan_revision = ~std::uint64_t{0};
    PlanBox plan;
    std::uint64_t ground_revision = ~std::uint64_t{0};
    RepetitiveConfig ground_tiling;
    std::vector<char> ground_left_out;
    std::unique_ptr<GroundSurvey> ground;
    GroundRaster raster;     // the ground's
    MoveLog raster_moves;  // since it was cast
    std::vector<std::uint8_t> roles;  // the element roles, of these revisions of the traced and the geometry
    std::uint64_t roles_traced = ~std::uint64_t{0}, roles_geometry = ~std::uint64_t{0};

    const MeshSurvey& mesh(const std::vector<HostMesh>& all, std::size_t m) {
        if (meshes.size() < all.size()) meshes.resize(all.size());
        if (!meshes[m]) meshes[m] = std::make_unique<MeshSurvey>(survey_mesh(all[m]));
        return *meshes[m];
    }
    // what the survey of these meshes reads, through this cache
    SurveyInput input(const std::vector<HostMesh>& all, const std::vector<MeshInstance>& instances,
                      const std::vector<char>& left_out, const RepetitiveConfig& tiling) {
        return {all, instances, left_out, tiling, [this, &all](std::size_t m) -> const MeshSurvey& { return mesh(all, m); }};
    }
    // The traced instances go from `before` to `after`: the raster's log notes the moves.
    void note_traced(const std::vector<MeshInstance>& before, const std::vector<MeshInstance>& after) {
        std::lock_guard<std::mutex> hold(lock);
        if (raster_moves.whole) return;
        std::vector<std::size_t> changed;
        bool few = before.size() == after.size();
        for (std::size_t i = 0; few && i < after.size(); ++i) {
            if (std::memcmp(before[i].transform, after[i].transform, sizeof(after[i].transform)) == 0) continue;
            changed.push_back(i);
            few = changed.size() <= MoveLog::kMost;
        }
        raster_moves.note(before, few ? &changed : nullptr);
    }
};

SceneDescription::~SceneDescription() = default;

namespace {

// The meshes that bound optical turbid media: light crosses them, so the ground rule leaves them out.
std::vector<char> medium_boundary_meshes(const SceneDescription& scene) {
    std::vector<char> out(scene.meshes().size(), 0);
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    for (std::size_t m = 0; m < out.size(); ++m) {
        const std::int32_t id = scene.meshes()[m].material_id;
        out[m] = id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() && medium_ids[static_cast<std::size_t>(id)] >= 0;
    }
    return out;
}

bool same_tiling(const RepetitiveConfig& a, const RepetitiveConfig& b) {
    return core::tiles_periodically(a) == core::tiles_periodically(b) && a.scene_x_size == b.scene_x_size &&
           a.scene_y_size == b.scene_y_size;
}

}  // namespace

const MeshSurvey& SceneDescription::mesh_survey(std::size_t m) const {
    std::lock_guard<std::mutex> hold(surfaces_->lock);
    return surfaces_->mesh(meshes_, m);
}

const PlanBox& SceneDescription::plan_box() const {
    std::lock_guard<std::mutex> hold(surfaces_->lock);
    DerivedSurfaces& d = *surfaces_;
    if (d.plan_revision != traced_revision_) {
        const std::vector<char> none;
        d.plan = scene_plan_box(d.input(meshes_, traced_, none, repetitive_));
        d.plan_revision = traced_revision_;
    }
    return d.plan;
}

const GroundSurvey& SceneDescription::ground_survey() const {
    std::vector<char> left_out = medium_boundary_meshes(*this);
    std::lock_guard<std::mutex> hold(surfaces_->lock);
    DerivedSurfaces& d = *surfaces_;
    const bool same_judge = d.ground && same_tiling(d.ground_tiling, repetitive_) && d.ground_left_out == left_out;
    if (!same_judge || d.ground_revision != traced_revision_) {
        const std::vector<TracedMove>* moved = same_judge ? d.raster_moves.since() : nullptr;
        d.ground = std::make_unique<GroundSurvey>(survey_ground(d.input(meshes_, traced_, left_out, repetitive_), d.raster, moved));
        // the survey's working arrays are gone; the scene keeps the survey and its raster
        return_freed_pages();
        d.raster_moves.restart();
        d.ground_revision = traced_revision_;
        d.ground_tiling = repetitive_;
        d.ground_left_out = std::move(left_out);
    }
    return *d.ground;
}

const std::vector<std::uint8_t>& SceneDescription::solid_instances() const { return ground_survey().solid; }

const std::vector<std::uint8_t>& SceneDescription::thermal_solid_instances() const {
    static const std::vector<std::uint8_t> none;
    return radiance_mode_ == 1 ? solid_instances() : none;
}

GroundCover SceneDescription::instance_cover(std::size_t instance) const {
    const GroundSurvey& survey = ground_survey();
    if (instance >= traced_.size()) return {};
    std::lock_guard<std::mutex> hold(surfaces_->lock);
    DerivedSurfaces& d = *surfaces_;
    return backend::instance_cover(d.input(meshes_, traced_, d.ground_left_out, repetitive_), survey, instance);
}

const std::vector<std::uint8_t>& SceneDescription::element_roles() const {
    std::lock_guard<std::mutex> hold(surfaces_->lock);
    DerivedSurfaces& d = *surfaces_;
    if (d.roles_traced != traced_revision_ || d.roles_geometry != geometry_revision_) {
        d.roles = element_primitive_roles(*this);
        d.roles_traced = traced_revision_;
        d.roles_geometry = geometry_revision_;
    }
    return d.roles;
}

void SceneDescription::note_built() {
    ever_built_ = true;
    unbuilt_by_ = nullptr;
    moved_since_build_ = nullptr;
    geometry_added_by_ = nullptr;
}

const std::vector<std::int32_t>& SceneDescription::first_copies() const {
    if (first_copies_revision_ != geometry_revision_) {
        first_copies_ = first_coincident_copies(instances_, &instance_contacts());
        first_copies_revision_ = geometry_revision_;
    }
    return first_copies_;
}

const InstanceContacts& SceneDescription::instance_contacts() const {
    if (!contacts_ || contacts_revision_ != geometry_revision_) {
        auto measured = std::make_unique<InstanceContacts>(measure_instance_contacts(meshes_, instances_));
        contacts_ = std::move(measured);
        contacts_revision_ = geometry_revision_;
    }
    return *contacts_;
}

void SceneDescription::let_instance_contacts_go() const { contacts_.reset(); }

void SceneDescription::note_traced() {
    surfaces_->note_traced(traced_, instances_);
    traced_ = instances_;
    ++traced_revision_;
    traced_bounds_ = scene_box(instance_contacts().boxes);
    // read again only after an edit, which measures them anew: a built scene holds no box per instance
    contacts_.reset();
}

SceneDescription::UntracedMoves SceneDescription::untraced_moves() const {
    UntracedMoves moves;
    // no transform edited since the last build: nothing to compare
    if (moved_since_build_ == nullptr) return moves;
    const std::size_t traced = std::min(traced_.size(), instances_.size());
    for (std::size_t i = 0; i < traced; ++i) {
        if (std::memcmp(traced_[i].transform, instances_[i].transform, sizeof(instances_[i].transform)) == 0) continue;
        if (moves.count++ == 0) moves.first = static_cast<std::int64_t>(i);
    }
    return moves;
}

void SceneDescription::note_unbuilt(const char* reason) {
    ever_built_ = true;
    unbuilt_by_ = reason;
}

void SceneDescription::note_failed_refit() {
    ever_built_ = true;
    if (unbuilt_by_ == nullptr) unbuilt_by_ = kFailedRefit;
}

bool SceneDescription::unbuilt_by_failed_refit() const { return unbuilt_by_ == kFailedRefit; }

void SceneDescription::require_kept_geometry() const {
    if (geometry_added_by_ == nullptr) return;
    throw std::runtime_error(std::string(rules_.backend) +
                             ": build_reuse_gas() keeps the geometry of the last build, but " + geometry_added_by_ +
                             "; call build()");
}

std::string SceneDescription::unbuilt_refusal(const char* refusal) const {
    const char* reason = unbuilt_by_ != nullptr ? unbuilt_by_ : moved_since_build_;
    std::string message(refusal);
    if (reason == nullptr) return message;
    if (message.empty() || message.back() != '.') return message + ": " + reason;
    // a refusal that is a sentence is followed by another
    std::string sentence(reason);
    sentence.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence.front())));
    return message + " " + sentence + ".";
}

namespace {

std::string in_use_message(const SceneDescriptionRules& rules) {
    return std::string(rules.backend) + ": the scene cannot be changed while a ray query or workflow runs on it";
}

std::string manager_name(const SceneDescriptionRules& rules) {
    return rules.manager_class != nullptr ? std::string(rules.manager_class)
                                          : std::string(rules.backend) + " scene manager";
}

}  // namespace

SceneDescription::SceneDescription(const SceneDescriptionRules& rules)
    : rules_(rules),
      busy_mark_(manager_name(rules), in_use_message(rules)),
      n_bands_(rules.initial_band_count),
      surfaces_(std::make_unique<DerivedSurfaces>()) {}

void SceneDescription::require_idle() const {
    if (in_use()) throw std::runtime_error(in_use_message(rules_));
}

std::int32_t SceneDescription::next_index(std::size_t count, const char* what) const {
    if (count >= kIndexMax) {
        throw std::overflow_error(std::string(rules_.backend) + " " + what +
                                  " count exceeds the signed 32-bit index range");
    }
    return static_cast<std::int32_t>(count);
}

std::int32_t SceneDescription::add_mesh(std::vector<std::array<float, 3>> vertices,
                                        std::vector<std::array<float, 3>> normals,
                                        std::vector<std::array<std::int32_t, 3>> triangles, std::int32_t material_id) {
    require_idle();
    validate_mesh(vertices, normals, triangles);
    const std::int32_t id = next_index(meshes_.size(), "mesh");
    HostMesh mesh;
    mesh.vertices = std::move(vertices);
    mesh.normals = std::move(normals);
    mesh.triangles = std::move(triangles);
    mesh.material_id = material_id;
    measure_mesh_facts(mesh);
    meshes_.push_back(std::move(mesh));
    ++geometry_revision_;
    notify(SceneChange::meshes);
    return id;
}

void SceneDescription::append_instances(std::int32_t mesh_id, const float* transforms, std::uint64_t count) {
    const std::size_t after = instances_.size() + static_cast<std::size_t>(count);
    // geometric growth: a scene of a million instances added one at a time copies each a few times, not a
    // million times
    if (after > instances_.capacity()) instances_.reserve(std::max(after, 2 * instances_.capacity()));
    // the added instances' triangles follow every primitive id there is: the per-primitive SIF spectra grow
    // in place as the per-instance ones do
    const std::uint64_t triangles = meshes_[static_cast<std::size_t>(mesh_id)].triangles.size();
    const std::size_t primitives = primitive_sif_spectra_.empty() ? 0 : static_cast<std::size_t>(n_primitives());
    const std::size_t sif_bands = primitives == 0 ? 0 : primitive_sif_spectra_.size() / primitives;
    const std::size_t widened = primitives + static_cast<std::size_t>(triangles * count);
    const std::size_t unwidened = primitive_sif_spectra_.size();
    primitive_sif_spectra_.resize(sif_bands == 0 ? unwidened : sif_bands * widened);
    try {
        widen_instance_sif(after);
    } catch (...) {
        primitive_sif_spectra_.resize(unwidened);
        throw;
    }
    if (sif_bands > 0) shift_band_rows(primitive_sif_spectra_, sif_bands, primitives, widened, 1);
    for (std::uint64_t row = 0; row < count; ++row) {
        MeshInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(transforms + 12 * row, transforms + 12 * (row + 1), instance.transform);
        instances_.push_back(instance);
    }
}

std::int32_t SceneDescription::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    require_idle();
    check_instance_mesh_id(mesh_id, meshes_.size());
    const float offset[3] = {x, y, z};
    if (!all_finite(offset, 3)) throw std::invalid_argument("add_instance: x, y and z must be finite");
    if (!std::isfinite(scale) || scale == 0.0f) throw std::invalid_argument("add_instance: scale must be finite and non-zero");
    const std::int32_t id = next_index(instances_.size(), "instance");
    const float transform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    append_instances(mesh_id, transform, 1);
    ++geometry_revision_;
    notify(SceneChange::instances, static_cast<std::uint64_t>(id), 1);
    return id;
}

std::int32_t SceneDescription::add_instance_xform(std::int32_t mesh_id, const float* transform) {
    require_idle();
    check_instance_mesh_id(mesh_id, meshes_.size());
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    if (!all_finite(transform, 12)) throw std::invalid_argument("add_instance_xform: the transform must hold finite values");
    const std::int32_t id = next_index(instances_.size(), "instance");
    append_instances(mesh_id, transform, 1);
    ++geometry_revision_;
    notify(SceneChange::instances, static_cast<std::uint64_t>(id), 1);
    return id;
}

void SceneDescription::place_meshes_without_instances() {
    if (!instances_.empty()) return;
    static constexpr float kIdentity[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    for (std::size_t m = 0; m < meshes_.size(); ++m) add_instance_xform(static_cast<std::int32_t>(m), kIdentity);
}

std::int32_t SceneDescription::add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count) {
    if (count == 0) return num_instances();
    require_idle();
    check_instance_mesh_id(mesh_id, meshes_.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    if (count > kIndexMax - instances_.size()) {
        throw std::overflow_error(std::string(rules_.backend) + " instance count exceeds the signed 32-bit index range");
    }
    for (std::uint64_t row = 0; row < count; ++row) {
        if (!all_finite(transforms + 12 * row, 12)) {
            throw std::invalid_argument("add_instances_xform: transform row " + std::to_string(row) +
                                        " must hold finite values");
        }
    }
    const auto first = static_cast<std::int32_t>(instances_.size());
    append_instances(mesh_id, transforms, count);
    ++geometry_revision_;
    notify(SceneChange::instances, static_cast<std::uint64_t>(first), count);
    return first;
}

void SceneDescription::update_instance_transform(std::int32_t id, const float* transform) {
    require_idle();
    if (id < 0 || static_cast<std::size_t>(id) >= instances_.size()) {
        // as add_instance refuses a mesh id
        throw std::out_of_range("update_instance_transform: instance id " + std::to_string(id) + " is outside [0, " +
                                std::to_string(instances_.size()) + ")");
    }
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    if (!all_finite(transform, 12)) {
        throw std::invalid_argument("update_instance_transform: the transform must hold finite values");
    }
    std::copy(transform, transform + 12, instances_[static_cast<std::size_t>(id)].transform);
    ++geometry_revision_;
    notify(SceneChange::instance_transform, static_cast<std::uint64_t>(id));
}

void SceneDescription::require_traceable_instance(std::size_t instance) const {
    if (!traceable_transform(instances_.at(instance).transform)) {
        throw std::invalid_argument(std::string(rules_.backend) + ": instance " + std::to_string(instance) +
                                    " has a singular or non-finite transform and cannot be traced");
    }
}

std::vector<std::int32_t> SceneDescription::checked_instance_offsets() const {
    std::vector<std::int32_t> offsets;
    offsets.reserve(instances_.size() + 1);
    std::uint64_t sum = 0;
    offsets.push_back(0);
    for (const MeshInstance& instance : instances_) {
        sum += meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size();
        if (sum > kIndexMax) throw std::overflow_error(rules_.primitive_count_overflow);
        offsets.push_back(static_cast<std::int32_t>(sum));
    }
    return offsets;
}

std::int32_t SceneDescription::total_triangles() const {
    std::uint64_t sum = 0;
    for (const HostMesh& mesh : meshes_) sum += mesh.triangles.size();
    if (sum > kIndexMax) throw std::overflow_error(rules_.triangle_count_overflow);
    return static_cast<std::int32_t>(sum);
}

std::int32_t SceneDescription::n_primitives() const { return checked_instance_offsets().back(); }

std::vector<std::int32_t> SceneDescription::get_instance_primitive_offsets() const { return checked_instance_offsets(); }

std::vector<std::int32_t> SceneDescription::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(instances_.size());
    for (const MeshInstance& instance : instances_) {
        counts.push_back(static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size()));
    }
    return counts;
}

namespace {

bool usable_trace_interval(float t_min, float t_max) {
    return t_min >= 0.0f && std::isfinite(t_max) && t_max >= t_min;
}

bool usable_trace_ray(const float* origin, const float* direction, float t_min, float t_max) {
    bool usable = usable_trace_interval(t_min, t_max);
    for (int c = 0; c < 3; ++c) {
        usable = usable && traceable_coordinate(origin[c]) && traceable_coordinate(direction[c]);
    }
    return usable && has_float_direction(direction[0], direction[1], direction[2]);
}

}  // namespace

void SceneDescription::refuse_trace_ray(std::size_t i, const float* direction) const {
    const bool traceable = traceable_coordinate(direction[0]) && traceable_coordinate(direction[1]) &&
                           traceable_coordinate(direction[2]);
    if (traceable && !has_float_direction(direction[0], direction[1], direction[2])) {
        // in single precision, as the tracers normalise it: a square that rounds to 0 has no direction either
        const float length =
            std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
        throw std::invalid_argument(
            core::argument_refusal(core::argument_rule(core::Argument::trace_direction), length));
    }
    throw std::invalid_argument(std::string(rules_.backend) + ": ray " + std::to_string(i) +
                                " needs a finite origin and direction (" + kRayCoordinateBound +
                                "), t_min >= 0 and a finite t_max >= t_min");
}

void SceneDescription::validate_trace_rays(const std::vector<TraceRay>& rays) const {
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const TraceRay& ray = rays[i];
        if (!usable_trace_ray(ray.origin, ray.direction, ray.t_min, ray.t_max)) {
            refuse_trace_ray(i, ray.direction);
        }
    }
}

std::size_t SceneDescription::first_unusable_trace_ray(const float* origins, const float* directions,
                                                       std::size_t first, std::size_t last, float t_min,
                                                       float t_max) const {
    if (first >= last) return last;
    if (!usable_trace_interval(t_min, t_max)) return first;
    // One pass over all components without an early exit vectorises; rays are looked at one by one
    // only once the block is known to hold an unusable one.
    const float limit = kLargestRayCoordinate;
    unsigned unusable = 0;
    for (std::size_t k = 3 * first; k < 3 * last; ++k) {
        unusable |= static_cast<unsigned>(!(std::fabs(origins[k]) <= limit)) |
                    static_cast<unsigned>(!(std::fabs(directions[k]) <= limit));
    }
    for (std::size_t i = first; i < last; ++i) {
        const float* d = directions + 3 * i;
        unusable |= static_cast<unsigned>(!(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 0.0f));
    }
    if (unusable == 0) return last;
    for (std::size_t i = first; i < last; ++i) {
        if (!usable_trace_ray(origins + 3 * i, directions + 3 * i, t_min, t_max)) return i;
    }
    return last;
}

}  // namespace vorn::backend
