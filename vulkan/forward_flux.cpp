/*
 * Traces forward photons on the device for two callers, a surface flux and a layered radiation
 * field, through one shared path. Each entry point fills a request; run_forward_photons checks it,
 * packs the scene, plans the tally regions, derives a fixed-point scale per band and dispatches
 * the photons in batches. The batches add to one zeroed arena, which is read back and decoded
 * after the last. Where the program does not tally the incident energy, a closed form supplies it
 * and the escaped remainder afterwards. The checks must come first, since later steps index
 * spectra and narrow counts without testing them.
 */
#include "vulkan/forward_flux.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/forward_tallies.h"
#include "core/materials.h"
#include "core/photon_source.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "core/sky.h"
#include "vulkan/compute_job.h"
#include "vulkan/forward_flux_bindings.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/optical_records.h"
#include "vulkan/recording.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// 2^31 - 1, kept in 64 bits so that the comparisons with products and counts do not overflow.
constexpr std::int64_t kSignedIndexMax = 2147483647;

// The rows of the forward tallies (module/forward_tally_rows.h) the program binds, each into the result
// member of its name; it folds the media's into the leaf row (after the triangles') and keeps no BRF.
constexpr std::array<ForwardTallyMember<FluxResult>, kForwardTallyRowCount> kFluxMembers =
    forward_tally_members<FluxResult>();

// Compares both ways: a row kept by the program without a result member fails, and so does a
// member on a row the program does not keep. The decoding in run_forward_photons dereferences
// these member pointers without a null test and relies on this.
constexpr bool bound_rows_have_members() {
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        if (((row.keepers & kKeptByProgram) != 0) != (kFluxMembers[row.id] != nullptr)) return false;
    }
    return true;
}
static_assert(bound_rows_have_members(), "the rows the program binds are those of a FluxResult member");

// Whether `block` is the program's block of tally row `row`: "grid_direct" is GridDirectTally.
constexpr bool block_of_row(std::string_view block, std::string_view row) {
    // Walks both names at once: `at` advances in the block for each letter of the row, while an
    // underscore advances only the row and makes the next letter upper case.
    std::size_t at = 0;
    bool word_start = true;
    for (const char c : row) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        // Upper-cases by arithmetic, as std::toupper is not constexpr here. A digit or a letter
        // that is already upper case passes unchanged.
        const char letter = word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (at >= block.size() || block[at++] != letter) return false;
        word_start = false;
    }
    // The row's letters are used up, so what is left of the block must be exactly the suffix; a
    // longer block that merely starts like the row is refused.
    return block.substr(at) == "Tally";
}

// Shows a one-to-one match in two steps: each kept row finds its block, and the number of kept
// rows equals the number of blocks ending in "Tally". The count catches a block without a row.
// "TallyScales" does not end that way, so it is not counted.
constexpr bool tally_bindings_are_the_kept_rows() {
    int tallies = 0;
    for (const std::string_view block : kForwardFluxBindings) tallies += block.ends_with("Tally") ? 1 : 0;
    int kept = 0;
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        if ((row.keepers & kKeptByProgram) == 0) continue;
        bool bound = false;
        for (const std::string_view block : kForwardFluxBindings) bound = bound || block_of_row(block, row.name);
        if (!bound) return false;
        ++kept;
    }
    return kept == tallies;
}
static_assert(tally_bindings_are_the_kept_rows(), "the program's tally bindings are the rows it keeps");

// The messages of the workflow that a check belongs to.
struct ForwardMessages {
    const char* unbuilt;
    const char* band_count;
    const char* sun_spectrum;
    const char* sky_spectrum;
    const char* storage_range;
};

// One set of texts for each workflow, so that a check shared by both, such as
// check_source_spectra, still reports in the caller's terms. The references stay valid because
// both sets are static.
const ForwardMessages& messages_of(bool field) {
    static const ForwardMessages flux{"Vulkan: build the scene before simulating flux",
                                      "Vulkan flux band count must match the built scene",
                                      "Vulkan flux sun spectrum is invalid",
                                      "Vulkan flux sky spectrum is invalid",
                                      "Vulkan flux tallies exceed the device's storage-buffer range"};
    static const ForwardMessages radiation{"Vulkan: build the scene before simulating a radiation field",
                                           "Vulkan radiation-field band count must match the built scene",
                                           "Vulkan radiation-field sun spectrum is invalid",
                                           "Vulkan radiation-field sky spectrum is invalid",
                                           "Vulkan radiation-field tallies exceed the device's storage-buffer range"};
    return field ? radiation : flux;
}

// Whether `count` values from `offset` lie inside a table. A negative offset, which elsewhere
// means that a spectrum is absent, is refused, so callers test for absence first. A count of 0 at
// the very end passes.
bool table_holds(std::int64_t offset, std::int64_t count, std::size_t table_size) {
    return offset >= 0 && count >= 0 && offset + count <= static_cast<std::int64_t>(table_size);
}

// nx * ny * (further factors) within the signed 32-bit range.
bool fits_signed_index(std::initializer_list<std::int64_t> factors) {
    std::int64_t product = 1;
    for (const std::int64_t f : factors) {
        // Divides before multiplying, so the product itself cannot overflow: for 50000 x 50000,
        // the second step compares 50000 with 2147483647 / 50000 = 42949 and refuses.
        if (f > 0 && product > kSignedIndexMax / f) return false;
        product *= f;
    }
    return product <= kSignedIndexMax;
}

