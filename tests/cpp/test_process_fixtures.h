/*
 * Supplies ready-made requests for the physiology solver, static and dynamic photosynthesis, the
 * energy balance, SIF finalisation and SIF source assembly. Each fixture fills its vectors first,
 * and its constructor body then binds them to the request as views and sets the scalars. Optional
 * inputs stay unbound until a make_ method binds them together with the flag that turns them on.
 * The last two structs take their element count from the flags passed in and repeat one set of
 * values, while the others spell out small cases with differing elements. The fixture must outlive
 * every use of its request, since the request only refers to its storage.
 */
#pragma once
// Valid plant-process requests over owned arrays, shared by the contract, fixed-point and executor
// tests. Each fixture's request views point into its own vectors, so a test changes values through
// the vectors (without resizing them) or changes the request itself; fixtures are not copied.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/process_contracts.h"
#include "module/process_energy_sif.h"

namespace process_test {

using vorn::make_process_view;

// "" when accepted, else the invalid-argument message; any other exception fails the test.
inline std::string message_of(const std::function<void()>& f) {
    // Only std::invalid_argument is turned into text. Other types pass through to the test
    // framework, so a crash-like error cannot be mistaken for a refusal.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        // The text is copied into the returned string, because the exception and its buffer end
        // with this handler.
        return e.what();
    }
    return "";
}

// Two elements with two APAR bands; element 1 is dark and fluoresces not.
struct PhysiologyFixture {
    // Element-major, two bands per element: {100, 50} belong to element 0 and {0, 0} to element 1.
    std::vector<float> apar{100, 50, 0, 0};
    std::vector<float> temperature{298.15f, 300}, co2{400, 400}, rh{0.6f, 0.6f}, vpd{0, 1}, pressure{101.3f, 101.3f},
        wind{1, 0}, vcmax{60, 60}, jmax{120, 120}, rd{1, 1}, slope{9, 9}, intercept{0.01f, 0.01f}, qy{0.5f, 0};
    // Inputs of the energy balance. They hold valid values from the start but are not part of the
    // request until make_dynamic() binds them.
    std::vector<float> sw{300, 300}, lw{350, 350}, air{295, 295}, ea{1500, 1500}, emissivity{0.95f, 1},
        sidedness{2, 1}, width{0.05f, 0.05f}, stomata{1, 2};
    vorn::PhysiologyRequest r;

    // Leaves the request in its plain form: the energy-balance flag keeps its default and the
    // eight views that go with it stay unbound.
    PhysiologyFixture() {
        r.n_elements = 2;
        r.n_bands = 2;
        r.apar = make_process_view(apar);
        r.temperature = make_process_view(temperature);
        r.co2 = make_process_view(co2);
        r.relative_humidity = make_process_view(rh);
        r.vpd = make_process_view(vpd);
        r.pressure = make_process_view(pressure);
        r.wind = make_process_view(wind);
        r.vcmax25 = make_process_view(vcmax);
        r.jmax25 = make_process_view(jmax);
        r.rd25 = make_process_view(rd);
        r.ball_berry_slope = make_process_view(slope);
        r.ball_berry_intercept = make_process_view(intercept);
        r.quantum_yield = make_process_view(qy);
        r.max_iterations = 100;
        r.tolerance = 1e-4f;
    }
    // A member-wise copy would hold its own vectors but views into the source object's vectors,
    // which dangle once the source is gone. Declaring this also leaves the class without a move
    // constructor, so a fixture is built in place; the same holds for the other fixtures.
    PhysiologyFixture(const PhysiologyFixture&) = delete;

    // Sets the flag and binds its eight views in one step, so a request cannot have the flag with
    // part of the inputs. The temperature bound by the constructor stays in use as the leaf
    // temperature that is passed in.
    void make_dynamic() {
        r.dynamic_energy_balance = true;
        r.absorbed_shortwave = make_process_view(sw);
        r.absorbed_longwave = make_process_view(lw);
        r.air_temperature = make_process_view(air);
        r.vapor_pressure = make_process_view(ea);
        r.emissivity = make_process_view(emissivity);
        r.sidedness = make_process_view(sidedness);
        r.leaf_width = make_process_view(width);
        r.stomata_sides = make_process_view(stomata);
    }
};

