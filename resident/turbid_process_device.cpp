/*
 * Refuses absent pointers and zero counts for the resident Turbid launchers by throwing
 * std::invalid_argument.
 */
#include "resident/turbid_process_device.h"

#include <stdexcept>
#include <string>

namespace vorn::backend {

void require_static_physiology_inputs(bool pointers_present, std::uint32_t n_samples, std::uint32_t n_owners) {
    if (!pointers_present || n_samples == 0 || n_owners == 0) {
        throw std::invalid_argument("invalid OptiX resident Turbid static physiology inputs");
    }
}

// The caller folds its pointer tests into one flag. `what` is joined into the message as a string,
// so it must not be null.
void require_energy_balance_inputs(const char* what, bool pointers_present, std::uint32_t n_samples,
                                   std::uint32_t n_owners) {
    if (!pointers_present || n_samples == 0 || n_owners == 0) {
        throw std::invalid_argument(std::string("invalid OptiX resident Turbid ") + what + " inputs");
    }
}

}  // namespace vorn::backend
