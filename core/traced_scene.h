#pragma once
// The scene as a build, refit_ias() or build_reuse_gas() traced it: one immutable record of the instances
// as traced and a revision, with every table derived from them made at its first read under the record's one
// lock and kept for the record's life. A backend stages the next record from the instances as they stand
// (SceneDescription::staged), builds from it, and has the description adopt it only once everything
// succeeded: a failed build or refit leaves the previous record, and every run, warning and element plan
// reads the record it holds, never the instances as edited since.
//
// - A table is made from the record alone, or from the record and what the ground is judged against
//   (GroundTerms), so two reads of a record agree, whatever was edited since.
// - A refit's record takes over what the one before it cast of the ground (the raster) together with the
//   instances that differ between the two: its survey casts again only the cells under them. A raster is kept
//   only by the record it was cast for, whole, once its survey succeeded: a survey that fails (out of memory)
//   leaves nothing half cast.
// - The instance contacts are a working table: the record a backend builds from keeps them once measured;
//   once adopted, a record lends them to whoever reads them and lets them go after (a built scene holds no
//   box per instance). A refit of a few instances renews the tables that read them without them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/ground_survey.h"
#include "core/instance_seams.h"
#include "core/scene_records.h"

namespace vorn::backend {

struct HostMesh;
struct InstanceContacts;

// The lazily measured MeshSurvey of each mesh of a description (a mesh never changes once added): shared by
// every record of the description, and by the warnings that read a mesh's sheets or tree.
class MeshSurveys {
public:
    explicit MeshSurveys(const std::vector<HostMesh>& meshes) : meshes_(meshes) {}
    // Survey of mesh m (< the description's mesh count), measured at its first read; the reference stays valid
    // for the description's life.
    const MeshSurvey& operator()(std::size_t m) const;

private:
    const std::vector<HostMesh>& meshes_;
    mutable std::mutex lock_;
    mutable std::vector<std::unique_ptr<MeshSurvey>> surveys_;
};

// What a ground is judged against besides the instances: the tiling, and the meshes left out (the boundaries
// of optical turbid media, which light crosses and nothing stands on).
struct GroundTerms {
    RepetitiveConfig tiling;
    std::vector<char> left_out;  // per mesh

    bool operator==(const GroundTerms& other) const;
};

class TracedScene {
public:
    // Nothing traced: no instances, revision 0, zero bounds.
    TracedScene(const std::vector<HostMesh>& meshes, const MeshSurveys& surveys);
    // The record of `instances` (of the description's meshes, which outlive it) at the description's
    // `geometry_revision`, the `revision`-th record made, following `previous` (the record adopted when this
    // one is staged): what that one cast of the ground and found of the seams is taken over where these
    // instances allow. Measures the bounds, and the instance contacts unless few instances moved since
    // `previous` (then at their first read).
    TracedScene(const std::vector<HostMesh>& meshes, const MeshSurveys& surveys,
                std::shared_ptr<const std::vector<MeshInstance>> instances,
                std::uint64_t revision, std::uint64_t geometry_revision, const TracedScene& previous);
    ~TracedScene();
    TracedScene(const TracedScene&) = delete;
    TracedScene& operator=(const TracedScene&) = delete;

    const std::vector<HostMesh>& meshes() const { return meshes_; }
    const std::vector<MeshInstance>& instances() const { return instances_; }
    // Counts the records of a description; 0 for nothing traced.
    std::uint64_t revision() const { return revision_; }
    // The description's geometry revision when the record was staged: equal to the description's own while
    // no mesh or instance was added or moved since.
    std::uint64_t geometry_revision() const { return geometry_revision_; }
    const MeshSurvey& mesh_survey(std::size_t m) const { return surveys_(m); }

    // min x, y, z, max x, y, z of the instances (scene_box of the contacts' boxes); all zero without instances.
    const std::array<float, 6>& bounds() const { return bounds_; }
    // Per instance, its world box and whether it touches another's (measure_instance_contacts): shared while
    // anyone holds them.
    std::shared_ptr<const InstanceContacts> contacts() const;
    // Per instance, its first exact copy (first_coincident_copies).
    const std::vector<std::int32_t>& first_copies() const;
    // Which instances meet at seams (InstanceSeams), those of the record before moved where they are when
    // only instances moved since it.
    const InstanceSeams& seams() const;
    // Primitive id of each instance's first triangle, then the total (no overflow check: the build made one).
    const std::vector<std::int32_t>& primitive_offsets() const;
    // The element paths' role of each primitive (element_primitive_roles).
    const std::vector<std::uint8_t>& element_roles() const;
    // The exact plan box of the instances.
    const PlanBox& plan_box() const;
    // The ground and the solids of the instances judged against `terms` (survey_ground); the survey of the
    // last terms read is kept.
    const GroundSurvey& ground_survey(const GroundTerms& terms) const;
    // How one instance covers the area the ground of `terms` is judged against.
    GroundCover instance_cover(const GroundTerms& terms, std::size_t instance) const;
    // A table a backend derives from the record (the CPU's element scenes): `make()` at its first read, kept
    // with the record and released with it.
    template <class Table, class Make>
    const Table& backend_table(const Make& make) const {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        for (const auto& [type, table] : backend_tables_) {
            if (type == std::type_index(typeid(Table))) return *static_cast<const Table*>(table.get());
        }
        std::shared_ptr<const Table> made = make();
        backend_tables_.emplace_back(std::type_index(typeid(Table)), made);
        return *made;
    }

