#include "core/scene_measurements.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/boxes.h"
#include "core/medium_transport.h"
#include "core/sky.h"
#include "core/world_geometry.h"

namespace vorn::backend {

bool sky_sends_light(const SceneDescription& scene) {
    const SkyConfig& sky = scene.sky();
    const std::vector<float>& table = scene.spectral_params();
    const std::int64_t bands = std::max<std::int32_t>(scene.n_bands(), 0);
    // the values of the sky the runs read, as sky_radiance picks it: directional, parametric, isotropic
    std::int64_t first = -1, per_band = 1, count = 1;
    if (sky.directional_sky_offset >= 0) {
        first = sky.directional_sky_offset;
        per_band = count = core::kSkyTableBandStride;
    } else if (sky.hw_sky_offset >= 0) {
        // the parametric sky's scale k9 switches a band off when it is not positive
        first = static_cast<std::int64_t>(sky.hw_sky_offset) + core::kParametricSkyCoefficients - 1;
        per_band = core::kParametricSkyCoefficients;
    } else if (sky.sky_spectral_offset >= 0) {
        first = sky.sky_spectral_offset;
    }
    if (first < 0) return false;
    for (std::int64_t b = 0; b < bands; ++b) {
        const std::int64_t at = first + b * per_band;
        if (at + count > static_cast<std::int64_t>(table.size())) return false;
        for (std::int64_t k = 0; k < count; ++k) {
            if (table[static_cast<std::size_t>(at + k)] > 0.0f) return true;
        }
    }
    return false;
}

std::uint32_t coordinate_key(float value) {
    if (value == 0.0f) value = 0.0f;
    std::uint32_t key;
    std::memcpy(&key, &value, sizeof(float));
    return key;
}

// An open-addressing table: a build of a million-triangle mesh should not wait on a sort of its vertices.
std::vector<std::uint32_t> position_ids(const std::vector<std::array<float, 3>>& vertices) {
    using Key = std::array<std::uint32_t, 3>;
    const auto key_of = [](const std::array<float, 3>& p) {
        return Key{coordinate_key(p[0]), coordinate_key(p[1]), coordinate_key(p[2])};
    };
    std::size_t capacity = 16;
    while (capacity < 2 * vertices.size()) capacity *= 2;
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::vector<std::uint32_t> slots(capacity, kEmpty);  // the first vertex index seen at a position
    std::vector<std::uint32_t> ids(vertices.size());
    std::uint32_t distinct = 0;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        const Key key = key_of(vertices[v]);
        std::uint64_t hash = (std::uint64_t{key[0]} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{key[1]} * 0xC2B2AE3D27D4EB4Full) ^
                             (std::uint64_t{key[2]} * 0x165667B19E3779F9ull);
        hash ^= hash >> 29;
        for (std::size_t slot = hash & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            if (slots[slot] == kEmpty) {
                slots[slot] = static_cast<std::uint32_t>(v);
                ids[v] = distinct++;
                break;
            }
            if (key_of(vertices[slots[slot]]) == key) {
                ids[v] = ids[slots[slot]];
                break;
            }
        }
    }
    return ids;
}

double signed_volume6(const HostMesh& mesh) {
    double sum = 0.0;
    const std::array<float, 3>& o = mesh.vertices.front();
    for (const auto& t : mesh.triangles) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(t[k])];
            for (int a = 0; a < 3; ++a) p[k][a] = static_cast<double>(v[a]) - o[a];
        }
        sum += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
               p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    }
    return sum;
}

WeldedEdges welded_edges(const HostMesh& mesh) {
    const std::vector<std::uint32_t> ids = position_ids(mesh.vertices);
    // per edge (lower position id first): the triangles running along it upwards and downwards
    std::unordered_map<std::uint64_t, std::array<std::uint32_t, 2>> uses;
    uses.reserve(3 * mesh.triangles.size());
    for (const auto& t : mesh.triangles) {
        for (int e = 0; e < 3; ++e) {
            std::uint32_t a = ids[static_cast<std::size_t>(t[e])];
            std::uint32_t b = ids[static_cast<std::size_t>(t[(e + 1) % 3])];
            if (a == b) continue;  // the collapsed edge of a degenerate triangle
            const bool down = a > b;
            if (down) std::swap(a, b);
            ++uses[(static_cast<std::uint64_t>(a) << 32) | b][down ? 1 : 0];
        }
    }
    WeldedEdges edges;
    for (const auto& [edge, count] : uses) {
        edges.open += (count[0] + count[1]) % 2;
        edges.misoriented += count[0] != count[1];
    }
    return edges;
}

