#pragma once

namespace vorn {
// True when `version` (Py_GetVersion's text) starts with "3.12" not followed by another digit.
bool python_version_accepted(const char* version);
}  // namespace vorn
