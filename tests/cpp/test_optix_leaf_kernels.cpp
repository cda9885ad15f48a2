// The OptiX plant-process kernels run on the host: each kernel's per-element body over the arrays its
// launcher would give it (the launcher's slot plans and kernel records included), against the CPU
// executors and the Vulkan programs (lavapipe, validation layer on) on the same requests. Without an
// NVIDIA driver the launchers themselves are checked to refuse bad requests before their first
// allocation, which then fails with the unit's label, and the coupled executors to leave the scene's
// overrides as they found them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_absence.h"
#include "embree/process_energy_balance.h"
#include "embree/process_physiology.h"
#include "embree/process_sif.h"
#include "embree/embree_scene_manager.h"
#include "optix/cuda/physiology_kernels.h"
#include "optix/optix_coupled_processes.h"
#include "core/sif_assembly.h"
#include "optix/physiology.h"
#include "optix/optix_scene_manager.h"
#include "optix/sif_processes.h"
#include "test_helpers.h"
#include "test_process_fixtures.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/leaf_processes.h"
#include "vulkan/physiology_solver.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/sif_source_assembly.h"

namespace {

namespace ox = vorn::optix;
namespace vk = vorn::vulkan;
using vorn::make_process_view;

// |a - b| within 1e-5 of the larger magnitude, or of `scale` for values near zero.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, float scale, const char* what) {
    // A fatal assertion leaves only this helper, not the calling test, but it keeps the loop from
    // indexing past the shorter vector. Two empty vectors pass, so a caller has to check
    // separately that results exist.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // With a scale of 300, temperatures near 300 K may differ by 0.003. For a conductance of
        // 0.05 and a scale of 0.1 the scale decides, and the bound is 1e-6.
        const float bound = 1e-5f * std::max({std::fabs(a[i]), std::fabs(b[i]), scale});
        // A NaN on either side makes the difference NaN, the comparison false and the test fail,
        // even if both backends return NaN.
        EXPECT_LE(std::fabs(a[i] - b[i]), bound) << what << "[" << i << "]: " << a[i] << " vs " << b[i];
    }
}

using vorn_test::message_of;

// The CPU executors need a scene manager only as a backend tag; the Vulkan ones lend its context and
// programs. Neither scene is built.
class LeafKernels : public vorn_test::VulkanSceneTest {
protected:
    vorn::embree::EmbreeSceneManager cpu_;
};

// ---------------------------------------------------------------------------------------------------
// physiology solver

// The physiology launcher with host memory for device memory: each run uploads what the slot plan
// names, runs the kernel body over every element and downloads what the launcher downloads.
class HostPhysiologyWorkspace {
public:
    // Slot 0 holds the absorbed PAR of all bands and so has its own extent; the other slots hold
    // one value per element. The slots are never resized afterwards, which keeps the pointers
    // taken in run() valid.
    HostPhysiologyWorkspace(std::uint64_t n, std::uint64_t apar_extent) : slots_(ox::PhysiologyWorkspace::kSlots), converged_(n) {
        slots_[0].resize(apar_extent);
        for (std::size_t k = 1; k < slots_.size(); ++k) slots_[k].resize(n);
    }

    // Follows the launcher's sequence: choose the sources, fill the slots, run the kernel over the
    // elements, then copy out what the request's flags ask for. State carries over between calls
    // through the slots and `uploaded_`, so a second run is not the same as a run on a new
    // workspace.
    vorn::PhysiologyResult run(const vorn::PhysiologyRequest& r) {
        const std::vector<float> zeros(converged_.size(), 0.0f);
        // The second argument tells the plan whether this is the first run, when the constants are
        // uploaded too. `zeros` serves as the source for input arrays that the request does not
        // use.
        const auto sources = ox::physiology_slot_sources(r, !uploaded_, zeros.data());
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            // A null source means nothing is uploaded: the slot is an output, or it keeps what an
            // earlier run put there.
            if (sources[k] != nullptr) std::copy_n(sources[k], slots_[k].size(), slots_[k].begin());
        }
        uploaded_ = true;
        std::array<float*, ox::PhysiologyWorkspace::kSlots> p{};
        for (std::size_t k = 0; k < slots_.size(); ++k) p[k] = slots_[k].data();
        const vorn::DevicePhysiologyRequest request = ox::physiology_kernel_request(r, p.data());
        const vorn::PhysiologyKernelOutputs out = ox::physiology_kernel_outputs(p.data(), converged_.data());
        for (std::int64_t e = 0; e < request.n_elements; ++e) vorn::physiology::solve_physiology_at(request, out, e);

        vorn::PhysiologyResult result;
        result.converged = converged_;
        // Slot 24 is copied only with the energy balance; otherwise the result's temperature stays
        // empty, which callers use to tell that it was not computed.
        if (r.dynamic_energy_balance) result.temperature = slots_[24];
        if (r.download_photosynthesis) {
            result.an = slots_[10];
            result.gs = slots_[11];
            result.ci = slots_[12];
            result.phi_f = slots_[13];
            // The fluxes need both flags. With the energy balance but without the photosynthesis
            // download, only temperature and convergence flags are returned.
            if (r.dynamic_energy_balance) {
                result.net_radiation = slots_[25];
                result.sensible_heat = slots_[26];
                result.latent_heat = slots_[27];
            }
        }
        return result;
    }

private:
    std::vector<std::vector<float>> slots_;
    std::vector<std::uint8_t> converged_;
    // Set by the first run and never cleared, so new constants need a new workspace.
    bool uploaded_ = false;
};

// n leaves of two APAR bands, dark ones and ones without fluorescence among them; with the energy
// balance, one side or two. Humidity and minimum conductance stay in the range of real leaves: with
// both near 0, ci = ca - 1.6 A / gs cancels, and the last bits of exp that the backends' libraries
// differ in would decide its leading digits.
struct PhysiologyTable {
    // The request `r` refers to these vectors and does not own their values. Changing an element
    // in place is seen by the next run, but growing a vector after its view was made would leave
    // the view behind.
    std::vector<float> apar, temperature, co2, humidity, vpd, pressure, wind, vcmax, jmax, rd, slope, intercept, yield,
        shortwave, longwave, air, vapor, emissivity, sidedness, width, sides;
    vorn::PhysiologyRequest r;