// The spectra the program reads besides the materials': the sun's when it emits, the sky's when the sky
// emits, and the isotropic sky's that the closed form reads.
void check_source_spectra(const backend::SceneDescription& scene, const ForwardPhotonRequest& request,
                          const ForwardMessages& messages) {
    const std::size_t size = scene.spectral_params().size();
    const std::int64_t bands = request.num_bands;
    if (!table_holds(scene.emitter().spectral_offset, bands, size)) throw std::out_of_range(messages.sun_spectrum);
    const backend::SkyConfig& sky = scene.sky();
    const bool sky_emits = core::has_sky(sky) && request.prob_sun < 1.0f;
    bool fits = true;
    // A directional table takes precedence over parametric coefficients, and only the one chosen
    // is checked. Their extents differ: a full stride of cells per band against a few coefficients
    // per band.
    if (sky_emits && sky.directional_sky_offset >= 0) {
        fits = table_holds(sky.directional_sky_offset, bands * core::kSkyTableBandStride, size);
    } else if (sky_emits && sky.hw_sky_offset >= 0) {
        fits = table_holds(sky.hw_sky_offset, bands * core::kParametricSkyCoefficients, size);
    }
    // The isotropic spectrum matters in two cases: when the sky emits photons, and when
    // complete_closed_form_energy will run after the dispatches, which is when tallies_incident is
    // false.
    if (sky.sky_spectral_offset >= 0 && (sky_emits || !tallies_incident(scene))) {
        fits = fits && table_holds(sky.sky_spectral_offset, bands, size);
    }
    if (!fits) throw std::out_of_range(messages.sky_spectrum);
}

// The spectra of every material that a mesh or a medium uses: the program reads them unchecked.
void check_material_spectra(const backend::SceneDescription& scene, std::int32_t bands) {
    const std::vector<backend::SurfaceMaterial>& materials = scene.materials();
    const auto check = [&](std::int32_t id) {
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size()) return;  // such a path ends there
        const backend::SurfaceMaterial& m = materials[static_cast<std::size_t>(id)];
        // The length of a material's spectrum depends on its type as well as on the band count, so
        // the extent comes from the type and is not simply `bands`.
        if (!table_holds(m.spectral_offset, core::material_spectral_extent(m.type, bands), scene.spectral_params().size())) {
            throw std::out_of_range("Vulkan: material spectrum is outside the spectral parameter buffer");
        }
    };
    for (const backend::HostMesh& mesh : scene.meshes()) check(mesh.material_id);
    for (const backend::OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) check(medium.material_id);
}

// Built state comes first and the grid and counts before the spectra, so a call with several
// errors reports the earliest in this order. The band count must equal the scene's, since the
// spectra are indexed with it.
void check_flux(const backend::SceneDescription& scene, bool built, const ForwardPhotonRequest& r) {
    const ForwardMessages& m = messages_of(false);
    if (!built) throw std::runtime_error(scene.unbuilt_refusal(m.unbuilt));
    if (r.nx < 1 || r.ny < 1) throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    backend::require_photon_count(r.num_photons);
    if (r.num_photons > kMaxForwardPhotons) {
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    }
    if (r.num_bands <= 0 || r.num_bands != scene.n_bands()) throw std::invalid_argument(m.band_count);
    // Index range of the grid tally, nx * ny * bands. The factors are known to be positive at this
    // point.
    if (!fits_signed_index({r.nx, r.ny, r.num_bands})) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
    backend::require_path_depths(r.max_depth, r.rr_depth);
    if (scene.materials().empty() || scene.spectral_params().empty()) {
        throw std::runtime_error("Vulkan flux requires optical scene data");
    }
    if (!table_holds(scene.emitter().spectral_offset, r.num_bands, scene.spectral_params().size())) {
        throw std::out_of_range(m.sun_spectrum);
    }
    backend::require_flux_footprint(scene);
}

// The field's counterpart of check_flux, with a layer count in the grid product and a terrain
// instance chosen by the caller. Its order of checks decides which error a bad call reports.
void check_radiation_field(const backend::SceneDescription& scene, bool built, const ForwardPhotonRequest& r) {
    const ForwardMessages& m = messages_of(true);
    if (!built) throw std::runtime_error(scene.unbuilt_refusal(m.unbuilt));
    // Comes before the layer count is taken as size() - 1 below, which would wrap on an empty
    // list.
    backend::require_rising_layer_heights(r.layer_heights);
    if (r.nx < 1 || r.ny < 1) throw std::invalid_argument("Vulkan radiation-field grid is invalid");
    backend::require_photon_count(r.num_photons);
    if (r.num_photons > kMaxForwardPhotons) {
        throw std::invalid_argument("Vulkan radiation-field photon count must be in [1, 2^32-1]");
    }
    if (r.num_bands <= 0 || r.num_bands != scene.n_bands()) throw std::invalid_argument(m.band_count);
    const auto layers = static_cast<std::int64_t>(r.layer_heights.size() - 1);
    if (!fits_signed_index({r.nx, r.ny, layers, r.num_bands})) {
        throw std::overflow_error("Vulkan radiation-field grid element count exceeds signed device index range");
    }
    backend::require_path_depths(r.max_depth, r.rr_depth);
    // A negative id passes this test, and simulate_forward_radiation then leaves the terrain
    // outputs empty. The sign is tested before the cast, which would turn -1 into a huge index.
    if (r.terrain_instance_id >= 0 && static_cast<std::size_t>(r.terrain_instance_id) >= scene.instances().size()) {
        throw std::out_of_range("Vulkan terrain instance id is invalid");
    }
    backend::require_terrain_instance(r.terrain_instance_id, scene.instances().size());
    backend::require_forward_footprint(scene);
}

