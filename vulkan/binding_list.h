#pragma once
// A device program's descriptor bindings as one C++ list of names in binding order: the program's binding
// numbers are written from the list at build time (a generated GLSL file of one #define per name), and a job
// names its rows through a lookup the compiler checks against the list, so the host and the program cannot
// disagree on a number and a misspelt row does not compile. An empty name keeps its number free.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::vulkan {

// `name` when `list` holds it; in a constant expression (the way jobs call it) any other name does not compile.
// The lists hold string literals, so the name comes back as the literal's characters: a plain character
// pointer, as a quoted row name was, which leaves namespace std (and std::bind) out of the lookup of the
// job's bind(name, ...).
template <std::size_t N>
consteval const char* listed_binding(const std::string_view (&list)[N], std::string_view name) {
    for (const std::string_view binding : list) {
        if (!binding.empty() && binding == name) return binding.data();
    }
    throw "the program declares no binding of this name";
}

// By binding: "scene" (the structure) and the list, the names of a program that traces rays.
template <std::size_t N>
std::vector<std::string> traced_binding_names(const std::string_view (&list)[N]) {
    std::vector<std::string> names{"scene"};
    for (const std::string_view name : list) names.emplace_back(name);
    return names;
}

// The GLSL file of a list: "#define <prefix><name><suffix> <binding>" for each name from binding `first` on,
// with the name in capitals when `upper`; `header` is the list's file, `guard` the include guard.
template <std::size_t N>
std::string glsl_binding_defines(std::string_view header, std::string_view guard, const std::string_view (&list)[N],
                                 std::string_view prefix, std::string_view suffix, bool upper, int first) {
    std::string text = "// Generated from " + std::string(header) + " at build time; not edited by hand.\n#ifndef " +
                       std::string(guard) + "\n#define " + std::string(guard) + "\n\n";
    int binding = first;
    for (const std::string_view name : list) {
        const int number = binding++;
        if (name.empty()) continue;
        std::string macro(prefix);
        for (const char c : name) {
            macro += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        }
        text += "#define " + macro + std::string(suffix) + " " + std::to_string(number) + "\n";
    }
    return text + "\n#endif\n";
}

}  // namespace vorn::vulkan
