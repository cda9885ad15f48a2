// The Vulkan leaf solvers that Python cannot reach directly: the physiology workspace's upload and
// download rules, the energy-balance device step, and the coupled drivers on the Vulkan leaf solves
// against the CPU leaf solves under one shared stand-in transport. Validation layer on; a test fails
// on any message.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/leaf_physiology.h"
#include "embree/process_energy_balance.h"
#include "embree/embree_scene_manager.h"
#include "core/process_coupled.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_coupled_processes.h"
#include "vulkan/physiology_solver.h"
#include "vulkan/vulkan_scene_manager.h"
#include "test_helpers.h"
#include "test_process_fixtures.h"
#include "vulkan/physiology_bindings.h"

namespace vk = vorn::vulkan;
namespace be = vorn::backend;
namespace leaf = vorn::physiology;

namespace {

using vorn_test::message_of;

// The leaf solvers need only the scene manager's context and programs.
class VulkanProcesses : public vorn_test::VulkanSceneTest {
protected:
    // Builds a workspace for n elements. The second size counts absorbed-light values, elements
    // times bands, so 1000 elements with 2 bands need 2000. The solver compares both sizes with
    // the request and refuses a misfit.
    vk::PhysiologyWorkspace workspace(std::uint64_t n, std::uint64_t apar_extent) {
        return vk::PhysiologyWorkspace(*context_, scene_->workflow_pipeline(vk::WorkflowPipeline::physiology, vk::kPhysiologyBindings), n,
                                       apar_extent);
    }
};

// Per-element arrays of a physiology request that the struct owns.
struct PhysiologyArrays {
    std::vector<float> apar, temperature, co2, humidity, vpd, pressure, wind, vcmax, jmax, rd, slope, intercept, yield,
        shortwave, longwave, air, vapor, emissivity, sidedness, width, sides;
    // Holds views into the vectors above, not copies. A value changed in place is seen by a later
    // upload, but a vector that grows, or a struct that goes away, leaves the request pointing at
    // freed memory.
    vorn::PhysiologyRequest r;