std::vector<float> decode_region(const std::vector<std::uint32_t>& words, std::uint64_t offset, std::uint64_t count,
                                 const std::vector<float>& band_scales) {
    // `offset` is in bytes and is a multiple of 4 because tally_arena aligns to at least that, so
    // the division is exact. `count` is in values, each of which takes two 32-bit words.
    return decode_fixed_point_tallies(words.data() + offset / 4, count, band_scales);
}

// Every range the flux or field program binds fits one storage-buffer descriptor of the device: the scene
// records (the vertices and media where the call binds them) and the grid and leaf tallies.
void require_forward_ranges(const VulkanContext& context, const PackedOpticalScene& packed, bool with_media,
                            std::uint64_t grid_values, std::uint64_t leaf_values, const char* message) {
    // Each tally row is bound as its own region of the arena, so the limit applies to the largest
    // regions, at 8 bytes a value, and not to the arena as a whole.
    const std::uint64_t bound_ranges[] = {
        std::span(packed.tables.normals).size_bytes(),
        std::span(packed.tables.triangles).size_bytes(),
        std::span(packed.instances).size_bytes(),
        std::span(packed.tables.placements).size_bytes(),
        std::span(packed.tables.materials).size_bytes(),
        std::span(packed.spectral).size_bytes(),
        std::span(packed.instance_first_primitive).size_bytes(),
        std::span(packed.tables.vertices).size_bytes(),  // none where the program reads no vertices
        with_media ? std::span(packed.media).size_bytes() : 0,
        8 * grid_values,
        8 * leaf_values,
    };
    require_storage_ranges(context, bound_ranges, message);
}

// The parameter block of one call; each batch sets its photons.
ForwardFluxParams flux_params(const backend::SceneDescription& scene, const ForwardPhotonRequest& request,
                              const std::array<float, 6>& bounds, ForwardSceneExtent extent, float photon_area,
                              std::uint64_t total_triangles) {
    // batch_photons and photon_offset are left to the batch loop in run_forward_photons, which
    // uploads this block again for each batch; the other values hold for the whole call.
    const backend::SkyConfig& sky = scene.sky();
    ForwardFluxParams params;
    params.bands = request.num_bands;
    params.nx = request.nx;
    params.ny = request.ny;
    params.max_depth = request.max_depth;
    params.rr_depth = request.rr_depth;
    // A field call forces the bounce limit to 0 here, whatever the request says.
    params.max_bounces = request.field ? 0 : request.max_bounces;
    params.extent_x = extent.x;
    params.extent_y = extent.y;
    params.plane_height = scene.measurement_plane_height();
    params.photon_area = photon_area;
    std::memcpy(params.sun_direction, scene.emitter().direction, sizeof(params.sun_direction));
    std::memcpy(params.parametric_sun_direction, sky.hw_sun_direction, sizeof(params.parametric_sun_direction));
    params.tile_x = extent.x;
    params.tile_y = extent.y;
    params.scene_max_z = bounds[5];
    params.num_repetitions = static_cast<float>(scene.repetitive().num_repetitions);
    params.sun_spectral_offset = scene.emitter().spectral_offset;
    params.sky_spectral_offset = sky.sky_spectral_offset;
    params.parametric_sky_offset = sky.hw_sky_offset;
    params.decompose = request.decompose ? 1u : 0u;
    params.prob_sun = request.prob_sun;
    // Tells the program whether to tally incident energy itself. run_forward_photons reads this
    // same flag afterwards to decide on the closed form, so exactly one of the two supplies the
    // energy.
    params.tallied_incident = tallies_incident(scene) ? 1.0f : 0.0f;
    params.field_mode = request.field ? 1u : 0u;
    // N heights bound N - 1 layers. Flux has a single layer, which matches the two heights that
    // run_forward_photons makes for it.
    params.layer_count = request.field ? static_cast<std::int32_t>(request.layer_heights.size() - 1) : 1;
    params.terrain_instance_id = request.terrain_instance_id;
    params.per_leaf = request.per_leaf ? 1u : 0u;
    params.total_triangles = static_cast<std::int32_t>(total_triangles);
    // Shifted by one so that 0 can mean no directional sky: a table at offset 0 is sent as 1, and
    // an absent one (negative offset) as 0.
    params.directional_sky_slot = sky.directional_sky_offset >= 0 ? sky.directional_sky_offset + 1 : 0;
    params.num_media = scene.num_optical_turbid_media();
    params.num_material_medium_ids = static_cast<std::int32_t>(scene.material_medium_ids().size());
    // The box is stored as three minima followed by three maxima, so axis c has its maximum at c +
    // 3.
    for (int c = 0; c < 3; ++c) {
        params.bounds_min[c] = bounds[static_cast<std::size_t>(c)];
        params.bounds_max[c] = bounds[static_cast<std::size_t>(c) + 3];
    }
    return params;
}

