// Writes the GLSL row constants of the forward tallies and the add into a row's buffer from the one list
// of rows (module/forward_tally_rows.h), so the program cannot drift from the C++ numbering: a row the
// program keeps adds into the buffer <member>_tally, and a program without that buffer does not compile.
//   tally_rows_glsl OUTPUT
#include <cstdio>
#include <string>

#include "module/forward_tally_rows.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tally_rows_glsl OUTPUT\n");
        return 2;
    }
    std::string text =
        "// Generated from module/forward_tally_rows.h at build time; not edited by hand.\n"
        "#ifndef VORN_FORWARD_TALLY_ROWS_GLSL\n#define VORN_FORWARD_TALLY_ROWS_GLSL\n\n";
    std::string add = "#define VORN_ADD_TALLY_ROW(row, index, words) \\\n    switch (row) { \\\n";
#define VORN_TALLY_ROW_TEXT(id, member, extent, keepers)                                                          \
    text += "const int " #id " = " + std::to_string(static_cast<int>(vorn::core::id)) + ";\n";                     \
    if (((keepers) & vorn::core::kKeptByProgram) != 0) {                                                           \
        add += "        case " #id ": VORN_ADD_FIXED_POINT(" #member "_tally, index, words); break; \\\n";        \
    }
    using namespace vorn::core;
    VORN_FORWARD_TALLY_ROWS(VORN_TALLY_ROW_TEXT)
#undef VORN_TALLY_ROW_TEXT
    text += "const int kForwardTallyRowCount = " + std::to_string(static_cast<int>(kForwardTallyRowCount)) + ";\n\n";
    text += "// Adds fixed-point `words` at `index` of a row the program keeps into its buffer <member>_tally.\n";
    text += add + "    }\n\n#endif\n";
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written ? 0 : 1;
}
