// GLSL twins of core/lidar_path.h (the LiDAR beam loop and direct point) against their C++ functions.
#include "twin_fixture.h"
#include "core/lidar_path.h"

TEST_F(GlslTwins, LidarBeamLoopAndDirectPoint) {
    // Beam-sample rays down through the slabs of slab_scene() (with and without its roof) onto the ground,
    // from above, inside and between the slabs, with the range window cutting the path or not; media of a
    // leaf, of a diffuse material and without material; and the direct point of each pulse. The returns
    // and the order of their adds agree; their values within the float rounding of the running sums.
    std::vector<Row> inputs;
    std::mt19937 gen(101);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Tables> scenes;
    for (bool roof : {false, true}) {
        Tables t = leaf_scene(roof);
        media::SurfaceMaterial ground{};
        ground.type = core::kMaterialDiffuse;
        ground.spectral_offset = kLeafBlock + 6;
        media::SurfaceMaterial leaf{};
        leaf.type = core::kMaterialDiffuseTransmitting;
        leaf.spectral_offset = kLeafBlock + 15;
        t.materials = {ground, leaf};
        t.media[0].material_id = 1;
        t.media[1].material_id = 0;
        t.media[2].material_id = -1;
        scenes.push_back(t);
    }
    for (std::size_t scene = 0; scene < scenes.size(); ++scene) {
        std::vector<Row> rows;
        for (int c = 0; c < 40; ++c) {
            const Vec3 origin{u(gen), u(gen), c % 4 == 0 ? 5.5f : (c % 4 == 1 ? 1.7f : 8.0f * u(gen))};
            const Vec3 d = unit(0.3f * (u(gen) - 0.5f), 0.3f * (u(gen) - 0.5f), -1.0f);
            const float max_range = c % 5 == 0 ? 3.0f : 9.0f;
            Words w;
            w.v(origin).v(d).f(0.5f + u(gen)).i(0).f(1.0f).f(1.0f).i(c % 7 == 0 ? 0 : 3);
            // a window that starts past the first slab now and then: its rays report their first surface before it
            w.f(c % 6 == 3 ? 2.5f : 0.0f).f(max_range).f(1.0f).i(9).i(1).f(0.01f).i(static_cast<std::int32_t>(scenes[scene].spectral.size()));
            w.i(3).i(c % 3 == 2 ? 1 : 0).f(2.0f);
            rows.push_back(w.row);
        }
        const Tables& tables = scenes[scene];
        const auto cpu = [&tables](Reader in) {
            const Vec3 origin = in.v();
            const Vec3 d = in.v();
            const float energy = in.f();
            Reader tiling = in;
            in.at += 4;
            struct LidarPlaneScene : LeafPlaneScene {
                using LeafPlaneScene::LeafPlaneScene;
                const media::SurfaceMaterial* material(std::int32_t id) const {
                    return id >= 0 && id < static_cast<std::int32_t>(tables.materials.size())
                               ? &tables.materials[static_cast<std::size_t>(id)]
                               : nullptr;
                }
            };
            const LidarPlaneScene scene(tables, tiling, 0, 0, 0);
            core::LidarPathSettings s{};
            s.min_range = in.f();
            s.max_range = in.f();
            s.resolution = in.f();
            s.n_bins = in.i();
            s.n_wavelengths = in.i();
            s.sensor_area = in.f();
            s.table_size = in.i();
            s.n_bands = in.i();
            s.table = tables.spectral.data();
            Words w;
            if (in.i() == 0) {
                struct Sink {
                    Words* w;
                    void add(std::int64_t k, std::int64_t l, double value) const {
                        w->u(static_cast<std::uint32_t>(k)).u(static_cast<std::uint32_t>(l)).f(static_cast<float>(value));
                    }
                } sink{&w};
                const bool before_window = core::trace_lidar_beam_sample(scene, origin, d, energy, s, sink);
                Row row = w.row;
                row[30] = before_window ? 1u : 0u;
                return row;
            }
            core::LidarDirectPoint point;
            w.b(core::lidar_direct_point(scene, origin, d, s, in.f(), point));
            return w.v(point.position).f(point.intensity).f(point.range).b(point.before_window).row;
        };
        // ten adds at most: nine bins and a surface; then whether the first surface lay before the window
        std::string words;
        for (int k = 0; k < 10; ++k) words += "xxf";
        words += "x";
        std::vector<Row> beams;
        std::vector<Row> directs;
        for (const Row& row : rows) (std::bit_cast<std::int32_t>(row[19]) == 0 ? beams : directs).push_back(row);
        const auto returned = std::count_if(beams.begin(), beams.end(), [&](const Row& row) { return cpu(Reader{row})[2] != 0; });
        EXPECT_GT(2 * returned, static_cast<std::ptrdiff_t>(beams.size())) << "most beams return something";
        check(TWIN_LIDAR_PATH, beams, cpu, words, {64, 1e-6}, tables);
        const auto before = std::count_if(rows.begin(), rows.end(), [&](const Row& row) {
            const Row out = cpu(Reader{row});
            return std::bit_cast<std::int32_t>(row[19]) == 0 ? out[30] != 0 : out[6] != 0;
        });
        EXPECT_GT(before, 0) << "some first surfaces lie before the window";
        check(TWIN_LIDAR_PATH, directs, cpu, "xfffffx", {16, 1e-6}, tables);
    }
}
