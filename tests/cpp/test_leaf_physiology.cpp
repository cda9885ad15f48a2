// The leaf model against independent evaluations of the published formulas: Farquhar, von Caemmerer
// and Berry (1980) photosynthesis with Bernacchi-type temperature responses and a peaked Arrhenius
// deactivation, Ball-Berry (1987) conductance closed through ci = ca - 1.6 An / gs, Tetens saturation
// vapour pressure and a Stefan-Boltzmann leaf energy balance. The references below are written in
// double precision and solve for the equilibrium by bisection instead of iterating like the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "core/leaf_physiology.h"

namespace {

namespace phys = vorn::physiology;

constexpr double sigma = 5.6703744e-8;
constexpr double r_gas = 8.314;
constexpr double t_ref = 298.15;

double arrhenius(double k25, double ea, double t) { return k25 * std::exp(ea * (t - t_ref) / (t_ref * r_gas * t)); }

double peaked(double k25, double ea, double t) {
    const double hd = 150000, ds = 490;
    return arrhenius(k25, ea, t) * (1 + std::exp((ds * t_ref - hd) / (r_gas * t_ref))) /
           (1 + std::exp((ds * t - hd) / (r_gas * t)));
}

double tetens(double t) { return 610.78 * std::exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3)); }

double bisect(const std::function<double(double)>& f, double lo, double hi) {
    double f_lo = f(lo);
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        const double f_mid = f(mid);
        if ((f_mid < 0) == (f_lo < 0)) {
            lo = mid;
            f_lo = f_mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

struct Reference {
    double an, gs, ci, phi_f;
};

// Steady state of the leaf: net assimilation of the limiting Farquhar rate at ci, Ball-Berry
// conductance from it, and the ci that the diffusion equation returns for them.
Reference reference_leaf(const phys::LeafPhotosynthesisInput& in) {
    const double t = in.temperature;
    const double vcmax = peaked(in.vcmax25, 65330, t);
    const double jmax = peaked(in.jmax25, 43540, t);
    const double rd = arrhenius(in.rd25, 46390, t);
    const double gamma = arrhenius(42.7, 37830, t);
    const double km = arrhenius(404.9, 79430, t) * (1 + 209 / arrhenius(278.4, 36380, t));
    const double theta = 0.7;
    const double absorbed = 0.3 * in.apar;  // PSII share of the absorbed quanta
    const double j = (absorbed + jmax - std::sqrt((absorbed + jmax) * (absorbed + jmax) - 4 * theta * absorbed * jmax)) /
                     (2 * theta);
    const double ca = in.co2;
    auto net = [&](double ci) {
        const double wc = vcmax * (ci - gamma) / (ci + km);
        const double wj = j * (ci - gamma) / (4 * (ci + 2 * gamma));
        return std::min(wc, wj) - rd;
    };
    auto conductance = [&](double an) {
        return in.ball_berry_intercept + in.ball_berry_slope * std::max(an, 0.0) * in.relative_humidity / ca;
    };
    const double ci = bisect(
        [&](double c) {
            const double a = std::max(net(c), 0.0);
            return c - std::max(10.0, ca - 1.6 * a / conductance(a));
        },
        10, ca);
    Reference out{net(ci), conductance(net(ci)), ci, 0};
    const double x = 0.425 * in.apar;
    const double jm = in.jmax25 / 0.8;
    const double e = std::max(0.0, x - jm);
    const double r = std::min(4 * std::max(out.an, 0.0) / x, 0.8);
    out.phi_f = in.quantum_yield / 0.03 * 0.05 / (1 + 4 * r / 0.8 + 2 * e / (jm + e));
    return out;
}

phys::LeafPhotosynthesisInput leaf(float apar, float temperature) {
    phys::LeafPhotosynthesisInput in{};
    in.apar = apar;
    in.temperature = temperature;
    in.co2 = 400;
    in.relative_humidity = 0.7f;
    in.vcmax25 = 60;
    in.jmax25 = 120;
    in.rd25 = 1.2f;
    in.ball_berry_slope = 9;
    in.ball_berry_intercept = 0.02f;
    in.quantum_yield = 0.6f;
    in.max_iterations = 100;
    in.tolerance = 1e-4f;
    return in;
}

TEST(LeafPhotosynthesis, DarkLeafAtTwentyFiveDegrees) {
    const phys::LeafPhotosynthesisOutput out = phys::solve_photosynthesis(leaf(0, 298.15f));
    EXPECT_FLOAT_EQ(out.an, -1.2f);  // an = -Rd, and Rd = rd25 at 25 degC
    EXPECT_FLOAT_EQ(out.gs, 0.02f);  // gs = g0
    EXPECT_FLOAT_EQ(out.ci, 400.0f);  // no uptake: ci = ca
    EXPECT_EQ(out.converged, 1);
    EXPECT_FLOAT_EQ(out.phi_f, 0.6f / 0.03f * 0.01f);  // the dark yield
}

TEST(LeafPhotosynthesis, RatesAtTwentyFiveDegreesAreTheirReferenceValues) {
    for (const float value : {1.0f, 60.0f, 250.0f}) {
        EXPECT_NEAR(phys::peaked_arrhenius(value, 65330, 150000, 490, 298.15f), value, 2e-5 * value);
        EXPECT_NEAR(phys::peaked_arrhenius(value, 65330, 150000, 490, 313.15f), peaked(value, 65330, 313.15),
                    1e-4 * value);
    }
}

class LitLeaf : public testing::TestWithParam<float> {};

// Light-saturated (2000) and strongly light-limited (150) leaves at 20, 30 and 38 degC.
TEST_P(LitLeaf, AgreesWithTheSteadyStateOfThePublishedModel) {
    for (const float temperature : {293.15f, 303.15f, 311.15f}) {
        const phys::LeafPhotosynthesisInput in = leaf(GetParam(), temperature);
        const phys::LeafPhotosynthesisOutput out = phys::solve_photosynthesis(in);
        const Reference ref = reference_leaf(in);
        SCOPED_TRACE(temperature);
        EXPECT_EQ(out.converged, 1);
        EXPECT_GT(ref.an, 1.0);
        EXPECT_NEAR(out.an, ref.an, 1e-3 * std::abs(ref.an));
        EXPECT_NEAR(out.gs, ref.gs, 1e-3 * ref.gs);
        EXPECT_NEAR(out.ci, ref.ci, 1e-3 * ref.ci);
        EXPECT_NEAR(out.phi_f, ref.phi_f, 1e-3 * ref.phi_f);
    }
}

INSTANTIATE_TEST_SUITE_P(Apar, LitLeaf, testing::Values(2000.0f, 150.0f));

TEST(LeafPhotosynthesis, LimitsOfTheIteration) {
    // No iteration: the start values, with the yield computed from an = -Rd.
    phys::LeafPhotosynthesisInput in = leaf(1500, 298.15f);
    in.max_iterations = 0;
    phys::LeafPhotosynthesisOutput out = phys::solve_photosynthesis(in);
    EXPECT_FLOAT_EQ(out.an, -1.2f);
    EXPECT_FLOAT_EQ(out.gs, 0.02f);
    EXPECT_FLOAT_EQ(out.ci, 280.0f);
    EXPECT_EQ(out.converged, 0);
    const float x = 0.425f * 1500, jm = 120 / 0.8f, e = x - jm;
    EXPECT_FLOAT_EQ(out.phi_f, 0.6f / 0.03f * 0.05f / (1 + 2 * e / (jm + e)));

    // Ambient CO2 below 10 pins ci at ca.
    in = leaf(1500, 298.15f);
    in.co2 = 8;
    EXPECT_FLOAT_EQ(phys::solve_photosynthesis(in).ci, 8.0f);

    // A zero quantum yield switches fluorescence off exactly.
    in = leaf(1500, 298.15f);
    in.quantum_yield = 0;
    EXPECT_EQ(phys::solve_photosynthesis(in).phi_f, 0.0f);
}

// Root of the balance sw + lw - eps s sigma T^4 - kh (T - Ta) - kl (es(T) - ea) - G, by bisection.
double reference_energy_root(const phys::LeafEnergyBalanceInput& in) {
    return bisect(
        [&](double t) {
            return in.absorbed_shortwave + in.absorbed_longwave - in.emissivity * in.sidedness * sigma * std::pow(t, 4) -
                   in.sensible_derivative * (t - in.air_temperature) -
                   in.latent_coefficient * (tetens(t) - in.vapor_pressure) - in.ground_heat;
        },
        150, 400);
}

phys::LeafEnergyBalanceInput energy(float emissivity, float sidedness, float sensible, float latent, float ground) {
    phys::LeafEnergyBalanceInput in{};
    in.initial_temperature = 293.15f;
    in.absorbed_shortwave = 400;
    in.absorbed_longwave = 350;
    in.air_temperature = 293.15f;
    in.vapor_pressure = 1200;
    in.emissivity = emissivity;
    in.sidedness = sidedness;
    in.sensible_derivative = sensible;
    in.latent_coefficient = latent;
    in.ground_heat = ground;
    in.max_iterations = 50;
    in.tolerance = 1e-4f;
    return in;
}

class EnergyBalanceRoot : public testing::TestWithParam<phys::LeafEnergyBalanceInput> {};

TEST_P(EnergyBalanceRoot, NewtonConvergesToTheRootOfTheBalance) {
    const phys::LeafEnergyBalanceInput& in = GetParam();
    const phys::LeafEnergyBalanceOutput out = phys::solve_leaf_energy_balance(in);
    const double root = reference_energy_root(in);
    EXPECT_EQ(out.converged, 1);
    EXPECT_NEAR(out.temperature, root, 2e-3);
    // The reported fluxes close the balance at the solved temperature.
    EXPECT_NEAR(out.net_radiation - out.sensible_heat - out.latent_heat - in.ground_heat, 0.0, 0.05);
    EXPECT_NEAR(out.emitted_longwave, in.emissivity * in.sidedness * sigma * std::pow(double(out.temperature), 4),
                1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Balances, EnergyBalanceRoot,
    testing::Values(energy(1, 1, 10, 0, 0),          // 400 + 350 - sigma T^4 - 10 (T - 293.15) = 0
                    energy(0.95f, 2, 25, 0.02f, 0),  // two-sided leaf with transpiration
                    energy(0.9f, 1, 5, 0, -150),     // ground heat entering the element
                    energy(0.97f, 2, 40, 0.1f, 60)));

TEST(LeafEnergyBalance, TheWorkedExampleSettlesNear313Kelvin) {
    const phys::LeafEnergyBalanceOutput out = phys::solve_leaf_energy_balance(energy(1, 1, 10, 0, 0));
    EXPECT_NEAR(out.temperature, 313.43f, 0.01f);
    EXPECT_EQ(out.converged, 1);
}

TEST(LeafEnergyBalance, VanishingDerivativeIsNotConverged) {
    // Nothing depends on the temperature, so there is no root to find: 750 W m-2 stays unbalanced.
    const phys::LeafEnergyBalanceOutput out = phys::solve_leaf_energy_balance(energy(0, 1, 0, 0, 0));
    EXPECT_EQ(out.converged, 0);
    EXPECT_FLOAT_EQ(out.temperature, 293.15f);
    EXPECT_FLOAT_EQ(out.net_radiation, 750.0f);
    EXPECT_EQ(out.emitted_longwave, 0.0f);
}

TEST(LeafEnergyBalance, StepLimitsAndEvaluationWithoutIterations) {
    phys::LeafEnergyBalanceInput in = energy(1, 1, 10, 0, 0);
    in.max_iterations = 1;
    in.absorbed_shortwave = 3000;
    EXPECT_FLOAT_EQ(phys::solve_leaf_energy_balance(in).temperature, 313.15f);  // at most 20 K per step
    in.initial_temperature = 150;  // 170 after the step, clamped into [200, 350]
    const phys::LeafEnergyBalanceOutput clamped = phys::solve_leaf_energy_balance(in);
    EXPECT_FLOAT_EQ(clamped.temperature, 200.0f);
    EXPECT_EQ(clamped.converged, 0);

    in = energy(0.9f, 2, 10, 0.05f, 20);
    in.max_iterations = 0;
    in.initial_temperature = 300;
    const phys::LeafEnergyBalanceOutput fixed = phys::solve_leaf_energy_balance(in);
    EXPECT_EQ(fixed.converged, 0);
    EXPECT_FLOAT_EQ(fixed.temperature, 300.0f);
    EXPECT_NEAR(fixed.sensible_heat, 10 * (300 - 293.15), 1e-3);
    EXPECT_NEAR(fixed.latent_heat, 0.05 * (tetens(300) - 1200), 1e-2);
    EXPECT_NEAR(fixed.net_radiation, 750 - 0.9 * 2 * sigma * std::pow(300.0, 4), 1e-2);  // ground heat not in it
}

// A balance whose root lies beyond a bound of [200, 350] K: the solve stops on that bound, unmet and not
// converged; a root just inside the bound is still found. {shortwave, air temperature, bound or root}.
struct BoundCase {
    float shortwave, air, temperature;
    bool converged;
};

class EnergyBalanceBound : public testing::TestWithParam<BoundCase> {};

TEST_P(EnergyBalanceBound, ABalanceBeyondABoundIsNotConverged) {
    phys::LeafEnergyBalanceInput in = energy(1, 1, 10, 0, 0);
    in.absorbed_shortwave = GetParam().shortwave;
    in.absorbed_longwave = 0;
    in.air_temperature = GetParam().air;
    const phys::LeafEnergyBalanceOutput out = phys::solve_leaf_energy_balance(in);
    EXPECT_EQ(out.converged, GetParam().converged ? 1 : 0);
    EXPECT_NEAR(out.temperature, GetParam().temperature, 2e-3);
    const double residual = out.net_radiation - out.sensible_heat - out.latent_heat;
    if (!GetParam().converged) {
        EXPECT_GT(std::abs(residual), 50.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, EnergyBalanceBound,
    testing::Values(BoundCase{2500, 330, 350, false},  // root 413.8 K
                    BoundCase{0, 180, 200, false},      // root 174.7 K
                    BoundCase{float(sigma * std::pow(349.0, 4)), 349, 349, true},
                    BoundCase{float(sigma * std::pow(201.0, 4)), 201, 201, true}));

phys::LeafMicroclimate microclimate() {
    phys::LeafMicroclimate mc{};
    mc.absorbed_shortwave = 450;
    mc.absorbed_longwave = 600;
    mc.air_temperature = 298.15f;
    mc.vapor_pressure = 1500;
    mc.pressure = 101.3f;
    mc.wind = 1.2f;
    mc.emissivity = 0.96f;
    mc.sidedness = 2;
    mc.leaf_width = 0.05f;
    mc.stomata_sides = 1;
    return mc;
}

// Fluxes of a leaf at temperature t with conductance gs: the resistances of the boundary layer
// (200 sqrt(w / u)) and of the stomata (molar density of air over gs) in series for vapour.
struct ReferenceFluxes {
    double net, sensible, latent;
};
ReferenceFluxes reference_fluxes(const phys::LeafMicroclimate& mc, double t, double gs) {
    const double rho_cp = 1.225 * 1005;
    const double rb = 200 * std::sqrt(mc.leaf_width / std::max<double>(mc.wind, 0.1));
    const double rs = mc.pressure * 1000 / (r_gas * t) / gs;
    return {mc.absorbed_shortwave + mc.absorbed_longwave - mc.emissivity * mc.sidedness * sigma * std::pow(t, 4),
            mc.sidedness * rho_cp / rb * (t - mc.air_temperature),
            mc.stomata_sides * rho_cp / 66 / (rb + rs) * (tetens(t) - mc.vapor_pressure)};
}

TEST(CoupledLeafPhysiology, SolvedTemperatureClosesTheBalance) {
    phys::LeafPhotosynthesisInput in = leaf(1200, 298.15f);
    const phys::LeafMicroclimate mc = microclimate();
    const phys::LeafPhysiologyOutput out = phys::solve_coupled_leaf_physiology(in, mc);
    EXPECT_EQ(out.converged, 1);
    EXPECT_EQ(in.temperature, out.temperature);  // written back into the input
    EXPECT_GT(out.temperature, 298.15f);
    const ReferenceFluxes ref = reference_fluxes(mc, out.temperature, out.gs);
    EXPECT_NEAR(out.net_radiation, ref.net, 0.01);
    EXPECT_NEAR(out.sensible_heat, ref.sensible, 0.01);
    EXPECT_NEAR(out.latent_heat, ref.latent, 0.01);
    EXPECT_NEAR(ref.net - ref.sensible - ref.latent, 0.0, 0.5);
    // Photosynthesis is the steady state at the solved temperature.
    EXPECT_NEAR(out.an, reference_leaf(in).an, 1e-3 * std::abs(out.an));
}

TEST(CoupledLeafPhysiology, StepLimitAndFluxEvaluation) {
    phys::LeafMicroclimate mc = microclimate();
    mc.absorbed_shortwave = 3000;
    phys::LeafPhotosynthesisInput in = leaf(1200, 298.15f);
    in.max_iterations = 1;
    const phys::LeafPhysiologyOutput once = phys::solve_coupled_leaf_physiology(in, mc);
    EXPECT_FLOAT_EQ(once.temperature, 308.15f);  // at most 10 K per Newton step
    EXPECT_EQ(once.converged, 0);

    // Fluxes at a given temperature leave it unchanged.
    in = leaf(1200, 301);
    const phys::LeafPhysiologyOutput at = phys::evaluate_leaf_fluxes(in, microclimate());
    EXPECT_EQ(at.temperature, 301.0f);
    const ReferenceFluxes ref = reference_fluxes(microclimate(), 301, at.gs);
    EXPECT_NEAR(at.sensible_heat, ref.sensible, 1e-2);
    EXPECT_NEAR(at.latent_heat, ref.latent, 1e-2);
    EXPECT_EQ(at.an, phys::solve_photosynthesis(in).an);
}

TEST(CoupledLeafPhysiology, ABalanceBeyondTheUpperBoundIsNotConverged) {
    phys::LeafMicroclimate mc = microclimate();
    mc.absorbed_shortwave = 3000;
    mc.air_temperature = 340;
    phys::LeafPhotosynthesisInput in = leaf(1200, 298.15f);
    in.max_iterations = 100;
    const phys::LeafPhysiologyOutput out = phys::solve_coupled_leaf_physiology(in, mc);
    EXPECT_EQ(out.temperature, 350.0f);
    EXPECT_EQ(out.converged, 0);
    EXPECT_GT(out.net_radiation - out.sensible_heat - out.latent_heat, 50.0f);
}

// A two-band element with one band outside PAR; c converts W m-2 to umol m-2 s-1 at the band centre.
TEST(StaticPhotosynthesisElement, SplitsSunlitAndShadedLight) {
    const float top[] = {100, 50, 999}, bottom[] = {20, 10, 999}, direct[] = {60, 0, 999};
    const float wavelengths[] = {400, 700, 700.1f};
    const phys::LeafParameters p{60, 120, 1.2f, 9, 0.02f, 0.6f};
    const phys::PhotosynthesisElementOutputs o = phys::evaluate_static_photosynthesis_element(
        3, top, bottom, direct, wavelengths, 0.25f, 303, 299, true, true, p, 400, 0.7f, 100, 1e-4f);
    const double c400 = 400e-9 / 0.11962656 * 1e6, c700 = 700e-9 / 0.11962656 * 1e6;
    EXPECT_NEAR(o.apar, 120 * c400 + 60 * c700, 1e-3 * o.apar);
    EXPECT_NEAR(o.apar_shaded, o.apar - 0.25 * 60 * c400, 1e-3 * o.apar);
    EXPECT_NEAR(o.apar_sunlit, o.apar_shaded + 60 * c400, 1e-3 * o.apar);
    EXPECT_FLOAT_EQ(o.temperature, 0.75f * 299 + 0.25f * 303);

    phys::LeafPhotosynthesisInput sunlit = leaf(o.apar_sunlit, 303), shaded = leaf(o.apar_shaded, 299);
    const phys::LeafPhotosynthesisOutput s = phys::solve_photosynthesis(sunlit), h = phys::solve_photosynthesis(shaded);
    EXPECT_EQ(o.an_sunlit, s.an);
    EXPECT_EQ(o.an_shaded, h.an);
    EXPECT_FLOAT_EQ(o.an, 0.75f * h.an + 0.25f * s.an);
    EXPECT_FLOAT_EQ(o.gs, 0.75f * h.gs + 0.25f * s.gs);
    EXPECT_FLOAT_EQ(o.phi_f, 0.75f * h.phi_f + 0.25f * s.phi_f);
    EXPECT_EQ(o.active, 1);
    EXPECT_EQ(o.converged, 1);
}

TEST(StaticPhotosynthesisElement, InactiveNonFluorescentAndShadowedElements) {
    const float top[] = {100}, bottom[] = {0}, direct[] = {100}, wavelengths[] = {550};
    const phys::LeafParameters p{60, 120, 1.2f, 9, 0.02f, 0.6f};

    const phys::PhotosynthesisElementOutputs inactive = phys::evaluate_static_photosynthesis_element(
        1, top, bottom, direct, wavelengths, 0.5f, 300, 296, false, true, p, 400, 0.7f, 100, 1e-4f);
    EXPECT_EQ(inactive.active, 0);
    EXPECT_EQ(inactive.converged, 0);
    EXPECT_EQ(inactive.apar, 0.0f);
    EXPECT_EQ(inactive.an, 0.0f);
    EXPECT_EQ(inactive.gs, 0.0f);
    EXPECT_EQ(inactive.phi_f, 0.0f);
    EXPECT_FLOAT_EQ(inactive.temperature, 298.0f);
    EXPECT_EQ(inactive.sunlit_fraction, 0.5f);

    const phys::PhotosynthesisElementOutputs quiet = phys::evaluate_static_photosynthesis_element(
        1, top, bottom, direct, wavelengths, 0.5f, 300, 296, true, false, p, 400, 0.7f, 100, 1e-4f);
    EXPECT_EQ(quiet.phi_f, 0.0f);
    EXPECT_GT(quiet.an, 0.0f);

    // More direct light than the total: the shade gets nothing and the sunlit part all the direct light.
    const float more_direct[] = {300};
    const phys::PhotosynthesisElementOutputs o = phys::evaluate_static_photosynthesis_element(
        1, top, bottom, more_direct, wavelengths, 0.5f, 300, 296, true, true, p, 400, 0.7f, 100, 1e-4f);
    EXPECT_EQ(o.apar_shaded, 0.0f);
    EXPECT_NEAR(o.apar_sunlit, 300 * 550e-9 / 0.11962656 * 1e6, 1e-2);
}

}  // namespace
