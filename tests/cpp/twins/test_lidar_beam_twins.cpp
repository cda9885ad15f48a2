// GLSL twins of core/lidar_beam.h (LiDAR beam-ray events) against their C++ functions.
#include "twin_fixture.h"
#include "core/lidar_beam.h"

TEST_F(GlslTwins, LidarBeamEvents) {
    // The per-event steps of a beam ray over the media of shared_media() and a table of materials: a
    // leaf (front, back, transmittance blocks of two bands) and a soil, and no material. The C++ forms
    // scales and returns in double, the twin in float: the transmittance's exp (3 + 2x ulp), the
    // quotients of the return scales and three products, 16 ulp; the sink's bins, wavelengths and
    // the order of its adds are bit for bit.
    Tables tables = shared_media();
    tables.spectral = {0.1f, 0.2f, 0.15f, 0.25f, 0.05f, 0.08f, 0.3f, 0.35f};
    media::SurfaceMaterial leaf{};
    leaf.type = core::kMaterialDiffuseTransmitting;
    leaf.spectral_offset = 0;
    media::SurfaceMaterial soil{};
    soil.type = core::kMaterialDiffuse;
    soil.spectral_offset = 6;
    media::SurfaceMaterial beyond{};  // its values lie past the table's end
    beyond.type = core::kMaterialDiffuse;
    beyond.spectral_offset = 7;
    tables.materials = {leaf, soil, beyond};
    std::vector<Row> inputs;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int m = 0; m < 3; ++m) {
        for (int material = -1; material < 3; ++material) {
            for (int c = 0; c < 6; ++c) {
                const bool back = c % 2 == 1;
                const float sigma = c == 2 ? 0.0f : 0.5f + u(gen);
                const Vec3 d = c == 3 ? Vec3{0, 0, -1} : unit(u(gen) - 0.5f, u(gen) - 0.5f, -u(gen));
                const float extinction = c == 4 ? 0.0f : 0.3f + u(gen);
                const float cosine = c == 5 ? 1e-7f : u(gen);
                Words w;
                w.i(m).i(material).f(sigma).v(d).i(c % 2).i(2);
                w.f(2.0f * u(gen)).f(0.25f).f(extinction).b(back).i(c).f(5.0f + 10.0f * u(gen)).f(cosine);
                w.f(u(gen)).f(u(gen)).f(0.01f).i(c == 2 ? 1 : 2).f(3.0f * u(gen)).f(1.0f).f(c == 1 ? 0.0f : u(gen));
                inputs.push_back(w.row);
            }
        }
    }
    struct Sink {
        Words* w;
        void add(int64_t k, int64_t l, double value) const {
            w->u(static_cast<std::uint32_t>(k)).u(static_cast<std::uint32_t>(l)).f(static_cast<float>(value));
        }
    };
    const auto cpu = [&tables](Reader in) {
        const auto& medium = tables.media[static_cast<std::size_t>(in.i())];
        const int material_id = in.i();
        const media::SurfaceMaterial* material =
            material_id >= 0 ? &tables.materials[static_cast<std::size_t>(material_id)] : nullptr;
        const float sigma = in.f();
        const Vec3 d = in.v();
        const int l = in.i();
        const int n_bands = in.i();
        const float before = in.f();
        const float resolution = in.f();
        const float at_bin = in.f();
        const bool back = in.b();
        const int k = in.i();
        const float range = in.f();
        const float cosine = in.f();
        const float energy = in.f();
        const float transmittance = in.f();
        const float area = in.f();
        const int wavelengths = in.i();
        const float depth = in.f();
        const float min_range = in.f();
        const float returned = in.f();
        const auto size = static_cast<std::int64_t>(tables.spectral.size());
        const float mu = core::lidar_beam_mu(d);
        Words w;
        w.f(mu).f(core::lidar_medium_backscatter(medium, material, sigma, mu, l, tables.spectral.data(), size, n_bands));
        w.f(static_cast<float>(core::lidar_surface_transmittance(before, resolution, at_bin)));
        const double scale = core::lidar_bin_return_scale(k, at_bin, depth, energy, area, resolution, min_range);
        w.f(static_cast<float>(scale));
        const Sink sink{&w};
        core::add_lidar_surface_event(material, back, k, range, cosine, energy, transmittance, area,
                                      tables.spectral.data(), size, n_bands, wavelengths, sink);
        core::add_lidar_medium_event(k, l, returned, scale, sink);
        return w.row;
    };
    // words: mu, backscatter, transmittance, scale, then up to three adds of (bin, wavelength, value)
    check(TWIN_LIDAR_BEAM_EVENTS, inputs, cpu, "ffffxxfxxfxxf", {16, 0}, tables);
}
