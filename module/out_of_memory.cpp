/*
 * Turns byte counts and caught std::bad_alloc objects into readable text for an out-of-memory
 * error, and on glibc gives freed heap pages back to the system.
 */
#include "module/out_of_memory.h"

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorn {

void return_freed_pages() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::string memory_size_text(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.95, not 1000, because "%.1f" would round such a value up to "1000.0":
    // 999,960 bytes is 999.96 kB, so it moves on and prints as "1.0 MB".
    while (value >= 999.95 && unit + 1 < sizeof(units) / sizeof(units[0])) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string out_of_memory_text(const std::string& during, const std::bad_alloc& cause) {
    std::string message = during + " ran out of memory";
    if (const auto* known = dynamic_cast<const OutOfMemory*>(&cause)) {
        message += std::string(": ") + known->what();
        if (message.find("; free memory") != std::string::npos) return message;  // it gave the advice already
    }
    return message + "; free memory or raise the process's address-space limit";
}

}  // namespace vorn
