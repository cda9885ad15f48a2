// Writes the GLSL that follows C++ lists, so a program cannot drift from the host's numbering:
//   forward_tally_rows.glsl: the row constants of the forward tallies and the add into a row's buffer,
//     from module/forward_tally_rows.h; a row the program keeps adds into the buffer <member>_tally, and a
//     program without that buffer does not compile.
//   backward_optical_bindings.glsl: VORN_BACKWARD_<NAME>_BINDING for each binding of the backward-optical
//     programs, from vulkan/backward_optical_bindings.h.
//   forward_flux_bindings.glsl: VORN_FLUX_BINDING_<Block> for each binding of forward_flux.spv, from
//     vulkan/forward_flux_bindings.h.
//   structure_binding.glsl: VORN_STRUCTURE_BINDING, the binding of the acceleration structure in every
//     program that traces rays, from kStructureBinding of vulkan/pipelines.h.
//   <program>_bindings.glsl: VORN_<PROGRAM>_BINDING_<Block> for each binding of a workflow program (physiology,
//     photosynthesis_process, energy_balance_process, energy_balance, sif_process, turbid_leaf_rrt,
//     sif_source_assembly, microwave_wavefront, lidar) and of the test-only twin_harness, from its list.
//   generated_glsl DIRECTORY
#include <cctype>
#include <cstdio>
#include <string>

#include "module/forward_tally_rows.h"
#include "vulkan/backward_optical_bindings.h"
#include "vulkan/forward_flux_bindings.h"
#include "tests/cpp/shaders/twin_harness_bindings.h"
#include "vulkan/energy_balance_bindings.h"
#include "vulkan/energy_balance_process_bindings.h"
#include "vulkan/microwave_wavefront_bindings.h"
#include "vulkan/photosynthesis_process_bindings.h"
#include "vulkan/physiology_bindings.h"
#include "vulkan/pipelines.h"
#include "vulkan/sif_process_bindings.h"
#include "vulkan/sif_source_assembly_bindings.h"
#include "vulkan/turbid_leaf_rrt_bindings.h"
#include "vulkan/vulkan_lidar_bindings.h"

namespace {

std::string forward_tally_rows() {
    std::string text =
        "// Generated from module/forward_tally_rows.h at build time; not edited by hand.\n"
        "#ifndef VORN_FORWARD_TALLY_ROWS_GLSL\n#define VORN_FORWARD_TALLY_ROWS_GLSL\n\n";
    std::string add = "#define VORN_ADD_TALLY_ROW(row, index, words) \\\n    switch (row) { \\\n";
#define VORN_TALLY_ROW_TEXT(id, member, extent, keepers)                                                          \
    text += "const int " #id " = " + std::to_string(static_cast<int>(vorn::id)) + ";\n";                          \
    if (((keepers) & vorn::kKeptByProgram) != 0) {                                                                \
        add += "        case " #id ": VORN_ADD_FIXED_POINT(" #member "_tally, index, words); break; \\\n";        \
    }
    using namespace vorn;
    VORN_FORWARD_TALLY_ROWS(VORN_TALLY_ROW_TEXT)
#undef VORN_TALLY_ROW_TEXT
    text += "const int kForwardTallyRowCount = " + std::to_string(static_cast<int>(kForwardTallyRowCount)) + ";\n\n";
    text += "// Adds fixed-point `words` at `index` of a row the program keeps into its buffer <member>_tally.\n";
    return text + add + "    }\n\n#endif\n";
}

std::string backward_optical_bindings() {
    return vorn::vulkan::glsl_binding_defines("vulkan/backward_optical_bindings.h", "VORN_BACKWARD_OPTICAL_BINDINGS_GLSL",
                                              vorn::vulkan::kBackwardBindings, "VORN_BACKWARD_", "_BINDING", true, 1);
}

std::string forward_flux_bindings() {
    return vorn::vulkan::glsl_binding_defines("vulkan/forward_flux_bindings.h", "VORN_FORWARD_FLUX_BINDINGS_GLSL",
                                              vorn::vulkan::kForwardFluxBindings, "VORN_FLUX_BINDING_", "", false, 1);
}

bool write(const std::string& path, const std::string& text) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
}

// <program>_bindings.glsl of the list in `header`, its numbers from `first` on.
template <std::size_t N>
bool write_program_bindings(const std::string& directory, const std::string& header, const std::string& program,
                            const std::string_view (&list)[N], int first) {
    std::string upper;
    for (const char c : program) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return write(directory + "/" + program + "_bindings.glsl",
                 vorn::vulkan::glsl_binding_defines(header, "VORN_" + upper + "_BINDINGS_GLSL", list,
                                                    "VORN_" + upper + "_BINDING_", "", false, first));
}

bool write_workflow_bindings(const std::string& directory) {
    using namespace vorn::vulkan;
    constexpr std::string_view structure[] = {"structure"};
    constexpr int traced = static_cast<int>(kStructureBinding) + 1;
    return write(directory + "/structure_binding.glsl",
                 glsl_binding_defines("vulkan/pipelines.h", "VORN_STRUCTURE_BINDING_GLSL", structure, "VORN_",
                                      "_BINDING", true, static_cast<int>(kStructureBinding))) &&
           write_program_bindings(directory, "vulkan/physiology_bindings.h", "physiology", kPhysiologyBindings, 0) &&
           write_program_bindings(directory, "vulkan/photosynthesis_process_bindings.h", "photosynthesis_process",
                                  kPhotosynthesisProcessBindings, 0) &&
           write_program_bindings(directory, "vulkan/energy_balance_process_bindings.h", "energy_balance_process",
                                  kEnergyBalanceProcessBindings, 0) &&
           write_program_bindings(directory, "vulkan/energy_balance_bindings.h", "energy_balance",
                                  kEnergyBalanceBindings, traced) &&
           write_program_bindings(directory, "vulkan/sif_process_bindings.h", "sif_process", kSifProcessBindings, 0) &&
           write_program_bindings(directory, "vulkan/turbid_leaf_rrt_bindings.h", "turbid_leaf_rrt",
                                  kTurbidLeafRrtBindings, traced) &&
           write_program_bindings(directory, "vulkan/sif_source_assembly_bindings.h", "sif_source_assembly",
                                  kSifSourceAssemblyBindings, 0) &&
           write_program_bindings(directory, "vulkan/microwave_wavefront_bindings.h", "microwave_wavefront",
                                  kMicrowaveWavefrontBindings, traced) &&
           write_program_bindings(directory, "vulkan/vulkan_lidar_bindings.h", "lidar", kLidarBindings, traced) &&
           write_program_bindings(directory, "tests/cpp/shaders/twin_harness_bindings.h", "twin_harness",
                                  kTwinHarnessBindings, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: generated_glsl DIRECTORY\n");
        return 2;
    }
    const std::string directory = argv[1];
    const bool written = write(directory + "/forward_tally_rows.glsl", forward_tally_rows()) &&
                         write(directory + "/backward_optical_bindings.glsl", backward_optical_bindings()) &&
                         write(directory + "/forward_flux_bindings.glsl", forward_flux_bindings()) &&
                         write_workflow_bindings(directory);
    return written ? 0 : 1;
}
