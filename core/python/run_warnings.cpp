/*
 * Compares figures of a run with fixed limits and raises a Python user warning when one is passed;
 * otherwise the functions here return silently. The band checks reduce per-band vectors to a
 * BandShare, the worst band and its value, and build the message from that. Both kinds of depth
 * loss end in warn_depth_limit: a forward run hands over its per-band power directly, a BRF run
 * first folds its directions into bands. Nothing is stored between calls.
 */
#include "core/python/run_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "core/physical_constants.h"
#include "core/sky.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace {

// `share` is a fraction of one: 0.05 is quoted as the number 5 before the sign.
std::string percent_of(double share) { return quoted_number(100.0 * share) + " %"; }

// The band in which `part` is the largest share of `whole`, and that share; band -1 when no band has power.
struct BandShare {
    std::int64_t band = -1;
    double share = 0.0;
};

BandShare largest_band_share(const std::vector<float>& part, const std::vector<float>& whole) {
    BandShare out;
    // The shorter vector bounds the loop, so an empty `part` or `whole` gives band -1 and share 0,
    // which passes no threshold.
    for (std::size_t b = 0; b < std::min(part.size(), whole.size()); ++b) {
        // Negated so that a NaN is skipped along with zero and negative power; the division below
        // needs a positive divisor.
        if (!(whole[b] > 0.0f)) continue;
        const double share = static_cast<double>(part[b]) / whole[b];
        // Strictly greater: the lowest band wins a tie, and the band stays -1 when every part is
        // zero. Parts {1, 3} of wholes {100, 60} are shares 0.01 and 0.05, so the result is band 1
        // with 0.05.
        if (share > out.share) out = {static_cast<std::int64_t>(b), share};
    }
    return out;
}

}  // namespace

void warn_move_not_refit(const SceneDescription& scene, const char* call) {
    const SceneDescription::UntracedMoves moves = scene.untraced_moves();
    if (moves.count == 0) return;
    // One instance is named and the others are counted: count 3 with first 7 reads "instance 7
    // (and 2 more)".
    warn_user(WarningId::instance_moved_not_refit, std::string(call) + ": instance " + std::to_string(moves.first) +
              (moves.count > 1 ? " (and " + std::to_string(moves.count - 1) + " more)" : std::string()) +
              " was moved by update_instance_transform after the last build() or refit_ias(), and the run traces it "
              "where it was; call refit_ias() after moving instances");
}

void warn_source_irradiance(const SceneDescription& scene, float prob_sun, const char* call) {
    const std::vector<float>& table = scene.spectral_params();
    const std::int64_t bands = scene.n_bands();
    // Here BandShare's `share` holds an irradiance in W m-2, not a fraction: the largest table
    // value of the spectrum at `offset`, times `factor`.
    const auto brightest = [&](std::int64_t offset, double factor) {
        BandShare out;
        // A spectrum that does not lie wholly inside the table counts as no source. With 100
        // values and 10 bands, offset 90 is read and offset 91 is not.
        if (offset < 0 || bands <= 0 || offset + bands > static_cast<std::int64_t>(table.size())) return out;
        for (std::int64_t b = 0; b < bands; ++b) {
            const double value = factor * table[static_cast<std::size_t>(offset + b)];
            if (value > out.share) out = {b, value};
        }
        return out;
    };
    const SkyConfig& sky = scene.sky();
    const bool isotropic = sky.directional_sky_offset < 0 && sky.hw_sky_offset < 0;
    // A prob_sun of 1 leaves the sky out and 0 leaves the sun out; between them both are compared.
    const BandShare sun = prob_sun > 0.0f && scene.sun_set() ? brightest(scene.emitter().spectral_offset, 1.0)
                                                                 : BandShare{};
    // An isotropic radiance L gives the irradiance pi times L on a horizontal plane: 400 becomes
    // about 1257 and passes quietly, 500 becomes about 1571 and warns.
    const BandShare diffuse = prob_sun < 1.0f && isotropic ? brightest(sky.sky_spectral_offset, core::kPiDouble)
                                                              : BandShare{};
    const bool from_sun = sun.share >= diffuse.share;
    const BandShare& source = from_sun ? sun : diffuse;
    if (!(source.share > kSolarConstant)) return;
    warn_user(WarningId::irradiance_above_solar_constant, std::string(call) + ": " +
              (from_sun ? "the sun's irradiance (set_emitter spectral_offset)" : "the sky's irradiance, pi times its radiance (set_sky spectral_offset),") +
              " in band " + std::to_string(source.band) + " is " + quoted_number(source.share) +
              " W m-2, more than the " + quoted_number(kSolarConstant) +
              " W m-2 the sun sends in all bands together; the spectral table holds irradiance in W m-2 nm-1 (or W "
              "m-2 per band), and PAR in µmol m-2 s-1 is 4.57 times its W m-2: divide it by 4.57");
}

