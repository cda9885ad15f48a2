// GLSL twins of turbid/turbid_observation.h (passive observation of resident fields over the observation
// tables) against their C++ functions.
#include "twin_fixture.h"
#include "turbid/turbid_observation.h"

// A resident observation field of two owners in the device records' order: each owner's root, then its
// cells sorted by (field_cell_key, depth), parents set; random bins, a third of them empty, and random
// sources of `bands` bands. Owner 1's root has no populated bin under a leaf that holds none either.
Tables observation_tables(std::uint32_t bands, std::mt19937& gen) {
    namespace tf = vorn::turbid;
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Tables t;
    t.observation_cells.clear();
    t.observation_bounds.clear();
    t.observation_bins.clear();
    // (code, depth) of each owner's cells: the root, three children, two grandchildren under child 3 and one
    // great-grandchild
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> tree = {
        {0, 0}, {1, 1}, {3, 1}, {6, 1}, {3u << 3, 2}, {(3u << 3) | 5u, 2}, {(((3u << 3) | 5u) << 3) | 2u, 3}};
    for (std::uint32_t owner = 0; owner < 2; ++owner) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted = tree;
        std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) {
            const std::uint32_t ka = tf::field_cell_key(a.first, a.second), kb = tf::field_cell_key(b.first, b.second);
            return ka < kb || (ka == kb && a.second < b.second);
        });
        const auto base = static_cast<std::uint32_t>(t.observation_cells.size());
        for (const auto& [code, depth] : sorted) {
            vorn::backend::DeviceTurbidFieldCell cell;
            cell.morton_low = code;
            cell.owner = owner;
            cell.depth = depth;
            cell.sample_count = 1;
            cell.parent = tf::field_no_cell;
            for (std::size_t k = 0; k < sorted.size(); ++k) {
                if (depth > 0 && sorted[k] == std::pair{code >> 3, depth - 1}) cell.parent = base + static_cast<std::uint32_t>(k);
            }
            t.observation_cells.push_back(cell);
        }
        vorn::backend::DeviceTurbidFieldBounds box;
        for (int a = 0; a < 3; ++a) {
            box.min[a] = -1.0f + 3.0f * static_cast<float>(owner) + 0.1f * static_cast<float>(a);
            box.max[a] = box.min[a] + 2.0f + 0.5f * static_cast<float>(a);
        }
        t.observation_bounds.push_back(box);
    }
    for (std::size_t c = 0; c < t.observation_cells.size(); ++c) {
        const bool empty_chain = t.observation_cells[c].owner == 1 &&
                                 (t.observation_cells[c].depth == 0 || t.observation_cells[c].morton_low == 6);
        for (std::uint32_t b = 0; b < vorn::turbid::turbid_field_bins; ++b) {
            vorn::backend::DeviceTurbidFieldBin bin;
            bin.weight = empty_chain || gen() % 3 == 0 ? 0.0f : 0.1f + u(gen);
            t.observation_bins.push_back(bin);
            for (std::uint32_t band = 0; band < bands; ++band) {
                t.observation_front.push_back(u(gen));
                t.observation_back.push_back(u(gen));
            }
        }
    }
    t.observation_front.erase(t.observation_front.begin());  // the one-element defaults
    t.observation_back.erase(t.observation_back.begin());
    t.observation_instance_owner = {1, -1, 0, 1};
    return t;
}

TEST_F(GlslTwins, ObservedResidentSource) {
    constexpr std::uint32_t kBands = 3;
    std::mt19937 gen(46);
    const Tables tables = observation_tables(kBands, gen);
    const vorn::turbid::ObservationField field{
        tables.observation_cells.data(), tables.observation_bounds.data(), tables.observation_bins.data(),
        tables.observation_front.data(), tables.observation_back.data(), tables.observation_instance_owner.data(),
        static_cast<std::uint32_t>(tables.observation_cells.size()), 2, kBands,
        static_cast<std::uint32_t>(tables.observation_instance_owner.size())};
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    std::normal_distribution<float> g;
    std::vector<Row> inputs;
    for (int k = 0; k < 1500; ++k) {
        const std::int32_t instance = k % 6 - 1;  // -1 to 4: outside the map at both ends, and one unmapped
        const int owner = instance == 0 || instance == 3 ? 1 : 0;
        const auto& box = tables.observation_bounds[static_cast<std::size_t>(owner)];
        Vec3 point;
        float* p[3] = {&point.x, &point.y, &point.z};
        for (int a = 0; a < 3; ++a) *p[a] = box.min[a] + u(gen) * (box.max[a] - box.min[a]);
        Vec3 normal{g(gen), g(gen), g(gen)};
        if (k % 13 == 0) normal = Vec3{0.0f, 0.0f, k % 2 == 0 ? 1.0f : -1.0f};
        if (k % 101 == 0) normal = Vec3{0.0f, 0.0f, 0.0f};
        inputs.push_back(Words().i(instance).v(point).v(normal).u(static_cast<std::uint32_t>(k) % kBands).u(kBands)
                             .b(k % 4 == 1).row);
    }
    check(TWIN_OBSERVED_SOURCE, inputs,
          [&field](Reader in) {
              Words out;
              const int owner = vorn::turbid::observed_owner(field, in.i());
              out.i(owner);
              if (owner < 0) return out.row;
              const Vec3 p = in.v();
              const Vec3 n = in.v();
              const float point[3] = {p.x, p.y, p.z};
              const float normal[3] = {n.x, n.y, n.z};
              const int slot = vorn::turbid::observed_source_slot(field, static_cast<std::uint32_t>(owner), point, normal);
              out.i(slot);
              const std::uint32_t band = in.u();
              const std::uint32_t bands = in.u();
              if (slot >= 0) out.f(vorn::turbid::observed_source(field, slot, band, bands, in.b()));
              return out.row;
          },
          "xxx", {0, 0}, tables);
    // the cases the table reaches: no owner, no populated bin up to the root, and a source
    int outcomes[3] = {0, 0, 0};
    for (const Row& row : inputs) {
        Reader in{row};
        const int owner = vorn::turbid::observed_owner(field, in.i());
        const Vec3 p = in.v();
        const Vec3 n = in.v();
        const float point[3] = {p.x, p.y, p.z};
        const float normal[3] = {n.x, n.y, n.z};
        outcomes[owner < 0 ? 0
                           : vorn::turbid::observed_source_slot(field, static_cast<std::uint32_t>(owner), point, normal) < 0
                               ? 1
                               : 2] += 1;
    }
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 200);
}
