#include "turbid/python/turbid_process_dicts.h"

#include <pybind11/numpy.h>

#include <string>

#include "turbid/python/turbid_state_dicts.h"

namespace py = pybind11;

namespace vorn::turbid {

namespace {

std::uint8_t read_flag(const py::handle& value) { return value.cast<std::int64_t>() != 0 ? 1 : 0; }

}  // namespace

std::vector<float> read_contract_float_array(const py::handle& value, const char* name, std::uint64_t expected) {
    using Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
    Array array = Array::ensure(value);
    if (!array || array.ndim() != 1 || array.shape(0) == 0 ||
        (expected != 0 && static_cast<std::uint64_t>(array.shape(0)) != expected)) {
        throw py::value_error(std::string(name) + " must be a one-dimensional float array");
    }
    return std::vector<float>(array.data(), array.data() + array.shape(0));
}

TurbidRadiationContract parse_turbid_radiation_contract(const py::dict& d, const TurbidDomain& domain) {
    TurbidRadiationContract c;
    c.contract_revision = d["contract_revision"].cast<std::uint32_t>();
    c.workflow_revision = d["workflow_revision"].cast<std::uint64_t>();
    c.wavelength_values = read_contract_float_array(d["wavelengths"], "wavelengths", 0);
    const std::uint64_t bands = c.wavelength_values.size();
    c.band_width_values = read_contract_float_array(d["band_widths"], "band_widths", bands);
    c.direct_irradiance_values = read_contract_float_array(d["direct_irradiance"], "direct_irradiance", bands);
    c.sky_radiance_values = read_contract_float_array(d["sky_radiance"], "sky_radiance", bands);
    const std::vector<float> sun = read_contract_float_array(d["sun_direction"], "sun_direction", 3);
    for (int k = 0; k < 3; ++k) c.sun_direction[k] = sun[k];
    c.rays_per_sample = d["rays_per_sample"].cast<std::uint32_t>();
    c.max_depth = d["max_depth"].cast<std::uint32_t>();
    c.seed = d["seed"].cast<std::uint64_t>();
    const py::sequence owners = d["owners"];
    for (const py::handle item : owners) {
        const py::dict o = py::dict(py::reinterpret_borrow<py::object>(item));
        TurbidRadiationOwner owner;
        owner.instance_id = o["instance_id"].cast<std::uint64_t>();
        owner.component_id = o["component_id"].cast<std::uint64_t>();
        owner.medium_id = o["medium_id"].cast<std::uint64_t>();
        owner.transport_medium_id = o["transport_medium_id"].cast<std::int32_t>();
        owner.transport_instance_id = o["transport_instance_id"].cast<std::int32_t>();
        c.owner_values.push_back(owner);
        const auto append = [&](std::vector<float>& out, const char* key, const char* name) {
            const std::vector<float> row = read_contract_float_array(o[key], name, bands);
            out.insert(out.end(), row.begin(), row.end());
        };
        append(c.reflectance_values, "reflectance", "owner reflectance");
        append(c.back_reflectance_values, "back_reflectance", "owner back_reflectance");
        append(c.transmittance_values, "transmittance", "owner transmittance");
    }
    c.refresh_spans();
    validate_radiation_contract(c, domain.definition.descriptor);
    return c;
}

StaticPhysiologyContract parse_static_physiology_contract(const py::dict& d, const TurbidDomain& domain) {
    StaticPhysiologyContract c;
    c.contract_revision = d["contract_revision"].cast<std::uint32_t>();
    c.workflow_revision = d["workflow_revision"].cast<std::uint64_t>();
    c.radiation_token = parse_turbid_state_token(py::dict(d["radiation_token"]));
    c.max_iterations = d["max_iterations"].cast<std::uint32_t>();
    c.tolerance = d["tolerance"].cast<float>();
    const py::sequence owners = d["owners"];
    for (const py::handle item : owners) {
        const py::dict o = py::dict(py::reinterpret_borrow<py::object>(item));
        StaticPhysiologyOwner p;
        p.vcmax25 = o["vcmax25"].cast<float>();
        p.jmax25 = o["jmax25"].cast<float>();
        p.rd25 = o["rd25"].cast<float>();
        p.ball_berry_slope = o["ball_berry_slope"].cast<float>();
        p.ball_berry_intercept = o["ball_berry_intercept"].cast<float>();
        p.quantum_yield = o["quantum_yield"].cast<float>();
        p.active = read_flag(o["active"]);
        p.fluorescent = read_flag(o["fluorescent"]);
        p.temperature_sunlit = o["temperature_sunlit"].cast<float>();
        p.temperature_shaded = o["temperature_shaded"].cast<float>();
        c.owner_values.push_back(p);
        c.co2_values.push_back(o["co2"].cast<float>());
        c.relative_humidity_values.push_back(o["relative_humidity"].cast<float>());
    }
    c.refresh_spans();
    validate_static_physiology_contract(c, domain.definition.descriptor);
    return c;
}

TurbidEnergyBalanceContract parse_turbid_energy_balance_contract(const py::dict& d, const TurbidDomain& domain) {
    TurbidEnergyBalanceContract c;
    c.contract_revision = d["contract_revision"].cast<std::uint32_t>();
    c.workflow_revision = d["workflow_revision"].cast<std::uint64_t>();
    c.source_token = parse_turbid_state_token(py::dict(d["source_token"]));
    c.air_temperature = d["air_temperature"].cast<float>();
    c.vapor_pressure = d["vapor_pressure"].cast<float>();
    c.pressure = d["pressure"].cast<float>();
    c.wind = d["wind"].cast<float>();
    c.sky_lw_radiance = d["sky_lw_radiance"].cast<float>();
    c.rays_per_sample = d["rays_per_sample"].cast<std::uint32_t>();
    c.max_depth = d["max_depth"].cast<std::uint32_t>();
    c.max_iterations = d["max_iterations"].cast<std::uint32_t>();
    c.convergence_tolerance = d["convergence_tolerance"].cast<float>();
    c.damping = d["damping"].cast<float>();
    c.newton_max_iterations = d["newton_max_iterations"].cast<std::int32_t>();
    c.newton_tolerance = d["newton_tolerance"].cast<float>();
    const py::sequence owners = d["owners"];
    for (const py::handle item : owners) {
        const py::dict o = py::dict(py::reinterpret_borrow<py::object>(item));
        TurbidEnergyBalanceOwnerParameters p;
        p.transport_medium_id = o["transport_medium_id"].cast<std::int32_t>();
        p.transport_instance_id = o["transport_instance_id"].cast<std::int32_t>();
        p.active = read_flag(o["active"]);
        p.emissivity = o["emissivity"].cast<float>();
        p.sidedness = o["sidedness"].cast<float>();
        p.leaf_width = o["leaf_width"].cast<float>();
        p.stomata_sides = o["stomata_sides"].cast<float>();
        p.sensible_derivative = o["sensible_derivative"].cast<float>();
        p.latent_coefficient = o["latent_coefficient"].cast<float>();
        p.ground_heat = o["ground_heat"].cast<float>();
        c.owner_values.push_back(p);
    }
    c.refresh_spans();
    validate_energy_balance_contract(c, domain.definition.descriptor);
    return c;
}

}  // namespace vorn::turbid
