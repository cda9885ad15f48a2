#version 460
// Forward photons of the flux (field_mode 0) and radiation-field (field_mode 1) workflows: an invocation
// traces the photons photon_offset + x + k n (n invocations in x, 64 per workgroup) in band y (one band
// per workgroup row). Specialisation constant 0 selects the path through optical turbid media. The steps
// are the twins of core/forward_photon.h; this program writes their loop, the ray query and the tallies,
// whose flux record and escape are the twins of core/forward_tallies.h (forward_tallies.glsl).
#extension GL_EXT_control_flow_attributes : require
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint kMediaPath = 0u;

#include "forward_flux_bindings.glsl"
#define VORN_MATERIALS_BINDING VORN_FLUX_BINDING_VornMaterials
#define VORN_SPECTRAL_TABLE_BINDING VORN_FLUX_BINDING_VornSpectralTable
#define VORN_LAYER_HEIGHTS_BINDING VORN_FLUX_BINDING_VornLayerHeights
#define VORN_OPTICAL_MEDIA_BINDING VORN_FLUX_BINDING_VornOpticalMedia
#define VORN_MATERIAL_MEDIUM_IDS_BINDING VORN_FLUX_BINDING_VornMaterialMediumIds
#include "fixed_point.glsl"
#include "forward_photon.glsl"

layout(set = 0, binding = VORN_STRUCTURE_BINDING) uniform accelerationStructureEXT scene_structure;

// Object-space vertex normals (w 0), triangles (three vertex indices local to the mesh, then 0), mesh
// ranges (first vertex, first normal, first triangle, material id), instances.
layout(std430, binding = VORN_FLUX_BINDING_NormalRecords) readonly buffer NormalRecords { vec4 normal_records[]; };
layout(std430, binding = VORN_FLUX_BINDING_TriangleRecords) readonly buffer TriangleRecords { uvec4 triangle_records[]; };
layout(std430, binding = VORN_FLUX_BINDING_MeshRanges) readonly buffer MeshRanges { ivec4 mesh_ranges[]; };
struct InstanceRecord {
    vec4 normal_rows[3];  // rows of the instance normal matrix, w 0
    int mesh_id;
    uint zero[3];
};
layout(std430, binding = VORN_FLUX_BINDING_InstanceRecords) readonly buffer InstanceRecords { InstanceRecord instance_records[]; };
layout(std430, binding = VORN_FLUX_BINDING_Placements) readonly buffer Placements { Placement placements[]; };

// Fixed-point tallies (two words each).
layout(std430, binding = VORN_FLUX_BINDING_DownwellingTally) buffer DownwellingTally { uint downwelling_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_UpwellingTally) buffer UpwellingTally { uint upwelling_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_DownwellingDirectTally) buffer DownwellingDirectTally { uint downwelling_direct_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_DownwellingDiffuseTally) buffer DownwellingDiffuseTally { uint downwelling_diffuse_tally[]; };

// 192 bytes.
struct ForwardFluxParams {
    uint batch_photons;
    int bands;
    int nx;
    int ny;
    uint photon_offset;
    int max_depth;
    int rr_depth;
    int max_bounces;  // 0: every event is recorded
    float extent_x;
    float extent_y;
    float plane_height;
    float photon_area;
    vec3 sun_direction;
    uint zero0;
    vec3 parametric_sun_direction;
    uint zero1;
    float tile_x;
    float tile_y;
    float scene_max_z;
    float num_repetitions;
    int sun_spectral_offset;
    int sky_spectral_offset;
    int parametric_sky_offset;
    uint decompose;
    float prob_sun;
    uint zero2;
    float tallied_incident;
    uint zero3;
    uint field_mode;
    int layer_count;
    int terrain_instance_id;
    uint per_leaf;
    int total_triangles;
    int directional_sky_slot;  // directional sky offset + 1, 0 when absent
    int num_media;
    int num_material_medium_ids;
    vec3 bounds_min;
    uint zero4;
    vec3 bounds_max;
    uint zero5;
};
layout(std430, binding = VORN_FLUX_BINDING_Params) readonly buffer Params { ForwardFluxParams params; };

