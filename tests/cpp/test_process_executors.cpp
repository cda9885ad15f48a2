// CPU plant-process executors that need no ray tracing: the physiology solver, static
// photosynthesis, SIF finalisation and SIF source assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/grid_binning.h"
#include "core/leaf_physiology.h"
#include "embree/process_physiology.h"
#include "embree/process_sif.h"
#include "embree/embree_scene_manager.h"
#include "test_process_fixtures.h"

namespace {

namespace phys = vorn::physiology;
using process_test::PhysiologyFixture;
using process_test::SifAssemblyFixture;
using process_test::SifFinalizeFixture;
using process_test::StaticFixture;

// The checks are EXPECT, not ASSERT, so a wrong tag is reported and the caller's value checks
// still run.
void expect_identity(const vorn::ExecutionIdentity& id, vorn::NativeWorkflow workflow, const char* executor) {
    EXPECT_EQ(id.backend, vorn::NativeBackend::embree);
    EXPECT_EQ(id.workflow, workflow);
    EXPECT_EQ(id.executor, executor);
    EXPECT_TRUE(id.native);
}

// Builds the reference input for element i by positional initialisation, so the order must follow
// the fields of LeafPhotosynthesisInput. APAR is stored element by element, two bands each:
// element 0 gets 100 + 50 = 150, element 1 gets 0. The iteration cap and tolerance are read back
// from the request, so the reference iterates under the same limits as the solver.
phys::LeafPhotosynthesisInput leaf_of(const PhysiologyFixture& f, std::size_t i) {
    return {f.apar[2 * i] + f.apar[2 * i + 1], f.temperature[i], f.co2[i], f.rh[i], f.vcmax[i], f.jmax[i], f.rd[i],
            f.slope[i], f.intercept[i], f.qy[i], f.r.max_iterations, f.r.tolerance};
}

// Also positional, in the field order of LeafMicroclimate. The fixture arrays are all float, so
// two swapped entries would still compile and would surface only as wrong reference values.
phys::LeafMicroclimate climate_of(const PhysiologyFixture& f, std::size_t i) {
    return {f.sw[i],   f.lw[i],         f.air[i],        f.ea[i],    f.pressure[i],
            f.wind[i], f.emissivity[i], f.sidedness[i], f.width[i], f.stomata[i]};
}

// GoogleTest constructs a new object of this class for each test, so no test sees scene state left
// by another. The scene gets no mesh and no build here: the executors under test must run without
// geometry.
class CpuProcesses : public testing::Test {
protected:
    vorn::embree::EmbreeSceneManager scene;
};

// The comparisons are exact, so the executor must give bit for bit what the core leaf function
// gives for the summed bands. Handing over one band, or the bands in separate solves, would change
// the input from 150 and fail.
TEST_F(CpuProcesses, PhysiologySolverSumsBandsPerElement) {
    PhysiologyFixture in;
    const vorn::PhysiologyResult result = vorn::embree::solve_physiology(scene, in.r);
    expect_identity(result.identity, vorn::NativeWorkflow::physiology_solver, "embree.cpu.physiology_solver");
    ASSERT_EQ(result.an.size(), 2u);
    // make_dynamic() was not called, so the request carries no energy balance and the heat outputs
    // must stay empty rather than be filled with zeros.
    EXPECT_TRUE(result.temperature.empty());
    EXPECT_TRUE(result.latent_heat.empty());
    for (std::size_t i = 0; i < 2; ++i) {
        const phys::LeafPhotosynthesisOutput p = phys::solve_photosynthesis(leaf_of(in, i));
        EXPECT_EQ(result.an[i], p.an);
        EXPECT_EQ(result.gs[i], p.gs);
        EXPECT_EQ(result.ci[i], p.ci);
        EXPECT_EQ(result.phi_f[i], p.phi_f);
        EXPECT_EQ(result.converged[i], p.converged);
    }
    EXPECT_EQ(result.phi_f[1], 0.0f);  // quantum yield 0
}

// Runs the energy balance in both modes. With solve_leaf_temperature the reference is the coupled
// solve, which finds the temperature; without it the fluxes are evaluated at the temperature that
// was passed in.
TEST_F(CpuProcesses, PhysiologySolverWithEnergyBalance) {
    for (const bool solve : {true, false}) {
        // A new fixture for each pass keeps the second mode from inheriting request state set by
        // the first.
        PhysiologyFixture in;
        in.make_dynamic();
        in.r.solve_leaf_temperature = solve;
        const vorn::PhysiologyResult result = vorn::embree::solve_physiology(scene, in.r);
        ASSERT_EQ(result.temperature.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            phys::LeafPhotosynthesisInput leaf = leaf_of(in, i);
            const phys::LeafPhysiologyOutput o = solve ? phys::solve_coupled_leaf_physiology(leaf, climate_of(in, i))
                                                       : phys::evaluate_leaf_fluxes(leaf, climate_of(in, i));
            SCOPED_TRACE(i);
            EXPECT_EQ(result.temperature[i], o.temperature);
            EXPECT_EQ(result.an[i], o.an);
            EXPECT_EQ(result.net_radiation[i], o.net_radiation);
            EXPECT_EQ(result.sensible_heat[i], o.sensible_heat);
            EXPECT_EQ(result.latent_heat[i], o.latent_heat);
            EXPECT_EQ(result.converged[i], o.converged);
            // With the temperature held, the output must be the input value unchanged, not one
            // recomputed through rounding.
            if (!solve) {
                EXPECT_EQ(result.temperature[i], in.temperature[i]);
            }
        }
        // Guards against a solve that returns its starting value: element 0 starts at 298.15 with
        // air at 295 and has to move.
        if (solve) {
            EXPECT_NE(result.temperature[0], in.temperature[0]);
        }
    }
}

// Covers two kinds of refusal: a single bad value in an otherwise valid request, whose message
// must name the field, index, value and range, and default-constructed requests without any data.
TEST_F(CpuProcesses, ExecutorsValidateTheirRequests) {
    PhysiologyFixture in;
    // Writes through the vector; the request's view reads the same storage, so nothing has to be
    // bound again.
    in.rh[1] = 2;
    try {
        vorn::embree::solve_physiology(scene, in.r);
        // Reached when the solver accepts the request. Only std::invalid_argument is caught below,
        // so an exception of another type escapes and fails the test as well.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "physiology input is outside its physical domain: relative_humidity[1] = 2 (allowed [0, 1])");
    }
    EXPECT_THROW(vorn::embree::execute_photosynthesis_process_static(scene, vorn::PhotosynthesisStaticRequest{}),
                 std::invalid_argument);
    EXPECT_THROW(vorn::embree::finalize_sif_process(scene, vorn::SifFinalizeRequest{}), std::invalid_argument);
    EXPECT_THROW(vorn::embree::assemble_sif_source(scene, vorn::SifSourceAssemblyRequest{}), std::invalid_argument);
}

// Checks the four combinations of the fixture: elements 0 and 3 against the core element function,
// elements 1 and 2 against the zero outputs of an element without photosynthesis.
TEST_F(CpuProcesses, StaticPhotosynthesisPerMaterial) {
    StaticFixture f;
    const vorn::PhotosynthesisStaticResult result = vorn::embree::execute_photosynthesis_process_static(scene, f.r);
    expect_identity(result.identity, vorn::NativeWorkflow::photosynthesis_process_static,
                    "embree.cpu.photosynthesis_process_static");
    ASSERT_EQ(result.an.size(), 4u);
    for (const std::size_t i : {0u, 3u}) {  // elements with an active material
        // Element data is indexed by i and leaf parameters by material m. The two differ for
        // element 3, whose material is 2, so mixing up the indices reads other values.
        const auto m = static_cast<std::size_t>(f.ids[i]);
        // Each band pointer starts at the element's own row, 2 * i, and the leading 2 is the band
        // count. The closing 400, 0.7, 100 and 1e-4 repeat the scalars that StaticFixture puts
        // into its request; a change there must be made here too.
        const phys::PhotosynthesisElementOutputs o = phys::evaluate_static_photosynthesis_element(
            2, &f.top[2 * i], &f.bottom[2 * i], &f.direct[2 * i], f.wavelengths.data(), f.sunlit[i], f.t_sun[i],
            f.t_shade[i], true, f.fluorescent[m] != 0, {f.vcmax[m], f.jmax[m], f.rd[m], f.slope[m], f.intercept[m], f.qy[m]},
            400, 0.7f, 100, 1e-4f);
        EXPECT_EQ(result.an[i], o.an);
        EXPECT_EQ(result.gs[i], o.gs);
        EXPECT_EQ(result.phi_f[i], o.phi_f);
        EXPECT_EQ(result.apar_sunlit[i], o.apar_sunlit);
        EXPECT_EQ(result.an_shaded[i], o.an_shaded);
        EXPECT_EQ(result.active_mask[i], 1);
        EXPECT_EQ(result.converged[i], 1);
    }
    // Element 0 absorbs 100 on top and 20 below in the first band, so the APAR expected further
    // down is 120 * 550e-9 / 0.11962656 * 1e6, about 551.7. The 500 of the second band must not
    // enter it.
    EXPECT_GT(result.phi_f[0], 0.0f);
    EXPECT_EQ(result.phi_f[3], 0.0f);  // active but not fluorescent
    // Only the 550 nm band is PAR.
    EXPECT_NEAR(result.apar[0], 120 * 550e-9 / 0.11962656 * 1e6, 1e-2);
    for (const std::size_t i : {1u, 2u}) {  // no material, inactive material
        EXPECT_EQ(result.active_mask[i], 0);
        EXPECT_EQ(result.converged[i], 0);
        EXPECT_EQ(result.an[i], 0.0f);
        EXPECT_EQ(result.phi_f[i], 0.0f);
        EXPECT_EQ(result.apar[i], 0.0f);
        EXPECT_EQ(result.apar_sunlit[i], 0.0f);
        // Temperature is still reported for these elements as the mix weighted by sunlit fraction:
        // element 1 with fraction 0 gives 296, element 2 with 0.5 gives (296 + 300) / 2 = 298.
        EXPECT_FLOAT_EQ(result.temperature[i], (1 - f.sunlit[i]) * f.t_shade[i] + f.sunlit[i] * f.t_sun[i]);
        EXPECT_EQ(result.sunlit_fraction[i], f.sunlit[i]);
    }
}

TEST_F(CpuProcesses, SifFinalizationSelectsBandsAndYields) {
    SifFinalizeFixture f;
    vorn::SifFinalizeResult result = vorn::embree::finalize_sif_process(scene, f.r);
    expect_identity(result.identity, vorn::NativeWorkflow::sif_process_finalization,
                    "embree.cpu.sif_process_finalization");
    // The ids {1, -1, 0} look up {0.02, 0.05}, giving 0.05, nothing and 0.02.
    EXPECT_EQ(result.phi_f, (std::vector<float>{0.05f, 0, 0.02f}));  // material -1 yields 0
    // Bands 1 and 3 of each row of four are kept, element by element: element 0 has {1, 2, 3, 4}
    // on top and keeps 2 and 4.
    EXPECT_EQ(result.absorbed_top, (std::vector<float>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(result.absorbed_bottom, (std::vector<float>{10, 30, 50, 70, 90, 110}));

    // A per-element yield view takes precedence over the material table. Element 1, which has no
    // material, then gets its own 0.2 instead of 0.
    f.r.element_phi_f = vorn::make_process_view(f.element_phi_f);
    result = vorn::embree::finalize_sif_process(scene, f.r);
    EXPECT_EQ(result.phi_f, f.element_phi_f);
}

// Four cells over an extent of 2 are 0.5 wide. Positions slightly outside are still binned: an
// overshoot of 2^-21 of the extent goes to the nearest end cell, while 2^-19 is refused with -1.
TEST(GridCellIndex, EdgesAndSlack) {
    EXPECT_EQ(vorn::core::grid_cell_index(0.0f, 2.0f, 4), 0);
    EXPECT_EQ(vorn::core::grid_cell_index(0.5f, 2.0f, 4), 1);  // on an edge: the cell above it
    EXPECT_EQ(vorn::core::grid_cell_index(2.0f, 2.0f, 4), 3);  // the upper face: the last cell
    EXPECT_EQ(vorn::core::grid_cell_index(2.0f + 2.0f * 0x1p-21f, 2.0f, 4), 3);
    EXPECT_EQ(vorn::core::grid_cell_index(-2.0f * 0x1p-21f, 2.0f, 4), 0);
    EXPECT_EQ(vorn::core::grid_cell_index(2.0f + 2.0f * 0x1p-19f, 2.0f, 4), -1);
    EXPECT_EQ(vorn::core::grid_cell_index(-0.01f, 2.0f, 4), -1);
    // NaN compares false with everything and converting it to an integer is undefined, so it needs
    // an explicit refusal; so do a zero extent and a zero cell count.
    EXPECT_EQ(vorn::core::grid_cell_index(std::numeric_limits<float>::quiet_NaN(), 2.0f, 4), -1);
    EXPECT_EQ(vorn::core::grid_cell_index(1.0f, 0.0f, 4), -1);
    EXPECT_EQ(vorn::core::grid_cell_index(1.0f, 2.0f, 0), -1);
    // The edge 0.9 / 3 divided back by 0.9 and times 3 truncates to 0 in single precision; the edge
    // still belongs to cell 1.
    const float edge = 0.9f / 3.0f;
    EXPECT_EQ(static_cast<int>(edge / 0.9f * 3.0f), 0);
    EXPECT_EQ(vorn::core::grid_cell_index(edge, 0.9f, 3), 1);
}

TEST_F(CpuProcesses, SifSourceAssemblyBinsAndFillsEmptyBins) {
    SifAssemblyFixture fixture;
    const vorn::SifSourceAssemblyResult f = vorn::embree::assemble_sif_source(scene, fixture.r);
    expect_identity(f.identity, vorn::NativeWorkflow::sif_source_assembly, "embree.cpu.sif_source_assembly");
    // C is the cell stride, not the cell count of a grid: instance 1 has one cell but still
    // occupies three slots. O is 2 zenith times 4 azimuth bins.
    constexpr std::size_t C = 3, O = 8, B = 2;
    ASSERT_EQ(f.spatial_field.size(), 2 * C * B);
    ASSERT_EQ(f.orientation_field.size(), 2 * O * B);
    ASSERT_EQ(f.joint_field.size(), 2 * C * O * B);
    ASSERT_EQ(f.direct_joint_field.size(), 2 * C * O * B);
    ASSERT_EQ(f.joint_counts.size(), 2 * C * O);

    // Outputs keep the band as the fastest index although the sources come in band-major. Instance
    // 0, cell 1, band 1 is read at (0 * 3 + 1) * 2 + 1 = 3.
    auto spatial = [&](std::size_t u, std::size_t c, std::size_t b) { return f.spatial_field[(u * C + c) * B + b]; };
    auto orient = [&](std::size_t u, std::size_t o, std::size_t b) { return f.orientation_field[(u * O + o) * B + b]; };
    auto joint = [&](std::size_t u, std::size_t c, std::size_t o, std::size_t b) {
        return f.joint_field[((u * C + c) * O + o) * B + b];
    };
    auto direct_joint = [&](std::size_t u, std::size_t c, std::size_t o, std::size_t b) {
        return f.direct_joint_field[((u * C + c) * O + o) * B + b];
    };

    // Three binned samples: instance means (3, 4), direct means (4/3, 2).
    EXPECT_EQ(f.spatial_counts, (std::vector<std::uint32_t>{2, 1, 0, 0, 0, 0}));
    // An orientation bin is zenith bin * 4 + azimuth bin: the tilted pair falls in 0 * 4 + 2 = 2
    // and the horizontal normal in 1 * 4 + 0 = 4.
    EXPECT_EQ(f.orientation_counts,
              (std::vector<std::uint32_t>{0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(f.joint_counts[0 * O + 2], 2u);  // a normal and its negation share the bin
    EXPECT_EQ(f.joint_counts[1 * O + 4], 1u);
    // Three of the five samples count. The one outside the box and the one with a zero normal are
    // dropped, and their source of 100 would shift every mean if they were not.
    std::uint32_t joint_total = 0;
    for (const std::uint32_t c : f.joint_counts) joint_total += c;
    EXPECT_EQ(joint_total, 3u);

    // Cell 0 averages samples 0 and 1: (1 + 3) / 2 in band 0 and (2 + 2) / 2 in band 1. Cell 1
    // holds sample 2 alone.
    EXPECT_FLOAT_EQ(spatial(0, 0, 0), 2);
    EXPECT_FLOAT_EQ(spatial(0, 0, 1), 2);
    EXPECT_FLOAT_EQ(spatial(0, 1, 0), 5);
    EXPECT_FLOAT_EQ(spatial(0, 1, 1), 8);
    EXPECT_FLOAT_EQ(spatial(0, 2, 0), 3);  // the spare cell takes the instance mean
    EXPECT_FLOAT_EQ(spatial(0, 2, 1), 4);
    EXPECT_FLOAT_EQ(orient(0, 2, 0), 2);
    EXPECT_FLOAT_EQ(orient(0, 4, 1), 8);
    EXPECT_FLOAT_EQ(orient(0, 7, 0), 3);  // an empty bin: the mean
    EXPECT_FLOAT_EQ(orient(0, 7, 1), 4);

    EXPECT_FLOAT_EQ(joint(0, 0, 2, 0), 2);
    EXPECT_FLOAT_EQ(direct_joint(0, 0, 2, 0), 1);
    EXPECT_FLOAT_EQ(direct_joint(0, 0, 2, 1), 1);
    EXPECT_FLOAT_EQ(joint(0, 1, 4, 1), 8);
    EXPECT_FLOAT_EQ(direct_joint(0, 1, 4, 1), 4);
    // Empty pairs: max(0, orientation + spatial - mean), and the mean direct source.
    EXPECT_FLOAT_EQ(joint(0, 0, 4, 0), 5 + 2 - 3);
    EXPECT_FLOAT_EQ(joint(0, 0, 4, 1), 8 + 2 - 4);
    EXPECT_FLOAT_EQ(joint(0, 1, 2, 1), 2 + 8 - 4);
    // Neither the cell nor the bin has a sample, so both terms are the mean and the formula gives
    // 3 + 3 - 3 = 3.
    EXPECT_FLOAT_EQ(joint(0, 2, 0, 0), 3);
    EXPECT_FLOAT_EQ(direct_joint(0, 0, 4, 0), 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(direct_joint(0, 2, 7, 1), 2);

    // The instance without samples is zero everywhere.
    for (std::size_t c = 0; c < C; ++c) {
        // This instance has no mean to fall back on. Dividing by its zero count would give NaN,
        // which fails these comparisons with 0.
        for (std::size_t o = 0; o < O; ++o) {
            for (std::size_t b = 0; b < B; ++b) {
                EXPECT_EQ(joint(1, c, o, b), 0.0f);
                EXPECT_EQ(direct_joint(1, c, o, b), 0.0f);
                EXPECT_EQ(spatial(1, c, b), 0.0f);
                EXPECT_EQ(orient(1, o, b), 0.0f);
            }
        }
    }
}

}  // namespace
