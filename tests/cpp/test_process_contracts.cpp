// Validation tables of the plant-process requests: every rejection is an std::invalid_argument with
// the exact message of the first failing rule; each table starts from a valid request and changes one
// thing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/process_contracts.h"
#include "module/process_energy_sif.h"
#include "test_process_fixtures.h"

namespace {

using process_test::DynamicFixture;
using process_test::EnergyFixture;
using process_test::message_of;
using process_test::PhysiologyFixture;
using process_test::SifAssemblyFixture;
using process_test::SifFinalizeFixture;
using process_test::StaticFixture;
using vorn::make_process_view;
using vorn::ProcessView;

// Inside this namespace the name hides the nan function that <cmath> can declare globally, so the
// tables below can write it as a plain value.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// One row of a validation table. The test body builds a new valid fixture, lets change spoil it,
// and compares the validator's message with the expected one. Rows that spoil two things at once
// fix the order of the rules, since just the first failure is reported.
template <class Fixture>
struct Case {
    // Becomes the last part of the test's name, so it has to be unique within its table and made
    // of letters, digits or underscores, as googletest demands.
    const char* name;
    // Receives the fixture by reference. Changing one of its arrays, such as f.vcmax, reaches the
    // request through the views in f.r, while changing a view or count in f.r leaves the arrays as
    // they are.
    std::function<void(Fixture&)> change;
    const char* message;  // "" when the request must pass
};

// googletest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing case would be shown as the raw bytes of the struct.
template <class Fixture>
void PrintTo(const Case<Fixture>& c, std::ostream* os) {
    *os << c.name;
}

// Passed as the last argument of the INSTANTIATE macros, so that a test is listed under its case
// name and not under its position in the table. Rows can then be inserted without renaming the
// others.
template <class Fixture>
std::string case_name(const testing::TestParamInfo<Case<Fixture>>& info) {
    return info.param.name;
}

// Takes the view by value and returns it one element shorter, with the same data pointer. The
// fixture's own view changes only when the caller assigns the result back. The view passed in must
// hold at least one element.
template <class T>
ProcessView<T> shortened(ProcessView<T> view) {
    --view.count;
    return view;
}

// ---------------------------------------------------------------------------------------------------
// Shared routines

TEST(ProcessContracts, CheckedExtentProductStopsBeforeWrapping) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // A product of no factors is 1, the neutral start value, and not 0.
    EXPECT_EQ(vorn::checked_extent_product({}, "x"), 1u);
    EXPECT_EQ(vorn::checked_extent_product({max, 1}, "x"), max);
    EXPECT_EQ(vorn::checked_extent_product({max, 0, max}, "x"), 0u);  // a zero factor is always accepted
    // This product is 2^64 - 2^32, which still fits. The next line raises the second factor by one
    // and lands on 2^64, the first value that does not.
    EXPECT_EQ(vorn::checked_extent_product({1ull << 32, (1ull << 32) - 1}, "x"), (1ull << 32) * ((1ull << 32) - 1));
    EXPECT_EQ(message_of([] { vorn::checked_extent_product({1ull << 32, 1ull << 32}, "APAR"); }),
              "APAR size overflows size_t");
    // max / 2 is 2^63 - 1, so three times that wraps to 2^63 - 3. That is still a large,
    // believable size, which is why the overflow has to be caught before the multiplication and
    // cannot be read off the result.
    EXPECT_EQ(message_of([] { vorn::checked_extent_product({3, max / 2}, "x"); }), "x size overflows size_t");
}

TEST(ProcessContracts, RequireFiniteReportsTheFirstNonFiniteValue) {
    // The infinity is at index 2 and the NaN at index 3, so the count passed in decides whether a
    // bad value is seen: two values pass and three fail.
    const float values[] = {1.0f, -2.0f, inf, nan};
    // message_of yields the text of the exception, or an empty string when the call returns
    // normally, so "" stands for acceptance in this file.
    EXPECT_EQ(message_of([&] { vorn::require_finite(values, 2, "apar"); }), "");
    EXPECT_EQ(message_of([&] { vorn::require_finite(values, 3, "apar"); }), "apar contains a non-finite value");
    // Starting at the last element leaves the NaN alone in the range, which shows that NaN is
    // refused as well as infinity. The message carries the caller's name for the array and no
    // index.
    EXPECT_EQ(message_of([&] { vorn::require_finite(values + 3, 1, "co2"); }), "co2 contains a non-finite value");
    EXPECT_EQ(message_of([] { vorn::require_finite(nullptr, 0, "x"); }), "");  // count 0 passes whatever the pointer
}

// ---------------------------------------------------------------------------------------------------
// Physiology solver


using PhysiologyCase = Case<PhysiologyFixture>;
// Adds nothing to the googletest base. It gives the parameterised tests a suite name, and the
// state of a case lives in the fixture built inside the test body.
class PhysiologyValidation : public testing::TestWithParam<PhysiologyCase> {};

TEST_P(PhysiologyValidation, FirstFailingRuleIsReported) {
    // Built anew for every row, so a change made by one case cannot leak into the next.
    PhysiologyFixture f;
    GetParam().change(f);
    EXPECT_EQ(message_of([&] { vorn::validate_physiology_request(f.r); }), GetParam().message);
}

