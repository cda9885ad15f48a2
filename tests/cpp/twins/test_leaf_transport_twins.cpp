// GLSL twins of core/leaf_transport.h (leaf events of Turbid leaf transport) against their C++ functions.
#include "twin_fixture.h"
#include "core/leaf_transport.h"

TEST_F(GlslTwins, LeafEventSteps) {
    // The three blocks of the leaf at 15 and the diffuse material at 0 of material_tables, read whole,
    // cut short (table size 20: the transmittance block lies outside), without a table (the scalar
    // parameters stand in) and from offsets beyond the table; the RPV type and an unknown type absorb.
    const Tables tables = material_tables();
    std::vector<Row> materials;
    const std::int32_t kinds[][2] = {{0, 0}, {13, 15}, {13, -1}, {0, 30}, {13, 2147483600}, {1, 3}, {7, 0}};
    for (const auto& k : kinds) {
        for (std::int32_t size : {24, 20, 0}) {
            for (std::int32_t band = 0; band < kBands; ++band) {
                for (bool back : {false, true}) {
                    materials.push_back(
                        Words().i(k[0]).i(k[1]).f(0.35f).f(0.4f).i(size).i(band).i(kBands).b(back).row);
                }
            }
        }
    }
    check(
        TWIN_MATERIAL_SURFACE_OPTICS, materials,
        [&tables](Reader in) {
            const std::int32_t type = in.i(), offset = in.i();
            const float p0 = in.f(), p1 = in.f();
            const std::int32_t size = in.i(), band = in.i(), stride = in.i();
            const core::SurfaceOptics o = core::material_surface_optics(type, offset, p0, p1, tables.spectral.data(),
                                                                        size, band, stride, in.b());
            return Words().f(o.reflectance).f(o.transmittance).f(o.absorptance).row;
        },
        "xxx", {0, 0}, tables);

    // Thermal optics and the event's fate are exact; the scattered sun is a product and a division,
    // the free path a logarithm (cmath.glsl, a few ulp) and a division.
    std::vector<Row> events;
    const float fates[][4] = {{0.4f, 0.1f, 0.5f, 0.3f}, {0.4f, 0.1f, 0.5f, 0.5f}, {0.4f, 0.1f, 0.5f, 0.7f},
                              {0.4f, 0.1f, 0.5f, 0.95f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.0f, 0.0f}};
    const float paths[][2] = {{0.0f, 1.0f}, {0.5f, 0.3f}, {1.0f, 2.0f}, {0.99999994f, 0.01f}, {0.25f, 40.0f}};
    const float emissivities[] = {0.98f, 0.0f, 1.0f, 1.2f, -0.1f};
    for (std::size_t k = 0; k < std::size(fates); ++k) {
        for (std::size_t j = 0; j < std::size(paths); ++j) {
            events.push_back(Words()
                                 .f(emissivities[j])
                                 .f(0.45f)
                                 .f(800.0f + 10.0f * static_cast<float>(k))
                                 .f(0.6f)
                                 .f(0.3f + 0.1f * static_cast<float>(j))
                                 .f(0.9f)
                                 .f(fates[k][0])
                                 .f(fates[k][1])
                                 .f(fates[k][2])
                                 .f(fates[k][3])
                                 .f(paths[j][0])
                                 .f(paths[j][1])
                                 .row);
        }
    }
    check(TWIN_LEAF_EVENT, events,
          [](Reader in) {
              const core::SurfaceOptics thermal = core::thermal_surface_optics(in.f());
              const float c = in.f(), e = in.f(), cosine = in.f(), tm = in.f(), ts = in.f();
              const float r = in.f(), t = in.f(), a = in.f();
              const float u = in.f();
              const float u_path = in.f();
              return Words()
                  .f(thermal.reflectance)
                  .f(thermal.transmittance)
                  .f(thermal.absorptance)
                  .f(core::scattered_sun_radiance(c, e, cosine, tm, ts))
                  .i(core::scatter_event_side(core::SurfaceOptics{r, t, a}, u))
                  .f(core::exponential_free_path(u_path, in.f()))
                  .row;
          },
          "xxxfxf", {8, 0});
}
