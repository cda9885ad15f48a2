// GLSL twins of core/turbid_leaf_paths.h (Turbid leaf path steps that trace no ray) against their C++
// functions.
#include "twin_fixture.h"
#include "core/turbid_leaf_paths.h"

TEST_F(GlslTwins, SunPathWalks) {
    // Walks towards the sun from inside, below and above the slabs of slab_scene(), through its roof (a
    // surface that lets some light through) and without it, with the tiles and without, from a point
    // and from past a surface, in each band.
    const Vec3 origins[] = {{0.37f, 0.61f, 0.5f}, {0.2f, 0.9f, 1.7f}, {0.5f, 0.3f, 4.0f}, {0.3f, 0.7f, 7.0f}};
    const Vec3 suns[] = {{0, 0, 1}, unit(0.3f, 0.2f, 0.93f), unit(-0.8f, 0.45f, 0.4f), unit(1.0f, 0.3f, 0.05f)};
    for (bool roof : {false, true}) {
        const Tables tables = leaf_scene(roof);
        std::vector<Row> inputs;
        for (std::int32_t repetitions : {0, 3}) {
            for (const Vec3& o : origins) {
                for (const Vec3& sun : suns) {
                    const PlaneScene scene{tables, repetitions, 1.0f, 1.0f, 3};
                    const core::ActiveMediumList list = core::collect_enclosing_media(scene, o, -sun);
                    for (int band = 0; band < 3; ++band) {
                        Words w;
                        w.v(o).v(sun).i(repetitions).f(1.0f).f(1.0f).i(3);
                        put_entries(w, list, 3).f(band == 1 ? core::kLeafStep : 0.0f).i(band);
                        put_leaf_inputs(w, 1u, 5, 0, 0);
                        inputs.push_back(w.row);
                    }
                }
            }
        }
        const auto cpu = [&tables](Reader in) {
            const Vec3 o = in.v();
            const Vec3 sun = in.v();
            Reader tiling = in;
            in.at += 4;
            const core::ActiveMediumList list = unpacked_list(in, 3);
            const float lead = in.f();
            const std::int32_t band = in.i();
            const LeafInputs inputs = leaf_inputs(tables, in, sun);
            const LeafPlaneScene scene(tables, tiling, inputs.instances, inputs.temperatures, inputs.emissivities);
            const core::SunPathTransmittance t = core::sun_path_transmittance(scene, o, lead, sun, list, inputs.in, band);
            Words w;
            return w.f(t.medium_transmittance).f(t.surface_transmittance).b(t.crossed_surface).row;
        };
        // products of up to a few exp of sums over the steps
        check(TWIN_SUN_PATH_WALK, inputs, cpu, "ffx", {64, 1e-6}, tables);
    }
}