layout(std430, binding = VORN_FLUX_BINDING_GridTally) buffer GridTally { uint grid_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_LeafTally) buffer LeafTally { uint leaf_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_TerrainTally) buffer TerrainTally { uint terrain_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_FirstPrimitive) readonly buffer FirstPrimitive { int first_primitive[]; };
// Object-space vertices (w 1).
layout(std430, binding = VORN_FLUX_BINDING_VertexRecords) readonly buffer VertexRecords { vec4 vertex_records[]; };
layout(std430, binding = VORN_FLUX_BINDING_EscapedTally) buffer EscapedTally { uint escaped_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_IncidentTally) buffer IncidentTally { uint incident_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_GridDirectTally) buffer GridDirectTally { uint grid_direct_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_GridDiffuseTally) buffer GridDiffuseTally { uint grid_diffuse_tally[]; };
// Per band, the power of two by which every contribution is multiplied before it is added in units of
// 2^-32: the call's tally unit (vorn::vulkan::forward_tally_scale), which the host divides back out.
layout(std430, binding = VORN_FLUX_BINDING_TallyScales) readonly buffer TallyScales { float tally_scale[]; };
// For the warnings: the power of the paths max_depth ended, and (radiation field) the power that met the
// terrain instance from below.
layout(std430, binding = VORN_FLUX_BINDING_DepthLimitedTally) buffer DepthLimitedTally { uint depth_limited_tally[]; };
layout(std430, binding = VORN_FLUX_BINDING_TerrainBelowTally) buffer TerrainBelowTally { uint terrain_below_tally[]; };

// The ray query of the shared steps: the closest hit with its normals, material and primitive ids, as
// the CPU scene reports it (set_instanced_hit_normals): the front of a face is its winding's side, and a
// photon scatters about the face's own normal (surface_normal).
HitRecord closest_hit(vec3 origin, vec3 direction, float t_near, float t_far) {
    HitRecord record = hit_record();
    record.t = t_far;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene_structure, gl_RayFlagsOpaqueEXT, 0xFF, origin, t_near, direction, t_far);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return record;
    record.hit = true;
    record.t = rayQueryGetIntersectionTEXT(query, true);
    record.position = origin + record.t * direction;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const ivec4 range = mesh_ranges[instance_records[instance].mesh_id];
    // the structure holds the mesh's triangles in its own order; the table names the mesh's triangle
    const int primitive = int(triangle_records[range.z + rayQueryGetIntersectionPrimitiveIndexEXT(query, true)].w);
    record.instance_id = instance;
    record.primitive_id = primitive;
    record.global_primitive_id = first_primitive[instance] + primitive;
    record.material_id = range.w;
    const uvec4 corners = triangle_records[range.z + primitive];
    const vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    set_instanced_hit_normals(record, placement_transform(placements[instance]),
                              vertex_records[range.x + corners.x].xyz, vertex_records[range.x + corners.y].xyz,
                              vertex_records[range.x + corners.z].xyz, true, normal_records[range.y + corners.x].xyz,
                              normal_records[range.y + corners.y].xyz, normal_records[range.y + corners.z].xyz,
                              barycentrics.x, barycentrics.y, direction);
    return record;
}

// The TransportScene of transport_steps.glsl (the media probe) over the parameter block's tables.
SceneTables scene_of_params() {
    const bool media = kMediaPath != 0u;
    return SceneTables(vorn_materials.length(), media ? params.num_media : 0,
                       media ? params.num_material_medium_ids : 0,
                       RepetitiveConfig(int(params.num_repetitions), params.tile_x, params.tile_y));
}

HitRecord transport_closest(vec3 origin, vec3 direction) {
    return closest_hit(origin, direction, kTransportNear, kTransportFar);
}
int transport_boundary_medium(int material_id) { return boundary_medium(scene_of_params(), material_id); }
int transport_medium_orientation(int medium) {
    return medium_at(scene_of_params(), medium) >= 0 ? vorn_optical_media[medium].orientation : 0;
}
int transport_media_count() { return scene_of_params().media_count; }
RepetitiveConfig transport_tiling() { return scene_of_params().tiling; }

// The tallies add at once, each into its row's buffer: the store of forward_tallies.glsl's tallies holds
// nothing, so no add can be dropped for want of room.
struct ForwardTallies {
    bool adds_at_once;
};

void add_tally(inout ForwardTallies tallies, int target, int index, float value);

#include "forward_tallies.glsl"

int band_of_invocation() { return int(gl_WorkGroupID.y); }

// Values in the call's tally unit of the band; the split of the downwelling, kept only when decomposed,
// takes nothing otherwise.
void add_tally(inout ForwardTallies tallies, int target, int index, float value) {
    if (!(value > 0.0)) return;
    if ((target == kTallyDownwellingDirect || target == kTallyDownwellingDiffuse) && params.decompose == 0u) return;
    if (target == kTallyMedium) {
        // the media's rows follow the triangles' in the leaf tally, kept by the flux and per-leaf fields
        if (params.field_mode != 0u && params.per_leaf == 0u) return;
        target = kTallyLeaf;
        index += params.total_triangles * params.bands;
    }
    const uvec2 words = fixed_point_words(value * tally_scale[band_of_invocation()]);
    VORN_ADD_TALLY_ROW(target, index, words)
}

