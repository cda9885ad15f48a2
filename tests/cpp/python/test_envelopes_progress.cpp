// Binding helpers that create Python objects, exercised in an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "module/python/envelopes.h"
#include "module/python/progress_argument.h"

namespace py = pybind11;
using namespace vorn;

namespace {

// Returns the text of the std::runtime_error that f throws, or an empty string when f returns
// normally, so a comparison with a real message also fails when nothing was thrown. Exceptions
// outside that type pass through and fail the test.
std::string runtime_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The counterpart for std::invalid_argument, which is a logic error and not a runtime error:
// neither helper catches the other's type, so a check through them fixes the exception's type as
// well as its text.
std::string invalid_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(ExecutionIdentity, DictHasFixedKeysAndValues) {
    const auto id = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_backward, "cpu");
    py::dict d = identity_to_dict(id);
    py::list keys = py::list(d.attr("keys")());
    // Python dicts keep insertion order, so comparing the printed key list checks the names and
    // their order in one step.
    EXPECT_EQ(py::str(keys).cast<std::string>(), "['backend', 'workflow', 'executor', 'native']");
    EXPECT_EQ(d["backend"].cast<std::string>(), "embree");
    EXPECT_EQ(d["workflow"].cast<std::string>(), "optical_backward");
    // The executor name is joined with dots from the backend, the third argument and the workflow.
    EXPECT_EQ(d["executor"].cast<std::string>(), "embree.cpu.optical_backward");
    EXPECT_TRUE(d["native"].cast<bool>());

    // With a fourth argument the last part of the executor is that name, here turbid_leaf_rrt, in
    // place of the workflow's own.
    const auto rrt = make_execution_identity(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                                             "ray_query", "turbid_leaf_rrt");
    EXPECT_EQ(rrt.executor, "vulkan.ray_query.turbid_leaf_rrt");
}

TEST(ExecutionIdentity, CodesOutsideTheTablesFail) {
    ExecutionIdentity id = make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_flux, "cuda");
    // Only the backend code is out of range here; the workflow stays valid, so the message must
    // come from the backend lookup. The cast is needed because no enumerator has such a value.
    id.backend = static_cast<NativeBackend>(3);
    EXPECT_EQ(runtime_message([&] { identity_to_dict(id); }), "unknown native backend identity");
    EXPECT_EQ(runtime_message([&] { wrap_payload(py::none(), id); }), "unknown native backend identity");
    // The backend is made valid again, otherwise its refusal could hide the one for the workflow.
    id.backend = NativeBackend::vulkan;
    for (int code : {10, 15, 255}) {
        id.workflow = static_cast<NativeWorkflow>(code);
        EXPECT_EQ(runtime_message([&] { identity_to_dict(id); }), "unknown native workflow identity") << code;
    }
    // The sampling debug envelope names its own workflow, whatever the identity holds.
    py::dict env = wrap_turbid_sampling_debug(py::int_(7), id);
    EXPECT_EQ(py::str(py::list(env.attr("keys")())).cast<std::string>(), "['payload', '_execution']");
    // The workflow still holds 255 from the loop's last pass, a code identity_to_dict has just
    // refused, so this name cannot have been looked up from the identity.
    EXPECT_EQ(env["_execution"]["workflow"].cast<std::string>(), "_turbid_sampling_debug");
    EXPECT_EQ(env["payload"].cast<int>(), 7);
}

TEST(OpticalOutputs, ParsesNamesAndRefusesUnknownOnes) {
    // Evaluates a Python expression and hands it over as an iterable. A str is an iterable too,
    // which is why the single-name case below gets through this cast.
    auto parse = [](const char* expr, int order) {
        return parse_optical_outputs(py::eval(expr).cast<py::iterable>(), order);
    };
    auto s = parse("('radiance',)", 0);
    EXPECT_FALSE(s.standard_error || s.event_aov || s.scattering_order);
    // A repeated name just sets the same flag again.
    s = parse("['standard_error', 'standard_error', 'event_aov']", -3);
    EXPECT_TRUE(s.standard_error && s.event_aov && !s.scattering_order);
    EXPECT_EQ(s.max_output_order, -3);  // ignored when no scattering order is requested
    // a str is one name, not the names of its characters
    EXPECT_TRUE(parse("'standard_error'", 0).standard_error);
    EXPECT_EQ(invalid_message([&] { parse("'albedo'", 0); }), "unknown optical output name: albedo");
    // Names are matched with their case, and the list is read in order: event_aov is accepted,
    // Radiance is refused, and the 3 behind it is not reached, or a cast error would appear
    // instead.
    EXPECT_EQ(invalid_message([&] { parse("['event_aov', 'Radiance', 3]", 0); }),
              "unknown optical output name: Radiance");
    // The same kind of negative order that passed above is refused once scattering_order is among
    // the names.
    EXPECT_EQ(invalid_message([&] { parse("['scattering_order']", -1); }), "max_output_order must be non-negative");
    // An entry that is no string fails in pybind11's conversion, before it could be reported as an
    // unknown name.
    EXPECT_THROW(parse("[3]", 0), py::cast_error);
}

