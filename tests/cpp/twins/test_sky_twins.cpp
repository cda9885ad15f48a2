// GLSL twins of core/sky.h (skies and the sun disk) against their C++ functions.
#include "twin_fixture.h"
#include "core/sky.h"

namespace {

// Two bands of a 16 x 32 directional table at offset 7 (values in [-0.1, 2]: the clamp at 0 is
// reached), then two bands of parametric coefficients (the second switched off) and an isotropic
// value per band.
constexpr std::int32_t kDirectionalOffset = 7;
constexpr std::int32_t kParametricOffset = kDirectionalOffset + 2 * phys::kSkyTableBandStride;
constexpr std::int32_t kIsotropicOffset = kParametricOffset + 2 * phys::kParametricSkyCoefficients;

Tables sky_tables() {
    Tables t;
    t.spectral.assign(kDirectionalOffset, 0.0f);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> cell(-0.1f, 2.0f);
    for (int k = 0; k < 2 * phys::kSkyTableBandStride; ++k) t.spectral.push_back(cell(gen));
    const float hw[] = {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0.3f, -12.0f, 0.2f, 1.2f, 1.5f,
                        -1.2f, -0.2f,  4.0f,  -1.5f, 0.3f,  0.1f, -8.0f,  0.1f, 0.8f, 0.0f};
    t.spectral.insert(t.spectral.end(), std::begin(hw), std::end(hw));
    t.spectral.push_back(0.75f);
    t.spectral.push_back(1.25f);
    return t;
}

// Directions that land on the table's rows, columns and wrap: zenith angles on and between the
// 6-degree rows (and just above the horizon), azimuths on the column lines, at the wrap and between.
std::vector<Vec3> sky_directions() {
    std::vector<Vec3> out = {{0.0f, 0.0f, 1.0f},         {0.0f, -0.0f, 1.0f}, {0.0f, 0.0f, -1.0f},
                             {1.0f, 0.0f, 0.0f},         unit(1, 0, 1e-6f),   unit(-0.3f, 0.2f, -1e-6f),
                             {std::nanf(""), 0.0f, 0.5f}};
    const float zeniths[] = {6.0f, 30.0f, 45.5f, 84.0f, 89.9f};
    const float azimuths[] = {0.0f, 11.25f, 90.0f, 179.0f, 180.0f, 337.5f, 359.99f};
    for (float z : zeniths) {
        for (float a : azimuths) {
            const float t = z * phys::kPi / 180.0f;
            const float p = a * phys::kPi / 180.0f;
            // azimuth 0 looks towards -y and grows towards +x
            out.push_back({std::sin(t) * std::sin(p), -std::sin(t) * std::cos(p), std::cos(t)});
        }
    }
    return out;
}

}  // namespace

TEST_F(GlslTwins, DirectionalSkyTable) {
    // The float interpolation against the C++'s double one, and the zenith's acos (a few ulp of up to
    // pi/2) times 30/pi as the row weight, which multiplies the cell differences (up to 2.1, the table's
    // size 2): some 20 ulp of 2, and of 2 pi times 32/(2 pi) for the column weight likewise.
    const Tables tables = sky_tables();
    std::vector<Row> inputs;
    for (std::int32_t band = 0; band < 2; ++band) {
        for (const Vec3& d : sky_directions()) inputs.push_back(Words().i(kDirectionalOffset).v(d).i(band).row);
    }
    inputs.push_back(Words().i(-1).v({0, 0, 1}).i(0).row);
    check(
        TWIN_LOOKUP_SKY_TABLE, inputs,
        [&tables](Reader in) {
            const std::int32_t offset = in.i();
            const Vec3 d = in.v();
            return Words().f(static_cast<float>(phys::lookup_sky_table(tables.spectral.data(), offset, d, in.i()))).row;
        },
        "f", {64, 2}, tables);
}

