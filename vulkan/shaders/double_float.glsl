// Double-float arithmetic: a value is the unevaluated sum hi + lo of two floats (x = hi, y = lo), which
// carries about 48 significant bits. The device has no 64-bit floats; the error-free transformations
// below rely only on correctly rounded single-precision sums and products, kept uncontracted by
// `precise`.
#ifndef DOUBLE_FLOAT_GLSL
#define DOUBLE_FLOAT_GLSL

vec2 df_two_sum(float a, float b) {
    precise float s = a + b;
    precise float bb = s - a;
    precise float err = (a - (s - bb)) + (b - bb);
    return vec2(s, err);
}

// Requires |a| >= |b| or a = 0.
vec2 df_quick_two_sum(float a, float b) {
    precise float s = a + b;
    precise float err = b - (s - a);
    return vec2(s, err);
}

// Dekker's split of a float into two halves of 12 significant bits each.
vec2 df_split(float a) {
    precise float t = 4097.0 * a;
    precise float hi = t - (t - a);
    precise float lo = a - hi;
    return vec2(hi, lo);
}

vec2 df_two_prod(float a, float b) {
    precise float p = a * b;
    const vec2 x = df_split(a);
    const vec2 y = df_split(b);
    precise float err = ((x.x * y.x - p) + x.x * y.y + x.y * y.x) + x.y * y.y;
    return vec2(p, err);
}

vec2 df_from(float a) { return vec2(a, 0.0); }

vec2 df_add(vec2 a, vec2 b) {
    const vec2 s = df_two_sum(a.x, b.x);
    const vec2 t = df_two_sum(a.y, b.y);
    precise float low = s.y + t.x;
    const vec2 u = df_quick_two_sum(s.x, low);
    precise float low2 = u.y + t.y;
    return df_quick_two_sum(u.x, low2);
}

vec2 df_neg(vec2 a) { return vec2(-a.x, -a.y); }

vec2 df_sub(vec2 a, vec2 b) { return df_add(a, df_neg(b)); }

vec2 df_mul(vec2 a, vec2 b) {
    const vec2 p = df_two_prod(a.x, b.x);
    precise float low = p.y + (a.x * b.y + a.y * b.x);
    return df_quick_two_sum(p.x, low);
}

vec2 df_mul_f(vec2 a, float b) { return df_mul(a, df_from(b)); }

// Long division with two correction steps; the quotient estimates need not be correctly rounded.
vec2 df_div(vec2 a, vec2 b) {
    const float q1 = a.x / b.x;
    vec2 r = df_sub(a, df_mul_f(b, q1));
    const float q2 = r.x / b.x;
    r = df_sub(r, df_mul_f(b, q2));
    const float q3 = r.x / b.x;
    return df_add(df_quick_two_sum(q1, q2), df_from(q3));
}

#endif
