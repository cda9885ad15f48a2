// GLSL twins of core/camera.h (camera rays) against their C++ functions.
#include "twin_fixture.h"
#include "core/camera.h"

TEST_F(GlslTwins, CameraRays) {
    // A camera 10 above (1, 2) rotated 30 degrees about z and tilted 20 degrees about x, and one at
    // the origin without rotation; the corner, centre and last pixels with jitters 0 and 0.999.
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f), ct = std::cos(0.34906584f),
                st = std::sin(0.34906584f);
    const float tilted[16] = {c, -s * ct, s * st, 1.0f, s, c * ct, -c * st, 2.0f, 0.0f, st, ct, 10.0f, 0, 0, 0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Sensor {
        std::int32_t type;
        float fov;
        std::int32_t projection;
    };
    // fisheye fields below 180 degrees keep the equisolid and orthographic image circles off the edge s = 1
    const Sensor sensors[] = {{0, 0.0f, 0},       {1, 1.0471976f, 0}, {3, 0.5235988f, 0},
                              {4, 2.9670596f, 0}, {4, 2.9670596f, 1}, {4, 2.9670596f, 2},
                              {4, 2.9670596f, 3}, {2, 1.0f, 0},       {-1, 1.0f, 0}};
    const std::int32_t pixels[][2] = {{0, 0}, {20, 12}, {39, 23}, {5, 17}};
    std::vector<Row> inputs;
    for (const float* m : {tilted, identity}) {
        for (const Sensor& sensor : sensors) {
            for (const auto& pixel : pixels) {
                for (float jitter : {0.0f, 0.999f}) {
                    Words w;
                    w.i(sensor.type).i(40).i(24);
                    for (int k = 0; k < 16; ++k) w.f(m[k]);
                    inputs.push_back(w.f(sensor.fov)
                                         .f(3.0f)
                                         .f(1.8f)
                                         .i(sensor.projection)
                                         .i(pixel[0])
                                         .i(pixel[1])
                                         .f(jitter)
                                         .f(0.5f * jitter)
                                         .row);
                }
            }
        }
    }
    // tan, sin and cos of the field angles, atan and asin (cmath.glsl), a normalisation: a few ulp of
    // the directions' size 1 and the origins' size 10.
    check(TWIN_GENERATE_CAMERA_RAY, inputs,
          [](Reader in) {
              const std::int32_t type = in.i(), width = in.i(), height = in.i();
              float m[16];
              for (float& x : m) x = in.f();
              const float fov = in.f(), ow = in.f(), oh = in.f();
              const std::int32_t projection = in.i(), px = in.i(), py = in.i();
              const float jx = in.f(), jy = in.f();
              Vec3 origin, direction;
              const bool ok = phys::generate_camera_ray(type, width, height, m, fov, ow, oh, projection, px, py, jx, jy,
                                                        origin, direction);
              return Words().b(ok).v(origin).v(direction).row;
          },
          "xffffff", {8, 10});
    check(TWIN_GENERATE_FISHEYE_RAY, inputs,
          [](Reader in) {
              in.i();
              const std::int32_t width = in.i(), height = in.i();
              float m[16];
              for (float& x : m) x = in.f();
              const float fov = in.f();
              in.f();
              in.f();
              const std::int32_t projection = in.i(), px = in.i(), py = in.i();
              const float jx = in.f(), jy = in.f();
              Vec3 origin, direction;
              phys::generate_fisheye_ray(width, height, m, fov, projection, px, py, jx, jy, origin, direction);
              return Words().v(origin).v(direction).row;
          },
          "ffffff", {8, 10});
}