    // The seed is fixed, so repeated runs see the same leaves.
    PhysiologyArrays(std::size_t n, std::int32_t bands) {
        std::mt19937 gen(17);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        // The bands of one element lie side by side: with 2 bands, element i owns entries 2i and
        // 2i + 1.
        for (std::size_t i = 0; i < n * static_cast<std::size_t>(bands); ++i) apar.push_back(900 * u(gen));
        for (std::size_t i = 0; i < n; ++i) {
            temperature.push_back(285 + 25 * u(gen));
            co2.push_back(300 + 300 * u(gen));
            humidity.push_back(0.3f + 0.6f * u(gen));
            vpd.push_back(0);
            pressure.push_back(100);
            wind.push_back(0.5f + u(gen));
            vcmax.push_back(30 + 60 * u(gen));
            jmax.push_back(60 + 120 * u(gen));
            rd.push_back(u(gen));
            slope.push_back(9);
            intercept.push_back(0.01f);
            yield.push_back(0.5f);
            shortwave.push_back(500 * u(gen));
            longwave.push_back(330 + 50 * u(gen));
            air.push_back(293);
            vapor.push_back(1400);
            emissivity.push_back(0.97f);
            sidedness.push_back(2);
            width.push_back(0.05f);
            sides.push_back(1);
        }
        r.n_elements = static_cast<std::int32_t>(n);
        r.n_bands = bands;
        // Views are taken only after the last push_back, since a growing vector may move its
        // storage and leave an earlier view dangling.
        const auto v = [](const std::vector<float>& x) { return vorn::make_process_view(x); };
        r.apar = v(apar);
        r.temperature = v(temperature);
        r.co2 = v(co2);
        r.relative_humidity = v(humidity);
        r.vpd = v(vpd);
        r.pressure = v(pressure);
        r.wind = v(wind);
        r.vcmax25 = v(vcmax);
        r.jmax25 = v(jmax);
        r.rd25 = v(rd);
        r.ball_berry_slope = v(slope);
        r.ball_berry_intercept = v(intercept);
        r.quantum_yield = v(yield);
        r.absorbed_shortwave = v(shortwave);
        r.absorbed_longwave = v(longwave);
        r.air_temperature = v(air);
        r.vapor_pressure = v(vapor);
        r.emissivity = v(emissivity);
        r.sidedness = v(sidedness);
        r.leaf_width = v(width);
        r.stomata_sides = v(sides);
        // The CPU reference in the first test repeats these two values by hand, so change them
        // together.
        r.max_iterations = 60;
        r.tolerance = 1e-3f;
    }
};

TEST_F(VulkanProcesses, PhysiologyWorkspaceDownloadsWhatTheFlagsAskFor) {
    PhysiologyArrays a(1000, 2);  // 8 workgroups of 128
    // 1000 elements fill seven groups of 128 (896) and leave 104 for the eighth, so the last group
    // is only partly used.
    vk::PhysiologyWorkspace w = workspace(1000, 2000);
    a.r.dynamic_energy_balance = true;
    // With the energy balance on and this flag off, only temperatures and convergence flags come
    // back; the photosynthesis and flux arrays stay empty.
    a.r.download_photosynthesis = false;
    vorn::PhysiologyResult result;
    vk::run_physiology_solver(w, result, a.r);
    EXPECT_TRUE(result.an.empty() && result.net_radiation.empty());
    ASSERT_EQ(result.converged.size(), 1000u);
    ASSERT_EQ(result.temperature.size(), 1000u);
    // The first element, the last one of the fourth workgroup (4 x 128 - 1 = 511) and the last of
    // all, so an indexing slip at a group edge or in the partial group shows.
    for (std::size_t i : {std::size_t{0}, std::size_t{511}, std::size_t{999}}) {
        // The leaf model takes one light value, so the two bands are summed here as the device has
        // to sum them.
        leaf::LeafPhotosynthesisInput in{a.apar[2 * i] + a.apar[2 * i + 1], a.temperature[i], a.co2[i], a.humidity[i],
                                         a.vcmax[i], a.jmax[i], a.rd[i], a.slope[i], a.intercept[i], a.yield[i],
                                         60, 1e-3f};
        const leaf::LeafMicroclimate mc{a.shortwave[i], a.longwave[i], a.air[i],      a.vapor[i], a.pressure[i],
                                        a.wind[i],      a.emissivity[i], a.sidedness[i], a.width[i], a.sides[i]};
        const leaf::LeafPhysiologyOutput o = leaf::solve_physiology_element(in, mc, true, true);
        EXPECT_NEAR(result.temperature[i], o.temperature, 1e-3f) << i;
        EXPECT_EQ(result.converged[i], o.converged) << i;
    }
    EXPECT_EQ(result.identity.executor, "vulkan.slang.physiology_solver");

    // The parameters are the first solve's: a changed co2 is not seen, a changed temperature is.
    a.r.download_photosynthesis = true;
    // Solved again with photosynthesis downloaded, so that the run after the co2 change has a like
    // result to compare with.
    vorn::PhysiologyResult first;
    vk::run_physiology_solver(w, first, a.r);
    // Doubled in place, so the request's view already shows the new values. Had the solver
    // uploaded them again, net assimilation would differ; exact equality shows that the buffers of
    // the first solve were reused.
    for (float& c : a.co2) c *= 2;
    vorn::PhysiologyResult second;
    vk::run_physiology_solver(w, second, a.r);
    EXPECT_EQ(second.an, first.an);
    EXPECT_EQ(first.latent_heat.size(), 1000u);

    // The first solve settled the workspace on the energy-balance mode, and a request for the
    // other mode is refused before the result is touched.
    a.r.dynamic_energy_balance = false;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::run_physiology_solver(w, result, a.r); }),
              "physiology workspace cannot change energy-balance mode");
    EXPECT_EQ(result.temperature.size(), 1000u);  // untouched by the failed solve
}

