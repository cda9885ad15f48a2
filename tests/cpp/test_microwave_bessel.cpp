// Bessel functions of the trunk cylinder series against reference values (scipy.special / AMOS) and the
// Wronskian J_{n+1} Y_n - J_n Y_{n+1} = 2 / (pi x).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "microwave/bessel.h"
#include "microwave/trunk_models.h"

using vorn::microwave::bessel_j_complex;
using vorn::microwave::bessel_j_real;
using vorn::microwave::bessel_y_real;
using vorn::microwave::ComplexD;

namespace {

// Column i of the reference tables belongs to order kOrders[i], so this list and the tables have
// to change together. The highest order, 31, is why the tests compute 32 values.
constexpr int kOrders[4] = {0, 1, 7, 31};

struct RealCase {
    double x;
    double j[4];  // orders 0, 1, 7, 31
    double y[4];
};

// The rows at 7.9 and 8.0 lie on either side of the argument where Y changes its method, so a jump
// between the two branches would show.
const RealCase kRealCases[] = {
    {0.5,
     {0.938469807240813, 0.2422684576748739, 1.2015867327763047e-08, 2.631905208612425e-53},
     {-0.44451873350670656, -1.4714723926702433, -3794295.8668891117, -3.901887522441568e+50}},
    {7.9,
     {0.19436184484127808, 0.2191793999217514, 0.31448237452220695, 2.323489170990973e-16},
     {0.20652094814437572, -0.1817210772805731, -0.22122236700257022, -45703237109648.086}},
    {8.0,
     {0.1716508071375539, 0.23463634685391468, 0.3205890779798264, 3.388539190906838e-16},
     {0.22352148938756625, -0.15806046173124755, -0.20006390460040868, -31366079897763.03}},
    {30.0,
     {-0.08636798358104021, -0.11875106261662291, 0.14518518957232832, 0.10234163316260972},
     {-0.11729573168666409, 0.08442557066174725, 0.02720211839520563, -0.3247421807915705}},
    {150.0,
     {-0.0007740903753942912, -0.06514516365772735, 0.06443595496820806, -0.0657377548012203},
     {-0.06514222150903738, 0.0005569563495608329, 0.009835878652488535, -0.0040365535076747885}},
};

class RealBessel : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealBessel, MatchesReferenceValues) {
    const RealCase& c = GetParam();
    double j[32], y[32];
    bessel_j_real(c.x, 32, j);
    bessel_y_real(c.x, 32, y);
    // The computed arrays are indexed by the order n, the reference columns by the position i.
    for (int i = 0; i < 4; ++i) {
        const int n = kOrders[i];
        // J to near double precision; Y from 8 on rests on polynomials good to ~1e-8 (ample for float).
        EXPECT_NEAR(j[n], c.j[i], 1e-10 * std::fabs(c.j[i]) + 1e-14) << "J_" << n << "(" << c.x << ")";
        // Y has a purely relative bound because no reference here is close to zero: the smallest,
        // Y_1(150) = 5.6e-4, still allows 1.1e-11. J needs its absolute floor, as J_31(0.5) is
        // 2.6e-53; there the check only shows that the value is negligible.
        EXPECT_NEAR(y[n], c.y[i], 2e-8 * std::fabs(c.y[i])) << "Y_" << n << "(" << c.x << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Microwave, RealBessel, ::testing::ValuesIn(kRealCases));

TEST(MicrowaveBessel, KnownValues) {
    double j[32], y[32];
    bessel_j_real(5.0, 32, j);
    EXPECT_NEAR(j[0], -0.17759677131433835, 1e-13);
    bessel_y_real(3.0, 32, y);
    EXPECT_NEAR(y[0], 0.37685001001279056, 1e-12);
    ComplexD jz[32];
    bessel_j_complex({5.0, 1.0}, 32, jz);
    EXPECT_NEAR(jz[0].re, -0.23535561475979508, 1e-13);
    EXPECT_NEAR(jz[0].im, 0.3863025218540111, 1e-13);
    // Zero is a case of its own, since the recurrence J_{n-1} = (2n / x) J_n - J_{n+1} divides by
    // the argument. The exact values are 1 at order 0 and 0 at every higher order, hence the exact
    // comparisons.
    bessel_j_real(0.0, 32, j);
    EXPECT_EQ(j[0], 1.0);
    EXPECT_EQ(j[5], 0.0);
}

// The identity ties neighbouring orders of J and Y together, so it checks every order up to the
// cut-off below without a reference table. The arguments 7.99 and 8.0 bracket the change of method
// in Y.
TEST(MicrowaveBessel, WronskianHoldsFromSmallToLargeArguments) {
    for (double x : {0.3, 1.0, 2.5, 7.99, 8.0, 12.0, 45.0, 80.0, 140.0, 200.0, 230.0}) {
        constexpr int count = 257;
        std::vector<double> j(count), y(count);
        bessel_j_real(x, count, j.data());
        bessel_y_real(x, count, y.data());
        const double expected = 2.0 / (3.141592653589793 * x);
        for (int n = 0; n + 1 < count; ++n) {
            // Y grows without limit once the order exceeds the argument, and for x = 0.3 it would
            // overflow well before order 256. Stopping here avoids products of an infinite Y with
            // a vanishing J.
            if (std::fabs(y[n + 1]) > 1e150) break;
            const double w = j[n + 1] * y[n] - j[n] * y[n + 1];
            ASSERT_NEAR(w, expected, 1e-7 * expected) << "x = " << x << ", n = " << n;
        }
    }
}

struct ComplexCase {
    double re, im;
    double j[4][2];  // orders 0, 1, 7, 31: (re, im)
};

// Away from the real axis J grows roughly like exp(|Im z|), from below 1 at 5 + i to 6.5e15 at 200
// + 40i. The rows also cover a negative imaginary part and the imaginary axis itself.
const ComplexCase kComplexCases[] = {
    {5.0, 1.0,
     {{-0.23535561475979508, 0.3863025218540111},
      {-0.5090090086716542, -0.11897595139345363},
      {0.032386412057935646, 0.05503394602094536},
      {3.8959794877959086e-22, -9.637264106238135e-23}}},
    {2.5, 0.3,
     {{-0.05958723707129957, -0.15056720206366805},
      {0.5115169023209585, -0.07521447458350211},
      {0.000577463590325979, 0.0005805754545500926},
      {-1.2459436115027913e-31, -7.621267765244612e-32}}},
    {40.0, 8.0,
     {{-7.5196269628339625, -186.15264726773498},
      {185.62771047477972, -9.74458291284401},
      {-134.3141087719091, 98.60747395038352},
      {-13.42134403024712, -4.8130850132988225}}},
    {68.0, 14.0,
     {{-13125.145785638999, 56084.81313168511},
      {-56097.42437561011, -12710.223748997078},
      {53394.05136697986, -6274.829389287979},
      {12920.470034552565, -5266.1775829934895}}},
    {200.0, 40.0,
     {{-1167190169436349.5, 6471676603580064.0},
      {-6471390303737122.0, -1151067952643181.5},
      {6412926885863422.0, 388617689925256.4},
      {-2231155374621317.8, -3504871260314430.5}}},
    {120.0, -25.0,
     {{2589768495.748827, -166547260.8750944},
      {-156059682.78594846, -2588299423.859453},
      {-327703389.16105527, 2471621869.39199},
      {713233597.0194253, -927179762.3494008}}},
    {0.0, 30.0,
     {{781672297823.9773, 0.0},
      {4.7059015076439146e-05, 768532038938.9572},
      {-2.0938694587980707e-05, -341954833059.7694},
      {-1.3336338064040131e-11, -217798.92901896953}}},
};

class ComplexBessel : public ::testing::TestWithParam<ComplexCase> {};

TEST_P(ComplexBessel, MatchesReferenceValues) {
    const ComplexCase& c = GetParam();
    ComplexD j[32];
    bessel_j_complex({c.re, c.im}, 32, j);
    for (int i = 0; i < 4; ++i) {
        const int n = kOrders[i];
        const std::complex<double> ref(c.j[i][0], c.j[i][1]);
        // The error is the modulus of the complex difference, not one per component. At 30i the
        // even orders are essentially real and the odd ones imaginary: J_1 has a real part of
        // 4.7e-5 beside 7.7e11, which no relative bound on that part alone could sensibly test.
        const double err = std::abs(std::complex<double>(j[n].re, j[n].im) - ref);
        EXPECT_LE(err, 1e-9 * std::abs(ref)) << "J_" << n << "(" << c.re << " + " << c.im << "i)";
    }
}

INSTANTIATE_TEST_SUITE_P(Microwave, ComplexBessel, ::testing::ValuesIn(kComplexCases));

TEST(MicrowaveBessel, ComplexRoutineAgreesWithRealRoutineOnTheRealAxis) {
    // 2.404825557695773 is the first zero of J_0, where a relative bound would be meaningless; the
    // comparison is therefore absolute.
    for (double x : {0.01, 2.404825557695773, 9.0, 33.0, 75.0, 199.0}) {
        double jr[64];
        ComplexD jc[64];
        bessel_j_real(x, 64, jr);
        bessel_j_complex({x, 0.0}, 64, jc);
        for (int n = 0; n < 64; ++n) {
            EXPECT_NEAR(jc[n].re, jr[n], 1e-12) << "x = " << x << ", n = " << n;
            EXPECT_NEAR(jc[n].im, 0.0, 1e-12);
        }
    }
}

// --- the values one order after the other, as the cylinder series takes them ---------------------------

template <typename T>
bool same_bits(const T& a, const T& b) {
    // Stricter than ==: +0 and -0 differ. It also accepts a NaN that has the same bits, which ==
    // would reject, so NaN arguments can be compared too. It is applied to single floats and
    // doubles, with complex values split into their parts.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Compile-time bound on the order at which the sequences may start their downward recurrence. A
// sequence that would have to start higher gives NaN, so the comparisons below skip such cases.
constexpr int kStart = vorn::microwave::kMaxCylinderMillerStart;

TEST(MicrowaveBessel, TheSeriesLargestArgumentAndCountStartTheRecurrenceAtItsBound) {
    using vorn::microwave::cylinder_series_terms;
    using vorn::microwave::kMaxCylinderSize;
    using vorn::microwave::miller_start_order;
    const int terms = cylinder_series_terms(kMaxCylinderSize);
    EXPECT_LE(terms, vorn::microwave::kMaxCylinderTerms);
    // One value more than the number of terms is requested, because the derivative of order n also
    // uses order n + 1.
    EXPECT_EQ(miller_start_order(kMaxCylinderSize, vorn::microwave::kMaxCylinderTerms + 1), kStart);
    // the starting order grows with the argument and the count: no series starts above the bound
    for (double size = 0.0; size <= kMaxCylinderSize; size += 0.25) {
        EXPECT_LE(miller_start_order(size, cylinder_series_terms(size) + 1), kStart) << size;
    }
    // Zero terms is how an argument beyond the limit is reported; the series then returns false
    // instead of a truncated sum.
    EXPECT_EQ(cylinder_series_terms(kMaxCylinderSize + 0.01), 0);
}

// Bit for bit the arrays of bessel_j_real, bessel_j_complex and bessel_y_real, rescalings of the recurrence
// (small arguments) included.
TEST(MicrowaveBessel, SequencesGiveTheArrayValuesBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Counts next to 32 and 64 are included on both sides, as is a single value, because the count
    // influences the starting order and through it every bit of the result.
    const int counts[] = {1, 2, 31, 32, 33, 64, 65, 100, 200, 257};
    for (double x : {0.0, 1e-13, 1e-6, 0.01, 0.29, 1.0, 2.9, 10.0, 31.5, 64.0, 100.0, 228.9, -3.0, -150.0, nan}) {
        for (int count : counts) {
            // The array routine can start above kStart but the sequence cannot, so these pairs
            // have nothing to compare. The magnitude is used because x may be negative.
            if (vorn::microwave::miller_start_order(std::fabs(x), count) > kStart) continue;
            std::vector<double> j(static_cast<std::size_t>(count));
            bessel_j_real(x, count, j.data());
            auto sequence = vorn::microwave::bessel_j_real_sequence<kStart>(x, count);
            for (int n = 0; n < count; ++n) {
                EXPECT_TRUE(same_bits(sequence(n), j[static_cast<std::size_t>(n)]))
                    << "J_" << n << "(" << x << "), count " << count << ": " << sequence(n) << " vs " << j[n];
            }
            // Written as a negation so that NaN is skipped together with zero and the negative
            // arguments; x <= 0.0 would let NaN through to Y.
            if (!(x > 0.0)) continue;
            std::vector<double> y(static_cast<std::size_t>(count));
            bessel_y_real(x, count, y.data());
            vorn::microwave::BesselYSequence y_sequence(x);
            for (int n = 0; n + 1 < count; ++n) {
                // The sequence starts with orders 0 and 1 as current and next, so order n takes n
                // advances and the first pass must not advance. Each value above order 0 is thus
                // seen first as next and then, if the loop gets that far, as current.
                if (n > 0) y_sequence.advance();
                EXPECT_TRUE(same_bits(y_sequence.current(), y[static_cast<std::size_t>(n)]))
                    << "Y_" << n << "(" << x << ")";
                EXPECT_TRUE(same_bits(y_sequence.next(), y[static_cast<std::size_t>(n) + 1])) << "Y_" << n + 1;
            }
        }
    }
    // Covers zero, tiny and large moduli, both signs of the imaginary part, a negative real part,
    // a mostly imaginary argument and NaN.
    const ComplexD arguments[] = {{0.0, 0.0},  {1e-13, 0.0}, {0.01, 0.001}, {0.3, 0.02},   {5.0, 1.0},
                                  {5.0, -1.0}, {50.0, 30.0}, {150.0, 150.0}, {-3.0, -2.0}, {20.0, 80.0},
                                  {nan, 0.0}};
    for (const ComplexD z : arguments) {
        for (int count : counts) {
            if (vorn::microwave::miller_start_order(vorn::microwave::magnitude(z), count) > kStart) continue;
            std::vector<ComplexD> j(static_cast<std::size_t>(count));
            bessel_j_complex(z, count, j.data());
            auto sequence = vorn::microwave::bessel_j_complex_sequence<kStart>(z, count);
            for (int n = 0; n < count; ++n) {
                // Taken once and then split, so that the sequence is called exactly once per
                // order.
                const ComplexD value = sequence(n);
                EXPECT_TRUE(same_bits(value.re, j[static_cast<std::size_t>(n)].re) &&
                            same_bits(value.im, j[static_cast<std::size_t>(n)].im))
                    << "J_" << n << "(" << z.re << " + " << z.im << "i), count " << count;
            }
        }
    }
}

TEST(MicrowaveBessel, ASequenceBeyondItsStartingOrderBoundIsNotANumber) {
    // Only the bound differs from a usable call: 183 exceeds 64, so the result must be NaN and not
    // a plausible wrong number. The complex variant below is asked for order 3 directly, to show
    // that the NaN is not limited to order 0.
    auto real = vorn::microwave::bessel_j_real_sequence<64>(100.0, 10);  // starts at order 183
    EXPECT_TRUE(std::isnan(real(0)));
    auto complex = vorn::microwave::bessel_j_complex_sequence<64>({100.0, 0.0}, 10);
    EXPECT_TRUE(std::isnan(complex(3).re));
}

// The cylinder series as it was written before its Bessel values were taken one order after the other:
// the arrays of every order, then the sum.
bool series_from_arrays(float f, float a, vorn::microwave::ComplexF eps, float zeta, float phi,
                        vorn::microwave::ComplexF t[3]) {
    using namespace vorn::microwave;
    // The float inputs are widened before any arithmetic. Since the results are compared bit for
    // bit, the order of operations is part of this reference: regrouping a product or sum can
    // change the last bit.
    const double u = std::sin(static_cast<double>(zeta));
    const double w = std::cos(static_cast<double>(zeta));
    // Near |zeta| = pi / 2 both x0 = k0a w and 1 / w^2 break down, so the coefficients are set to
    // zero and this counts as success. The test's steepest angle, 1.5707, has a cosine of 9.6e-5
    // and still goes through the series.
    if (std::fabs(w) < 1e-6) {
        t[0] = t[1] = t[2] = {0.0f, 0.0f};
        return true;
    }
    // Wavenumber times radius: 1.4 GHz and a = 0.1 m give 29.34 x 0.1 = 2.93. The rounded speed of
    // light has to be the same on both sides for the bits to agree.
    const double k0a = 2.0 * vorn::core::kPiDouble * static_cast<double>(f) / 2.998e8 * static_cast<double>(a);
    // Only the size of the imaginary part counts, so 40 - 15i is treated as 40 + 15i and either
    // sign convention gives the same result.
    const ComplexD e{eps.re, std::fabs(static_cast<double>(eps.im))};
    const double x0 = k0a * w;
    const ComplexD d{e.re - u * u, e.im};
    const ComplexD s = principal_sqrt(d);
    const ComplexD x1 = k0a * s;
    const ComplexD one{1.0, 0.0};
    // Coupling between the polarisations. It is zero at zeta = 0, where u = 0, and then p_n, q_n
    // and the whole of t3 vanish.
    const ComplexD q = (u / k0a) * (one / d - ComplexD{1.0 / (w * w), 0.0});
    // The larger of the outer and inner arguments sets the length, so one count serves both. When
    // it is zero the function returns before writing t, and the caller keeps its start values.
    const int terms = cylinder_series_terms(std::fmax(std::fabs(x0), magnitude(x1)));
    if (terms == 0) return false;
    std::vector<double> jx(kMaxCylinderTerms + 1), yx(kMaxCylinderTerms + 1);
    std::vector<ComplexD> jz(kMaxCylinderTerms + 1);
    bessel_j_real(x0, terms + 1, jx.data());
    bessel_y_real(x0, terms + 1, yx.data());
    bessel_j_complex(x1, terms + 1, jz.data());
    const ComplexD e_over_s = e / s;
    const ComplexD one_over_s = one / s;
    ComplexD t1{0.0, 0.0}, t2{0.0, 0.0}, t3{0.0, 0.0};
    for (int n = 0; n < terms; ++n) {
        // Negated so that a NaN ends the sum as well as a Y beyond 1e150. The orders summed so far
        // are kept.
        if (!(std::fabs(yx[n + 1]) < 1e150)) break;
        const double nd = static_cast<double>(n);
        const double j0 = jx[n];
        // J_n' = (n / x) J_n - J_{n+1}, which at n = 0 reduces to -J_1. The same formula gives the
        // derivatives of Y and of the inner J, and is the reason for the terms + 1 values.
        const double j0p = (nd / x0) * jx[n] - jx[n + 1];
        // Hankel function of the first kind, J + iY, with its derivative on the next line.
        const ComplexD h{jx[n], yx[n]};
        const ComplexD hp{j0p, (nd / x0) * yx[n] - yx[n + 1]};
        const ComplexD j1 = jz[n];
        const ComplexD j1p = (ComplexD{nd, 0.0} / x1) * jz[n] - jz[n + 1];
        const ComplexD a_n = e_over_s * j1p * j0 - j1 * (j0p / w);
        const ComplexD b_n = one_over_s * j1p * j0 - j1 * (j0p / w);
        const ComplexD v_n = e_over_s * j1p * h - j1 * hp / w;
        const ComplexD m_n = one_over_s * j1p * h - j1 * hp / w;
        const ComplexD nq = nd * q;
        const ComplexD q_n = nq * j1 * h;
        const ComplexD p_n = nq * nq * j1 * j1 * j0 * h;
        const ComplexD r_n = v_n * m_n - q_n * q_n;
        // r_n divides all three coefficients, so an order where it practically vanishes is left
        // out entirely while the sum goes on.
        if (norm(r_n) <= 1e-60) continue;
        const ComplexD an = (p_n - m_n * a_n) / r_n;
        const ComplexD bn = (p_n - v_n * b_n) / r_n;
        const double sign = (n % 2 == 0) ? 1.0 : -1.0;
        // Orders n and -n are folded into one term, so each order above 0 counts twice.
        const double en = n == 0 ? 1.0 : 2.0;
        const double cos_n = std::cos(nd * static_cast<double>(phi));
        t1 = t1 + (sign * en * cos_n) * an;
        t2 = t2 + (sign * en * cos_n) * bn;
        // Order 0 has no cross term, because its factor sin(n phi) is zero.
        if (n >= 1) {
            const ComplexD cn = times_i((2.0 / (vorn::core::kPiDouble * x0)) * nq) * j1 * j1 / (r_n * w);
            t3 = t3 + times_i((sign * 2.0 * std::sin(nd * static_cast<double>(phi))) * cn);
        }
    }
    // The sums stay in double until here; the bitwise comparison is therefore made on the rounded
    // floats.
    t[0] = {static_cast<float>(t1.re), static_cast<float>(t1.im)};
    t[1] = {static_cast<float>(t2.re), static_cast<float>(t2.im)};
    t[2] = {static_cast<float>(t3.re), static_cast<float>(t3.im)};
    return true;
}

// Trunks from twigs to the largest the series takes, dry to wet wood, at L to X band and grazing to
// normal incidence: the series gives the coefficients of the arrays bit for bit.
TEST(MicrowaveBessel, TheCylinderSeriesIsTheSeriesOfTheArraysBitForBit) {
    using vorn::microwave::ComplexF;
    int compared = 0;
    for (float f : {0.43e9f, 1.4e9f, 5.4e9f, 9.6e9f}) {
        for (float a : {0.002f, 0.02f, 0.1f, 0.3f, 0.9f}) {
            for (ComplexF eps : {ComplexF{5.0f, 1.0f}, ComplexF{20.0f, 8.0f}, ComplexF{40.0f, -15.0f}}) {
                for (float zeta : {0.0f, 0.3f, 1.0f, 1.5707f}) {
                    for (float phi : {0.0f, 0.7f, 3.0f}) {
                        // Both arrays start from the same marker, so when a case is refused the
                        // comparison also shows that neither function has written to its output.
                        ComplexF expected[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
                        ComplexF got[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
                        const bool expected_ok = series_from_arrays(f, a, eps, zeta, phi, expected);
                        const bool got_ok = vorn::microwave::cylinder_series_coefficients(f, a, eps, zeta, phi, got);
                        ASSERT_EQ(got_ok, expected_ok);
                        for (int k = 0; k < 3; ++k) {
                            EXPECT_TRUE(same_bits(got[k].re, expected[k].re) && same_bits(got[k].im, expected[k].im))
                                << "f " << f << " a " << a << " eps " << eps.re << " zeta " << zeta << " phi " << phi
                                << " T" << k + 1 << ": " << got[k].re << " vs " << expected[k].re;
                        }
                        compared += expected_ok ? 1 : 0;
                    }
                }
            }
        }
    }
    // Of the 4 x 5 x 3 x 4 x 3 = 720 combinations, at most 119 may be refused. Without this count
    // the test would also pass if both functions returned false everywhere.
    EXPECT_GT(compared, 600);  // most trunks fit the series
}

}  // namespace