// The coupled loop's variant differs only in letting emissivity 0 through.
TEST(PhysiologyValidation, CoupledVariantAcceptsOnlyZeroEmissivityBeyondThePlainRules) {
    PhysiologyFixture f;
    // Emissivity is examined just for requests with the dynamic energy balance, so without this
    // call the zero below would pass for the wrong reason.
    f.make_dynamic();
    f.emissivity[0] = 0;
    EXPECT_EQ(message_of([&] { vorn::validate_coupled_physiology_request(f.r); }), "");
    // One value just below and one just above [0, 1]. The interval in the message is closed at 0
    // here, where the plain validator prints (0, 1].
    for (const float bad : {-0.01f, 1.01f}) {
        f.emissivity[0] = bad;
        EXPECT_EQ(message_of([&] { vorn::validate_coupled_physiology_request(f.r); }),
                  "dynamic physiology input is outside its physical domain: emissivity[0] = " +
                      std::string(bad < 0 ? "-0.01" : "1.01") + " (allowed [0, 1])");
    }
    // Emissivity goes back to the accepted zero so that co2 is the one remaining fault. Its
    // message has no "dynamic" prefix, because it comes from the rules shared with the plain
    // validator.
    f.emissivity[0] = 0;
    f.co2[1] = 0;
    EXPECT_EQ(message_of([&] { vorn::validate_coupled_physiology_request(f.r); }),
              "physiology input is outside its physical domain: co2[1] = 0 (allowed > 0)");
}

// The prefix makes the suite Table/PhysiologyValidation, which keeps it apart from the plain TEST
// above. Without it the two would be one suite with different fixture classes, and googletest
// refuses that. Changing n_bands without touching the views shows that the length of apar is tied
// to n_elements x n_bands.
INSTANTIATE_TEST_SUITE_P(
    Table, PhysiologyValidation,
    testing::Values(
        PhysiologyCase{"Valid", [](PhysiologyFixture&) {}, ""},
        PhysiologyCase{"ValidDynamic", [](PhysiologyFixture& f) { f.make_dynamic(); }, ""},
        PhysiologyCase{"DynamicViewsIgnoredWhenClear",
                       [](PhysiologyFixture& f) {
                           f.make_dynamic();
                           // The flag is cleared after make_dynamic has set up a complete dynamic
                           // request. The empty shortwave view and the NaN emissivity that follow
                           // would each be refused with the flag on, so passing shows that the
                           // dynamic views are skipped altogether.
                           f.r.dynamic_energy_balance = false;
                           f.r.absorbed_shortwave = {};
                           f.emissivity[0] = nan;
                       },
                       ""},
        PhysiologyCase{"BothCountsZero",
                       [](PhysiologyFixture& f) {
                           // Both counts are wrong and the element count is named, so it is tested
                           // first. physiology_apar_extent tests the same two in the opposite
                           // order, as ExtentsTestTheirCountsInTheirOwnOrder shows.
                           f.r.n_elements = 0;
                           f.r.n_bands = 0;
                       },
                       "n_elements must be positive"},
        PhysiologyCase{"NoBands", [](PhysiologyFixture& f) { f.r.n_bands = 0; }, "n_bands must be positive"},
        PhysiologyCase{"NoIterations", [](PhysiologyFixture& f) { f.r.max_iterations = 0; },
                       "max_iterations must be positive"},
        PhysiologyCase{"ZeroTolerance", [](PhysiologyFixture& f) { f.r.tolerance = 0; },
                       "tolerance must be finite and positive"},
        PhysiologyCase{"NanTolerance", [](PhysiologyFixture& f) { f.r.tolerance = nan; },
                       "tolerance must be finite and positive"},
        PhysiologyCase{"AparIsElementTimesBand", [](PhysiologyFixture& f) { f.r.n_bands = 1; },
                       "apar buffer length mismatch"},
        PhysiologyCase{"NullView", [](PhysiologyFixture& f) { f.r.co2.data = nullptr; }, "co2 buffer length mismatch"},
        // All lengths are tested before any finiteness.
        PhysiologyCase{"LengthsBeforeFiniteness",
                       [](PhysiologyFixture& f) {
                           // Two faults: were finiteness tested along with each length, the NaN in
                           // vcmax25 would be reported before the short jmax25 is reached.
                           f.vcmax[0] = nan;
                           f.r.jmax25 = shortened(f.r.jmax25);
                       },
                       "jmax25 buffer length mismatch"},
        PhysiologyCase{"NanParameter", [](PhysiologyFixture& f) { f.vcmax[1] = nan; },
                       "vcmax25 contains a non-finite value"},
        PhysiologyCase{"InfiniteApar", [](PhysiologyFixture& f) { f.apar[3] = inf; }, "apar contains a non-finite value"},
        PhysiologyCase{"DynamicEmptyShortwave",
                       [](PhysiologyFixture& f) {
                           f.make_dynamic();
                           // An empty view has count 0, which is acceptable as long as the dynamic
                           // balance is off. With the flag on, the view must be as long as the
                           // other element arrays.
                           f.r.absorbed_shortwave = {};
                       },
                       "absorbed_shortwave buffer length mismatch"},
        PhysiologyCase{"DynamicNan",
                       [](PhysiologyFixture& f) {
                           f.make_dynamic();
                           // The array is called width in the fixture and leaf_width in the
                           // message, so a search for the message text leads to the validator and
                           // not to this member.
                           f.width[1] = nan;
                       },
                       "leaf_width contains a non-finite value"},
        PhysiologyCase{"NegativeApar", [](PhysiologyFixture& f) { f.apar[1] = -1; }, "apar cannot be negative"},
        PhysiologyCase{"ZeroTemperature", [](PhysiologyFixture& f) { f.temperature[1] = 0; },
                       "physiology input is outside its physical domain: temperature[1] = 0 (allowed > 0)"},
        PhysiologyCase{"NegativeVpd", [](PhysiologyFixture& f) { f.vpd[0] = -1; },
                       "physiology input is outside its physical domain: vpd[0] = -1 (allowed >= 0)"},
        PhysiologyCase{"HumidityAboveOne", [](PhysiologyFixture& f) { f.rh[0] = 1.01f; },
                       "physiology input is outside its physical domain: relative_humidity[0] = 1.01 (allowed [0, 1])"},
        PhysiologyCase{"QuantumYieldAboveOne", [](PhysiologyFixture& f) { f.qy[1] = 1.5f; },
                       "physiology input is outside its physical domain: quantum_yield[1] = 1.5 (allowed [0, 1])"},
        PhysiologyCase{"ZeroEmissivityDynamic",
                       [](PhysiologyFixture& f) {
                           f.make_dynamic();
                           // Zero is refused by this validator although
                           // validate_coupled_physiology_request accepts it. The half-open
                           // interval (0, 1] in the message tells the two rules apart.
                           f.emissivity[0] = 0;
                       },
                       "dynamic physiology input is outside its physical domain: emissivity[0] = 0 (allowed (0, 1])"},
        // Element 0's dynamic test runs before element 1's plain tests.
        PhysiologyCase{"ElementByElement",
                       [](PhysiologyFixture& f) {
                           f.make_dynamic();
                           // If the plain rules ran over all elements before the dynamic ones,
                           // co2[1] would be reported. Getting sidedness[0] shows one loop over
                           // the elements that finishes both groups of rules for element 0 before
                           // it moves on.
                           f.sidedness[0] = 0;
                           f.co2[1] = 0;
                       },
                       "dynamic physiology input is outside its physical domain: sidedness[0] = 0 (allowed > 0)"}),
    case_name<PhysiologyFixture>);

