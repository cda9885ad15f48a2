// GLSL twins of core/forward_photon.h (the steps of a forward photon's path) against their C++ functions.
#include "twin_fixture.h"
#include "core/forward_photon.h"

// Packs inputs into rows of words, gives the same rows to a GLSL program and to a C++ lambda that
// calls the phys functions, and compares the two outputs. The row has no schema: a lambda must
// read the words in the order they were written, and the shader must use the same layout, so
// moving a field means changing all three. The pattern string marks output words compared exactly
// (x) or within the tolerance that follows it (f). Where a test draws random numbers, the
// generator's final state is also output, so both sides must make equally many draws.
TEST_F(GlslTwins, SceneTablesAndCollisionOptics) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    // Queries from -1 to 3 fall below, inside and just past a table of 1 or 3 media, and outside
    // an empty one, so the lookups are compared on their out-of-range results too.
    for (std::int32_t material = -1; material <= 5; ++material) {
        for (std::int32_t query = -1; query <= 3; ++query) {
            for (std::int32_t media_count : {0, 1, 3}) {
                Words w;
                // In C++ -1 % 2 is -1, which counts as true: materials -1, 1, 3 and 5 put 5 in the
                // third word, while 0, 2 and 4 put 3 there.
                w.i(4).i(media_count).i(material % 2 ? 5 : 3).i(0).f(0.0f).f(0.0f).i(material).i(query);
                inputs.push_back(w.row);
            }
        }
    }
    check(TWIN_MEDIUM_TABLES, inputs,
          [&](Reader in) {
              // Advances the reader past the six scene words, so it has to run before the material
              // and the query are read.
              const phys::SceneTables scene = scene_tables_of(tables, in);
              const std::int32_t material = in.i();
              const std::int32_t query = in.i();
              const phys::CollisionOptics optics = phys::collision_optics(scene, query);
              // The C++ lookups return pointers but a row holds integers, so a pointer becomes its
              // offset from the table's start and null becomes -1. The subtraction is defined only
              // when base is the array that p points into: media against media, materials against
              // materials.
              const auto index_of = [](const auto* p, const auto* base) {
                  return p == nullptr ? -1 : static_cast<std::int32_t>(p - base);
              };
              return Words()
                  .i(phys::boundary_medium(scene, material))
                  .i(index_of(phys::medium_at(scene, query), tables.media.data()))
                  .i(index_of(phys::material_at(scene, query), tables.materials.data()))
                  .i(index_of(optics.medium, tables.media.data()))
                  .i(index_of(optics.material, tables.materials.data()))
                  .row;
          },
          "xxxxx", {0, 0}, tables);
}

TEST_F(GlslTwins, MediumEvents) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    const std::vector<Vec3> ds = media_directions();
    for (std::size_t k = 0; k < ds.size(); ++k) {
        Words w;
        full_scene(w, static_cast<std::int32_t>(k % 3));
        const Vec3 o{1.0f + 0.1f * static_cast<float>(k % 7), 1.5f, 0.8f};
        // a miss, a surface, a medium boundary, a boundary of a material beyond the id table
        const std::int32_t material[] = {0, 0, 1, 6};
        // The distance cycles through five values from 0.05 to 1.65. As 3, 4 and 5 share no
        // factor, sixty consecutive directions pair each distance with each hit case and each
        // lead.
        const float t = 0.05f + 0.4f * static_cast<float>(k % 5);
        // k % 4 picks the case: 0 is the miss, 1 hits material 0, 2 hits material 1 and 3 hits
        // material 6. The hit point is computed from the same t and direction, so the record
        // agrees with the ray.
        hit_words(w, k % 4 != 0, t, o + t * ds[k], material[k % 4], 1, k % 2 == 1);
        // the free path from the point behind the origin (a step past a boundary), at it, or ahead (a re-entry)
        const float lead[] = {0.0f, 2e-4f, -1e-4f};
        // The two skipped words are matched by in.at += 2 in the lambda; without that step the
        // seeds would be read from the wrong place.
        w.v(o).v(ds[k]).i(static_cast<std::int32_t>(k % 2)).f(lead[k % 3]).skip(2).u64(k * 31 + 5).u64(k);
        list_words(w, make_list({static_cast<std::int32_t>(k % 4) - 1}), 1);
        // Index 28 is the list's first word, its count: 6 scene words, 8 hit words and 14 for the
        // ray, crossings, lead, gap and seeds come before it. Adding or removing a word ahead of
        // the list shifts this index.
        w.row.at(28) = static_cast<std::uint32_t>(k % 3 == 0 ? 0 : 1);  // empty list for every third
        inputs.push_back(w.row);
    }
    check(TWIN_MEDIUM_EVENT, inputs,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              const media::HitRecord hit = read_hit(in);
              // Declarators in one statement are evaluated left to right, so o takes the first
              // three words and d the next three. As arguments of a single call the two reads
              // would have no guaranteed order.
              const Vec3 o = in.v(), d = in.v();
              const std::int32_t crossings = in.i();
              const float lead = in.f();
              in.at += 2;
              phys::Pcg32 rng = seeded(in);
              const phys::ActiveMediumList list = read_list(in, 1);
              const phys::MediumEvent e = phys::medium_event(scene, hit, o, lead, d, list, crossings, rng);
              return Words()
                  .i(static_cast<std::int32_t>(e.kind))
                  .f(e.exit_distance)
                  .i(e.exit_axis)
                  .f(e.distance)
                  .v(e.position)
                  .i(e.medium_id)
                  .i(e.instance_id)
                  .u64(rng.state)
                  .row;
          },
          // the free path -log(1 - u) / sigma: cmath's logf and the extinction's few ulp, relative to 1
          "xfxffffxxxx", {32, 1}, tables);
}

