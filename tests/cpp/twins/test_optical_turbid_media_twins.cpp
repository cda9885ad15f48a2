// GLSL twins of core/optical_turbid_media.h (optical turbid media) against their C++ functions.
#include "twin_fixture.h"
#include "core/optical_turbid_media.h"

TEST_F(GlslTwins, MediumExtinction) {
    // acos (2 ulp of up to pi/2) times 180/pi is the interpolation weight between G values whose
    // steepest step times the density is 0.35 per degree: about 40 ulp of the extinction's size 1.
    const Tables& tables = shared_media();
    std::vector<Row> inputs;
    for (std::int32_t m = 0; m < 3; ++m) {
        for (const Vec3& d : media_directions()) inputs.push_back(Words().i(m).v(d).i(3).row);
    }
    for (std::int32_t count : {0, 2}) inputs.push_back(Words().i(2).v({0, 0, 1}).i(count).row);  // id outside the count
    check(
        TWIN_MEDIUM_EXTINCTION, inputs,
        [&tables](Reader in) {
            const std::int32_t m = in.i();
            const Vec3 d = in.v();
            const std::int32_t count = in.i();
            const float direction[3] = {d.x, d.y, d.z};
            return Words()
                .f(media::medium_extinction(tables.media[m], direction))
                .f(media::active_slot_extinction(tables.media.data(), count, m, direction))
                .row;
        },
        "ff", {64, 1}, tables);
}

