/*
 * Finds the stub line of a request key in a table built at compile time and words the KeyError
 * around it.
 */
#include "module/python/request_keys.h"

namespace vorn::request {

namespace {

struct StubKey {
    const char* typed_dict;
    const char* key;
    const char* line;
};

constexpr StubKey kStubKeys[] = {
#include "stub_request_keys.inc"
};

}  // namespace

// The first match wins. The views point at static data and stay valid, and an empty result makes
// naming_missing_keys rethrow the original error.
std::string_view stub_key_line(std::string_view typed_dict, std::string_view key) {
    for (const StubKey& entry : kStubKeys) {
        if (typed_dict == entry.typed_dict && key == entry.key) return entry.line;
    }
    return {};
}

void missing_key(std::string_view typed_dict, std::string_view key) {
    std::string message(key);
    message.append(" is missing from the request; give ")
        .append(stub_key_line(typed_dict, key))
        .append(" (")
        .append(typed_dict)
        .append(" in vorn_gpu.pyi; help() of the function lists every key)");
    throw pybind11::key_error(message);
}

}  // namespace vorn::request