// The program's block of a tally row: "grid_direct" is GridDirectTally.
std::string tally_block_name(std::string_view row) {
    // The run-time form of the naming rule that block_of_row tests at compile time. The two must
    // change together, because the static assertion only vouches for names built by that rule.
    std::string block;
    bool word_start = true;
    for (const char c : row) {
        if (c == '_') {
            word_start = true;
            continue;
        }
        block += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return block + "Tally";
}

// The binding table of one call: the scene's records, the parameter block the batches rewrite, the layer
// heights and the tallies' units, then every row the plan binds (each row of the list the program keeps,
// so none can be left out) as its region of `arena`; where the field runs without media the media and
// their ids bind one dummy word.
std::vector<JobBinding> forward_table(const PackedOpticalScene& packed, const ForwardTallyPlan& plan,
                                      const Buffer& arena, const std::vector<float>& heights,
                                      const std::vector<float>& tally_scales, bool field_dummies) {
    // A Vulkan buffer cannot have size 0, so the bindings of absent media still need one word
    // behind them.
    static const std::vector<std::uint32_t> dummy_word{0u};
    std::vector<JobBinding> table{
        upload(flux_binding("NormalRecords"), packed.tables.normals),
        upload(flux_binding("TriangleRecords"), packed.tables.triangles),
        upload(flux_binding("MeshRanges"), packed.tables.meshes),
        upload(flux_binding("InstanceRecords"), packed.instances),
        upload(flux_binding("Placements"), packed.tables.placements),
        upload(flux_binding("VornMaterials"), packed.tables.materials),
        upload(flux_binding("VornSpectralTable"), packed.spectral),
        zeros(flux_binding("Params"), sizeof(ForwardFluxParams)),
        upload(flux_binding("VornLayerHeights"), heights),
        upload(flux_binding("FirstPrimitive"), packed.instance_first_primitive),
        upload(flux_binding("VertexRecords"), packed.tables.vertices),
        field_dummies ? upload(flux_binding("VornOpticalMedia"), dummy_word)
                      : upload(flux_binding("VornOpticalMedia"), packed.media),
        field_dummies ? upload(flux_binding("VornMaterialMediumIds"), dummy_word)
                      : upload(flux_binding("VornMaterialMediumIds"), packed.material_medium_ids),
        upload(flux_binding("TallyScales"), tally_scales)};
    for (int row = 0; row < kForwardTallyRowCount; ++row) {
        const ForwardTallyRowPlan& k = plan.rows[row];
        // The block name is empty exactly for the rows plan_forward_tallies skipped as not kept by
        // the program. Rows that a field call does not use do have a name and bind their 8-byte
        // dummy region.
        if (!k.block.empty()) table.push_back(bind_region(k.block, arena, plan.arena.offsets[row], k.bytes));
    }
    return table;
}

}  // namespace

// The workflow's own checks run first, since they establish the built state and the band count
// that the spectrum checks rely on. The sun probability is tested before check_source_spectra,
// which compares it with 1 to see whether the sky emits.
void check_forward_request(const backend::SceneDescription& scene, bool built, const ForwardPhotonRequest& request) {
    const ForwardMessages& m = messages_of(request.field);
    if (request.field) {
        check_radiation_field(scene, built, request);
    } else {
        check_flux(scene, built, request);
    }
    backend::require_sun_probability(request.prob_sun);
    // Bands become the second dimension of the dispatch in flux_batch_groups, and 65535 is the
    // group count per dimension that Vulkan guarantees on every device.
    if (request.num_bands > kMaxFluxBands) {
        throw std::invalid_argument(std::string(request.field ? "Vulkan radiation-field" : "Vulkan flux") +
                                    " band count exceeds the dispatch limit of 65535");
    }
    check_source_spectra(scene, request, m);
    check_material_spectra(scene, request.num_bands);
}

// Picks the power of two by which a band's photon powers are multiplied before they are summed as
// 64-bit fixed point with 32 fractional bits. Small powers are raised to keep their precision, and
// large ones lowered so that the whole run cannot fill the integer. A power of two changes only
// the exponent, so scaling adds no rounding of its own within the normal range.
float forward_tally_scale(double photon_power, std::int64_t num_photons) {
    // Written as a negated comparison so that NaN is caught too. A band without power has nothing
    // to resolve, and 1 leaves its tallies unscaled.
    if (!(photon_power > 0.0) || !std::isfinite(photon_power)) return 1.0f;
    int bits = 0;
    // Bit length of the photon count, so that n < 2^bits: 1000000 photons give 20. A count below 1
    // is treated as 1.
    for (std::uint64_t n = num_photons > 0 ? static_cast<std::uint64_t>(num_photons) : 1; n > 0; n >>= 1) ++bits;
    // Each photon adds less than 2^(s+1) units, so n of them add less than 2^(bits + s + 1), which
    // is at most 2^(64 - headroom). The cap of 32 stops short runs from asking for more resolution
    // than that.
    const int s = std::min(32, 63 - kForwardTallyHeadroomBits - bits);
    int e = 0;
    std::frexp(photon_power, &e);  // photon_power = m 2^e, 0.5 <= m < 1
    // P 2^k 2^32 = m 2^(e + k + 32) lies in [2^s, 2^(s+1)) for e + k + 31 = s
    const int k = std::clamp(s - 31 - e, -126, 127);
    // The clamp above keeps the exponent within that of normal floats, so the scale is never 0,
    // subnormal or infinite. For power 0.75 and s = 32, e is 0 and k is 1: the scale is 2, and
    // 0.75 * 2 * 2^32 = 1.5 * 2^32 lies in [2^32, 2^33).
    return std::ldexp(1.0f, k);
}

