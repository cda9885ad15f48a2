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

// --- J_n one order after the other -----------------------------------------------------------------
// The values bessel_j_real(x, count, out) and bessel_j_complex(z, count, out) write, bit for bit, handed out
// for n = 0, 1, 2, ... in turn without an array of count values (the cylinder series' arrays were most of
// the active microwave program's stack frame). Miller's recurrence runs once from its starting order to
// the end for the normalisation, keeping its state at every kMillerBlock-th order; the values of each block
// of orders are then made again from the state above the block when the caller reaches it, each scaled
// down by every rescaling the recurrence made after storing it, and normalised as the array versions do.
// For arguments whose starting order (miller_start_order) is at most MaxStart; any other gives NaN.
inline constexpr int kMillerBlock = 32;

namespace miller_detail {

// Real argument: normalised by J_0 + 2 sum J_2k = 1, rescaled by 1e-30 past 1e30.
struct RealRecurrence {
    using Value = double;
    double x = 0.0;
    double total = 1.0;
    VORN_HOST_DEVICE static Value zero() { return 0.0; }
    VORN_HOST_DEVICE static Value one() { return 1.0; }
    VORN_HOST_DEVICE static Value not_a_number() { return NAN; }
    VORN_HOST_DEVICE static Value seed() { return 1e-30; }
    VORN_HOST_DEVICE Value previous(int k, Value j, Value j_next) const { return (2.0 * k / x) * j - j_next; }
    VORN_HOST_DEVICE static void accumulate(Value& sum, int k, Value j) {
        if (k % 2 == 0) sum += j;
    }
    VORN_HOST_DEVICE static bool overflows(Value j) { return std::fabs(j) > 1e30; }
    VORN_HOST_DEVICE static Value scaled(Value v) { return v * 1e-30; }
    VORN_HOST_DEVICE void finish(Value j, Value sum) { total = j + 2.0 * sum; }
    VORN_HOST_DEVICE Value normalised(Value v) const { return v / total; }
};

// Complex argument z: normalised by exp(-i s z) = J_0 + 2 sum (-i s)^n J_n, rescaled by 1e-100 past 1e100.
struct ComplexRecurrence {
    using Value = ComplexD;
    ComplexD z{0.0, 0.0};
    ComplexD two_over_z{0.0, 0.0};
    double s = 1.0;  // the sign of Im z
    ComplexD factor{1.0, 0.0};
    VORN_HOST_DEVICE static Value zero() { return {0.0, 0.0}; }
    VORN_HOST_DEVICE static Value one() { return {1.0, 0.0}; }
    VORN_HOST_DEVICE static Value not_a_number() { return {NAN, NAN}; }
    VORN_HOST_DEVICE static Value seed() { return {1e-30, 0.0}; }
    VORN_HOST_DEVICE Value previous(int k, Value j, Value j_next) const {
        return (static_cast<double>(k) * two_over_z) * j - j_next;
    }
    VORN_HOST_DEVICE void accumulate(Value& sum, int k, Value j) const {
        // (-i s)^k for k mod 4 = 0, 1, 2, 3
        const ComplexD phase[4] = {{1.0, 0.0}, {0.0, -s}, {-1.0, 0.0}, {0.0, s}};
        sum = sum + phase[k % 4] * j;
    }
    VORN_HOST_DEVICE static bool overflows(Value j) { return norm(j) > 1e200; }
    VORN_HOST_DEVICE static Value scaled(Value v) { return v * 1e-100; }
    VORN_HOST_DEVICE void finish(Value j, Value sum) {
        // exp(-i s z) = exp(s Im z) (cos(s Re z) - i sin(s Re z))
        const ComplexD exp_term = complex_exp(ComplexD{s * z.im, -s * z.re});
        factor = exp_term / (j + 2.0 * sum);
    }
    VORN_HOST_DEVICE Value normalised(Value v) const { return v * factor; }
};

}  // namespace miller_detail

template <class Recurrence, int MaxStart>
class MillerSequence {
public:
    using Value = typename Recurrence::Value;

    // J_n, n = 0 .. count - 1, of the argument the recurrence holds, whose magnitude is `magnitude`.
    VORN_HOST_DEVICE MillerSequence(const Recurrence& recurrence, double magnitude, int count)
        : recurrence_(recurrence) {
        if (count <= 0 || magnitude < 1e-12) {
            mode_ = Mode::unit;  // J_0 = 1 and no other (what a zero count leaves is never read)
            return;
        }
        if (!(magnitude <= kBesselMaxArgument)) {
            mode_ = Mode::not_a_number;
            return;
        }
        start_ = miller_start_order(magnitude, count);
        if (start_ > MaxStart) {
            mode_ = Mode::not_a_number;
            return;
        }
        Value j_next = Recurrence::zero();
        Value j = Recurrence::seed();
        Value sum = Recurrence::zero();
        int events = 0;
        for (int k = start_; k >= 1; --k) {
            if (k % kMillerBlock == 0) checkpoints_[k / kMillerBlock - 1] = {j, j_next, events};
            recurrence_.accumulate(sum, k, j);
            const Value j_prev = recurrence_.previous(k, j, j_next);
            j_next = j;
            j = j_prev;
            if (Recurrence::overflows(j)) {
                j = Recurrence::scaled(j);
                j_next = Recurrence::scaled(j_next);
                sum = Recurrence::scaled(sum);
                ++events;
            }
        }
        recurrence_.finish(j, sum);
        last_ = j;
        events_ = events;
    }

