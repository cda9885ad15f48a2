#pragma once
// A minimal complex type usable in host and CUDA code alike (std::complex is not available on the
// device). Single precision for the scattering amplitudes, double precision for the cylinder series
// and the complex Bessel functions.
#include <cmath>

#include "module/host_device.h"

namespace vorn::microwave {

template <typename T>
struct Complex {
    T re;
    T im;
};

using ComplexF = Complex<float>;
using ComplexD = Complex<double>;

template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator+(Complex<T> a, Complex<T> b) { return {a.re + b.re, a.im + b.im}; }
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator-(Complex<T> a, Complex<T> b) { return {a.re - b.re, a.im - b.im}; }
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator-(Complex<T> a) { return {-a.re, -a.im}; }
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator*(Complex<T> a, Complex<T> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator*(T s, Complex<T> a) { return {s * a.re, s * a.im}; }
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator*(Complex<T> a, T s) { return {s * a.re, s * a.im}; }

// Smith's division: no intermediate |b|^2, so very large or very small divisors neither overflow nor
// underflow on their own.
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator/(Complex<T> a, Complex<T> b) {
    using std::fabs;
    if (fabs(b.re) >= fabs(b.im)) {
        const T r = b.im / b.re;
        const T d = b.re + b.im * r;
        return {(a.re + a.im * r) / d, (a.im - a.re * r) / d};
    }
    const T r = b.re / b.im;
    const T d = b.im + b.re * r;
    return {(a.re * r + a.im) / d, (a.im * r - a.re) / d};
}
template <typename T>
VORN_HOST_DEVICE inline Complex<T> operator/(Complex<T> a, T s) { return {a.re / s, a.im / s}; }

template <typename T>
VORN_HOST_DEVICE inline Complex<T> conj(Complex<T> a) { return {a.re, -a.im}; }
// Squared magnitude.
template <typename T>
VORN_HOST_DEVICE inline T norm(Complex<T> a) { return a.re * a.re + a.im * a.im; }
template <typename T>
VORN_HOST_DEVICE inline T magnitude(Complex<T> a) {
    using std::hypot;
    return hypot(a.re, a.im);
}
// i * a.
template <typename T>
VORN_HOST_DEVICE inline Complex<T> times_i(Complex<T> a) { return {-a.im, a.re}; }

// Principal square root: real part >= 0, imaginary part with the sign of Im a (non-negative for a
// non-negative imaginary part).
template <typename T>
VORN_HOST_DEVICE inline Complex<T> principal_sqrt(Complex<T> a) {
    using std::sqrt;
    const T m = magnitude(a);
    const T re = sqrt((m + a.re) / T(2));
    T im = sqrt((m - a.re) / T(2));
    if (a.im < T(0)) im = -im;
    return {re, im};
}

template <typename T>
VORN_HOST_DEVICE inline Complex<T> complex_exp(Complex<T> a) {
    using std::cos;
    using std::exp;
    using std::sin;
    const T e = exp(a.re);
    return {e * cos(a.im), e * sin(a.im)};
}

}  // namespace vorn::microwave
