#pragma once
// Checks of a scene description that tracers run before they trace: materials and skies store bare
// offsets into the spectral table that nothing compares with it when they are set, and a tracer that
// reads them without bounds (every device program) must know they fit. Shared by every backend.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// Throws std::invalid_argument "scene sky reads past the spectral table" when the sky an escaping ray
// evaluates (directional table, else parametric, else isotropic) needs values of bands 0 .. n_bands-1
// that the spectral table does not hold.
void require_scene_sky_in_table(const SceneDescription& scene, std::int32_t n_bands);

// The optics of the materials that instances (medium boundaries excepted) and media use, band by band
// for `n_bands` bands, where their spectra lie inside the table: every reflectance, transmittance and
// emissivity in [0, 1], a two-sided leaf's reflectance plus transmittance of each face at most 1 and, with
// `thermal` emission, where a two-sided leaf's emissivity is its front reflectance, emissivity plus
// reflectance plus transmittance at most 1. std::invalid_argument "material <m>, band <b>: ..." naming the
// values.
void require_physical_optics(const SceneDescription& scene, std::int32_t n_bands, bool thermal);

// What a backward image reads of the table, in this order: every instance's material inside the
// material table ("instance <i> uses material <m>, outside the <n> materials of the scene"); the spectra
// of those materials and of the media's leaf materials, a medium boundary excepted ("material <m> reads
// past the spectral table"; in thermal mode every material reads an emissivity per band); the sun's
// spectrum in optical mode when the sun shines ("sun spectrum reads past the spectral table"); the sky,
// except in SIF-only mode; then the optics (require_physical_optics). std::invalid_argument.
void require_backward_spectra(const SceneDescription& scene);

// What a forward photon run (fPAR/BRF, flux) reads of the table with `n_bands` bands and sun
// probability `prob_sun`, in this order: prob_sun (require_sun_probability); the spectra of
// the materials that instances and media point to, ids outside the material table excepted (the photon
// ends there): "material <m> reads past the spectral table"; when the sun is above the horizon, the sun
// spectrum if the sun can emit ("forward photon source: the sun spectrum lies outside the spectral
// table") and the sky if one is set and prob_sun < 1 (require_scene_sky_in_table); then the optics
// without thermal emission (require_physical_optics). std::invalid_argument.
void require_forward_spectra(const SceneDescription& scene, std::int32_t n_bands, float prob_sun);

// The forward tracers draw a photon from the sun with probability `prob_sun`: "prob_sun must be a number"
// for NaN, "prob_sun must be in [0, 1]" outside. std::invalid_argument.
void require_sun_probability(float prob_sun);

// Layer boundaries of a forward grid must rise strictly; decreasing or repeated heights put every
// absorption into one layer. std::invalid_argument `message`.
void require_rising_layer_heights(const std::vector<float>& layer_heights, const char* message);

}  // namespace vorn::backend
