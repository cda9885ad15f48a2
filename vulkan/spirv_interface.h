#pragma once
// What a SPIR-V program must be before a driver sees it as the program of one pipeline: valid SPIR-V
// for Vulkan 1.2 (SPIRV-Tools' validator, run in process), declaring only the capabilities the device
// enables, with a GLCompute entry point of the pipeline's name and workgroup size, resources that are
// exactly the bindings of the pipeline's layout (set 0, one descriptor each, of the layout's types) and
// a push-constant block inside its range. This is the gate of a program whose body the caller may
// write (the trace shader); programs the module loads by name are pinned to this build instead
// (module/built_programs.h).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vulkan/pipelines.h"

namespace vorn::vulkan {

// The SPIR-V versions a Vulkan 1.2 device accepts: 1.0 to 1.5.
constexpr std::uint32_t kMaxSpirvVersion = 0x00010500u;

// `words` (the whole file) against `shape`; `workgroup_size` {0, 0, 0} takes any size. Not valid SPIR-V
// for the device: runtime error "Invalid SPIR-V shader: <path>". Valid, but another interface: runtime
// error "Vulkan shader does not fit its pipeline: <path> (<what differs>)".
void check_program_interface(std::span<const std::uint32_t> words, const PipelineShape& shape,
                             const std::array<std::uint32_t, 3>& workgroup_size, const std::string& path);

// The descriptor bindings a program of this build declares in set 0.
struct ProgramBindings {
    std::uint32_t count = 0;  // one past the highest binding
    // By binding: the instance name of a resource, else its block's name; "" for a binding not declared.
    // Empty when two bindings share a name (linked programs merge blocks of one layout) or none is named.
    std::vector<std::string> names;
};
ProgramBindings program_bindings(std::span<const std::uint32_t> words);

// The bytes of the program's push-constant block: 0 without one, none when it has no fixed size.
std::optional<std::uint64_t> push_constant_bytes(std::span<const std::uint32_t> words);

// The names a pipeline of `words` (a program of this build, `file`) binds its rows by, one per binding: the
// structure's ("scene") when the program traces rays, then the program's C++ list, whose numbers the program
// was built with. What the program itself declares is the check: its blocks must be the list's, at the list's
// numbers (whatever it calls its structure), else a logic error "Vulkan program <file> declares bindings
// other than its list".
std::shared_ptr<const std::vector<std::string>> listed_binding_names(std::span<const std::uint32_t> words,
                                                                     const std::string& file,
                                                                     std::span<const std::string_view> list,
                                                                     bool traced);

}  // namespace vorn::vulkan
