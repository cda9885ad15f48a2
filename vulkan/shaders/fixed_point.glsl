// Fixed-point tallies of the Vulkan programs: unsigned 64-bit integers in units of 2^-32 as two u32
// words, low word first, that the host decodes (vorn::vulkan::decode_fixed_point_tallies). A value is
// rounded to the nearest unit, so contributions below 2^-33 are lost; a tally that would pass
// 2^64 - 1 (a total of 2^32 in the tally's units) saturates, its high word staying at 2^32 - 1, instead
// of wrapping. Programs whose contributions are small or large in their own units multiply them by a
// power of two first (forward_flux.comp: tally_scale) and the host divides it back out. The sum of
// integers does not depend on the order of the additions: equal dispatches give equal tallies.
#ifndef VORN_FIXED_POINT_GLSL
#define VORN_FIXED_POINT_GLSL

const uint kFixedPointSaturated = 0xFFFFFFFFu;

// value * 2^32 rounded to the nearest integer (ties to even) as (low word, high word); nothing for a
// value that is not positive (NaN included), 2^64 - 1 from 2^32 on.
uvec2 fixed_point_words(float value) {
    if (!(value > 0.0)) return uvec2(0u);
    if (value >= 4294967296.0) return uvec2(kFixedPointSaturated);
    const float whole = floor(value);
    // exact: the fraction of a float scaled by a power of two, below 2^32 - 255
    return uvec2(uint(roundEven((value - whole) * 4294967296.0)), uint(whole));
}

// Adds the words w (fixed_point_words) to tally `index` of the u32 array `tally`: one atomic add per
// word, the low word's carry going into the high word's add; a high word that overflows sets both
// words to 2^32 - 1, and every later add to it overflows again. Most values fit the low word: a high
// add of nothing (no high word, no carry) is skipped, since it could neither change nor overflow it.
#define VORN_ADD_FIXED_POINT(tally, index, w)                                                        \
    {                                                                                                \
        const uvec2 vorn_words = (w);                                                                \
        if (vorn_words.x != 0u || vorn_words.y != 0u) {                                              \
            const uint vorn_at = 2u * uint(index);                                                   \
            const uint vorn_low = atomicAdd(tally[vorn_at], vorn_words.x);                           \
            uint vorn_carry;                                                                         \
            uaddCarry(vorn_low, vorn_words.x, vorn_carry);                                           \
            uint vorn_add_over;                                                                      \
            const uint vorn_add = uaddCarry(vorn_words.y, vorn_carry, vorn_add_over);                \
            uint vorn_over = 0u;                                                                     \
            if (vorn_add != 0u) {                                                                    \
                const uint vorn_high = atomicAdd(tally[vorn_at + 1u], vorn_add);                     \
                uaddCarry(vorn_high, vorn_add, vorn_over);                                           \
            }                                                                                        \
            if (vorn_over != 0u || vorn_add_over != 0u) {                                            \
                atomicOr(tally[vorn_at], kFixedPointSaturated);                                      \
                atomicOr(tally[vorn_at + 1u], kFixedPointSaturated);                                 \
            }                                                                                        \
        }                                                                                            \
    }

#endif
