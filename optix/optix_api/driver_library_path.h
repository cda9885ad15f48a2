#pragma once
// Where the OptiX library may be loaded from on Windows, as plain string functions so that every rule
// is tested on any platform. Only absolute paths come out: a bare or relative name would let the
// loader search the current directory and PATH.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::optix {

// The entries of a registry string (REG_SZ) or string list (REG_MULTI_SZ): split at NUL characters,
// empty entries dropped.
std::vector<std::wstring> split_registry_strings(std::wstring_view raw);

// A drive root path ("C:\...") or a UNC or device path ("\\server\...", "\\?\C:\..."). Drive-relative
// ("C:dir\x.dll"), rooted ("\dir\x.dll") and relative paths are not absolute.
bool is_absolute_windows_path(std::wstring_view path);

// nvoptix.dll in `directory` when the directory is absolute.
std::optional<std::wstring> optix_library_in_directory(std::wstring_view directory);

// For an adapter's OpenGLDriverName value: nvoptix.dll beside each driver file that an absolute entry
// names (the entry up to its last backslash), in entry order.
std::vector<std::wstring> optix_library_candidates(std::wstring_view driver_name_value);

}  // namespace vorn::optix
