/*
 * Matches a program's bytes to the build's table by name, then by SHA-256.
 */
#include "module/built_programs.h"

#include "module/sha256.h"

namespace vorn {

std::string_view built_program_digest(std::string_view file) {
    for (const BuiltProgram& program : built_programs()) {
        if (file == program.file) return program.sha256;
    }
    return {};
}

bool is_built_program(std::string_view file, std::span<const std::uint8_t> bytes) {
    const std::string_view digest = built_program_digest(file);
    // An unknown name gives an empty digest and is refused before any hashing.
    return !digest.empty() && sha256_hex(bytes) == digest;
}

}  // namespace vorn
