#pragma once
// Every Python argument (and `self`) of a type that says which process owns it, with
// `const OwnerProcess& owner_process() const`, is checked as it is converted: an object handed to any
// entry point in a process other than its owner's is refused with a RuntimeError before the call runs,
// instead of waiting forever on a device in a forked child. Include this before binding such a type,
// in every file that takes one.
#include <pybind11/pybind11.h>

#include <concepts>
#include <string>
#include <type_traits>

#include "module/owner_process.h"

namespace vorn {

template <class T>
concept HasOwnerProcess = requires(const T& value) {
    { value.owner_process() } -> std::same_as<const OwnerProcess&>;
};

}  // namespace vorn

namespace pybind11::detail {

template <class T>
class type_caster<T, std::enable_if_t<vorn::HasOwnerProcess<T>>> : public type_caster_base<T> {
public:
    bool load(handle source, bool convert) {
        if (!type_caster_base<T>::load(source, convert)) return false;
        if (this->value != nullptr) {
            const vorn::OwnerProcess& owner = static_cast<const T*>(this->value)->owner_process();
            if (!owner.is_current()) owner.require_current(str(type::handle_of(source).attr("__name__")));
        }
        return true;
    }
};

}  // namespace pybind11::detail