TEST_F(GlslTwins, MediumSelectionAndFreePath) {
    const Tables& tables = shared_media();
    const auto sigma = [&tables](const std::array<std::int32_t, 8>& ids, std::int32_t count, Vec3 d) {
        const float direction[3] = {d.x, d.y, d.z};
        float total = 0.0f;
        for (std::int32_t k = 0; k < count; ++k)
            total += media::active_slot_extinction(tables.media.data(), 3, ids[k], direction);
        return total;
    };
    // Lists with ids outside the table (they count as slots without extinction), an empty and a full
    // list; uniforms at 0, 1, the largest float below 1, negative and NaN.
    struct List {
        std::array<std::int32_t, 8> ids;
        std::int32_t count;
    };
    const List lists[] = {{{0, 1, 2, 0, 0, 0, 0, 0}, 3},
                          {{2, -1, 5, 0, 0, 0, 0, 0}, 4},
                          {{1, 1, 0, 2, 1, 0, 2, 1}, 8},
                          {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
                          {{-1, 7, 0, 0, 0, 0, 0, 0}, 2}};
    const float us[] = {0.0f, 0.1f, 0.37f, 0.71f, 0.99999994f, 1.0f, -0.5f, std::nanf("")};
    const Vec3 ds[] = {unit(0.3f, 0.2f, 0.9f), {1, 0, 0}, unit(-0.1f, 0.5f, -0.4f)};
    std::vector<Row> selection;
    std::vector<Row> free_path;
    for (const List& list : lists) {
        for (const Vec3& d : ds) {
            for (std::size_t k = 0; k < std::size(us); ++k) {
                Words w;
                w.i(3);
                for (std::int32_t id : list.ids) w.i(id);
                w.i(list.count).v(d);
                Words p = w;
                selection.push_back(w.f(us[k]).f(sigma(list.ids, list.count, d)).row);
                free_path.push_back(p.f(us[k]).f(us[(k + 3) % std::size(us)]).row);
            }
            Words w;  // a caller's sum that is not positive
            w.i(3);
            for (std::int32_t id : list.ids) w.i(id);
            selection.push_back(w.i(list.count).v(d).f(0.5f).f(0.0f).row);
        }
    }
    Words nine;  // more than the overlap limit: no interaction
    nine.i(3).skip(8).i(9).v({0, 0, 1}).f(0.5f).f(0.5f);
    free_path.push_back(nine.row);

    // media count, the eight active ids, the active count and the direction, as the harness reads them
    struct ActiveList {
        std::int32_t count;
        std::array<std::int32_t, 8> ids;
        std::int32_t active;
        float direction[3];
    };
    const auto list_of = [](Reader& in) {
        ActiveList list{};
        list.count = in.i();
        for (std::int32_t& id : list.ids) id = in.i();
        list.active = in.i();
        for (float& c : list.direction) c = in.f();
        return list;
    };
    // the slot is a comparison of sums of extinctions, exact away from the slot boundaries chosen here
    check(
        TWIN_SELECT_TURBID_MEDIUM, selection,
        [&tables, &list_of](Reader in) {
            const ActiveList l = list_of(in);
            const float u = in.f();
            return Words()
                .i(media::select_turbid_medium(tables.media.data(), l.count, l.ids.data(), l.active, l.direction, u,
                                               in.f()))
                .row;
        },
        "x", {0, 0}, tables);
    // -log(1 - u) (cmath.glsl) over a sum of extinctions
    check(
        TWIN_COMBINED_FREE_PATH, free_path,
        [&tables, &list_of](Reader in) {
            const ActiveList l = list_of(in);
            const float ud = in.f();
            const media::CombinedFreePathSample s = media::sample_combined_free_path_native(
                tables.media.data(), l.count, l.ids.data(), l.active, l.direction, ud, in.f());
            return Words().f(s.distance).f(s.sigma_total).i(s.selected_slot).i(s.medium_id).row;
        },
        "ffxx", {8, 0}, tables);
}

TEST_F(GlslTwins, ConditionalHotspotTransmittance) {
    const Tables& tables = shared_media();
    struct Case {
        float optical_depth, medium_distance;
        bool blocked;
        std::int32_t medium;
        Vec3 source, observation;
        float observation_distance;
    };
    const Vec3 sun = unit(0.3f, -0.2f, 0.9f);
    const Vec3 view = unit(-0.1f, 0.4f, 0.8f);
    const Case cases[] = {
        {1.2f, 2.0f, true, 0, sun, view, 1.0f},    // blocked
        {1.2f, 2.0f, false, 0, sun, view, 0.0f},   // no observation path
        {1.2f, 2.0f, false, 1, sun, view, 1.0f},   // leaf size 0: no correlation
        {1.2f, 2.0f, false, 0, sun, sun, 0.5f},    // coincident: only the part beyond L
        {1.2f, 0.4f, false, 2, view, view, 1.5f},  // coincident and shorter than L
        {1.2f, 2.0f, false, 0, sun, view, 1.0f},   // general
        {0.3f, 0.5f, false, 2, sun, view, 3.0f},
        {1.2f, 2.0f, false, 0, sun, unit(0.3f, -0.2f, 0.9001f), 1.0f},  // nearly coincident: q m below 0.5
        {4.0f, 8.0f, false, 2, {0, 0, 1}, {0, 0, -1}, 6.0f},            // opposite: q m large
        {0.0f, 2.0f, false, 0, sun, view, 1.0f},                        // shared depth above tau
    };
    std::vector<Row> inputs;
    for (const Case& c : cases) {
        inputs.push_back(Words()
                             .f(c.optical_depth)
                             .f(c.medium_distance)
                             .b(c.blocked)
                             .i(c.medium)
                             .v(c.source)
                             .v(c.observation)
                             .f(c.observation_distance)
                             .row);
    }
    // exp of optical depths up to 4 (3 + 8 ulp) of extinctions whose G weights carry the error above
    check(
        TWIN_HOTSPOT_TRANSMITTANCE, inputs,
        [&tables](Reader in) {
            const float tau = in.f(), b = in.f();
            const bool blocked = in.b();
            const std::int32_t m = in.i();
            const Vec3 s = in.v();
            const Vec3 o = in.v();
            const float source[3] = {s.x, s.y, s.z};
            const float observation[3] = {o.x, o.y, o.z};
            const media::HotspotSourcePath path{tau, b, blocked};
            return Words()
                .f(path.conditional_hotspot_transmittance_native(tables.media[m], source, observation, in.f()))
                .row;
        },
        "f", {64, 0}, tables);
}
