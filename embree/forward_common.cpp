/*
 * Turns a CPU forward request into the values its photon loop starts from. A tracer passes the
 * scene through require_forward_scene, takes the covered area and photon area from forward_extent,
 * and hands that extent to forward_launch, which fills the record the loop reads. No state is kept
 * here between calls.
 */
#include "embree/forward_common.h"

#include <stdexcept>
#include <string>

#include "core/scene_checks.h"
#include "embree/scene_photon_source.h"

namespace vorn::embree {

ForwardExtent forward_extent(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             std::int64_t num_photons) {
    ForwardExtent e;
    const backend::ForwardFootprint footprint = backend::forward_footprint(scene.description());
    e.x = footprint.x;
    e.y = footprint.y;
    // nx and ny divide here, so the caller must have refused values below 1. An extent 10 wide
    // with nx = 4 gives cells 2.5 wide.
    e.cell_width = e.x / static_cast<float>(nx);
    e.cell_depth = e.y / static_cast<float>(ny);
    // no photon is traced without a positive count
    if (num_photons > 0) {
        e.photon_area = core::source_shares(photon_source_scene(scene), e.x, e.y).area /
                        static_cast<double>(num_photons);
    }
    return e;
}

void require_forward_scene(const EmbreeSceneManager& scene, std::int32_t n_bands, float prob_sun) {
    // Comes first because the repetition check below reads the scene's lowest height.
    if (!scene.is_built()) throw std::runtime_error(scene.unbuilt_refusal());
    if (n_bands != scene.description().n_bands()) {
        // the spectral table is laid out with the scene's band count as its stride
        throw std::invalid_argument("num_bands (" + std::to_string(n_bands) + ") must equal the scene's band count (" +
                                    std::to_string(scene.description().n_bands()) + ")");
    }
    backend::require_forward_spectra(scene.description(), n_bands, prob_sun);
    backend::require_forward_repetitions(scene.description(), scene.min_height(), prob_sun);
}

core::ForwardLaunch forward_launch(const EmbreeSceneManager& scene, const ForwardExtent& extent, std::int32_t nx,
                                   std::int32_t ny, float prob_sun, std::int32_t n_bands, std::int32_t max_depth,
                                   std::int32_t rr_depth) {
    core::ForwardLaunch launch;
    launch.scene = scene_tables(scene);
    launch.source = photon_source_scene(scene);
    // Multiplied back from the cell size, so the source spans exactly the cells that the grid bins
    // into, even where the division in forward_extent was rounded.
    launch.source_extent_x = static_cast<float>(nx) * extent.cell_width;
    launch.source_extent_y = static_cast<float>(ny) * extent.cell_depth;
    launch.photon_area = extent.photon_area;
    launch.prob_sun = prob_sun;
    launch.n_bands = n_bands;
    launch.first_band = 0;
    launch.band_count = n_bands;
    launch.max_depth = max_depth;
    launch.rr_depth = rr_depth;
    return launch;
}

}  // namespace vorn::embree