// Describes the scene's sun and sky in the form the core's source functions take, so that the
// power estimate, the photon area and the closed form all start from the same values.
core::PhotonSource program_photon_source(const backend::SceneDescription& scene, const std::array<float, 6>& bounds,
                                         ForwardSceneExtent extent) {
    core::PhotonSource source;
    source.sun_direction = core::load_vec3(scene.emitter().direction);
    source.sun_spectral_offset = scene.emitter().spectral_offset;
    source.sky = scene.sky();
    source.tiling = {scene.repetitive().num_repetitions, extent.x, extent.y};
    source.box_min = core::Vec3{bounds[0], bounds[1], bounds[2]};
    source.box_max = core::Vec3{bounds[3], bounds[4], bounds[5]};
    source.measurement_plane_height = scene.measurement_plane_height();
    return source;
}

// Estimates, for each band, the largest power one photon can carry, from the sun or from the sky.
// The two share the photons by prob_sun, so each source's power is divided by its share. With a
// photon area of 0.5 and prob_sun 0.25, the sun's factor is 0.5 / 0.25 = 2 and the sky's 0.5 /
// 0.75 = 0.67, before pi, the spectra and the source factors. A band with no power stays 0.
std::vector<double> forward_photon_powers(const backend::SceneDescription& scene, const core::PhotonSource& source,
                                          float photon_area, float prob_sun, std::int32_t bands) {
    const std::vector<float>& table = scene.spectral_params();
    const backend::SkyConfig& sky = source.sky;
    const core::SourceShares shares = core::source_shares(source, 0.0f, 0.0f);  // its factors alone
    const bool sky_present = core::has_sky(sky);
    const auto b_count = static_cast<std::size_t>(bands > 0 ? bands : 0);
    std::vector<double> powers(b_count, 0.0);
    const double p = prob_sun;
    if (core::sun_can_emit(source, prob_sun)) {
        // Without a sky every photon comes from the sun, whatever prob_sun says, so the share is
        // 1.
        const double p_sun = sky_present ? std::min(1.0, p) : 1.0;
        for (std::size_t b = 0; b < b_count; ++b) {
            const double e = table[static_cast<std::size_t>(source.sun_spectral_offset) + b];
            powers[b] = std::max(powers[b], static_cast<double>(photon_area) / p_sun * e * shares.sun_factor);
        }
    }
    // prob_sun below 1 also keeps the divisor 1 - p below from being 0.
    if (sky_present && prob_sun < 1.0f) {
        const double scale =
            static_cast<double>(photon_area) / (1.0 - std::max(0.0, p)) * core::kPiDouble * shares.sky_factor;
        // the radiance at the table's cells (directional), on a grid of directions and towards the sun
        // (parametric), or the one value (isotropic): the largest within a small factor
        std::vector<core::Vec3> views{core::normalize(core::load_vec3(sky.hw_sun_direction))};
        for (int i = 0; i < core::kSkyTableRows; ++i) {
            // Row centres, so no view lies exactly on the horizon: with R rows the zenith angles
            // run from 45/R to 90 - 45/R degrees.
            const float zenith = (static_cast<float>(i) + 0.5f) * (core::kPi / 2.0f) / core::kSkyTableRows;
            for (int j = 0; j < core::kSkyTableColumns; ++j) {
                const float azimuth = static_cast<float>(j) * core::kTwoPi / core::kSkyTableColumns;
                // Azimuth 0 points to -y and a quarter turn to +x; z is up.
                views.push_back(core::Vec3{std::sin(zenith) * std::sin(azimuth), -std::sin(zenith) * std::cos(azimuth),
                                           std::cos(zenith)});
            }
        }
        for (std::size_t b = 0; b < b_count; ++b) {
            double largest = 0.0;
            // A directional sky is already tabulated, so its own cells are scanned, one stride per
            // band, and `views` is not used.
            if (sky.directional_sky_offset >= 0) {
                const std::size_t first = static_cast<std::size_t>(sky.directional_sky_offset) +
                                          static_cast<std::size_t>(core::kSkyTableBandStride) * b;
                for (std::size_t c = 0; c < static_cast<std::size_t>(core::kSkyTableBandStride); ++c) {
                    largest = std::max(largest, static_cast<double>(table[first + c]));
                }
            } else {
                for (const core::Vec3& view : views) {
                    if (core::above_horizon(view)) {
                        largest = std::max(largest, core::sky_radiance(sky, table.data(), view,
                                                                        static_cast<std::int32_t>(b)));
                    }
                }
            }
            // Keeps the larger of the two sources, because both kinds of photon are summed in the
            // same tallies under one scale.
            powers[b] = std::max(powers[b], scale * largest);
        }
    }
    return powers;
}

// The comparison is made in 64 bits and only the smaller value is narrowed. A run of two and a
// half batches yields full, full, half; the result is 0 only when the offset has reached the
// photon count.
std::uint32_t flux_batch_photons(std::int64_t num_photons, std::int64_t photon_offset) {
    const std::int64_t left = num_photons - photon_offset;
    return static_cast<std::uint32_t>(left < kFluxBatchPhotons ? left : kFluxBatchPhotons);
}

