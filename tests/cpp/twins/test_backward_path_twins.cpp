// GLSL twins of core/backward_path.h (backward path steps that trace no ray) against their C++ functions.
#include "twin_fixture.h"
#include "core/backward_path.h"

namespace {

// The launch records of the backward twins, 24 values each in the spectral table (integers as floats,
// which no device flushes as it may a denormal bit pattern): n_bands, rr_depth,
// order_slots, radiance_mode, sun (3), sun_offset, n_primitives, n_instances, band wavelengths (offset,
// size), primitive SIF (offset, size), n_sif_bands, instance thermal state (offset of its four tables of
// n_instances values, count), sky (isotropic, directional and parametric offsets, parametric sun), tile
// repetitions (of a 1 m tile; 0 untiled, where no sky lies below the horizon).
struct BackwardTables {
    Tables tables;
    std::vector<std::int32_t> launches;  // table offsets of the launch records
    std::int32_t emissivity = 0;         // three band emissivities
};

constexpr std::int32_t kLaunchWords = 24;

BackwardTables backward_tables() {
    BackwardTables out;
    Tables& t = out.tables;
    t = forward_tables();
    media::SurfaceMaterial plain = material(0, 0);
    plain.params[2] = 300.0f;
    media::SurfaceMaterial warm_leaf = material(13, 15, 0.6f, 0.4f);
    warm_leaf.params[2] = 300.0f;
    warm_leaf.params[3] = 306.0f;
    warm_leaf.params[4] = 291.0f;
    t.materials.push_back(plain);      // 4
    t.materials.push_back(warm_leaf);  // 5
    const auto at = [&t] { return static_cast<std::int32_t>(t.spectral.size()); };
    const std::int32_t wavelengths = at();
    t.spectral.insert(t.spectral.end(), {8500.0f, 10500.0f, 12000.0f});
    out.emissivity = at();
    t.spectral.insert(t.spectral.end(), {0.95f, 0.97f, 0.9f});
    const std::int32_t sif = at();  // two primitives, three bands
    t.spectral.insert(t.spectral.end(), {0.01f, 0.02f, 0.03f, 0.015f, 0.025f, 0.005f});
    const std::int32_t thermal = at();  // two instances
    t.spectral.insert(t.spectral.end(), {310.0f, 299.0f, 295.0f, 296.0f, 0.3f, 1.4f, 0.96f, 0.92f});
    const Vec3 sun = unit(0.3f, 0.2f, 0.93f);
    const Vec3 hw_sun = unit(-0.4f, 0.1f, 0.8f);
    struct Launch {
        std::int32_t mode, rr_depth, order_slots, wl_size, sif_size, sif_bands, instances, thermal_count, iso,
            directional, hw, repetitions;
    };
    const Launch launches[] = {
        {0, 2, 3, 0, 0, 3, 2, 0, kIsoSkyOffset, -1, -1},
        {0, 0, 0, 0, 0, 3, 2, 0, -1, kDirectionalSkyOffset, -1},
        {0, 1, 2, 0, 0, 3, 2, 0, kIsoSkyOffset, -1, kHwSkyOffset},
        {1, 2, 3, 3, 0, 3, 2, 2, kIsoSkyOffset, -1, -1},
        {1, 2, 3, 2, 0, 3, 2, 1, -1, -1, -1},
        {2, 2, 3, 0, 6, 3, 2, 0, kIsoSkyOffset, -1, -1},
        {2, 2, 1, 0, 6, 2, 1, 0, -1, -1, -1},
        {2, 2, 3, 0, 4, 3, 2, 0, kIsoSkyOffset, -1, -1},
        {0, 2, 3, 0, 0, 3, 2, 0, kIsoSkyOffset, -1, -1, 4},
        {0, 1, 2, 0, 0, 3, 2, 0, kIsoSkyOffset, -1, kHwSkyOffset, 4},
    };
    for (const Launch& l : launches) {
        out.launches.push_back(at());
        const auto i = [](std::int32_t v) { return static_cast<float>(v); };
        const float values[kLaunchWords] = {i(kForwardBands), i(l.rr_depth), i(l.order_slots), i(l.mode), sun.x, sun.y,
                                            sun.z, i(kSunOffset), 2.0f, i(l.instances), i(wavelengths), i(l.wl_size),
                                            i(sif), i(l.sif_size), i(l.sif_bands), i(thermal), i(l.thermal_count),
                                            i(l.iso), i(l.directional), i(l.hw), hw_sun.x, hw_sun.y, hw_sun.z,
                                            i(l.repetitions)};
        t.spectral.insert(t.spectral.end(), std::begin(values), std::end(values));
    }
    return out;
}

const BackwardTables& shared_backward() {
    static const BackwardTables tables = backward_tables();
    return tables;
}

// The C++ launch record of the words at table[at].
core::BackwardLaunch backward_launch(const Tables& t, std::int32_t at) {
    const auto word = [&](int k) { return static_cast<std::int32_t>(t.spectral[static_cast<std::size_t>(at + k)]); };
    const auto value = [&](int k) { return t.spectral[static_cast<std::size_t>(at + k)]; };
    core::BackwardLaunch c;
    c.scene.materials = t.materials.data();
    c.scene.material_count = static_cast<std::int32_t>(t.materials.size());
    c.scene.spectral_table = t.spectral.data();
    c.scene.spectral_count = static_cast<std::int64_t>(t.spectral.size());
    c.n_bands = word(0);
    c.rr_depth = word(1);
    c.order_slots = word(2);
    c.radiance_mode = word(3);
    c.sun = Vec3{value(4), value(5), value(6)};
    c.sun_offset = word(7);
    c.n_primitives = word(8);
    c.n_instances = word(9);
    c.band_wavelengths = {t.spectral.data() + word(10), word(11)};
    c.primitive_sif_spectra = {t.spectral.data() + word(12), word(13)};
    c.n_sif_bands = word(14);
    const float* thermal = t.spectral.data() + word(15);
    const std::int32_t n = c.n_instances;
    c.instance_thermal = {thermal, thermal + n, thermal + 2 * n, thermal + 3 * n, word(16)};
    c.sky.sky_spectral_offset = word(17);
    c.sky.directional_sky_offset = word(18);
    c.sky.hw_sky_offset = word(19);
    c.sky.hw_sun_direction[0] = value(20);
    c.sky.hw_sun_direction[1] = value(21);
    c.sky.hw_sun_direction[2] = value(22);
    c.scene.tiling = {word(23), 1.0f, 1.0f};
    return c;
}

// The sums of one sample in three bands as the twin harness keeps them: radiance, the four event planes
// and three order slots.
struct BackwardSums {
    float throughput[3] = {};
    float radiance[3] = {};
    double events[core::kEventPlanes * 3] = {};
    double orders[9] = {};
    core::PixelSumsOf<float> sums(bool events_kept, bool orders_kept) {
        return {throughput, radiance, events_kept ? events : nullptr, orders_kept ? orders : nullptr, 3};
    }
    // Reads the record's head: whether event and order planes are kept, then the throughput.
    core::PixelSumsOf<float> read(Reader& in) {
        const bool events_kept = in.b();
        const bool orders_kept = in.b();
        for (float& t : throughput) t = in.f();
        return sums(events_kept, orders_kept);
    }
    Row row() const {
        Words w;
        for (float r : radiance) w.f(r);
        for (double e : events) w.f(static_cast<float>(e));
        for (double o : orders) w.f(static_cast<float>(o));
        return w.row;
    }
};

}  // namespace

