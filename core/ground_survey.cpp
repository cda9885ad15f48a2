#include "core/ground_survey.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/ground_cover.h"
#include "core/ground_groups.h"
#include "core/ground_sheets.h"
#include "core/union_find.h"

namespace vorn::backend {

namespace {

// Whether a plan box lies inside the area, ends within 1e-5 of the size past an edge counting as on it.
bool box_inside(const PlanBox& box, const double origin[2], const double size[2]) {
    for (int a = 0; a < 2; ++a) {
        const double slack = 1e-5 * size[a];
        if (box.lo[a] < origin[a] - slack || box.hi[a] > origin[a] + size[a] + slack) return false;
    }
    return true;
}

bool box_spans(const PlanBox& box, const double size[2]) {
    for (int a = 0; a < 2; ++a) {
        if (!(box.hi[a] - box.lo[a] >= size[a] - 1e-5 * size[a])) return false;
    }
    return true;
}

PlanBox box_of(const SurveyInput& input, const std::vector<std::size_t>& instances) {
    PlanBox box;
    for (const std::size_t i : instances) {
        const auto m = static_cast<std::size_t>(input.instances[i].mesh_id);
        extend(box, instance_plan_box(input.meshes[m], input.mesh_survey(m), input.instances[i].transform));
    }
    return box;
}

// Tiled: the ground's cover of the tile; without a ground, of the group of candidates that spans the tile and
// covers most of it, a ground placed beside it (of groups that cover as much, the one of the first sheet,
// however the groups were joined).
void cover_tile(const SurveyInput& input, const SheetTable& sheets, UnionFind& groups, const std::vector<double>& group_inside,
                double covered, GroundSurvey& survey) {
    const double area = survey.area_size[0] * survey.area_size[1];
    GroundCover& cover = survey.cover;
    if (!(area > 0.0)) return;  // nothing seen from above
    if (!survey.ground.empty()) {
        cover.instances = survey.ground;
        cover.box = box_of(input, cover.instances);
        cover.covered = std::min(1.0, covered / area);
        cover.spans = box_spans(cover.box, survey.area_size);
        return;
    }
    std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> members;  // per group, its root and instances
    std::unordered_map<std::uint32_t, std::size_t> group_of;                   // root: entry of members
    for (std::uint32_t e = 0; e < sheets.entries.size(); ++e) {
        if (!sheets.entries[e].candidate) continue;
        const std::uint32_t root = groups.root(e);
        const auto [at, added] = group_of.try_emplace(root, members.size());
        if (added) members.push_back({root, {}});
        members[at->second].second.push_back(sheets.entries[e].instance);
    }
    for (auto& [root, instances] : members) {
        std::sort(instances.begin(), instances.end());
        instances.erase(std::unique(instances.begin(), instances.end()), instances.end());
        const double share = std::min(1.0, group_inside[root] / area);
        if (!(share > cover.covered) && !cover.instances.empty()) continue;
        const PlanBox box = box_of(input, instances);
        if (!box_spans(box, survey.area_size)) continue;
        cover = GroundCover{instances, box, share, true};
    }
}

// An instance is the ground when ground sheets hold at least half of its projected area. Tiled, a mesh's sheet
// too small to judge alone is ground where most of its mesh's candidates are; untiled every sheet is judged on
// its own instance's cells, and only the instances with a ground sheet are looked at.
void decide(GroundScene& scene, SheetTable& sheets, UnionFind& groups, const std::vector<double>& group_inside,
            GroundSurvey& survey) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<double, 2>> shares;  // ground, candidate area
    std::vector<char> class_ground(scene.input.meshes.size(), 0);
    std::vector<std::uint32_t> looked_at;
    for (const SheetEntry& e : sheets.entries) {
        if (e.ground) looked_at.push_back(e.instance);
        if (!scene.tiled || !e.candidate) continue;
        const auto mesh = static_cast<std::uint32_t>(scene.input.instances[e.instance].mesh_id);
        std::array<double, 2>& share = shares[{mesh, e.sheet}];
        share[0] += e.ground ? e.area : 0.0;
        share[1] += e.area;
    }
    const auto mesh_ground = [&](std::uint32_t mesh, std::uint32_t sheet) {
        const auto at = shares.find({mesh, sheet});
        return at != shares.end() && at->second[0] > 0.0 && at->second[0] >= 0.5 * at->second[1];
    };
    for (const auto& [key, share] : shares) {
        if (!mesh_ground(key.first, key.second) || class_ground[key.first]) continue;
        class_ground[key.first] = 1;
        const auto [first, last] = scene.placements(key.first);
        looked_at.insert(looked_at.end(), first, last);
    }
    std::sort(looked_at.begin(), looked_at.end());
    looked_at.erase(std::unique(looked_at.begin(), looked_at.end()), looked_at.end());
    double covered = 0.0;
    for (const std::uint32_t k : looked_at) {
        const Placed p = scene.place(k);
        const std::uint32_t count = p.survey->sheets;
        const bool by_class = class_ground[p.mesh] != 0;
        const double cell_area = by_class ? sheets.own_cell_area(k) : 0.0;
        double total = 0.0, ground = 0.0, inside = 0.0;
        for (std::uint32_t s = 0; s < count; ++s) {
            const double area = sheets.sheet_area(p, s);
            total += area;
            const std::int32_t at = sheets.find(k, s);
            const bool small = at < 0 ? area < 4.0 * cell_area : sheets.entries[static_cast<std::size_t>(at)].small;
            const bool sheet_ground = (at >= 0 && sheets.entries[static_cast<std::size_t>(at)].ground) ||
                                      (by_class && small && mesh_ground(p.mesh, s));
            if (!sheet_ground) continue;
            ground += area;
            if (scene.tiled) inside += sheets.seen_inside(p, s);
        }
        if (!(total > 0.0 && ground >= 0.5 * total)) continue;
        survey.solid[p.instance] = 1;
        survey.ground.push_back(p.instance);
        covered += inside;
    }
    if (scene.tiled) cover_tile(scene.input, sheets, groups, group_inside, covered, survey);
}

// Casts the raster of the scene: again only under what moved where the raster was cast for the same basis.
void cast_survey_raster(GroundScene& scene, GroundRaster& raster, const std::vector<TracedMove>* moved);

}  // namespace

