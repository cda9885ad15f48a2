// The request dict parser and the sample export dict, exercised in an embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <string>

#include "test_turbid_fixtures.h"
#include "turbid/domain_request.h"
#include "turbid/sample_export.h"

namespace py = pybind11;
using namespace py::literals;
namespace tb = vorn::turbid;
using turbid_test::message_of;

namespace {

// numpy lives in the site-packages of the interpreter the build was configured with; the interpreter
// stays up for the whole test program.
bool numpy_available() {
    // The lambda runs on the first call and its result is kept, so interpreter start, path change
    // and import happen once. A failed import is remembered too, and later tests then skip without
    // trying again.
    static const bool available = [] {
        // pybind11 throws if an interpreter is started while one is running, hence the check.
        if (!Py_IsInitialized()) py::initialize_interpreter();
        try {
            // Position 0 puts this directory ahead of the interpreter's own search path, so its
            // numpy is found first.
            py::module_::import("sys").attr("path").attr("insert")(0, VORN_TEST_SITE_PACKAGES);
            py::module_::import("numpy");
            return true;
        } catch (const py::error_already_set&) {
            return false;
        }
    }();
    return available;
}

// Base for tests that need Python objects. A skip in SetUp keeps the test body from running, so
// the bodies can import numpy without checking for it.
class TurbidDicts : public testing::Test {
protected:
    void SetUp() override {
        if (!numpy_available()) GTEST_SKIP() << "numpy is not importable";
    }
    // Runs a script that leaves its names in a local dict and returns the request from there. Each
    // call builds new arrays and dicts, so a test may alter its request without affecting another.
    // The bits of a vertex's index give its coordinates: vertex 5 is (1, 0, 1).
    static py::dict cube_request() {
        py::dict locals;
        // Vertices are float64 and triangles int64, so the parser has to convert both. The domain
        // key 2**64 - 1 does not fit a signed 64-bit integer and would break a signed read.
        py::exec(R"(
import numpy as np
v = np.array([[x & 1, (x >> 1) & 1, (x >> 2) & 1] for x in range(8)], dtype=np.float64)
t = np.array([[0,2,3],[0,3,1],[4,5,7],[4,7,6],[0,1,5],[0,5,4],[2,6,7],[2,7,3],[0,4,6],[0,6,2],[1,3,7],[1,7,5]],
             dtype=np.int64)
request = {"components": [{"instance_id": 1, "component_id": 2, "medium_id": 3, "geometry_id": 4,
                           "bounds_min": [0, 0, 0], "bounds_max": [1, 1, 1], "leaf_area_density": 2,
                           "leaf_length": 0.1, "leaf_width": 0.05, "leaf_angle_distribution": "planophile"}],
           "vertices": v, "triangles": t, "domain_key": 2**64 - 1, "transport_revision": 5}
)",
                 py::globals(), locals);
        return locals["request"];
    }
};

TEST_F(TurbidDicts, ParsedRequestPointsIntoItsOwnArrays) {
    py::dict request = cube_request();
    tb::TurbidDomainRequest r = tb::parse_turbid_domain_request(request, "preview", 9, 0, 512 * 1024);
    // The descriptor holds raw pointers into vectors owned by the same request. Moving a vector
    // hands over its buffer, so the pointers remain valid and must equal the data of the moved-to
    // object; a copy would allocate new buffers and fail the pointer checks below.
    const tb::TurbidDomainRequest moved = std::move(r);
    const tb::TurbidDomainDescriptor& d = moved.descriptor;
    EXPECT_EQ(d.vertices.count, 8u);
    EXPECT_EQ(d.triangles.count, 12u);
    // Entry 35 is the last index of the last triangle, [1, 7, 5], so a truncated or reordered copy
    // would show here.
    EXPECT_EQ(d.triangles.data[3 * 11 + 2], 5u);  // int64 input cast to uint32
    EXPECT_EQ(d.vertices.data, moved.vertices.data());
    EXPECT_EQ(d.components.data, moved.components.data());
    EXPECT_EQ(d.overlap_offsets.count, 2u);  // components + 1 zeros by default
    EXPECT_EQ(d.domain_key, 18446744073709551615ull);
    EXPECT_EQ(d.transport_revision, 5u);
    // The request has no sampling revision, so 1 is the default. The budget of 512 follows from
    // "preview" with 0 as the fourth argument, and the seed is the third argument.
    EXPECT_EQ(d.sampling_revision, 1u);
    EXPECT_EQ(d.sampling_config.sample_budget, 512u);
    EXPECT_EQ(d.sampling_config.seed, 9u);
    EXPECT_EQ(d.candidate_limit, 512u * 1024u);
    const tb::TurbidComponent& c = d.components.data[0];
    EXPECT_EQ(c.leaf_angle_distribution, 1u);
    // The transform has 12 values in three rows of four, so index 5 is row 1, column 1, on the
    // diagonal.
    EXPECT_EQ(c.object_to_world[5], 1.0f);  // identity by default
    EXPECT_EQ(c.sidedness, 2u);
    EXPECT_EQ(c.closed_orientation, 1);
    EXPECT_EQ(c.parent_medium_id, tb::no_id);
    EXPECT_NO_THROW(tb::TurbidDomainDefinition def(d));
}

