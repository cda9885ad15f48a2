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

#include "core/boxes.h"
#include "core/ground_survey.h"
#include "core/medium_transport.h"
#include "core/scene_measurements.h"
#include "core/traced_scene.h"
#include "core/workflow_input_checks.h"
#include "module/out_of_memory.h"

namespace vorn::backend {

namespace {

// What unbuilt a scene whose last refit_ias() failed part-way, as refusals of runs name it.
constexpr const char* kFailedRefit = "the last refit_ias() failed; refit_ias() or build() traces the scene again";

}  // namespace

namespace {

// The largest count a signed 32-bit id can express, 2147483647, held unsigned and 64 bits wide so
// that it compares with sizes and 64-bit sums without a sign conversion.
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
    // Checked first, because the cofactors and the determinant mean nothing once an entry is NaN
    // or infinite.
    if (!all_finite(m, 12)) return false;
    float cof[9];
    transform_cofactor(m, cof);
    // The determinant expands along the first row, summed in double. For a uniform scale of 0.5
    // the diagonal cofactors are 0.25 and the determinant is 0.125, so cofactor / determinant
    // gives 2, the matching entry of the inverse.
    const double det = static_cast<double>(m[0]) * cof[0] + static_cast<double>(m[1]) * cof[1] +
                       static_cast<double>(m[2]) * cof[2];
    // The cofactors are held as floats, so a uniform scale of 1e-30, whose cofactors of 1e-60
    // round to 0, counts as singular here.
    if (det == 0.0 || !std::isfinite(det)) return false;
    for (float c : cof) {
        // Written as a negated <= so that a NaN quotient is refused as well: a NaN fails every
        // ordered comparison.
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
        // Leaves the switch for the throw below it, which also catches a value outside the
        // enumeration. The function is declared noreturn and must not fall off its end.
        case SceneError::invalid_argument:
            break;
    }
    throw std::invalid_argument(message);
}

// Copies what fits and pads the rest with NaN: {300, 310} for 4 primitives becomes {300, 310, NaN,
// NaN}, and for 1 primitive {300}. The min keeps the end iterator inside `values` when the table
// is to be shorter.
std::vector<float> primitive_override_table(const std::vector<float>& values, std::size_t count) {
    std::vector<float> table(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), count)));
    table.resize(count, std::numeric_limits<float>::quiet_NaN());
    return table;
}

