// Functions of C's <math.h> under their C names, for the twins of the core headers where GLSL's
// built-ins differ from C: in NaN handling (fminf, fmaxf, atan2f at zeros), by absence (expm1f), or
// in accuracy (asinf, acosf, atanf, atan2f, logf). Vulkan lets the inverse trigonometric functions
// err by thousands of ulp and log by 2^-21 absolute near 1, and lavapipe's do; these evaluate the
// classic single-precision minimax polynomials (Cephes) in plain arithmetic instead, within a few ulp
// of C on any device. The twins use GLSL built-ins for everything else (abs, floor, sqrt, sin, cos,
// tan, exp, pow), which lavapipe evaluates within a few ulp.
#ifndef VORN_CMATH_GLSL
#define VORN_CMATH_GLSL

// Loops whose trip count the device compiler could bound by the length of an array they index stay
// loops: unrolled, they multiply the code that a driver which inlines every call must translate. Every
// program that includes a twin enables GL_EXT_control_flow_attributes.
#define VORN_LOOP [[dont_unroll]]

const float kCmathPi = 3.1415927410125732;
const float kCmathHalfPi = 1.5707963705062866;
const float kCmathQuarterPi = 0.78539818525314331;

// C returns the other operand when one is NaN; GLSL min and max leave that undefined.
float fminf(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : min(a, b)); }
float fmaxf(float a, float b) { return isnan(a) ? b : (isnan(b) ? a : max(a, b)); }

bool cmath_sign_bit(float x) { return (floatBitsToUint(x) & 0x80000000u) != 0u; }

// asin of |x| <= 0.5 as x + x^3 P(x^2).
float cmath_asin_kernel(float x) {
    const float z = x * x;
    return ((((4.2163199048e-2 * z + 2.4181311049e-2) * z + 4.5470025998e-2) * z + 7.4953002686e-2) * z +
            1.6666752422e-1) * z * x + x;
}

float asinf(float x) {
    const float a = abs(x);
    if (a > 1.0) return uintBitsToFloat(0x7fc00000u);  // NaN, as C
    if (a <= 0.5) return cmath_asin_kernel(x);
    // asin(a) = pi/2 - 2 asin(sqrt((1 - a) / 2))
    const float r = kCmathHalfPi - 2.0 * cmath_asin_kernel(sqrt(0.5 * (1.0 - a)));
    return x < 0.0 ? -r : r;
}

float acosf(float x) {
    if (abs(x) > 1.0) return uintBitsToFloat(0x7fc00000u);
    if (x < -0.5) return kCmathPi - 2.0 * cmath_asin_kernel(sqrt(0.5 * (1.0 + x)));
    if (x > 0.5) return 2.0 * cmath_asin_kernel(sqrt(0.5 * (1.0 - x)));
    return kCmathHalfPi - cmath_asin_kernel(x);
}

float atanf(float x) {
    const float a = abs(x);
    float offset = 0.0;
    float t = a;
    if (a > 2.4142135623730950) {  // tan(3 pi / 8)
        offset = kCmathHalfPi;
        t = -1.0 / a;
    } else if (a > 0.41421356237309505) {  // tan(pi / 8)
        offset = kCmathQuarterPi;
        t = (a - 1.0) / (a + 1.0);
    }
    const float z = t * t;
    const float r = offset + ((((8.05374449538e-2 * z - 1.38776856032e-1) * z + 1.99777106478e-1) * z -
                               3.33329491539e-1) * z * t + t);
    return cmath_sign_bit(x) ? -r : r;
}

// C's quadrants, including the signed zeros: atan2(+-0, -0) = +-pi, atan2(+-0, +0) = +-0.
float atan2f(float y, float x) {
    if (isnan(x) || isnan(y)) return x + y;
    if (x == 0.0) {
        if (y == 0.0) return cmath_sign_bit(x) ? (cmath_sign_bit(y) ? -kCmathPi : kCmathPi) : y;
        return y > 0.0 ? kCmathHalfPi : -kCmathHalfPi;
    }
    const float a = atanf(y / x);
    if (x > 0.0) return a;
    return cmath_sign_bit(y) ? a - kCmathPi : a + kCmathPi;
}

// Natural logarithm: x = m 2^e with m in [sqrt(1/2), sqrt(2)), log(m) by a polynomial in m - 1.
float logf(float x) {
    if (isnan(x) || x < 0.0) return uintBitsToFloat(0x7fc00000u);
    if (x == 0.0) return uintBitsToFloat(0xff800000u);  // -inf
    if (isinf(x)) return x;
    int e;
    float m = frexp(x, e);  // [0.5, 1)
    if (m < 0.70710678118654752) {
        e -= 1;
        m = m + m - 1.0;
    } else {
        m = m - 1.0;
    }
    const float z = m * m;
    float y = ((((((((7.0376836292e-2 * m - 1.1514610310e-1) * m + 1.1676998740e-1) * m - 1.2420140846e-1) * m +
                   1.4249322787e-1) * m - 1.6668057665e-1) * m + 2.0000714765e-1) * m - 2.4999993993e-1) * m +
               3.3333331174e-1) * m * z;
    const float fe = float(e);
    y += -2.12194440e-4 * fe;  // log(2) = 0.693359375 - 2.12194440e-4, the first part exact in float
    y += -0.5 * z;
    return m + y + 0.693359375 * fe;
}

// exp(x) - 1 without the cancellation near 0: a Taylor polynomial for |x| < 0.5 (truncation below
// 1e-9 relative), else exp(x) - 1, which loses at most a factor 2.6 of exp's accuracy there.
float expm1f(float x) {
    if (abs(x) < 0.5) {
        return x * (1.0 + x * (0.5 + x * (0.1666666716337204 + x * (0.0416666679084301 +
               x * (0.008333333767950535 + x * (0.0013888889225199819 + x * (0.00019841270113829523 +
               x * (2.4801587642286904e-05 + x * 2.7557318844628753e-06))))))));
    }
    return exp(x) - 1.0;
}

#endif
