#pragma once
// How refusals and warnings quote a number: six significant digits, so a value reads the same in every
// message, whichever layer writes it.
#include <cstdio>
#include <string>

namespace vorn {

inline std::string quoted_number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace vorn
