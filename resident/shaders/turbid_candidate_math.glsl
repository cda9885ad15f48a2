// Twins of resident/turbid_candidate_math.h: the same functions with the same names and arguments, step
// by step, so that a shader draws the bits the CPU candidate generator draws. GLSL has no 64-bit
// integers here: every u64 product of the C++ functions is formed with umulExtended.
#ifndef TURBID_CANDIDATE_MATH_GLSL
#define TURBID_CANDIDATE_MATH_GLSL

// SobolAxis
const int SOBOL_AXIS_X = 0;
const int SOBOL_AXIS_Y = 1;
const int SOBOL_AXIS_Z = 2;
const int SOBOL_AXIS_ZENITH = 3;
const int SOBOL_AXIS_AZIMUTH = 5;

// The C++ hexadecimal float literals, written out exactly in decimal.
const float TWO_POW_M32 = 2.3283064365386962890625e-10;
const float TWO_POW_M33 = 1.16415321826934814453125e-10;
const float TWO_POW_M24 = 5.9604644775390625e-08;
const float ONE_MINUS_ULP = 0.999999940395355224609375;  // 1 - 2^-24

const int half_pi_fixed = 0x6487ED51;

// (a * b) >> shift of the 64-bit product, for shift in [1, 32], truncated to 32 bits.
uint mul_shift(uint a, uint b, int shift) {
    uint high;
    uint low;
    umulExtended(a, b, high, low);
    return shift == 32 ? high : (high << (32 - shift)) | (low >> shift);
}

void sobol_directions(int axis, out uint v[32]) {
    if (axis == SOBOL_AXIS_X) {
        for (int k = 0; k < 32; ++k) v[k] = 0x80000000u >> k;
    } else if (axis == SOBOL_AXIS_Y) {
        v[0] = 0x80000000u;
        for (int k = 1; k < 32; ++k) v[k] = v[k - 1] ^ (v[k - 1] >> 1);
    } else if (axis == SOBOL_AXIS_Z) {
        v[0] = 0x80000000u;
        v[1] = 0xC0000000u;
        for (int k = 2; k < 32; ++k) v[k] = v[k - 1] ^ v[k - 2] ^ (v[k - 2] >> 2);
    } else if (axis == SOBOL_AXIS_ZENITH) {
        v[0] = 0x80000000u;
        v[1] = 0xC0000000u;
        v[2] = 0x20000000u;
        for (int k = 3; k < 32; ++k) v[k] = v[k - 2] ^ v[k - 3] ^ (v[k - 3] >> 3);
    } else {
        v[0] = 0x80000000u;
        v[1] = 0x40000000u;
        v[2] = 0x60000000u;
        v[3] = 0x30000000u;
        for (int k = 4; k < 32; ++k) v[k] = v[k - 3] ^ v[k - 4] ^ (v[k - 4] >> 4);
    }
}

uint sobol_coordinate(int axis, uint g) {
    uint v[32];
    sobol_directions(axis, v);
    uint result = 0u;
    for (int k = 0; k < 32; ++k) {
        if (((g >> k) & 1u) != 0u) result ^= v[k];
    }
    return result;
}

uint gray_code(uint i) { return i ^ (i >> 1); }

uint scramble_bits(uint value, uint key, uint dimension) {
    const uint h0 = dimension * 0x9E3779B9u;
    uint c = 0x378D82F5u;
    uint prefix = 0u;
    uint result = 0u;
    for (int b = 31; b >= 0; --b) {
        uint h = c ^ h0 ^ prefix ^ key;
        c += 0x7A143595u;
        h ^= h >> 16;
        h *= 0x7FEB352Du;
        h ^= h >> 15;
        h *= 0x846CA68Bu;
        const uint bit = ((value >> b) ^ (h >> 16) ^ h) & 1u;
        result |= bit << b;
        prefix = (prefix << 1) | bit;
    }
    return result;
}

float unit_interval(uint u) {
    precise float t = float(u) * TWO_POW_M32 + TWO_POW_M33;
    return t < ONE_MINUS_ULP ? t : ONE_MINUS_ULP;
}

uint cordic_abs_sin(int z) {
    if (z == 0) return 0u;
    const int atan_table[10] = int[10](0x3243F6A9, 0x1DAC6705, 0x0FADBAFD, 0x07F56EA7, 0x03FEAB77, 0x01FFD55C,
                                       0x00FFFAAB, 0x007FFF55, 0x003FFFEB, 0x001FFFFD);
    int x = 0x26DD3B6A;
    int y = 0;
    for (int k = 0; k < 24; ++k) {
        const int delta = k <= 9 ? atan_table[k] : (1 << (30 - k));
        const int dx = x >> k;
        const int dy = y >> k;
        if (z >= 0) {
            x -= dy;
            y += dx;
            z -= delta;
        } else {
            x += dy;
            y -= dx;
            z += delta;
        }
    }
    return uint(y < 0 ? -y : y);
}

uint saturating_add(uint a, uint e) { return e > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + e; }