    // J_n; n must not fall below the block of the order asked for before.
    VORN_HOST_DEVICE Value operator()(int n) {
        if (mode_ == Mode::unit) return n == 0 ? Recurrence::one() : Recurrence::zero();
        if (mode_ == Mode::not_a_number) return Recurrence::not_a_number();
        if (first_ < 0 || n < first_ || n > first_ + kMillerBlock) fill((n / kMillerBlock) * kMillerBlock);
        return block_[n - first_];
    }

private:
    struct Checkpoint {
        Value j;
        Value j_next;
        int events;  // rescalings before this order's step
    };
    enum class Mode { unit, not_a_number, recurrence };

    // The values of orders first .. first + kMillerBlock, made again from the state above them.
    VORN_HOST_DEVICE void fill(int first) {
        first_ = first;
        const int top = first + kMillerBlock;
        int k = start_;
        Value j = Recurrence::seed();
        Value j_next = Recurrence::zero();
        int events = 0;
        if (top <= start_) {
            const Checkpoint& c = checkpoints_[top / kMillerBlock - 1];
            k = top;
            j = c.j;
            j_next = c.j_next;
            events = c.events;
        }
        for (; k >= 1 && k >= first; --k) {
            if (k <= top) {
                // the array versions store J_k here and scale it with every later rescaling
                Value v = j;
                for (int e = events; e < events_; ++e) v = Recurrence::scaled(v);
                block_[k - first] = recurrence_.normalised(v);
            }
            const Value j_prev = recurrence_.previous(k, j, j_next);
            j_next = j;
            j = j_prev;
            if (Recurrence::overflows(j)) {
                j = Recurrence::scaled(j);
                j_next = Recurrence::scaled(j_next);
                ++events;
            }
        }
        if (first == 0) block_[0] = recurrence_.normalised(last_);
    }

    Recurrence recurrence_;
    Mode mode_ = Mode::recurrence;
    int start_ = 0;
    int events_ = 0;  // rescalings of the whole recurrence
    Value last_{};    // J_0 before normalisation
    Checkpoint checkpoints_[MaxStart / kMillerBlock > 0 ? MaxStart / kMillerBlock : 1];  // at orders 32, 64, ...
    Value block_[kMillerBlock + 1];
    int first_ = -1;  // the lowest order in block_, -1 before the first
};

// bessel_j_real's J_n of x one after the other.
template <int MaxStart>
VORN_HOST_DEVICE inline MillerSequence<miller_detail::RealRecurrence, MaxStart> bessel_j_real_sequence(double x,
                                                                                                     int count) {
    miller_detail::RealRecurrence recurrence;
    recurrence.x = x;
    return MillerSequence<miller_detail::RealRecurrence, MaxStart>(recurrence, std::fabs(x), count);
}

// bessel_j_complex's J_n of z one after the other.
template <int MaxStart>
VORN_HOST_DEVICE inline MillerSequence<miller_detail::ComplexRecurrence, MaxStart> bessel_j_complex_sequence(
    ComplexD z, int count) {
    miller_detail::ComplexRecurrence recurrence;
    recurrence.z = z;
    recurrence.two_over_z = ComplexD{2.0, 0.0} / z;
    recurrence.s = z.im >= 0.0 ? 1.0 : -1.0;
    return MillerSequence<miller_detail::ComplexRecurrence, MaxStart>(recurrence, magnitude(z), count);
}

// Y_n of x > 0 one after the other by bessel_y_real's forward recurrence, bit for bit its values.
class BesselYSequence {
public:
    VORN_HOST_DEVICE explicit BesselYSequence(double x) : x_(x) { bessel_y01(x, y_, y_next_); }
    VORN_HOST_DEVICE double current() const { return y_; }  // Y_n
    VORN_HOST_DEVICE double next() const { return y_next_; }  // Y_n+1
    VORN_HOST_DEVICE void advance() {  // n becomes n + 1
        ++n_;
        const double after = (2.0 * n_ / x_) * y_next_ - y_;
        y_ = y_next_;
        y_next_ = after;
    }

private:
    double x_;
    double y_ = 0.0;
    double y_next_ = 0.0;
    int n_ = 0;
};

}  // namespace vorn::microwave
