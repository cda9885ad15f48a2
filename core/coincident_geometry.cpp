#include "core/coincident_geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "core/box_meetings.h"
#include "core/boxes.h"
#include "core/scene_measurements.h"
#include "core/scene_records.h"
#include "core/traced_scene.h"
#include "core/world_geometry.h"

namespace vorn::backend {

namespace {

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
    return hash * 0xC2B2AE3D27D4EB4Full;
}

// Sorts entries by `less`, which orders them by their member `hash` first. One pass deals them to buckets
// by the hash's top bits (some thousand entries each) and each bucket is sorted apart: the sort stays in
// the cache, and its cost grows with the entries alone where a hash table of a million entries or a sort
// of them all would reach across memory at every step.
template <class Entry, class Less>
void sort_by_hash(std::vector<Entry>& entries, const Less& less) {
    const std::size_t width = entries.size() < 2048 ? 0 : std::min<std::size_t>(16, std::bit_width(entries.size() / 1024));
    const auto bucket_of = [width](const Entry& e) { return width == 0 ? std::size_t{0} : std::size_t(e.hash >> (64 - width)); };
    std::vector<std::size_t> starts((std::size_t{1} << width) + 1, 0);
    for (const Entry& e : entries) ++starts[bucket_of(e) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    if (width > 0) {
        std::vector<Entry> dealt(entries.size());
        std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
        for (const Entry& e : entries) dealt[fill[bucket_of(e)]++] = e;
        entries = std::move(dealt);
    }
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        std::sort(entries.begin() + static_cast<std::ptrdiff_t>(starts[b]),
                  entries.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]), less);
    }
}

constexpr std::uint64_t kMostTriangles = std::uint64_t{1} << 22;  // 64 MB of hashes at most

// Meshes of at most this many triangles are searched pairwise.
constexpr std::size_t kFewTriangles = 8;

// The nearest whole number to x (halves up; 0 for x below 0, where a corner rounds past the box it made),
// without std::llround's call per coordinate.
std::uint64_t nearest_step(double x) { return x > 0.0 ? static_cast<std::uint64_t>(x + 0.5) : 0; }

bool without_area(const HostMesh& mesh, std::size_t t) {
    const auto& tri = mesh.triangles[t];
    const auto at = [&](int k) -> const std::array<float, 3>& { return mesh.vertices[static_cast<std::size_t>(tri[k])]; };
    return backend::spans_no_area(at(0), at(1), at(2));
}

// The triangles of one mesh whose corners coincide, as a set, with those of an earlier triangle, to within
// a 2^-20 part of the mesh's size, as (repeat, the earliest triangle it repeats), ascending by repeat.
struct MeshRepeats {
    std::vector<std::array<std::uint32_t, 2>> pairs;
    bool repeats(std::uint32_t triangle) const {
        const auto at = std::lower_bound(pairs.begin(), pairs.end(), std::array<std::uint32_t, 2>{triangle, 0});
        return at != pairs.end() && (*at)[0] == triangle;
    }
};

