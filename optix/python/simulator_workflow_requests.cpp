/*
 * Turns the Python arguments of the LiDAR and microwave calls into request records that own copies
 * of the array values, so the records no longer need the NumPy arrays. The LiDAR path copies two
 * arrays and its scalars. The microwave path walks the soil, vegetation and trunk arrays row by
 * row and appends one material per row; for vegetation and trunks, pair_with_lut finds the row's
 * look-up tuple and read_lut_entry checks and copies its tables. Shapes are tested before the
 * matching values are read, and a failed test throws, so the caller gets a complete record or
 * none.
 */
#include "optix/python/simulator_workflow_requests.h"
#include "module/python/owner_process_caster.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace vorn::optix {

namespace {

// unchecked<1>() throws when the array is not one-dimensional, which is the rank check here. The
// array type forces C order, so the values lie contiguously and a plain pointer range copies them.
std::vector<float> values_of(const WorkflowFloats& array) {
    const auto view = array.unchecked<1>();
    return std::vector<float>(array.data(), array.data() + view.shape(0));
}

// Widens each factor before multiplying, so the product is formed in 64 unsigned bits. With c left
// at 1 it counts a two-dimensional table: (2, 3) gives 6 and (2, 3, 4) gives 24.
std::uint64_t product(py::ssize_t a, py::ssize_t b, py::ssize_t c = 1) {
    return static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b) * static_cast<std::uint64_t>(c);
}

// The look-up tuple of one vegetation or trunk material: the Mueller table, the cosine and azimuth
// distributions and, for trunks, an optional specular table.
void read_lut_entry(const py::handle& entry, bool active, bool trunk, const std::string& name, MicrowaveMaterial& m) {
    // The tuple constructor converts other sequences, so a list of tables works as well as a
    // tuple.
    const py::tuple tables(py::reinterpret_borrow<py::object>(entry));
    // The first three items are required: with fewer, the item access raises Python's IndexError.
    // The casts convert to contiguous float arrays where needed, which the pointer copies below
    // rely on.
    const auto mueller = py::cast<WorkflowFloats>(tables[0]);
    const auto cosine = py::cast<WorkflowFloats>(tables[1]);
    const auto azimuth = py::cast<WorkflowFloats>(tables[2]);
    // The passive path insists on five dimensions. The active path takes other ranks as long as
    // the three leading axes exist.
    if (!active && mueller.ndim() != 5) {
        throw std::runtime_error(trunk ? "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)"
                                       : "mueller_lut must be 5-D (cti,cts,dphi,4,4)");
    }
    // shape() raises the binding layer's "invalid axis" IndexError below three dimensions.
    const py::ssize_t cti = mueller.shape(0), cts = mueller.shape(1), dphi = mueller.shape(2);
    // The cosine table has one value per (cti, cts) pair and the azimuth table one per (cti, cts,
    // dphi) bin. For dimensions (2, 3, 4) that is 6 cells, 24 bins and 16 * 24 = 384 Mueller
    // values.
    const std::uint64_t cells = product(cti, cts);
    const std::uint64_t bins = product(cti, cts, dphi);
    // The copies read these many values, whatever the tables' other dimensions.
    if (static_cast<std::uint64_t>(mueller.size()) < 16 * bins || static_cast<std::uint64_t>(cosine.size()) < cells ||
        static_cast<std::uint64_t>(azimuth.size()) < bins) {
        throw std::runtime_error(name + " holds fewer values than its (cti, cts, dphi) dimensions need");
    }
    // Reached after the size check, so the stored dimensions agree with the lengths of the three
    // tables copied next.
    m.cti = static_cast<std::int32_t>(cti);
    m.cts = static_cast<std::int32_t>(cts);
    m.dphi = static_cast<std::int32_t>(dphi);
    // Copies just the leading 16 values per bin; a larger table passes the check and its tail is
    // ignored.
    m.mueller_lut.assign(mueller.data(), mueller.data() + 16 * bins);
    m.cdf_cts.assign(cosine.data(), cosine.data() + cells);
    m.cdf_dphi.assign(azimuth.data(), azimuth.data() + bins);
    // Vegetation stops here, and so does a trunk whose fourth item is absent or None; n_cos and
    // specular_mueller then keep the defaults of MicrowaveMaterial.
    if (!trunk || tables.size() < 4 || tables[3].is_none()) return;
    const auto specular = py::cast<WorkflowFloats>(tables[3]);
    // Applies to the active and passive paths alike. The fixed 4 x 4 tail is what makes 16 values
    // per cosine step right below: shape (5, 4, 4) copies 80.
    if (specular.ndim() != 3 || specular.shape(1) != 4 || specular.shape(2) != 4)
        throw std::runtime_error("trunk specular_mueller must be 3-D (n_cos, 4, 4)");
    m.n_cos = static_cast<std::int32_t>(specular.shape(0));
    m.specular_mueller.assign(specular.data(), specular.data() + 16 * static_cast<std::size_t>(specular.shape(0)));
}

