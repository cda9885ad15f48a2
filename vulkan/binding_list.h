#pragma once
// A device program's descriptor bindings as one C++ list of names in binding order: the program's binding
// numbers are written from the list at build time (a generated GLSL file of one #define per name), and a job
// names its rows through a lookup the compiler checks against the list, so the host and the program cannot
// disagree on a number and a misspelt row does not compile. An empty name keeps its number free.
#include <cctype>
#include <cstddef>
#include <span>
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

// The generated GLSL file of a list: "#define <prefix><name><suffix> <binding>" for each name of `list` from
// binding `first` on, the name in capitals when `upper`, under the include guard VORN_<FILE STEM>_GLSL;
// `header` is the list's file, which the text names.
struct GlslBindingFile {
    std::string_view file;
    std::string_view header;
    std::span<const std::string_view> list;
    std::string_view prefix;
    int first = 0;
    std::string_view suffix = "";
    bool upper = false;
};

inline std::string glsl_binding_defines(const GlslBindingFile& f) {
    std::string guard = "VORN_";
    for (const char c : f.file.substr(0, f.file.rfind('.'))) {
        guard += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    guard += "_GLSL";
    std::string text = "// Generated from " + std::string(f.header) + " at build time; not edited by hand.\n#ifndef " +
                       guard + "\n#define " + guard + "\n\n";
    int binding = f.first;
    for (const std::string_view name : f.list) {
        const int number = binding++;
        if (name.empty()) continue;
        std::string macro(f.prefix);
        for (const char c : name) {
            macro += f.upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        }
        text += "#define " + macro + std::string(f.suffix) + " " + std::to_string(number) + "\n";
    }
    return text + "\n#endif\n";
}

}  // namespace vorn::vulkan
