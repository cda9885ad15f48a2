#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "embree/photon_scheduler.h"
#include "embree/worker_pool.h"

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

// The largest distance between two emission points of one neighbourhood.
double spread(const ForwardLaunch& launch, const std::vector<std::int64_t>& photons) {
    double widest = 0.0;
    for (std::size_t i = 0; i < photons.size(); ++i) {
        const Vec3 a = emission_point(launch, photons[i]);
        for (std::size_t j = i + 1; j < photons.size(); ++j) {
            const Vec3 b = emission_point(launch, photons[j]);
            widest =
                std::max(widest, static_cast<double>(std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                                                               (a.z - b.z) * (a.z - b.z))));
        }
    }
    return widest;
}

// Every photon of the chunk once, on one worker or several; along the curve neighbours start close
// together, and each neighbourhood covers a small patch of the source.
TEST(ForwardPhotonOrder, AChunkIsEveryPhotonOnceInCompactNeighbourhoods) {
    const float table[1] = {1.0f};
    const ForwardLaunch launch = box_launch(table);
    const std::int64_t first = 8192;
    const std::int64_t count = 40000;  // three key slices, the last one short
    for (const int workers : {1, 3}) {
        vorn::embree::WorkerPool pool(workers);
        vorn::embree::PhotonNeighbourhoods neighbourhoods;
        neighbourhoods.order(pool, launch, first, count);
        std::vector<std::uint32_t> scratch;
        std::vector<std::int64_t> photons{-1};  // stale contents are replaced
        std::vector<std::int64_t> order;
        double widest = 0.0;
        for (std::size_t h = 0; h < neighbourhoods.size(); ++h) {
            neighbourhoods.photons(h, scratch, photons);
            ASSERT_FALSE(photons.empty());
            if (h % 16 == 0) widest = std::max(widest, spread(launch, photons));
            order.insert(order.end(), photons.begin(), photons.end());
        }
        std::vector<std::int64_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::int64_t> indices(static_cast<std::size_t>(count));
        std::iota(indices.begin(), indices.end(), first);
        ASSERT_EQ(sorted, indices);
        // in index order consecutive photons start a box width apart on average; along the curve, about
        // the spacing of 40000 points over the box's top
        EXPECT_LT(mean_step(launch, order), 0.1 * mean_step(launch, indices));
        // sun photons start on the top face, a 16 x 16 grid of neighbourhoods over its 20 x 20 m
        EXPECT_GT(neighbourhoods.size(), 200u);
        EXPECT_LT(widest, 2.0 * std::sqrt(2.0) * 20.0 / 16.0);
    }
}

TEST(ForwardPhotonOrder, AnEmptyChunkHasNoNeighbourhood) {
    const float table[1] = {1.0f};
    vorn::embree::WorkerPool pool(2);
    vorn::embree::PhotonNeighbourhoods neighbourhoods;
    neighbourhoods.order(pool, box_launch(table), 0, 0);
    EXPECT_EQ(neighbourhoods.size(), 0u);
}

}  // namespace

namespace {

// Every photon of a run of several chunks traced once, and progress after each chunk in chunk order,
// whether one worker traces them chunk by chunk or several overlap the chunks.
TEST(ForwardPhotonOrder, ARunTracesEveryPhotonOnceAndReportsEachChunkInOrder) {
    const float table[1] = {1.0f};
    const ForwardLaunch launch = box_launch(table);
    const std::int64_t count = 2 * vorn::embree::kForwardPhotonChunk + 3;
    const vorn::embree::EmbreeSceneManager scene;
    for (const int workers : {1, 3}) {
        std::vector<std::vector<std::int64_t>> traced(static_cast<std::size_t>(workers));
        std::vector<std::int64_t> reports;
        vorn::embree::run_photon_neighbourhoods(
            scene, workers, launch, count, vorn::monotonic_ns(),
            [&](int worker, const std::vector<std::int64_t>& photons) {
                std::vector<std::int64_t>& mine = traced[static_cast<std::size_t>(worker)];
                mine.insert(mine.end(), photons.begin(), photons.end());
            },
            [&](std::int64_t completed, std::int64_t total, float) {
                EXPECT_EQ(total, count);
                std::int64_t photons = 0;
                for (const auto& mine : traced) photons += static_cast<std::int64_t>(mine.size());
                // the chunks reported are traced; the next may be under way
                EXPECT_GE(photons, completed);
                reports.push_back(completed);
            });
        std::vector<std::int64_t> all;
        for (const auto& mine : traced) all.insert(all.end(), mine.begin(), mine.end());
        std::sort(all.begin(), all.end());
        std::vector<std::int64_t> indices(static_cast<std::size_t>(count));
        std::iota(indices.begin(), indices.end(), 0);
        EXPECT_EQ(all, indices) << workers << " workers";
        EXPECT_EQ(reports, (std::vector<std::int64_t>{vorn::embree::kForwardPhotonChunk,
                                                      2 * vorn::embree::kForwardPhotonChunk, count}));
    }
}

// A failing trace or progress call ends the run with its exception, nothing reported after it; the
// workers waiting for tasks are woken rather than left behind.
TEST(ForwardPhotonOrder, AFailureEndsTheRunWithItsException) {
    const float table[1] = {1.0f};
    const ForwardLaunch launch = box_launch(table);
    const std::int64_t count = 3 * vorn::embree::kForwardPhotonChunk;
    const vorn::embree::EmbreeSceneManager scene;
    for (const int workers : {1, 4}) {
        std::atomic<int> reports{0};
        const auto report = [&](std::int64_t, std::int64_t, float) { ++reports; };
        EXPECT_THROW(vorn::embree::run_photon_neighbourhoods(
                         scene, workers, launch, count, vorn::monotonic_ns(),
                         [&](int, const std::vector<std::int64_t>& photons) {
                             for (const std::int64_t p : photons) {
                                 if (p == vorn::embree::kForwardPhotonChunk + 7) throw std::length_error("trace");
                             }
                         },
                         report),
                     std::length_error);
        EXPECT_LE(reports.load(), 1);
        reports = 0;
        EXPECT_THROW(vorn::embree::run_photon_neighbourhoods(
                         scene, workers, launch, count, vorn::monotonic_ns(),
                         [](int, const std::vector<std::int64_t>&) {},
                         [&](std::int64_t, std::int64_t, float) {
                             ++reports;
                             throw std::domain_error("progress");
                         }),
                     std::domain_error);
        EXPECT_EQ(reports.load(), 1);
    }
}

}  // namespace