TEST(BackwardResult, DictKeysShapesAndCopies) {
    OpticalBackwardResult r;
    r.width = 3, r.height = 2, r.n_bands = 2, r.order_slots = 2;
    // Values in one full image: 3 wide x 2 high x 2 bands = 12.
    const std::size_t n = 12;
    for (std::size_t i = 0; i < n; ++i) r.payload.push_back(static_cast<float>(i));
    r.standard_error.assign(n, 0.5f);
    // Four blocks of n values, one per event class. Each value is its own flat index, so the first
    // value of a block tells where the block was read from.
    for (std::size_t i = 0; i < 4 * n; ++i) r.event_aov.push_back(static_cast<float>(i));
    // One image for each order slot, 2 x 12 = 24 values; the slot becomes the first of the four
    // dimensions.
    r.scattering_order.assign(2 * n, 1.0f);
    r.execution = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_backward, "cpu");

    py::dict d = backward_result_to_dict(r);
    EXPECT_EQ(py::str(py::list(d.attr("keys")())).cast<std::string>(),
              "['payload', 'standard_error', 'event_aov', 'scattering_order', '_execution']");
    EXPECT_EQ(py::str(py::list(d["event_aov"].attr("keys")())).cast<std::string>(),
              "['surface', 'medium', 'environment', 'emission']");
    auto env = d["event_aov"]["environment"].cast<py::array_t<float>>();
    EXPECT_EQ(env.ndim(), 3);
    EXPECT_EQ(env.at(0, 0, 0), 24.0f);  // third block starts at 2n
    auto so = d["scattering_order"].cast<py::array_t<float>>();
    EXPECT_EQ(so.ndim(), 4);
    EXPECT_EQ(so.shape(0), 2);
    // The dict was made before this write, so an array that only viewed the vector would now show
    // 99.
    r.payload[0] = 99.0f;  // arrays own copies
    EXPECT_EQ(d["payload"].cast<py::array_t<float>>().at(0, 0, 0), 0.0f);

    // An empty vector means the output was not requested: its key is left out, not set to None or
    // to an empty array.
    OpticalBackwardResult plain = r;
    plain.standard_error.clear(), plain.event_aov.clear(), plain.scattering_order.clear();
    EXPECT_EQ(py::str(py::list(backward_result_to_dict(plain).attr("keys")())).cast<std::string>(),
              "['payload', '_execution']");
}

TEST(Progress, AdaptersCallOnceAndPropagateExceptions) {
    py::exec(R"(
calls = []
def record(*a, **k):
    calls.append((a, k))
    return False
def boom(*a):
    raise ValueError("stop here")
)");
    // py::exec without a scope runs in the __main__ module, so calls, record and boom are found in
    // its dict.
    py::object scope = py::module_::import("__main__").attr("__dict__");
    // None gives an empty callback, which the caller can test before calling it.
    EXPECT_FALSE(static_cast<bool>(borrow_progress(py::none())));
    EXPECT_FALSE(static_cast<bool>(own_progress(py::none())));

    ProgressCallback borrowed = borrow_progress(scope["record"]);
    ProgressCallback owned = own_progress(scope["record"]);
    {
        py::gil_scoped_release unlocked;  // the borrowing adapter takes the lock itself
        borrowed(1, 4, 0.5f);
    }
    // The block above has ended, so this thread holds the interpreter lock again for the owning
    // adapter and for the Python access that follows.
    owned(4, 4, 2.0f);
    ProgressCallback copy = owned;  // owning copies share the callable
    copy(4, 4, 3.0f);
    // One entry per call, with positional arguments only. The fractions 0.5, 2.0 and 3.0 are exact
    // in binary, so the widening from float to Python's double leaves their printed form short.
    EXPECT_EQ(py::str(scope["calls"]).cast<std::string>(),
              "[((1, 4, 0.5), {}), ((4, 4, 2.0), {}), ((4, 4, 3.0), {})]");

    ProgressCallback raising = borrow_progress(scope["boom"]);
    try {
        raising(0, 1, 0.0f);
        FAIL() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
        EXPECT_EQ(std::string(py::str(e.value())), "stop here");
    }
    // Making the adapter does not check that the object is callable; the TypeError comes with the
    // first call.
    ProgressCallback not_callable = own_progress(py::int_(3));
    try {
        not_callable(0, 1, 0.0f);
        FAIL() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Has to exist before the imports below and outlive all tests. As a local of main it is
    // destroyed only after RUN_ALL_TESTS has returned.
    py::scoped_interpreter interpreter;
    py::module_::import("sys").attr("path").attr("insert")(0, VORN_TEST_SITE_PACKAGES);
    // Also inserted at the front, so the helpers' directory is searched before the site packages
    // added on the line above.
    py::module_::import("sys").attr("path").attr("insert")(0, VORN_TEST_PROCESS_HELPERS);
    py::module_::import("numpy");
    return RUN_ALL_TESTS();
}