ForwardFootprint forward_footprint(const SceneDescription& scene) {
    const RepetitiveConfig& tiling = scene.repetitive();
    // set_repetitive takes both sizes positive or both 0
    if (tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f) return {tiling.scene_x_size, tiling.scene_y_size};
    return {scene.sensor().ortho_width, scene.sensor().ortho_height};
}

std::int64_t tile_crossings_needed(const RepetitiveConfig& tiling, double height, core::Vec3 direction) {
    if (!core::tiles_periodically(tiling) || !(height > 0.0)) return 0;
    const double dz = std::fabs(static_cast<double>(direction.z));
    constexpr double kMost = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
    const double components[2] = {direction.x, direction.y};
    const double sizes[2] = {tiling.scene_x_size, tiling.scene_y_size};
    double needed = 0.0;
    for (int axis = 0; axis < 2; ++axis) {
        if (!(std::fabs(components[axis]) > core::kParallelToWall)) continue;
        if (!(dz > 0.0)) return std::numeric_limits<std::int64_t>::max();
        const double walls = height * std::fabs(components[axis]) / dz / sizes[axis];
        // a path spanning w tile widths crosses at most ceil(w) walls; the 1e-6 keeps a whole w that
        // rounding lifted from counting one more
        needed += std::min(kMost, std::ceil(walls * (1.0 - 1e-6)));
    }
    return static_cast<std::int64_t>(needed);
}

OriginDistance origin_distance(const SceneDescription& scene, double limit) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    // per mesh: its box and the median size of its triangles (0 without a triangle of positive area)
    std::vector<std::array<float, 6>> boxes(meshes.size());
    std::vector<double> sizes(meshes.size(), 0.0);
    std::vector<double> scratch;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        boxes[m] = mesh_box(meshes[m]);
        scratch.clear();
        for (const auto& t : meshes[m].triangles) {
            const auto& p = meshes[m].vertices[static_cast<std::size_t>(t[0])];
            const auto& q = meshes[m].vertices[static_cast<std::size_t>(t[1])];
            const auto& r = meshes[m].vertices[static_cast<std::size_t>(t[2])];
            const double e1[3] = {double(q[0]) - p[0], double(q[1]) - p[1], double(q[2]) - p[2]};
            const double e2[3] = {double(r[0]) - p[0], double(r[1]) - p[1], double(r[2]) - p[2]};
            const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double twice_area = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            if (twice_area > 0.0 && std::isfinite(twice_area)) scratch.push_back(std::sqrt(twice_area));
        }
        if (scratch.empty()) continue;
        const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
        std::nth_element(scratch.begin(), middle, scratch.end());
        sizes[m] = *middle;
    }
    // per instance: its largest |world coordinate|, its own extent and its triangles' size
    struct Placed {
        std::int64_t index;
        std::size_t mesh;
        double coordinate;
        double extent;
        double size;
    };
    std::vector<Placed> placed;
    const auto visit = [&](std::int64_t index, std::size_t m, const float* x) {
        if (m >= meshes.size() || !(sizes[m] > 0.0)) return;
        const double scale = std::cbrt(std::fabs(linear_determinant(x)));
        if (!(scale > 0.0) || !std::isfinite(scale)) return;
        double coordinate = 0.0, extent = 0.0;
        for (int a = 0; a < 3; ++a) {
            double low = x[4 * a + 3], high = x[4 * a + 3];
            for (int c = 0; c < 3; ++c) {
                const double u = static_cast<double>(x[4 * a + c]) * boxes[m][c];
                const double v = static_cast<double>(x[4 * a + c]) * boxes[m][3 + c];
                low += std::min(u, v);
                high += std::max(u, v);
            }
            coordinate = std::max({coordinate, std::fabs(low), std::fabs(high)});
            extent = std::max(extent, high - low);
        }
        if (!std::isfinite(coordinate) || coordinate > std::numeric_limits<float>::max()) return;
        placed.push_back({index, m, coordinate, extent, sizes[m] * scale});
    };
    if (scene.instances().empty()) {
        const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        for (std::size_t m = 0; m < meshes.size(); ++m) visit(-1, m, identity);
    } else {
        for (std::size_t k = 0; k < scene.instances().size(); ++k) {
            const MeshInstance& instance = scene.instances()[k];
            visit(static_cast<std::int64_t>(k), static_cast<std::size_t>(instance.mesh_id), instance.transform);
        }
    }
    const auto float_step = [](double coordinate) {
        const float at = static_cast<float>(coordinate);
        return static_cast<double>(std::nextafter(at, HUGE_VALF)) - static_cast<double>(at);
    };
    const auto offset_at = [&](double coordinate) {
        return coordinate < 1.0 / 32.0 ? 1.0 / 65536.0 : 256.0 * float_step(coordinate);
    };
    OriginDistance result;
    for (const Placed& p : placed) {
        const double ratio = offset_at(p.coordinate) / p.size;
        // triangles too small even at the coordinates of their own object's size are too small anywhere,
        // which no local origin mends
        if (!(ratio > limit) || offset_at(p.extent) / p.size > limit) continue;
        ++result.beyond;
        if (ratio > result.ratio) {
            result = {p.index,           static_cast<std::int64_t>(p.mesh), result.beyond, p.coordinate,
                      float_step(p.coordinate), offset_at(p.coordinate), p.size, ratio};
        }
    }
    return result;
}

