// The joint thermo-physiology contract: element bytes, validation order, result copies and state ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "module/joint_thermo_physiology.h"
#include "resident/joint_state_ids.h"
#include "test_turbid_fixtures.h"

namespace {

using vorn::JointElement;
using vorn::JointThermoPhysiologyRequest;
using turbid_test::message_of;

// n fixed-coefficient dynamic elements with physical values inside their domains.
JointThermoPhysiologyRequest make_request(std::size_t n) {
    JointThermoPhysiologyRequest r;
    for (std::size_t i = 0; i < n; ++i) {
        // Ids run from 1 to n because validation refuses a zero id and a repeated one. Mode 1 goes
        // with joint_no_model_row, since a model row is accepted only together with mode 3.
        r.element_storage.push_back(vorn::make_joint_element(i + 1, 0, 1, static_cast<std::uint32_t>(i),
                                                             vorn::joint_no_model_row, 1.0f, true));
    }
    r.max_iterations = 5;
    // Each tolerance has to be finite and above zero. Damping may be exactly 1, the closed end of
    // its range (0, 1].
    r.convergence_tolerance = r.energy_tolerance = r.physiology_tolerance = 0.01f;
    r.damping = 1.0f;
    // The per-element arrays must have as many entries as there are elements, or validation
    // reports a length mismatch.
    r.domain_ids.assign(n, 0);
    r.owner_ids.assign(n, 0);
    r.transport_medium_ids.assign(n, -1);
    r.transport_instance_ids.assign(n, -1);
    // The second half of each table entry is a pointer to a member, so the loop fills whichever
    // float arrays the table lists without naming them here.
    for (const auto& entry : vorn::joint_float_arrays) (r.*entry.second).assign(n, 1.0f);
    // This must follow the loop, which would otherwise put 1.0 back if the table lists this array.
    r.sunlit_fraction.assign(n, 0.5f);
    r.refresh_elements();
    return r;
}

// Builds a fresh valid request for each call, so one case's change cannot leak into the next. The
// default of three elements lets a case put one fault in the first element and another in the
// last.
std::string validation_error(const std::function<void(JointThermoPhysiologyRequest&)>& change, std::size_t n = 3) {
    JointThermoPhysiologyRequest r = make_request(n);
    change(r);
    // The change may have cleared or edited element_storage, so the elements are refreshed again
    // before validation reads them.
    r.refresh_elements();
    return message_of<std::invalid_argument>([&] { vorn::validate_joint_thermo_physiology_request(r); });
}

TEST(JointContract, ElementBytesAreFixedAndReservedBytesZero) {
    // Placement new needs storage aligned for JointElement, which a plain char array does not
    // promise.
    alignas(JointElement) unsigned char storage[sizeof(JointElement)];
    // With a non-zero fill, a reserved byte that construction leaves unwritten shows up as 0xAB
    // instead of passing as zero by luck.
    std::memset(storage, 0xAB, sizeof storage);  // whatever the storage held before
    const JointElement* element =
        new (storage) JointElement(vorn::make_joint_element(0x0102030405060708ull, 1, 3, 9, 4, 2.5f, true));
    unsigned char bytes[32];
    std::memcpy(bytes, element, sizeof bytes);
    // The eight bytes of the id all differ, so finding 0x08 first settles the byte order;
    // big-endian storage would start with 0x01.
    EXPECT_EQ(bytes[0], 0x08);  // little-endian stable id
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[9], 3);
    EXPECT_EQ(bytes[10], 0);
    EXPECT_EQ(bytes[11], 0);
    EXPECT_EQ(bytes[12], 9);
    EXPECT_EQ(bytes[16], 4);
    EXPECT_EQ(bytes[24], 1);
    // Only byte 24 holds the dynamic flag; the seven bytes up to the end of the 32 must be zero,
    // like bytes 10 and 11 above.
    for (int k = 25; k < 32; ++k) EXPECT_EQ(bytes[k], 0) << k;
}

