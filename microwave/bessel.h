#pragma once
// Integer-order Bessel functions of the cylinder series, in double precision: J_n and Y_n of a real
// argument and J_n of a complex argument, orders 0 .. count - 1.
//
// J_n comes from Miller's backward recurrence. The starting order grows with the argument, so the
// recurrence stays accurate far beyond |z| = 40. A real argument is normalised by
// J_0 + 2 sum J_2k = 1. A complex argument is normalised by exp(-i s z) = J_0 + 2 sum (-i s)^n J_n with
// s the sign of Im z: its left side is as large as the J_n themselves (~exp|Im z|), whereas the sum that
// equals 1 cancels away every digit once |Im z| grows.
#include <cmath>

#include "core/physical_constants.h"
#include "microwave/complex_math.h"
#include "module/host_device.h"

namespace vorn::microwave {

// Largest argument magnitude the routines accept; beyond it they return NaN rather than loop.
inline constexpr double kBesselMaxArgument = 1e5;

VORN_HOST_DEVICE inline int miller_start_order(double magnitude, int count) {
    const double base = std::floor(magnitude) + 20.0;
    double order = std::fmin(std::fmax(base, 51.0), 80.0);
    order = std::fmax(order, base + std::floor(std::sqrt(40.0 * magnitude)));
    order = std::fmax(order, static_cast<double>(count) + 19.0);
    return static_cast<int>(order);
}

VORN_HOST_DEVICE inline void bessel_j_real(double x, int count, double* out) {
    const double ax = std::fabs(x);
    for (int i = 0; i < count; ++i) out[i] = 0.0;
    if (count <= 0) return;
    if (ax < 1e-12) {
        out[0] = 1.0;
        return;
    }
    if (!(ax <= kBesselMaxArgument)) {
        for (int i = 0; i < count; ++i) out[i] = NAN;
        return;
    }
    const int start = miller_start_order(ax, count);
    double j_next = 0.0;
    double j = 1e-30;  // J_start, unnormalised
    double even_sum = 0.0;
    for (int k = start; k >= 1; --k) {
        if (k < count) out[k] = j;
        if (k % 2 == 0) even_sum += j;
        const double j_prev = (2.0 * k / x) * j - j_next;
        j_next = j;
        j = j_prev;
        if (std::fabs(j) > 1e30) {
            j *= 1e-30;
            j_next *= 1e-30;
            even_sum *= 1e-30;
            for (int i = k; i < count; ++i) out[i] *= 1e-30;
        }
    }
    const double total = j + 2.0 * even_sum;
    out[0] = j / total;
    for (int i = 1; i < count; ++i) out[i] /= total;
}

// Y_0 and Y_1 of x > 0: ascending series below 8, asymptotic polynomials from 8 on.
VORN_HOST_DEVICE inline void bessel_y01(double x, double& y0, double& y1) {
    constexpr double kPi = core::kPiDouble;
    constexpr double kEulerGamma = 0.5772156649015329;
    if (x < 8.0) {
        const double m = -x * x / 4.0;
        double t = 1.0;        // m^k / (k!)^2
        double j0 = 1.0;
        double j1 = 1.0;       // sum m^k / (k! (k+1)!), times x/2 below
        double s0 = 0.0;       // sum m^k H_k / (k!)^2
        double s1 = 1.0;       // sum m^k (H_k + H_k+1) / (k! (k+1)!)
        double h = 0.0;        // H_k
        for (int k = 1; k <= 40; ++k) {
            t *= m / (static_cast<double>(k) * k);
            h += 1.0 / k;
            const double u = t / (k + 1);
            j0 += t;
            j1 += u;
            s0 += t * h;
            s1 += u * (2.0 * h + 1.0 / (k + 1));
            if (k >= 5 && std::fabs(t) < 1e-12 * std::fabs(j0)) break;
        }
        j1 *= x / 2.0;
        const double lg = std::log(x / 2.0) + kEulerGamma;
        y0 = (2.0 / kPi) * (lg * j0 - s0);
        y1 = (2.0 / kPi) * (lg * j1 - 1.0 / x) - (x / (2.0 * kPi)) * s1;
        return;
    }
    const double z = 8.0 / x;
    const double h = z * z;
    const double chi0 = x - kPi / 4.0;
    const double chi1 = x - 3.0 * kPi / 4.0;
    const double p0 = 1.0 + h * (-0.0010986286 + h * (2.7345104e-5 + h * (-2.0733708e-6 + h * 2.0938872e-7)));
    const double q0 = -0.015625 + h * (0.00014304888 + h * (-6.9111475e-6 + h * (7.621095e-7 - h * 9.349352e-8)));
    const double p1 = 1.0 + h * (0.00183105 + h * (-3.5163965e-5 + h * (2.4575202e-6 - h * 2.4033702e-7)));
    const double q1 = 0.046875 + h * (-0.00020026909 + h * (8.449199e-6 + h * (-8.822899e-7 + h * 1.0578741e-7)));
    const double amp = std::sqrt((2.0 / kPi) / x);
    y0 = amp * (p0 * std::sin(chi0) + z * q0 * std::cos(chi0));
    y1 = amp * (p1 * std::sin(chi1) + z * q1 * std::cos(chi1));
}

// Forward recurrence, stable for Y_n; values grow without bound for small x (callers stop using them
// once they become huge).
VORN_HOST_DEVICE inline void bessel_y_real(double x, int count, double* out) {
    if (count <= 0) return;
    double y0, y1;
    bessel_y01(x, y0, y1);
    out[0] = y0;
    if (count > 1) out[1] = y1;
    for (int n = 1; n + 1 < count; ++n) out[n + 1] = (2.0 * n / x) * out[n] - out[n - 1];
}

VORN_HOST_DEVICE inline void bessel_j_complex(ComplexD z, int count, ComplexD* out) {
    for (int i = 0; i < count; ++i) out[i] = {0.0, 0.0};
    if (count <= 0) return;
    const double az = magnitude(z);
    if (az < 1e-12) {
        out[0] = {1.0, 0.0};
        return;
    }
    if (!(az <= kBesselMaxArgument)) {
        for (int i = 0; i < count; ++i) out[i] = {NAN, NAN};
        return;
    }
    const int start = miller_start_order(az, count);
    const ComplexD two_over_z = ComplexD{2.0, 0.0} / z;
    // (-i s)^k for k mod 4 = 0, 1, 2, 3
    const double s = z.im >= 0.0 ? 1.0 : -1.0;
    const ComplexD phase[4] = {{1.0, 0.0}, {0.0, -s}, {-1.0, 0.0}, {0.0, s}};
    ComplexD j_next{0.0, 0.0};
    ComplexD j{1e-30, 0.0};
    ComplexD sum{0.0, 0.0};
    for (int k = start; k >= 1; --k) {
        if (k < count) out[k] = j;
        sum = sum + phase[k % 4] * j;
        const ComplexD j_prev = (static_cast<double>(k) * two_over_z) * j - j_next;
        j_next = j;
        j = j_prev;
        if (norm(j) > 1e200) {
            j = j * 1e-100;
            j_next = j_next * 1e-100;
            sum = sum * 1e-100;
            for (int i = k; i < count; ++i) out[i] = out[i] * 1e-100;
        }
    }
    // exp(-i s z) = exp(s Im z) (cos(s Re z) - i sin(s Re z))
    const ComplexD exp_term = complex_exp(ComplexD{s * z.im, -s * z.re});
    const ComplexD factor = exp_term / (j + 2.0 * sum);
    out[0] = j * factor;
    for (int i = 1; i < count; ++i) out[i] = out[i] * factor;
}

}  // namespace vorn::microwave
