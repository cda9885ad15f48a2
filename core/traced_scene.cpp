#include "core/traced_scene.h"

#include <algorithm>
#include <cstring>

#include "core/box_meetings.h"
#include "core/boxes.h"
#include "core/coincident_geometry.h"
#include "core/element_roles.h"
#include "core/medium_transport.h"
#include "module/out_of_memory.h"

namespace vorn::backend {

namespace {

// Moves a survey casts again cell by cell: past them, measuring all again costs less.
constexpr std::size_t kMostRasterMoves = 64;

// Moves past this many make every derived value again.
constexpr std::size_t kMostRenewedMoves = 4096;

bool same_transform(const MeshInstance& a, const MeshInstance& b) {
    return std::memcmp(a.transform, b.transform, sizeof(a.transform)) == 0;
}

bool same_tiling(const RepetitiveConfig& a, const RepetitiveConfig& b) {
    return core::tiles_periodically(a) == core::tiles_periodically(b) && a.scene_x_size == b.scene_x_size &&
           a.scene_y_size == b.scene_y_size;
}

}  // namespace

const MeshSurvey& MeshSurveys::operator()(std::size_t m) const {
    std::lock_guard<std::mutex> hold(lock_);
    if (surveys_.size() < meshes_.size()) surveys_.resize(meshes_.size());
    if (!surveys_[m]) surveys_[m] = std::make_unique<MeshSurvey>(survey_mesh(meshes_[m]));
    return *surveys_[m];
}

bool GroundTerms::operator==(const GroundTerms& other) const {
    return same_tiling(tiling, other.tiling) && left_out == other.left_out;
}

// A raster and what it was cast for besides its record's instances.
struct TracedScene::RasterCast {
    GroundRaster raster;
    GroundTerms terms;
};

TracedScene::TracedScene(const std::vector<HostMesh>& meshes, const MeshSurveys& surveys)
    : meshes_(meshes),
      mesh_count_(meshes.size()),
      surveys_(surveys),
      held_instances_(std::make_shared<const std::vector<MeshInstance>>()),
      instances_(*held_instances_) {}

TracedScene::TracedScene(const std::vector<HostMesh>& meshes, const MeshSurveys& surveys,
                         std::shared_ptr<const std::vector<MeshInstance>> instances, std::uint64_t revision,
                         std::uint64_t geometry_revision, const TracedScene& previous)
    : meshes_(meshes),
      mesh_count_(meshes.size()),
      surveys_(surveys),
      held_instances_(std::move(instances)),
      instances_(*held_instances_),
      revision_(revision),
      geometry_revision_(geometry_revision) {
    std::lock_guard<std::recursive_mutex> hold(previous.lock_);
    const std::vector<MeshInstance>& before = previous.instances_;
    if (before.size() == instances_.size() && previous.revision_ > 0) {
        same_instances_ = true;
        for (std::size_t i = 0; i < instances_.size() && same_instances_; ++i) {
            if (before[i].mesh_id != instances_[i].mesh_id) {
                same_instances_ = false;
                moved_since_earlier_.clear();
            } else if (!same_transform(before[i], instances_[i])) {
                moved_since_earlier_.push_back(i);
            }
        }
    }
    // A refit of a few instances renews what the record before derived, shares its count of mesh uses, and
    // measures the instance contacts only where a table cannot be renewed without them: the boxes of a million
    // instances would double what the refit holds.
    const bool renewed = same_instances_ && moved_since_earlier_.size() <= kMostRenewedMoves;
    if (renewed) {
        earlier_derived_ = previous.derived_;
        renewed_moves_ = moved_since_earlier_;
        if (previous.mesh_uses_ && previous.mesh_count_ == mesh_count_) mesh_uses_ = previous.mesh_uses_;
        earlier_first_copies_ = previous.first_copies_;
        bounds_ = scene_box(instances_.size(), [&](std::size_t i) {
            return world_box(mesh_box(meshes_[static_cast<std::size_t>(instances_[i].mesh_id)]), instances_[i].transform);
        });
    } else {
        held_contacts_ = std::make_shared<const InstanceContacts>(measure_instance_contacts(meshes_, instances_));
        bounds_ = scene_box(held_contacts_->boxes);
    }
    // a record of the meshes of the one before keeps its seams' candidate edges (a mesh added since has none)
    if (previous.seams_ && previous.mesh_count_ == mesh_count_) earlier_seams_ = previous.seams_;
    // the raster of the record before, or of the one it took over, with every instance moved since
    const bool few = same_instances_ && moved_since_earlier_.size() <= kMostRasterMoves;
    const auto note = [&](std::vector<TracedMove>& moves) {
        for (const std::size_t i : moved_since_earlier_) {
            // the transform the raster was cast with is the first noted
            if (std::any_of(moves.begin(), moves.end(), [i](const TracedMove& m) { return m.instance == i; })) continue;
            TracedMove move;
            move.instance = i;
            std::copy(before[i].transform, before[i].transform + 12, move.transform);
            moves.push_back(move);
        }
        return moves.size() <= kMostRasterMoves;
    };
    if (few && previous.cast_) {
        source_.cast = previous.cast_;
        note(source_.moves);
    } else if (few && previous.source_.cast) {
        source_ = previous.source_;
        if (!note(source_.moves)) source_ = {};
    }
}

TracedScene::~TracedScene() = default;

void TracedScene::note_adopted() const noexcept {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (adopted_) return;  // kept by a build or refit that traced nothing new
    adopted_ = true;
    lent_contacts_ = held_contacts_;
    held_contacts_.reset();
}

std::shared_ptr<const InstanceContacts> TracedScene::contacts() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (held_contacts_) return held_contacts_;
    if (std::shared_ptr<const InstanceContacts> lent = lent_contacts_.lock()) return lent;
    auto measured = std::make_shared<const InstanceContacts>(measure_instance_contacts(meshes_, instances_));
    if (adopted_) {
        lent_contacts_ = measured;
    } else {
        held_contacts_ = measured;
    }
    return measured;
}