    // What a check or warning derives from the record and `key` (what else it reads, compared with ==), so that
    // a run pays for it once per record and key, not per run: `make()` at the first read for a key; the last
    // key's value is kept with the record. `Tag` tells the values apart.
    template <class Tag, class Key, class Make>
    auto derived(const Key& key, const Make& make) const -> decltype(make()) {
        return derived<Tag>(key, make, [](const auto&, const std::vector<std::size_t>&) { return false; });
    }
    // The same, where `renew(value, moved)` may make this record's value from the value the record before
    // derived for the same key, given the instances moved since it (a refit of a few): it returns false where
    // it cannot, and make() is called instead.
    template <class Tag, class Key, class Make, class Renew>
    auto derived(const Key& key, const Make& make, const Renew& renew) const -> decltype(make()) {
        using Value = decltype(make());
        struct Entry {
            Key key;
            Value value;
        };
        std::lock_guard<std::recursive_mutex> hold(lock_);
        const std::type_index type(typeid(Tag));
        const auto of_type = [&](const auto& kept) { return kept.first == type; };
        auto found = std::find_if(derived_.begin(), derived_.end(), of_type);
        if (found != derived_.end()) {
            const auto& entry = *static_cast<const Entry*>(found->second.get());
            if (entry.key == key) return entry.value;
        }
        std::shared_ptr<const Entry> made;
        const auto earlier = std::find_if(earlier_derived_.begin(), earlier_derived_.end(), of_type);
        if (earlier != earlier_derived_.end()) {
            const auto& entry = *static_cast<const Entry*>(earlier->second.get());
            Value value = entry.value;
            if (entry.key == key && renew(value, renewed_moves_)) made = std::make_shared<const Entry>(Entry{key, std::move(value)});
        }
        if (!made) made = std::make_shared<const Entry>(Entry{key, make()});
        // make() may have read other derived values; find the slot again
        found = std::find_if(derived_.begin(), derived_.end(), of_type);
        if (found != derived_.end()) {
            found->second = made;
        } else {
            derived_.emplace_back(type, made);
        }
        return made->value;
    }
    // Per mesh, how many of the record's instances place it.
    const std::vector<std::uint64_t>& mesh_uses() const;

    // Called once by SceneDescription::adopt: the contacts are lent from now on.
    void note_adopted() const noexcept;

private:
    // What a survey starts from: a raster cast for another record, and the instances that moved since it (with
    // the transforms the raster was cast with); none where the instances were added or too many moved.
    struct RasterCast;
    struct RasterSource {
        std::shared_ptr<RasterCast> cast;
        std::vector<TracedMove> moves;
    };
    SurveyInput survey_input(const GroundTerms& terms) const;
    // The moves from `before` to this record's instances, or false where they are too many or instances were added.
    bool moves_since(const std::vector<MeshInstance>& before, std::vector<TracedMove>& moves) const;

    const std::vector<HostMesh>& meshes_;  // the description's, which only grow
    const std::size_t mesh_count_ = 0;     // its meshes when the record was made
    const MeshSurveys& surveys_;
    const std::shared_ptr<const std::vector<MeshInstance>> held_instances_;  // shared with the description until it edits
    const std::vector<MeshInstance>& instances_;
    const std::uint64_t revision_ = 0;
    const std::uint64_t geometry_revision_ = 0;
    std::array<float, 6> bounds_{};

    mutable std::recursive_mutex lock_;
    mutable bool adopted_ = false;
    mutable std::shared_ptr<const InstanceContacts> held_contacts_;  // until adopted
    mutable std::weak_ptr<const InstanceContacts> lent_contacts_;
    mutable std::shared_ptr<const std::vector<std::int32_t>> first_copies_;
    mutable std::shared_ptr<const std::vector<std::int32_t>> earlier_first_copies_;  // until first_copies_ is made
    mutable std::shared_ptr<const InstanceSeams> seams_;
    mutable std::shared_ptr<const InstanceSeams> earlier_seams_;  // the record before's, until seams_ is made
    mutable std::vector<std::size_t> moved_since_earlier_;        // instances whose transforms differ from it
    mutable bool same_instances_ = false;  // as many as the record before had: moved_since_earlier_ is all that changed
    mutable std::shared_ptr<const std::vector<std::int32_t>> offsets_;
    mutable std::shared_ptr<const std::vector<std::uint8_t>> roles_;
    mutable std::shared_ptr<const PlanBox> plan_;
    mutable std::shared_ptr<const GroundSurvey> survey_;
    mutable std::shared_ptr<RasterCast> cast_;  // survey_'s raster and terms
    mutable RasterSource source_;                     // until survey_ is made
    mutable std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> backend_tables_;
    mutable std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> derived_;
    // what the record before derived, and the instances moved since it, where they are few (renewed values)
    std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> earlier_derived_;
    std::vector<std::size_t> renewed_moves_;
    mutable std::shared_ptr<const std::vector<std::uint64_t>> mesh_uses_;
};

}  // namespace vorn::backend