std::uint64_t zero_area_triangle_count(const HostMesh& mesh) {
    std::uint64_t count = 0;
    for (const auto& t : mesh.triangles) {
        const auto at = [&](int k) -> const std::array<float, 3>& { return mesh.vertices[static_cast<std::size_t>(t[k])]; };
        count += spans_no_area(at(0), at(1), at(2)) ? 1 : 0;
    }
    return count;
}

bool closed_mesh(const HostMesh& mesh) { return !mesh.triangles.empty() && welded_edges(mesh).open == 0; }

namespace {

using Point = std::array<double, 3>;

// A closed boundary mesh as the overlap test reads it: its box and points just inside it, in object space.
struct BoundaryVolume {
    bool closed = false;
    std::array<double, 6> box{};  // lower x, y, z, upper x, y, z
    std::vector<Point> inner_points;
};

// At most this many points per mesh stand for its volume: one just inside each of that many triangles.
constexpr std::size_t kInnerPointsPerMesh = 256;

BoundaryVolume boundary_volume(const HostMesh& mesh) {
    BoundaryVolume volume;
    if (welded_edges(mesh).open != 0) return volume;
    const double volume6 = signed_volume6(mesh);
    if (volume6 == 0.0 || !std::isfinite(volume6)) return volume;
    volume.closed = true;
    const std::array<float, 6> box = mesh_box(mesh);
    std::copy(box.begin(), box.end(), volume.box.begin());
    const double diagonal = std::hypot(volume.box[3] - volume.box[0], volume.box[4] - volume.box[1],
                                       volume.box[5] - volume.box[2]);
    // the faces point out of the volume when its signed volume is positive
    const double inward = (volume6 > 0.0 ? -1.0 : 1.0) * 1e-4 * diagonal;
    const std::size_t n = mesh.triangles.size();
    const std::size_t stride = std::max<std::size_t>(1, n / kInnerPointsPerMesh);
    for (std::size_t i = 0; i < n; i += stride) {
        Point p[3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(mesh.triangles[i][k])];
            p[k] = {v[0], v[1], v[2]};
        }
        const Point e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const Point e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const Point normal{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double length = std::hypot(normal[0], normal[1], normal[2]);
        if (!(length > 0.0)) continue;
        Point inner;
        for (int c = 0; c < 3; ++c) inner[c] = (p[0][c] + p[1][c] + p[2][c]) / 3.0 + inward * normal[c] / length;
        volume.inner_points.push_back(inner);
    }
    return volume;
}

Point to_world(const float m[12], const Point& p) {
    Point out;
    for (int r = 0; r < 3; ++r) {
        out[r] = static_cast<double>(m[4 * r]) * p[0] + static_cast<double>(m[4 * r + 1]) * p[1] +
                 static_cast<double>(m[4 * r + 2]) * p[2] + m[4 * r + 3];
    }
    return out;
}

// The object-space point of a world point under an invertible transform.
Point to_object(const float m[12], const Point& world) {
    float cof[9];
    transform_cofactor(m, cof);
    const double det = linear_determinant(m);
    const Point d{world[0] - m[3], world[1] - m[7], world[2] - m[11]};
    // the inverse of the linear part is the transposed cofactor matrix over the determinant
    Point out;
    for (int c = 0; c < 3; ++c) {
        out[c] = (static_cast<double>(cof[c]) * d[0] + static_cast<double>(cof[3 + c]) * d[1] +
                  static_cast<double>(cof[6 + c]) * d[2]) / det;
    }
    return out;
}

// The winding number of a closed mesh around p (object space): the solid angle its triangles span seen from
// p over 4 pi, +-1 inside and 0 outside.
double winding_number(const HostMesh& mesh, const Point& p) {
    double sum = 0.0;
    for (const auto& t : mesh.triangles) {
        Point v[3];
        double length[3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& q = mesh.vertices[static_cast<std::size_t>(t[k])];
            v[k] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            length[k] = std::hypot(v[k][0], v[k][1], v[k][2]);
        }
        const auto dot = [](const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        const double triple = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) -
                              v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                              v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
        const double below = length[0] * length[1] * length[2] + dot(v[0], v[1]) * length[2] +
                             dot(v[0], v[2]) * length[1] + dot(v[1], v[2]) * length[0];
        sum += 2.0 * std::atan2(triple, below);
    }
    return sum / (4.0 * 3.14159265358979323846);
}

bool inside_box(const std::array<double, 6>& box, const Point& p) {
    for (int c = 0; c < 3; ++c) {
        if (!(p[c] > box[c] && p[c] < box[c + 3])) return false;
    }
    return true;
}

// Whether a point just inside instance `a`'s boundary lies inside instance `b`'s.
bool reaches_into(const SceneDescription& scene, const std::vector<BoundaryVolume>& volumes, const MeshInstance& a,
                  const MeshInstance& b) {
    const BoundaryVolume& from = volumes[static_cast<std::size_t>(a.mesh_id)];
    const BoundaryVolume& into = volumes[static_cast<std::size_t>(b.mesh_id)];
    const HostMesh& mesh = scene.meshes()[static_cast<std::size_t>(b.mesh_id)];
    for (const Point& p : from.inner_points) {
        const Point q = to_object(b.transform, to_world(a.transform, p));
        if (inside_box(into.box, q) && std::fabs(winding_number(mesh, q)) > 0.5) return true;
    }
    return false;
}

}  // namespace