TEST_F(GlslTwins, ParametricSkyAndDispatch) {
    // exp of arguments up to |k3 gamma| <= 3 pi and gamma^2 |k6|, whose large values underflow against
    // the other terms: 3 + 2|x| <= 22 ulp per exp, in a ratio of two sums of them.
    const Tables tables = sky_tables();
    const Vec3 suns[] = {unit(0.3f, -0.2f, 0.9f), {0, 0, 1}, unit(1, 0, 0.05f), unit(-0.5f, 0.5f, 0.2f)};
    std::vector<Row> parametric;
    for (std::int32_t band = 0; band < 2; ++band) {
        for (const Vec3& sun : suns) {
            for (const Vec3& view : sky_directions()) {
                if (std::isnan(view.x)) continue;
                parametric.push_back(Words().i(kParametricOffset).v(sun).v(view).i(band).row);
            }
            parametric.push_back(Words().i(kParametricOffset).v(sun).v(sun).i(band).row);
            parametric.push_back(Words().i(kParametricOffset).v(sun).v(-1.0f * sun).i(band).row);
        }
    }
    check(
        TWIN_EVAL_PARAMETRIC_SKY, parametric,
        [&tables](Reader in) {
            const std::int32_t offset = in.i();
            const Vec3 sun = in.v();
            const Vec3 view = in.v();
            return Words().f(phys::eval_parametric_sky(tables.spectral.data(), offset, sun, view, in.i())).row;
        },
        "f", {64, 0}, tables);

    // The directional table wins over the parametric sky, which wins over the isotropic value.
    std::vector<Row> dispatch;
    const std::int32_t offsets[][3] = {{-1, -1, -1},
                                       {kIsotropicOffset, -1, -1},
                                       {kIsotropicOffset, -1, kParametricOffset},
                                       {kIsotropicOffset, kDirectionalOffset, kParametricOffset},
                                       {-1, kDirectionalOffset, -1}};
    for (const auto& o : offsets) {
        for (std::int32_t band = 0; band < 2; ++band) {
            dispatch.push_back(Words().i(o[0]).i(o[1]).i(o[2]).v(suns[0]).v(unit(0.2f, 0.4f, 0.8f)).i(band).row);
        }
    }
    check(
        TWIN_SKY_RADIANCE, dispatch,
        [&tables](Reader in) {
            const std::int32_t iso = in.i(), directional = in.i(), hw = in.i();
            const Vec3 sun = in.v();
            const Vec3 d = in.v();
            return Words()
                .f(static_cast<float>(phys::sky_radiance(iso, directional, hw, sun, tables.spectral.data(), d, in.i())))
                .row;
        },
        "f", {64, 2}, tables);

    // The disk test away from its edge (0.27 degrees): 0.05 and 0.5 degrees off the sun.
    std::vector<Row> disk;
    for (const Vec3& sun : suns) {
        const phys::OrthonormalFrame f = phys::make_onb(sun);
        for (float angle : {0.0f, 0.000873f, 0.00873f}) {
            const Vec3 d = phys::to_world(f, {std::sin(angle), 0.0f, std::cos(angle)});
            for (std::int32_t band = 0; band < 2; ++band)
                disk.push_back(Words().v(d).v(sun).i(kIsotropicOffset).i(band).row);
        }
    }
    check(
        TWIN_SUN_DISK, disk,
        [&tables](Reader in) {
            const Vec3 d = in.v();
            const Vec3 sun = in.v();
            const std::int32_t offset = in.i();
            return Words()
                .b(phys::sees_sun_disk(d, sun))
                .f(phys::sun_disk_radiance(tables.spectral.data(), offset, in.i()))
                .row;
        },
        "xf", {4, 0}, tables);
}

TEST_F(GlslTwins, AboveHorizon) {
    // The sign of z alone decides: at the horizon itself (both zeros), a hair either side of it, for
    // directions of any length and a NaN one.
    std::vector<Row> inputs;
    std::vector<Vec3> directions = sky_directions();
    const Vec3 edges[] = {{1.0f, 0.0f, 0.0f},     {1.0f, 0.0f, -0.0f},           {0.0f, 1.0f, 1e-30f},
                          {0.0f, 1.0f, -1e-30f},  {3.0f, 4.0f, 1e-3f},           {0.0f, 0.0f, std::nanf("")},
                          {0.0f, 0.0f, -1e30f},   {0.0f, 0.0f, HUGE_VALF}};
    directions.insert(directions.end(), std::begin(edges), std::end(edges));
    for (const Vec3& d : directions) inputs.push_back(Words().v(d).row);
    check(
        TWIN_ABOVE_HORIZON, inputs,
        [](Reader in) { return Words().b(phys::above_horizon(in.v())).row; }, "x", {0, 0});
}
