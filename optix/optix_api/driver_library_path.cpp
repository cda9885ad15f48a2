/*
 * Turns directory names and registry text into absolute paths of the OptiX DLL by string work
 * alone; whether a file exists there is left to the caller.
 */
#include "optix/optix_api/driver_library_path.h"

namespace vorn::optix {

namespace {

constexpr std::wstring_view optix_library_name = L"nvoptix.dll";

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::vector<std::wstring> split_registry_strings(std::wstring_view raw) {
    std::vector<std::wstring> entries;
    std::size_t start = 0;
    // The bound is inclusive so that start may equal the size after a final separator, which adds
    // nothing. "a\0\0b" is scanned from 0, 2 and 3, giving "a" and "b".
    while (start <= raw.size()) {
        std::size_t end = raw.find(L'\0', start);
        if (end == std::wstring_view::npos) end = raw.size();
        if (end > start) entries.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

bool is_absolute_windows_path(std::wstring_view path) {
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && path[2] == L'\\') return true;
    return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'\\';
}

std::optional<std::wstring> optix_library_in_directory(std::wstring_view directory) {
    if (!is_absolute_windows_path(directory)) return std::nullopt;
    std::wstring path(directory);
    // A drive root such as "C:\" already ends in a backslash.
    if (path.back() != L'\\') path += L'\\';
    path += optix_library_name;
    return path;
}

std::vector<std::wstring> optix_library_candidates(std::wstring_view driver_name_value) {
    std::vector<std::wstring> candidates;
    for (const std::wstring& entry : split_registry_strings(driver_name_value)) {
        if (!is_absolute_windows_path(entry)) continue;
        // An absolute path contains a backslash, so rfind succeeds. "C:\drv\a.dll" gives last = 6
        // and keeps "C:\drv\".
        const std::size_t last = entry.rfind(L'\\');
        candidates.push_back(entry.substr(0, last + 1) + std::wstring(optix_library_name));
    }
    return candidates;
}

}  // namespace vorn::optix