const std::vector<std::int32_t>& TracedScene::first_copies() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!first_copies_) {
        if (earlier_first_copies_ && first_copies_stay(*earlier_first_copies_, instances_, renewed_moves_)) {
            first_copies_ = earlier_first_copies_;
        } else {
            const std::shared_ptr<const InstanceContacts> contacts = this->contacts();
            first_copies_ = std::make_shared<const std::vector<std::int32_t>>(first_coincident_copies(instances_, contacts.get()));
        }
        earlier_first_copies_.reset();
    }
    return *first_copies_;
}

const InstanceSeams& TracedScene::seams() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (seams_) return *seams_;
    // instances moved without a seam candidate among them open or close no seam
    const bool kept = earlier_seams_ && same_instances_ &&
                      std::none_of(moved_since_earlier_.begin(), moved_since_earlier_.end(),
                                   [&](std::size_t i) { return earlier_seams_->candidate(i); });
    InstanceSeams renewed;
    if (kept) {
        seams_ = earlier_seams_;
    } else if (earlier_seams_ && same_instances_ &&
               earlier_seams_->renew(meshes_, instances_, moved_since_earlier_,
                                     held_contacts_ ? held_contacts_.get() : lent_contacts_.lock().get(), renewed)) {
        // a few instances moved, each sharing no corner with another where it was and where it is
        seams_ = std::make_shared<const InstanceSeams>(std::move(renewed));
    } else {
        const std::shared_ptr<const InstanceContacts> contacts = this->contacts();
        seams_ = std::make_shared<const InstanceSeams>(earlier_seams_ ? earlier_seams_->moved(meshes_, instances_, contacts.get())
                                                                      : InstanceSeams(meshes_, instances_, contacts.get()));
    }
    earlier_seams_.reset();
    moved_since_earlier_ = {};
    return *seams_;
}

const std::vector<std::int32_t>& TracedScene::primitive_offsets() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!offsets_) {
        std::vector<std::int32_t> offsets;
        offsets.reserve(instances_.size() + 1);
        std::int64_t sum = 0;
        offsets.push_back(0);
        for (const MeshInstance& instance : instances_) {
            sum += static_cast<std::int64_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
            offsets.push_back(static_cast<std::int32_t>(sum));
        }
        offsets_ = std::make_shared<const std::vector<std::int32_t>>(std::move(offsets));
    }
    return *offsets_;
}

const std::vector<std::uint8_t>& TracedScene::element_roles() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!roles_) roles_ = std::make_shared<const std::vector<std::uint8_t>>(element_primitive_roles(*this));
    return *roles_;
}

const std::vector<std::uint64_t>& TracedScene::mesh_uses() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!mesh_uses_) {
        std::vector<std::uint64_t> uses(mesh_count_, 0);
        for (const MeshInstance& instance : instances_) ++uses[static_cast<std::size_t>(instance.mesh_id)];
        mesh_uses_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(uses));
    }
    return *mesh_uses_;
}

SurveyInput TracedScene::survey_input(const GroundTerms& terms) const {
    return {meshes_, instances_, terms.left_out, terms.tiling, [this](std::size_t m) -> const MeshSurvey& { return surveys_(m); }};
}

const PlanBox& TracedScene::plan_box() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!plan_) {
        const GroundTerms none;
        plan_ = std::make_shared<const PlanBox>(scene_plan_box(survey_input(none)));
    }
    return *plan_;
}

const GroundSurvey& TracedScene::ground_survey(const GroundTerms& terms) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (survey_ && cast_->terms == terms) return *survey_;
    // what it starts from: the cells a raster of the same terms holds, cast again under what moved since; taken
    // over where no other record holds it any more, else copied. A survey that fails leaves a raster taken over
    // empty, which the next one casts whole.
    const bool from_source = source_.cast && source_.cast->terms == terms;
    auto cast = std::make_shared<RasterCast>();
    cast->terms = terms;
    if (from_source) {
        if (source_.cast.use_count() == 1) {
            cast->raster = std::move(source_.cast->raster);
            source_.cast->raster.clear();
            source_.cast->raster.placed = PlacedSet{};
        } else {
            cast->raster = source_.cast->raster;
        }
    }
    auto survey = std::make_shared<const GroundSurvey>(
        survey_ground(survey_input(cast->terms), cast->raster, from_source ? &source_.moves : nullptr));
    // nothing below throws: the survey and its raster are the record's together, or neither is
    survey_ = std::move(survey);
    cast_ = std::move(cast);
    source_ = RasterSource{};
    // the survey's working arrays and the raster it started from are gone; the record keeps its own
    return_freed_pages();
    return *survey_;
}

GroundCover TracedScene::instance_cover(const GroundTerms& terms, std::size_t instance) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const GroundSurvey& survey = ground_survey(terms);
    if (instance >= instances_.size()) return {};
    return backend::instance_cover(survey_input(cast_->terms), survey, instance);
}

}  // namespace vorn::backend
