// GLSL twins of core/transport_steps.h (transport steps) against their C++ functions.
#include "twin_fixture.h"
#include "core/transport_steps.h"

// Cases are packed word by word into rows, and check compares what a GLSL twin and a C++ lambda
// make of the same row. The lambda unpacks the row with a Reader, calls the functions of
// core/transport_steps.h and packs their results into a new row. The string passed to check has
// one letter per result word: x for words that must match exactly, f for floats compared under the
// tolerance pair after it. Rows carry no types, so the order and width of the writes must match
// the reads; a field added on one side alone shifts everything behind it.
TEST_F(GlslTwins, MediaTrackedAlongTheCameraRay) {
    // Sequences of up to ten operations: toggles of the current list A (in and out again, a ninth entry
    // refused), tracking into list B (duplicates kept once, a full list refused) and camera segments that
    // lengthen the entries of B that A holds.
    struct Op {
        // Code 0 toggles (medium, instance) in list A, code 1 tracks it in list B, and code 2 adds
        // a camera segment; length is used by code 2 alone, which ignores the other two fields.
        std::int32_t code, medium, instance;
        float length;
    };
    // In the fourth sequence B tracks (2, 9) and (1, 9). The 0.25 segment finds only (1, 9) in A,
    // the 2.0 segment finds both, and the 4.0 segment only (2, 9), so the lengths end at 6.0 for
    // (2, 9) and 2.25 for (1, 9).
    const std::vector<std::vector<Op>> sequences = {
        {{0, 1, 4, 0}, {0, 2, 4, 0}, {0, 1, 4, 0}, {1, 2, 4, 0}, {1, 1, 4, 0}, {2, 0, 0, 1.5f}, {0, 3, 7, 0}},
        {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 3, 0}, {0, 0, 4, 0}, {0, 0, 5, 0}, {0, 0, 6, 0},
         {0, 0, 7, 0}, {0, 0, 8, 0}, {0, 0, 3, 0}},
        {{1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 3, 0}, {1, 0, 4, 0}, {1, 0, 5, 0}, {1, 0, 6, 0},
         {1, 0, 7, 0}, {1, 0, 8, 0}, {1, 0, 3, 0}},
        {{1, 2, 9, 0}, {1, 1, 9, 0}, {0, 1, 9, 0}, {2, 0, 0, 0.25f}, {0, 2, 9, 0}, {2, 0, 0, 2.0f}, {0, 1, 9, 0},
         {2, 0, 0, 4.0f}},
        {},
    };
    std::vector<Row> inputs;
    for (const auto& ops : sequences) {
        // The final lookup is tried with entries that are present and absent: (2, 9) is still in A
        // after the fourth sequence, while (0, 3) has been toggled out again by the last operation
        // of the second.
        for (std::uint32_t query : {packed_entry(1, 4), packed_entry(2, 9), packed_entry(0, 3)}) {
            Words w;
            w.i(static_cast<std::int32_t>(ops.size()));
            for (const Op& op : ops) {
                w.i(op.code).i(op.medium);
                // The third word of an operation holds either float bits or an integer, depending
                // on the code, so each operation takes three words whatever its kind.
                if (op.code == 2) w.f(op.length);
                else w.i(op.instance);
            }
            // The count and at most ten operations of three words fill words 0 to 30, which leaves
            // word 31 free for the query at a place that doesn't depend on the sequence length. An
            // eleventh operation would run into it.
            w.row[31] = query;
            inputs.push_back(w.row);
        }
    }
    check(
        TWIN_MEDIUM_LISTS, inputs,
        [](Reader in) {
            core::ActiveMediumList a;
            core::ActiveMediumList b;
            std::uint32_t results = 0;
            const std::int32_t count = in.i();
            for (std::int32_t k = 0; k < count; ++k) {
                const std::int32_t code = in.i();
                const std::int32_t medium = in.i();
                // Read as raw bits because its type depends on the code: cast to an integer for
                // codes 0 and 1, reinterpreted as a float for code 2.
                const std::uint32_t third = in.u();
                // Bit k of results records whether operation k succeeded. Code 2 returns no
                // status, so its bit is set each time; a refused toggle or track leaves its bit
                // clear.
                bool ok = true;
                if (code == 0) ok = core::toggle_active_medium(a, medium, static_cast<std::int32_t>(third));
                if (code == 1) ok = core::track_medium(b, medium, static_cast<std::int32_t>(third));
                if (code == 2) core::track_camera_segment(b, a, std::bit_cast<float>(third));
                if (ok) results |= 1u << k;
            }
            Words out;
            out.u(results);
            put_list(out, a);
            put_list(out, b);
            // Slots at or past b.count are reported as zero, so whatever they hold can't make the
            // two sides differ.
            for (int k = 0; k < 8; ++k) out.f(k < b.count ? b.path_lengths[k] : 0.0f);
            // The query has the medium in the upper 16 bits and the instance in the lower 16: (1,
            // 4) is 65540, which splits back into 1 and 4.
            const std::uint32_t query = in.row[31];
            return out.i(core::find_active_medium(a, static_cast<std::int32_t>(query >> 16),
                                                  static_cast<std::int32_t>(query & 0xffffu)))
                .row;
        },
        std::string(19, 'x') + std::string(8, 'f') + "x", {0, 0});
}

