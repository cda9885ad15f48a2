#pragma once
// The forward photon workflows of the Vulkan backend, flux maps and the radiation field: their checks,
// the parameter block and tally layouts of forward_flux.spv, the photon batches and the closed-form
// incident and escaped energy. The launch itself is VulkanSceneManager::simulate_flux and
// simulate_forward_radiation (forward_flux.cpp).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/photon_source.h"
#include "core/scene_checks.h"
#include "core/scene_description.h"
#include "module/forward_tally_rows.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

inline constexpr std::uint32_t kFluxBatchPhotons = 2097152;  // 2^21 photons per submission
inline constexpr std::int64_t kMaxForwardPhotons = 4294967295;  // photon indices are 32-bit on the device
inline constexpr std::uint32_t kFluxWorkgroup = 64;
// An invocation traces up to this many photons of a batch one after another (forward_flux.comp), while
// the dispatch keeps at least kFluxMinWorkgroups workgroups for the device's threads to share.
inline constexpr std::uint32_t kFluxPhotonsPerInvocation = 64;
inline constexpr std::uint32_t kFluxMinWorkgroups = 128;
// Bands run as workgroup rows; every device dispatches at least this many.
inline constexpr std::int32_t kMaxFluxBands = 65535;

// The 192-byte parameter block of forward_flux.spv (its Params binding), little-endian 4-byte fields.
struct ForwardFluxParams {
    std::uint32_t batch_photons = 0;
    std::int32_t bands = 0;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::uint32_t photon_offset = 0;
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    std::int32_t max_bounces = 0;
    float extent_x = 0.0f;
    float extent_y = 0.0f;
    float plane_height = 0.0f;
    float photon_area = 0.0f;
    float sun_direction[3] = {};
    std::uint32_t zero0 = 0;
    float parametric_sun_direction[3] = {};
    std::uint32_t zero1 = 0;
    float tile_x = 0.0f;
    float tile_y = 0.0f;
    float scene_max_z = 0.0f;
    float num_repetitions = 0.0f;
    std::int32_t sun_spectral_offset = 0;
    std::int32_t sky_spectral_offset = -1;
    std::int32_t parametric_sky_offset = -1;
    std::uint32_t decompose = 0;
    float prob_sun = 1.0f;
    std::uint32_t zero2 = 0;
    float tallied_incident = 0.0f;
    std::uint32_t zero3 = 0;
    std::uint32_t field_mode = 0;
    std::int32_t layer_count = 1;
    std::int32_t terrain_instance_id = 0;
    std::uint32_t per_leaf = 1;
    std::int32_t total_triangles = 0;
    std::int32_t directional_sky_slot = 0;
    std::int32_t num_media = 0;
    std::int32_t num_material_medium_ids = 0;
    float bounds_min[3] = {};
    std::uint32_t zero4 = 0;
    float bounds_max[3] = {};
    std::uint32_t zero5 = 0;
};
static_assert(sizeof(ForwardFluxParams) == 192, "ForwardFluxParams is the program's 192-byte block");

// One call of either workflow, as its arguments arrive.
struct ForwardPhotonRequest {
    bool field = false;  // the radiation field, else flux maps
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::vector<float> layer_heights;  // the radiation field's
    std::int64_t num_photons = 0;
    std::int32_t num_bands = 0;
    bool per_leaf = false;
    float prob_sun = 1.0f;
    std::int32_t max_bounces = 0;
    std::int32_t max_depth = 16;
    std::int32_t rr_depth = 3;
    std::int32_t terrain_instance_id = -1;
    bool decompose = false;
};

// X x Y of the scene (backend::forward_footprint).
using ForwardSceneExtent = backend::ForwardFootprint;

// The checks of a call in their order, before any device work; `built` is the scene manager's. Throws
// the workflow's messages; also refuses what the device program would read outside its tables (the
// sun and sky spectra it reads, the spectra of the materials meshes and media use) and band counts
// beyond the dispatch limit.
void check_forward_request(const backend::SceneDescription& scene, bool built, const ForwardPhotonRequest& request);

// The unit of the forward tallies, chosen per call and band. The program multiplies every contribution
// of band b (table units x m2) by tally_scale_b, a power of two, and adds it in units of 2^-32; the host
// divides the decoded sum by it. The scale puts the largest power one photon of the band carries at
// emission, P_b, at 2^s to 2^(s+1) units with s = min(32, 63 - kForwardTallyHeadroomBits - bits(N)) for
// N photons, so:
// - a contribution of a whole photon's power is rounded by at most 2^-(s+1) of itself, below 1e-6 for
//   every N < 2^32 (below 3e-8 up to 10^8 photons); a contribution of w P_b by 2^-(s+1) / w;
// - a tally saturates (stays at 2^64 - 1 instead of wrapping) only past 2^12 = 4096 times N P_b, 4096
//   times the band's largest possible incident energy. Absorbed, escaped and incident energy stay below
//   about N P_b; a flux map adds a photon once per event it records (at most max_depth events, its
//   weight falling at each), so only paths that average more than 4096 full-power events could reach it.
inline constexpr int kForwardTallyHeadroomBits = 12;

