#pragma once
// The refusals of a scene description that tracers and build() run before they start (std::invalid_argument
// naming what to change): materials and skies store bare offsets into the spectral table that nothing
// compares with it when they are set, and a tracer that reads them without bounds (every device program)
// must know they fit. Shared by every backend; what they and the warnings measure is in scene_measurements.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/scene_description.h"
#include "core/scene_measurements.h"
#include "core/vec3.h"

namespace vorn::backend {

// The most bands the GPU backends' device programs carry along a path, and set_num_bands' refusal of more on
// those backends ({n}: the count asked for); the CPU takes any count its spectral table holds.
inline constexpr std::int32_t kDeviceMaxBands = 128;
inline constexpr char kDeviceBandLimitMessage[] =
    "num_bands={n} exceeds GPU limit of 128. Use spectral batching to simulate more bands.";

// What a build was making when it ran out of memory, for its MemoryError: "<backend>: build() of mesh 1
// of 2 (1996002 triangles, 1000000 vertices)"; a `mesh` past the meshes names the top-level structure
// ("... of the top-level structure over 3 instances"), kWholeBuild the scene ("... of 2 meshes (1996098
// triangles) in 3 instances"). `call` names the method that made it: "refit_ias()" for a refit's.
constexpr std::size_t kWholeBuild = static_cast<std::size_t>(-1);
std::string build_step_text(const SceneDescription& scene, const char* backend, std::size_t mesh,
                            const char* call = "build()");

// Throws std::invalid_argument "scene sky reads past the spectral table" when the sky an escaping ray
// evaluates (directional table, else parametric, else isotropic) needs values of bands 0 .. n_bands-1
// that the spectral table does not hold.
void require_scene_sky_in_table(const SceneDescription& scene, std::int32_t n_bands);

// The optics of the materials that instances (medium boundaries excepted) and media use, band by band
// for `n_bands` bands, where their spectra lie inside the table: every reflectance, transmittance and
// emissivity in [0, 1], a two-sided leaf's reflectance plus transmittance of each face at most 1 and, with
// `thermal` emission, where a two-sided leaf's emissivity is its front reflectance, emissivity plus
// reflectance plus transmittance at most 1. std::invalid_argument "material <m>, band <b>: ..." naming the
// values. With `thermal`, their emission temperatures (scalar_params[2..4]) from 0 to core::kMaxTemperature
// ("material <m>: scalar_params[<k>] = <T> is below 0 K, ..." or "... is above 10000 K, ..."). With
// `samples_lobes`, a two-sided leaf surface's sampling weights must sample each lobe its optics use.
void require_physical_optics(const SceneDescription& scene, std::int32_t n_bands, bool thermal,
                             bool samples_lobes = true);

// Every instance's material inside the material table, else std::invalid_argument "instance <i> uses
// material <m>, outside the <n> materials of the scene": an optical run would find no optics there, and its
// paths would end unseen. Material ids index other tables in the plant processes, so build() allows them.
void require_instance_materials(const SceneDescription& scene);

// What a backward image reads of the table, in this order: a band count of at least 1 (the argument
// rules' row); every instance's material inside the
// material table ("instance <i> uses material <m>, outside the <n> materials of the scene"); the image's
// bands against what feeds them (in thermal mode one wavelength per band: "wavelengths: ..."; in
// SIF-only mode per-primitive SIF spectra of the image's band count: "n_sif_bands: ..."); the spectra
// of those materials and of the media's leaf materials, a medium boundary excepted ("material <m> reads
// past the spectral table"; in thermal mode every material reads an emissivity per band); the sun's
// spectrum in optical mode when the sun shines ("sun spectrum reads past the spectral table"); the sky,
// except in SIF-only mode; then the optics (require_physical_optics). std::invalid_argument.
void require_backward_spectra(const SceneDescription& scene);

// What a forward photon run (fPAR/BRF, flux) reads of the table with `n_bands` bands and sun
// probability `prob_sun`, in this order: prob_sun (require_sun_probability); every instance's material
// (require_instance_materials); the spectra of the materials that instances and media point to: "material
// <m> reads past the spectral table"; when the sun is above the horizon, the sun
// spectrum if the sun can emit ("forward photon source: the sun spectrum lies outside the spectral
// table") and the sky if one is set and prob_sun < 1 (require_scene_sky_in_table); then the optics
// without thermal emission (require_physical_optics). std::invalid_argument.
void require_forward_spectra(const SceneDescription& scene, std::int32_t n_bands, float prob_sun);

// What a Turbid leaf path (a caller's or a resident run's) reads of the table, with `n_bands`, the run's band
// count, as the band stride of the material spectra: the optics of every surface an instance shows, medium
// boundaries excepted (surface_optics_spectral_extent from the material's offset), must lie inside the
// table, else std::invalid_argument "material <m> reads past the spectral table". Without a table, or at a
// negative offset, a material uses its scalar parameters and reads nothing.
void require_leaf_path_spectra(const SceneDescription& scene, std::int32_t n_bands);

// What build() refuses before it builds anything: a mesh that bounds an optical turbid medium and is not
// closed (an edge of the surface, its corners joined by position, borders an odd number of triangles),
// whose medium would leak through the hole; a closed one whose faces do not agree on which side is out (a
// triangle wound the other way from its neighbours), whose medium would lie on both sides of that face;
// a consistent one whose signed volume, after its instance's
// transform, contradicts the medium's orientation (1: faces point out of the medium, which is inside; -1:
// the reverse), else the medium would be taken as everything outside the mesh. std::invalid_argument
// naming the mesh and what to do.
void require_buildable_scene(const SceneDescription& scene);

// The sizes at which the tracers give the answer, every backend alike. Past kLargestSceneCoordinate the
// single-precision ray-triangle tests (Embree's, the devices') multiply three coordinates, which overflow
// float32 (past about 7e12 m). Below kSmallestSceneSpan a scene is not large against the fixed steps of the
// paths, which a float computation could take in proportion but these take in metres (a ray starts 1e-4 m
// off the surface it leaves and passes over what lies within 1e-4 m of its start, up to 5e-4 m at a tile
// wall): a hundred times the largest. Between the two a scene scaled by any factor gives the same
// irradiances, radiances and shares of the light.
inline constexpr double kLargestSceneCoordinate = 1e12;  // m
inline constexpr double kSmallestSceneSpan = 0.05;       // m, the largest side of the scene's box
// Refuses, as `call` ("build", "refit_ias", ...), a scene that reaches past kLargestSceneCoordinate ("build:
// instance 3 (mesh 1) reaches coordinate 1.5e+13 m, past 1e12 m: ..."), an instance whose transform's
// determinant passes the largest float32 (which the instanced tracers invert in single precision), or a scene
// that spans less than kSmallestSceneSpan ("build: the scene spans only 1.5e-06 m ..."), each naming the fix
// (other units, the scale in the vertices, a local origin); std::invalid_argument. The scene's instances,
// each mesh at the identity in a scene without instances.
void require_traceable_scale(const SceneDescription& scene, const char* call);

// The forward tracers draw a photon from the sun with probability `prob_sun`: "prob_sun must be a number"
// for NaN, "prob_sun must be in [0, 1]" outside. std::invalid_argument.
void require_sun_probability(float prob_sun);

// Layer boundaries of a forward grid, at least two of them (one layer), each within its row of the argument
// rules (an infinite boundary makes a layer of no finite depth), must rise strictly: decreasing or repeated
// heights put every absorption into one layer ("layer_heights must be strictly increasing").
// std::invalid_argument.
void require_rising_layer_heights(const std::vector<float>& layer_heights);

// forward_footprint of an fPAR/BRF or radiation-field run, refused when a side is not finite or below the
// smallest normal float (a grid cell of no size, a photon of no area): std::invalid_argument "the forward
// run's footprint is <x> x <y>: ..." naming the calls that give one.
ForwardFootprint require_forward_footprint(const SceneDescription& scene);

// The same for a flux run: std::invalid_argument "flux scene extent must be at least the minimum normalized
// float".
ForwardFootprint require_flux_footprint(const SceneDescription& scene);

// Refuses a forward photon run (fPAR/BRF, flux, radiation field) whose tiles cannot carry the sun's
// photons from their source, kSourceClearance above the measurement plane, down to `floor_z` (the
// scene's lowest point) when the sun emits with `prob_sun`. Sky photons come from every direction down
// to the horizon, which no count carries, so only the sun's direction is held to it.
// std::invalid_argument "num_repetitions (<n>) must be at least <m>: sun photons cross up to <m> tile
// walls on their way down to the ground". A count past a million is no count to ask for: a sun that needs
// one lies too close to the horizon for a tiled run, and the refusal says so and what to do instead ("the
// sun lies too close to the horizon for a tiled run: ..."); so do the checks below for their rays.
void require_forward_repetitions(const SceneDescription& scene, float floor_z, float prob_sun);

// Refuses a forward BRF run whose tiles cannot carry the rays that look from a scattering event at
// `floor_z` up to `top_z` along one of the `count` view directions (x, y, z each): a ray that ran out of
// walls would leave the scene through the surfaces ahead of it. "num_repetitions (<n>) must be at least
// <m>: BRF view rays cross up to <m> tile walls on their way up from the ground to the top of the
// scene", std::invalid_argument.
void require_brf_view_repetitions(const SceneDescription& scene, const float* directions, std::int32_t count,
                                  float floor_z, float top_z);

// Refuses a call whose sun rays (shadow rays from a surface or a leaf towards `sun`, a direction of any
// length) cannot climb through the tiles from `floor_z`, the scene's lowest point, to `top_z`, its top:
// a ray that runs out of crossings leaves the tile unblocked and counts its start as sunlit.
// std::invalid_argument "num_repetitions (<n>) must be at least <m>: sun rays cross up to <m> tile walls
// on their way up from the ground to the top of the scene". A sun at or below the horizon is held to
// nothing.
void require_sun_ray_repetitions(const SceneDescription& scene, core::Vec3 sun, float floor_z, float top_z);

// Refuses a backward image through `sensor` (the scene's own or a BRF view) whose tiles cannot carry
// an orthographic camera's rays looking down from `top_z` to `floor_z`, nor, in optical mode, the sun
// rays from `floor_z` up to `top_z` (require_sun_ray_repetitions): "num_repetitions (<n>) must be at
// least <m>: camera rays cross up to <m> tile walls on their way down to the ground". The rays of the
// other sensor types fan out to directions that no count carries and are not held to it.
// std::invalid_argument.
void require_backward_repetitions(const SceneDescription& scene, const SensorConfig& sensor, float floor_z,
                                  float top_z);

// A LiDAR run reads num_wavelengths values from the offset of every material a mesh instance or
// a medium uses, and for leaf materials also from their back block (offset + bands); a negative offset
// reads zeros. std::invalid_argument "LiDAR num_wavelengths reads past the spectral table
// for material <id>" when a read would leave the table; then the optics of the scene's bands, as every
// workflow checks them (require_physical_optics, without thermal emission or sampling weights).
void require_lidar_spectra(const SceneDescription& scene, std::int32_t num_wavelengths);

// What an image of `sensor` is, for its MemoryError: "<call> of a 8 x 8 image (1 band, 4 samples per pixel, a
// spectral table of 3 values)".
std::string image_run_text(const char* call, const SceneDescription& scene, const SensorConfig& sensor,
                           std::int32_t spp);

}  // namespace vorn::backend