    explicit PhysiologyTable(std::size_t n) {
        // The fixed seed repeats the same table in each run. Draws are taken in program order, so
        // adding or moving one changes the values that follow it.
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (std::size_t i = 0; i < 2 * n; ++i) apar.push_back(i % 7 == 0 ? 0.0f : 1000 * u(gen));
        for (std::size_t i = 0; i < n; ++i) {
            temperature.push_back(275 + 40 * u(gen));
            co2.push_back(200 + 600 * u(gen));
            humidity.push_back(0.3f + 0.65f * u(gen));
            vpd.push_back(0);
            pressure.push_back(90 + 12 * u(gen));
            wind.push_back(3 * u(gen));
            vcmax.push_back(10 + 100 * u(gen));
            jmax.push_back(20 + 200 * u(gen));
            rd.push_back(2 * u(gen));
            slope.push_back(4 + 8 * u(gen));
            intercept.push_back(0.01f + 0.03f * u(gen));
            // Each fifth leaf gets a yield of 0, which makes it a leaf without fluorescence.
            yield.push_back(i % 5 == 0 ? 0.0f : u(gen));
            shortwave.push_back(700 * u(gen));
            longwave.push_back(280 + 150 * u(gen));
            air.push_back(285 + 20 * u(gen));
            vapor.push_back(300 + 1500 * u(gen));
            emissivity.push_back(0.85f + 0.15f * u(gen));
            // Sidedness alternates with period 2 and the stomatal sides below with period 3, so
            // the four combinations of 1 and 2 already occur within the first four leaves.
            sidedness.push_back(i % 2 == 0 ? 1.0f : 2.0f);
            width.push_back(0.02f + 0.1f * u(gen));
            sides.push_back(i % 3 == 0 ? 2.0f : 1.0f);
        }
        r.n_elements = static_cast<std::int32_t>(n);
        r.n_bands = 2;
        // Views are made only after the vectors have been filled, since push_back may move their
        // storage.
        r.apar = make_process_view(apar);
        r.temperature = make_process_view(temperature);
        r.co2 = make_process_view(co2);
        r.relative_humidity = make_process_view(humidity);
        r.vpd = make_process_view(vpd);
        r.pressure = make_process_view(pressure);
        r.wind = make_process_view(wind);
        r.vcmax25 = make_process_view(vcmax);
        r.jmax25 = make_process_view(jmax);
        r.rd25 = make_process_view(rd);
        r.ball_berry_slope = make_process_view(slope);
        r.ball_berry_intercept = make_process_view(intercept);
        r.quantum_yield = make_process_view(yield);
        r.max_iterations = 60;
        r.tolerance = 1e-3f;
    }
    // A copied table would have its own vectors but a request still referring to those of the
    // original.
    PhysiologyTable(const PhysiologyTable&) = delete;

    // Only adds views and flags. The constructor draws the climate arrays in any case, so the
    // photosynthesis inputs are identical in the three modes of the comparison test.
    void with_energy_balance(bool solve_leaf_temperature) {
        r.dynamic_energy_balance = true;
        r.solve_leaf_temperature = solve_leaf_temperature;
        r.absorbed_shortwave = make_process_view(shortwave);
        r.absorbed_longwave = make_process_view(longwave);
        r.air_temperature = make_process_view(air);
        r.vapor_pressure = make_process_view(vapor);
        r.emissivity = make_process_view(emissivity);
        r.sidedness = make_process_view(sidedness);
        r.leaf_width = make_process_view(width);
        r.stomata_sides = make_process_view(sides);
    }
};

// Scales below which a difference counts against the scale (umol m-2 s-1, mol m-2 s-1, umol mol-1, -,
// K, W m-2).
void expect_physiology_close(const vorn::PhysiologyResult& a, const vorn::PhysiologyResult& b) {
    expect_close(a.an, b.an, 10, "an");
    expect_close(a.gs, b.gs, 0.1f, "gs");
    expect_close(a.ci, b.ci, 300, "ci");
    expect_close(a.phi_f, b.phi_f, 0.1f, "phi_f");
    // Without the energy balance these four vectors are empty, and the comparison then only
    // requires that the other backend leaves them empty too.
    expect_close(a.temperature, b.temperature, 300, "temperature");
    expect_close(a.net_radiation, b.net_radiation, 100, "net_radiation");
    expect_close(a.sensible_heat, b.sensible_heat, 100, "sensible_heat");
    expect_close(a.latent_heat, b.latent_heat, 100, "latent_heat");
    EXPECT_EQ(a.converged, b.converged);
}

TEST_F(LeafKernels, PhysiologyKernelReproducesTheCpuAndVulkanSolvers) {
    enum Mode { photosynthesis_only, fluxes_at_temperature, leaf_temperature };
    // The modes cover photosynthesis alone, fluxes at a given leaf temperature, and a solved leaf
    // temperature, so each combination of the two energy-balance flags that matters is run.
    for (const Mode mode : {photosynthesis_only, fluxes_at_temperature, leaf_temperature}) {
        SCOPED_TRACE(mode);
        PhysiologyTable t(300);  // three blocks of 128
        if (mode != photosynthesis_only) t.with_energy_balance(mode == leaf_temperature);
        // A new workspace for each mode is necessary, because one that has already run would not
        // upload the climate constants again. The 600 entries are 300 leaves times two bands.
        HostPhysiologyWorkspace host(300, 600);
        const vorn::PhysiologyResult optix = host.run(t.r);
        const vorn::PhysiologyResult cpu = vorn::embree::solve_physiology(cpu_, t.r);
        vorn::PhysiologyResult vulkan;
        vk::solve_physiology(*scene_, vulkan, t.r);
        // Guards against an empty success: if no backend returned anything, the comparisons of
        // vector against vector would all pass.
        ASSERT_EQ(optix.an.size(), 300u);
        EXPECT_EQ(optix.temperature.empty(), mode == photosynthesis_only);
        expect_physiology_close(optix, cpu);
        expect_physiology_close(optix, vulkan);
    }
}