TEST_F(GlslTwins, ActiveMediumExtinctionAndSelection) {
    const Tables& tables = shared_media();
    // With three media, the ids -1, 5 and 7 lie outside the table. The third list fills all eight
    // slots and repeats media, and the fourth is empty.
    const std::vector<std::vector<std::int32_t>> lists = {{0, 1, 2}, {2, -1, 5, 1}, {1, 1, 0, 2, 1, 0, 2, 1}, {}, {7}};
    std::vector<Row> inputs;
    for (const auto& ids : lists) {
        for (const Vec3& d : {unit(0.3f, 0.2f, 0.9f), Vec3{1, 0, 0}, unit(-0.1f, 0.5f, -0.4f)}) {
            for (float u : {0.0f, 0.2f, 0.55f, 0.93f, 1.0f}) {
                Words w;
                w.i(static_cast<std::int32_t>(ids.size()));
                // Unused slots are padded with zero words so that the media count, direction and u
                // sit at the same offsets for each list length.
                for (std::size_t k = 0; k < 8; ++k) w.u(k < ids.size() ? packed_entry(ids[k], 3) : 0u);
                inputs.push_back(w.i(3).v(d).f(u).row);
            }
        }
    }
    // a sum of extinctions (see MediumExtinction); the slot exact away from the slot edges chosen here
    check(
        TWIN_ACTIVE_EXTINCTION, inputs,
        [&tables](Reader in) {
            const core::ActiveMediumList list = unpacked_list(in, 8);
            const std::int32_t count = in.i();
            const Vec3 d = in.v();
            return Words()
                .f(core::active_medium_extinction(list, tables.media.data(), count, d))
                .i(core::select_active_medium(list, tables.media.data(), count, d, in.f()))
                .row;
        },
        "fx", {128, 1}, tables);
}

TEST_F(GlslTwins, PeriodicTileSteps) {
    // Walls ahead on either axis, a tie (the x wall wins), rays parallel to a wall, a tile without
    // size, and the choice between a hit and the wall: no crossing left, nothing hit, a hit beyond the
    // wall, a boundary hit within 5e-4 before it and a surface hit there.
    struct Case {
        float x, y;
        Vec3 o, d;
        std::int32_t repetitions, crossings;
        bool hit;
        float t;
        bool boundary;
    };
    const Vec3 oblique = unit(0.6f, -0.3f, -0.7f);
    // For the oblique ray from (1, 1) in the 4 x 3 tile, the wall y = 0 lies at about 1 / 0.309 =
    // 3.23 and the wall x = 4 at about 4.85. The hit at 9.0 is therefore beyond the first wall and
    // the one at 1.0 before it.
    const Case cases[] = {
        {4, 3, {1, 1, 5}, oblique, 2, 0, true, 9.0f, false},
        {4, 3, {1, 1, 5}, oblique, 2, 0, true, 1.0f, false},
        {4, 3, {1, 1, 5}, oblique, 2, 2, false, 0.0f, false},
        {4, 3, {1, 1, 5}, oblique, 2, 1, false, 0.0f, false},
        {4, 3, {3.9f, 0.2f, 1}, unit(-0.5f, 0.5f, 0.1f), 1, 0, true, 0.3f, false},
        {4, 4, {2, 2, 0}, unit(1, 1, 0), 1, 0, true, 2.828f, true},
        {4, 3, {1, 1, 0}, {0, 0, -1}, 3, 0, true, 1.0f, false},
        {4, 3, {1, 1, 0}, {0, 1, 0}, 3, 0, false, 0.0f, false},
        {0, 3, {1, 1, 0}, {1, 0, 0}, 3, 0, false, 0.0f, false},
        {4, 3, {0, 1, 0}, {-1, 0, 0}, 3, 0, true, 0.5f, false},
    };
    std::vector<Row> inputs;
    for (const Case& c : cases) {
        // The exit distance is computed here only to place hits around the wall; it isn't put in
        // the row, so both sides must derive it again.
        const core::PeriodicExit e = core::periodic_exit_distance(media::RepetitiveConfig{c.repetitions, c.x, c.y}, c.o, c.d);
        // The offsets straddle the 5e-4 window: 4e-4 before the wall is inside it, 6e-4 before is
        // outside, and 1e-3 past the wall is beyond the exit.
        const float near_wall[] = {c.t, e.distance - 4e-4f, e.distance - 6e-4f, e.distance + 1e-3f};
        for (float t : near_wall) {
            // Each distance is tried as a boundary hit and as a surface hit, so the flag in the
            // case table decides only which row comes first.
            for (bool boundary : {c.boundary, !c.boundary}) {
                inputs.push_back(
                    Words().f(c.x).f(c.y).v(c.o).v(c.d).i(c.repetitions).i(c.crossings).b(c.hit).f(t).b(boundary).row);
            }
        }
    }
    check(
        TWIN_PERIODIC_STEPS, inputs,
        [](Reader in) {
            const float x = in.f(), y = in.f();
            const Vec3 o = in.v();
            const Vec3 d = in.v();
            const std::int32_t repetitions = in.i(), crossings = in.i();
            const media::RepetitiveConfig tiling{repetitions, x, y};
            const core::PeriodicExit e = core::periodic_exit_distance(tiling, o, d);
            const bool hit = in.b();
            const float t = in.f();
            // hit and t are read into locals first because C++ leaves the evaluation order of
            // function arguments open; only one read may stay inside the call.
            const core::TransportStep step = core::next_transport_step(repetitions, crossings, hit, t, in.b(), e);
            // The wrapped point is compared for each row, also when the chosen step stays inside
            // the tile.
            return Words()
                .f(e.distance)
                .i(e.axis)
                .v(core::wrap_to_opposite_wall(tiling, o + e.distance * d, d, e.axis))
                .b(step.cross_tile)
                .f(step.distance)
                .row;
        },
        "fxfffxf", {4, 8});
}