// tally_scale for photons of at most `photon_power` each, `num_photons` of them: 2^k with k clamped to
// the normal float exponents, which holds the bounds above for powers from 1e-38 to 1e34; 1 when the
// power is zero or not finite (nothing finite is tallied).
float forward_tally_scale(double photon_power, std::int64_t num_photons);

// The photon source the program reads: the scene's sun and sky, its tiling over the call's extent, and
// the scene box `bounds` (min x, y, z, max x, y, z).
core::PhotonSource program_photon_source(const backend::SceneDescription& scene, const std::array<float, 6>& bounds,
                                         ForwardSceneExtent extent);

// P_b of each band: the largest power (table units x m2) one photon carries at emission, of the sun
// (photon_area / p_sun x E_b x its area factor) or of the sky (photon_area / (1 - p_sun) x pi x the
// band's largest sky radiance x its area factor), as emit_photon draws them from `source`. Zero where
// nothing is emitted.
std::vector<double> forward_photon_powers(const backend::SceneDescription& scene, const core::PhotonSource& source,
                                          float photon_area, float prob_sun, std::int32_t bands);

// Photons of the batch that starts at photon_offset: at most 2^21.
std::uint32_t flux_batch_photons(std::int64_t num_photons, std::int64_t photon_offset);
// The invocations in x of a batch's dispatch.
std::uint32_t flux_invocations(std::uint32_t batch_photons);
// The workgroups of one batch: a row of workgroups over flux_invocations(batch) per band.
SplitDispatch flux_batch_groups(std::uint32_t batch_photons, std::int32_t bands);

// The flux's or radiation field's tallies in one buffer: region k of bytes[k] bytes starts at offsets[k],
// the first multiple of `alignment` (4 at least) at or after the end of region k - 1 (at 0 for the
// first); the arena ends where the last region does.
struct TallyArena {
    std::vector<std::uint64_t> offsets;
    std::uint64_t bytes = 0;
};
TallyArena tally_arena(std::uint64_t alignment, const std::vector<std::uint64_t>& bytes);

// The tallies of one call by ForwardTallyRow, before any device work: each row the program binds
// under its block (GridDirectTally for grid_direct), with the values the result keeps of it (none for a
// row the radiation field does not keep, which binds 8 dummy bytes) and the bytes it binds (the leaf row
// max(1, T + M) rows of bands for T triangles and M media), laid in one arena on the device's offset
// `alignment`; and the values of the grid and leaf tallies whose ranges the device must bind.
struct ForwardTallyRowPlan {
    std::string block;  // empty: a row the program does not bind
    bool kept = false;
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
};
struct ForwardTallyPlan {
    std::array<ForwardTallyRowPlan, kForwardTallyRowCount> rows{};
    TallyArena arena;
    std::uint64_t grid_values = 0;
    std::uint64_t leaf_values = 0;
};
ForwardTallyPlan plan_forward_tallies(bool field, std::uint64_t cells, std::uint64_t layers, std::uint64_t bands,
                                      std::uint64_t triangles, std::uint64_t media, std::uint64_t alignment);

// forward_tally_scale of each band's photon power.
std::vector<float> forward_tally_scales(const std::vector<double>& photon_powers, std::int64_t num_photons);

// Whether the program tallies incident energy itself (media, a directional or a parametric sky); else
// the host completes incident and escaped in closed form.
bool tallies_incident(const backend::SceneDescription& scene);

// The closed form without media and with at most an isotropic sky: the light the sources that emit
// photons in this call send into the scene (the sky unless prob_sun >= 1, the sun unless prob_sun <= 0 or
// below the horizon), incident_j = A (f_sky pi L_j + f_sun E_j) with the area and factors of
// core::source_shares: X Y (pi L_j + |d_z| E_j) over the periodic tile, the light through every lit face
// of the box without tiling; and escaped_j = max(0, incident_j - absorbed_j) with absorbed_j the terrain
// and grid tallies of band j summed in double precision. `terrain` may be empty.
void complete_closed_form_energy(const backend::SceneDescription& scene, const core::PhotonSource& source,
                                 ForwardSceneExtent extent, float prob_sun, const std::vector<float>& grid,
                                 const std::vector<float>& terrain, std::int32_t bands, std::vector<float>& incident,
                                 std::vector<float>& escaped);

}  // namespace vorn::vulkan