// Four elements of two bands (550 nm and a band outside PAR): material 0 active and fluorescent, no
// material, material 1 inactive, material 2 active but not fluorescent.
struct StaticFixture {
    // Element-major rows of two bands, so element 3 has {60, 500} on top. The direct part never
    // exceeds the top absorption of the same entry: 60 of 100, 400 of 500.
    std::vector<float> top{100, 500, 80, 500, 80, 500, 60, 500}, bottom{20, 0, 10, 0, 10, 0, 10, 0},
        direct{60, 400, 40, 400, 40, 400, 30, 400};
    std::vector<float> wavelengths{550, -1};  // wavelengths are only tested for finiteness
    std::vector<float> sunlit{0.4f, 0, 0.5f, 0.7f};
    // Indices into the three-entry material arrays below; -1 stands for no material and must not
    // be used as an index.
    std::vector<std::int32_t> ids{0, -1, 1, 2};
    // Material 1 is marked fluorescent although it is inactive, so element 2 shows that the active
    // flag decides before the fluorescent one.
    std::vector<std::uint8_t> active{1, 0, 1}, fluorescent{1, 1, 0};
    // Temperatures are per element, four values, whereas the leaf parameters that follow are per
    // material, three values.
    std::vector<float> t_sun{303, 300, 300, 301}, t_shade{299, 296, 296, 298};
    std::vector<float> vcmax{60, 70, 45}, jmax{120, 140, 90}, rd{1.2f, 1, 0.9f}, slope{9, 9, 8},
        intercept{0.02f, 0.02f, 0.01f}, qy{0.6f, 0.5f, 0.7f};
    vorn::PhotosynthesisStaticRequest r;

    StaticFixture() {
        r.n_elements = 4;
        r.n_bands = 2;
        r.n_materials = 3;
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
        // One value for the whole request, not per element. The executor test repeats these four
        // scalars as literals in its reference call.
        r.co2 = 400;
        r.relative_humidity = 0.7f;
        r.max_iterations = 100;
        r.tolerance = 1e-4f;
    }
    StaticFixture(const StaticFixture&) = delete;
};

// Three elements: active and fluorescent, active only, inactive but fluorescent.
struct DynamicFixture {
    // Here both flags are per element, without a material table. Element 2 is the inactive one and
    // also has zero light in the arrays below.
    std::vector<std::uint8_t> active{1, 1, 0}, fluorescent{1, 0, 1};
    std::vector<float> apar{500, 300, 0}, sw{200, 150, 0}, t0{300, 295, 290}, emissivity{0.95f, 0.9f, 0.9f},
        sidedness{2, 1, 1}, width{0.05f, 0.05f, 0.1f}, stomata{1, 2, 1}, vcmax{60, 50, 40}, jmax{120, 100, 80},
        rd{1, 0.8f, 0.6f}, slope{9, 8, 7}, intercept{0.01f, 0.02f, 0.03f}, qy{0.5f, 0.6f, 0.7f};
    // Split inputs, left out of the request until make_conditional(). The 2 for element 2 is
    // outside the range of a fraction, so an executor that read it while the split is off would be
    // noticed.
    std::vector<float> sunlit{0.5f, 0.25f, 2}, apar_sun{800, 500, 0}, apar_shade{200, 100, 0}, sw_sun{400, 300, 0},
        sw_shade{100, 50, 0};
    vorn::PhotosynthesisDynamicRequest r;

    // Builds the unsplit request: the conditional flag keeps its default and none of the five
    // split views is bound.
    DynamicFixture() {
        r.n_elements = 3;
        r.active = make_process_view(active);
        r.fluorescent = make_process_view(fluorescent);
        r.apar = make_process_view(apar);
        r.absorbed_shortwave = make_process_view(sw);
        r.initial_temperature = make_process_view(t0);
        r.emissivity = make_process_view(emissivity);
        r.sidedness = make_process_view(sidedness);
        r.leaf_width = make_process_view(width);
        r.stomata_sides = make_process_view(stomata);
        r.vcmax25 = make_process_view(vcmax);
        r.jmax25 = make_process_view(jmax);
        r.rd25 = make_process_view(rd);
        r.ball_berry_slope = make_process_view(slope);
        r.ball_berry_intercept = make_process_view(intercept);
        r.quantum_yield = make_process_view(qy);
        r.co2 = 410;
        r.relative_humidity = 0.65f;
        r.air_temperature = 297;
        r.vapor_pressure = 1400;
        r.pressure = 99.5f;
        r.wind = 1.5f;
        r.sky_lw_radiance = 100;
        r.n_samples = 8;
        // Two separate limits: this cap of 10 with tolerance 0.01, and the physiology cap of 40
        // with its own tolerance 1e-3 below.
        r.max_iterations = 10;
        r.convergence_tolerance = 0.01f;
        r.damping = 1;  // the upper end of (0, 1]
        r.physiology_max_iterations = 40;
        r.physiology_tolerance = 1e-3f;
    }
    DynamicFixture(const DynamicFixture&) = delete;