TEST_F(GlslTwins, EnterPeriodicTile) {
    // Camera origins inside, beside and far outside a 4 x 3 tile, above and below the scene top,
    // looking down, sideways and up; tiling off.
    std::vector<Row> inputs;
    // The scene top is passed as 2.5, so the first three origins start above it and the last two
    // below.
    const Vec3 origins[] = {{1, 1, 20}, {9.5f, -7.2f, 20}, {-13.1f, 4.4f, 3}, {5, 1, 1}, {-0.5f, 3.5f, 2}};
    const Vec3 ds[] = {{0, 0, -1}, unit(0.3f, -0.4f, -0.8f), unit(-0.9f, 0.2f, -0.1f), unit(0.5f, 0.5f, 0.2f)};
    for (std::int32_t repetitions : {0, 2}) {
        for (const Vec3& o : origins) {
            for (const Vec3& d : ds) inputs.push_back(Words().i(repetitions).f(4).f(3).f(2.5f).v(o).v(d).row);
        }
    }
    check(
        TWIN_ENTER_PERIODIC_TILE, inputs,
        [](Reader in) {
            const std::int32_t repetitions = in.i();
            const float x = in.f(), y = in.f(), top = in.f();
            const Vec3 o = in.v();
            return Words().v(core::enter_periodic_tile(media::RepetitiveConfig{repetitions, x, y}, top, o, in.v())).row;
        },
        "fff", {8, 32});
}

