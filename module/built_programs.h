#pragma once
// The device programs this build made (every SPIR-V and PTX file installed beside the module) and the
// SHA-256 of each, taken from the built files at build time. Programs that the module loads by name are
// used only when they are byte-equal to the program of that name: a file from another build, another
// program or a damaged copy never reaches a driver. There is no way around the check.
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn {

struct BuiltProgram {
    const char* file;    // file name without a directory, e.g. "lidar.spv"
    const char* sha256;  // 64 lowercase hexadecimal digits
};

// Every program of this build, generated at build time (in the library vorn_built_programs).
std::span<const BuiltProgram> built_programs();

// The digest of the built program named `file`, or an empty view when this build made none of that name.
std::string_view built_program_digest(std::string_view file);

// Whether `bytes` are exactly the built program named `file` (false when there is none of that name).
bool is_built_program(std::string_view file, std::span<const std::uint8_t> bytes);

}  // namespace vorn