TEST(ProcessContracts, ExtentsTestTheirCountsInTheirOwnOrder) {
    // Both counts are zero by default, so the message reveals which one a function looks at first:
    // the extent function asks for bands, the validator for elements.
    vorn::PhysiologyRequest physiology;
    EXPECT_EQ(message_of([&] { vorn::physiology_apar_extent(physiology); }), "n_bands must be positive");
    EXPECT_EQ(message_of([&] { vorn::validate_physiology_request(physiology); }), "n_elements must be positive");
    physiology.n_bands = 3;
    EXPECT_EQ(message_of([&] { vorn::physiology_apar_extent(physiology); }), "n_elements must be positive");
    physiology.n_elements = 5;
    // 5 elements x 3 bands. The extent functions need nothing but the counts, since the views of
    // this request are still empty.
    EXPECT_EQ(vorn::physiology_apar_extent(physiology), 15u);

    // Here the order is the reverse of the physiology extent: elements are tested before bands,
    // and the messages carry the prefix "photosynthesis".
    vorn::PhotosynthesisStaticRequest spectrum;
    EXPECT_EQ(message_of([&] { vorn::photosynthesis_spectrum_extent(spectrum); }),
              "photosynthesis n_elements must be positive");
    spectrum.n_elements = 2;
    EXPECT_EQ(message_of([&] { vorn::photosynthesis_spectrum_extent(spectrum); }),
              "photosynthesis n_bands must be positive");
    spectrum.n_bands = 7;
    EXPECT_EQ(vorn::photosynthesis_spectrum_extent(spectrum), 14u);

    vorn::SifFinalizeRequest sif;
    // With the element count set and the bands still at zero, the band rule is the one that
    // answers.
    sif.n_elements = 4;
    EXPECT_EQ(message_of([&] { vorn::sif_process_spectrum_extent(sif); }), "SIF n_bands must be positive");
    sif.n_bands = 3;
    EXPECT_EQ(vorn::sif_process_spectrum_extent(sif), 12u);
    // The selected count still has its default, which lies outside [1, 3]. The full spectrum
    // extent just above does not look at it and succeeds.
    EXPECT_EQ(message_of([&] { vorn::sif_selected_spectrum_extent(sif); }),
              "SIF selected-band count must be in [1, n_bands]");
    sif.n_selected_bands = 2;
    // 4 elements x 2 selected bands. Using n_bands by mistake would give 12, the same as the
    // process spectrum.
    EXPECT_EQ(vorn::sif_selected_spectrum_extent(sif), 8u);
}

TEST(ProcessContracts, RequestDefaults) {
    // The defaults are part of the interface: a caller that fills in just the counts and views
    // gets the leaf temperature solve and the photosynthesis download, but no dynamic energy
    // balance.
    const vorn::PhysiologyRequest physiology;
    EXPECT_TRUE(physiology.solve_leaf_temperature);
    EXPECT_TRUE(physiology.download_photosynthesis);
    EXPECT_FALSE(physiology.dynamic_energy_balance);
    EXPECT_EQ(physiology.apar.data, nullptr);
    EXPECT_FLOAT_EQ(vorn::PhotosynthesisDynamicRequest{}.pressure, 101.325f);
    // The default sun direction is the unit vector along z. It passes the validator's rule that
    // the squared length be above 1e-12, which an all-zero default would not.
    const vorn::EnergyBalanceProcessRequest energy;
    EXPECT_EQ(energy.sun_dir_x, 0.0f);
    EXPECT_EQ(energy.sun_dir_y, 0.0f);
    EXPECT_EQ(energy.sun_dir_z, 1.0f);
}

// ---------------------------------------------------------------------------------------------------
// Static photosynthesis


using StaticCase = Case<StaticFixture>;
// Carries no state of its own; the suite name ties the table to the test body below.
class StaticValidation : public testing::TestWithParam<StaticCase> {};

