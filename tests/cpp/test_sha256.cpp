// SHA-256 against the FIPS 180 example messages and the padding boundaries of one and two final blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "module/sha256.h"

namespace {

// Takes the length from size() rather than a terminator, and reads the characters in place, so
// text must stay alive until the digest is returned.
std::string hex_of(const std::string& text) {
    return vorn::sha256_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

TEST(Sha256, FipsExampleMessages) {
    EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // These 56 bytes plus the 0x80 marker and 8-byte length need 65 bytes, so the padding spills
    // into a second block.
    EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The adjacent literals join into one 112-byte message, which pads to 128 bytes.
    EXPECT_EQ(hex_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
                     "opqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    // A million bytes is exactly 15625 blocks of 64, so the padding fills a block of its own.
    EXPECT_EQ(hex_of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Padding adds at least 9 bytes: 55 + 9 = 64 fits one block and 119 + 9 = 128 fits two, while 56
// and 120 each need one more.
TEST(Sha256, PaddingBoundaries) {
    // Messages 0, 1, 2, ... n-1 (bytes); 55 and 56 bytes straddle the one-block padding limit.
    const std::vector<std::pair<std::size_t, const char*>> cases = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
    };
    for (const auto& [n, expected] : cases) {
        std::vector<std::uint8_t> message(n);
        // The longest case ends at byte value 118, so the cast never wraps and every byte in a
        // message is distinct.
        for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(vorn::sha256_hex(message), expected) << n;
    }
}