TEST_F(GlslTwins, LeafCollisionsAndSurfaceEvents) {
    // Leaf collisions in one, two or three media, with and without the media's optics, in the optical and
    // the thermal mode with each instance input present or absent and instances inside and past the
    // scene; surface events of each material from either side, with and without the primitives'
    // overrides; the sun each scatters, the next direction drawn and the sky where a path escapes.
    const Tables tables = leaf_scene(false);
    const PlaneScene planes{tables, 0, 1.0f, 1.0f, 3};
    const std::uint32_t flag_sets[] = {1u | 2u, 1u | 2u | 8u, 1u | 2u | 8u | 16u, 2u | 16u | 32u | 64u,
                                       1u | 4u | 8u | 16u | 32u, 1u | 16u | 64u};
    std::mt19937 gen(73);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> collisions;
    std::vector<Row> surfaces;
    int c = 0;
    for (std::uint32_t flags : flag_sets) {
        for (int k = 0; k < 12; ++k, ++c) {
            core::ActiveMediumList list;
            for (int m = 0; m <= k % 3; ++m) core::toggle_active_medium(list, (m + k) % 3, (m + 2 * k) % 6);
            const Vec3 d = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f);
            const float sigma = core::active_medium_extinction(list, planes.media(), 3, d);
            const Vec3 sun = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
            Words w;
            w.i(0).f(1.0f).f(1.0f).i(3);
            put_entries(w, list, 3).v({u(gen), u(gen), 2.0f * u(gen)}).v(d).f(0.5f * u(gen)).f(sigma).i(k % 3);
            w.u64(1000u + static_cast<std::uint32_t>(c)).u64(3u);
            put_leaf_inputs(w, flags, 5, 4, 4).v(sun);
            collisions.push_back(w.row);

            Words s;
            s.v({u(gen), u(gen), u(gen)}).v(unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f)).b(k % 2 == 1);
            s.i(k % 6 - 1).i(k % 6).i(k % 5).i(k % 3);
            put_leaf_inputs(s, flags, 5, k % 3 == 0 ? 0 : 4, k % 4 == 0 ? 0 : 4).v(d).v(sun);
            surfaces.push_back(s.row);
        }
    }
    check(
        TWIN_LEAF_COLLISION, collisions,
        [&tables](Reader in) {
            Reader tiling = in;
            in.at += 4;
            const core::ActiveMediumList list = unpacked_list(in, 3);
            const Vec3 origin = in.v();
            const Vec3 d = in.v();
            const float distance = in.f();
            const float sigma = in.f();
            const std::int32_t band = in.i();
            phys::Pcg32 rng = seeded(in);
            Reader at_sun = in;
            at_sun.at += 6;
            const Vec3 sun = at_sun.v();
            const LeafInputs inputs = leaf_inputs(tables, in, sun);
            const LeafPlaneScene scene(tables, tiling, inputs.instances, inputs.temperatures, inputs.emissivities);
            const core::TurbidLeafEvent event =
                core::leaf_collision(scene, inputs.in, list, origin, d, distance, sigma, band, rng);
            Words w;
            put_event(w, event);
            put_query(w, core::leaf_sun_query(inputs.in, event.normal, event.optics, sun, band));
            if (event.found) {
                w.v(core::sample_cosine_about_normal(event.normal, rng));
            } else {
                w.skip(3);
            }
            return w.u(static_cast<std::uint32_t>(rng.state)).u(static_cast<std::uint32_t>(rng.state >> 32)).row;
        },
        "xfffffffffffxfffffxx", {64, 1.0}, tables);
    check(
        TWIN_LEAF_SURFACE_EVENT, surfaces,
        [&tables](Reader in) {
            media::HitRecord hit;
            hit.hit = 1;
            phys::store_vec3(in.v(), hit.position);
            phys::store_vec3(in.v(), hit.normal);
            hit.is_back_face = in.b() ? 1 : 0;
            hit.material_id = in.i();
            hit.instance_id = in.i();
            hit.global_primitive_id = in.i();
            const std::int32_t band = in.i();
            Reader at_sun = in;
            at_sun.at += 6;
            const Vec3 d = at_sun.v();
            const Vec3 sun = at_sun.v();
            const LeafInputs inputs = leaf_inputs(tables, in, sun);
            Words no_tiling;
            no_tiling.i(0).f(1.0f).f(1.0f).i(3);
            Reader tiling{no_tiling.row};
            const LeafPlaneScene scene(tables, tiling, inputs.instances, inputs.temperatures, inputs.emissivities);
            const core::TurbidLeafEvent event = core::leaf_surface_event(scene, inputs.in, hit, band);
            Words w;
            put_event(w, event);
            w.f(static_cast<float>(core::escape_sky_radiance(scene, inputs.in.sky_directional_table,
                                                             inputs.in.sky_diffuse_radiance, d, band)));
            w.b(core::valid_leaf_instance(scene, hit.instance_id));
            return put_query(w, core::leaf_sun_query(inputs.in, event.normal, event.optics, sun, band)).row;
        },
        "xffffffffffffxxff", {64, 1.0}, tables);
}

TEST_F(GlslTwins, LeafSampleMediaAndDirectSun) {
    // The media of each sample (listed, its own, none) and the direct sun on either face through
    // media and leaves, past a surface or not, in a band with and without sun.
    const Tables tables = leaf_scene(false);
    std::vector<Row> inputs;
    std::mt19937 gen(79);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 36; ++c) {
        Words w;
        w.i(c % 3).i(c % 4 - 1).i(c % 5);
        put_leaf_inputs(w, 1u, 5, 0, 0).v(unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen))).v(
            unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f));
        w.i(c % 3).f(u(gen)).f(c % 4 == 0 ? 1.0f : u(gen)).b(c % 2 == 1);
        inputs.push_back(w.row);
    }
    const auto cpu = [&tables](Reader in) {
        const std::int32_t sample = in.i();
        const std::int32_t own_medium = in.i();
        const std::int32_t own_instance = in.i();
        Reader at_sun = in;
        at_sun.at += 6;
        const Vec3 sun = at_sun.v();
        const Vec3 n = at_sun.v();
        const LeafInputs inputs = leaf_inputs(tables, in, sun);
        in.at += 6;
        const std::int32_t band = in.i();
        core::SunPathTransmittance t;
        t.medium_transmittance = in.f();
        t.surface_transmittance = in.f();
        t.crossed_surface = in.b();
        // the block's active lists as ints
        std::vector<std::int32_t> active(12);
        for (int k = 0; k < 12; ++k) active[k] = static_cast<std::int32_t>(tables.spectral[kLeafBlock + 51 + k]);
        Words w;
        put_list(w, core::leaf_sample_media(active.data(), active.data() + 4, active.data() + 8, sample, own_medium,
                                            own_instance));
        const core::LeafDirectSun direct = core::leaf_direct_sun(inputs.in, sun, n, band, t);
        w.b(direct.present).b(direct.top).f(static_cast<float>(direct.total)).b(direct.unobstructed).f(direct.direct);
        return w.f(direct.sunlit_probability).row;
    };
    check(TWIN_LEAF_SAMPLE, inputs, cpu, "xxxxxxxxxxxfxff", {4, 1e-6}, tables);
}