TEST_P(StaticValidation, FirstFailingRuleIsReported) {
    // The request in f.r points at arrays owned by f, so the fixture has to outlive the validation
    // call, which it does as a local of the test.
    StaticFixture f;
    GetParam().change(f);
    EXPECT_EQ(message_of([&] { vorn::validate_static_photosynthesis_request(f.r); }), GetParam().message);
}

// The fixture has three materials, so element ids from -1 to 2 are accepted; -2 and 3 are the
// nearest values on either side. The sunlit temperature view is reported as element_temperature
// and the shaded one as element_temperature_shaded. Scalars, elements and materials have message
// prefixes of their own, and the range messages name the value and the allowed range.
INSTANTIATE_TEST_SUITE_P(
    Table, StaticValidation,
    testing::Values(
        StaticCase{"Valid", [](StaticFixture&) {}, ""},
        StaticCase{"NoMaterials", [](StaticFixture& f) { f.r.n_materials = 0; },
                   "photosynthesis n_materials must be positive"},
        StaticCase{"NoBands", [](StaticFixture& f) { f.r.n_bands = -1; }, "photosynthesis n_bands must be positive"},
        // 65536 x 32768 = 2^31 is refused before any length test.
        StaticCase{"SpectrumBeyondDeviceIndexing",
                   [](StaticFixture& f) {
                       // 2^31 is one more than the largest signed 32-bit value. The views keep the
                       // fixture's lengths, so testing lengths first would give a mismatch message
                       // instead of the indexing one.
                       f.r.n_elements = 65536;
                       f.r.n_bands = 32768;
                   },
                   "photosynthesis spectrum exceeds native device indexing"},
        StaticCase{"DirectLength", [](StaticFixture& f) { f.r.absorbed_direct = shortened(f.r.absorbed_direct); },
                   "absorbed_direct buffer length mismatch"},
        StaticCase{"SunlitTemperatureName", [](StaticFixture& f) { f.r.temperature_sunlit = {}; },
                   "element_temperature buffer length mismatch"},
        StaticCase{"ShadedTemperatureName", [](StaticFixture& f) { f.t_shade[2] = nan; },
                   "element_temperature_shaded contains a non-finite value"},
        StaticCase{"MaterialFlagsLength", [](StaticFixture& f) { f.r.material_fluorescent = shortened(f.r.material_fluorescent); },
                   "material_fluorescent buffer length mismatch"},
        // Material views are tested for length and finiteness one view at a time.
        StaticCase{"MaterialViewByView",
                   [](StaticFixture& f) {
                       // The outcome is opposite to LengthsBeforeFiniteness in the physiology
                       // table: the NaN in the earlier view wins over the short view after it.
                       // Batching the length tests of the materials would change this message.
                       f.vcmax[1] = nan;
                       f.r.jmax25 = shortened(f.r.jmax25);
                   },
                   "vcmax25 contains a non-finite value"},
        StaticCase{"MaterialLengthBeforeSpectrumFiniteness",
                   [](StaticFixture& f) {
                       // The absorbed spectrum is handled differently from the material views: its
                       // values are not looked at until the material lengths have been tested, so
                       // the short quantum_yield is reported and the NaN in top is not.
                       f.top[0] = nan;
                       f.r.quantum_yield = shortened(f.r.quantum_yield);
                   },
                   "quantum_yield buffer length mismatch"},
        StaticCase{"NanWavelength", [](StaticFixture& f) { f.wavelengths[1] = nan; },
                   "wavelengths contains a non-finite value"},
        StaticCase{"ZeroCo2", [](StaticFixture& f) { f.r.co2 = 0; },
                   "photosynthesis scalar input is outside its physical domain: co2 = 0 (allowed finite and > 0)"},
        StaticCase{"NoIterations", [](StaticFixture& f) { f.r.max_iterations = 0; },
                   "photosynthesis scalar input is outside its physical domain: max_iterations = 0 (allowed >= 1)"},
        StaticCase{"InfiniteTolerance", [](StaticFixture& f) { f.r.tolerance = inf; },
                   "photosynthesis scalar input is outside its physical domain: tolerance = inf "
                   "(allowed finite and > 0)"},
        StaticCase{"NegativeDirect", [](StaticFixture& f) { f.direct[5] = -1; },
                   "photosynthesis absorbed spectra cannot be negative"},
        StaticCase{"MaterialIdBelowMinusOne", [](StaticFixture& f) { f.ids[1] = -2; },
                   "photosynthesis element input is outside its domain: material_ids[1] = -2 (allowed [-1, 2])"},
        StaticCase{"MaterialIdEqualToCount", [](StaticFixture& f) { f.ids[2] = 3; },
                   "photosynthesis element input is outside its domain: material_ids[2] = 3 (allowed [-1, 2])"},
        StaticCase{"SunlitFractionAboveOne", [](StaticFixture& f) { f.sunlit[0] = 1.5f; },
                   "photosynthesis element input is outside its domain: sunlit_fraction[0] = 1.5 (allowed [0, 1])"},
        StaticCase{"FlagTwo", [](StaticFixture& f) { f.active[1] = 2; },
                   "photosynthesis material input is outside its domain: material_active[1] = 2 (allowed 0 or 1)"},
        StaticCase{"NegativeRate", [](StaticFixture& f) { f.rd[0] = -0.1f; },
                   "photosynthesis material input is outside its domain: rd25[0] = -0.1 (allowed >= 0)"}),
    case_name<StaticFixture>);

// ---------------------------------------------------------------------------------------------------
// Dynamic photosynthesis


using DynamicCase = Case<DynamicFixture>;
// As with the other suites, the class exists to bind a table of cases to one validator.
class DynamicValidation : public testing::TestWithParam<DynamicCase> {};

