// GLSL twins of core/element_paths.h (element path steps that trace no ray) against their C++ functions.
#include "twin_fixture.h"
#include "core/element_paths.h"

namespace {

// The block of element inputs after the spectral table's first value: sun irradiance and diffuse sky (3
// bands), albedos, reflectance, back reflectance and transmittance of 4 elements (band-major), 4
// primitives' temperatures and emissivities, the scene's own sky and a directional sky table.
constexpr std::int32_t kElementBlock = 1;

Tables element_tables() {
    Tables t;
    std::mt19937 gen(83);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    t.spectral.assign(kElementBlock + 65 + phys::kSkyTableBandStride * 3, 0.0f);
    for (std::size_t k = kElementBlock; k < t.spectral.size(); ++k) t.spectral[k] = u(gen);
    float* block = t.spectral.data() + kElementBlock;
    for (int k = 0; k < 3; ++k) block[k] = 500.0f * block[k];
    block[1] = 0.0f;  // a band without sun
    for (int k = 0; k < 12; ++k) {
        block[18 + k] *= 0.6f;
        block[30 + k] *= 0.6f;
        block[42 + k] *= 0.4f;
    }
    block[20] = 0.0f;  // an element that neither reflects nor transmits in band 0
    block[44] = 0.0f;
    for (int k = 0; k < 4; ++k) block[54 + k] = k == 1 ? 0.0f : 270.0f + 40.0f * block[54 + k];
    block[54 + 3] = std::numeric_limits<float>::quiet_NaN();  // primitive 3 has no temperature override
    block[58 + 2] = std::numeric_limits<float>::quiet_NaN();  // nor primitive 2 an emissivity override
    return t;
}

// The ElementScene members the steps read, over the block.
struct BlockElementScene {
    const float* block;
    std::int64_t temperatures;
    std::int64_t emissivities;
    const float* primitive_temperatures() const { return block + 54; }
    std::int64_t primitive_temperature_count() const { return temperatures; }
    const float* primitive_emissivities() const { return block + 58; }
    std::int64_t primitive_emissivity_count() const { return emissivities; }
    double sky_radiance(Vec3, std::int32_t band) const { return block[62 + band]; }
};

core::RadiationFieldInputs element_inputs(const Tables& t, Reader& in) {
    const float* block = t.spectral.data() + in.i();
    core::RadiationFieldInputs i;
    i.n_bands = in.i();
    const std::uint32_t flags = in.u();
    i.n_elements = in.i();
    i.max_depth = 4;
    i.sun = Vec3{0.0f, 0.0f, 1.0f};
    i.sun_irradiance = (flags & 1u) != 0 ? block : nullptr;
    i.sky_diffuse_radiance = (flags & 2u) != 0 ? block + 3 : nullptr;
    i.sky_directional_table = (flags & 4u) != 0 ? block + 65 : nullptr;
    i.sw_albedos = (flags & 8u) != 0 ? block + 6 : nullptr;
    const bool split = (flags & 16u) != 0;
    i.sw_reflectance = split ? block + 18 : nullptr;
    i.sw_back_reflectance = split ? block + 30 : nullptr;
    i.sw_transmittance = split ? block + 42 : nullptr;
    return i;
}

}  // namespace

