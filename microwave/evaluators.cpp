/*
 * Evaluates the soil, trunk and trunk-ground models on the host for flat arrays of input rows.
 * Each evaluator first refuses bad arguments, then unpacks the parameter row into a record once,
 * fills one output row per cosine or direction triple, and passes the result through a last
 * finiteness check. The checks must come before the record is built and the models run, because
 * the models divide by the frequency and expect cosines, not angles. No state is kept between
 * calls, and a failure at any stage throws, so a caller gets all rows or none.
 */
#include "microwave/evaluators.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "microwave/microwave_input_checks.h"
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"

namespace vorn::microwave {

namespace {

// Stops at the first NaN or infinity and throws with the caller's message; an empty span passes.
void require_finite(std::span<const float> values, const char* message) {
    for (const float v : values) {
        if (!std::isfinite(v)) throw std::invalid_argument(message);
    }
}

// The empirical water and soil models hold over a bounded range of frequencies and temperatures;
// far outside it their polynomials overflow. A row that is not finite is refused, never returned.
std::vector<float> finite_rows(std::vector<float> rows, const char* model) {
    for (float v : rows) {
        // Inputs that passed the checks can still overflow inside a model, so the output is tested
        // as well. One bad value refuses the whole batch.
        if (!std::isfinite(v)) {
            throw std::invalid_argument(std::string(model) +
                                        " has no finite value for these parameters: the frequency or a "
                                        "temperature lies far outside its range");
        }
    }
    return rows;
}

}  // namespace

std::vector<float> evaluate_microwave_soil(float frequency, std::span<const float> soil,
                                           std::span<const float> cosines, bool active) {
    require_frequency(frequency);
    // Only the pointer is handed on, so the length of the span goes unchecked here: the caller
    // must supply a full soil row.
    require_soil_row(soil.data(), "parameters");
    require_cosines(cosines, "cosines");
    const SoilRecord record = soil_record_from(soil.data());
    // Cosine i fills values 4i to 4i + 3, so the third cosine (i = 2) writes rows[8] to rows[11].
    // No cosines give an empty result.
    std::vector<float> rows(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const float mu = incidence_cosine(cosines[i]);
        if (active)
            soil_backscatter(record, frequency, mu, &rows[i * 4]);
        else
            soil_emission(record, frequency, mu, &rows[i * 4]);
    }
    return finite_rows(std::move(rows), "microwave soil model");
}

std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, std::span<const float> soil,
                                                        std::span<const float> cosines, bool allow_hallikainen) {
    require_frequency(frequency);
    require_soil_row(soil.data(), "parameters");
    require_cosines(cosines, "cosines");
    const SoilRecord record = soil_record_from(soil.data());
    std::vector<float> rows(cosines.size() * 2);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const Reflectivities g =
            soil_smooth_reflectivities(record, frequency, incidence_cosine(cosines[i]), allow_hallikainen);
        rows[i * 2] = g.h;
        rows[i * 2 + 1] = g.v;
    }
    return finite_rows(std::move(rows), "microwave soil model");
}

std::vector<float> evaluate_microwave_trunk(float frequency, std::span<const float> trunk,
                                            std::span<const float> cosines) {
    require_frequency(frequency);
    require_trunk_row(trunk.data(), "parameters");
    require_cosines(cosines, "cosines");
    // Only moisture and temperature are used from this record; the trunk's radius, length and axis
    // do not affect its surface emission.
    const TrunkRecord record = trunk_record_from(trunk.data());
    std::vector<float> rows(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i)
        trunk_emission(frequency, record.moisture, record.temperature, cosines[i], &rows[i * 4]);
    return finite_rows(std::move(rows), "microwave trunk model");
}

std::vector<float> evaluate_microwave_trunk_ground(float frequency, std::span<const float> soil,
                                                   std::span<const float> trunk, const float* directions_to_trunk,
                                                   const float* directions_to_ground, const float* ground_normals,
                                                   std::size_t rows) {
    require_frequency(frequency);
    require_soil_row(soil.data(), "soil_parameters");
    require_trunk_row(trunk.data(), "trunk_parameters");
    // The spans are built from bare pointers, so each array must really hold rows * 3 floats. Only
    // finiteness is tested: vectors are passed on without being normalised.
    require_finite({directions_to_trunk, rows * 3}, "directions_to_trunk must be finite");
    require_finite({directions_to_ground, rows * 3}, "directions_to_ground must be finite");
    require_finite({ground_normals, rows * 3}, "ground_normals must be finite");
    const SoilRecord soil_record = soil_record_from(soil.data());
    const TrunkRecord t = trunk_record_from(trunk.data());
    const Vec3f axis{t.axis_x, t.axis_y, t.axis_z};
    // Row i starts at p[3i]: for i = 2 it reads p[6], p[7] and p[8].
    auto row_of = [](const float* p, std::size_t i) { return Vec3f{p[i * 3], p[i * 3 + 1], p[i * 3 + 2]}; };
    std::vector<float> out(rows * 2);
    for (std::size_t i = 0; i < rows; ++i) {
        DoubleBounce r{};
        // A false return means the cylinder series cannot handle this trunk. The throw abandons
        // the whole call, including rows already computed.
        if (!trunk_ground_scattering(soil_record, frequency, t.radius, t.length, t.moisture, t.temperature, axis,
                                     row_of(directions_to_trunk, i), row_of(directions_to_ground, i),
                                     row_of(ground_normals, i), r))
            throw std::invalid_argument(
                "trunk too large for the cylinder series: radius x wavenumber x refractive index exceeds 229");
        out[i * 2] = r.hh;
        out[i * 2 + 1] = r.vv;
    }
    return finite_rows(std::move(out), "microwave trunk-ground model");
}

}  // namespace vorn::microwave