MeshRepeats mesh_repeats(const HostMesh& mesh) {
    MeshRepeats out;
    if (mesh.triangles.size() < 2 || mesh.triangles.size() > kMostTriangles) return out;
    const std::array<float, 6> box = mesh_box(mesh);
    const double size = std::max({double{box[3]} - box[0], double{box[4]} - box[1], double{box[5]} - box[2]});
    if (!(size > 0.0) || !std::isfinite(size)) return out;
    const double per_step = std::ldexp(1.0, 20) / size;
    // a vertex's cell along x, y and z (0 .. 2^20 each), 21 bits apiece
    const auto cell_of = [&](std::size_t v) {
        std::uint64_t key = 0;
        for (int a = 0; a < 3; ++a) key |= nearest_step((double{mesh.vertices[v][a]} - box[a]) * per_step) << (21 * a);
        return key;
    };
    std::vector<std::uint64_t> cells;
    if (mesh.triangles.size() > kFewTriangles) {
        cells.resize(mesh.vertices.size());
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v) cells[v] = cell_of(v);
    }
    using Key = std::array<std::uint64_t, 3>;
    const auto key_of = [&](std::size_t t) {
        Key key;
        for (int c = 0; c < 3; ++c) {
            const auto v = static_cast<std::size_t>(mesh.triangles[t][c]);
            key[c] = cells.empty() ? cell_of(v) : cells[v];
        }
        std::sort(key.begin(), key.end());
        return key;
    };
    const auto repeat = [&](std::size_t original, std::size_t t) {
        out.pairs.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(original)});
    };
    if (mesh.triangles.size() <= kFewTriangles) {
        // a tile of a ground is a mesh of its own: compared pairwise, nothing allocated
        std::array<Key, kFewTriangles> keys;
        std::array<bool, kFewTriangles> flat;
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            flat[t] = without_area(mesh, t);
            if (flat[t]) continue;
            keys[t] = key_of(t);
            for (std::size_t u = 0; u < t; ++u) {
                if (!flat[u] && keys[u] == keys[t]) {
                    repeat(u, t);
                    break;
                }
            }
        }
        return out;
    }
    // equal hashes side by side, each run in triangle order; the keys tell a true match from a collision
    struct Entry {
        std::uint64_t hash;
        std::uint32_t triangle;
    };
    std::vector<Entry> entries;
    entries.reserve(mesh.triangles.size());
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        if (without_area(mesh, t)) continue;
        const Key key = key_of(t);
        entries.push_back({mix(mix(mix(0, key[0]), key[1]), key[2]), static_cast<std::uint32_t>(t)});
    }
    sort_by_hash(entries, [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.triangle < b.triangle;
    });
    std::vector<std::array<std::uint32_t, 2>> found;  // (repeat, original)
    for (std::size_t run = 0; run < entries.size();) {
        std::size_t end = run + 1;
        while (end < entries.size() && entries[end].hash == entries[run].hash) ++end;
        for (std::size_t k = run + 1; k < end; ++k) {
            const Key key = key_of(entries[k].triangle);
            for (std::size_t j = run; j < k; ++j) {
                if (key_of(entries[j].triangle) != key) continue;
                found.push_back({entries[k].triangle, entries[j].triangle});
                break;
            }
        }
        run = end;
    }
    std::sort(found.begin(), found.end());
    for (const auto& [t, original] : found) repeat(original, t);
    return out;
}

// A mesh placed by an instance (or, in a scene without instances, at the identity).
struct Placement {
    std::int64_t instance;
    std::int32_t mesh;
    const float* transform;
};

// Triangles of different placements among `sharing` that coincide in world space, to within a 2^-20 part
// of the scene's size (`extent`), those that `repeats` counts within their own mesh left out.
void find_coincident_across(const std::vector<HostMesh>& meshes, const std::vector<Placement>& placements,
                            const std::vector<char>& sharing, const std::vector<MeshRepeats>& repeats,
                            const std::array<double, 6>& extent, const CoincidentTriangleVisit& visit) {
    std::uint64_t triangle_count = 0;
    for (std::size_t p = 0; p < placements.size(); ++p) {
        if (sharing[p]) triangle_count += meshes[static_cast<std::size_t>(placements[p].mesh)].triangles.size();
    }
    if (triangle_count == 0 || triangle_count > kMostTriangles) return;
    const double size = std::max({extent[3] - extent[0], extent[4] - extent[1], extent[5] - extent[2]});
    if (!(size > 0.0) || !std::isfinite(size)) return;
    const double per_step = std::ldexp(1.0, 20) / size;
    using Corner = std::array<std::uint64_t, 3>;
    using Key = std::array<Corner, 3>;
    struct Entry {
        std::uint64_t hash;
        std::uint32_t placement;
        std::uint32_t triangle;
    };
    std::vector<Entry> entries;
    entries.reserve(triangle_count);
    const auto key_of = [&](std::uint32_t placement, std::uint32_t triangle) {
        const Placement& p = placements[placement];
        const HostMesh& mesh = meshes[static_cast<std::size_t>(p.mesh)];
        Key key;
        for (int k = 0; k < 3; ++k) {
            float world[3];
            transform_point(p.transform, mesh.vertices[static_cast<std::size_t>(mesh.triangles[triangle][k])].data(), world);
            for (int a = 0; a < 3; ++a) key[k][a] = nearest_step((world[a] - extent[a]) * per_step);
        }
        std::sort(key.begin(), key.end());
        return key;
    };
    for (std::uint32_t p = 0; p < placements.size(); ++p) {
        if (!sharing[p]) continue;
        const HostMesh& mesh = meshes[static_cast<std::size_t>(placements[p].mesh)];
        for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
            if (without_area(mesh, t)) continue;
            std::uint64_t hash = 0;
            for (const Corner& corner : key_of(p, t)) {
                for (const std::uint64_t c : corner) hash = mix(hash, c);
            }
            entries.push_back({hash, p, t});
        }
    }
    // equal hashes side by side, each run in creation order; the keys tell a true match from a collision
    sort_by_hash(entries, [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash
                                : (a.placement != b.placement ? a.placement < b.placement : a.triangle < b.triangle);
    });
    const auto repeats_within = [&](const Entry& e) {
        return repeats[static_cast<std::size_t>(placements[e.placement].mesh)].repeats(e.triangle);
    };
    for (std::size_t run = 0; run < entries.size();) {
        std::size_t end = run + 1;
        while (end < entries.size() && entries[end].hash == entries[run].hash) ++end;
        for (std::size_t k = run + 1; k < end; ++k) {
            const Entry& b = entries[k];
            if (repeats_within(b)) continue;
            const Key key = key_of(b.placement, b.triangle);
            for (std::size_t j = run; j < k; ++j) {
                const Entry& a = entries[j];
                if (a.placement == b.placement || key_of(a.placement, a.triangle) != key) continue;
                visit(placements[a.placement].instance, a.triangle, placements[b.placement].instance, b.triangle);
                break;
            }
        }
        run = end;
    }
}

}  // namespace