    // The split views, with a valid sunlit fraction for element 2 (whose 2 is ignored otherwise).
    void make_conditional() {
        r.conditional = true;
        // Replaces the out-of-range 2 before the array becomes part of the request; the write is
        // in place, so binding before or after it would see the same value.
        sunlit[2] = 0.75f;
        r.sunlit_fraction = make_process_view(sunlit);
        r.apar_sunlit = make_process_view(apar_sun);
        r.apar_shaded = make_process_view(apar_shade);
        r.shortwave_sunlit = make_process_view(sw_sun);
        r.shortwave_shaded = make_process_view(sw_shade);
    }
};

// Two elements: an active single-sided one and an inactive two-sided one without exchange.
struct EnergyFixture {
    std::vector<std::uint8_t> active{1, 0};
    // The inactive element sits on the limits: emissivity 0, albedo 1, no sensible or latent
    // exchange. Its ground heat of 3 is not zero.
    std::vector<float> t0{300, 290}, emissivity{0.95f, 0}, sidedness{1, 2}, sensible{10, 0}, latent{0.01f, 0},
        ground{-5, 3}, albedo{0.2f, 1};
    std::vector<float> sw_top{400, -1}, sw_bottom{-2, 0};  // negative: valid only while not precomputed
    vorn::EnergyBalanceProcessRequest r;

    // Binds everything but the two shortwave arrays, whose negative entries therefore do not reach
    // the request yet.
    EnergyFixture() {
        r.n_elements = 2;
        r.active = make_process_view(active);
        r.initial_temperature = make_process_view(t0);
        r.emissivity = make_process_view(emissivity);
        r.sidedness = make_process_view(sidedness);
        r.sensible_derivative = make_process_view(sensible);
        r.latent_coefficient = make_process_view(latent);
        r.ground_heat = make_process_view(ground);
        r.sw_albedo = make_process_view(albedo);
        r.air_temperature = 295;
        r.vapor_pressure = 1200;
        r.sky_lw_radiance = 100;
        r.sw_direct = 800;
        r.sw_diffuse_radiance = 30;
        r.n_samples = 16;
        r.max_iterations = 20;
        r.convergence_tolerance = 0.01f;
        r.damping = 0.5f;
        r.newton_max_iterations = 30;
        r.newton_tolerance = 1e-4f;
    }
    EnergyFixture(const EnergyFixture&) = delete;

    // Clears the two negative entries, leaving {400, 0} on top and {0, 0} below, then binds both
    // arrays. Setting the flag alone would leave the request without the shortwave it announces.
    void make_precomputed() {
        r.precomputed_shortwave = true;
        sw_top[1] = 0;
        sw_bottom[0] = 0;
        r.absorbed_shortwave_top = make_process_view(sw_top);
        r.absorbed_shortwave_bottom = make_process_view(sw_bottom);
    }
};