TEST_F(VulkanProcesses, PhysiologyWorkspaceShapeAndModes) {
    PhysiologyArrays a(5, 3);
    // Five elements with 3 bands need 15 light values; 10 would fit only 2 bands. The element
    // count is right, so the light extent alone causes the refusal.
    vk::PhysiologyWorkspace wrong = workspace(5, 10);
    vorn::PhysiologyResult result;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::run_physiology_solver(wrong, result, a.r); }),
              "physiology workspace shape does not match request");
    vk::PhysiologyWorkspace w = workspace(5, 15);
    // The mode flags are left at their defaults here, which give assimilation but neither a leaf
    // temperature nor net radiation.
    vk::run_physiology_solver(w, result, a.r);
    EXPECT_TRUE(result.temperature.empty() && result.net_radiation.empty());
    EXPECT_EQ(result.an.size(), 5u);

    // The coupled passes accept leaves without emissivity; the solver's own entry does not.
    a.r.dynamic_energy_balance = true;
    // Zero lies just outside the half-open range (0, 1], and the message must name the index of
    // the offending element.
    a.emissivity[2] = 0;
    // A new workspace is needed because w has already solved without the energy balance and cannot
    // change mode.
    vk::PhysiologyWorkspace coupled = workspace(5, 15);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::run_physiology_solver(coupled, result, a.r); }),
              "dynamic physiology input is outside its physical domain: emissivity[2] = 0 (allowed (0, 1])");
    // The same workspace still works after the refused call, and the leaf with zero emissivity
    // gets a temperature entry like the others.
    vk::run_coupled_physiology_solver(coupled, result, a.r);
    EXPECT_EQ(result.temperature.size(), 5u);
}

// 200 or more elements of varied leaves; every fifth one inactive, odd ones two-sided.
struct EnergyElements : process_test::EnergyElements {
    // The base fills the arrays with uniform leaves; the loop then overwrites entries by index and
    // resizes nothing.
    explicit EnergyElements(std::size_t n) : process_test::EnergyElements(std::vector<std::uint8_t>(n, 1), 290) {
        std::mt19937 gen(29);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (std::size_t i = 0; i < n; ++i) {
            // Elements 4, 9, 14 and so on are off. Since 5 is odd, they fall on one-sided leaves
            // (4) and two-sided ones (9) in turn.
            active[i] = i % 5 == 4 ? 0 : 1;
            initial[i] = 280 + 30 * u(gen);
            emissivity[i] = 0.9f + 0.1f * u(gen);
            sidedness[i] = i % 2 == 0 ? 1.0f : 2.0f;
            sensible[i] = 5 + 30 * u(gen);
            latent[i] = 0.05f * u(gen);
            // Runs from -20 to 20, so heat flows into the ground for some leaves and out of it for
            // others.
            ground[i] = 40 * u(gen) - 20;
            albedo[i] = 0.1f + 0.2f * u(gen);
        }
        r.air_temperature = 293;
        // The iteration limit, tolerance and damping steer the outer coupled loop; the two Newton
        // settings steer the solve inside one step. The step test repeats the air temperature and
        // the Newton settings as literals, so a change here must be made there too.
        r.max_iterations = 40;
        r.convergence_tolerance = 1e-3f;
        r.damping = 0.7f;
        r.newton_max_iterations = 30;
        r.newton_tolerance = 1e-4f;
    }
};

