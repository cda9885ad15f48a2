// The request records of the Simulator's LiDAR and microwave methods, filled from Python values in an
// embedded interpreter: materials in soil, vegetation, trunk order with their defaults and look-up
// tables, and the checks and messages of both microwave methods.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/python/simulator_workflow_requests.h"

namespace py = pybind11;
namespace ox = vorn::optix;

namespace {

py::object numpy() { return py::module_::import("numpy"); }

py::tuple shape_of(const std::vector<py::ssize_t>& shape) {
    py::list dims;
    for (const py::ssize_t s : shape) dims.append(s);
    return py::tuple(dims);
}

// numpy.full(shape, value, float32)
ox::WorkflowFloats full(const std::vector<py::ssize_t>& shape, float value) {
    return py::cast<ox::WorkflowFloats>(numpy().attr("full")(shape_of(shape), value, "float32"));
}

// Holds 0, 1, 2 and so on in row order, so element (i, j) of an array with C columns is i x C + j.
// Expected parameters can be worked out from that: row 1, column 5 of a 2 x 6 array is 11.
ox::WorkflowFloats arange(const std::vector<py::ssize_t>& shape) {
    py::ssize_t n = 1;
    for (const py::ssize_t s : shape) n *= s;
    return py::cast<ox::WorkflowFloats>(numpy().attr("arange")(n, py::arg("dtype") = "float32").attr("reshape")(
        shape_of(shape)));
}

// A one-dimensional array of length 0, which stands for "no such materials". It is accepted where
// a filled array must have two dimensions, as the case with ten values in one dimension shows.
ox::WorkflowFloats empty() { return ox::WorkflowFloats(py::ssize_t{0}); }

// The arguments that the tests vary. The defaults describe a call without materials, map or
// tables, and each test sets just what it needs.
struct Arguments {
    ox::WorkflowFloats soil = empty(), vegetation = empty(), trunk = empty();
    ox::WorkflowInts map = ox::WorkflowInts(py::ssize_t{0});
    py::list vegetation_luts, trunk_luts;
    bool include_atmosphere = true;
};

// Runs the conversion for the active or the passive method with fixed scalar arguments, so a
// difference between two results comes from the arguments or from the choice of method.
vorn::SimulatorMicrowaveRequest build(const Arguments& a, bool active) {
    return ox::microwave_request_from_python(active, 1.4e9f, 2, 64, 8, 293.0f, a.include_atmosphere, 0.01f, a.soil,
                                             a.vegetation, a.trunk, a.map, a.vegetation_luts, a.trunk_luts);
}

// A look-up tuple of a (cti, cts, dphi) table, with `extra` further entries.
py::tuple lut(py::ssize_t cti, py::ssize_t cts, py::ssize_t dphi, const std::vector<py::object>& extra = {}) {
    // Each of the three tables is filled with a different value, 0.5, 0.25 and 1, so a table that
    // lands in the wrong field can be told apart.
    py::list entries;
    entries.append(full({cti, cts, dphi, 4, 4}, 0.5f));
    entries.append(full({cti, cts}, 0.25f));
    entries.append(full({cti, cts, dphi}, 1.0f));
    for (const py::object& e : extra) entries.append(e);
    return py::tuple(entries);
}

// Catches only E and types derived from it; any other exception escapes and fails the test. Each
// check below therefore fixes the exception type together with the message.
template <typename E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(OptixMicrowaveRequest, MaterialsInOrderWithTheirDefaults) {
    Arguments a;
    const vorn::SimulatorMicrowaveRequest none = build(a, false);
    EXPECT_TRUE(none.materials.empty());
    EXPECT_TRUE(none.material_map.empty());

    // Ten columns are the fewest a soil row may have; the last two of its twelve values are then
    // filled in.
    a.soil = arange({1, 10});
    a.vegetation = arange({2, 6});
    a.trunk = arange({1, 7});
    a.map = py::cast<ox::WorkflowInts>(numpy().attr("array")(py::make_tuple(3, -1, 0), "int32"));
    const vorn::SimulatorMicrowaveRequest r = build(a, false);
    ASSERT_EQ(r.materials.size(), 4u);  // the trunk row has index 1 + 2 = 3
    EXPECT_EQ(r.materials[0].kind, 1);
    EXPECT_EQ(r.materials[0].params[9], 9.0f);
    // Columns 10 and 11 were not given, so they take the defaults 0.008 and 0.04.
    EXPECT_EQ(r.materials[0].params[10], 0.008f);
    EXPECT_EQ(r.materials[0].params[11], 0.04f);
    EXPECT_EQ(r.materials[2].kind, 2);
    // The second vegetation row, which holds 6 to 11. With only six columns given, parameters 6
    // and 7 both repeat the row's first value, 1 x 6 + 0 = 6.
    EXPECT_EQ(r.materials[2].params[5], 11.0f);
    EXPECT_EQ(r.materials[2].params[6], 6.0f);  // the row's value 0
    EXPECT_EQ(r.materials[2].params[7], 6.0f);
    EXPECT_EQ(r.materials[3].kind, 3);
    EXPECT_EQ(r.materials[3].params[6], 6.0f);
    // A trunk row has just seven values, 0 to 6, and the parameter after them stays 0.
    EXPECT_EQ(r.materials[3].params[7], 0.0f);
    EXPECT_TRUE(r.materials[2].mueller_lut.empty());
    // The map is passed on unchanged, the negative entry included.
    EXPECT_EQ(r.material_map, (std::vector<std::int32_t>{3, -1, 0}));

    // With all twelve columns present the row's own values win: parameter 11 is 11 and not 0.04.
    a.soil = arange({1, 12});
    EXPECT_EQ(build(a, false).materials[0].params[11], 11.0f);
    a.include_atmosphere = false;
    EXPECT_FALSE(build(a, false).include_atmosphere);
    EXPECT_TRUE(build(a, true).include_atmosphere);  // the active method always sets it
}

TEST(OptixMicrowaveRequest, LookUpTablesPairWithTheirRows) {
    Arguments a;
    a.vegetation = arange({3, 8});
    a.vegetation_luts.append(lut(2, 3, 4));
    a.vegetation_luts.append(py::none());  // row 1 keeps no table; row 2 has no entry
    a.trunk = arange({3, 7});
    // The fourth entry of a trunk tuple is the specular table, whose first dimension, here 5,
    // becomes n_cos.
    a.trunk_luts.append(lut(1, 2, 2, {full({5, 4, 4}, 2.0f)}));
    a.trunk_luts.append(lut(1, 1, 1, {py::none()}));
    a.trunk_luts.append(lut(1, 1, 1));
    a.trunk_luts.append(lut(9, 9, 9));  // beyond the rows: not read
    const vorn::SimulatorMicrowaveRequest r = build(a, false);
    // Three vegetation rows and three trunk rows. Without soil the vegetation starts at index 0
    // and the trunks at index 3.
    ASSERT_EQ(r.materials.size(), 6u);
    const vorn::MicrowaveMaterial& v = r.materials[0];
    EXPECT_EQ(v.cti, 2);
    EXPECT_EQ(v.cts, 3);
    EXPECT_EQ(v.dphi, 4);
    // 2 x 3 x 4 = 24 cells with a 4 x 4 matrix each, 384 values. The first distribution has one
    // value per (cti, cts) pair, 6 in all, and the second has one per cell.
    EXPECT_EQ(v.mueller_lut.size(), 16u * 24);
    EXPECT_EQ(v.cdf_cts, std::vector<float>(6, 0.25f));
    EXPECT_EQ(v.cdf_dphi.size(), 24u);
    EXPECT_TRUE(r.materials[1].mueller_lut.empty());
    EXPECT_TRUE(r.materials[2].mueller_lut.empty());
    EXPECT_EQ(r.materials[3].n_cos, 5);
    // 5 matrices of 16 values, 80 in all.
    EXPECT_EQ(r.materials[3].specular_mueller, std::vector<float>(80, 2.0f));
    // A fourth entry of None and a tuple with no fourth entry at all both mean no specular table.
    EXPECT_EQ(r.materials[4].n_cos, 0);
    EXPECT_TRUE(r.materials[4].specular_mueller.empty());
    EXPECT_EQ(r.materials[5].n_cos, 0);
    // The last trunk row has its own table of size 1; a 9 here would mean that the surplus tuple
    // had been read.
    EXPECT_EQ(r.materials[5].cti, 1);
}

TEST(OptixMicrowaveRequest, ChecksAndTheirMessages) {
    Arguments trunk6;
    trunk6.trunk = arange({1, 6});
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(trunk6, false); }),
              "mw_trunk_params must have 7 columns (radius, length, moisture, temperature, ax_x, ax_y, ax_z)");
    // The same fault gives a different text in the active method, so both are checked.
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(trunk6, true); }),
              "mw_trunk_params must have 7 columns (active path)");
    // The width is still wrong, but without rows there is nothing to read and the column check
    // does not apply.
    trunk6.trunk = full({0, 6}, 1.0f);  // no rows: skipped
    EXPECT_TRUE(build(trunk6, false).materials.empty());

    Arguments flat;
    flat.soil = arange({10});
    // The type and wording are those of pybind11's unchecked array access when the rank is wrong.
    EXPECT_EQ(message_of<std::domain_error>([&] { build(flat, false); }),
              "array has incorrect number of dimensions: 1; expected 2");
    Arguments map2d;
    map2d.map = py::cast<ox::WorkflowInts>(numpy().attr("zeros")(py::make_tuple(2, 2), "int32"));
    EXPECT_EQ(message_of<std::domain_error>([&] { build(map2d, false); }),
              "array has incorrect number of dimensions: 2; expected 1");
    Arguments narrow;
    narrow.soil = arange({1, 9});
    // Nine is one below the minimum, since only the last two of the twelve columns are optional.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { build(narrow, false); }),
              "mw_soil_params must have at least 10 columns, not 9: a soil row holds 12 values, of which the last "
              "two may be left out (0.008 m rms height and 0.04 then)");
    // The narrow soil array has to go first, or its refusal would come before the one for the
    // vegetation.
    narrow.soil = empty();
    narrow.vegetation = arange({1, 5});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { build(narrow, false); }),
              "mw_veg_params must have at least 6 columns, not 5: a vegetation row holds 8 values, of which the last "
              "two may be left out");

    // Vegetation tables: five dimensions for the passive method, at least three for the active one.
    Arguments v;
    // Six columns are enough for the row itself, so the refusals that follow come from the tables.
    v.vegetation = arange({1, 6});
    v.vegetation_luts.append(py::make_tuple(full({2, 2, 2, 4}, 1.0f), full({2, 2}, 1.0f), full({2, 2, 2}, 1.0f)));
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(v, false); }), "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    // Four dimensions hold too few values for the 4 x 4 matrices the counts ask for.
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(v, true); }),
              "mw_veg_mueller_luts[0] holds fewer values than its (cti, cts, dphi) dimensions need");
    v.vegetation_luts[0] = py::make_tuple(full({2, 2}, 1.0f), full({2, 2}, 1.0f), full({2, 2, 2}, 1.0f));
    // With two dimensions the active method fails when it asks for the size of the third, and only
    // the start of pybind11's message is compared.
    EXPECT_EQ(message_of<py::index_error>([&] { build(v, true); }).rfind("invalid axis", 0), 0u);
    // Here the second table is too small: its 2 x 1 = 2 values are fewer than the 2 x 2 = 4 that
    // the counts need. The other two tables have the right size.
    v.vegetation_luts[0] = py::make_tuple(full({2, 2, 2, 4, 4}, 1.0f), full({2, 1}, 1.0f), full({2, 2, 2}, 1.0f));
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(v, false); }),
              "mw_veg_mueller_luts[0] holds fewer values than its (cti, cts, dphi) dimensions need");
    v.vegetation_luts[0] = py::make_tuple(full({2, 2, 2, 4, 4}, 1.0f), full({2, 2}, 1.0f));
    // Reading the missing third entry raises a Python IndexError, which arrives as
    // error_already_set. Its Python type has to be asked for with matches, so message_of is not
    // used.
    try {
        build(v, false);
        ADD_FAILURE() << "a tuple of two entries was accepted";
    } catch (const py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_IndexError));
    }

    Arguments t;
    t.trunk = arange({1, 7});
    t.trunk_luts.append(py::make_tuple(full({2, 2, 2, 4}, 1.0f), full({2, 2}, 1.0f), full({2, 2, 2}, 1.0f)));
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(t, false); }),
              "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    // The three common tables are valid here, so the refusal concerns the specular table, which
    // has two dimensions in place of three.
    t.trunk_luts[0] = lut(1, 1, 1, {full({3, 4}, 1.0f)});
    EXPECT_EQ(message_of<std::runtime_error>([&] { build(t, true); }), "trunk specular_mueller must be 3-D (n_cos, 4, 4)");
}

TEST(OptixLidarRequest, PulseArraysAreFlat) {
    // Six values are enough for two pulses, while the request below asks for one.
    const ox::WorkflowFloats flat = arange({6});
    const vorn::SimulatorLidarRequest r = ox::lidar_request_from_python(flat, flat, 1, 0.0005f, 10, 1, 0.1f, 0.15f, 0,
                                                                        100, 1, 4, 1e-8f, 5, true);
    EXPECT_EQ(r.pulse_origins.size(), 6u);  // every value, not only 3 x num_pulses
    EXPECT_TRUE(r.direct_mode);
    // The same six values in a 2 x 3 shape are refused: the number of dimensions counts, not the
    // number of values.
    EXPECT_EQ(message_of<std::domain_error>([&] {
                  ox::lidar_request_from_python(arange({2, 3}), flat, 2, 0.0005f, 10, 1, 0.1f, 0.15f, 0, 100, 1, 4,
                                                1e-8f, 5, false);
              }),
              "array has incorrect number of dimensions: 2; expected 1");
}

}  // namespace