TEST_P(DynamicValidation, FirstFailingRuleIsReported) {
    // The fixture starts as a plain request without conditional mode; cases that need the sunlit
    // and shaded split call make_conditional themselves.
    DynamicFixture f;
    GetParam().change(f);
    EXPECT_EQ(message_of([&] { vorn::validate_dynamic_photosynthesis_request(f.r); }), GetParam().message);
}

// Two rules differ from the physiology request: emissivity 0 passes, and sidedness must lie in [1,
// 2] and not merely above 0. A scalar that is not finite gets one general message without its
// name, while a finite scalar out of range is named with its value. Damping of 0 is refused
// because its interval is open at that end.
INSTANTIATE_TEST_SUITE_P(
    Table, DynamicValidation,
    testing::Values(
        DynamicCase{"Valid", [](DynamicFixture&) {}, ""},
        DynamicCase{"ValidConditional", [](DynamicFixture& f) { f.make_conditional(); }, ""},
        // Without conditional mode the split is ignored, even a sunlit fraction of 2.
        DynamicCase{"SplitIgnoredWhenClear", [](DynamicFixture& f) { f.r.sunlit_fraction = make_process_view(f.sunlit); },
                    ""},
        DynamicCase{"NoElements", [](DynamicFixture& f) { f.r.n_elements = 0; },
                    "dynamic photosynthesis n_elements must be positive"},
        DynamicCase{"FluorescentLength", [](DynamicFixture& f) { f.r.fluorescent = shortened(f.r.fluorescent); },
                    "fluorescent buffer length mismatch"},
        DynamicCase{"ViewByView",
                    [](DynamicFixture& f) {
                        // The NaN is in the shortwave view and the missing view is emissivity. The
                        // NaN is reported, so the length and the finiteness of one view are
                        // settled before the next view is looked at.
                        f.sw[0] = nan;
                        f.r.emissivity = {};
                    },
                    "absorbed_shortwave contains a non-finite value"},
        DynamicCase{"ConditionalEmptyView",
                    [](DynamicFixture& f) {
                        // Conditional mode makes the split views mandatory. Emptying one of them
                        // afterwards must fail on its length, whereas the same empty view is fine
                        // while the mode is off.
                        f.make_conditional();
                        f.r.apar_shaded = {};
                    },
                    "apar_shaded buffer length mismatch"},
        DynamicCase{"NanScalar", [](DynamicFixture& f) { f.r.sky_lw_radiance = nan; },
                    "dynamic photosynthesis scalar must be finite"},
        DynamicCase{"ZeroDamping", [](DynamicFixture& f) { f.r.damping = 0; },
                    "dynamic photosynthesis scalar is outside its domain: damping = 0 (allowed (0, 1])"},
        DynamicCase{"NoSamples", [](DynamicFixture& f) { f.r.n_samples = 0; },
                    "dynamic photosynthesis scalar is outside its domain: n_samples = 0 (allowed >= 1)"},
        DynamicCase{"NoPhysiologyIterations", [](DynamicFixture& f) { f.r.physiology_max_iterations = 0; },
                    "dynamic photosynthesis scalar is outside its domain: physiology_max_iterations = 0 "
                    "(allowed >= 1)"},
        // Emissivity 0 is accepted here (the physiology request refuses it).
        DynamicCase{"ZeroEmissivity", [](DynamicFixture& f) { f.emissivity[0] = 0; }, ""},
        DynamicCase{"SidednessAboveTwo", [](DynamicFixture& f) { f.sidedness[0] = 2.5f; },
                    "dynamic photosynthesis element is outside its domain: sidedness[0] = 2.5 (allowed [1, 2])"},
        DynamicCase{"ActiveFlagTwo", [](DynamicFixture& f) { f.active[1] = 2; },
                    "dynamic photosynthesis element is outside its domain: active[1] = 2 (allowed 0 or 1)"},
        DynamicCase{"ConditionalFractionAboveOne",
                    [](DynamicFixture& f) {
                        f.make_conditional();
                        // Written after make_conditional so that nothing done there can replace
                        // the 2. The message has the prefix "conditional", which sets the rules of
                        // the split apart from those of the ordinary element arrays.
                        f.sunlit[1] = 2;
                    },
                    "conditional photosynthesis input is outside its domain: sunlit_fraction[1] = 2 (allowed [0, 1])"}),
    case_name<DynamicFixture>);

// ---------------------------------------------------------------------------------------------------
// Energy-balance process


using EnergyCase = Case<EnergyFixture>;
// Gives the energy-balance table its suite name and holds no data.
class EnergyBalanceValidation : public testing::TestWithParam<EnergyCase> {};

TEST_P(EnergyBalanceValidation, FirstFailingRuleIsReported) {
    // The valid starting request has no precomputed shortwave; make_precomputed adds it for the
    // cases that test those two views.
    EnergyFixture f;
    GetParam().change(f);
    EXPECT_EQ(message_of([&] { vorn::validate_energy_balance_request(f.r); }), GetParam().message);
}