// Entry `row` of a look-up list, when the list has one and it is not None.
void pair_with_lut(const py::list& luts, py::ssize_t row, bool active, bool trunk, MicrowaveMaterial& m) {
    // A list shorter than the parameter array leaves the later rows without tables, and an empty
    // list leaves them all without.
    if (row >= static_cast<py::ssize_t>(luts.size())) return;
    const py::handle entry = luts[static_cast<std::size_t>(row)];
    if (entry.is_none()) return;
    // Used in the error text. The index is the row within its own parameter array, not the
    // material's position in the request.
    const std::string name =
        std::string(trunk ? "mw_trunk_mueller_luts[" : "mw_veg_mueller_luts[") + std::to_string(row) + "]";
    read_lut_entry(entry, active, trunk, name, m);
}

}  // namespace

// Checks just the rank of the two arrays, through values_of. The scalars are stored as given, and
// num_pulses comes from the caller rather than from the array lengths.
SimulatorLidarRequest lidar_request_from_python(const WorkflowFloats& pulse_origins,
                                                const WorkflowFloats& pulse_directions, std::int32_t num_pulses,
                                                float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                                                float pulse_energy, float sensor_area, float range_resolution,
                                                float min_range, float max_range, std::int32_t num_wavelengths,
                                                float pulse_fwhm_ns, float peak_threshold,
                                                std::int32_t max_returns_per_pulse, bool direct_mode) {
    SimulatorLidarRequest r;
    r.pulse_origins = values_of(pulse_origins);
    r.pulse_directions = values_of(pulse_directions);
    r.num_pulses = num_pulses;
    r.beam_half_angle_rad = beam_half_angle_rad;
    r.beam_samples_per_dim = beam_samples_per_dim;
    r.pulse_energy = pulse_energy;
    r.sensor_area = sensor_area;
    r.range_resolution = range_resolution;
    r.min_range = min_range;
    r.max_range = max_range;
    r.num_wavelengths = num_wavelengths;
    r.pulse_fwhm_ns = pulse_fwhm_ns;
    r.peak_threshold = peak_threshold;
    r.max_returns_per_pulse = max_returns_per_pulse;
    r.direct_mode = direct_mode;
    return r;
}