// The duplicate case sets the second element's id to 1, which make_request already gave to the
// first. The last two cases carry two faults each and swap their elements: the fault in element 0
// wins both times, so the arrays are checked element by element and not array by array.
TEST(JointContract, ValidationOrderAndMessages) {
    using R = JointThermoPhysiologyRequest;
    const struct {
        std::function<void(R&)> change;
        std::string message;
    } cases[] = {
        {[](R&) {}, ""},
        {[](R& r) { r.element_storage.clear(); }, "joint elements must be a non-empty buffer"},
        {[](R& r) { r.max_iterations = 0; }, "max_iterations must be positive"},
        {[](R& r) { r.energy_tolerance = NAN; }, "energy_tolerance must be finite and positive"},
        {[](R& r) { r.damping = 1.0f; }, ""},
        {[](R& r) { r.damping = 0.0f; }, "damping must be in (0, 1]"},
        {[](R& r) { r.element_storage[1].stable_id = 1; }, "joint element stable_id must be unique"},
        {[](R& r) { r.element_storage[2].stable_id = 0; }, "joint element stable_id must be non-zero"},
        {[](R& r) { r.element_storage[0].area = 0.0f; }, "joint element area must be finite and positive"},
        {[](R& r) { r.element_storage[0].mode_code = 3; }, "farquhar element requires a model row"},
        {[](R& r) { r.element_storage[0].farquhar_index = 0; }, "non-farquhar element cannot reference a model row"},
        {[](R& r) { r.element_storage[0].mode_code = 0; }, "prescribed temperature element cannot be dynamic"},
        {[](R& r) { r.element_storage[0].mode_code = 0, r.element_storage[0].dynamic = 0; }, ""},
        {[](R& r) { r.element_storage[0].dynamic = 0; }, "non-prescribed element must be dynamic"},
        {[](R& r) { r.owner_ids.pop_back(); }, "joint owner_ids length mismatch"},
        {[](R& r) { r.stomata_sides.push_back(1.0f); }, "joint stomata_sides length mismatch"},
        {[](R& r) { r.max_depth = 0; }, "joint transport controls must be positive"},
        {[](R& r) { r.sky_lw_radiance = INFINITY; }, "joint microclimate and transport scalars must be finite"},
        {[](R& r) { r.relative_humidity = 0.0f, r.wind_speed = 0.0f; }, ""},
        {[](R& r) { r.co2 = 0.0f; }, "joint microclimate scalars are outside their domain"},
        {[](R& r) { r.emissivity[1] = 1.0f, r.sunlit_fraction[1] = 0.0f; }, ""},
        // the first element's domain error comes before the third element's NaN
        {[](R& r) { r.ground_heat[2] = NAN, r.leaf_width[0] = 0.0f; }, "joint physical coefficients are outside their domain"},
        {[](R& r) { r.ground_heat[0] = NAN, r.leaf_width[2] = 0.0f; }, "joint physical arrays must be finite"},
    };
    // The whole message is compared, so a request with two faults passes only if the expected one
    // is reported first.
    for (const auto& k : cases) EXPECT_EQ(validation_error(k.change), k.message);
}

TEST(JointContract, ResultCopiesEverything) {
    vorn::JointThermoPhysiologyResult a;
    a.joint_state_id = 7;
    a.header[11] = 1;
    a.report.iterations = 3;
    a.report.temperature_change_history = {1.0f, 0.5f};
    a.report.element_converged = {1, 0};
    a.temperature = {300.0f};
    a.instance_emissivities = {0.9f, 0.8f};
    vorn::JointThermoPhysiologyResult b;
    // The target starts with a value in a field that the source leaves empty. The assignment must
    // clear it, which a copy of only the filled fields would not do.
    b.latent_heat = {4.0f};
    b = a;
    EXPECT_EQ(b.joint_state_id, 7u);
    EXPECT_EQ(b.header, a.header);
    EXPECT_EQ(b.report.temperature_change_history, a.report.temperature_change_history);
    EXPECT_EQ(b.report.element_converged, a.report.element_converged);
    EXPECT_EQ(b.temperature, a.temperature);
    EXPECT_EQ(b.instance_emissivities, a.instance_emissivities);
    EXPECT_TRUE(b.latent_heat.empty());
}

TEST(JointStateIds, ExhaustionIsRefusedWithoutConsumingTheCounter) {
    auto& counter = vorn::joint_state_id_counter();
    // Solves draw their ids from this same counter, so its value is put back at the end for
    // whatever runs later in the process.
    const std::uint64_t saved = counter.load();
    counter.store(41);
    // The id returned is the counter's value before the step: 41, then 42, leaving 43.
    EXPECT_EQ(vorn::take_joint_state_id(), 41u);
    EXPECT_EQ(vorn::take_joint_state_id(), 42u);
    // Both the largest value and zero count as exhausted, so a counter that had wrapped round
    // could not start handing out old ids again.
    for (const std::uint64_t exhausted : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}}) {
        counter.store(exhausted);
        EXPECT_EQ(message_of<std::overflow_error>([] { vorn::take_joint_state_id(); }),
                  "joint state identifier space exhausted");
        // A refused call leaves the counter where it was, so later calls are refused too.
        EXPECT_EQ(counter.load(), exhausted);
    }
    // The largest id ever given out is the maximum less one. Taking it moves the counter to the
    // maximum, and the next call is refused.
    counter.store(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(vorn::take_joint_state_id(), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_THROW(vorn::take_joint_state_id(), std::overflow_error);
    counter.store(saved);
}

}  // namespace