TEST(OptixPhysiologyPlan, ConstantsGoUpOnceAndTheFlagsChooseTheDownloads) {
    PhysiologyTable t(3);
    t.with_energy_balance(true);
    HostPhysiologyWorkspace host(3, 6);
    const vorn::PhysiologyResult first = host.run(t.r);
    // Later runs of one workspace keep the first run's co2 and climate, and see new temperatures and
    // absorbed radiation.
    for (float& c : t.co2) c *= 2;
    // The table's vectors are changed in place, so the request sees the new values; only the
    // skipped upload keeps them away from the kernel.
    for (float& a : t.air) a += 10;
    const vorn::PhysiologyResult same = host.run(t.r);
    // Exact equality also requires that whatever the first run left in the output slots has no
    // influence on the second.
    EXPECT_EQ(same.an, first.an);
    EXPECT_EQ(same.temperature, first.temperature);
    for (float& s : t.shortwave) s += 200;
    const vorn::PhysiologyResult warmer = host.run(t.r);
    // More absorbed shortwave at otherwise equal inputs must raise each leaf's temperature, which
    // shows that this array is uploaded in later runs as well.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GT(warmer.temperature[i], first.temperature[i]);

    // Without the energy balance the climate slots are zeros, and the launcher downloads only the
    // flags when no photosynthesis is asked for.
    const std::vector<float> zeros(3, 0.0f);
    PhysiologyTable plain(3);
    const auto sources = ox::physiology_slot_sources(plain.r, true, zeros.data());
    // The kernel receives a pointer for each slot in every mode, so unused climate slots are
    // filled with zeros rather than left with arbitrary device memory.
    for (std::size_t k : {14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u}) EXPECT_EQ(sources[k], zeros.data()) << k;
    // These are the slots run() reads results from. They have no source because the kernel writes
    // them.
    for (std::size_t k : {10u, 11u, 12u, 13u, 24u, 25u, 26u, 27u}) EXPECT_EQ(sources[k], nullptr) << k;
    // Slot 2 is one of the constants: with the first-run flag false the plan gives it no source,
    // and the slot keeps its earlier contents.
    EXPECT_EQ(ox::physiology_slot_sources(plain.r, false, zeros.data())[2], nullptr);
    plain.r.download_photosynthesis = false;
    HostPhysiologyWorkspace flags(3, 6);
    const vorn::PhysiologyResult only = flags.run(plain.r);
    // The convergence flags are the one output that does not depend on a request flag.
    EXPECT_EQ(only.converged.size(), 3u);
    EXPECT_TRUE(only.an.empty() && only.temperature.empty() && only.latent_heat.empty());
}

// ---------------------------------------------------------------------------------------------------
// static photosynthesis

// The kernel body over a request's own arrays, its records stored as the launcher stores them.
vorn::PhotosynthesisStaticResult run_static_kernel(const vorn::PhotosynthesisStaticRequest& r) {
    namespace phys = vorn::physiology;
    const vorn::DevicePhotosynthesisProcessRequest request = phys::static_photosynthesis_arrays(r);
    // The result is sized before the loop because each record is stored by element index and not
    // appended.
    vorn::PhotosynthesisStaticResult result =
        phys::sized_static_photosynthesis_result(static_cast<std::size_t>(r.n_elements));
    for (std::int64_t e = 0; e < r.n_elements; ++e)
        phys::store_static_photosynthesis_element(result, static_cast<std::size_t>(e),
                                                  phys::execute_photosynthesis_process_static_at(request, e));
    return result;
}

void expect_static_close(const vorn::PhotosynthesisStaticResult& a, const vorn::PhotosynthesisStaticResult& b) {
    expect_close(a.temperature, b.temperature, 300, "temperature");
    expect_close(a.an, b.an, 10, "an");
    expect_close(a.gs, b.gs, 0.1f, "gs");
    expect_close(a.phi_f, b.phi_f, 0.1f, "phi_f");
    expect_close(a.apar, b.apar, 100, "apar");
    expect_close(a.apar_sunlit, b.apar_sunlit, 100, "apar_sunlit");
    expect_close(a.apar_shaded, b.apar_shaded, 100, "apar_shaded");
    expect_close(a.an_sunlit, b.an_sunlit, 10, "an_sunlit");
    expect_close(a.an_shaded, b.an_shaded, 10, "an_shaded");
    expect_close(a.sunlit_fraction, b.sunlit_fraction, 1, "sunlit_fraction");
    // Temperatures of the two halves, masks and convergence flags are compared exactly; a rounding
    // difference in them counts as a failure.
    EXPECT_EQ(a.temperature_sunlit, b.temperature_sunlit);
    EXPECT_EQ(a.temperature_shaded, b.temperature_shaded);
    EXPECT_EQ(a.active_mask, b.active_mask);
    EXPECT_EQ(a.converged, b.converged);
}