// Absorbed energy of a cell (flux: column) into the grid, its direct or diffuse part and a leaf row.
void add_absorbed(inout ForwardTallies tallies, bool from_sun, int cell, int leaf_row, float value) {
    const int at = cell * params.bands + band_of_invocation();
    add_tally(tallies, kTallyGrid, at, value);
    add_tally(tallies, from_sun ? kTallyGridDirect : kTallyGridDiffuse, at, value);
    if (leaf_row >= 0) add_tally(tallies, kTallyLeaf, leaf_row * params.bands + band_of_invocation(), value);
}

// The flux tally's settings (the radiation field, field_mode 1, records no columns).
FluxTallyRun flux_run(ForwardLaunch launch) {
    return FluxTallyRun(params.bands, params.nx, params.ny, launch.source_extent_x / float(params.nx),
                        launch.source_extent_y / float(params.ny), params.max_bounces, true,
                        params.terrain_instance_id);
}

// A leaf row of the primitive tally, or -1.
int primitive_row(HitRecord hit) {
    const int p = hit.global_primitive_id;
    return hit.instance_id >= 0 && p >= 0 && p < params.total_triangles ? p : -1;
}

void on_emit(inout ForwardTallies tallies, ForwardPhoton photon) {
    if (params.tallied_incident > 0.0) {
        add_tally(tallies, kTallyIncident, band_of_invocation(), photon.power * photon.band_weights[0]);
    }
}

void on_surface(inout ForwardTallies tallies, ForwardLaunch launch, HitRecord hit, SurfaceMaterial material,
                ForwardPhoton photon, inout FluxColumns columns) {
    const int band = band_of_invocation();
    const FluxTallyRun run = flux_run(launch);
    const float a = absorbed_energy(material, launch.n_bands, band, hit.is_back_face, photon.band_weights[0],
                                    photon.power);
    const bool terrain = run.terrain_instance_id >= 0 && hit.instance_id == run.terrain_instance_id;
    int column = -1;
    if (params.field_mode == 0u) {
        column = flux_grid_column(hit.position, run.cell_width, run.cell_depth, run.nx, run.ny);
        flux_record(tallies, run, photon, column, columns);
    }
    // a ground is met from below only by light that came in under it
    if (terrain && hit.is_back_face && params.field_mode != 0u) {
        add_tally(tallies, kTallyTerrainBelow, band, photon.power * photon.band_weights[0]);
    }
    if (terrain) {
        add_tally(tallies, kTallyTerrain, band, a);
    } else if (params.field_mode != 0u) {
        const int cell = layered_grid_cell(hit.position, run.cell_width, run.cell_depth, run.nx, run.ny,
                                           params.layer_count);
        add_absorbed(tallies, photon.from_sun, cell, params.per_leaf != 0u ? primitive_row(hit) : -1, a);
    } else if (column >= 0) {
        add_absorbed(tallies, photon.from_sun, column, primitive_row(hit), a);
    }
}

void on_collision(inout ForwardTallies tallies, ForwardLaunch launch, MediumEvent event, CollisionOptics optics,
                  LeafCollision leaf, ForwardPhoton photon, inout FluxColumns columns) {
    const FluxTallyRun run = flux_run(launch);
    int cell;
    if (params.field_mode != 0u) {
        cell = layered_grid_cell(event.position, run.cell_width, run.cell_depth, run.nx, run.ny, params.layer_count);
    } else {
        cell = flux_grid_column(event.position, run.cell_width, run.cell_depth, run.nx, run.ny);
        flux_record(tallies, run, photon, cell, columns);
        if (cell < 0) return;
    }
    add_leaf_absorption(tallies, launch.n_bands, vorn_materials[optics.material], leaf, photon, cell, event.medium_id);
}