namespace {

// Whether two instances place one mesh the same, to the coordinate keys of their transforms.
bool same_placement(const MeshInstance& a, const MeshInstance& b) {
    if (a.mesh_id != b.mesh_id) return false;
    for (int k = 0; k < 12; ++k) {
        if (coordinate_key(a.transform[k]) != coordinate_key(b.transform[k])) return false;
    }
    return true;
}

}  // namespace

bool first_copies_stay(const std::vector<std::int32_t>& first, const std::vector<MeshInstance>& instances,
                       const std::vector<std::size_t>& moved) {
    // past these, every instance compared with each moved one costs more than the search
    constexpr std::size_t kMostMoves = 64;
    if (moved.size() > kMostMoves || first.size() != instances.size()) return false;
    for (const std::size_t m : moved) {
        if (m >= instances.size() || first[m] != static_cast<std::int32_t>(m)) return false;
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (first[i] != static_cast<std::int32_t>(i) &&
            std::binary_search(moved.begin(), moved.end(), static_cast<std::size_t>(first[i]))) {
            return false;
        }
    }
    for (const std::size_t m : moved) {
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (i != m && same_placement(instances[i], instances[m])) return false;
        }
    }
    return true;
}

std::vector<std::int32_t> first_coincident_copies(const std::vector<MeshInstance>& instances,
                                                  const InstanceContacts* contacts) {
    std::vector<std::int32_t> first(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) first[i] = static_cast<std::int32_t>(i);
    const auto same = [&](std::size_t a, std::size_t b) { return same_placement(instances[a], instances[b]); };
    struct Entry {
        std::uint64_t hash;
        std::uint32_t instance;
    };
    // a copy's box is its original's, so both touch another; and its mesh is placed twice (a ground of a
    // mesh per tile has none)
    const auto compared = [&](std::size_t i) { return contacts == nullptr || contacts->touching(i); };
    std::size_t mesh_count = 0;
    for (const MeshInstance& instance : instances) mesh_count = std::max(mesh_count, static_cast<std::size_t>(instance.mesh_id) + 1);
    std::vector<std::uint8_t> placed(mesh_count, 0);  // 0, 1 or 2 for twice or more
    std::size_t count = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (!compared(i)) continue;
        std::uint8_t& uses = placed[static_cast<std::size_t>(instances[i].mesh_id)];
        uses = static_cast<std::uint8_t>(std::min(uses + 1, 2));
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
        count += compared(i) && placed[static_cast<std::size_t>(instances[i].mesh_id)] == 2 ? 1 : 0;
    }
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (!compared(i) || placed[static_cast<std::size_t>(instances[i].mesh_id)] != 2) continue;
        std::uint64_t hash = static_cast<std::uint32_t>(instances[i].mesh_id);
        for (const float value : instances[i].transform) hash = mix(hash, coordinate_key(value));
        entries.push_back({hash, static_cast<std::uint32_t>(i)});
    }
    // each run of one hash in creation order: an instance is a copy of the first earlier one it equals
    sort_by_hash(entries, [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.instance < b.instance;
    });
    std::vector<std::uint32_t> originals;  // of the run, the first instance of each (mesh, transform)
    for (std::size_t run = 0; run < entries.size();) {
        std::size_t end = run + 1;
        while (end < entries.size() && entries[end].hash == entries[run].hash) ++end;
        originals.clear();
        for (std::size_t k = run; k < end; ++k) {
            const std::uint32_t i = entries[k].instance;
            const auto original = std::find_if(originals.begin(), originals.end(), [&](std::uint32_t o) { return same(o, i); });
            first[i] = static_cast<std::int32_t>(original == originals.end() ? i : *original);
            if (original == originals.end()) originals.push_back(i);
        }
        run = end;
    }
    return first;
}