TEST_F(LeafKernels, StaticPhotosynthesisKernelReproducesTheCpuAndVulkanProcesses) {
    // Bands at the PAR bounds and outside; elements without material, inactive, active, fluorescent.
    const std::int32_t n = 200, bands = 5;
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The wavelengths 380 and 720 lie outside the 400 to 700 nm range of PAR, while 400 and 700
    // sit right on its bounds, where an inclusive and an exclusive comparison give different sums.
    std::vector<float> top, bottom, direct, wavelengths{380, 400, 550, 700, 720}, sunlit, t_sun, t_shade;
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < n * bands; ++i) {
        top.push_back(60 * u(gen));
        bottom.push_back(20 * u(gen));
        // The direct part is a random share of the top absorption, so it can never exceed it.
        direct.push_back(top.back() * u(gen));
    }
    for (std::int32_t i = 0; i < n; ++i) {
        // Element 9 gets -1, no material, and element 10 gets material 2. The other elements run
        // through materials 0 to 3.
        ids.push_back(i % 9 == 0 ? -1 : i % 4);
        sunlit.push_back(u(gen));
        t_sun.push_back(290 + 20 * u(gen));
        t_shade.push_back(285 + 15 * u(gen));
    }
    // Material 1 is inactive though fluorescent, and material 2 is active without fluorescence, so
    // the two flags are tested independently of each other.
    std::vector<std::uint8_t> active{1, 0, 1, 1}, fluorescent{1, 1, 0, 1};
    std::vector<float> vcmax{60, 70, 45, 90}, jmax{120, 140, 90, 150}, rd{1.2f, 1, 0.9f, 1.5f}, slope{9, 9, 8, 10},
        intercept{0.02f, 0.02f, 0.01f, 0.03f}, qy{0.6f, 0.5f, 0.7f, 0.4f};
    // The parameter vectors have one entry per material and are looked up through material_ids,
    // whereas the absorption and temperature arrays have entries per element.
    vorn::PhotosynthesisStaticRequest r;
    r.n_elements = n;
    r.n_bands = bands;
    r.n_materials = 4;
    r.absorbed_top = make_process_view(top);
    r.absorbed_bottom = make_process_view(bottom);
    r.absorbed_direct = make_process_view(direct);
    r.wavelengths = make_process_view(wavelengths);
    r.sunlit_fraction = make_process_view(sunlit);
    r.material_ids = make_process_view(ids);
    r.material_active = make_process_view(active);
    r.material_fluorescent = make_process_view(fluorescent);
    r.temperature_sunlit = make_process_view(t_sun);
    r.temperature_shaded = make_process_view(t_shade);
    r.vcmax25 = make_process_view(vcmax);
    r.jmax25 = make_process_view(jmax);
    r.rd25 = make_process_view(rd);
    r.ball_berry_slope = make_process_view(slope);
    r.ball_berry_intercept = make_process_view(intercept);
    r.quantum_yield = make_process_view(qy);
    r.co2 = 400;
    r.relative_humidity = 0.7f;
    r.max_iterations = 80;
    r.tolerance = 1e-3f;

    const vorn::PhotosynthesisStaticResult optix = run_static_kernel(r);
    const vorn::PhotosynthesisStaticResult cpu = vorn::embree::execute_photosynthesis_process_static(cpu_, r);
    vorn::PhotosynthesisStaticResult vulkan;
    vk::execute_photosynthesis_process_static(*scene_, vulkan, r);
    expect_static_close(optix, cpu);
    expect_static_close(optix, vulkan);

    // An element without material or with an inactive one reports its mixed temperature only.
    for (std::int32_t i = 0; i < n; ++i) {
        // The sign test comes first: an id of -1 must not be used as an index into `active`.
        if (ids[i] >= 0 && active[ids[i]] != 0) continue;
        EXPECT_EQ(optix.an[i], 0.0f);
        EXPECT_EQ(optix.apar[i], 0.0f);
        EXPECT_EQ(optix.active_mask[i], 0);
        // The mixed temperature is linear in the sunlit fraction: with 0.25, 300 K and 290 K it is
        // 292.5 K. It is reported even where photosynthesis does not run.
        EXPECT_FLOAT_EQ(optix.temperature[i], sunlit[i] * t_sun[i] + (1 - sunlit[i]) * t_shade[i]);
    }
}

// ---------------------------------------------------------------------------------------------------
// energy-balance device step

TEST(OptixFixedEnergyKernel, StepReproducesTheCpuStep) {
    process_test::EnergyElements a(std::vector<std::uint8_t>(257, 1), 290);
    std::mt19937 gen(31);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> shortwave(257), longwave(257);
    for (std::size_t i = 0; i < 257; ++i) {
        // Elements 5, 11, 17 and so on are inactive, so the kernel's treatment of them is compared
        // with the CPU's in both passes below.
        a.active[i] = i % 6 == 5 ? 0 : 1;
        a.initial[i] = 270 + 40 * u(gen);
        a.emissivity[i] = 0.8f + 0.2f * u(gen);
        a.sidedness[i] = i % 2 == 0 ? 1.0f : 2.0f;
        a.sensible[i] = 40 * u(gen);
        a.latent[i] = 0.05f * u(gen);
        // Ground heat runs from -15 to 15, so it both takes energy from elements and supplies it.
        a.ground[i] = 30 * u(gen) - 15;
        shortwave[i] = 900 * u(gen);
        longwave[i] = 250 + 200 * u(gen);
    }
    a.r.air_temperature = 295;
    a.r.vapor_pressure = 1300;
    a.r.newton_max_iterations = 25;
    a.r.newton_tolerance = 1e-4f;
    for (const bool iterating : {true, false}) {
        // The order of these eight pointers is part of the interface of
        // fixed_energy_kernel_request. They all have the same type, so a swapped pair would
        // compile and only show in the comparison.
        const float* inputs[8] = {a.initial.data(),   shortwave.data(),   longwave.data(), a.emissivity.data(),
                                  a.sidedness.data(), a.sensible.data(), a.latent.data(),   a.ground.data()};
        const vorn::DeviceFixedEnergyRequest request =
            ox::fixed_energy_kernel_request(a.r, a.active.data(), inputs, iterating);
        // A step that must not iterate reaches the kernel as a limit of 0 iterations instead of
        // the request's 25.
        EXPECT_EQ(request.max_iterations, iterating ? 25 : 0);
        vorn::backend::EnergyBalanceStep step;
        // The loop goes over addresses so that the members themselves are resized; a list of
        // vectors would resize copies. This must precede the next statement, which takes their
        // data pointers.
        for (auto* v : {&step.temperature, &step.net_radiation, &step.sensible_heat, &step.latent_heat,
                        &step.emitted_longwave})
            v->resize(257);
        step.converged.resize(257);
        const vorn::FixedEnergyKernelOutputs out{step.temperature.data(),   step.net_radiation.data(),
                                                 step.sensible_heat.data(), step.latent_heat.data(),
                                                 step.emitted_longwave.data(), step.converged.data()};
        for (std::int64_t e = 0; e < 257; ++e) vorn::physiology::solve_fixed_energy_at(request, out, e);
        // The CPU step gets the same radiation and the same iterating flag, so both the solved and
        // the unsolved variants have a reference.
        const vorn::backend::EnergyBalanceStep cpu =
            vorn::embree::solve_fixed_energy(a.r, a.initial, shortwave, longwave, iterating);
        expect_close(step.temperature, cpu.temperature, 300, "temperature");
        expect_close(step.net_radiation, cpu.net_radiation, 100, "net_radiation");
        expect_close(step.sensible_heat, cpu.sensible_heat, 100, "sensible_heat");
        expect_close(step.latent_heat, cpu.latent_heat, 100, "latent_heat");
        expect_close(step.emitted_longwave, cpu.emitted_longwave, 100, "emitted_longwave");
        EXPECT_EQ(step.converged, cpu.converged);
    }
}

