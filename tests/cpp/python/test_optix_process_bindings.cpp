// The two coupled OptiX plant-process functions from a Python request dict to the executor, over a
// stand-in tracer: the converter's and validator's refusals, the scene checks, and a device failure
// without a driver, each leaving the scene's emissivity and temperature overrides as they were.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scene_description.h"
#include "optix/python/optix_process_bindings.h"
#include "optix/optix_scene_manager.h"

namespace py = pybind11;
namespace ox = vorn::optix;

namespace {

// The emissivity each scene holds before a call. The test compares the scene with it after the
// failed call to see that the override was put back.
constexpr float kInstalledEmissivity = 0.5f;

// Builds a scene with exactly the given number of primitives: one mesh that repeats the same
// triangle, placed by one instance. Emissivities are installed but temperatures are not, so an
// untouched scene has an empty temperature list.
std::unique_ptr<vorn::backend::SceneDescription> scene_of(std::int32_t primitives) {
    auto scene = std::make_unique<vorn::backend::SceneDescription>(vorn::kOptixSceneRules);
    scene->add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {},
                    std::vector<std::array<std::int32_t, 3>>(static_cast<std::size_t>(primitives), {0, 1, 2}), 0);
    scene->add_instance(0, 0, 0, 0, 1);
    scene->set_primitive_emissivities(std::vector<float>(static_cast<std::size_t>(primitives), kInstalledEmissivity));
    return scene;
}

// A request of the shared test helpers (tests/processes/process_requests.py) with `edits` applied.
py::dict request_of(const char* maker, std::int32_t n, const char* edits) {
    // The edit code sees three names: np, request and n. It may change the request in place or
    // rebind it, since the result is read back from this scope; an empty edit leaves the request
    // as the helper made it.
    py::dict scope;
    scope["np"] = py::module_::import("numpy");
    scope["request"] = py::module_::import("process_requests").attr(maker)(n);
    scope["n"] = n;
    py::exec(edits, scope);
    return scope["request"].cast<py::dict>();
}

using Body = std::function<py::dict(const ox::EnergyBalanceTracer&, vorn::backend::SceneDescription&, bool,
                                    const py::dict&)>;

// One row of the test's table: a process function, the helper that makes a valid request for it,
// and the edits that spoil the request, each with the exact message expected. The shape edit gives
// an array the wrong rank, the validator edit gives one the wrong length.
struct Process {
    const char* name;
    Body body;
    const char* maker;
    std::string count_message;
    const char* shape_edit;
    std::string shape_message;
    const char* validator_edit;
    std::string validator_message;
};

