#pragma once
// The keys of the request dicts as the type stub lists them (its TypedDicts, read at build time): a request
// that lacks a key its function reads raises KeyError naming the key with its stub line, its shape and unit.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace vorn::request {

// The line of `key` in the stub's TypedDict `typed_dict` ("key: annotation  # shape, unit"), or "" when the
// stub has no such key.
std::string_view stub_key_line(std::string_view typed_dict, std::string_view key);

// The KeyError of a request that lacks `key`: "<key> is missing from the request; give <the stub line>
// (<typed_dict> in vorn_gpu.pyi; help() of the function lists every key)".
[[noreturn]] void missing_key(std::string_view typed_dict, std::string_view key);

// read(), with a KeyError for a key of `typed_dict` raised again as missing_key's.
template <class Read>
auto naming_missing_keys(const char* typed_dict, Read&& read) {
    try {
        return read();
    } catch (pybind11::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        const pybind11::tuple args = e.value().attr("args");
        if (args.size() != 1 || !pybind11::isinstance<pybind11::str>(args[0])) throw;
        const std::string key = pybind11::cast<std::string>(args[0]);
        if (stub_key_line(typed_dict, key).empty()) throw;
        missing_key(typed_dict, key);
    }
}

}  // namespace vorn::request
