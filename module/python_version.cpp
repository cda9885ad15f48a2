/*
 * Accepts version text such as "3.12.4" or a bare "3.12", but refuses "3.120".
 */
#include "module/python_version.h"

#include <cstring>

namespace vorn {

bool python_version_accepted(const char* version) {
    if (version == nullptr || std::strncmp(version, "3.12", 4) != 0) return false;
    const char next = version[4];
    return !(next >= '0' && next <= '9');
}

}  // namespace vorn