// The message of the C++ exception the call throws, "<no exception>" when none.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Both processes go through the same sequence. The refused calls come first, while the tracer's
// count must stay at 0, and the one valid call comes last because it gets as far as the device.
TEST(OptixCoupledProcessFunctions, RefuseBeforeTheSceneChangesAndRestoreItOnDeviceFailure) {
    const Process processes[] = {
        {"energy balance", ox::run_energy_balance_process_optix, "energy_request_for",
         "energy balance element count must match the scene: \"primitive_material_ids\" holds 3 elements, the scene "
         "has 4 primitives (one element per triangle of every instance, the ground's included)",
         "request['material_active'] = np.ones((1, 2), np.uint8)",
         "energy-balance material tables must be nonempty rank one arrays",
         "request['absorbed_shortwave_top'] = np.zeros(n - 1, np.float32)",
         "absorbed_shortwave_top buffer length mismatch"},
        {"dynamic photosynthesis", ox::run_photosynthesis_dynamic_optix, "dynamic_request_for",
         "dynamic photosynthesis element count must match the scene: \"active\" (and every element array) holds 3 "
         "elements, the scene has 4 primitives (one element per triangle of every instance, the ground's included)",
         "request['fluorescent'] = np.ones((n, 1), np.uint8)", "fluorescent must be rank one",
         "request['emissivity'] = np.full(n - 1, 0.97, np.float32)", "emissivity buffer length mismatch"},
    };
    // Elements in each request and primitives in the matching scene. The literal 3 and 4 in the
    // count messages are this n and n + 1.
    constexpr std::int32_t n = 3;
    for (const Process& p : processes) {
        SCOPED_TRACE(p.name);
        int traced = 0;
        // Counts the call and then throws, so no radiation result has to be made up, and the text
        // "traced" shows that the failure came from here.
        const ox::EnergyBalanceTracer tracer = [&](const vorn::backend::EnergyBalanceTransportPass&) -> ox::TracedRadiation {
            ++traced;
            throw std::runtime_error("traced");
        };
        auto scene = scene_of(n);
        const auto call = [&](vorn::backend::SceneDescription& s, bool built, const char* edit) {
            // The request is made anew for each call, so an edit does not carry over to the next
            // one. It is made inside refusal, so an error in the edit itself also shows up as an
            // unexpected message.
            return refusal([&] { p.body(tracer, s, built, request_of(p.maker, n, edit)); });
        };
        EXPECT_EQ(call(*scene, true, p.shape_edit), p.shape_message);
        EXPECT_EQ(call(*scene, true, p.validator_edit), p.validator_message);
        // One primitive more than the request has elements. The request is unedited and the scene
        // counts as built, so only the count can be refused.
        auto other = scene_of(n + 1);
        EXPECT_EQ(call(*other, true, ""), p.count_message);
        // Here the scene matches and the request is valid; the built flag alone is wrong.
        EXPECT_EQ(call(*scene, false, ""), "Scene not built. Call scene.build() first.");
        EXPECT_EQ(traced, 0);

        // Past every check the device state is made first: without a driver its allocation fails (with
        // one, the stand-in tracer does); either way the scene keeps what it had.
        const std::string failure = call(*scene, true, "");
        // rfind with position 0 returns 0 only when the text starts with the prefix. A count of 0
        // means the call ended before tracing, so the allocation's message is expected; otherwise
        // it is the tracer's.
        EXPECT_EQ(failure.rfind(traced == 0 ? "cudaMalloc: " : "traced", 0), 0u) << failure;
        EXPECT_EQ(scene->primitive_emissivities(),
                  std::vector<float>(static_cast<std::size_t>(n), kInstalledEmissivity));
        // No temperatures were installed, so restoring means an empty list again, not a list of
        // zeros.
        EXPECT_TRUE(scene->primitive_temperatures().empty());
    }
}

TEST(OptixCoupledProcessFunctions, PassesBecomeSimulatorRequests) {
    // The pass and the request refer to this storage by pointer, so it has to outlive both.
    const std::vector<float> albedo{0.1f, 0.2f, 0.3f};
    vorn::backend::EnergyBalanceTransportPass pass;
    // Nearly every field gets a value of its own, so two fields swapped in the conversion would
    // show up below.
    pass.band_type = 0;
    pass.n_samples = 16;
    pass.sun_irradiance = 700;
    pass.sky_diffuse_radiance = 40;
    pass.sky_lw_radiance = 110;
    pass.sun_dir_x = 0.3f;
    pass.sun_dir_y = -0.2f;
    pass.sun_dir_z = 0.9f;
    pass.two_sided = false;
    pass.albedo = {albedo.data(), albedo.size()};
    const vorn::EbRrtRequest r = ox::energy_balance_pass_request(pass);
    EXPECT_EQ(r.band_type, 0);
    EXPECT_EQ(r.n_samples, 16);
    EXPECT_EQ(r.sun_irradiance, 700.0f);
    EXPECT_EQ(r.sky_diffuse_radiance, 40.0f);
    EXPECT_EQ(r.sky_lw_radiance, 110.0f);
    EXPECT_EQ(r.sun_dir_x, 0.3f);
    EXPECT_EQ(r.sun_dir_y, -0.2f);
    EXPECT_EQ(r.sun_dir_z, 0.9f);
    EXPECT_FALSE(r.two_sided);
    // Compares addresses, not contents: the request points at the caller's albedos and does not
    // own a copy.
    EXPECT_EQ(r.sw_albedos, albedo.data());
    EXPECT_EQ(r.sw_albedo_count, 3u);

    pass.albedo = {};  // the longwave passes carry no albedos: the simulator then uploads none
    const vorn::EbRrtRequest longwave = ox::energy_balance_pass_request(pass);
    // An empty view must arrive as a null pointer with count 0, with nothing left over from the
    // shortwave pass above.
    EXPECT_EQ(longwave.sw_albedos, nullptr);
    EXPECT_EQ(longwave.sw_albedo_count, 0u);
}

}  // namespace
