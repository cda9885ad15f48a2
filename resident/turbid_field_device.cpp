/*
 * Checks on the host the arguments of the Turbid field and observation-spectra assemblies, and
 * resolves the emissivity per wavelength. The spectra check runs the field check as well, so both
 * share one limit on owners and cells. A refusal is an exception.
 */
#include "resident/turbid_field_device.h"

#include <stdexcept>

namespace vorn::backend {

void require_turbid_field_assembly(std::uint32_t owner_count, std::uint32_t cell_count) {
    if (owner_count == 0 || cell_count == 0) throw std::invalid_argument("invalid OptiX Turbid field assembly inputs");
    // Keys run up to cell_count x 32 - 1, so the largest count let through, 2^27 - 1, ends at
    // 4294967263.
    if (cell_count >= (1u << 27)) throw std::overflow_error("OptiX Turbid field exceeds 32-bit device keys");
}

std::vector<float> observation_source_emissivity(std::uint32_t owner_count, std::uint32_t cell_count,
                                                 std::uint8_t source_kind, bool has_direct, bool has_diffuse,
                                                 bool has_front, bool has_back, const std::vector<float>& wavelengths,
                                                 const std::vector<float>& emissivity,
                                                 const std::vector<float>& excitation_wavelengths,
                                                 const std::vector<float>& sif_forward,
                                                 const std::vector<float>& sif_backward) {
    if (source_kind == 0 || wavelengths.empty() || !has_front || !has_back) {
        throw std::invalid_argument("invalid OptiX Turbid observation source");
    }
    const std::uint64_t w = wavelengths.size();
    std::vector<float> per_wavelength(w, 0.0f);
    if (source_kind == 1) {
        if (emissivity.size() == 1) {
            per_wavelength.assign(w, emissivity[0]);
        } else if (emissivity.size() == w) {
            per_wavelength = emissivity;
        } else {
            throw std::invalid_argument("invalid OptiX thermal emissivity");
        }
    } else {
        const std::uint64_t a = excitation_wavelengths.size();
        // Testing a == 0 first keeps the division defined. Quotient and remainder replace a
        // product that could wrap: with w = 3 and a = 4, 12 values pass and 13 leave remainder 1.
        if (!has_direct || !has_diffuse || a == 0 || sif_forward.size() / a != w || sif_forward.size() % a != 0 ||
            sif_backward.size() != sif_forward.size()) {
            throw std::invalid_argument("invalid OptiX SIF source matrices");
        }
    }
    require_turbid_field_assembly(owner_count, cell_count);
    // Widened to 64 bits so the product is not cut before the comparison. With 10 wavelengths,
    // 13421772 cells give 4294967040 and pass; one more gives 4294967360 and throws.
    if (std::uint64_t{cell_count} * 32u * w > 0xFFFFFFFFull) {
        throw std::overflow_error("OptiX Turbid observation field exceeds 32-bit device indexing");
    }
    return per_wavelength;
}

void throw_no_populated_ancestor() {
    throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
}

}  // namespace vorn::backend
