#pragma once
// The table of the binding files the GLSL generator writes (generated_glsl.cpp). Each layer's programs add
// their rows from a source file of their own (vulkan/shaders/vulkan_binding_files.cpp,
// resident/shaders/resident_binding_files.cpp; a test build's writer, the twin harness's), which the writer
// is linked with, so the writer includes no list of a layer above it, nor of a test.
#include <initializer_list>
#include <vector>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline std::vector<GlslBindingFile>& glsl_binding_files() {
    static std::vector<GlslBindingFile> files;
    return files;
}

// Adds rows to the table before main runs: `const RegisterGlslBindingFiles rows{{...}, ...};`.
struct RegisterGlslBindingFiles {
    RegisterGlslBindingFiles(std::initializer_list<GlslBindingFile> rows) {
        glsl_binding_files().insert(glsl_binding_files().end(), rows.begin(), rows.end());
    }
};

}  // namespace vorn::vulkan
