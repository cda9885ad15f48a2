// GLSL twins of core/grid_binning.h (SIF cell and orientation binning) against their C++ functions.
#include "twin_fixture.h"
#include "core/grid_binning.h"

// Sends a position with its extent and cell count, plus a normal with two bin counts, through the
// shader and through grid_cell_index and orientation_bin. Hand-picked edge cases come first, then
// 200 random rows. The results are integers compared exactly, so a rounding difference at a cell
// edge shows as another index.
TEST_F(GlslTwins, CellAndOrientationBinning) {
    std::vector<Row> inputs;
    // Evaluated left to right in float, this is the first inner edge of 0.9 split into 3 cells,
    // where the last bit can decide the cell.
    const float edge = 0.3f * 3.0f / 3.0f;
    // Edges, faces, the 2^-20 slack, NaN, degenerate extents and cell counts, tiny and huge extents.
    const float cells[][3] = {{0.0f, 2.0f, 4},
                              {0.5f, 2.0f, 4},
                              {2.0f, 2.0f, 4},
                              {2.0f + 2.0f * 0x1p-21f, 2.0f, 4},
                              {-2.0f * 0x1p-21f, 2.0f, 4},
                              {2.0f + 2.0f * 0x1p-19f, 2.0f, 4},
                              {-0.01f, 2.0f, 4},
                              {std::nanf(""), 2.0f, 4},
                              {1.0f, 0.0f, 4},
                              {1.0f, 2.0f, 0},
                              {edge, 0.9f, 3},
                              {0.6f, 0.9f, 3},
                              {1e-30f, 1e-37f, 7},
                              {3e38f, 3.4e38f, 5},
                              {0.7f, 1.0f, 10}};
    // Entry k is used together with cells[k], so both tables need the 15 entries that the loop
    // bound states. The 1e-20 components have squares near 1e-40, below the normal float range.
    const float normals[][3] = {{0, 0, 1},  {0, 0, -1},     {1, 0, 0},      {-1, 0, 0},   {0, 1, 0},
                                {0, -1, 0}, {0.6f, 0, -0.8f}, {-0.6f, 0, 0.8f}, {0, 0, 0},    {std::nanf(""), 0, 1},
                                {1, 1, 1},  {-3, 2, -0.5f}, {1e-20f, 0, 1e-20f}, {0.2f, -0.9f, 0.1f}, {5, 5, -5}};
    std::mt19937 gen(144);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> u(-0.1f, 1.1f);
    for (std::size_t k = 0; k < 15; ++k) {
        for (std::int32_t bins : {1, 3, 4}) {
            inputs.push_back(Words()
                                 .f(cells[k][0]).f(cells[k][1]).i(static_cast<std::int32_t>(cells[k][2]))
                                 .f(normals[k][0]).f(normals[k][1]).f(normals[k][2]).i(bins).i(bins + 4)
                                 .row);
        }
    }
    // Positions fall up to 0.1 outside the unit extent on either side. Bin counts cycle with
    // periods 5 and 8, so each pair occurs five times in 200 rows.
    for (int k = 0; k < 200; ++k)
        inputs.push_back(
            Words().f(u(gen)).f(1.0f).i(1 + k % 9).f(g(gen)).f(g(gen)).f(g(gen)).i(1 + k % 5).i(1 + k % 8).row);
    check(TWIN_GRID_BINNING, inputs,
          [](Reader in) {
              const float v = in.f();
              const float extent = in.f();
              const std::int32_t n = in.i();
              const float x = in.f();
              const float y = in.f();
              const float z = in.f();
              const std::int32_t theta_bins = in.i();
              return Words()
                  .i(vorn::core::grid_cell_index(v, extent, n))
                  .i(vorn::core::orientation_bin(x, y, z, theta_bins, in.i()))
                  .row;
          },
          "xx", {0, 0});
}