void warn_forward_losses(const std::vector<float>& emitted, const std::vector<float>& depth_limited,
                         const std::vector<float>& terrain_below, std::int32_t max_depth,
                         std::int32_t terrain_instance_id, const char* call) {
    // Independent of the check below, so one run can raise both warnings.
    warn_depth_limit(emitted, depth_limited, max_depth, false, call);
    const BandShare below = largest_band_share(terrain_below, emitted);
    if (below.share > 0.01) {
        warn_user(WarningId::terrain_lit_from_below, std::string(call) + ": " + percent_of(below.share) +
                  " of the incident power in band " + std::to_string(below.band) + " met the terrain instance " +
                  std::to_string(terrain_instance_id) + " from below: light that entered an untiled crop under the "
                  "ground's open edges (close it with a skirt, walls from the edge down to below the lowest post), "
                  "came back under a tiled ground through the tile walls, or a ground whose triangles face down "
                  "(counter-clockwise seen from above faces up)");
    }
}

void warn_depth_limit(const std::vector<float>& whole, const std::vector<float>& left_out, std::int32_t max_depth,
                      bool brf, const char* call) {
    // The helper takes the part first and the whole second, the reverse of this function's
    // parameters.
    const BandShare ended = largest_band_share(left_out, whole);
    if (!(ended.share > 0.01)) return;
    const std::string band = std::to_string(ended.band);
    warn_user(WarningId::depth_limit_ends_power, std::string(call) + ": max_depth " + std::to_string(max_depth) +
              " ended paths that still carried " +
              (brf ? "about " + percent_of(ended.share) + " of the BRF in band " + band +
                         " (as a few paths traced past the limit show), which the result leaves out, so the BRF is too low"
                   : percent_of(ended.share) + " of the incident power in band " + band +
                         ", which no result holds, so the budget does not close and the reflectance is too low") +
              "; raise max_depth until the share is negligible (leaves that scatter most of the light, as in the "
              "near infrared, need 20 or more)");
}

void warn_brf_depth_limit(const std::vector<float>& brf, std::int32_t n_bands, const std::vector<float>& left_out,
                          std::int32_t max_depth, const char* call) {
    // Zero would make the modulo below undefined, and a negative count would turn into a huge size
    // in the cast.
    if (n_bands <= 0) return;
    const auto bands = static_cast<std::size_t>(n_bands);
    // the share of the BRF a run without the limit gives: what the result holds and what it leaves out
    std::vector<float> whole(bands, 0.0f);
    // Bands vary fastest in `brf`: with 3 bands, element 7 is direction 2, band 1. Summing over
    // the directions matches how `left_out` was summed.
    for (std::size_t k = 0; k < brf.size(); ++k) whole[k % bands] += brf[k];
    // Adding the lost part keeps the share below one: 0.97 held and 0.03 left out warn of 3 % of
    // 1.00.
    for (std::size_t b = 0; b < std::min(bands, left_out.size()); ++b) whole[b] += left_out[b];
    warn_depth_limit(whole, left_out, max_depth, true, call);
}

}  // namespace vorn::backend