// Scans once from left to right: "at most {n} bands" with n = 8 gives "at most 8 bands". A name
// missing from `values` stays in the text with its braces, and inserted numbers are not scanned
// again.
std::string fill_message(const char* text, std::initializer_list<std::pair<std::string_view, std::int64_t>> values) {
    const std::string_view source(text);
    std::string message;
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t open = source.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : source.find('}', open);
        // `close` is npos both when no brace opens and when an open one is never closed, so this
        // one test ends the loop; the remaining text is then copied as it stands.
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

// Runs last in an edit, after the data and the revision have changed, so the listener sees the new
// state. If the listener throws, the edit stays made. Before the first build no reason is
// recorded, since there is no built scene to invalidate.
void SceneDescription::notify(SceneChange change, std::uint64_t first, std::uint64_t count) {
    const SceneChangeRule& rule = scene_change_rule(change);
    // after a failed refit, an edit that needs a build is what a run must hear of
    if (ever_built_ && rule.refresh == SceneRefresh::rebuild && (unbuilt_by_ == nullptr || unbuilt_by_ == kFailedRefit)) {
        unbuilt_by_ = rule.unbuilt_by;
    }
    // Kept apart from unbuilt_by_, which may already name an earlier edit of another kind.
    // require_kept_geometry() needs to know of added geometry whatever unbuilt the scene first.
    if (ever_built_ && (change == SceneChange::meshes || change == SceneChange::instances) &&
        geometry_added_by_ == nullptr) {
        geometry_added_by_ = rule.unbuilt_by;
    }
    if (listener_) listener_(SceneChangeEvent{change, first, count});
}

// Defined here and not in the header, where MeshSurveys is only declared: destroying the
// unique_ptr to it needs the complete type.
SceneDescription::~SceneDescription() = default;

namespace {

// The meshes that bound optical turbid media: light crosses them, so the ground rule leaves them out.
std::vector<char> medium_boundary_meshes(const SceneDescription& scene) {
    std::vector<char> out(scene.meshes().size(), 0);
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    for (std::size_t m = 0; m < out.size(); ++m) {
        const std::int32_t id = scene.meshes()[m].material_id;
        // A mesh may name a material id that the table does not cover, so the id is range-checked
        // before it is used as an index. With medium ids {-1, 0}, a mesh of material 1 is marked,
        // while meshes of material 0, material 7 or a negative id are not.
        out[m] = id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() && medium_ids[static_cast<std::size_t>(id)] >= 0;
    }
    return out;
}

}  // namespace

// Const callers may arrive from several threads, and the lock makes sure that one of them creates
// the record and the others share it. The traced record itself is returned while it still matches
// the geometry; revision 0 stands for nothing traced, so it never qualifies.
std::shared_ptr<const TracedScene> SceneDescription::staged() const {
    std::lock_guard<std::mutex> hold(staged_lock_);
    if (traced_->revision() > 0 && traced_->geometry_revision() == geometry_revision_) return traced_;
    if (!staged_ || staged_->geometry_revision() != geometry_revision_) {
        staged_.reset();  // its tables go before the next record's are made
        staged_ = std::make_shared<const TracedScene>(meshes_, *mesh_surveys_, instances_.shared(), records_made_ + 1,
                                                      geometry_revision_, *traced_);
        // Counted only once the record exists: if making it throws, the number is not used up and
        // the next call tries again with an empty staged_.
        ++records_made_;
    }
    return staged_;
}

void SceneDescription::adopt(std::shared_ptr<const TracedScene> record) noexcept {
    record->note_adopted();
    traced_ = std::move(record);
    const std::lock_guard<std::mutex> hold(staged_lock_);
    // The record has become the traced one, so the second reference to it is dropped. A staged
    // record that differs from the adopted one is kept, and staged() checks its geometry revision
    // before handing it out.
    if (staged_ == traced_) staged_.reset();
}

void SceneDescription::release_records() noexcept {
    const std::lock_guard<std::mutex> hold(staged_lock_);
    staged_.reset();
    traced_.reset();
}

// An instance added since the last trace lies past the end of the traced list and is read from the
// edited instances. That access has no range check, so `i` must be below num_instances().
const MeshInstance& SceneDescription::traced_instance(std::size_t i) const {
    const std::vector<MeshInstance>& traced = traced_->instances();
    return i < traced.size() ? traced[i] : instances_[i];
}

const std::array<float, 6>& SceneDescription::traced_bounds() const { return traced_->bounds(); }

const MeshSurvey& SceneDescription::mesh_survey(std::size_t m) const { return (*mesh_surveys_)(m); }

GroundTerms SceneDescription::ground_terms() const { return {repetitive_, medium_boundary_meshes(*this)}; }

const PlanBox& SceneDescription::plan_box() const { return traced_->plan_box(); }

// The terms are gathered afresh at each call, so tiling or media set after the trace are taken
// into account without tracing again.
const GroundSurvey& SceneDescription::ground_survey() const { return traced_->ground_survey(ground_terms()); }

const std::vector<std::uint8_t>& SceneDescription::solid_instances() const { return ground_survey().solid; }

const std::vector<std::uint8_t>& SceneDescription::thermal_solid_instances() const {
    // A static empty table, so that the function can return a reference outside thermal mode
    // without asking for the ground survey.
    static const std::vector<std::uint8_t> none;
    return radiance_mode_ == 1 ? solid_instances() : none;
}

GroundCover SceneDescription::instance_cover(std::size_t instance) const {
    return traced_->instance_cover(ground_terms(), instance);
}

const std::vector<std::uint8_t>& SceneDescription::element_roles() const { return traced_->element_roles(); }

void SceneDescription::note_built() {
    ever_built_ = true;
    unbuilt_by_ = nullptr;
    geometry_added_by_ = nullptr;
}

SceneDescription::UntracedMoves SceneDescription::untraced_moves() const {
    UntracedMoves moves;
    // no mesh or instance edited since the record was staged: nothing to compare
    if (traced_->revision() == 0 || traced_->geometry_revision() == geometry_revision_) return moves;
    const std::vector<MeshInstance>& traced = traced_->instances();
    // Only instances present in both lists are compared; those added since the trace are not
    // moves.
    const std::size_t count = std::min(traced.size(), instances_.size());
    for (std::size_t i = 0; i < count; ++i) {
        // A comparison of bytes, not of values: changing 0.0 to -0.0 counts as a move, and an
        // instance moved away and put back exactly does not. With instances 2 and 5 moved, the
        // result is count 2 and first 2.
        if (std::memcmp(traced[i].transform, instances_[i].transform, sizeof(instances_[i].transform)) == 0) continue;
        if (moves.count++ == 0) moves.first = static_cast<std::int64_t>(i);
    }
    return moves;
}

std::vector<std::uint64_t> SceneDescription::mesh_uses() const {
    std::vector<std::uint64_t> uses(meshes_.size(), 0);
    // Equal revisions mean that no mesh or instance was edited since the record was staged, so its
    // counts have one entry for each present mesh and cost no walk over the instances.
    if (traced_->geometry_revision() == geometry_revision_) {
        const std::vector<std::uint64_t>& traced = traced_->mesh_uses();
        std::copy(traced.begin(), traced.end(), uses.begin());
        return uses;
    }
    for (const MeshInstance& instance : instances_) ++uses[static_cast<std::size_t>(instance.mesh_id)];
    return uses;
}

// Replaces whatever reason was recorded before, unlike note_failed_refit(), which only fills an
// empty one. The pointer is kept and not the text, so `reason` must stay valid until it is
// replaced or note_built() clears it.
void SceneDescription::note_unbuilt(const char* reason) {
    ever_built_ = true;
    unbuilt_by_ = reason;
}

void SceneDescription::note_failed_refit() {
    ever_built_ = true;
    if (unbuilt_by_ == nullptr) unbuilt_by_ = kFailedRefit;
}

// Compares addresses, not text: only note_failed_refit() stores this constant, and notify()
// replaces it when an edit that needs a build follows.
bool SceneDescription::unbuilt_by_failed_refit() const { return unbuilt_by_ == kFailedRefit; }

void SceneDescription::require_kept_geometry() const {
    if (geometry_added_by_ == nullptr) return;
    throw std::runtime_error(std::string(rules_.backend) +
                             ": build_reuse_gas() keeps the geometry of the last build, but " + geometry_added_by_ +
                             "; call build()");
}

std::string SceneDescription::unbuilt_refusal(const char* refusal) const {
    // an instance moved since the record was traced waits for refit_ias(), whatever was built over it since
    // (an instance added unbuilds the scene, and names itself)
    const bool moved = ever_built_ && traced_->revision() > 0 && traced_->geometry_revision() != geometry_revision_;
    // A recorded reason comes before a pending move. With neither there is nothing to add, and the
    // refusal goes out unchanged.
    const char* reason = unbuilt_by_ != nullptr ? unbuilt_by_
                         : moved             ? scene_change_rule(SceneChange::instance_transform).unbuilt_by
                                             : nullptr;
    std::string message(refusal);
    if (reason == nullptr) return message;
    if (message.empty() || message.back() != '.') return message + ": " + reason;
    // a refusal that is a sentence is followed by another
    std::string sentence(reason);
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    // A refusal "Build first." with the reason "a mesh was added" reads "Build first. A mesh was
    // added."; without the full stop it would be "Build first: a mesh was added".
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

// Members are initialised in the order of their declaration, not of this list: meshes_ must be
// declared before mesh_surveys_, and both before traced_, whose first record is made from them.
SceneDescription::SceneDescription(const SceneDescriptionRules& rules)
    : rules_(rules),
      busy_mark_(manager_name(rules), in_use_message(rules)),
      mesh_surveys_(std::make_unique<MeshSurveys>(meshes_)),
      traced_(std::make_shared<const TracedScene>(meshes_, *mesh_surveys_)),
      n_bands_(rules.initial_band_count) {}

void SceneDescription::require_idle() const {
    if (in_use()) throw std::runtime_error(in_use_message(rules_));
}

// The new entry's index is the count before it is added. Refusing at 2147483647 lets the count
// reach that value but not pass it, so the count itself still fits a signed 32-bit integer, as
// num_instances() needs.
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
    // Comes before the HostMesh is made, because its constructor measures the mesh through the
    // triangle indices and relies on them being in range. The index is also obtained before
    // anything is stored, so a refusal leaves the meshes as they were.
    validate_mesh(vertices, normals, triangles);
    const std::int32_t id = next_index(meshes_.size(), "mesh");
    meshes_.emplace_back(std::move(vertices), std::move(normals), std::move(triangles), material_id);
    ++geometry_revision_;
    notify(SceneChange::meshes);
    return id;
}

// The callers have already checked the mesh id, the transforms and the new count. All steps that
// can run out of memory come first, and the rows are moved and added afterwards, so that a failure
// leaves the scene unchanged. The caller then advances the revision and notifies.
void SceneDescription::append_instances(std::int32_t mesh_id, const float* transforms, std::uint64_t count) {
    std::vector<MeshInstance>& instances = instances_.edit();
    const std::size_t after = instances.size() + static_cast<std::size_t>(count);
    // geometric growth: a scene of a million instances added one at a time copies each a few times, not a
    // million times
    if (after > instances.capacity()) instances.reserve(std::max(after, 2 * instances.capacity()));
    // the added instances' triangles follow every primitive id there is: the per-primitive SIF spectra grow
    // in place as the per-instance ones do
    const std::uint64_t triangles = meshes_[static_cast<std::size_t>(mesh_id)].triangles.size();
    // Taken before any instance is added and before the revision advances, so it is the row count
    // by which the present spectra are laid out.
    const std::size_t primitives = primitive_sif_spectra_.empty() ? 0 : static_cast<std::size_t>(n_primitives());
    // The band count follows from the length: 30 values over 10 primitives are 3 bands. Adding 2
    // instances of 5 triangles widens that to 20 primitives and 60 values. No primitives means no
    // bands, which also avoids a division by zero.
    const std::size_t sif_bands = primitives == 0 ? 0 : primitive_sif_spectra_.size() / primitives;
    const std::size_t widened = primitives + static_cast<std::size_t>(triangles * count);
    const std::size_t unwidened = primitive_sif_spectra_.size();
    primitive_sif_spectra_.resize(sif_bands == 0 ? unwidened : sif_bands * widened);
    try {
        widen_instance_sif(after);
    } catch (...) {
        // Shrinking back does not allocate, and the old values have not moved yet, so this
        // restores the spectra exactly.
        primitive_sif_spectra_.resize(unwidened);
        throw;
    }
    // In the same example, band 2 of primitive 3 moves from 2 * 10 + 3 = 23 to 2 * 20 + 3 = 43. It
    // waits until widen_instance_sif() has succeeded, since the old layout could not be recovered
    // by a mere resize.
    if (sif_bands > 0) shift_band_rows(primitive_sif_spectra_, sif_bands, primitives, widened, 1);
    for (std::uint64_t row = 0; row < count; ++row) {
        MeshInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(transforms + 12 * row, transforms + 12 * (row + 1), instance.transform);
        // Stays within the capacity reserved above, so no reallocation can fail halfway through
        // the batch.
        instances.push_back(instance);
    }
}

std::int32_t SceneDescription::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    require_idle();
    check_instance_mesh_id(mesh_id, meshes_.size());
    const float offset[3] = {x, y, z};
    if (!all_finite(offset, 3)) throw std::invalid_argument("add_instance: x, y and z must be finite");
    // A negative scale is accepted and mirrors the mesh. Whether a very small one can still be
    // inverted is judged by require_traceable_instance(), not here.
    if (!std::isfinite(scale) || scale == 0.0f) throw std::invalid_argument("add_instance: scale must be finite and non-zero");
    const std::int32_t id = next_index(instances_.size(), "instance");
    const float transform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    append_instances(mesh_id, transform, 1);
    ++geometry_revision_;
    notify(SceneChange::instances, static_cast<std::uint64_t>(id), 1);
    return id;
}