MediumBoundaryOverlap find_medium_boundary_overlap(const SceneDescription& scene) {
    MediumBoundaryOverlap overlap;
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    if (scene.num_optical_turbid_media() == 0) return overlap;
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<MeshInstance>& instances = scene.instances();
    const auto medium_of = [&](const MeshInstance& instance) {
        const std::int32_t id = meshes[static_cast<std::size_t>(instance.mesh_id)].material_id;
        return id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() ? medium_ids[static_cast<std::size_t>(id)]
                                                                            : -1;
    };
    std::vector<BoundaryVolume> volumes(meshes.size());
    std::vector<char> seen(meshes.size(), 0);
    struct Placed {
        std::int32_t instance;
        std::int32_t medium;
        std::array<double, 6> box;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const MeshInstance& instance = instances[i];
        const std::int32_t medium = medium_of(instance);
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        if (medium < 0 || linear_determinant(instance.transform) == 0.0) continue;
        if (!seen[m]) {
            volumes[m] = boundary_volume(meshes[m]);
            seen[m] = 1;
        }
        if (!volumes[m].closed) continue;
        placed.push_back({static_cast<std::int32_t>(i), medium, world_box(volumes[m].box, instance.transform)});
    }
    // by medium, then by lower x: the instances whose boxes overlap that of one follow it
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.medium != b.medium ? a.medium < b.medium : a.box[0] < b.box[0];
    });
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = i + 1; j < placed.size() && placed[j].medium == placed[i].medium &&
                                    placed[j].box[0] < placed[i].box[3];
             ++j) {
            const Placed& a = placed[i];
            const Placed& b = placed[j];
            if (!(b.box[1] < a.box[4] && a.box[1] < b.box[4] && b.box[2] < a.box[5] && a.box[2] < b.box[5])) continue;
            const MeshInstance& ia = instances[static_cast<std::size_t>(a.instance)];
            const MeshInstance& ib = instances[static_cast<std::size_t>(b.instance)];
            if (reaches_into(scene, volumes, ia, ib) || reaches_into(scene, volumes, ib, ia)) {
                overlap.medium = a.medium;
                overlap.first = std::min(a.instance, b.instance);
                overlap.second = std::max(a.instance, b.instance);
                return overlap;
            }
        }
    }
    return overlap;
}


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

}  // namespace

