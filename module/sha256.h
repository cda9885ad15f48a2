#pragma once
// SHA-256 (FIPS 180-4) of a byte sequence, for the digests that pin device programs to reviewed builds.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorn {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// The eight state words of the digest in order, each as 8 lowercase hexadecimal digits: 64 characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace vorn