// Spreads a batch over at least a minimum number of workgroups, with a ceiling on the photons per
// invocation. A batch smaller than that minimum spread gets one invocation per photon, never more
// invocations than photons; a large one is divided by the ceiling, rounded up.
std::uint32_t flux_invocations(std::uint32_t batch_photons) {
    const std::uint32_t spread = std::min(batch_photons, kFluxMinWorkgroups * kFluxWorkgroup);
    return std::max(spread, (batch_photons + kFluxPhotonsPerInvocation - 1) / kFluxPhotonsPerInvocation);
}

// Lays regions end to end, each start rounded up to the alignment. With alignment 64, sizes 8, 0
// and 100 get offsets 0, 64 and 64 and a total of 164: an empty region takes no room but keeps its
// place in the list, and the end is not padded.
TallyArena tally_arena(std::uint64_t alignment, const std::vector<std::uint64_t>& bytes) {
    const std::uint64_t a = alignment > 4 ? alignment : 4;
    TallyArena arena;
    for (const std::uint64_t size : bytes) {
        const std::uint64_t offset = (arena.bytes + a - 1) / a * a;
        arena.offsets.push_back(offset);
        arena.bytes = offset + size;
    }
    return arena;
}

// True leaves incident and escaped energy to the program's tallies; false leaves them to
// complete_closed_form_energy. Both the spectrum checks and the parameter block ask here, so a new
// kind of source or medium that the closed form cannot describe has to be added to this condition.
bool tallies_incident(const backend::SceneDescription& scene) {
    return scene.num_optical_turbid_media() > 0 || scene.sky().hw_sky_offset >= 0 ||
           scene.sky().directional_sky_offset >= 0;
}

// Computes incident energy from the source spectra and the footprint, then takes escaped energy as
// what the grid and terrain tallies do not account for. Both outputs are overwritten with one
// value per band. As a remainder, `escaped` also takes in the sampling noise of those tallies.
void complete_closed_form_energy(const backend::SceneDescription& scene, const core::PhotonSource& source,
                                 ForwardSceneExtent extent, float prob_sun, const std::vector<float>& grid,
                                 const std::vector<float>& terrain, std::int32_t bands, std::vector<float>& incident,
                                 std::vector<float>& escaped) {
    const std::vector<float>& table = scene.spectral_params();
    const backend::SkyConfig& sky = source.sky;
    const core::SourceShares shares = core::source_shares(source, extent.x, extent.y);
    // the sources this call emits photons from: the sky whatever the sun
    const bool sun = core::sun_can_emit(source, prob_sun);
    const bool sky_emits = sky.sky_spectral_offset >= 0 && prob_sun < 1.0f;
    const auto b_count = static_cast<std::size_t>(bands);
    incident.assign(b_count, 0.0f);
    escaped.assign(b_count, 0.0f);
    const auto area = static_cast<float>(shares.area);
    const auto sun_factor = static_cast<float>(shares.sun_factor);
    const auto sky_factor = static_cast<float>(shares.sky_factor);
    for (std::size_t j = 0; j < b_count; ++j) {
        // Pi turns the isotropic radiance into irradiance on a horizontal surface. A source that
        // emits no photons in this call counts as 0, even if the scene defines its spectrum.
        const float s = sky_emits ? core::kPi * table[static_cast<std::size_t>(sky.sky_spectral_offset) + j] : 0.0f;
        const float e = sun ? table[static_cast<std::size_t>(source.sun_spectral_offset) + j] : 0.0f;
        const float i = area * (sky_factor * s + sun_factor * e);
        double absorbed = terrain.empty() ? 0.0 : static_cast<double>(terrain[j]);
        // The band is the fastest index, so band j is every b_count-th value: with 3 bands, band 1
        // reads 1, 4, 7 and so on. The sum is in double because a grid can have very many small
        // cells.
        for (std::size_t k = j; k < grid.size(); k += b_count) absorbed += static_cast<double>(grid[k]);
        const float left = i - static_cast<float>(absorbed);
        incident[j] = i;
        // With incident 100, an absorbed sum of 75 leaves 25; noise that brings the sum to 101
        // gives 0 instead of a negative energy.
        escaped[j] = left > 0.0f ? left : 0.0f;
    }
}

// Decides for each tally row its block name, its number of values and its bytes, then places the
// rows in one arena. With 100 cells, 5 layers and 3 bands, a column row has 300 values and a cell
// row 1500. The same plan drives the range check, the bindings and the decoding, so sizes should
// change here only.
ForwardTallyPlan plan_forward_tallies(bool field, std::uint64_t cells, std::uint64_t layers, std::uint64_t bands,
                                      std::uint64_t triangles, std::uint64_t media, std::uint64_t alignment) {
    // At least one row, so that the leaf region is not empty in a scene without triangles or
    // media. The row's `values` stays 0 then, and nothing is decoded from the padding.
    const std::uint64_t leaf_rows = triangles + media > 0 ? triangles + media : 1;
    const auto values_of = [&](ForwardTallyExtent extent) -> std::uint64_t {
        switch (extent) {
            case kExtentColumns: return cells * bands;
            case kExtentCells: return cells * layers * bands;
            case kExtentLeaves: return (triangles + media) * bands;
            case kExtentMedia: return media * bands;
            case kExtentBands: return bands;
            case kExtentViews: return 0;
        }
        return 0;
    };
    ForwardTallyPlan plan;
    plan.grid_values = cells * layers * bands;
    plan.leaf_values = leaf_rows * bands;
    // One entry for each row of the table, 0 for rows the program does not keep, so that arena
    // offsets can be indexed by row id.
    std::vector<std::uint64_t> region_bytes(kForwardTallyRowCount, 0);
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        if ((row.keepers & kKeptByProgram) == 0) continue;
        ForwardTallyRowPlan& k = plan.rows[row.id];
        k.block = tally_block_name(row.name);
        // The program declares the block in both modes, so a row the field does not keep still
        // needs something bound. It stays `kept` = false, which makes the read-back skip it.
        if (field && (row.keepers & kKeptByField) == 0) {
            k.bytes = 8;  // the dummy region
        } else {
            k.kept = true;
            k.values = values_of(row.extent);
            k.bytes = 8 * (row.extent == kExtentLeaves ? plan.leaf_values : k.values);
        }
        region_bytes[row.id] = k.bytes;
    }
    plan.arena = tally_arena(alignment, region_bytes);
    return plan;
}

