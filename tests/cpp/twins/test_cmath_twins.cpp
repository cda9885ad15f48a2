// GLSL twins of vulkan/shaders/cmath.glsl (the C library's functions, whose C++ side is <cmath>) against
// their C++ functions.
#include "twin_fixture.h"

TEST_F(GlslTwins, CMathFunctions) {
    // The polynomials of cmath.glsl against the C library in float, over their branch edges and special
    // values crossed with each other, plus a spread of random arguments.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> xs = {0.0f,    -0.0f,   1e-30f,      -1e-30f, 1e-8f,    3e-4f,      -3e-4f, 0.1f,
                             -0.25f,  0.4142f, 0.4143f,     0.4999f, -0.4999f, 0.5f,       -0.5f,  0.5001f,
                             0.7071f, 0.7072f, 0.99999994f, 1.0f,    -1.0f,    1.0000001f, 2.414f, 2.4143f,
                             -20.0f,  88.0f,   89.0f,       -100.0f, 1e30f,    inf,        -inf,   std::nanf("")};
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> spread(-4.0f, 4.0f);
    for (int k = 0; k < 64; ++k) xs.push_back(spread(gen));
    std::vector<Row> inputs;
    for (float x : xs) {
        for (float y :
             {0.0f, -0.0f, 0.3f, -0.7f, 0.5f, -0.5f, 0.99999994f, -1.0f, 1.5f, std::nanf(""), spread(gen) / 4.0f}) {
            inputs.push_back(Words().f(x).f(y).row);
        }
    }
    const auto cpu = [](Reader in) {
        const float x = in.f();
        const float y = in.f();
        return Words()
            .f(std::asin(y))
            .f(std::acos(y))
            .f(std::atan(x))
            .f(std::atan2(y, x))
            .f(std::log(x))
            .f(std::expm1(x))
            .f(std::fmin(x, y))
            .f(std::fmax(x, y))
            .row;
    };
    // a few ulp for the polynomials; fmin and fmax exactly (either zero of a pair of zeros)
    check(TWIN_CMATH, inputs, cpu, "fffff-ff", {8, 0});
    // expm1 above 0.5 inherits exp's 3 + 2|x| ulp (179 at x = 88) times e^x / (e^x - 1) <= 2.6
    check(TWIN_CMATH, inputs, cpu, "-----f", {200, 0});
}
