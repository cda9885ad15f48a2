// Pinned resident Turbid kernels: the artifact loader's checks on files of every malformed kind, and the
// digests this build generated against the committed lock file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/sha256.h"
#include "resident/turbid_state_kernel_bindings.h"
#include "resident/vulkan_pinned_kernels.h"
#include "test_turbid_fixtures.h"
#include "vulkan/vulkan_context.h"

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;
using turbid_test::message_of;

namespace {

// A scratch directory that lasts as long as the object. The process id in its name keeps test
// programs that run at the same time apart, but two objects within one process would share the
// directory, and the first destroyed would empty it for both.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("vorn_pinned_" + std::to_string(getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code error;
        // The overload that takes an error code reports a failed removal without throwing, since
        // an exception leaving a destructor would end the program.
        fs::remove_all(path, error);
    }
};

std::string write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is returned and can be read at once.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// Makes bytes that start with the SPIR-V magic number 0x07230203 in little-endian order and go on
// with filler. That is enough for a loader that checks form and digest, but it is no runnable
// program. The size must be at least 4, or the copy would write past the end.
std::vector<std::uint8_t> spirv_like(std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0x11);
    const std::uint8_t magic[4] = {0x03, 0x02, 0x23, 0x07};
    std::copy(magic, magic + 4, bytes.begin());
    return bytes;
}

fs::path built_shader_dir() {
    // Climbs from the running executable, not the working directory, so the test can be started
    // from anywhere. A binary at /b/tests/cpp/t looks in /b/vorn_gpu_shaders. The /proc path
    // exists on Linux only.
    return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "vorn_gpu_shaders";
}

}  // namespace

TEST(PinnedSpirv, RefusesWhatIsNotThePinnedProgram) {
    TempDir dir;
    const std::string name = "turbid_state";
    const auto load = [&](const std::string& path, const std::string& digest) {
        return message_of<std::runtime_error>([&] { vk::load_pinned_spirv_artifact(path, name, digest); });
    };
    const std::string missing = "Vulkan resident Turbid artifact 'turbid_state' is missing. No fallback was performed.";
    const std::string invalid = "invalid Vulkan resident Turbid artifact 'turbid_state'. No fallback was performed.";
    const std::string stale =
        "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed.";

    // Twenty bytes are five 32-bit words, the length of a SPIR-V header and the smallest size used
    // here that loads. The loader returns words, hence the expected size of 5.
    const std::vector<std::uint8_t> good = spirv_like(20);
    const std::string good_path = write_bytes(dir.path / "good.spv", good);
    const std::string digest = vorn::sha256_hex(good);
    EXPECT_EQ(vk::load_pinned_spirv_artifact(good_path, name, digest).size(), 5u);

    EXPECT_EQ(load((dir.path / "absent.spv").string(), digest), missing);
    EXPECT_EQ(load(dir.path.string(), digest), invalid);  // a directory
    // The digest passed here belongs to the good file, so it would not match either. Getting
    // "invalid" and not "stale" shows that the form is checked before the hash.
    EXPECT_EQ(load(write_bytes(dir.path / "short.spv", spirv_like(16)), digest), invalid);
    // 22 bytes are long enough for a header but do not divide into whole 4-byte words.
    EXPECT_EQ(load(write_bytes(dir.path / "odd.spv", spirv_like(22)), digest), invalid);
    std::vector<std::uint8_t> foreign = good;
    // Changes the magic number and passes the digest of the changed bytes, so the hash agrees and
    // only the magic number can cause the refusal.
    foreign[0] = 0x07;
    EXPECT_EQ(load(write_bytes(dir.path / "foreign.spv", foreign), vorn::sha256_hex(foreign)), invalid);

    // One differing character, or the same digest in upper case, is stale.
    std::string other = digest;
    // Picks a replacement that differs from whatever character the digest holds at this place, so
    // the two strings can never be equal.
    other[10] = other[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(load(good_path, other), stale);
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A digest made of decimal digits alone would have no upper-case form, and the check below
    // would then prove nothing.
    ASSERT_NE(upper, digest);
    EXPECT_EQ(load(good_path, upper), stale);
}

TEST(PinnedSpirv, BuildDigestsEqualTheReviewedLock) {
    std::ifstream lock(VORN_PINNED_LOCK_FILE);
    ASSERT_TRUE(lock) << VORN_PINNED_LOCK_FILE;
    // Each entry of the lock file is a digest followed by a file name, separated by whitespace.
    // The map is keyed by the name, so the order of the entries does not matter.
    std::map<std::string, std::string> reviewed;
    std::string digest, file;
    while (lock >> digest >> file) reviewed[file] = digest;
    const std::map<std::string, std::string> built = {
        {"turbid_state.spv", vk::pinned_kernel_digest("turbid_state")},
        {"turbid_field_assemble.spv", vk::pinned_kernel_digest("turbid_field_assemble")},
        {"turbid_observation_source.spv", vk::pinned_kernel_digest("turbid_observation_source")},
        {"turbid_field_lookup.spv", vk::pinned_kernel_digest("turbid_field_lookup")}};
    // Compares the whole maps, so a kernel that is absent from the lock file or listed there in
    // excess fails just as a changed digest does.
    EXPECT_EQ(built, reviewed) << "a pinned kernel changed: review it and update " << VORN_PINNED_LOCK_FILE;

    for (const auto& [name, pinned] : built) {
        // Hashes the shader files on disk as well, which ties together three things: the lock
        // file, the digests built into the program and the files that are loaded at run time.
        std::ifstream in(built_shader_dir() / name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(vorn::sha256_hex(bytes), pinned) << name;
    }
}

TEST(PinnedSpirv, FieldKernelBundleHoldsWhatItMadeAndReleasesIt) {
    vk::VulkanContext context(0);
    const std::string path = (built_shader_dir() / "turbid_state.spv").string();
    vk::TurbidKernelPipeline bundle;
    vk::create_turbid_field_compute_pipeline(context, path, 16, "turbid_state",
                                             vk::pinned_kernel_digest("turbid_state"), vk::kTurbidStateBindings, bundle);
    EXPECT_NE(bundle.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(bundle.compute().bindings, 5u);
    // destroy() must also reset the handles to null, so that the bundle does not go on naming
    // objects that no longer exist.
    bundle.destroy();
    EXPECT_EQ(bundle.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(bundle.set_layout, VK_NULL_HANDLE);

    // A refused artifact is refused before any object is made: the layouts follow its bindings.
    vk::TurbidKernelPipeline refused;
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  vk::create_turbid_field_compute_pipeline(context, path, 16, "turbid_state", std::string(64, '0'),
                                                           vk::kTurbidStateBindings, refused);
              }),
              "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned. No fallback was performed.");
    // With all three handles still null after the exception, the caller has nothing to release.
    EXPECT_EQ(refused.set_layout, VK_NULL_HANDLE);
    EXPECT_EQ(refused.layout, VK_NULL_HANDLE);
    EXPECT_EQ(refused.pipeline, VK_NULL_HANDLE);
}