// ---------------------------------------------------------------------------------------------------
// SIF

vorn::SifFinalizeResult run_sif_finalize_kernel(const vorn::SifFinalizeRequest& r) {
    // Prepares the arrays as the launcher does and runs the finalisation body per element. The
    // absorbed outputs shrink from all bands to the selected ones, hence n times the selected
    // count.
    const auto n = static_cast<std::size_t>(r.n_elements);
    const auto selected = static_cast<std::size_t>(r.n_selected_bands);
    vorn::SifFinalizeResult result;
    result.phi_f.resize(n);
    result.absorbed_top.resize(n * selected);
    result.absorbed_bottom.resize(n * selected);
    const std::vector<float> zeros(n, 0.0f);
    // Yields per element are optional. If they are missing, a zero array keeps the pointer usable
    // and the 0 flag sends the kernel to the material yields instead.
    const bool given = r.element_phi_f.data != nullptr;
    const vorn::core::SifFinalizeArrays arrays{r.n_bands,
                                         r.n_selected_bands,
                                         r.absorbed_top.data,
                                         r.absorbed_bottom.data,
                                         r.material_ids.data,
                                         r.material_phi_f.data,
                                         r.selected_band_indices.data,
                                         given ? r.element_phi_f.data : zeros.data(),
                                         given ? 1 : 0,
                                         result.phi_f.data(),
                                         result.absorbed_top.data(),
                                         result.absorbed_bottom.data()};
    for (std::int64_t i = 0; i < r.n_elements; ++i) vorn::core::finalize_sif_element(arrays, i);
    return result;
}