// Counts are refused for negative values as well as zero, hence the -3. Sidedness 0.5 is positive
// and still refused, unlike in the physiology request, where any value above 0 is allowed. The sun
// direction need not have unit length: 1e-5 has a square of 1e-10, which clears the 1e-12
// threshold, and just a vector close to zero is turned away.
INSTANTIATE_TEST_SUITE_P(
    Table, EnergyBalanceValidation,
    testing::Values(
        EnergyCase{"Valid", [](EnergyFixture&) {}, ""},
        EnergyCase{"ValidPrecomputed", [](EnergyFixture& f) { f.make_precomputed(); }, ""},
        // Without precomputed shortwave the two views are ignored, negative values included.
        EnergyCase{"ShortwaveIgnoredWhenClear",
                   [](EnergyFixture& f) {
                       // The views are attached by hand because make_precomputed would also make
                       // the validator read them. With the mode left off, their contents must not
                       // matter.
                       f.r.absorbed_shortwave_top = make_process_view(f.sw_top);
                       f.r.absorbed_shortwave_bottom = make_process_view(f.sw_bottom);
                   },
                   ""},
        EnergyCase{"NoElements", [](EnergyFixture& f) { f.r.n_elements = -3; },
                   "energy balance n_elements must be positive"},
        EnergyCase{"ActiveLength", [](EnergyFixture& f) { f.r.active = {}; }, "active buffer length mismatch"},
        EnergyCase{"ViewByView",
                   [](EnergyFixture& f) {
                       // sidedness is tested before sw_albedo, and completely: the infinity in the
                       // first is reported although the second is one element short.
                       f.sidedness[1] = inf;
                       f.r.sw_albedo = shortened(f.r.sw_albedo);
                   },
                   "sidedness contains a non-finite value"},
        EnergyCase{"PrecomputedEmptyBottom",
                   [](EnergyFixture& f) {
                       // The mode needs both sides. Removing the bottom view after a valid setup
                       // shows that a top view alone is not enough.
                       f.make_precomputed();
                       f.r.absorbed_shortwave_bottom = {};
                   },
                   "absorbed_shortwave_bottom buffer length mismatch"},
        EnergyCase{"PrecomputedLengthsBeforeFiniteness",
                   [](EnergyFixture& f) {
                       f.make_precomputed();
                       // The two precomputed views are an exception to the view-by-view order:
                       // both lengths are tested before either is searched for non-finite values,
                       // so the short bottom view is reported ahead of the NaN in the top one.
                       f.sw_top[0] = nan;
                       f.r.absorbed_shortwave_bottom = shortened(f.r.absorbed_shortwave_bottom);
                   },
                   "absorbed_shortwave_bottom buffer length mismatch"},
        EnergyCase{"PrecomputedNegative",
                   [](EnergyFixture& f) {
                       f.make_precomputed();
                       // -1 is finite and so gets past the first pass. It is refused later, by the
                       // element rules, which can name the index and the value.
                       f.sw_bottom[1] = -1;
                   },
                   "energy balance element is outside its domain: absorbed_shortwave_bottom[1] = -1 (allowed >= 0)"},
        EnergyCase{"NanSunDirection", [](EnergyFixture& f) { f.r.sun_dir_y = nan; }, "energy balance scalar must be finite"},
        EnergyCase{"ZeroSunDirection", [](EnergyFixture& f) { f.r.sun_dir_z = 0; },
                   "energy balance scalar is outside its domain: sun_dir_x^2 + sun_dir_y^2 + sun_dir_z^2 = 0 "
                   "(allowed > 1e-12)"},
        EnergyCase{"TinySunDirection", [](EnergyFixture& f) { f.r.sun_dir_z = 1e-5f; }, ""},  // square 1e-10
        EnergyCase{"ZeroDamping", [](EnergyFixture& f) { f.r.damping = 0; },
                   "energy balance scalar is outside its domain: damping = 0 (allowed (0, 1])"},
        EnergyCase{"DampingAboveOne", [](EnergyFixture& f) { f.r.damping = 1.5f; },
                   "energy balance scalar is outside its domain: damping = 1.5 (allowed (0, 1])"},
        EnergyCase{"NoNewtonIterations", [](EnergyFixture& f) { f.r.newton_max_iterations = 0; },
                   "energy balance scalar is outside its domain: newton_max_iterations = 0 (allowed >= 1)"},
        EnergyCase{"NegativeGroundHeatAndZeroEmissivity", [](EnergyFixture& f) { f.ground[1] = -100; }, ""},
        EnergyCase{"SidednessHalf", [](EnergyFixture& f) { f.sidedness[0] = 0.5f; },
                   "energy balance element is outside its domain: sidedness[0] = 0.5 (allowed [1, 2])"},
        EnergyCase{"SidednessTwoAndAHalf", [](EnergyFixture& f) { f.sidedness[1] = 2.5f; },
                   "energy balance element is outside its domain: sidedness[1] = 2.5 (allowed [1, 2])"},
        EnergyCase{"AlbedoAboveOne", [](EnergyFixture& f) { f.albedo[0] = 1.01f; },
                   "energy balance element is outside its domain: sw_albedo[0] = 1.01 (allowed [0, 1])"}),
    case_name<EnergyFixture>);

// ---------------------------------------------------------------------------------------------------
// SIF finalisation


using SifFinalizeCase = Case<SifFinalizeFixture>;
// Binds the finalisation cases to their validator; the request itself is built in the test body.
class SifFinalizeValidation : public testing::TestWithParam<SifFinalizeCase> {};

TEST_P(SifFinalizeValidation, FirstFailingRuleIsReported) {
    // The fixture leaves element_phi_f empty, which is a valid request. Cases about that view must
    // attach it before its contents are examined.
    SifFinalizeFixture f;
    GetParam().change(f);
    EXPECT_EQ(message_of([&] { vorn::validate_sif_finalization_request(f.r); }), GetParam().message);
}

