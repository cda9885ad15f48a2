// Writes the binding numbers of the resident programs from their C++ lists, so a program cannot drift from
// the host's numbering: <list>.glsl defines <prefix><Block> for each binding of the program, from 0 (no
// resident program traces rays), for each list <list>.h below.
//   resident_binding_glsl DIRECTORY
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "resident/joint_thermo_physiology_bindings.h"
#include "resident/turbid_energy_balance_assemble_bindings.h"
#include "resident/turbid_field_assemble_bindings.h"
#include "resident/turbid_field_lookup_bindings.h"
#include "resident/turbid_observation_source_bindings.h"
#include "resident/turbid_physiology_assemble_bindings.h"
#include "resident/turbid_sampling_bindings.h"
#include "resident/turbid_state_kernel_bindings.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"

namespace {

// DIRECTORY/<list>.glsl from `list`, declared in the header `header` (<folder>/<list>.h).
template <std::size_t N>
bool write_list(const std::string& directory, std::string_view header, const std::string_view (&list)[N],
                std::string_view prefix) {
    // "resident/turbid_sampling_bindings.h" becomes "turbid_sampling_bindings.h". A name without a
    // slash passes whole, because npos + 1 wraps to 0.
    const std::string_view file = header.substr(header.rfind('/') + 1);
    const std::string stem(file.substr(0, file.rfind('.')));
    std::string guard = "VORN_";
    // The stem turbid_sampling_bindings gives VORN_TURBID_SAMPLING_BINDINGS, to which _GLSL is
    // added below. The cast to unsigned char matters because toupper is undefined for most
    // negative values, which a plain char may hold.
    for (const char c : stem) guard += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Binary mode stops Windows from changing the line ends, so the bytes are the same on each
    // platform. The directory must exist already; if the open fails, the stream stays failed and
    // the return below reports it.
    std::ofstream out(directory + "/" + stem + ".glsl", std::ios::binary);
    out << vorn::vulkan::glsl_binding_defines(header, guard + "_GLSL", list, prefix, "", false, 0);
    // Flushes before reading the stream's state, so a write that fails only when the buffer
    // empties, as on a full disk, also returns false.
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: resident_binding_glsl DIRECTORY\n");
        return 2;
    }
    namespace vk = vorn::vulkan;
    const std::string dir = argv[1];
    // The chain stops at the first list that fails: files written before it stay, and later ones
    // are not attempted. The last list comes from the vulkan folder but lands in the same
    // directory, since write_list drops the folder.
    const bool written =
        write_list(dir, "resident/joint_thermo_physiology_bindings.h", vk::kJointThermoPhysiologyBindings,
                   "VORN_JOINT_BINDING_") &&
        write_list(dir, "resident/turbid_energy_balance_assemble_bindings.h",
                   vk::kTurbidEnergyBalanceAssembleBindings, "VORN_TURBID_ENERGY_BINDING_") &&
        write_list(dir, "resident/turbid_field_assemble_bindings.h", vk::kTurbidFieldAssembleBindings,
                   "VORN_TURBID_FIELD_BINDING_") &&
        write_list(dir, "resident/turbid_field_lookup_bindings.h", vk::kTurbidFieldLookupBindings,
                   "VORN_TURBID_LOOKUP_BINDING_") &&
        write_list(dir, "resident/turbid_observation_source_bindings.h", vk::kTurbidObservationSourceBindings,
                   "VORN_TURBID_SOURCE_BINDING_") &&
        write_list(dir, "resident/turbid_physiology_assemble_bindings.h", vk::kTurbidPhysiologyAssembleBindings,
                   "VORN_TURBID_PHYSIOLOGY_BINDING_") &&
        write_list(dir, "resident/turbid_sampling_bindings.h", vk::kTurbidSamplingBindings,
                   "VORN_TURBID_SAMPLING_BINDING_") &&
        write_list(dir, "resident/turbid_state_kernel_bindings.h", vk::kTurbidStateBindings,
                   "VORN_TURBID_STATE_BINDING_") &&
        write_list(dir, "vulkan/turbid_radiation_assemble_bindings.h", vk::kTurbidRadiationAssembleBindings,
                   "VORN_TURBID_RADIATION_BINDING_");
    // Exits with 0 when all nine files are written, 1 when one fails and 2 for wrong usage, so a
    // build step can stop on failure.
    return written ? 0 : 1;
}
