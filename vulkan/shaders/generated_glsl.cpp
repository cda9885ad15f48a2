// Writes the GLSL that follows C++ lists, so a program cannot drift from the host's numbering:
//   forward_tally_rows.glsl: the row constants of the forward tallies and the add into a row's buffer,
//     from module/forward_tally_rows.h; a row the program keeps adds into the buffer <member>_tally, and a
//     program without that buffer does not compile.
//   one file of binding numbers for each row of the binding-file table (vulkan/shaders/glsl_binding_files.h),
//     whose rows the sources linked with this writer register: the Vulkan backend's programs and the
//     resident ones in the module's build, the twin harness's in the test build's own writer.
//   generated_glsl DIRECTORY
#include <cstdio>
#include <string>

#include "module/forward_tally_rows.h"
#include "vulkan/shaders/glsl_binding_files.h"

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

bool write(const std::string& path, const std::string& text) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: generated_glsl DIRECTORY\n");
        return 2;
    }
    const std::string directory = argv[1];
    bool written = write(directory + "/forward_tally_rows.glsl", forward_tally_rows());
    for (const vorn::vulkan::GlslBindingFile& file : vorn::vulkan::glsl_binding_files()) {
        written = written && write(directory + "/" + std::string(file.file), vorn::vulkan::glsl_binding_defines(file));
    }
    return written ? 0 : 1;
}