uint floored_sub(uint a, uint e) { return e > a ? 0u : a - e; }

uint de_wit_cdf_fixed(uint distribution, uint a) {
    if (distribution == 1u || distribution == 2u) {
        const uint c = a <= 0x80000000u ? a : 0u - a;
        const int angle = int(mul_shift(c, 0xC90FDAA2u, 32));
        const uint s = cordic_abs_sin(angle);
        const uint e = mul_shift(s, 0x517CC1B7u, 30);
        return distribution == 1u ? saturating_add(a, e) : floored_sub(a, e);
    }
    uint c;
    bool negative;
    if (a <= 0x40000000u) {
        c = a;
        negative = false;
    } else if (a <= 0x80000000u) {
        c = 0x80000000u - a;
        negative = false;
    } else if (a <= 0xC0000000u) {
        c = a - 0x80000000u;
        negative = true;
    } else {
        c = 0u - a;
        negative = true;
    }
    const int angle = int(c + mul_shift(c, 0x921FB544u, 32));
    const uint s = cordic_abs_sin(angle);
    const uint e = mul_shift(s, 0x28BE60DCu, 30);
    if (distribution == 3u) return negative ? saturating_add(a, e) : floored_sub(a, e);
    return negative ? floored_sub(a, e) : saturating_add(a, e);
}

uint de_wit_inverse_fixed(uint distribution, uint u) {
    uint lo = 0u;
    uint hi = 0xFFFFFFFFu;
    for (int step = 0; step < 32; ++step) {
        const uint mid = lo + ((hi - lo) >> 1);
        if (de_wit_cdf_fixed(distribution, mid) >= u) {
            hi = mid;
        } else if (mid != 0xFFFFFFFFu) {
            lo = mid + 1u;
        }
    }
    return lo;
}

int zenith_radians_fixed(uint a) { return int(mul_shift(a, 0xC90FDAA2u, 32) >> 1); }

uint complement_sine_fixed(uint c) {
    uint c2_high;
    uint c2_low;
    umulExtended(c, c, c2_high, c2_low);
    // 2^60 - c^2 as (high, low) words
    const uint target_low = 0u - c2_low;
    const uint target_high = 0x10000000u - c2_high - (c2_low != 0u ? 1u : 0u);
    uint lo = 0u;
    uint hi = 1u << 30;
    while (lo < hi) {
        const uint mid = lo + ((hi - lo + 1u) >> 1);
        uint m2_high;
        uint m2_low;
        umulExtended(mid, mid, m2_high, m2_low);
        if (m2_high < target_high || (m2_high == target_high && m2_low <= target_low)) {
            lo = mid;
        } else {
            hi = mid - 1u;
        }
    }
    return lo;
}

void azimuth_cos_sin_fixed(uint b, out int cos_phi, out int sin_phi) {
    const uint quadrant = b >> 30;
    const int z = int(mul_shift(b & 0x3FFFFFFFu, 0xC90FDAA2u, 31));
    const int s = int(cordic_abs_sin(z));
    const int c = int(cordic_abs_sin(half_pi_fixed - z));
    if (quadrant == 0u) {
        cos_phi = c;
        sin_phi = s;
    } else if (quadrant == 1u) {
        cos_phi = -s;
        sin_phi = c;
    } else if (quadrant == 2u) {
        cos_phi = -c;
        sin_phi = -s;
    } else {
        cos_phi = s;
        sin_phi = -c;
    }
}

float unit_fixed_to_float(int v) {
    const uint m = v < 0 ? uint(-v) : uint(v);
    precise float magnitude = float(min(m, 1u << 30) >> 6) * TWO_POW_M24;
    return v < 0 ? -magnitude : magnitude;
}

bool sample_de_wit_normal(uint distribution, uint i, uint key, out float normal[3]) {
    const uint g = gray_code(i);
    const uint u = scramble_bits(sobol_coordinate(SOBOL_AXIS_ZENITH, g), key, 3u);
    uint sin_theta;
    uint cos_theta;
    if (distribution == 0u) {
        cos_theta = u >> 2;
        sin_theta = complement_sine_fixed(cos_theta);
    } else {
        const uint a = distribution == 5u ? u : de_wit_inverse_fixed(distribution, u);
        const int z = zenith_radians_fixed(a);
        sin_theta = cordic_abs_sin(z);
        cos_theta = cordic_abs_sin(half_pi_fixed - z);
    }
    int cos_phi;
    int sin_phi;
    azimuth_cos_sin_fixed(scramble_bits(sobol_coordinate(SOBOL_AXIS_AZIMUTH, g), key, 5u), cos_phi, sin_phi);
    const float s = unit_fixed_to_float(int(min(sin_theta, 1u << 30)));
    precise float nx = unit_fixed_to_float(cos_phi) * s;
    precise float ny = unit_fixed_to_float(sin_phi) * s;
    normal[0] = nx;
    normal[1] = ny;
    normal[2] = unit_fixed_to_float(int(min(cos_theta, 1u << 30)));
    return true;
}

#endif