// Checks only that the values are finite: a singular matrix is accepted as an edit and refused by
// require_traceable_instance().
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
    // A single existing instance is enough to leave the scene alone, even if other meshes have
    // none. Otherwise instance m places mesh m, and each goes through the ordinary edit with its
    // checks, revision and notification.
    if (!instances_.empty()) return;
    static constexpr float kIdentity[12] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    for (std::size_t m = 0; m < meshes_.size(); ++m) add_instance_xform(static_cast<std::int32_t>(m), kIdentity);
}

std::int32_t SceneDescription::add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count) {
    if (count == 0) return num_instances();
    require_idle();
    check_instance_mesh_id(mesh_id, meshes_.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    // Subtracts from the limit instead of adding to the size, because a `count` near the 64-bit
    // maximum would wrap the sum round to a small number. The size never exceeds the limit, so the
    // difference cannot wrap.
    if (count > kIndexMax - instances_.size()) {
        throw std::overflow_error(std::string(rules_.backend) + " instance count exceeds the signed 32-bit index range");
    }
    // Every row is checked before the first is appended, so a bad row in the middle does not leave
    // half a batch behind.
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
    // edit() first copies the list if a record shares it, so the record keeps the transforms it
    // was made with and untraced_moves() has something to compare against. The revision advances
    // even if the new transform equals the old one.
    std::copy(transform, transform + 12, instances_.edit()[static_cast<std::size_t>(id)].transform);
    ++geometry_revision_;
    notify(SceneChange::instance_transform, static_cast<std::uint64_t>(id));
}

void SceneDescription::require_traceable_instance(std::size_t instance) const {
    // at() throws std::out_of_range for an index past the instances, before any transform is
    // judged.
    if (!traceable_transform(instances_.at(instance).transform)) {
        throw std::invalid_argument(std::string(rules_.backend) + ": instance " + std::to_string(instance) +
                                    " has a singular or non-finite transform and cannot be traced");
    }
}

// For meshes of 2 and 3 triangles placed as mesh 0, mesh 1, mesh 0 the result is 0, 2, 5, 7:
// primitive 4 is triangle 2 of instance 1, and the last entry is the total. The sum is tested
// before each narrowing to 32 bits.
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

// Does not depend on instances: meshes of 2 and 3 triangles give 5 however often they are placed,
// where n_primitives() counts each placement.
std::int32_t SceneDescription::total_triangles() const {
    std::uint64_t sum = 0;
    for (const HostMesh& mesh : meshes_) sum += mesh.triangles.size();
    if (sum > kIndexMax) throw std::overflow_error(rules_.triangle_count_overflow);
    return static_cast<std::int32_t>(sum);
}

std::int32_t SceneDescription::n_primitives() const {
    // per mesh: a run asks for the count, and its million instances need not be walked for it
    const std::vector<std::uint64_t> uses = mesh_uses();
    std::uint64_t sum = 0;
    for (std::size_t m = 0; m < uses.size(); ++m) {
        sum += uses[m] * meshes_[m].triangles.size();
        // Tested after each mesh, so the 64-bit sum cannot build up over many meshes before it is
        // refused.
        if (sum > kIndexMax) throw std::overflow_error(rules_.primitive_count_overflow);
    }
    return static_cast<std::int32_t>(sum);
}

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
    // A NaN in either bound fails one of the comparisons, and an infinite t_min fails against the
    // finite t_max. An interval of zero length, with t_min equal to t_max, is accepted.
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

// Expects a ray already found unusable and throws in any case. A direction whose components are in
// range but which has no length gets its own message, even if the origin or interval is bad too;
// the other failures share the general one.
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
    // The interval is shared by the whole block, so if it is unusable the first ray is already the
    // answer.
    if (!usable_trace_interval(t_min, t_max)) return first;
    // One pass over all components without an early exit vectorises; rays are looked at one by one
    // only once the block is known to hold an unusable one.
    const float limit = kLargestRayCoordinate;
    unsigned unusable = 0;
    for (std::size_t k = 3 * first; k < 3 * last; ++k) {
        // The negated comparison also flags NaN, and the results are combined with a bitwise or,
        // so that no branch interrupts the loop. With rays 2 and 3 the index k runs from 6 to 11.
        unusable |= static_cast<unsigned>(!(std::fabs(origins[k]) <= limit)) |
                    static_cast<unsigned>(!(std::fabs(directions[k]) <= limit));
    }
    for (std::size_t i = first; i < last; ++i) {
        const float* d = directions + 3 * i;
        // Computed in float, so squares that round to 0 are flagged, as is a NaN sum.
        unusable |= static_cast<unsigned>(!(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 0.0f));
    }
    if (unusable == 0) return last;
    for (std::size_t i = first; i < last; ++i) {
        // The passes above tell only that some ray is suspect; this check, the one
        // validate_trace_rays() uses, decides which. If it accepts them all, `last` is returned as
        // for a usable block.
        if (!usable_trace_ray(origins + 3 * i, directions + 3 * i, t_min, t_max)) return i;
    }
    return last;
}

}  // namespace vorn::backend
