#include "microwave/evaluators.h"

#include <stdexcept>

#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"

namespace vorn::microwave {

std::vector<float> evaluate_microwave_soil(float frequency, std::span<const float> soil,
                                           std::span<const float> cosines, bool active) {
    const SoilRecord record = soil_record_from(soil.data());
    std::vector<float> rows(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const float mu = incidence_cosine(cosines[i]);
        if (active)
            soil_backscatter(record, frequency, mu, &rows[i * 4]);
        else
            soil_emission(record, frequency, mu, &rows[i * 4]);
    }
    return rows;
}

std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, std::span<const float> soil,
                                                        std::span<const float> cosines, bool allow_hallikainen) {
    const SoilRecord record = soil_record_from(soil.data());
    std::vector<float> rows(cosines.size() * 2);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const Reflectivities g =
            soil_smooth_reflectivities(record, frequency, incidence_cosine(cosines[i]), allow_hallikainen);
        rows[i * 2] = g.h;
        rows[i * 2 + 1] = g.v;
    }
    return rows;
}

std::vector<float> evaluate_microwave_trunk(float frequency, std::span<const float> trunk,
                                            std::span<const float> cosines) {
    const TrunkRecord record = trunk_record_from(trunk.data());
    std::vector<float> rows(cosines.size() * 4);
    for (std::size_t i = 0; i < cosines.size(); ++i)
        trunk_emission(frequency, record.moisture, record.temperature, cosines[i], &rows[i * 4]);
    return rows;
}

std::vector<float> evaluate_microwave_trunk_ground(float frequency, std::span<const float> soil,
                                                   std::span<const float> trunk, const float* directions_to_trunk,
                                                   const float* directions_to_ground, const float* ground_normals,
                                                   std::size_t rows) {
    const SoilRecord soil_record = soil_record_from(soil.data());
    const TrunkRecord t = trunk_record_from(trunk.data());
    const Vec3f axis{t.axis_x, t.axis_y, t.axis_z};
    auto row_of = [](const float* p, std::size_t i) { return Vec3f{p[i * 3], p[i * 3 + 1], p[i * 3 + 2]}; };
    std::vector<float> out(rows * 2);
    for (std::size_t i = 0; i < rows; ++i) {
        DoubleBounce r{};
        if (!trunk_ground_scattering(soil_record, frequency, t.radius, t.length, t.moisture, t.temperature, axis,
                                     row_of(directions_to_trunk, i), row_of(directions_to_ground, i),
                                     row_of(ground_normals, i), r))
            throw std::invalid_argument(
                "trunk too large for the cylinder series: radius x wavenumber x refractive index exceeds 229");
        out[i * 2] = r.hh;
        out[i * 2 + 1] = r.vv;
    }
    return out;
}

}  // namespace vorn::microwave