TEST_F(GlslTwins, BackwardSkySunDiskEmissionAndSif) {
    // Every launch of shared_backward() with each kind of source: the environment of camera and scattered
    // rays (sun disk, each sky, none in SIF mode), Planck emission blended between two temperatures with
    // the table's or an instance's emissivity, and primitive SIF (matching, mismatched and short spectra).
    // Event and order planes kept or not. The C++ forms Planck blends and sums in double, the twin in float.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(41);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const Vec3 sun = unit(0.3f, 0.2f, 0.93f);
    for (std::int32_t launch : b.launches) {
        for (int c = 0; c < 12; ++c) {
            const int op = c % 3;
            Words w;
            w.i(launch).b(c % 2 == 0).b(c % 4 < 2).f(0.2f + u(gen)).f(u(gen)).f(1.5f * u(gen));
            const Vec3 d = c < 3 ? sun : unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.2f);
            w.v(d).i(c < 6 ? 0 : c / 3).i(c / 2).i(op);
            if (op == 0) {
                w.u64(1234567u + static_cast<std::uint32_t>(c)).u64(7u);
            } else if (op == 1) {
                const bool single = c % 2 == 1;
                w.f(280.0f + 30.0f * u(gen)).f(c == 4 ? 0.0f : 290.0f + 20.0f * u(gen)).f(u(gen));
                w.i(single ? c / 6 : b.emissivity).b(single);
            } else {
                w.i(c % 4 - 1);
            }
            inputs.push_back(w.row);
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        BackwardSums sums;
        const core::PixelSumsOf<float> s = sums.read(in);
        core::PixelPath path;
        path.direction = in.v();
        path.depth = in.i();
        path.interactions = in.i();
        const int op = in.i();
        if (op == 0) {
            core::add_environment(c, path, s);
        } else if (op == 1) {
            const float t_shaded = in.f();
            const float t_sunlit = in.f();
            const float w = in.f();
            const std::int32_t emissivity = in.i();
            const bool single = in.b();
            const float* table = single ? c.instance_thermal.emissivity + emissivity : c.scene.spectral_table + emissivity;
            core::add_blended_emission(c, t_shaded, t_sunlit, w, table, single, path.interactions, s);
        } else {
            core::add_primitive_sif(c, in.i(), path.interactions, s);
        }
        return sums.row();
    };
    check(TWIN_BACKWARD_SOURCES, inputs, cpu, std::string(24, 'f'), {8, 1e-6}, b.tables);
}

