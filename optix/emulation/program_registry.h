#pragma once
// The device code compiled for the host-emulated device, found by name as a driver finds it in a loaded
// module: each OptiX program file and each driver-loaded kernel file registers its entry functions with
// the size of its launch variable "params" (0 for none). The registrations are generated from the
// sources (cmake/Emulation.cmake), beside a stand-in PTX file that declares the same entries.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::emulation {

// Calls the entry with the kernel arguments `arguments` (cuLaunchKernel's kernelParams: one pointer per
// parameter); OptiX programs take none.
using EntryFunction = void (*)(void** arguments);

struct RegisteredEntry {
    const char* name;
    EntryFunction function;
};

struct RegisteredModule {
    std::string name;  // the source's file stem
    std::size_t launch_params_bytes = 0;
    std::vector<RegisteredEntry> entries;
};

// The entry of that name, null when no registered module has one.
const RegisteredEntry* find_entry(std::string_view name);
// The module that registered the entry, null when none did.
const RegisteredModule* module_of_entry(std::string_view name);

// The names of the entry functions a PTX text declares (".entry NAME" directives), in their order.
std::vector<std::string> ptx_entry_names(std::string_view ptx);

struct ModuleRegistration {
    ModuleRegistration(const char* name, std::size_t launch_params_bytes, std::initializer_list<RegisteredEntry> entries);
};

template <typename... Params, std::size_t... I>
void call_entry_at(void (*function)(Params...), void** arguments, std::index_sequence<I...>) {
    function(*static_cast<std::remove_cvref_t<Params>*>(arguments[I])...);
}

template <typename... Params>
void call_entry(void (*function)(Params...), void** arguments) {
    call_entry_at(function, arguments, std::index_sequence_for<Params...>{});
}

template <auto Function>
void invoke_entry(void** arguments) {
    call_entry(Function, arguments);
}

}  // namespace vorn::emulation

// One entry of a registration: its name and its caller.
#define VORN_EMULATED_ENTRY(function) \
    ::vorn::emulation::RegisteredEntry { #function, &::vorn::emulation::invoke_entry<&function> }