TEST_F(GlslTwins, ElementWalkEvents) {
    // One scattering event of the multiband walk on each element from either side, sunlit or not, with
    // split optics, albedos only or none, and throughputs that survive or fall below the cut.
    const Tables tables = element_tables();
    std::vector<Row> inputs;
    std::mt19937 gen(89);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::uint32_t flags : {1u | 2u | 16u, 1u | 2u | 8u, 2u, 1u | 4u | 8u | 16u}) {
        for (int c = 0; c < 24; ++c) {
            const Vec3 n = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f);
            const float scale = c % 6 == 0 ? 1e-6f : 1.0f;
            Words w;
            // only a walk under a sun looks for it
            w.i(kElementBlock).i(3).u(flags).i(4).i(c % 4).v(n).b(c % 2 == 1).f(u(gen) - 0.3f);
            w.b((flags & 1u) != 0 && c % 3 != 0);
            w.u64(500u + static_cast<std::uint32_t>(c)).u64(9u).f(scale * u(gen)).f(scale * u(gen)).f(scale * u(gen));
            inputs.push_back(w.row);
        }
    }
    const auto cpu = [&tables](Reader in) {
        const core::RadiationFieldInputs i = element_inputs(tables, in);
        const std::int32_t h = in.i();
        const Vec3 n = in.v();
        const bool back_face = in.b();
        const float ns = in.f();
        const bool sunlit = in.b();
        phys::Pcg32 rng = seeded(in);
        double throughput[3];
        for (double& t : throughput) t = in.f();
        double out[3] = {};
        Vec3 direction{};
        const bool alive = core::radiation_field_event(i, h, n, back_face, ns, sunlit, throughput, out, rng, direction);
        Words w;
        w.b(alive);
        for (double t : throughput) w.f(static_cast<float>(t));
        for (double o : out) w.f(static_cast<float>(o));
        w.v(direction);
        return w.u(static_cast<std::uint32_t>(rng.state)).u(static_cast<std::uint32_t>(rng.state >> 32)).row;
    };
    check(TWIN_ELEMENT_EVENT, inputs, cpu, "xffffffffffxx", {32, 1.0}, tables);
}

TEST_F(GlslTwins, ElementOpticsSkyLongwaveAndSurfacePoints) {
    // Each element's optics in each band from either side (split, albedo, none), the sky of an escaping
    // walk (directional, diffuse, the scene's), a surface's longwave radiance with and without the
    // primitives' overrides (one at 0 K, NaN entries overriding nothing) and the point a sample draws on a triangle.
    const Tables tables = element_tables();
    std::vector<Row> inputs;
    std::mt19937 gen(97);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::uint32_t flags : {2u | 16u, 8u, 0u, 4u | 16u}) {
        for (int c = 0; c < 24; ++c) {
            Words w;
            w.i(kElementBlock).i(3).u(flags).i(4).i(c % 4).i(c % 3).b(c % 2 == 1);
            w.v(unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen))).f(c % 5 == 0 ? 0.0f : 250.0f + 50.0f * u(gen));
            w.i(c % 3 == 0 ? 0 : 4).i(c % 4 == 0 ? 0 : 4).u64(700u + static_cast<std::uint32_t>(c)).u64(11u);
            for (int k = 0; k < 9; ++k) w.f(4.0f * u(gen) - 2.0f);
            inputs.push_back(w.row);
        }
    }
    const auto cpu = [&tables](Reader in) {
        const core::RadiationFieldInputs i = element_inputs(tables, in);
        const std::int32_t h = in.i();
        const std::int32_t band = in.i();
        const bool back_face = in.b();
        const Vec3 d = in.v();
        const float material_temperature = in.f();
        const BlockElementScene scene{tables.spectral.data() + kElementBlock, in.i(), in.i()};
        phys::Pcg32 rng = seeded(in);
        media::PrimitiveRecord prim{};
        for (float* v : {prim.vertex0, prim.vertex1, prim.vertex2}) phys::store_vec3(in.v(), v);
        const core::SurfaceOptics optics = core::element_surface_optics(i, h, band, back_face);
        Words w;
        w.f(optics.reflectance).f(optics.transmittance).f(optics.absorptance);
        w.f(static_cast<float>(core::escape_sky_radiance(scene, i.sky_directional_table, i.sky_diffuse_radiance, d, band)));
        w.f(core::element_longwave_radiance(scene, h, material_temperature));
        w.v(core::sample_triangle_point(prim, rng));
        return w.u(static_cast<std::uint32_t>(rng.state)).u(static_cast<std::uint32_t>(rng.state >> 32)).row;
    };
    check(TWIN_ELEMENT_SOURCES, inputs, cpu, "xxxffffffxx", {32, 1e-6}, tables);
}