GroundSurvey survey_ground(const SurveyInput& input, GroundRaster& raster, const std::vector<TracedMove>* moved) {
    GroundScene scene(input, raster.placed);
    GroundSurvey survey;
    if (scene.tiled) {
        survey.area_size[0] = scene.tile[0];
        survey.area_size[1] = scene.tile[1];
    }
    // a raster left part-way by a failure is cast anew by the next survey
    try {
        cast_survey_raster(scene, raster, moved);
    } catch (...) {
        raster.clear();
        raster.placed = PlacedSet{};
        throw;
    }
    survey.solid = raster.placed.solid;
    const bool tile_judged = !scene.tiled || (scene.tile[0] * scene.tile[1] > 0.0 && std::isfinite(scene.tile[0] * scene.tile[1]));
    if (scene.placed.empty() || !tile_judged) return survey;
    SheetTable sheets(scene, raster);
    sheets.score();
    UnionFind groups;
    join_sheets(scene, raster, sheets, groups);
    std::vector<double> group_inside;
    judge_groups(scene, sheets, groups, group_inside);
    decide(scene, sheets, groups, group_inside, survey);
    return survey;
}

namespace {

void cast_survey_raster(GroundScene& scene, GroundRaster& raster, const std::vector<TracedMove>* moved) {
    const SurveyInput& input = scene.input;
    if (moved != nullptr && !raster.blocks.empty() && raster.basis == raster_basis(scene)) {
        std::vector<std::pair<std::size_t, MeshInstance>> before;
        before.reserve(moved->size());
        for (const TracedMove& move : *moved) {
            MeshInstance was = input.instances[move.instance];
            std::copy(move.transform, move.transform + 12, was.transform);
            before.emplace_back(move.instance, was);
        }
        if (scene.follow_moves(before)) {
            std::vector<CellRange> cast;
            move_raster_lines(scene, raster, before, cast);
            cast_raster(scene, raster, cast, false);
            return;
        }
    }
    scene.scan();
    lay_out_raster(scene, raster);
    cast_raster(scene, raster, {}, true);
}

}  // namespace

GroundCover instance_cover(const SurveyInput& input, const GroundSurvey& survey, std::size_t instance) {
    GroundCover cover;
    const MeshInstance& placed = input.instances[instance];
    const auto m = static_cast<std::size_t>(placed.mesh_id);
    const HostMesh& mesh = input.meshes[m];
    const MeshSurvey& sheets = input.mesh_survey(m);
    cover.instances = {instance};
    cover.box = instance_plan_box(mesh, sheets, placed.transform);
    const double hi[2] = {survey.area_origin[0] + survey.area_size[0], survey.area_origin[1] + survey.area_size[1]};
    const double area = survey.area_size[0] * survey.area_size[1];
    if (!(area > 0.0) || !(cover.box.lo[0] <= cover.box.hi[0])) return cover;
    double inside = 0.0;
    if (box_inside(cover.box, survey.area_origin, survey.area_size)) {
        for (const double a : sheet_plan_areas(mesh, sheets, plan_normal(placed.transform))) inside += a;
    } else {
        for (std::uint32_t s = 0; s < sheets.sheets; ++s) {
            inside += sheet_area_inside(mesh, sheets, placed.transform, s, survey.area_origin, hi);
        }
    }
    if (sheets.closed) inside *= 0.5;  // seen from above, its top and bottom cover one place
    cover.covered = std::min(1.0, inside / area);
    cover.spans = box_spans(cover.box, survey.area_size);
    return cover;
}

}  // namespace vorn::backend