// element_phi_f is optional, but a null pointer with a count of 3 does not pass as absent: it is a
// length mismatch. Material ids are refused at -2 and at the material count. The selected bands
// must rise strictly, so the repeat {0, 0} fails as {2, 1} does, and a band index equal to the
// band count or below zero gets the same message.
INSTANTIATE_TEST_SUITE_P(
    Table, SifFinalizeValidation,
    testing::Values(
        SifFinalizeCase{"ValidWithoutElementYield", [](SifFinalizeFixture&) {}, ""},
        SifFinalizeCase{"ValidWithElementYield",
                        [](SifFinalizeFixture& f) { f.r.element_phi_f = make_process_view(f.element_phi_f); }, ""},
        SifFinalizeCase{"NoElements", [](SifFinalizeFixture& f) { f.r.n_elements = 0; }, "SIF n_elements must be positive"},
        // The selected-band count is refused before any length test.
        SifFinalizeCase{"SelectedBeyondBands", [](SifFinalizeFixture& f) { f.r.n_selected_bands = 5; },
                        "SIF selected-band count must be in [1, n_bands]"},
        SifFinalizeCase{"NoSelectedBands", [](SifFinalizeFixture& f) { f.r.n_selected_bands = 0; },
                        "SIF selected-band count must be in [1, n_bands]"},
        SifFinalizeCase{"NoMaterials", [](SifFinalizeFixture& f) { f.r.n_materials = 0; },
                        "SIF n_materials must be positive"},
        SifFinalizeCase{"SpectrumBeyondDeviceIndexing",
                        [](SifFinalizeFixture& f) {
                            // 65536 x 32768 is 2^31, one past the signed 32-bit range. The
                            // selected count is set to 1 so that its own rule, which runs earlier,
                            // is met and the indexing rule is the one that answers.
                            f.r.n_elements = 65536;
                            f.r.n_bands = 32768;
                            f.r.n_selected_bands = 1;
                        },
                        "SIF process spectrum exceeds native device indexing"},
        SifFinalizeCase{"SelectedLength", [](SifFinalizeFixture& f) { f.r.selected_band_indices = shortened(f.r.selected_band_indices); },
                        "selected_band_indices buffer length mismatch"},
        SifFinalizeCase{"NanYield", [](SifFinalizeFixture& f) { f.material_phi_f[1] = nan; },
                        "material_phi_f contains a non-finite value"},
        SifFinalizeCase{"ElementYieldShort",
                        [](SifFinalizeFixture& f) { f.r.element_phi_f = shortened(make_process_view(f.element_phi_f)); },
                        "element_phi_f buffer length mismatch"},
        SifFinalizeCase{"NullElementYieldWithCount",
                        [](SifFinalizeFixture& f) { f.r.element_phi_f = {nullptr, 3}; },
                        "element_phi_f buffer length mismatch"},
        SifFinalizeCase{"NanElementYield",
                        [](SifFinalizeFixture& f) {
                            f.element_phi_f[2] = nan;
                            // Attaching the view is what brings the NaN into the request. Without
                            // this line the optional array would be absent and the case would
                            // pass.
                            f.r.element_phi_f = make_process_view(f.element_phi_f);
                        },
                        "element_phi_f contains a non-finite value"},
        SifFinalizeCase{"NegativeBottom", [](SifFinalizeFixture& f) { f.bottom[7] = -1; },
                        "SIF absorbed spectra cannot be negative"},
        SifFinalizeCase{"MaterialYieldAboveOne", [](SifFinalizeFixture& f) { f.material_phi_f[0] = 1.2f; },
                        "material_phi_f must be in [0, 1]"},
        SifFinalizeCase{"MaterialIdBelowMinusOne", [](SifFinalizeFixture& f) { f.ids[0] = -2; },
                        "material_ids is out of range"},
        SifFinalizeCase{"MaterialIdEqualToCount", [](SifFinalizeFixture& f) { f.ids[2] = 2; },
                        "material_ids is out of range"},
        SifFinalizeCase{"ElementYieldAboveOne",
                        [](SifFinalizeFixture& f) {
                            // A yield is a fraction, so 1.5 is refused. The value is finite, which
                            // takes it past the earlier non-finite test, and the message states
                            // the range without an index.
                            f.element_phi_f[1] = 1.5f;
                            f.r.element_phi_f = make_process_view(f.element_phi_f);
                        },
                        "element_phi_f must be in [0, 1]"},
        SifFinalizeCase{"RepeatedBand",
                        [](SifFinalizeFixture& f) { f.selected = {0, 0}; },
                        "selected_band_indices must be strictly increasing and in range"},
        SifFinalizeCase{"DecreasingBands", [](SifFinalizeFixture& f) { f.selected = {2, 1}; },
                        "selected_band_indices must be strictly increasing and in range"},
        SifFinalizeCase{"BandOutOfRange", [](SifFinalizeFixture& f) { f.selected = {1, 4}; },
                        "selected_band_indices must be strictly increasing and in range"},
        SifFinalizeCase{"NegativeBand", [](SifFinalizeFixture& f) { f.selected = {-1, 2}; },
                        "selected_band_indices must be strictly increasing and in range"}),
    case_name<SifFinalizeFixture>);

// ---------------------------------------------------------------------------------------------------
// SIF source assembly


using SifAssemblyCase = Case<SifAssemblyFixture>;
// Names the suite for the source assembly cases, which share one small valid fixture.
class SifAssemblyValidation : public testing::TestWithParam<SifAssemblyCase> {};

TEST_P(SifAssemblyValidation, FirstFailingRuleIsReported) {
    // The starting request has 2 instances and 2 bands, the factors behind the sizes worked out in
    // the table below.
    SifAssemblyFixture f;
    GetParam().change(f);
    EXPECT_EQ(message_of([&] { vorn::validate_sif_source_assembly_request(f.r); }), GetParam().message);
}

// Used as a count, this is the largest one a 32-bit field can hold, so products of two or three of
// them reach the size limits without needing large arrays.
constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();

