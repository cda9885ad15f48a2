# cmake -DHEADER=<out.h> -DSHADER_DIR=<dir> -DKERNELS=<a,b,...> -P pinned_digests.cmake
string(REPLACE "," ";" kernels "${KERNELS}")
set(body "")
foreach(kernel IN LISTS kernels)
  file(SHA256 "${SHADER_DIR}/${kernel}.spv" digest)
  string(TOLOWER "${digest}" digest)
  string(APPEND body "inline constexpr char ${kernel}[] = \"${digest}\";\n")
endforeach()
file(WRITE "${HEADER}.tmp"
  "// Generated at build time from the compiled SPIR-V files; the reviewed values are in\n"
  "// resident/shaders/pinned_kernels.sha256.\n"
  "#pragma once\n\n"
  "namespace vorn::vulkan::pinned_digest {\n\n"
  "${body}"
  "\n}  // namespace vorn::vulkan::pinned_digest\n")
file(RENAME "${HEADER}.tmp" "${HEADER}")
