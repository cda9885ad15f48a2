#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "embree/forward_common.h"

namespace {

using vorn::core::ForwardLaunch;
using vorn::core::ForwardPhoton;
using vorn::core::Pcg32;
using vorn::core::Vec3;

// A sun source over a 20 x 20 x 5 m box, one band, as forward_launch makes it for a scene of that size.
ForwardLaunch box_launch(const float* table) {
    ForwardLaunch launch;
    launch.scene.spectral_table = table;
    launch.scene.spectral_count = 1;
    const float n = std::sqrt(0.3f * 0.3f + 0.2f * 0.2f + 0.93f * 0.93f);
    launch.source.sun_direction = Vec3{0.3f / n, 0.2f / n, 0.93f / n};
    launch.source.box_min = Vec3{0.0f, 0.0f, 0.0f};
    launch.source.box_max = Vec3{20.0f, 20.0f, 5.0f};
    launch.source.measurement_plane_height = 5.0f;
    launch.source_extent_x = 20.0f;
    launch.source_extent_y = 20.0f;
    launch.photon_area = 1.0;
    launch.n_bands = 1;
    launch.band_count = 1;
    launch.max_depth = 4;
    return launch;
}

Vec3 emission_point(const ForwardLaunch& launch, std::int64_t index) {
    double weight = 0.0;
    ForwardPhoton photon;
    photon.band_weights = &weight;
    Pcg32 rng;
    EXPECT_TRUE(vorn::core::emit_photon(launch.source, launch.scene.spectral_table, static_cast<std::uint64_t>(index),
                                        launch.source_extent_x, launch.source_extent_y, launch.photon_area,
                                        launch.prob_sun, launch.first_band, launch.band_count, rng, photon));
    return photon.position;
}

double mean_step(const ForwardLaunch& launch, const std::vector<std::int64_t>& order) {
    double sum = 0.0;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const Vec3 a = emission_point(launch, order[i - 1]);
        const Vec3 b = emission_point(launch, order[i]);
        sum += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
    }
    return sum / static_cast<double>(order.size() - 1);
}

TEST(ForwardPhotonOrder, ABlockIsEveryPhotonOnceWithNeighboursStartingCloseTogether) {
    const float table[1] = {1.0f};
    const ForwardLaunch launch = box_launch(table);
    const std::int64_t begin = 8192;
    const std::int64_t end = begin + vorn::embree::kForwardPhotonBlock;
    double scratch = 0.0;
    std::vector<std::int64_t> order{-1};  // stale contents are replaced
    vorn::embree::photons_in_space_order(launch, begin, end, &scratch, order);

    std::vector<std::int64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int64_t> indices(static_cast<std::size_t>(end - begin));
    std::iota(indices.begin(), indices.end(), begin);
    ASSERT_EQ(sorted, indices);

    // in index order consecutive photons start a box width apart on average; along the curve, about
    // the spacing of 4096 points over the box's faces
    EXPECT_LT(mean_step(launch, order), 0.2 * mean_step(launch, indices));
}

TEST(ForwardPhotonOrder, BlocksShrinkForSmallRunsToKeepEveryWorkerBusy) {
    using vorn::embree::kForwardPhotonBlock;
    using vorn::embree::kForwardPhotonMinBlock;
    using vorn::embree::photon_block_size;
    EXPECT_EQ(photon_block_size(2'000'000, 8), kForwardPhotonBlock);
    EXPECT_EQ(photon_block_size(64'000, 8), 1000);  // eight blocks per worker
    EXPECT_EQ(photon_block_size(100, 8), kForwardPhotonMinBlock);
    EXPECT_EQ(photon_block_size(0, 1), kForwardPhotonMinBlock);
    EXPECT_EQ(photon_block_size(2'000'000, 0), kForwardPhotonBlock);
}

}  // namespace