// The count is that of the whole run and not of a batch, because all batches add to the same arena
// without a reset.
std::vector<float> forward_tally_scales(const std::vector<double>& photon_powers, std::int64_t num_photons) {
    std::vector<float> scales(photon_powers.size());
    std::transform(photon_powers.begin(), photon_powers.end(), scales.begin(),
                   [&](double power) { return forward_tally_scale(power, num_photons); });
    return scales;
}

// Invocations go along the first dimension and bands along the second, so the total work is their
// product. The bands do not shrink with a small last batch.
SplitDispatch flux_batch_groups(std::uint32_t batch_photons, std::int32_t bands) {
    return {static_cast<std::uint32_t>(workgroups(flux_invocations(batch_photons), kFluxWorkgroup)),
            static_cast<std::uint32_t>(bands)};
}

// The flux entry point: a request with per-leaf tallies and with instance 0 as terrain, followed
// by trimming. run_forward_photons decodes each kept row whether or not the caller asked for it,
// so the outputs that do not belong to this call are cleared here.
FluxResult VulkanSceneManager::simulate_flux(std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                                             std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                                             std::int32_t max_depth, std::int32_t rr_depth, bool decompose,
                                             ProgressCallback progress) {
    ForwardPhotonRequest request;
    request.field = false;
    request.nx = nx;
    request.ny = ny;
    request.num_photons = num_photons;
    request.num_bands = num_bands;
    request.per_leaf = true;
    request.prob_sun = prob_sun;
    // Negative bounce limits become 0.
    request.max_bounces = max_bounces > 0 ? max_bounces : 0;
    request.max_depth = max_depth;
    request.rr_depth = rr_depth;
    request.terrain_instance_id = 0;
    request.decompose = decompose;
    FluxResult result = run_forward_photons(request, progress);
    result.emitted = result.incident;
    result.terrain_below.clear();
    if (!decompose) {
        result.downwelling_direct.clear();
        result.downwelling_diffuse.clear();
    }
    result.nx = nx;
    result.ny = ny;
    result.n_bands = num_bands;
    result.execution = make_execution_identity(NativeBackend::vulkan, NativeWorkflow::optical_flux, "ray_query");
    return result;
}

// The radiation-field entry point. It runs the same path as simulate_flux and moves the members
// that apply into its own result; leaf and terrain values are handed over only if the caller asked
// for them, otherwise they stay empty.
ForwardRadiationResult VulkanSceneManager::simulate_forward_radiation(
    std::int32_t nx, std::int32_t ny, const std::vector<float>& layer_heights, std::int64_t num_photons,
    std::int32_t num_bands, bool per_leaf, float prob_sun, std::int32_t max_depth, std::int32_t rr_depth,
    std::int32_t terrain_instance_id, bool decompose, ProgressCallback progress) {
    ForwardPhotonRequest request;
    request.field = true;
    request.nx = nx;
    request.ny = ny;
    request.layer_heights = layer_heights;
    request.num_photons = num_photons;
    request.num_bands = num_bands;
    request.per_leaf = per_leaf;
    request.prob_sun = prob_sun;
    request.max_bounces = 0;
    request.max_depth = max_depth;
    request.rr_depth = rr_depth;
    request.terrain_instance_id = terrain_instance_id;
    request.decompose = decompose;
    FluxResult t = run_forward_photons(request, progress);

    ForwardRadiationResult result;
    // A copy, and it has to stay ahead of the move of `incident` further down, which would leave
    // nothing to copy.
    result.emitted = t.incident;
    result.depth_limited = std::move(t.depth_limited);
    if (terrain_instance_id >= 0) result.terrain_below = std::move(t.terrain_below);
    result.grid = std::move(t.grid);
    if (per_leaf) result.leaf = std::move(t.leaf);
    if (terrain_instance_id >= 0) result.terrain = std::move(t.terrain);
    result.escaped = std::move(t.escaped);
    result.incident = std::move(t.incident);
    result.grid_direct = std::move(t.grid_direct);
    result.grid_diffuse = std::move(t.grid_diffuse);
    result.nx = nx;
    result.ny = ny;
    // The subtraction cannot wrap here, as the heights were checked inside run_forward_photons,
    // which throws on a bad list.
    result.nz = static_cast<std::int32_t>(layer_heights.size() - 1);
    result.n_bands = num_bands;
    result.execution = make_execution_identity(NativeBackend::vulkan, NativeWorkflow::optical_forward, "ray_query");
    return result;
}