ForwardLaunch launch_of_params() {
    ForwardLaunch launch;
    launch.scene = scene_of_params();
    launch.source.sun_direction = params.sun_direction;
    launch.source.sun_spectral_offset = params.sun_spectral_offset;
    launch.source.sky = SkyConfig(params.sky_spectral_offset, params.directional_sky_slot - 1,
                                  params.parametric_sky_offset, params.parametric_sun_direction);
    launch.source.tiling = launch.scene.tiling;
    launch.source.box_min = params.bounds_min;
    launch.source.box_max = params.bounds_max;
    launch.source.measurement_plane_height = params.plane_height;
    launch.source_extent_x = float(params.nx) * (params.extent_x / float(params.nx));
    launch.source_extent_y = float(params.ny) * (params.extent_y / float(params.ny));
    launch.photon_area = params.photon_area;
    launch.prob_sun = params.prob_sun;
    launch.n_bands = params.bands;
    launch.first_band = band_of_invocation();
    launch.band_count = 1;
    launch.max_depth = params.max_depth;
    launch.rr_depth = params.rr_depth;
    return launch;
}

// The photon loop of core/forward_photon.h (trace_forward_photon) with this program's tallies, written so
// that each step (the media probe, the closest hit, the tallies) appears once. An invocation traces the
// photons x, x + n, x + 2n, ... of the batch (n invocations in the dispatch) in one loop over path steps:
// lanes run in SIMD groups on a CPU device, and a lane whose photon ends emits its next one instead of
// idling until the longest path among its neighbours ends. Each photon's random stream is its index's
// and the fixed-point tallies add in any order, so the tallies do not depend on n.
void main() {
    if (band_of_invocation() >= params.bands) return;
    const uint stride = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
    uint next = gl_GlobalInvocationID.x;
    const ForwardLaunch launch = launch_of_params();
    const SceneTables scene = launch.scene;
    const bool media = scene.media_count > 0;

    ForwardPhoton photon = empty_forward_photon();
    Pcg32 rng;
    ForwardTallies tallies = ForwardTallies(true);
    PhotonPath path;
    ActiveMediumList list;
    bool collect = false;
    FluxColumns columns;
    int depth = 0;
    bool alive = false;
    for (;;) {
        if (!alive) {
            if (next >= params.batch_photons) break;
            const uvec2 photon_index = uvec2(params.photon_offset + next, 0u);
            next += stride;
            photon = empty_forward_photon();
            if (!emit_photon(launch.source, photon_index, launch.source_extent_x, launch.source_extent_y,
                             launch.photon_area, launch.prob_sun, launch.first_band, launch.band_count, rng, photon)) {
                continue;
            }
            on_emit(tallies, photon);
            path = PhotonPath(photon.position, photon.direction, 0.0, 0, 0);
            list = empty_active_medium_list();
            collect = media;
            columns = FluxColumns(-1, 0);
            depth = 0;
            alive = true;
        }
        if (depth >= launch.max_depth) {
            add_tally(tallies, kTallyDepthLimited, band_of_invocation(), photon.power * photon.band_weights[0]);
            alive = false;
        } else {
            if (collect) {
                list = collect_enclosing_media(path.origin, path.direction);
                collect = false;
            }
            const HitRecord hit = closest_hit(path.origin, path.direction, kTransportNear, kTransportFar);
            const MediumEvent event = media ? medium_event(scene, hit, path.origin, path.lead, path.direction, list,
                                                           path.reentries, rng)
                                            : surface_event(scene, hit, photon, path);
            if (event.kind == kMediumEventCollision) {
                const CollisionOptics optics = collision_optics(scene, event.medium_id);
                alive = optics.material >= 0;
                if (alive) {
                    const LeafCollision leaf = draw_leaf_collision(optics.medium, path.direction, rng);
                    on_collision(tallies, launch, event, optics, leaf, photon, columns);
                    alive = scatter_at_leaf(vorn_materials[optics.material], leaf, event.position, launch.n_bands,
                                            photon.first_band, photon.band_count, depth, launch.rr_depth, rng,
                                            photon.band_weights, path.origin, path.direction);
                    path.lead = 0.0;
                    ++depth;
                }
            } else if (event.kind == kMediumEventPeriodicExit || event.kind == kMediumEventBoundary) {
                const int move = follow_transport_event(scene, event, media, list, path);
                alive = move != kPathEnded;
                collect = move == kPathReentered;
            } else if (event.kind == kMediumEventSurface) {
                const int material = material_at(scene, event.hit.material_id);
                alive = material >= 0;
                if (alive) {
                    on_surface(tallies, launch, event.hit, vorn_materials[material], photon, columns);
                    alive = scatter_at_surface(vorn_materials[material], event.hit, launch.n_bands,
                                               photon.first_band, photon.band_count, depth, launch.rr_depth, rng,
                                               photon.band_weights, path.origin, path.direction);
                    path.lead = 0.0;
                    ++depth;
                }
            } else {
                // the radiation field records no columns: only the escape
                flux_escape(tallies, flux_run(launch), photon, depth, columns);
                alive = false;
            }
        }
    }
}
