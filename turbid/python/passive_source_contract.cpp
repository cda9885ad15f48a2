/*
 * Evaluates one passive source value on the host, refusing bad input before any dict is built, and
 * returns the radiance with the caller's backend and executor labels.
 */
#include "turbid/python/passive_source_contract.h"

#include <cmath>
#include <stdexcept>

#include "core/physical_constants.h"

namespace py = pybind11;

namespace vorn::turbid {

py::dict evaluate_passive_source_contract(std::int32_t mode, float a, float b, float c, const char* backend,
                                          const char* executor) {
    static constexpr const char* mode_names[3] = {"reflected_solar", "thermal", "sif"};
    // Must run before mode_names[mode], which has entries only for 0 to 2.
    if (mode < 0 || mode > 2) throw std::invalid_argument("reserved passive source mode");
    // Checks a, b and c whatever the mode, so a NaN in c also refuses a thermal request.
    for (const float value : {a, b, c}) {
        if (!std::isfinite(value) || value < 0.0f) {
            throw std::invalid_argument("passive source values must be finite and non-negative");
        }
    }
    // Mode 0 keeps a; in thermal mode b = 3.0 gives about 0.955.
    float radiance = a;
    if (mode == static_cast<std::int32_t>(PassiveSourceMode::thermal)) radiance = b * core::kInvPi;
    if (mode == static_cast<std::int32_t>(PassiveSourceMode::sif)) radiance = c;
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "passive_source_evaluation";
    d["executor"] = executor;
    d["native"] = true;
    d["source_mode"] = mode_names[mode];
    d["radiance"] = radiance;
    return d;
}

}  // namespace vorn::turbid
