/*
 * Tabulates how much leaf area a direction sees for each leaf angle distribution, then packs
 * checked per-medium inputs into device records that carry their own row of that table. The
 * integral weights the azimuth-averaged projection by the inclination density, both in double, and
 * is narrowed to float on storing. The builder works in two passes: the first fills the media, the
 * second walks the materials and writes their indices back into the media they name.
 */
#include "core/optical_turbid_media.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "core/physical_constants.h"

namespace vorn::backend {
namespace {

constexpr double kPi = core::kPiDouble;
constexpr int kInclinationSteps = 4096;

// de Wit leaf inclination densities over [0, pi/2], each integrating to 1.
double leaf_inclination_density(int leaf_angle_type, double theta_l) {
    // Type 5 and any value outside 0 to 4 take the uniform density; the builder rejects types
    // outside 0 to 5 before they pick a table row.
    switch (leaf_angle_type) {
        case 0: return std::sin(theta_l);                                   // spherical
        case 1: return 2.0 / kPi * (1.0 + std::cos(2.0 * theta_l));         // planophile
        case 2: return 2.0 / kPi * (1.0 - std::cos(2.0 * theta_l));         // erectophile
        case 3: return 2.0 / kPi * (1.0 - std::cos(4.0 * theta_l));         // plagiophile
        case 4: return 2.0 / kPi * (1.0 + std::cos(4.0 * theta_l));         // extremophile
        default: return 2.0 / kPi;                                          // uniform
    }
}

// Mean |cos| between a direction at zenith theta and leaf normals of inclination theta_l,
// averaged over the leaf azimuth.
double azimuth_mean_projection(double theta, double theta_l) {
    // The cosine at leaf azimuth phi is c + s * cos(phi). While c >= s it keeps one sign, so its
    // mean magnitude is c.
    const double c = std::cos(theta) * std::cos(theta_l);
    const double s = std::sin(theta) * std::sin(theta_l);
    if (c >= s) return c;  // the direction never sees a leaf's back side
    // Here the cosine changes sign where cos(phi) = -c / s, and integrating its magnitude on both
    // sides gives this form. With both angles at 90 degrees, c is about 0 and s is 1, so the mean
    // is 2 / pi, about 0.637.
    return 2.0 / kPi * (std::sqrt(std::fmax(0.0, s * s - c * c)) + c * std::asin(std::fmin(c / s, 1.0)));
}

const ProjectionGTable& shared_projection_g_table() {
    // A function-local static is initialised on the first call, and concurrent first callers wait
    // for it; this saves repeating about 2.2 million integrand evaluations per build.
    static const ProjectionGTable table = compute_projection_g_table();
    return table;
}

}  // namespace

ProjectionGTable compute_projection_g_table() {
    ProjectionGTable table{};
    const double step = (kPi / 2.0) / kInclinationSteps;
    for (int type = 0; type < kLeafAngleTypeCount; ++type) {
        for (int degree = 0; degree < kProjectionGSize; ++degree) {
            const double theta = degree * kPi / 180.0;
            double sum = 0.0;
            for (int k = 0; k < kInclinationSteps; ++k) {
                const double theta_l = (k + 0.5) * step;
                // For type 0 at degree 0 the summand is cos(theta_l) * sin(theta_l), so the stored
                // value comes out near 0.5.
                sum += azimuth_mean_projection(theta, theta_l) * leaf_inclination_density(type, theta_l);
            }
            table[static_cast<std::size_t>(type)][static_cast<std::size_t>(degree)] = static_cast<float>(step * sum);
        }
    }
    return table;
}

OpticalTurbidMediaTable build_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                   const std::vector<std::int32_t>& leaf_angle_types,
                                                   const std::vector<std::int32_t>& orientations,
                                                   const std::vector<float>& leaf_characteristic_lengths,
                                                   const std::vector<std::int32_t>& material_medium_ids,
                                                   std::uint64_t material_count) {
    const std::size_t count = leaf_area_density.size();
    if (leaf_angle_types.size() != count || orientations.size() != count ||
        leaf_characteristic_lengths.size() != count) {
        throw std::invalid_argument("Optical turbid-medium parameter arrays must have equal length.");
    }
    if (material_medium_ids.size() != material_count) {
        throw std::invalid_argument("material_medium_ids length must equal the material count.");
    }
    OpticalTurbidMediaTable table;
    table.media.resize(count);
    table.material_medium_ids = material_medium_ids;
    const ProjectionGTable& projection = shared_projection_g_table();

    for (std::size_t i = 0; i < count; ++i) {
        const float density = leaf_area_density[i];
        const float length = leaf_characteristic_lengths[i];
        const std::int32_t angle_type = leaf_angle_types[i];
        const std::int32_t orientation = orientations[i];
        // NaN compares false with 0, so the sign test alone would let it through.
        if (!std::isfinite(density) || density < 0.0f) {
            throw std::invalid_argument("Optical turbid-medium leaf area density must be finite and >= 0.");
        }
        if (!std::isfinite(length) || length < 0.0f) {
            throw std::invalid_argument("Optical turbid-medium leaf characteristic length must be finite and >= 0.");
        }
        // The unsigned cast turns a negative type into a huge value (-1 becomes 4294967295), so
        // one comparison rejects both ends.
        if (static_cast<std::uint32_t>(angle_type) >= static_cast<std::uint32_t>(kLeafAngleTypeCount)) {
            throw std::invalid_argument("Optical turbid-medium leaf angle type must be in [0, 5].");
        }
        if (orientation != -1 && orientation != 1) {
            throw std::invalid_argument("Optical turbid-medium orientation must be -1 or 1.");
        }
        OpticalTurbidMedium& medium = table.media[i];
        medium.leaf_area_density = density;
        medium.leaf_characteristic_length = length;
        medium.leaf_angle_type = angle_type;
        medium.orientation = orientation;
        // Stays -1 unless the material pass below finds a material that names this medium.
        medium.material_id = -1;
        const auto& g = projection[static_cast<std::size_t>(angle_type)];
        for (int j = 0; j < kProjectionGSize; ++j) medium.projection_g[j] = g[static_cast<std::size_t>(j)];
    }

    // Signed, so that an id of -1 compares as -1 and not as a huge unsigned value. With no media,
    // -1 is the only id accepted.
    const auto medium_count = static_cast<std::int64_t>(count);
    for (std::size_t material = 0; material < material_medium_ids.size(); ++material) {
        const std::int64_t medium_id = material_medium_ids[material];
        if (medium_id < -1 || medium_id >= medium_count) {
            throw std::invalid_argument("material_medium_ids contains an invalid medium index.");
        }
        // A later material mapping to the same medium replaces the earlier one.
        if (medium_id >= 0) table.media[static_cast<std::size_t>(medium_id)].material_id = static_cast<std::int32_t>(material);
    }
    return table;
}

}  // namespace vorn::backend