// The three parameter blocks append to one list, so their order fixes the material indices: with 2
// soil rows and 3 vegetation rows, the first trunk becomes material 5. The kind value 1, 2 or 3
// records which block a material came from.
SimulatorMicrowaveRequest microwave_request_from_python(bool active, float frequency, std::int32_t n_channels,
                                                        std::int32_t spp, std::int32_t max_depth, float air_temperature,
                                                        bool include_atmosphere, float atm_tau,
                                                        const WorkflowFloats& mw_soil_params,
                                                        const WorkflowFloats& mw_veg_params,
                                                        const WorkflowFloats& mw_trunk_params,
                                                        const WorkflowInts& material_map,
                                                        const py::list& mw_veg_mueller_luts,
                                                        const py::list& mw_trunk_mueller_luts) {
    SimulatorMicrowaveRequest r;
    r.frequency = frequency;
    r.n_channels = n_channels;
    r.spp = spp;
    r.max_depth = max_depth;
    r.air_temperature = air_temperature;
    r.atm_tau = atm_tau;
    r.include_atmosphere = active || include_atmosphere;

    // An array with no values means no soil materials and skips the rank check, so an empty array
    // of another rank is accepted.
    if (mw_soil_params.size() > 0) {
        const auto soil = mw_soil_params.unchecked<2>();
        const py::ssize_t columns = soil.shape(1);
        // unchecked<2>() access has no bounds test, so the column count must be verified before
        // the row loop reads columns 0 to 9.
        if (columns < 10) {
            throw std::invalid_argument("mw_soil_params must have at least 10 columns, not " + std::to_string(columns) +
                                        ": a soil row holds 12 values, of which the last two may be left out "
                                        "(0.008 m rms height and 0.04 then)");
        }
        for (py::ssize_t row = 0; row < soil.shape(0); ++row) {
            MicrowaveMaterial m;
            m.kind = 1;
            for (py::ssize_t k = 0; k < 10; ++k) m.params[k] = soil(row, k);
            // The last two columns default independently: an 11-column array supplies its own
            // value here and still takes 0.04 for the next one.
            m.params[10] = columns > 10 ? soil(row, 10) : 0.008f;
            m.params[11] = columns > 11 ? soil(row, 11) : 0.04f;
            r.materials.push_back(std::move(m));
        }
    }
    if (mw_veg_params.size() > 0) {
        const auto vegetation = mw_veg_params.unchecked<2>();
        const py::ssize_t columns = vegetation.shape(1);
        // Columns 0 to 5 are read without a bounds test below, hence the refusal of narrower
        // arrays.
        if (columns < 6) {
            throw std::invalid_argument("mw_veg_params must have at least 6 columns, not " + std::to_string(columns) +
                                        ": a vegetation row holds 8 values, of which the last two may be left out");
        }
        for (py::ssize_t row = 0; row < vegetation.shape(0); ++row) {
            MicrowaveMaterial m;
            m.kind = 2;
            for (py::ssize_t k = 0; k < 6; ++k) m.params[k] = vegetation(row, k);
            // The polarised optical depths default to the element's optical depth.
            m.params[6] = columns > 6 ? vegetation(row, 6) : vegetation(row, 0);
            m.params[7] = columns > 7 ? vegetation(row, 7) : vegetation(row, 0);
            // Uses the row within the vegetation array, so soil materials added earlier do not
            // shift the pairing.
            pair_with_lut(mw_veg_mueller_luts, row, active, false, m);
            r.materials.push_back(std::move(m));
        }
    }
    if (mw_trunk_params.size() > 0) {
        const auto trunk = mw_trunk_params.unchecked<2>();
        // Trunk rows have no optional columns. A wider array passes, and its columns past the
        // seventh are not read.
        if (trunk.shape(1) < 7) {
            throw std::runtime_error(active ? "mw_trunk_params must have 7 columns (active path)"
                                            : "mw_trunk_params must have 7 columns (radius, length, moisture, "
                                              "temperature, ax_x, ax_y, ax_z)");
        }
        for (py::ssize_t row = 0; row < trunk.shape(0); ++row) {
            MicrowaveMaterial m;
            m.kind = 3;
            for (py::ssize_t k = 0; k < 7; ++k) m.params[k] = trunk(row, k);
            pair_with_lut(mw_trunk_mueller_luts, row, active, true, m);
            r.materials.push_back(std::move(m));
        }
    }
    // An empty map leaves the request's map empty. The view supplies the rank check and the
    // length; the values are copied straight from the contiguous data.
    if (material_map.size() > 0) {
        const auto map = material_map.unchecked<1>();
        r.material_map.assign(material_map.data(), material_map.data() + map.shape(0));
    }
    return r;
}

}  // namespace vorn::optix