TEST_F(GlslTwins, TrackedHotspotTransmittance) {
    const Tables& tables = shared_media();
    const Vec3 sun = unit(0.3f, -0.2f, 0.9f);
    const Vec3 view = unit(-0.1f, 0.4f, 0.8f);
    // ls and tau fill the record's tracked distances and optical depths, lv the camera path
    // lengths of the tracked list, and s and v are the two directions handed to the hotspot
    // function.
    struct Case {
        float depth;
        bool blocked;
        std::array<float, 3> ls, tau;
        std::vector<std::int32_t> ids;
        std::array<float, 3> lv;
        Vec3 s, v;
    };
    // The first two cases differ only in blocked. The others cover zero lengths and depths, a
    // repeated medium, id 7 outside the three media, lists shorter than three whose spare slots
    // still carry nonzero values, and s equal to v.
    const Case cases[] = {
        {1.2f, false, {2.0f, 1.0f, 0.5f}, {0.8f, 0.3f, 0.1f}, {0, 1, 2}, {1.0f, 2.0f, 0.5f}, sun, view},
        {1.2f, true, {2.0f, 1.0f, 0.5f}, {0.8f, 0.3f, 0.1f}, {0, 1, 2}, {1.0f, 2.0f, 0.5f}, sun, view},
        {0.9f, false, {2.0f, 0.0f, 0.5f}, {0.8f, 0.3f, 0.0f}, {0, 2, 2}, {0.0f, 2.0f, 0.5f}, sun, sun},
        {3.0f, false, {2.0f, 1.0f, 3.0f}, {1.5f, 0.3f, 1.2f}, {2, 0, 7}, {1.5f, 0.2f, 1.0f}, sun, sun},
        {0.1f, false, {2.0f, 1.0f, 3.0f}, {1.5f, 0.3f, 1.2f}, {0, 2}, {4.0f, 3.0f, 1.0f}, sun, view},
        {0.5f, false, {0.5f, 0.5f, 0.5f}, {0.2f, 0.2f, 0.2f}, {}, {1.0f, 1.0f, 1.0f}, sun, view},
    };
    std::vector<Row> inputs;
    for (const Case& c : cases) {
        Words w;
        w.f(c.depth).b(c.blocked);
        for (float x : c.ls) w.f(x);
        for (float x : c.tau) w.f(x);
        w.i(static_cast<std::int32_t>(c.ids.size()));
        // Three entry words are written even for shorter lists, since the reader takes three and
        // the path lengths follow directly.
        for (std::size_t k = 0; k < 3; ++k) w.u(k < c.ids.size() ? packed_entry(c.ids[k], 1) : 0u);
        for (float x : c.lv) w.f(x);
        inputs.push_back(w.v(c.s).v(c.v).i(3).row);
    }
    check(
        TWIN_TRACKED_HOTSPOT, inputs,
        [&tables](Reader in) {
            core::MediumOpticalDepth record;
            record.optical_depth = in.f();
            record.blocked = in.b() ? 1 : 0;
            for (int k = 0; k < 3; ++k) record.tracked_distances[k] = in.f();
            for (int k = 0; k < 3; ++k) record.tracked_optical_depths[k] = in.f();
            core::ActiveMediumList tracked = unpacked_list(in, 3);
            // The packed entries hold no path lengths, so these are filled in separately after the
            // list is unpacked.
            for (int k = 0; k < 3; ++k) tracked.path_lengths[k] = in.f();
            const Vec3 s = in.v();
            const Vec3 v = in.v();
            return Words()
                .f(core::hotspot_transmittance(tables.media.data(), in.i(), record, tracked, s, v))
                .f(core::plain_transmittance(record))
                .row;
        },
        "ff", {128, 0}, tables);
}

TEST_F(GlslTwins, RouletteAndFreePath) {
    std::vector<Row> inputs;
    const float weights[] = {0.0f, -1.0f, 0.3f, 0.95f, 2.0f, std::nanf("")};
    // 0.99999994f is the largest float below 1, so the draws include both ends of the range and
    // the last value before the upper one.
    const float us[] = {0.0f, 0.4f, 0.99999994f, 1.0f};
    std::uint64_t seed = 7;
    for (float weight : weights) {
        for (float u : us) {
            // The last word is the extinction for the free path: 2.5 times a positive weight (0.3
            // gives 0.75), otherwise 0.7. NaN fails the comparison and takes 0.7 too, so this
            // input stays positive.
            inputs.push_back(Words().u64(seed).u64(seed * 31 + 5).f(weight).f(u).f(weight > 0.0f ? 2.5f * weight : 0.7f).row);
            ++seed;
        }
    }
    check(
        TWIN_ROULETTE_FREE_PATH, inputs,
        [](Reader in) {
            phys::Pcg32 rng = seeded(in);
            const float q = core::russian_roulette_survival(in.f(), rng);
            // The next draw is compared as well, which shows that the roulette advanced the
            // generator equally on both sides, including for weights where it might not draw.
            const std::uint32_t next = rng.next_u32();
            const float u = in.f();
            return Words().f(q).u(next).f(core::free_path_length(u, in.f())).row;
        },
        "xxf", {8, 0});
}

