// GLSL twins of core/medium_transport.h (media along a path) against their C++ functions.
#include "twin_fixture.h"
#include "core/medium_transport.h"

// Runs the C++ list of active media and the rules for the walls of a repeated tile on rows of
// words, for comparison with their GLSL twins. The list test rebuilds a list from its row, looks a
// pair up, toggles it and returns the whole list. The wall test asks whether a wall comes first,
// then wraps a point to the opposite wall. Both lambdas have to read the words in the order they
// were packed.
TEST_F(GlslTwins, ActiveMediumLists) {
    // Lists empty, partly filled and full; pairs listed (first, middle, last), listed with another
    // instance, and new.
    std::vector<Row> inputs;
    for (int count : {0, 1, 3, 8}) {
        // The third pair is the last one listed: (7, 2) for a count of 3. For a count of 0 it
        // becomes (4, -1), which is in no slot.
        for (const auto& pair : std::vector<std::array<int, 2>>{{5, 0}, {6, 1}, {5 + count - 1, count - 1}, {5, 7},
                                                                 {9, 9}}) {
            Words in;
            in.i(count);
            // All eight slots are filled whatever the count. With a count of 1, the pair (6, 1)
            // sits in slot 1 beyond the end, so a search that ignored the count would find it.
            for (int k = 0; k < 8; ++k) in.i(5 + k);
            for (int k = 0; k < 8; ++k) in.i(k);
            for (int k = 0; k < 8; ++k) in.f(0.5f * static_cast<float>(k));
            inputs.push_back(in.i(pair[0]).i(pair[1]).row);
        }
    }
    check(TWIN_ACTIVE_MEDIUM_LIST, inputs,
          [](Reader in) {
              phys::ActiveMediumList list;
              list.count = in.i();
              for (int k = 0; k < 8; ++k) list.medium_ids[k] = in.i();
              for (int k = 0; k < 8; ++k) list.instance_ids[k] = in.i();
              for (int k = 0; k < 8; ++k) list.path_lengths[k] = in.f();
              const std::int32_t medium = in.i();
              const std::int32_t instance = in.i();
              Words out;
              // The lookup precedes the toggle, which may change the list it searches.
              out.i(phys::find_active_medium(list, medium, instance));
              // Since C++17 the left part of a call chain is evaluated first, so list.count is
              // read after the toggle.
              out.b(phys::toggle_active_medium(list, medium, instance)).i(list.count);
              for (int k = 0; k < 8; ++k) out.i(list.medium_ids[k]);
              for (int k = 0; k < 8; ++k) out.i(list.instance_ids[k]);
              for (int k = 0; k < 8; ++k) out.f(list.path_lengths[k]);
              return out.row;
          },
          std::string(27, 'x'), {0, 0});
}

TEST_F(GlslTwins, TileWalls) {
    std::vector<Row> inputs;
    // Compared with the fixed 1.0 packed below: under it, equal, 4e-4 and 6e-4 beyond, and double.
    const float distances[] = {0.5f, 1.0f, 1.0004f, 1.0006f, 2.0f};
    int k = 0;
    for (bool left : {false, true}) {
        for (bool hit : {false, true}) {
            for (bool boundary : {false, true}) {
                for (float d : distances) {
                    // The direction repeats every 2 rows, the last argument every 3 and the
                    // distance every 5, so any 30 successive rows hold all their combinations.
                    const Vec3 dir = k % 2 ? Vec3{-0.6f, 0.8f, 0.0f} : Vec3{0.8f, -0.6f, -0.1f};
                    inputs.push_back(Words()
                                         .b(left)
                                         .b(hit)
                                         .f(d)
                                         .b(boundary)
                                         .f(1.0f)
                                         .i(2)
                                         .f(10.0f)
                                         .f(7.5f)
                                         .v({3.0f, 10.0f, 1.0f})
                                         .v(dir)
                                         .i(k % 3 - 1)
                                         .row);
                    ++k;
                }
            }
        }
    }
    check(TWIN_TILE_WALL, inputs,
          [](Reader in) {
              const bool left = in.b();
              const bool hit = in.b();
              const float d = in.f();
              const bool boundary = in.b();
              const bool first = phys::tile_wall_comes_first(left, hit, d, boundary, in.f());
              vorn::backend::RepetitiveConfig tiling;
              tiling.num_repetitions = in.i();
              tiling.scene_x_size = in.f();
              tiling.scene_y_size = in.f();
              const Vec3 point = in.v();
              const Vec3 dir = in.v();
              return Words().b(first).v(phys::wrap_to_opposite_wall(tiling, point, dir, in.i())).row;
          },
          "xfff", {0, 1});
}