TEST_F(GlslTwins, AbsorptionAndRoulette) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    const float weights[] = {0.0f, 1e-9f, 0.3f, 0.95f, 2.5f};
    std::uint64_t seed = 1;
    for (std::int32_t m = 0; m < 4; ++m) {
        for (std::int32_t band = 0; band < kForwardBands; ++band) {
            for (float weight : weights) {
                for (bool back : {false, true}) {
                    inputs.push_back(Words()
                                         .i(m)
                                         .i(kForwardBands)
                                         .i(band)
                                         .b(back)
                                         .f(weight)
                                         .f(0.125f)
                                         .u64(seed * 977)
                                         .u64(seed)
                                         .i(seed % 5 == 0 ? 0 : 1)
                                         .row);
                    // Ten rows are made per material and band, so the multiples of 5 land on the
                    // same two: weight 0.3 with back false, and 2.5 with back true. Only those
                    // pass 0 to russian_roulette; another weight in the list would move them.
                    ++seed;
                }
            }
        }
    }
    check(TWIN_ABSORPTION, inputs,
          [&](Reader in) {
              const media::SurfaceMaterial& m = tables.materials[static_cast<std::size_t>(in.i())];
              const std::int32_t n = in.i(), band = in.i();
              const bool back = in.b();
              // The row carries a float, widened here without loss because the roulette takes a
              // pointer to double. Results are narrowed again before they are compared.
              double weight = in.f();
              const float power = in.f();
              phys::Pcg32 rng = seeded(in);
              Words out;
              out.f(static_cast<float>(phys::material_albedo(m, tables.spectral.data(), n, band, back)));
              out.f(static_cast<float>(phys::absorbed_energy(m, tables.spectral.data(), n, band, back, weight, power)));
              // The roulette may rewrite weight through the pointer, so the absorbed energy is
              // taken before this call and the weight is output after it.
              out.b(phys::russian_roulette(&weight, in.i(), rng));
              return out.f(static_cast<float>(weight)).u64(rng.state).row;
          },
          "ffxfxx", {8, 0}, tables);
}

