// GLSL twins of core/physical_constants.h (physical constants and small laws) against their C++ functions.
#include "twin_fixture.h"
#include "core/physical_constants.h"

TEST_F(GlslTwins, PlanckRadianceInFloat) {
    // The C++ evaluates in double and rounds: the twin's float exponent x carries a few ulp that exp
    // multiplies by x (x < 50 where the radiance exceeds 1e-15), plus Vulkan's 3 + 2x ulp of exp itself
    // and a few more for lambda^5 and the quotients. Where expm1 overflows (x > 88.7) the twin gives 0
    // and the C++ less than 1e-30; at 20 nm lambda^5 leaves the float range, where x exceeds 500 and
    // both give 0.
    std::vector<Row> inputs;
    for (float nm : {100.0f, 300.0f, 500.0f, 550.0f, 740.0f, 3700.0f, 8000.0f, 10000.0f, 12000.0f, 50000.0f, 1e6f,
                     1e7f}) {
        for (float t : {90.0f, 250.0f, 280.0f, 293.15f, 310.0f, 1200.0f, 5778.0f, 1e4f}) {
            inputs.push_back(Words().f(nm).f(t).row);
        }
    }
    const float nan = std::nanf("");
    for (const auto& c : std::vector<std::array<float, 2>>{
             {10000, 0}, {10000, -5}, {10000, nan}, {0, 300}, {-1, 300}, {nan, 300}, {20, 300}}) {
        inputs.push_back(Words().f(c[0]).f(c[1]).row);
    }
    check(TWIN_PLANCK_RADIANCE, inputs,
          [](Reader in) {
              const float nm = in.f();
              return Words().f(phys::planck_radiance(nm, in.f())).row;
          },
          "f", {200, 0, 1e-30});
    for (const Row& row : inputs) {
        // The float form is the double law rounded once.
        Reader in{row};
        const float nm = in.f();
        const float t = in.f();
        EXPECT_EQ(std::bit_cast<std::uint32_t>(phys::planck_radiance(nm, t)),
                  std::bit_cast<std::uint32_t>(static_cast<float>(phys::planck_spectral_radiance(nm, t))));
    }
}

TEST_F(GlslTwins, ParPhotonFactorAndOwnerOfSample) {
    // The double factor is a double-float on the device (about 48 bits): its hi word within an ulp of the
    // C++ rounded to float. The float form is three operations, division 2.5 ulp in Vulkan.
    std::vector<Row> bands;
    for (float wavelength : {0.0f, 380.0f, 400.0f, 443.5f, 550.0f, 655.5f, 700.0f, 1650.0f}) {
        bands.push_back(Words().f(wavelength).row);
    }
    check(TWIN_PAR_PHOTON_FACTOR, bands,
          [](Reader in) {
              const float wavelength = in.f();
              return Words()
                  .f(static_cast<float>(phys::par_photon_factor(wavelength)))
                  .skip(1)
                  .f(phys::par_photon_factor_float(wavelength))
                  .row;
          },
          "f-f", {3, 0});

    // Owners 0..6 with first samples 0, 0, 3, 3, 3, 7, 10: owners 0, 2, 3 have no samples and are passed
    // over; samples past the last first sample belong to the last owner.
    Tables tables;
    tables.owner_offsets = {0, 0, 3, 3, 3, 7, 10};
    std::vector<Row> samples;
    for (std::uint32_t owners : {0u, 1u, 2u, 5u, 7u}) {
        for (std::uint32_t s = 0; s < 14; ++s) samples.push_back(Words().u(owners).u(s).row);
    }
    check(TWIN_OWNER_OF_SAMPLE, samples,
          [&tables](Reader in) {
              const std::uint32_t owners = in.u();
              return Words().u(phys::owner_of_sample(tables.owner_offsets.data(), owners, in.u())).row;
          },
          "x", {0, 0}, tables);
    const std::uint64_t* offsets = tables.owner_offsets.data();
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 0), 1u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 2), 1u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 3), 4u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 9), 5u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 13), 6u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 0, 5), 0u);
}