TEST_F(GlslTwins, BackwardSunLight) {
    // Sun light off each material of forward_tables() for a surface or leaf frame, from either side, with
    // a transmittance at, below and above the cut-off and the sun in the surface's plane.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(43);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::int32_t launch : {b.launches[0], b.launches[2]}) {
        for (int material = 0; material < 6; ++material) {
            for (int c = 0; c < 6; ++c) {
                const Vec3 normal = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
                const Vec3 wo = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
                const float transmittance = c == 1 ? core::kBackwardMinSunTransmittance : c == 2 ? 0.0f : u(gen);
                const float cos_sun = c == 3 ? 0.0f : c == 4 ? -u(gen) : u(gen);
                Words w;
                w.i(launch).b(c % 2 == 0).b(true).f(u(gen)).f(u(gen)).f(u(gen)).i(material).v(normal).v(wo);
                w.b(c % 2 == 1).f(cos_sun).f(transmittance).i(c % 2).i(c);
                inputs.push_back(w.row);
            }
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        BackwardSums sums;
        const core::PixelSumsOf<float> s = sums.read(in);
        const media::SurfaceMaterial& material = b.tables.materials[static_cast<std::size_t>(in.i())];
        const phys::OrthonormalFrame frame = phys::make_onb(in.v());
        const Vec3 wo = in.v();
        const bool back_face = in.b();
        const float cos_sun = in.f();
        const float transmittance = in.f();
        const int event = in.i();
        core::add_sun_light(c, material, frame, wo, back_face, cos_sun, transmittance, event, in.i(), s);
        return sums.row();
    };
    check(TWIN_BACKWARD_SUN_LIGHT, inputs, cpu, std::string(24, 'f'), {16, 1e-6}, b.tables);
}