// There are two size limits: what size_t can hold, then what the device can index with a signed
// 32-bit number. Both are tested before the buffer lengths, so the huge counts below need no
// matching arrays. Instance ids run from 0, and unlike the material ids of the other requests -1
// is refused. A box whose upper bound equals its lower bound on one axis has no extent and fails
// too.
INSTANTIATE_TEST_SUITE_P(
    Table, SifAssemblyValidation,
    testing::Values(
        SifAssemblyCase{"Valid", [](SifAssemblyFixture&) {}, ""},
        SifAssemblyCase{"NoInstances", [](SifAssemblyFixture& f) { f.r.n_instances = 0; }, "n_instances must be positive"},
        // The four count tests come before the orientation dimensions.
        SifAssemblyCase{"CountsBeforeBins",
                        [](SifAssemblyFixture& f) {
                            // Both a bin count and the sample count are zero. The sample count is
                            // reported, which fixes the order of the two groups of rules.
                            f.r.theta_bins = 0;
                            f.r.n_samples = 0;
                        },
                        "n_samples must be positive"},
        SifAssemblyCase{"NoStride", [](SifAssemblyFixture& f) { f.r.cell_stride = 0; }, "SIF cell_stride must be positive"},
        SifAssemblyCase{"NoThetaBins", [](SifAssemblyFixture& f) { f.r.theta_bins = 0; },
                        "SIF orientation dimensions must be positive"},
        SifAssemblyCase{"JointFieldOverflow",
                        [](SifAssemblyFixture& f) {
                            // Three factors of 2^31 - 1 are already about 2^93, far beyond 2^64.
                            // The spatial field alone would exceed device indexing but still fit
                            // size_t, so getting the overflow message shows that the joint size is
                            // computed before the device limits are applied.
                            f.r.n_instances = int_max;
                            f.r.cell_stride = int_max;
                            f.r.theta_bins = int_max;
                            f.r.phi_bins = 2;
                        },
                        "SIF joint field size overflows size_t"},
        SifAssemblyCase{"SpatialFieldBeyondDeviceIndexing",
                        [](SifAssemblyFixture& f) {
                            f.r.n_bands = 1;
                            f.r.theta_bins = 1;
                            f.r.phi_bins = 1;
                            // (2^31 - 1) x 2 is 4294967294, too large for a signed 32-bit index.
                            // With one bin in each direction the joint field has the same size, so
                            // the message also shows that the spatial limit is tested first.
                            f.r.cell_stride = int_max;  // x 2 instances
                        },
                        "SIF spatial field exceeds native device indexing"},
        SifAssemblyCase{"JointFieldBeyondDeviceIndexing",
                        [](SifAssemblyFixture& f) {
                            // The spatial field is 2 x 65536 x 2 = 262144 values and passes. The
                            // 8192 theta bins are what lift the joint field to 2^31, one past the
                            // largest index allowed.
                            f.r.cell_stride = 65536;  // 2 x 65536 x 8192 x 2 = 2^31
                            f.r.theta_bins = 8192;
                            f.r.phi_bins = 1;
                        },
                        "SIF joint field exceeds native device indexing"},
        SifAssemblyCase{"NormalsLength", [](SifAssemblyFixture& f) { f.r.normals = shortened(f.r.normals); },
                        "normals buffer length mismatch"},
        SifAssemblyCase{"DirectSourceLength", [](SifAssemblyFixture& f) { f.r.direct_source_band_major = {}; },
                        "direct_source_band_major buffer length mismatch"},
        SifAssemblyCase{"NanBound", [](SifAssemblyFixture& f) { f.bounds_max[4] = nan; },
                        "bounds_max contains a non-finite value"},
        SifAssemblyCase{"InstanceIdEqualToCount", [](SifAssemblyFixture& f) { f.instance_ids[2] = 2; },
                        "instance_ids is out of range"},
        SifAssemblyCase{"NegativeInstanceId", [](SifAssemblyFixture& f) { f.instance_ids[0] = -1; },
                        "instance_ids is out of range"},
        SifAssemblyCase{"NegativeDirectSource", [](SifAssemblyFixture& f) { f.direct[3] = -0.5f; },
                        "SIF source cannot be negative"},
        SifAssemblyCase{"ZeroGridDimension", [](SifAssemblyFixture& f) { f.grid_dims[4] = 0; },
                        "SIF grid_dims must be positive"},
        SifAssemblyCase{"GridBeyondStride",
                        [](SifAssemblyFixture& f) {
                            // Entries 0 to 2 are the cells along the three axes of the first
                            // instance, and the second instance starts at entry 3. Eight cells do
                            // not fit a stride of 7, so they would run into the next instance's
                            // block.
                            f.grid_dims[1] = f.grid_dims[2] = 2;  // 2 x 2 x 2 cells
                            f.r.cell_stride = 7;
                        },
                        "SIF grid_dims must be positive and fit cell_stride"},
        SifAssemblyCase{"GridFitsStride",
                        [](SifAssemblyFixture& f) {
                            f.grid_dims[1] = f.grid_dims[2] = 2;
                            // Equality is allowed: eight cells fill a stride of eight exactly.
                            // Changing the stride here and in the case above causes no length
                            // mismatch, so the lengths of the input arrays do not depend on it.
                            f.r.cell_stride = 8;
                        },
                        ""},
        SifAssemblyCase{"FlatBox", [](SifAssemblyFixture& f) { f.bounds_max[5] = f.bounds_min[5]; },
                        "SIF instance bounds must have positive extent"}),
    case_name<SifAssemblyFixture>);

}  // namespace