TEST_F(VulkanProcesses, EnergyBalanceStepMatchesTheLeafModel) {
    EnergyElements a(200);
    vk::EnergyBalanceProcessDevice device(*scene_, a.r);
    std::vector<float> shortwave(200), longwave(200);
    for (std::size_t i = 0; i < 200; ++i) {
        // Shortwave runs from 0 to 597 and longwave from 300 to 399.5, so a swapped index gives a
        // visibly different temperature.
        shortwave[i] = 3.0f * static_cast<float>(i);
        longwave[i] = 300 + 0.5f * static_cast<float>(i);
    }
    // With the last argument true the step solves for new temperatures and returns no fluxes.
    const be::EnergyBalanceStep step = device.solve_step(a.initial, shortwave, longwave, true);
    EXPECT_TRUE(step.net_radiation.empty());
    const std::vector<float> ignored(200, 9999.0f);  // the shortwave of later steps
    // With the last argument false the step leaves the temperatures alone and returns the fluxes
    // at them. If 9999 were read, net radiation would miss the reference by far more than the
    // tolerance.
    const be::EnergyBalanceStep fluxes = device.solve_step(a.initial, ignored, longwave, false);
    for (std::size_t i = 0; i < 200; ++i) {
        leaf::LeafEnergyBalanceInput in{a.initial[i],   shortwave[i],  longwave[i], 293,         1200,
                                        a.emissivity[i], a.sidedness[i], a.sensible[i], a.latent[i], a.ground[i],
                                        30,              1e-4f};
        const leaf::LeafEnergyBalanceOutput solved = leaf::solve_fixed_energy_element(a.active[i] != 0, in);
        EXPECT_NEAR(step.temperature[i], solved.temperature, 1e-3f) << i;
        EXPECT_EQ(step.converged[i], solved.converged) << i;
        // The fluxes at the start temperature, with the first step's shortwave (uploaded once per call).
        in.max_iterations = 0;
        // With no iterations allowed, the leaf model stays at the start temperature and returns
        // the fluxes there, which is what the device's flux pass computes.
        const leaf::LeafEnergyBalanceOutput at_start = leaf::solve_fixed_energy_element(a.active[i] != 0, in);
        EXPECT_EQ(fluxes.temperature[i], a.initial[i]);
        EXPECT_NEAR(fluxes.net_radiation[i], at_start.net_radiation, 1e-3f) << i;
        EXPECT_NEAR(fluxes.latent_heat[i], at_start.latent_heat, 1e-3f) << i;
        EXPECT_NEAR(fluxes.emitted_longwave[i], at_start.emitted_longwave, 1e-3f) << i;
        // The flux pass judges no convergence, so the flag is 0 for active and inactive elements
        // alike.
        EXPECT_EQ(fluxes.converged[i], 0);
    }
    // The device looks at the caller's request again on each step, so this late change is noticed.
    // The request must therefore outlive the device.
    a.r.n_elements = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { device.solve_step(a.initial, shortwave, longwave, true); }),
              "energy balance n_elements must be positive");
}

// A stand-in for the energy-balance transport, the same for both backends: shortwave as given, and
// longwave from the sky plus the mean emission of the pushed temperatures, so the elements couple.
struct MeanFieldTransport {
    std::size_t n;
    // The temperatures of the latest push. The longwave trace reads them, so a driver has to push
    // before it traces; otherwise it sees no emission at all, or what an earlier run left behind.
    std::vector<float> pushed;

    vk::TracedRadiation trace(const be::EnergyBalanceTransportPass& pass) const {
        vk::TracedRadiation out{std::vector<float>(n), std::vector<float>(n)};
        double emission = 0;
        // Stefan-Boltzmann emission averaged over the elements, summed in double to keep rounding
        // small. Leaves all at 300 K give about 459 W/m2. With nothing pushed the loop does not
        // run, so there is no division by zero.
        for (float t : pushed) emission += 5.6703744e-8 * std::pow(double(t), 4) / double(pushed.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (pass.band_type == 0) {
                // Gives 0.5, 0.75 and 1.0 in turn, so neighbouring elements get different
                // sunlight.
                const float facing = 0.5f + 0.25f * float(i % 3);
                // Pi times the radiance of a uniform sky is its irradiance on a flat surface.
                out.top[i] = pass.sun_irradiance * facing + 3.14159265f * pass.sky_diffuse_radiance;
                out.bottom[i] = 0.3f * out.top[i];
            } else {
                // The weights of each face add up to one. With a sky radiance of 105 (about 330
                // W/m2) and a mean emission of 459, the top gets about 382 and the bottom about
                // 433.
                out.top[i] = float(0.6 * 3.14159265 * pass.sky_lw_radiance + 0.4 * emission);
                out.bottom[i] = float(0.2 * 3.14159265 * pass.sky_lw_radiance + 0.8 * emission);
            }
        }
        return out;
    }
};