TEST_F(GlslTwins, BackwardThroughputAndRoulette) {
    // The throughput update of each material for sampled directions of either side, before and after
    // rr_depth, with throughputs that die, survive and meet the roulette. The twin forms the same float
    // products; whether the path lives and the generator's state are bit for bit.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(47);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::int32_t launch : {b.launches[0], b.launches[3]}) {
        for (int material = 0; material < 6; ++material) {
            for (int c = 0; c < 8; ++c) {
                const float scale = c == 0 ? 1e-7f : c < 4 ? 0.05f : 1.0f;
                const Vec3 wo = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
                const Vec3 wi = unit(u(gen) - 0.5f, u(gen) - 0.5f, c % 2 == 0 ? u(gen) : -u(gen));
                Words w;
                w.i(launch).f(scale * u(gen)).f(scale * u(gen)).f(scale * u(gen)).i(material).v(wo).v(wi);
                w.f(0.1f + u(gen)).b(c % 3 == 0).i(c % 4).u64(99u + static_cast<std::uint32_t>(c)).u64(5u);
                inputs.push_back(w.row);
            }
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        BackwardSums sums;
        for (float& t : sums.throughput) t = in.f();
        const media::SurfaceMaterial& material = b.tables.materials[static_cast<std::size_t>(in.i())];
        const Vec3 wo = in.v();
        const Vec3 wi = in.v();
        const float pdf = in.f();
        const bool back_face = in.b();
        const std::int32_t depth = in.i();
        phys::Pcg32 rng = seeded(in);
        Words w;
        w.b(core::update_throughput(c, material, wo, wi, pdf, back_face, depth, rng, sums.sums(false, false)));
        for (float t : sums.throughput) w.f(t);
        w.u64(rng.state).u64(rng.inc);
        return w.row;
    };
    check(TWIN_BACKWARD_THROUGHPUT, inputs, cpu, "xfffxxxx", {8, 1e-6}, b.tables);
}

TEST_F(GlslTwins, BackwardLeafThermalStateAndScattering) {
    // A leaf collision's temperatures from a plain material, one with sunlit and shaded temperatures,
    // and the instances' Turbid state (within and past its count), the scattered direction of each
    // material from either side, and whether a surface takes the sun on the face a path meets.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(53);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::int32_t launch : {b.launches[3], b.launches[4], b.launches[0]}) {
        for (int material = 0; material < 6; ++material) {
            for (int instance = -1; instance < 3; ++instance) {
                Words w;
                // the last word: whether the instance is the outside of a solid
                w.i(launch).i(material).i(instance).b(instance % 2 == 0).f(u(gen)).f(u(gen)).f(u(gen) - 0.5f).b(instance % 3 == 0);
                inputs.push_back(w.row);
            }
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        const std::int32_t material_id = in.i();
        const media::SurfaceMaterial& material = b.tables.materials[static_cast<std::size_t>(material_id)];
        const std::int32_t instance = in.i();
        const core::LeafThermalState state = core::leaf_thermal_state(c, material, instance);
        Words w;
        w.f(state.t_sunlit).f(state.t_shaded).f(state.w);
        // the twin names the emissivity by its table offset or, for an instance, the instance
        w.i(state.single ? instance : material.spectral_offset).b(state.single);
        const bool back_face = in.b();
        const Vec3 u3 = in.v();
        Vec3 wi{};
        float pdf = 0.0f;
        core::sample_leaf_scattering(c, material, back_face, u3, wi, pdf);
        w.v(wi).f(pdf).b(core::takes_sun_light(material, u3.z));
        const bool solid = in.b();
        w.b(core::seen_face_can_be_sunlit(material, solid, back_face, u3.z));
        return w.row;
    };
    check(TWIN_BACKWARD_LEAF, inputs, cpu, "xxxxxffffxx", {8, 1e-6}, b.tables);
}