TEST_F(GlslTwins, ScatteringAtSurfacesAndLeaves) {
    const Tables& tables = shared_forward();
    std::vector<Row> surfaces, leaves;
    const std::vector<Vec3> ns = directions(20, 14);
    for (std::size_t k = 0; k < ns.size(); ++k) {
        const Vec3 n = ns[k];
        Vec3 d = ns[(k * 5 + 2) % ns.size()];
        // Flipping d makes it run against n, so the photon arrives from the side the normal points
        // to.
        if (phys::dot(d, n) > 0.0f) d = -d;
        for (std::int32_t m = 0; m < 4; ++m) {
            Words w;
            // Depth runs from 0 to 3 while the last word of this prefix, the roulette argument,
            // stays 2, so depths below, at and above it occur.
            const std::int32_t depth = static_cast<std::int32_t>(k % 4);
            w.i(m).f(k % 3 == 0 ? 0.02f : 0.7f).u64(k * 13 + static_cast<std::uint64_t>(m)).u64(k + 1);
            w.v({0.5f, -0.25f, 1.5f}).v(d).i(kForwardBands).i(static_cast<std::int32_t>(k % 3)).i(depth).i(2);
            // Copied here because both kinds of row share the first 16 words, from material to
            // roulette argument. Past them a surface row continues with a hit record and two
            // normals, a leaf row with normal, side and point.
            Words leaf = w;
            // The hit coordinates 0.5, 40 and 0.01 have different float spacing, which matters to
            // an offset made on the bits. For every fifth k the geometric normal differs from the
            // shading normal, so swapping the two would show.
            hit_words(w, true, 1.0f, {0.5f, 40.0f, 0.01f}, m, 1, k % 2 == 1).v(n).v(k % 5 == 0 ? unit(0.1f, 0, 1) : n);
            surfaces.push_back(w.row);
            leaf.v(n).b(k % 2 == 1).v({0.5f, 1.25f, 2.0f});
            leaves.push_back(leaf.row);
        }
    }
    const auto scatter = [&](Reader in, bool at_leaf) {
        const media::SurfaceMaterial& m = tables.materials[static_cast<std::size_t>(in.i())];
        double weight = in.f();
        phys::Pcg32 rng = seeded(in);
        Vec3 origin = in.v(), direction = in.v();
        const std::int32_t n = in.i(), first = in.i(), depth = in.i(), rr = in.i();
        bool alive;
        if (at_leaf) {
            phys::LeafCollision leaf;
            leaf.normal = in.v();
            leaf.back_face = in.b();
            const Vec3 point = in.v();
            // One band is traced, so the address of a single double serves as the weight array.
            // Origin and direction are updated in place and read back for the output row.
            alive = phys::scatter_at_leaf(m, leaf, point, tables.spectral.data(), n, first, 1, depth, rr, rng, &weight,
                                          origin, direction);
        } else {
            media::HitRecord hit = read_hit(in);
            phys::store_vec3(in.v(), hit.normal);
            phys::store_vec3(in.v(), hit.geometric_normal);
            alive = phys::scatter_at_surface(m, hit, tables.spectral.data(), n, first, 1, depth, rr, rng, &weight,
                                             origin, direction);
        }
        return Words().b(alive).f(static_cast<float>(weight)).v(origin).v(direction).u64(rng.state).row;
    };
    // weights: the RPV's powers and the frame's rounding in float against double; origins offset by
    // bit arithmetic from the hit (exact) or moved 2e-4 along the new direction
    check(TWIN_SCATTER_AT_SURFACE, surfaces, [&](Reader in) { return scatter(in, false); }, "xffffffffxx", {64, 1},
          tables);
    check(TWIN_SCATTER_AT_LEAF, leaves, [&](Reader in) { return scatter(in, true); }, "xffffffffxx", {64, 1}, tables);
}

TEST_F(GlslTwins, LeafCollisionsSurfaceEventsAndTransportMoves) {
    const Tables& tables = shared_forward();
    std::vector<Row> collisions;
    const std::vector<Vec3> ds = directions(10, 15);
    for (std::size_t k = 0; k < ds.size(); ++k)
        collisions.push_back(Words().i(static_cast<std::int32_t>(k % 3)).v(ds[k]).u64(k * 3 + 1).u64(k).row);
    check(TWIN_DRAW_LEAF_COLLISION, collisions,
          [&](Reader in) {
              const media::OpticalTurbidMedium& medium = tables.media[static_cast<std::size_t>(in.i())];
              const Vec3 d = in.v();
              phys::Pcg32 rng = seeded(in);
              const phys::LeafCollision leaf = phys::draw_leaf_collision(medium, d, rng);
              return Words().v(leaf.normal).b(leaf.back_face).u64(rng.state).row;
          },
          "fffxxx", {8, 1}, tables);

    std::vector<Row> events;
    for (std::size_t k = 0; k < ds.size(); ++k) {
        Words w;
        full_scene(w);
        hit_words(w, k % 3 == 0, 0.75f, {1.0f, 2.0f, 0.0f}, 0, 4, false);
        // Example: k = 2 is a periodic miss with 2 reentries against 2 repetitions, and k = 4 one
        // with 4 against 0.
        w.b(k % 2 == 0).i(static_cast<std::int32_t>(k % 4)).v({1.5f, 0.5f, 0.3f}).v(ds[k]).i(static_cast<std::int32_t>(k % 5)).i(0);
        events.push_back(w.row);
    }
    check(TWIN_SURFACE_EVENT, events,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              const media::HitRecord hit = read_hit(in);
              phys::ForwardPhoton photon;
              photon.periodic = in.b() ? 1 : 0;
              photon.num_repetitions = in.i();
              phys::PhotonPath path;
              path.origin = in.v();
              path.direction = in.v();
              path.reentries = in.i();
              path.boundary_crossings = in.i();
              const phys::MediumEvent e = phys::surface_event(scene, hit, photon, path);
              return Words()
                  .i(static_cast<std::int32_t>(e.kind))
                  .f(e.exit_distance)
                  .i(e.exit_axis)
                  .f(e.distance)
                  .v(e.position)
                  .i(e.instance_id)
                  .row;
          },
          "xfxffffx", {4, 1}, tables);

    std::vector<Row> moves;
    for (std::size_t k = 0; k < ds.size(); ++k) {
        for (bool media_path : {false, true}) {
            Words w;
            full_scene(w);
            // a tile exit, a boundary into a new medium, out of a listed one, past the crossing limit
            const std::int32_t kind = k % 4 == 0 ? 3 : 2;
            // k % 4 follows the order of the cases above: 0 sends kind 3, the others kind 2. Of
            // those, 2 differs by instance 10 and 3 by a crossing count of 128.
            w.i(kind).f(0.6f).i(static_cast<std::int32_t>(k % 2)).v({0.3f, 0.2f, 0.9f});
            w.i(static_cast<std::int32_t>(k % 3)).i(k % 4 == 2 ? 10 : 11);
            list_words(w, make_list({2}), 2).v({2.0f, 1.0f, 0.5f}).v(ds[k]).i(1).i(k % 4 == 3 ? 128 : 5).b(media_path);
            moves.push_back(w.row);
        }
    }
    check(TWIN_FOLLOW_TRANSPORT_EVENT, moves,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              phys::MediumEvent e;
              // The kind travels as a plain integer, so renumbering the enum would silently change
              // which cases these rows exercise.
              e.kind = static_cast<phys::MediumEventKind>(in.i());
              e.exit_distance = in.f();
              e.exit_axis = in.i();
              e.position = in.v();
              e.medium_id = in.i();
              e.instance_id = in.i();
              // The capacity of 2 must match the one given to list_words when the row was built,
              // since it decides where the origin's words begin.
              phys::ActiveMediumList list = read_list(in, 2);
              phys::PhotonPath path;
              path.origin = in.v();
              path.direction = in.v();
              path.reentries = in.i();
              path.boundary_crossings = in.i();
              // Changes both the list and the path, so the output is assembled only afterwards.
              const phys::PathMove move = phys::follow_transport_event(scene, e, in.b(), list, path);
              Words out;
              out.i(static_cast<std::int32_t>(move)).v(path.origin).i(path.reentries).i(path.boundary_crossings);
              return list_words(out, list, 2).f(path.lead).row;
          },
          "xfffxxxxxxxf", {4, 4}, tables);
}