std::vector<std::int32_t> first_coincident_copies(const std::vector<MeshInstance>& instances) {
    std::vector<std::int32_t> first(instances.size());
    const auto same = [&](std::size_t a, std::size_t b) {
        if (instances[a].mesh_id != instances[b].mesh_id) return false;
        for (int k = 0; k < 12; ++k) {
            if (coordinate_key(instances[a].transform[k]) != coordinate_key(instances[b].transform[k])) return false;
        }
        return true;
    };
    struct Entry {
        std::uint64_t hash;
        std::uint32_t instance;
    };
    std::vector<Entry> entries(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        std::uint64_t hash = static_cast<std::uint32_t>(instances[i].mesh_id);
        for (const float value : instances[i].transform) hash = mix(hash, coordinate_key(value));
        entries[i] = {hash, static_cast<std::uint32_t>(i)};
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

CoincidentGeometry find_coincident_geometry(const SceneDescription& scene) {
    CoincidentGeometry found;
    const std::vector<MeshInstance>& instances = scene.instances();
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<std::int32_t> first = first_coincident_copies(instances);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (first[i] == static_cast<std::int32_t>(i)) continue;
        if (found.copies++ == 0) {
            found.copy_of = first[i];
            found.copy = static_cast<std::int32_t>(i);
        }
    }
    // the traced placements: (instance, transform), each mesh at the identity without instances
    static const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    struct Placement {
        std::int64_t instance;
        std::int32_t mesh;
        const float* transform;
    };
    std::vector<Placement> placements;
    std::uint64_t triangle_count = 0;
    if (instances.empty()) {
        for (std::size_t m = 0; m < meshes.size(); ++m) placements.push_back({-1, static_cast<std::int32_t>(m), kIdentity});
    } else {
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (first[i] == static_cast<std::int32_t>(i)) {
                placements.push_back({static_cast<std::int64_t>(i), instances[i].mesh_id, instances[i].transform});
            }
        }
    }
    std::array<double, 6> extent{INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
    std::vector<std::array<float, 6>> mesh_boxes;  // one pass per mesh, not per placement
    mesh_boxes.reserve(meshes.size());
    for (const HostMesh& mesh : meshes) mesh_boxes.push_back(mesh_box(mesh));
    for (const Placement& p : placements) {
        const HostMesh& mesh = meshes[static_cast<std::size_t>(p.mesh)];
        triangle_count += mesh.triangles.size();
        const std::array<float, 6> box = world_box(mesh_boxes[static_cast<std::size_t>(p.mesh)], p.transform);
        for (int a = 0; a < 3; ++a) {
            extent[a] = std::min(extent[a], static_cast<double>(box[a]));
            extent[3 + a] = std::max(extent[3 + a], static_cast<double>(box[3 + a]));
        }
    }
    constexpr std::uint64_t kMostTriangles = std::uint64_t{1} << 22;  // 64 MB of hashes at most
    if (triangle_count == 0 || triangle_count > kMostTriangles) return found;
    const double size = std::max({extent[3] - extent[0], extent[4] - extent[1], extent[5] - extent[2]});
    if (!(size > 0.0) || !std::isfinite(size)) return found;
    const double step = std::ldexp(size, -20);
    using Corner = std::array<std::int64_t, 3>;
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
            for (int a = 0; a < 3; ++a) key[k][a] = std::llround((world[a] - extent[a]) / step);
        }
        std::sort(key.begin(), key.end());
        return key;
    };
    for (std::uint32_t p = 0; p < placements.size(); ++p) {
        const HostMesh& mesh = meshes[static_cast<std::size_t>(placements[p].mesh)];
        for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
            const auto& tri = mesh.triangles[t];
            const auto at = [&](int k) -> const std::array<float, 3>& { return mesh.vertices[static_cast<std::size_t>(tri[k])]; };
            if (spans_no_area(at(0), at(1), at(2))) continue;
            const Key key = key_of(p, t);
            std::uint64_t hash = 0;
            for (const Corner& corner : key) {
                for (const std::int64_t c : corner) hash = mix(hash, static_cast<std::uint64_t>(c));
            }
            entries.push_back({hash, p, t});
        }
    }
    // equal hashes side by side, each run in creation order; the keys tell a true match from a collision
    sort_by_hash(entries, [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash
                                : (a.placement != b.placement ? a.placement < b.placement : a.triangle < b.triangle);
    });
    for (std::size_t run = 0; run < entries.size();) {
        std::size_t end = run + 1;
        while (end < entries.size() && entries[end].hash == entries[run].hash) ++end;
        for (std::size_t k = run + 1; k < end; ++k) {
            const Key key = key_of(entries[k].placement, entries[k].triangle);
            for (std::size_t j = run; j < k; ++j) {
                if (key_of(entries[j].placement, entries[j].triangle) != key) continue;
                const Entry& a = entries[j];
                const Entry& b = entries[k];
                const bool earlier = found.triangles == 0 ||
                                     std::make_pair(placements[b.placement].instance, std::int64_t{b.triangle}) <
                                         std::make_pair(found.triangle[0], found.triangle[1]);
                if (earlier) {
                    found.triangle_of = {placements[a.placement].instance, a.triangle};
                    found.triangle = {placements[b.placement].instance, b.triangle};
                }
                ++found.triangles;
                break;
            }
        }
        run = end;
    }
    return found;
}

}  // namespace vorn::backend
