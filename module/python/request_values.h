#pragma once
// Values of the request dicts every backend reads (plant processes, joint thermo-physiology, Turbid
// domains, states, fields and process contracts): mapping[key] converted to the type the reader needs.
// A value that does not convert raises TypeError "<key> must be <what the reader needs>, not <its Python
// type>", and an integer outside the reader's range ValueError "<key> must be an integer from <min> to
// <max>", so the caller learns which key is wrong and what it should hold. A missing key stays the
// mapping's KeyError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn::request {

namespace detail {

template <class T>
struct Kind;
template <class T>
    requires std::is_same_v<T, bool>
struct Kind<T> {
    static constexpr const char* text = "True or False";
};
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Kind<T> {
    static constexpr const char* text = "an integer";
};
template <class T>
    requires std::is_floating_point_v<T>
struct Kind<T> {
    static constexpr const char* text = "a real number";
};
template <>
struct Kind<std::string> {
    static constexpr const char* text = "a str";
};
template <class E>
struct Kind<std::vector<E>> {
    static constexpr const char* text =
        std::is_floating_point_v<E> ? "a sequence of real numbers" : "a sequence of integers";
};
template <class E, int Flags>
struct Kind<pybind11::array_t<E, Flags>> {
    static constexpr const char* text =
        std::is_floating_point_v<E> ? "an array of real numbers" : "an array of integers";
};

}  // namespace detail

// TypeError "<key> must be <kind>, not <type of value>".
[[noreturn]] void wrong_type(const char* key, const char* kind, const pybind11::handle& value);
// ValueError "<key> must be an integer from <lowest> to <highest>".
[[noreturn]] void integer_out_of_range(const char* key, long long lowest, unsigned long long highest);
// Whether `value` is a Python integer (an int, a bool or an object with __index__, such as numpy's).
bool is_integer(const pybind11::handle& value);

template <class T>
inline constexpr bool is_array = false;
template <class E, int Flags>
inline constexpr bool is_array<pybind11::array_t<E, Flags>> = true;

// `value`, the entry `key` of a request, as T.
template <class T>
T cast(const pybind11::handle& value, const char* key) {
    if constexpr (is_array<T>) {
        // An array type converts by construction, which raises numpy's own error: ensure() does not.
        // None would become a NaN scalar.
        if (value.is_none()) wrong_type(key, detail::Kind<T>::text, value);
        T array = T::ensure(value);
        if (!array) wrong_type(key, detail::Kind<T>::text, value);
        return array;
    }
    try {
        return pybind11::cast<T>(value);
    } catch (const pybind11::cast_error&) {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if (is_integer(value)) {
                integer_out_of_range(key, static_cast<long long>(std::numeric_limits<T>::lowest()),
                                     static_cast<unsigned long long>(std::numeric_limits<T>::max()));
            }
        }
        wrong_type(key, detail::Kind<T>::text, value);
    }
}

// mapping[key] as T.
template <class T>
T value(const pybind11::handle& mapping, const char* key) {
    return cast<T>(mapping[key], key);
}

// mapping[key], which must be a dict ("<key> must be a dict, not <type>").
pybind11::dict dict(const pybind11::handle& mapping, const char* key);
// mapping[key], which must be a sequence other than text ("<key> must be a sequence, not <type>").
pybind11::sequence sequence(const pybind11::handle& mapping, const char* key);
// An entry of the sequence `key`, which must be a dict ("<key> entries must be dicts, not <type>").
pybind11::dict entry_dict(const pybind11::handle& entry, const char* key);

}  // namespace vorn::request