// Three elements of four bands, two materials (element 1 has none), bands 1 and 3 selected.
struct SifFinalizeFixture {
    // Element-major, three rows of four bands. Element 1 has {5, 6, 7, 8} on top, of which the
    // selected bands 1 and 3 give 6 and 8.
    std::vector<float> top{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, bottom{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
    // The order is reversed against the material table, so reading a yield by element index
    // instead of material id gives 0.02 for element 0 where 0.05 is right.
    std::vector<std::int32_t> ids{1, -1, 0};
    std::vector<float> material_phi_f{0.02f, 0.05f};
    std::vector<std::int32_t> selected{1, 3};
    std::vector<float> element_phi_f{0.1f, 0.2f, 0.3f};  // not given until a test sets the view
    vorn::SifFinalizeRequest r;

    SifFinalizeFixture() {
        r.n_elements = 3;
        r.n_bands = 4;
        r.n_selected_bands = 2;
        r.n_materials = 2;
        r.absorbed_top = make_process_view(top);
        r.absorbed_bottom = make_process_view(bottom);
        r.material_ids = make_process_view(ids);
        r.material_phi_f = make_process_view(material_phi_f);
        r.selected_band_indices = make_process_view(selected);
    }
    SifFinalizeFixture(const SifFinalizeFixture&) = delete;
};

// Two instances, five samples, two bands. Instance 0 has a 2 x 1 x 1 grid over [0, 2] x [0, 1] x
// [0, 1] with one spare cell (stride 3); instance 1 (a 1 x 1 x 1 grid over [-1, 1]^3) gets no sample.
// Orientation: 2 zenith x 4 azimuth bins.
struct SifAssemblyFixture {
    std::vector<float> positions{0.5f, 0.5f, 0.5f,    // cell 0
                                 0.25f, 0.2f, 0.9f,   // cell 0
                                 2.0f, 0.5f, 0.5f,    // on the upper x face: cell 1
                                 5, 5, 5,             // outside the box
                                 1.5f, 0.5f, 0.5f};   // zero normal
    std::vector<float> normals{0.6f, 0, -0.8f,  // flipped to (-0.6, 0, 0.8): zenith bin 0, azimuth bin 2
                               -0.6f, 0, 0.8f,  // the same leaf seen from its other face
                               2, 0, 0,         // horizontal along +x: last zenith bin, azimuth bin 0
                               0, 0, 1,
                               0, 0, 0};
    // All samples name instance 0, which leaves instance 1 as the case of an instance without
    // data.
    std::vector<std::int32_t> instance_ids{0, 0, 0, 0, 0};
    // Three counts per instance, x, y and z; the bounds further down are stored three per instance
    // in the same way.
    std::vector<std::int32_t> grid_dims{2, 1, 1, 1, 1, 1};
    // Band-major: sample s of band b is at b * 5 + s, so the 8 at index 7 is sample 2 in band 1.
    // The 100s belong to the two samples that must be dropped and would stand out in a mean.
    std::vector<float> source{1, 3, 5, 100, 100,   // band 0
                              2, 2, 8, 100, 100};  // band 1
    // Same layout as the source. The three binned samples of band 0 sum to 0.5 + 1.5 + 2 = 4, a
    // mean of 4/3.
    std::vector<float> direct{0.5f, 1.5f, 2, 50, 50, 1, 1, 4, 50, 50};
    std::vector<float> bounds_min{0, 0, 0, -1, -1, -1}, bounds_max{2, 1, 1, 1, 1, 1};
    vorn::SifSourceAssemblyRequest r;

    SifAssemblyFixture() {
        r.n_instances = 2;
        r.n_samples = 5;
        r.n_bands = 2;
        // One more than the two cells of the larger grid, which gives instance 0 a slot that no
        // position can reach.
        r.cell_stride = 3;
        r.theta_bins = 2;
        r.phi_bins = 4;
        r.positions = make_process_view(positions);
        r.normals = make_process_view(normals);
        r.instance_ids = make_process_view(instance_ids);
        r.grid_dims = make_process_view(grid_dims);
        r.source_band_major = make_process_view(source);
        r.direct_source_band_major = make_process_view(direct);
        r.bounds_min = make_process_view(bounds_min);
        r.bounds_max = make_process_view(bounds_max);
    }
    SifAssemblyFixture(const SifAssemblyFixture&) = delete;
};

// n elements of an energy-balance request with the same values everywhere (precomputed shortwave
// 400 on top, 40 below); tests change the vectors in place, never resizing them.
struct EnergyElements {
    // Has to stay the first member: members are initialised in order of declaration, and the
    // vectors below take their length from it.
    std::vector<std::uint8_t> active;
    std::vector<float> initial, emissivity, sidedness, sensible, latent, ground, albedo, sw_top, sw_bottom;
    vorn::EnergyBalanceProcessRequest r;

    // The flags set the element count. They are moved into active, so the later initialisers ask
    // active for the size; the parameter must not be read after the move.
    EnergyElements(std::vector<std::uint8_t> flags, float t0)
        : active(std::move(flags)),
          initial(active.size(), t0),
          emissivity(active.size(), 0.5f),
          sidedness(active.size(), 2.0f),
          sensible(active.size(), 10.0f),
          latent(active.size(), 0.0f),
          ground(active.size(), 5.0f),
          albedo(active.size(), 0.25f),
          sw_top(active.size(), 400.0f),
          sw_bottom(active.size(), 40.0f) {
        r.n_elements = static_cast<std::int32_t>(active.size());
        r.active = make_process_view(active);
        r.initial_temperature = make_process_view(initial);
        r.emissivity = make_process_view(emissivity);
        r.sidedness = make_process_view(sidedness);
        r.sensible_derivative = make_process_view(sensible);
        r.latent_coefficient = make_process_view(latent);
        r.ground_heat = make_process_view(ground);
        r.sw_albedo = make_process_view(albedo);
        // Precomputed shortwave is on from the start, unlike in EnergyFixture, so both absorbed
        // arrays are bound here as well.
        r.precomputed_shortwave = true;
        r.absorbed_shortwave_top = make_process_view(sw_top);
        r.absorbed_shortwave_bottom = make_process_view(sw_bottom);
        r.air_temperature = 293.15f;
        r.vapor_pressure = 1200;
        r.sky_lw_radiance = 100;
        r.sw_direct = 800;
        r.sw_diffuse_radiance = 40;
        r.n_samples = 4;
        r.max_iterations = 20;
        r.convergence_tolerance = 0.5f;
        r.damping = 1;
        r.newton_max_iterations = 10;
        r.newton_tolerance = 1e-3f;
    }
    EnergyElements(const EnergyElements&) = delete;
};

// n elements of a dynamic-photosynthesis request with the same values everywhere and the conditional
// split views bound (used when `conditional` is set).
struct DynamicElements {
    // Declared first for the same reason as in EnergyElements: the other vectors are sized from
    // active during construction.
    std::vector<std::uint8_t> active, fluorescent;
    std::vector<float> apar, shortwave, initial, emissivity, sidedness, width, sides, vcmax, jmax, rd, slope,
        intercept, yield, sunlit_fraction, apar_sunlit, apar_shaded, sw_sunlit, sw_shaded;
    vorn::PhotosynthesisDynamicRequest r;

    // The vectors need parentheses here: (size, value) means a count and a fill value, while
    // braces would ask for a list of two elements.
    explicit DynamicElements(std::vector<std::uint8_t> flags)
        : active(std::move(flags)),
          fluorescent(active.size(), 1),
          apar(active.size(), 1000),
          shortwave(active.size(), 300),
          initial(active.size(), 295),
          emissivity(active.size(), 0.5f),
          sidedness(active.size(), 2),
          width(active.size(), 0.05f),
          sides(active.size(), 1),
          vcmax(active.size(), 60),
          jmax(active.size(), 120),
          rd(active.size(), 1),
          slope(active.size(), 9),
          intercept(active.size(), 0.01f),
          yield(active.size(), 0.5f),
          sunlit_fraction(active.size(), 0.25f),
          apar_sunlit(active.size(), 2000),
          apar_shaded(active.size(), 200),
          sw_sunlit(active.size(), 500),
          sw_shaded(active.size(), 100) {
        r.n_elements = static_cast<std::int32_t>(active.size());
        r.active = make_process_view(active);
        r.fluorescent = make_process_view(fluorescent);
        r.apar = make_process_view(apar);
        r.absorbed_shortwave = make_process_view(shortwave);
        r.initial_temperature = make_process_view(initial);
        r.emissivity = make_process_view(emissivity);
        r.sidedness = make_process_view(sidedness);
        r.leaf_width = make_process_view(width);
        r.stomata_sides = make_process_view(sides);
        r.vcmax25 = make_process_view(vcmax);
        r.jmax25 = make_process_view(jmax);
        r.rd25 = make_process_view(rd);
        r.ball_berry_slope = make_process_view(slope);
        r.ball_berry_intercept = make_process_view(intercept);
        r.quantum_yield = make_process_view(yield);
        // The split views are bound at once, but the flag is left alone; a test turns the split on
        // by setting it. The split does not average to the unsplit light: 0.25 * 2000 + 0.75 * 200
        // = 650 against an APAR of 1000.
        r.sunlit_fraction = make_process_view(sunlit_fraction);
        r.apar_sunlit = make_process_view(apar_sunlit);
        r.apar_shaded = make_process_view(apar_shaded);
        r.shortwave_sunlit = make_process_view(sw_sunlit);
        r.shortwave_shaded = make_process_view(sw_shaded);
        r.co2 = 400;
        r.relative_humidity = 0.6f;
        r.air_temperature = 296;
        r.vapor_pressure = 1500;
        // Pressure is not set here and keeps the request's default, whereas DynamicFixture sets it
        // to 99.5.
        r.wind = 1.5f;
        r.sky_lw_radiance = 100;
        r.n_samples = 4;
        r.max_iterations = 10;
        r.convergence_tolerance = 0.5f;
        r.damping = 1;
        r.physiology_max_iterations = 60;
        r.physiology_tolerance = 1e-3f;
    }
    DynamicElements(const DynamicElements&) = delete;
};

}  // namespace process_test