// The leaf solves of a backend under the stand-in transport.
template <class LeafSolves>
struct StandInOperations {
    // Held by reference, so that both backends can share one transport and a difference in their
    // results can come only from the leaf solves.
    MeanFieldTransport& transport;
    LeafSolves& leaves;

    void push_temperatures(const std::vector<float>& t) { transport.pushed = t; }
    vk::TracedRadiation trace_energy_balance(const be::EnergyBalanceTransportPass& pass) {
        return transport.trace(pass);
    }
    // Passed on unchanged: the leaf solves under test are the backend's own, and only radiation is
    // replaced.
    be::EnergyBalanceStep solve_energy_balance_step(const std::vector<float>& temperature,
                                                    const std::vector<float>& shortwave,
                                                    const std::vector<float>& longwave, bool iterating) {
        return leaves.solve_energy_balance_step(temperature, shortwave, longwave, iterating);
    }
    vorn::PhysiologyResult run_physiology(const vorn::PhysiologyRequest& r) { return leaves.run_physiology(r); }
};

// The tolerance is absolute. A size mismatch leaves this helper before the loop could index past
// the shorter array, but the calling test goes on.
void expect_close(const std::vector<float>& vulkan, const std::vector<float>& cpu, float tolerance, const char* what) {
    ASSERT_EQ(vulkan.size(), cpu.size()) << what;
    for (std::size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(vulkan[i], cpu[i], tolerance) << what << " " << i;
}

TEST_F(VulkanProcesses, EnergyBalanceLoopOnTheDeviceFollowsTheCpu) {
    EnergyElements a(300);
    a.r.precomputed_shortwave = false;
    vorn::embree::EmbreeSceneManager cpu_scene;
    // The scene stays empty, since no rays are traced through it. The energy step needs the
    // request, which the photosynthesis test leaves out.
    vorn::embree::EmbreeCoupledOperations cpu_leaves{cpu_scene, &a.r};
    vk::EnergyBalanceProcessDevice device(*scene_, a.r);
    // No physiology workspace is given because this loop solves only the energy balance; the
    // photosynthesis test passes the workspace and no device.
    vk::VulkanCoupledOperations vulkan_leaves{*scene_, nullptr, &device};
    MeanFieldTransport transport{300, {}};
    StandInOperations<vorn::embree::EmbreeCoupledOperations> cpu_ops{transport, cpu_leaves};
    StandInOperations<vk::VulkanCoupledOperations> vulkan_ops{transport, vulkan_leaves};

    vorn::EnergyBalanceProcessResult cpu, vulkan;
    be::run_energy_balance_process_coupled(cpu, a.r, cpu_ops, vorn::NativeBackend::embree, "cpu");
    be::run_energy_balance_process_coupled(vulkan, a.r, vulkan_ops, vorn::NativeBackend::vulkan, "vulkan");
    // A loop that stopped at once would hide errors that build up from pass to pass, so several
    // iterations are required before the backends are compared.
    EXPECT_GT(cpu.iterations, 3);
    EXPECT_EQ(vulkan.iterations, cpu.iterations);
    EXPECT_EQ(vulkan.converged, cpu.converged);
    EXPECT_TRUE(vulkan.converged);
    EXPECT_EQ(vulkan.element_converged, cpu.element_converged);
    expect_close(vulkan.temperature, cpu.temperature, 0.05f, "temperature");
    expect_close(vulkan.max_dt_history, cpu.max_dt_history, 1e-3f, "history");
    expect_close(vulkan.net_radiation, cpu.net_radiation, 0.05f, "net radiation");
    // The balance closes at the final temperatures: R_n - H - LE - G is the last Newton residual.
    for (std::size_t i = 0; i < 300; ++i) {
        // Inactive elements are not solved, so their fluxes have no balance to keep.
        if (a.active[i] == 0) continue;
        const float residual = vulkan.net_radiation[i] - vulkan.sensible_heat[i] - vulkan.latent_heat[i] -
                               vulkan.ground_heat[i];
        EXPECT_NEAR(residual, 0.0f, 0.05f) << i;
    }
}

TEST_F(VulkanProcesses, DynamicPhotosynthesisLoopOnTheDeviceFollowsTheCpu) {
    const std::size_t n = 120;
    process_test::DynamicElements d(std::vector<std::uint8_t>(n, 1));
    std::mt19937 gen(41);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        // The patterns for inactive, fluorescent and two-sided leaves repeat every 7, 3 and 2
        // elements. These share no factor, so every combination turns up within 42 elements, well
        // inside the 120.
        d.active[i] = i % 7 == 6 ? 0 : 1;
        d.fluorescent[i] = i % 3 == 0 ? 0 : 1;
        d.apar[i] = 1500 * u(gen);
        d.shortwave[i] = 600 * u(gen);
        d.initial[i] = 288 + 15 * u(gen);
        d.emissivity[i] = 0.96f;
        d.sidedness[i] = i % 2 == 0 ? 1.0f : 2.0f;
        d.vcmax[i] = 30 + 60 * u(gen);
        d.jmax[i] = 2 * d.vcmax[i];
        d.sunlit_fraction[i] = u(gen);
        // Fixed multiples of the mean, not split by the sunlit fraction: a mean of 1000 gives 1500
        // sunlit and 300 shaded.
        d.apar_sunlit[i] = 1.5f * d.apar[i];
        d.apar_shaded[i] = 0.3f * d.apar[i];
        d.sw_sunlit[i] = 1.4f * d.shortwave[i];
        d.sw_shaded[i] = 0.4f * d.shortwave[i];
    }
    vorn::PhotosynthesisDynamicRequest& r = d.r;
    r.conditional = true;
    r.sky_lw_radiance = 105;
    r.max_iterations = 40;
    r.convergence_tolerance = 1e-3f;
    r.damping = 0.8f;

    vorn::embree::EmbreeSceneManager cpu_scene;
    vorn::embree::EmbreeCoupledOperations cpu_leaves{cpu_scene};
    // One light value per element here, so the extent equals the element count.
    vk::PhysiologyWorkspace w = workspace(n, n);
    vk::VulkanCoupledOperations vulkan_leaves{*scene_, &w, nullptr};
    MeanFieldTransport transport{n, {}};
    StandInOperations<vorn::embree::EmbreeCoupledOperations> cpu_ops{transport, cpu_leaves};
    StandInOperations<vk::VulkanCoupledOperations> vulkan_ops{transport, vulkan_leaves};

    vorn::PhotosynthesisDynamicResult cpu, vulkan;
    be::run_dynamic_photosynthesis_coupled(cpu, r, cpu_ops, vorn::NativeBackend::embree, "cpu");
    be::run_dynamic_photosynthesis_coupled(vulkan, r, vulkan_ops, vorn::NativeBackend::vulkan, "vulkan");
    EXPECT_GT(cpu.iterations, 3);
    EXPECT_EQ(vulkan.iterations, cpu.iterations);
    EXPECT_EQ(vulkan.converged, cpu.converged);
    EXPECT_TRUE(vulkan.converged);
    EXPECT_EQ(vulkan.element_converged, cpu.element_converged);
    expect_close(vulkan.temperature, cpu.temperature, 0.05f, "temperature");
    expect_close(vulkan.an, cpu.an, 1e-2f, "an");
    expect_close(vulkan.an_sunlit, cpu.an_sunlit, 1e-2f, "an sunlit");
    expect_close(vulkan.latent_heat, cpu.latent_heat, 0.05f, "latent heat");
    expect_close(vulkan.emitted_longwave, cpu.emitted_longwave, 0.05f, "emitted longwave");
}

}  // namespace