TEST_F(TurbidDicts, ParserShapeErrors) {
    // The parsed request is dropped, as these cases look at exceptions alone. The default limit of
    // 0 is accepted by the parser.
    const auto parse = [](py::dict request, std::uint64_t limit = 0) {
        tb::parse_turbid_domain_request(request, "standard", 0, 0, limit);
    };
    // Starts from a new valid request each time, so the replaced key is the sole cause of an
    // error.
    const auto with = [&](const char* key, py::object value) {
        py::dict r = cube_request();
        r[key] = value;
        return r;
    };
    py::module_ np = py::module_::import("numpy");
    py::dict no_triangles = cube_request();
    no_triangles.attr("pop")("triangles");
    EXPECT_EQ(message_of([&] { parse(no_triangles); }),
              "Turbid sampling diagnostic requires components, vertices, and triangles");
    EXPECT_EQ(message_of([&] { parse(with("vertices", np.attr("zeros")(py::make_tuple(8, 4)))); }),
              "vertices must have float32 shape [n, 3]");
    // 24 values would be enough for eight points, but a flat array is refused instead of being
    // reshaped.
    EXPECT_EQ(message_of([&] { parse(with("vertices", np.attr("zeros")(24))); }),
              "vertices must have float32 shape [n, 3]");
    // Input that cannot be converted to numbers gives the same shape message, not numpy's own
    // error.
    EXPECT_EQ(message_of([&] { parse(with("triangles", py::str("abc"))); }), "triangles must have uint32 shape [n, 3]");
    EXPECT_EQ(message_of([&] { parse(with("component_part_offsets", np.attr("zeros")(py::make_tuple(2, 2)))); }),
              "component_part_offsets must have uint64 shape [owners+1]");
    // An empty offsets array is accepted, although the message above asks for owners+1 entries.
    EXPECT_NO_THROW(parse(with("part_vertex_offsets", np.attr("zeros")(0))));
    // 4294967296 is 2^32, one more than a uint32 can hold; the largest uint32 value passes below.
    EXPECT_EQ(message_of<std::overflow_error>([&] { parse(cube_request(), 4294967296ull); }),
              "Turbid candidate limit exceeds uint32 candidate indexing");
    EXPECT_NO_THROW(parse(cube_request(), 4294967295ull));

    // Reaches into the first component of a new request, since these keys belong to the component
    // and not to the request itself.
    const auto component_with = [&](const char* key, py::object value) {
        py::dict r = cube_request();
        r["components"][py::int_(0)][key] = value;
        return r;
    };
    // A full 4x4 matrix of 16 values is refused; the last row must be left out.
    EXPECT_EQ(message_of([&] { parse(component_with("object_to_world", py::list(py::eval("[0]*16")))); }),
              "object_to_world must contain 12 values");
    EXPECT_EQ(message_of([&] { parse(component_with("property_ids", py::eval("[1, 2, 3]"))); }),
              "property_ids must contain four stable identifiers");
    EXPECT_EQ(message_of([&] { parse(component_with("leaf_angle_distribution", py::str("Spherical"))); }),
              "unknown de Wit leaf-angle distribution: Spherical");
    // Values of the wrong type or range name their key.
    EXPECT_EQ(message_of([&] { parse(component_with("sidedness", py::int_(300))); }),
              "sidedness must be an integer from 0 to 255");
    EXPECT_EQ(message_of([&] { parse(component_with("instance_id", py::int_(-1))); }),
              "instance_id must be an integer from 0 to 18446744073709551615");
    EXPECT_EQ(message_of([&] { parse(component_with("leaf_width", py::str("0.05"))); }),
              "leaf_width must be a real number, not str");
    EXPECT_THROW(parse(with("components", py::int_(3))), py::type_error);
}