// The order matters: request checks before packing, the plan and the device's range check before
// the arena is allocated, and the scales before the binding table that uploads them. Failures up
// to the range check throw with no tally memory taken.
FluxResult VulkanSceneManager::run_forward_photons(const ForwardPhotonRequest& request,
                                                   const ProgressCallback& progress) {
    const SceneDescription& scene = description_;
    check_forward_request(scene, is_built(), request);
    backend::require_instance_materials(scene);
    const std::array<float, 6> bounds = aabb();
    backend::require_forward_repetitions(scene, bounds[2], request.prob_sun);
    const bool field = request.field;
    const PackedOpticalScene packed =
        pack_optical_scene(scene, field ? OpticalWorkflow::radiation_field : OpticalWorkflow::flux, &structure_orders_);
    backend::require_physical_optics(scene, request.num_bands, false);

    VulkanContext& context = *context_;
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device(), &properties);
    const auto media = static_cast<std::uint64_t>(scene.num_optical_turbid_media());
    const ForwardTallyPlan plan =
        plan_forward_tallies(field, static_cast<std::uint64_t>(request.nx) * static_cast<std::uint64_t>(request.ny),
                             field ? request.layer_heights.size() - 1 : 1, static_cast<std::uint64_t>(request.num_bands),
                             static_cast<std::uint64_t>(packed.total_triangles), media,
                             properties.limits.minStorageBufferOffsetAlignment);
    // Only the field without media binds dummies; flux binds the packed media even when there are
    // none, and so counts them in the range check.
    const bool field_dummies = field && media == 0;
    require_forward_ranges(context, packed, !field_dummies, plan.grid_values, plan.leaf_values,
                           messages_of(field).storage_range);

    const ForwardSceneExtent extent = backend::forward_footprint(scene);
    const core::PhotonSource source = program_photon_source(scene, bounds, extent);
    // Each photon stands for an equal part of the source area: 400 over 1000000 photons gives
    // 0.0004. The division is done in double and narrowed once.
    const auto photon_area = static_cast<float>(core::source_shares(source, extent.x, extent.y).area /
                                                static_cast<double>(request.num_photons));
    const std::vector<float> tally_scales = forward_tally_scales(
        forward_photon_powers(scene, source, photon_area, request.prob_sun, request.num_bands), request.num_photons);

    // Tallies: the regions of one zeroed arena, a row's binding its region.
    Buffer arena_buffer(&context, plan.arena.bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    {
        // The program only adds to the arena, so it must start at zero. The scope frees this host
        // copy before the run. Region sizes are multiples of 8 and offsets multiples of 4, so the
        // division by 4 loses nothing.
        const std::vector<std::uint32_t> zero_words(plan.arena.bytes / 4, 0u);
        arena_buffer.upload(zero_words.data(), plan.arena.bytes);
    }
    std::vector<float> heights = request.layer_heights;
    // Flux needs one layer that encloses the whole scene: a box from z = 0 to 12 gives the heights
    // -1 and 13, so surfaces on the box's faces lie strictly inside.
    if (!field) heights = {bounds[2] - 1.0f, bounds[5] + 1.0f};
    ComputeJob job(context, flux_pipeline(media > 0), field ? "radiation" : "flux",
                   forward_table(packed, plan, arena_buffer, heights, tally_scales, field_dummies), tlas_->handle);

    ForwardFluxParams params = flux_params(scene, request, bounds, extent, photon_area, packed.total_triangles);
    const std::int64_t start_ns = monotonic_ns();
    // Held until the function returns, so it spans the progress callbacks, which run the caller's
    // code between batches.
    const SceneDescription::UseGuard in_use(scene);
    for (std::int64_t offset = 0; offset < request.num_photons;) {
        const std::uint32_t batch = flux_batch_photons(request.num_photons, offset);
        params.batch_photons = batch;
        // Fits in 32 bits because the checks limit a run to 2^32 - 1 photons. The offset tells the
        // program where in the run this batch starts.
        params.photon_offset = static_cast<std::uint32_t>(offset);
        job.owned("Params").upload(&params, sizeof(params));
        // The next batch adds to the same tallies and the host reads them after the last one,
        // hence a barrier towards both.
        job.dispatch(flux_batch_groups(batch, request.num_bands), {}, BarrierKind::compute_to_host_and_compute);
        offset += batch;
        if (progress) progress(offset, request.num_photons, elapsed_ms_since(start_ns));
    }

    FluxResult t;
    std::vector<std::uint32_t> words(plan.arena.bytes / 4);
    arena_buffer.download(words.data(), plan.arena.bytes);
    for (int row = 0; row < kForwardTallyRowCount; ++row) {
        // Dummy regions and unbound rows are skipped, leaving their members empty. Decoding needs
        // the same per-band scales that were uploaded to the program.
        if (plan.rows[row].kept) {
            t.*kFluxMembers[row] = decode_region(words, plan.arena.offsets[row], plan.rows[row].values, tally_scales);
        }
    }
    // The flag is only ever set to 0 or 1, so the exact comparison is sound.
    if (params.tallied_incident == 0.0f) {
        const std::vector<float> no_terrain;
        // A field call with a negative terrain id passes an empty terrain list, so its escaped
        // energy is the incident less the grid alone.
        const bool terrain_kept = !field || request.terrain_instance_id >= 0;
        complete_closed_form_energy(scene, source, extent, request.prob_sun, t.grid,
                                    terrain_kept ? t.terrain : no_terrain, request.num_bands, t.incident, t.escaped);
    }
    return t;
}

}  // namespace vorn::vulkan