TEST_F(GlslTwins, TallyCells) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    // With size 1 and 3 columns, 0.999 and 1.0 lie on either side of the first inner edge, 2.9999
    // and 3.0 around the far end.
    const float coordinates[] = {-1.0f, 0.0f, 0.999f, 1.0f, 2.9999f, 3.0f, 7.0f, std::nanf("")};
    const float heights[] = {-0.5f, 0.0f, 0.25f, 0.5f, 1.2f, 2.9f, 3.0f, 10.0f};
    // The grid has 4 by 3 cells of 1.0 by 0.75. The point (4, 1.5) is on the far x edge and on the
    // y edge 1.5 / 0.75 = 2, and 1.9999999 is just short of x edge 2.
    const Vec3 points[] = {{0.0f, 0.0f, 0.1f}, {3.0f, 2.0f, 1.2f}, {-1e-7f, 2.0000002f, 0.5f}, {4.0f, 1.5f, -3.0f},
                           {1.9999999f, 0.75f, 5.0f}};
    std::size_t k = 0;
    for (float c : coordinates) {
        for (float h : heights) {
            const Vec3 p = points[k % 5];
            inputs.push_back(
                Words().f(c).f(1.0f).i(3).f(h).i(k % 2 ? 3 : 1).v(p).f(1.0f).f(0.75f).i(4).i(3).row);
            // With eight heights per coordinate the parity of k follows the height: -0.5, 0.25,
            // 1.2 and 3.0 go with 1 layer, the others with 3. The five points shift against the
            // heights from one coordinate to the next.
            ++k;
        }
    }
    check(TWIN_TALLY_CELLS, inputs,
          [&](Reader in) {
              const float c = in.f(), size = in.f();
              const std::int32_t n = in.i();
              const float z = in.f();
              const std::int32_t layers = in.i();
              const Vec3 p = in.v();
              const float cw = in.f(), cd = in.f();
              const std::int32_t nx = in.i(), ny = in.i();
              const float* h = tables.layer_heights.data();
              return Words()
                  .i(phys::clamped_column(c, size, n))
                  .i(phys::height_layer(z, h, layers))
                  .i(static_cast<std::int32_t>(phys::layered_grid_cell(p, cw, cd, nx, ny, h, layers)))
                  .i(static_cast<std::int32_t>(phys::flux_grid_column(p, cw, cd, nx, ny)))
                  .row;
          },
          "xxxx", {0, 0}, tables);
}