TEST_F(TurbidDicts, ExportHasFixedKeysShapesAndDtypes) {
    turbid_test::Domain domain = turbid_test::two_cube_domain();
    // Two cubes with 512 samples each make 1024 rows, split by the owner offsets [0, 512, 1024].
    domain.scalars.sampling_config.sample_budget = 512;
    domain.scalars.sampling_revision = 18446744073709551615ull;
    const tb::TurbidSampleSet set = turbid_test::fake_sampler(domain.descriptor());
    py::dict d = tb::export_turbid_samples(set);
    // Python dicts keep insertion order, so comparing the printed list pins the order of the keys
    // as well as their names.
    EXPECT_EQ(py::str(py::list(d.attr("keys")())).cast<std::string>(),
              "['semantics', 'domain_revision', 'geometry_revision', 'sampling_revision', 'sample_id', 'position', "
              "'normal', 'weight', 'instance_id', 'component_id', 'medium_id', 'property_ids', 'owner_offsets', "
              "'candidates_tested']");
    EXPECT_EQ(d["semantics"].cast<std::string>(), "scientific_leaf_area_integration_point");
    EXPECT_EQ(d["sampling_revision"].cast<std::uint64_t>(), 18446744073709551615ull);
    const auto shape = [&](const char* key) { return py::str(d[key].attr("shape")).cast<std::string>(); };
    const auto dtype = [&](const char* key) { return py::str(d[key].attr("dtype")).cast<std::string>(); };
    EXPECT_EQ(shape("sample_id"), "(1024,)");
    EXPECT_EQ(shape("position"), "(1024, 3)");
    EXPECT_EQ(shape("property_ids"), "(1024, 4)");
    EXPECT_EQ(dtype("candidates_tested"), "uint32");
    EXPECT_EQ(dtype("normal"), "float32");
    EXPECT_EQ(py::str(d["owner_offsets"].attr("tolist")()).cast<std::string>(), "[0, 512, 1024]");
    // Row 700 lies in 512 to 1023 and so belongs to the second cube; row 511 is the last one of
    // the first.
    EXPECT_EQ(d["instance_id"][py::int_(700)].cast<std::uint64_t>(), 2u);
    EXPECT_EQ(d["medium_id"][py::int_(511)].cast<std::uint64_t>(), 101u);

    // One owner without samples still needs two offsets. The arrays must keep their second
    // dimension, so that callers can index columns without a special case.
    tb::TurbidSampleSet empty;
    empty.owner_offsets = {0, 0};
    py::dict e = tb::export_turbid_samples(empty);
    EXPECT_EQ(py::str(e["normal"].attr("shape")).cast<std::string>(), "(0, 3)");
    EXPECT_EQ(py::str(e["property_ids"].attr("shape")).cast<std::string>(), "(0, 4)");
    EXPECT_EQ(py::str(e["owner_offsets"].attr("tolist")()).cast<std::string>(), "[0, 0]");

    // Values fill the shape row by row. Three values for four places must throw, as filling the
    // array would otherwise read past the end of the input.
    EXPECT_EQ(py::str(tb::make_u64_array({2, 2}, {1, 2, 3, 4}).attr("tolist")()).cast<std::string>(),
              "[[1, 2], [3, 4]]");
    EXPECT_THROW(tb::make_u64_array({2, 2}, {1, 2, 3}), std::length_error);
}

}  // namespace