TEST_F(GlslTwins, EnclosingMediaAndOpticalDepthToTheSky) {
    // Origins below, inside one, two or no slab, above all, on a 1 x 1 tile or without tiling, probing
    // and looking up (steeply, obliquely, nearly horizontally) and down; with a tracked camera list and
    // without; with a roof that blocks the sky and without.
    const Vec3 origins[] = {{0.37f, 0.61f, 0.5f}, {0.37f, 0.61f, 1.2f}, {0.2f, 0.9f, 1.7f}, {0.8f, 0.1f, 2.5f},
                            {0.5f, 0.3f, 4.0f},   {0.45f, 0.55f, 5.0f}, {0.3f, 0.7f, 7.0f}};
    const Vec3 ds[] = {{0, 0, 1}, unit(0.3f, 0.2f, 0.93f), unit(-0.8f, 0.45f, 0.4f), unit(1.0f, 0.3f, 0.02f),
                       unit(0.2f, -0.1f, -0.97f)};
    for (bool roof : {false, true}) {
        const Tables tables = slab_scene(roof);
        std::vector<Row> collect;
        std::vector<Row> depth;
        for (std::int32_t repetitions : {0, 3}) {
            for (const Vec3& o : origins) {
                for (const Vec3& d : ds) {
                    const PlaneScene scene{tables, repetitions, 1.0f, 1.0f, 3};
                    collect.push_back(Words().v(o).v(d).i(repetitions).f(1).f(1).i(3).row);
                    // The starting list is computed once in C++ and stored in the depth rows, so
                    // the optical depth comparison doesn't depend on the twin that collects
                    // enclosing media.
                    const core::ActiveMediumList list = core::collect_enclosing_media(scene, o, d);
                    for (bool with_tracked : {false, true}) {
                        Words w;
                        w.v(o).v(d).i(repetitions).f(1).f(1).i(3);
                        // The same list is written twice, as the media around the origin and as
                        // the tracked camera list, the latter followed by path lengths 0.6, 1.1
                        // and 0.2. Both are written even when with_tracked is false, which keeps
                        // one layout for all rows.
                        put_entries(w, list, 3).b(with_tracked);
                        put_entries(w, list, 3).f(0.6f).f(1.1f).f(0.2f);
                        depth.push_back(w.row);
                    }
                }
            }
        }
        // the hit and the occlusion through the tiles (unbounded and within 2.5): the planes' z over the
        // path's last ray, re-entry points bit for bit
        check(
            TWIN_CLOSEST_HIT_THROUGH_TILES, collect,
            [&tables](Reader in) {
                const Vec3 o = in.v();
                const Vec3 d = in.v();
                const PlaneScene scene = plane_scene(tables, in);
                const PlaneHit hit = core::closest_hit_through_tiles(scene, {scene.repetitions, scene.x, scene.y}, o, d);
                // Occlusion is asked twice for the same ray, without a limit and within 2.5, so a
                // blocker farther than 2.5 can give different answers in the two words.
                return Words()
                    .b(hit.hit != 0)
                    .f(hit.t)
                    .f(hit.position[0])
                    .f(hit.position[1])
                    .f(hit.position[2])
                    .i(hit.material_id)
                    .i(hit.instance_id)
                    .b(hit.is_back_face != 0)
                    .b(core::occluded_through_tiles(scene, scene.tiling(), o, d, core::kTransportFar))
                    .b(core::occluded_through_tiles(scene, scene.tiling(), o, d, 2.5f))
                    .row;
            },
            "xffffxxxxx", {4, 1}, tables);
        check(
            TWIN_COLLECT_ENCLOSING_MEDIA, collect,
            [&tables](Reader in) {
                const Vec3 o = in.v();
                const Vec3 d = in.v();
                const PlaneScene scene = plane_scene(tables, in);
                Words out;
                return put_list(out, core::collect_enclosing_media(scene, o, d)).row;
            },
            "xxxxxxxxx", {0, 0}, tables);
        // sums of extinction times distance over up to 128 steps, each G lookup within 40 ulp of 1
        check(
            TWIN_MEDIUM_OPTICAL_DEPTH, depth,
            [&tables](Reader in) {
                // Neither o nor list is const: both are packed after medium_optical_depth has run,
                // so any change it makes to them is compared along with the record.
                Vec3 o = in.v();
                const Vec3 d = in.v();
                const PlaneScene scene = plane_scene(tables, in);
                core::ActiveMediumList list = unpacked_list(in, 3);
                const bool with_tracked = in.b();
                core::ActiveMediumList tracked = unpacked_list(in, 3);
                for (int k = 0; k < 3; ++k) tracked.path_lengths[k] = in.f();
                const core::MediumOpticalDepth record =
                    core::medium_optical_depth(scene, o, d, list, with_tracked ? &tracked : nullptr);
                Words out;
                out.f(record.optical_depth).b(record.blocked != 0);
                for (int k = 0; k < 3; ++k) out.f(record.tracked_distances[k]);
                for (int k = 0; k < 3; ++k) out.f(record.tracked_optical_depths[k]);
                out.v(o);
                return put_list(out, list).row;
            },
            "fxfffffffffxxxxxxxxx", {512, 4}, tables);
    }
}