TEST(OptixSifKernels, FinalisationReproducesTheCpuProcess) {
    vorn::embree::EmbreeSceneManager cpu;
    process_test::SifFinalizeFixture f;
    for (const bool per_element : {false, true}) {
        // The first pass uses the material yields. The view set here stays in the request after
        // the loop, which is why it is cleared again before the last check.
        if (per_element) f.r.element_phi_f = make_process_view(f.element_phi_f);
        const vorn::SifFinalizeResult optix = run_sif_finalize_kernel(f.r);
        const vorn::SifFinalizeResult reference = vorn::embree::finalize_sif_process(cpu, f.r);
        // Finalisation is compared without a tolerance, unlike the solvers above.
        EXPECT_EQ(optix.phi_f, reference.phi_f);
        EXPECT_EQ(optix.absorbed_top, reference.absorbed_top);
        EXPECT_EQ(optix.absorbed_bottom, reference.absorbed_bottom);
    }
    // Material yields, 0 without a material; the selected bands 1 and 3 of each element.
    f.r.element_phi_f = {};
    const vorn::SifFinalizeResult optix = run_sif_finalize_kernel(f.r);
    // The middle element has no material, so its yield is 0 and its id must not be used to index
    // the material table.
    EXPECT_EQ(optix.phi_f, (std::vector<float>{0.05f, 0.0f, 0.02f}));
    EXPECT_EQ(optix.absorbed_top, (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

// The assembly's four kernels in launch order over host arrays; additions are sequential here.
struct HostAdd {
    // The accumulation takes its adder as a parameter, so the device can add in its own way. On
    // one host thread a plain addition is enough and no update can be lost.
    void value(float* entry, float v) const { *entry += v; }
    void count(std::uint32_t* entry) const { ++*entry; }
};

// Runs accumulation first and then the three finalisations. The result vectors hold raw sums until
// their own finalisation replaces them in place, so the order of the loops below is part of the
// algorithm.
vorn::SifSourceAssemblyResult run_sif_assembly_kernels(const vorn::SifSourceAssemblyRequest& r) {
    const ox::SifAssemblyExtents e = ox::sif_assembly_extents(r);
    vorn::SifSourceAssemblyResult result;
    // The fields and counts must start at zero because the accumulation only adds to them.
    result.spatial_field.assign(e.spatial, 0.0f);
    result.orientation_field.assign(e.orientation, 0.0f);
    result.joint_field.assign(e.joint, 0.0f);
    result.direct_joint_field.assign(e.joint, 0.0f);
    result.spatial_counts.assign(e.spatial_cells, 0);
    result.orientation_counts.assign(e.orientation_cells, 0);
    result.joint_counts.assign(e.joint_cells, 0);
    // Totals and instance counts are working arrays: accumulation fills them, finalisation reads
    // them, and they are not part of the result.
    std::vector<float> totals(e.totals, 0.0f), direct_totals(e.totals, 0.0f);
    std::vector<std::uint32_t> instance_counts(static_cast<std::size_t>(r.n_instances), 0);
    // Positional again: counts and bin numbers come first, then the input arrays in the order of
    // the struct's members.
    const vorn::core::SifAssemblyArrays request{r.n_instances,
                                                 r.n_samples,
                                                 r.n_bands,
                                                 r.cell_stride,
                                                 r.theta_bins,
                                                 r.phi_bins,
                                                 static_cast<std::int32_t>(e.orientation_bins),
                                                 r.positions.data,
                                                 r.normals.data,
                                                 r.instance_ids.data,
                                                 r.grid_dims.data,
                                                 r.source_band_major.data,
                                                 r.direct_source_band_major.data,
                                                 r.bounds_min.data,
                                                 r.bounds_max.data};
    // These pointers refer straight into the result vectors, so the vectors may not be resized
    // from here on.
    const vorn::core::SifAssemblySums<float> sums{result.spatial_field.data(),  result.orientation_field.data(),
                                     result.joint_field.data(),    result.direct_joint_field.data(),
                                     totals.data(),                direct_totals.data(),
                                     result.spatial_counts.data(), result.orientation_counts.data(),
                                     result.joint_counts.data(),   instance_counts.data()};
    HostAdd add;
    for (std::int64_t i = 0; i < r.n_samples; ++i) {
        const vorn::core::SifElementBin bin = vorn::core::sif_element_bin(request, i);
        // A negative cell marks a sample that belongs to no cell of its instance's grid. It must
        // be skipped before the accumulation, where the cell serves as an index.
        if (bin.cell < 0) continue;
        vorn::core::accumulate_sif_element(request, vorn::core::sif_instance_sums(sums, request, request.instance_ids[i]),
                                           bin, i, add);
    }
    // Input and output are the same array. That works because each entry is computed from its own
    // sum together with totals and counts, which this loop does not change.
    for (std::uint64_t j = 0; j < e.spatial; ++j)
        vorn::core::finalize_sif_entry(static_cast<std::int64_t>(j), r.cell_stride, r.n_bands,
                                       result.spatial_field.data(), result.spatial_field.data(), totals.data(),
                                       result.spatial_counts.data(), instance_counts.data());
    for (std::uint64_t j = 0; j < e.orientation; ++j)
        vorn::core::finalize_sif_entry(static_cast<std::int64_t>(j), request.orientation_bins, r.n_bands,
                                       result.orientation_field.data(), result.orientation_field.data(), totals.data(),
                                       result.orientation_counts.data(), instance_counts.data());
    // Has to come last: it reads the spatial and orientation fields, and these must already be
    // finalised and no longer raw sums. It also replaces the joint and the direct joint field in
    // the same call.
    for (std::uint64_t j = 0; j < e.joint; ++j)
        vorn::core::finalize_sif_joint_entry(request, static_cast<std::int64_t>(j), result.joint_field.data(),
                                             result.direct_joint_field.data(), result.joint_field.data(),
                                             result.direct_joint_field.data(), result.spatial_field.data(),
                                             result.orientation_field.data(), totals.data(), direct_totals.data(),
                                             result.joint_counts.data(), instance_counts.data());
    return result;
}

void expect_assembly_close(const vorn::SifSourceAssemblyResult& a, const vorn::SifSourceAssemblyResult& b) {
    // Counts are integers and must match exactly, so one sample landing in a different cell is an
    // error even if the fields stay within tolerance.
    EXPECT_EQ(a.spatial_counts, b.spatial_counts);
    EXPECT_EQ(a.orientation_counts, b.orientation_counts);
    EXPECT_EQ(a.joint_counts, b.joint_counts);
    expect_close(a.spatial_field, b.spatial_field, 1, "spatial_field");
    expect_close(a.orientation_field, b.orientation_field, 1, "orientation_field");
    expect_close(a.joint_field, b.joint_field, 1, "joint_field");
    expect_close(a.direct_joint_field, b.direct_joint_field, 1, "direct_joint_field");
}

// Three instances of 3 x 2 x 2 grids (stride 14), 400 samples: points inside, on cell edges, on the
// upper faces, within and beyond the 2^-20 margin below the box, and zero or downward normals.
struct SifAssemblyTable {
    // The boxes are 3 x 2 x 2, 2 x 2 x 2 and 3 x 4 x 1 in size, and the last two do not start at
    // the origin, so both the offset and the scaling to cells are exercised.
    std::vector<float> positions, normals, source, direct, bounds_min{0, 0, 0, -1, -1, -1, 2, 0, 5},
        bounds_max{3, 2, 2, 1, 1, 1, 5, 4, 6};
    std::vector<std::int32_t> instance_ids, grid_dims{3, 2, 2, 3, 2, 2, 3, 2, 2};
    vorn::SifSourceAssemblyRequest r;

    SifAssemblyTable() {
        std::mt19937 gen(13);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const std::int32_t n = 400, bands = 3;
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t k = i % 3;
            instance_ids.push_back(k);
            for (int a = 0; a < 3; ++a) {
                const float lo = bounds_min[3 * k + a], hi = bounds_max[3 * k + a];
                const float extent = hi - lo;
                float p = lo + extent * u(gen);
                // The factor is 0, 0.5, 1 or 1.5 of the extent. Sample 22 lies on the upper face,
                // whereas sample 11 has the factor 1.5, which puts its x at 2 + 4.5 = 6.5, outside
                // the box that ends at 5.
                if (i % 11 == 0) p = lo + extent * static_cast<float>(i % 4) / 2.0f;  // edges and the upper face
                // Moves only x below the box and replaces the value chosen before. Even samples go
                // down by 1e-7 of the extent, less than 2^-20 (about 9.5e-7); odd ones by 1e-3, as
                // sample 17, whose x becomes 1.997 for a box starting at 2.
                if (i % 17 == 0 && a == 0) p = lo - extent * (i % 2 == 0 ? 1e-7f : 1e-3f);
                positions.push_back(p);
            }
            // Elements of a braced list are evaluated from left to right, so the three draws have
            // a fixed order; as function arguments they would not.
            float normal[3] = {u(gen) - 0.5f, u(gen) - 0.5f, u(gen)};
            if (i % 13 == 0) normal[2] = -normal[2];
            if (i % 23 == 0) normal[2] = 0.0f;
            // The later conditions win: sample 0 meets all three and ends with the zero normal,
            // which has no direction to bin.
            if (i % 29 == 0) normal[0] = normal[1] = normal[2] = 0.0f;
            normals.insert(normals.end(), normal, normal + 3);
        }
        // The band is the outer loop, so band b of sample i is stored at b * 400 + i, as the
        // band-major arrays require.
        for (std::int32_t b = 0; b < bands; ++b) {
            for (std::int32_t i = 0; i < n; ++i) {
                source.push_back(5 * u(gen));
                direct.push_back(source.back() * u(gen));
            }
        }
        r.n_instances = 3;
        r.n_samples = n;
        r.n_bands = bands;
        // Deliberately larger than the 12 cells of a grid, so code that uses the cell count where
        // the stride belongs would mix up the instances.
        r.cell_stride = 14;
        r.theta_bins = 3;
        r.phi_bins = 6;
        r.positions = make_process_view(positions);
        r.normals = make_process_view(normals);
        r.instance_ids = make_process_view(instance_ids);
        r.grid_dims = make_process_view(grid_dims);
        r.source_band_major = make_process_view(source);
        r.direct_source_band_major = make_process_view(direct);
        r.bounds_min = make_process_view(bounds_min);
        r.bounds_max = make_process_view(bounds_max);
    }
    // Not copyable for the same reason as PhysiologyTable: the views in `r` would refer to another
    // object's vectors.
    SifAssemblyTable(const SifAssemblyTable&) = delete;
};

TEST_F(LeafKernels, SifAssemblyKernelsReproduceTheCpuAndVulkanBinning) {
    {
        process_test::SifAssemblyFixture f;
        const vorn::SifSourceAssemblyResult optix = run_sif_assembly_kernels(f.r);
        expect_assembly_close(optix, vorn::embree::assemble_sif_source(cpu_, f.r));
        // Instance 1 receives no sample: every one of its values is 0.
        const std::size_t per_instance = 3 * 2;  // stride x bands
        // Instance 1 owns entries 6 to 11. Its totals and counts are zero, so this also checks
        // that finalisation does not turn an empty instance into NaN.
        for (std::size_t j = per_instance; j < 2 * per_instance; ++j) EXPECT_EQ(optix.spatial_field[j], 0.0f);
    }
    SifAssemblyTable t;
    const vorn::SifSourceAssemblyResult optix = run_sif_assembly_kernels(t.r);
    expect_assembly_close(optix, vorn::embree::assemble_sif_source(cpu_, t.r));
    vorn::SifSourceAssemblyResult vulkan;
    vk::assemble_sif_source(*scene_, vulkan, t.r);
    expect_assembly_close(optix, vulkan);
    // Cells beyond the 12 of each grid (stride 14) receive nothing.
    for (std::size_t k = 0; k < 3; ++k) {
        // For instance 1 these are entries 26 and 27, the padding between its last cell and the
        // start of instance 2.
        EXPECT_EQ(optix.spatial_counts[14 * k + 12], 0u);
        EXPECT_EQ(optix.spatial_counts[14 * k + 13], 0u);
    }
}

TEST(OptixSifKernels, NormalsFoldIntoTheUpperHemisphere) {
    process_test::SifAssemblyFixture f;
    f.normals = {0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    f.positions = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 2.0f, 0.5f, 0.5f, 0.0f, 0.5f, 0.5f};
    // The literal 8 stands where the assembly helper passes e.orientation_bins, so it has to
    // change together with the fixture's theta and phi bins.
    const vorn::core::SifAssemblyArrays request{f.r.n_instances, f.r.n_samples, f.r.n_bands,     f.r.cell_stride,
                                                 f.r.theta_bins,  f.r.phi_bins,  8,               f.positions.data(),
                                                 f.normals.data(), f.instance_ids.data(), f.grid_dims.data(),
                                                 f.source.data(), f.direct.data(), f.bounds_min.data(),
                                                 f.bounds_max.data()};
    // (0, 0, 1): theta bin 0, phi bin 0; (0, 0, -1) negated to (-0, -0, 1): atan2 gives -pi, + 2 pi = pi,
    // phi bin trunc(4 / 2) = 2. A point on the interior edge x = 1 and one on the upper face x = 2 fall
    // into cell 1; one on the lower face into cell 0.
    const vorn::core::SifElementBin expected[5] = {{0, 0}, {0, 2}, {1, 0}, {1, 0}, {0, 0}};
    for (std::int64_t i = 0; i < 5; ++i) {
        const vorn::core::SifElementBin b = vorn::core::sif_element_bin(request, i);
        EXPECT_EQ(b.cell, expected[i].cell) << i;
        EXPECT_EQ(b.bin, expected[i].bin) << i;
    }
}

// ---------------------------------------------------------------------------------------------------
// the launchers on a machine without a device

class LaunchersWithoutDevice : public testing::Test {
protected:
    // Skipping inside SetUp also keeps the test body from running. On a machine with a device the
    // allocations would succeed and the expected failures would not occur.
    void SetUp() override {
        const auto cause = vorn_test::absent_device_cause();
        if (!cause) GTEST_SKIP() << "this machine has a CUDA device";
        cause_ = *cause;
    }
    // An allocation failure reads as the label of the failing call followed by the reason the
    // device is absent, so the tests can tell which launcher failed.
    std::string failure(const char* label) const { return std::string(label) + ": " + cause_; }

    std::string cause_;
};

// Most launchers are called twice: a bad request must give its validation message, and a corrected
// one must get as far as the first allocation. The bad request would also fail at the allocation,
// so its message proves that validation comes first.
TEST_F(LaunchersWithoutDevice, RequestsAreCheckedBeforeTheFirstAllocation) {
    vorn::PhysiologyResult physiology;
    process_test::PhysiologyFixture p;
    p.r.tolerance = 0;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::solve_physiology_on_device(physiology, p.r); }),
              "tolerance must be finite and positive");
    p.r.tolerance = 1e-4f;
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::solve_physiology_on_device(physiology, p.r); }),
              failure("cudaMalloc"));
    // The workspace allocates in its constructor, so the failure already appears when it is
    // created and no request is needed.
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::PhysiologyWorkspace(2, 4); }), failure("cudaMalloc"));

    vorn::PhotosynthesisStaticResult photosynthesis;
    process_test::StaticFixture s;
    s.r.n_materials = 0;
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { ox::execute_photosynthesis_process_static_on_device(photosynthesis, s.r); }),
              "photosynthesis n_materials must be positive");
    s.r.n_materials = 3;
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { ox::execute_photosynthesis_process_static_on_device(photosynthesis, s.r); }),
              failure("cudaMalloc"));

    vorn::SifFinalizeResult finalized;
    process_test::SifFinalizeFixture f;
    // The indices are cleared along with the count so that the two agree and the count itself is
    // what gets refused.
    f.r.n_selected_bands = 0;
    f.r.selected_band_indices = {};
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::finalize_sif_process_on_device(finalized, f.r); }),
              "SIF selected-band count must be in [1, n_bands]");
    process_test::SifFinalizeFixture good;
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::finalize_sif_process_on_device(finalized, good.r); }),
              failure("cudaMalloc(SIF)"));

    vorn::SifSourceAssemblyResult assembled;
    process_test::SifAssemblyFixture a;
    // Written through the fixture's own vector, which the request refers to, so the request needs
    // no rebuilding; the same holds for the correction below.
    a.grid_dims[0] = 4;  // 4 x 1 x 1 cells exceed the stride of 3
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::assemble_sif_source_on_device(assembled, a.r); }),
              "SIF grid_dims must be positive and fit cell_stride");
    a.grid_dims[0] = 2;
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::assemble_sif_source_on_device(assembled, a.r); }),
              failure("cudaMalloc SIF"));
    EXPECT_TRUE(assembled.spatial_field.empty());  // nothing filled on failure

    process_test::EnergyFixture e;
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::FixedEnergyDevice device(e.r); }), failure("cudaMalloc"));
}