namespace {

// `contacts`, where given, are those of `instances`: only the placements whose boxes may share an area with
// another's are compared across.
void visit_coincident(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                      const std::vector<std::int32_t>& first, const InstanceContacts* contacts,
                      const CoincidentTriangleVisit& visit) {
    if (instances.empty()) contacts = nullptr;
    static const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::vector<MeshRepeats> repeats(meshes.size());
    std::vector<char> measured(meshes.size(), 0);
    std::vector<std::array<float, 6>> mesh_boxes(contacts != nullptr ? 0 : meshes.size());
    std::array<double, 6> extent{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    // the traced placements that may share an area with another (with contacts, those whose boxes touch
    // another's), and their boxes
    std::vector<Placement> placements;
    std::vector<std::array<float, 6>> boxes;
    const std::size_t room = contacts != nullptr ? contacts->sharing_count : std::max(instances.size(), meshes.size());
    placements.reserve(room);
    boxes.reserve(room);
    const auto place = [&](std::int64_t instance, std::int32_t mesh, const float* transform) {
        const auto m = static_cast<std::size_t>(mesh);
        // within each mesh, measured once per mesh
        if (!measured[m]) {
            repeats[m] = mesh_repeats(meshes[m]);
            if (contacts == nullptr) mesh_boxes[m] = mesh_box(meshes[m]);
        }
        measured[m] = 1;
        for (const auto& [t, original] : repeats[m].pairs) visit(instance, original, instance, t);
        const std::array<float, 6> box =
            contacts != nullptr ? contacts->boxes[static_cast<std::size_t>(instance)] : world_box(mesh_boxes[m], transform);
        for (int a = 0; a < 3; ++a) {
            extent[a] = std::min(extent[a], static_cast<double>(box[a]));
            extent[3 + a] = std::max(extent[3 + a], static_cast<double>(box[3 + a]));
        }
        if (contacts != nullptr && !contacts->sharing_an_area(static_cast<std::size_t>(instance))) return;
        placements.push_back({instance, mesh, transform});
        boxes.push_back(box);
    };
    if (instances.empty()) {
        for (std::size_t m = 0; m < meshes.size(); ++m) place(-1, static_cast<std::int32_t>(m), kIdentity);
    } else {
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (first[i] == static_cast<std::int32_t>(i)) place(static_cast<std::int64_t>(i), instances[i].mesh_id, instances[i].transform);
        }
    }
    // across placements, where their boxes share an area: two that do pass the contacts' wider test
    const double size = std::max({extent[3] - extent[0], extent[4] - extent[1], extent[5] - extent[2]});
    if (!(size > 0.0) || !std::isfinite(size) || placements.size() < 2) return;
    const std::vector<char> sharing = boxes_meeting(boxes, std::ldexp(size, -20), BoxMeeting::sharing_an_area);
    find_coincident_across(meshes, placements, sharing, repeats, extent, visit);
}

}  // namespace

void visit_coincident_triangles(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                                const std::vector<std::int32_t>& first_copies, const CoincidentTriangleVisit& visit) {
    visit_coincident(meshes, instances, first_copies, nullptr, visit);
}

CoincidentGeometry find_coincident_geometry(const TracedScene& record) {
    CoincidentGeometry found;
    const std::vector<MeshInstance>& instances = record.instances();
    const std::vector<std::int32_t>& first = record.first_copies();
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (first[i] == static_cast<std::int32_t>(i)) continue;
        if (found.copies++ == 0) {
            found.copy_of = first[i];
            found.copy = static_cast<std::int32_t>(i);
        }
    }
    const std::shared_ptr<const InstanceContacts> contacts = record.contacts();
    visit_coincident(record.meshes(), instances, first, contacts.get(), [&found](std::int64_t earlier_instance, std::uint32_t earlier,
                                                                std::int64_t instance, std::uint32_t triangle) {
        // the first named: the least (instance, triangle) that repeats another
        const std::array<std::int64_t, 2> repeat{instance, triangle};
        if (found.triangles == 0 || repeat < found.triangle) {
            found.triangle_of = {earlier_instance, earlier};
            found.triangle = repeat;
        }
        ++found.triangles;
    });
    return found;
}

}  // namespace vorn::backend