// The coupled executors refuse a scene of another primitive count or an unbuilt one before touching
// it, and a device failure after the emissivities went in leaves the overrides as they were.
TEST_F(LaunchersWithoutDevice, CoupledExecutorsLeaveTheSceneAsTheyFoundIt) {
    int traced = 0;
    // Counts its calls and returns empty radiation. It is never expected to run, and the counter
    // is checked at the end.
    const ox::EnergyBalanceTracer tracer = [&](const vorn::backend::EnergyBalanceTransportPass&) {
        ++traced;
        return ox::TracedRadiation{};
    };
    // Builds one mesh that repeats the same triangle and places it once, so the scene has exactly
    // the requested number of primitives. The emissivity override of 0.5 is the state that must be
    // found again afterwards.
    const auto scene_of = [](std::int32_t primitives) {
        auto scene = std::make_unique<vorn::backend::SceneDescription>(vorn::kOptixSceneRules);
        scene->add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {},
                        std::vector<std::array<std::int32_t, 3>>(static_cast<std::size_t>(primitives), {0, 1, 2}), 0);
        scene->add_instance(0, 0, 0, 0, 1);
        scene->set_primitive_emissivities(std::vector<float>(static_cast<std::size_t>(primitives), 0.5f));
        return scene;
    };
    process_test::EnergyFixture e;
    process_test::DynamicFixture d;
    vorn::EnergyBalanceProcessResult energy;
    vorn::PhotosynthesisDynamicResult dynamic;
    // The table below stores references to these function objects, so they are named variables
    // that live as long as the table.
    const std::function<void(vorn::backend::SceneDescription&, bool)> energy_call = [&](auto& scene, bool built) {
        ox::execute_energy_balance_process(tracer, scene, built, energy, e.r);
    };
    const std::function<void(vorn::backend::SceneDescription&, bool)> dynamic_call = [&](auto& scene, bool built) {
        ox::execute_photosynthesis_process_dynamic(tracer, scene, built, dynamic, d.r);
    };
    const struct {
        const std::function<void(vorn::backend::SceneDescription&, bool)>& call;
        // The number of elements the fixture's request holds. The loop builds one scene with one
        // primitive more, which yields the 3 and 4 in the messages, and one that matches.
        std::int32_t n_elements;
        std::string count_message;
    } processes[] = {
        {energy_call, 2,
         "energy balance element count must match the scene: \"primitive_material_ids\" holds 2 elements, the scene "
         "has 3 primitives (one element per triangle of every instance, the ground's included)"},
        {dynamic_call, 3,
         "dynamic photosynthesis element count must match the scene: \"active\" (and every element array) holds 3 "
         "elements, the scene has 4 primitives (one element per triangle of every instance, the ground's included)"},
    };
    for (const auto& p : processes) {
        auto other = scene_of(p.n_elements + 1);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { p.call(*other, true); }), p.count_message);
        auto scene = scene_of(p.n_elements);
        // The count now matches, so the unbuilt state is what remains to be refused. `built` is an
        // argument of the call, and the description itself is the same in both calls.
        EXPECT_EQ(message_of<std::runtime_error>([&] { p.call(*scene, false); }),
                  "Scene not built. Call scene.build() first.");
        // Passes both checks and fails at the device. By then the executor has replaced the
        // emissivities with the request's, so finding 0.5 again below shows that they were put
        // back while the exception passed through.
        EXPECT_EQ(message_of<std::runtime_error>([&] { p.call(*scene, true); }), failure("cudaMalloc"));
        EXPECT_EQ(scene->primitive_emissivities(), std::vector<float>(static_cast<std::size_t>(p.n_elements), 0.5f));
        // The scene had no temperatures before the call and must have none afterwards; an array of
        // defaults would count as a change.
        EXPECT_TRUE(scene->primitive_temperatures().empty());
    }
    // Refusals and allocation failures must come before the first trace, for both executors and
    // all scenes above.
    EXPECT_EQ(traced, 0);
}

}  // namespace
