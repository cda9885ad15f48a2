// Vulkan device selection, submission, buffers and dispatch arithmetic. Device tests run on the
// machine's ray-query device with the Khronos validation layer switched on for this process; each
// fails when the layer reports anything during it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/recording.h"

namespace vk = vorn::vulkan;

namespace {

// The path lives in a function-local static because the exit handler below is a lambda without
// captures and needs another way to reach it. It is empty until validation_log() fills it.
std::filesystem::path& settings_dir() {
    static std::filesystem::path dir;
    return dir;
}

// Set before main(), so before the first instance of the process is created.
const std::filesystem::path& validation_log() {
    // The lambda runs once, on the first call, and later calls only return the stored path. This
    // static finishes construction after the exit handler is registered, so it is destroyed before
    // that handler runs; the handler therefore uses settings_dir() and not this path.
    static const std::filesystem::path log = [] {
        // The process id keeps the logs of test processes running at the same time apart.
        const auto dir = std::filesystem::temp_directory_path() / ("vorn_vk_cpp_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // This call must come before std::atexit: the static inside settings_dir() is then
        // constructed earlier than the handler is registered, and so is still alive when the
        // handler runs.
        settings_dir() = dir;
        std::atexit([] {
            // The error_code overload keeps a failed removal from throwing out of an exit handler,
            // which would terminate the process.
            std::error_code error;
            std::filesystem::remove_all(settings_dir(), error);
        });
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the environment points the layer at it.
        std::ofstream(dir / "vk_layer_settings.txt")
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.log_filename = " << (dir / "validation.log").string() << "\n"
            << "khronos_validation.report_flags = error,warn\n";
        // The last argument, 1, replaces any value the shell has already set, so the layer choice
        // does not depend on the caller's environment.
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
        setenv("VK_LAYER_SETTINGS_PATH", dir.c_str(), 1);
        return dir / "validation.log";
    }();
    return log;
}
// Initializing this constant is what calls validation_log() ahead of main(). TearDown() reads it
// as well.
const bool validation_ready = !validation_log().empty();

// An absent log counts as size 0, so a mark taken before the layer's first message makes
// log_since() read the file from its beginning.
std::uintmax_t log_size() {
    std::error_code error;
    const auto size = std::filesystem::file_size(validation_log(), error);
    return error ? 0 : size;
}

// Returns what was appended after byte offset start. A log that cannot be opened gives an empty
// string, the same as one that has not grown.
std::string log_since(std::uintmax_t start) {
    std::ifstream in(validation_log());
    in.seekg(static_cast<std::streamoff>(start));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tests of this suite share one context, as creating a device for each would be slow. Each
// test marks the log's size in SetUp() and compares what was added in TearDown(). Buffers local to
// a test body are destroyed before TearDown(), so messages about their destruction count too.
class VulkanDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { context_ = std::make_unique<vk::VulkanContext>(0); }
    // Releases the device while the test program is still running, not during static destruction,
    // when the log directory may already be gone.
    static void TearDownTestSuite() { context_.reset(); }
    void SetUp() override { log_start_ = log_size(); }
    void TearDown() override {
        ASSERT_TRUE(validation_ready);
        // Comparing the text itself, not its length, makes a failure print the layer's messages.
        EXPECT_EQ(log_since(log_start_), "");
    }
    static std::unique_ptr<vk::VulkanContext> context_;
    std::uintmax_t log_start_ = 0;
};
std::unique_ptr<vk::VulkanContext> VulkanDevice::context_;

// Returns the message of an exception of type E or of a class derived from it. Another exception
// type passes through and fails the test; no exception gives a marker text that matches none of
// the expected messages.
template <typename E>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

// Builds a record that has every required capability, so that a test switches off just what it
// examines. The verdict is computed here from the fields, so a test that changes a field
// afterwards must call classify_device() again or it will see the old verdict.
vk::VulkanDeviceInfo device(int index, VkPhysicalDeviceType type, std::uint64_t memory, std::uint32_t vendor = 1,
                            std::uint32_t id = 1, const char* name = "gpu") {
    vk::VulkanDeviceInfo info;
    info.physical_index = index;
    info.name = name;
    info.vendor_id = vendor;
    info.device_id = id;
    info.device_type = type;
    info.api_version = VK_MAKE_API_VERSION(0, 1, 3, 0);
    info.device_local_memory = memory;
    info.has_compute_queue = info.has_acceleration_structure = info.has_ray_query = info.has_buffer_device_address = true;
    vk::classify_device(info);
    return info;
}

// Takes the list by value, since rank_devices() reorders its argument in place. The physical
// indices serve as labels for the expected order.
std::vector<int> ranked_indices(std::vector<vk::VulkanDeviceInfo> devices) {
    vk::rank_devices(devices);
    std::vector<int> order;
    for (const auto& d : devices) order.push_back(d.physical_index);
    return order;
}

}  // namespace

// ---- device records ------------------------------------------------------------------------------

TEST(VulkanRanking, OrdersByCompatibilityTypeMemoryIdsNameAndIndex) {
    auto incompatible = device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 64 << 20);
    incompatible.has_ray_query = false;
    vk::classify_device(incompatible);
    // The ull suffix matters: 32 << 30 does not fit in an int.
    const auto integrated_big = device(1, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 32ull << 30);
    const auto discrete_small = device(2, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1ull << 30);
    const auto discrete_big = device(3, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8ull << 30);
    const auto cpu = device(4, VK_PHYSICAL_DEVICE_TYPE_CPU, 64ull << 30);
    // Type outweighs memory: the discrete devices 3 (8 GiB) and 2 (1 GiB) precede the integrated 1
    // with 32 GiB, and the CPU follows with 64 GiB. Device 0 is discrete but incompatible, so it
    // comes last.
    EXPECT_EQ(ranked_indices({incompatible, integrated_big, discrete_small, discrete_big, cpu}),
              (std::vector<int>{3, 2, 1, 4, 0}));

    // identical devices keep their enumeration order; then ids and names decide
    const auto twin_a = device(5, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1 << 30);
    const auto twin_b = device(6, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1 << 30);
    // The twins go in reversed, so the result shows that the physical index decides and not the
    // input order.
    EXPECT_EQ(ranked_indices({twin_b, twin_a}), (std::vector<int>{5, 6}));
    const auto vendor_2 = device(7, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1 << 30, 2);
    const auto long_name = device(8, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1 << 30, 1, 1, "gpu2");
    // Device 8 differs from 5 only by its later name, device 7 only by its higher vendor id. As 7
    // ends up behind 8, the ids are compared before the name.
    EXPECT_EQ(ranked_indices({vendor_2, long_name, twin_a}), (std::vector<int>{5, 8, 7}));
}

TEST(VulkanRanking, FirstFailingConditionIsTheReason) {
    auto old = device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0);
    old.api_version = VK_MAKE_API_VERSION(0, 1, 1, 0);
    // The record now fails on version and on ray features; the version is checked first and gives
    // the reason.
    old.has_acceleration_structure = old.has_ray_query = false;
    vk::classify_device(old);
    EXPECT_FALSE(old.compatible);
    EXPECT_EQ(old.unavailable_reason, "requires Vulkan 1.2");

    auto no_address = device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0);
    no_address.has_buffer_device_address = false;
    vk::classify_device(no_address);
    EXPECT_EQ(no_address.unavailable_reason, "buffer device address unavailable");

    auto no_queue = device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0);
    no_queue.has_compute_queue = false;
    // Again two conditions fail, and the missing queue is the one reported.
    no_queue.has_ray_query = false;
    vk::classify_device(no_queue);
    EXPECT_EQ(no_queue.unavailable_reason, "no compute queue");
    // Neither the CPU type nor zero memory rules a device out; a compatible record has an empty
    // reason.
    EXPECT_EQ(device(0, VK_PHYSICAL_DEVICE_TYPE_CPU, 0).unavailable_reason, "");
}

TEST(VulkanRanking, CompatibleDeviceSelection) {
    auto lacking = device(0, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8ull << 30);
    lacking.has_ray_query = false;
    vk::classify_device(lacking);
    const auto integrated = device(1, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 1 << 30);
    const auto discrete = device(2, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 1 << 30);
    const std::vector<vk::VulkanDeviceInfo> machine{lacking, integrated, discrete};
    // The index counts compatible devices in ranked order, not places in the list: 0 is the
    // discrete device 2, and 1 is the integrated device 1.
    EXPECT_EQ(vk::select_compatible_device(machine, 0), 2u);
    EXPECT_EQ(vk::select_compatible_device(machine, 1), 1u);
    // The list holds three devices, but the lacking one is not counted, so the range ends at 2.
    EXPECT_EQ(message_of<std::out_of_range>([&] { vk::select_compatible_device(machine, 2); }),
              "Vulkan compatible device index 2 is outside [0, 2)");
    EXPECT_EQ(message_of<std::out_of_range>([&] { vk::select_compatible_device(machine, -1); }),
              "Vulkan device index must be non-negative");
    // With no compatible device the error is a runtime_error even for index 0, not a range error.
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::select_compatible_device({lacking}, 0); }),
              "Vulkan: no device supports acceleration structures and ray query");
}

TEST(VulkanQueueFamily, ComputeOnlyFamilyIsPreferred) {
    const auto family = [](VkQueueFlags flags, std::uint32_t count) {
        VkQueueFamilyProperties p{};
        p.queueFlags = flags;
        p.queueCount = count;
        return p;
    };
    const VkQueueFlags both = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    // Both families can compute; the second wins because it has no graphics bit.
    EXPECT_EQ(vk::select_compute_queue_family({family(both, 1), family(VK_QUEUE_COMPUTE_BIT, 2)}), 1u);
    // A family with no queues is passed over, even though it is compute-only.
    EXPECT_EQ(vk::select_compute_queue_family({family(VK_QUEUE_COMPUTE_BIT, 0), family(both, 1)}), 1u);
    // Families 1 and 2 are equal, and the lower index is taken.
    EXPECT_EQ(vk::select_compute_queue_family({family(VK_QUEUE_TRANSFER_BIT, 1), family(both, 1), family(both, 1)}), 1u);
    EXPECT_EQ(message_of<std::runtime_error>([&] { vk::select_compute_queue_family({family(VK_QUEUE_GRAPHICS_BIT, 1)}); }),
              "Vulkan: selected device has no compute queue");
}

// ---- arithmetic -----------------------------------------------------------------------------------

TEST(VulkanDispatch, SplitsBeyondTheWorkgroupLimit) {
    const auto zero = vk::split_dispatch(0);
    EXPECT_EQ(zero.x, 0u);
    EXPECT_EQ(zero.y, 0u);
    // 70000 groups need two rows of 65535. The product, 131070, is larger than the count asked
    // for.
    const auto split = vk::split_dispatch(70000);
    EXPECT_EQ(split.x, 65535u);
    EXPECT_EQ(split.y, 2u);
    const auto small = vk::split_dispatch(12);
    EXPECT_EQ(small.x, 12u);
    EXPECT_EQ(small.y, 1u);
    // 65535 squared, 4294836225, is the largest count that fits two dimensions; one more would
    // need a 65536th row. The ull suffix keeps the product from overflowing an int.
    EXPECT_NO_THROW(vk::split_dispatch(65535ull * 65535ull));
    EXPECT_THROW(vk::split_dispatch(65535ull * 65535ull + 1), std::overflow_error);
}

TEST(VulkanDispatch, ElementProgramsRunAtLeastOneGroupOf128) {
    // (elements, x, y): a program whose first invocation has work of its own runs even for no elements.
    const std::uint64_t cases[][3] = {{0, 1, 1}, {128, 1, 1}, {129, 2, 1}, {128ull * 65535 + 1, 65535, 2}};
    for (const auto& [elements, x, y] : cases) {
        // Elements are rounded up to groups of 128 and then split: 129 gives 2 groups, and 128 *
        // 65535 + 1 gives 65536 groups, which take a second row.
        const vk::SplitDispatch groups = vk::element_groups(elements);
        EXPECT_EQ(groups.x, x) << elements;
        EXPECT_EQ(groups.y, y) << elements;
    }
}

// The capacity doubles until the request fits: from nothing held, 300 goes 256, 512. 2^63 is the
// last power of two in 64 bits, so one byte more throws. From 3 the doubling reaches 3 * 2^62,
// still below the request, and the next step would wrap.
TEST(VulkanBufferRule, GrowthDoublesFromTheHeldSizeOr256) {
    EXPECT_EQ(vk::grown_capacity(0, 1), 256u);
    EXPECT_EQ(vk::grown_capacity(0, 0), 256u);
    EXPECT_EQ(vk::grown_capacity(0, 257), 512u);
    EXPECT_EQ(vk::grown_capacity(0, 300), 512u);
    EXPECT_EQ(vk::grown_capacity(256, 300), 512u);
    EXPECT_EQ(vk::grown_capacity(512, 513), 1024u);
    EXPECT_EQ(vk::grown_capacity(0, 1ull << 63), 1ull << 63);
    EXPECT_THROW(vk::grown_capacity(0, (1ull << 63) + 1), std::overflow_error);
    EXPECT_THROW(vk::grown_capacity(3, ~0ull), std::overflow_error);
}

TEST(VulkanTallies, DecodeFixedPointPairs) {
    const std::uint32_t words[] = {0, 0, 0xFFFFFFFFu, 0, 0, 1, 0x80000000u, 3};
    // Each pair is a low word, counted in units of 2^-32, followed by a high word of whole units.
    // {0x80000000, 3} is 3 + 0.5, and {0xFFFFFFFF, 0} rounds to 1.0 as a float. The count is in
    // pairs, not words.
    EXPECT_EQ(vk::decode_fixed_point_tallies(words, 4), (std::vector<float>{0.0f, 1.0f, 1.0f, 3.5f}));
    EXPECT_TRUE(vk::decode_fixed_point_tallies(words, 0).empty());
}

// ---- the device -----------------------------------------------------------------------------------

TEST(VulkanContextCreation, RefusesANegativeIndexAndOneBeyondTheCount) {
    EXPECT_EQ(message_of<std::out_of_range>([] { vk::VulkanContext context(-1); }),
              "Vulkan device index must be non-negative");
    const auto devices = vk::enumerate_devices();
    int compatible = 0;
    for (const auto& d : devices) compatible += d.compatible ? 1 : 0;
    // The range expected below is built from this count, and the count itself is the first index
    // outside it.
    ASSERT_GT(compatible, 0);
    EXPECT_EQ(message_of<std::out_of_range>([&] { vk::VulkanContext context(compatible); }),
              "Vulkan compatible device index " + std::to_string(compatible) + " is outside [0, " +
                  std::to_string(compatible) + ")");
}

TEST_F(VulkanDevice, SubmissionsAfterAFailingRecorderComplete) {
    EXPECT_THROW(context_->immediate_submit([](VkCommandBuffer) { throw std::runtime_error("recorder failed"); }),
                 std::runtime_error);
    // A default-constructed recorder is an empty std::function, so calling it throws a different
    // exception from the one above.
    EXPECT_THROW(context_->immediate_submit(vk::CommandRecorder{}), std::bad_function_call);
    int recorded = 0;
    for (int i = 0; i < 2; ++i) {
        // After two failed recordings the same context must still run each new recorder and
        // return.
        context_->immediate_submit([&](VkCommandBuffer) { ++recorded; });
    }
    EXPECT_EQ(recorded, 2);
}

// The body has no expectation of its own: TearDown() fails the test if the layer objects to a
// barrier's stages or access masks. The list is written by hand, so a new kind is covered only
// once it is added here.
TEST_F(VulkanDevice, EveryBarrierKindIsValid) {
    context_->immediate_submit([](VkCommandBuffer commands) {
        for (const auto kind : {vk::BarrierKind::compute_to_compute, vk::BarrierKind::compute_to_compute_read,
                                vk::BarrierKind::compute_to_host, vk::BarrierKind::compute_to_host_and_compute,
                                vk::BarrierKind::compute_to_host_and_compute_rw, vk::BarrierKind::transfer_to_compute,
                                vk::BarrierKind::compute_to_transfer_and_host, vk::BarrierKind::transfer_to_host}) {
            vk::record_memory_barrier(commands, kind);
        }
    });
}

TEST_F(VulkanDevice, BufferTransfersAndTheirLimits) {
    vk::Buffer buffer(context_.get(), 64, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
    std::vector<std::uint8_t> bytes(64);
    // Each byte holds its own offset, so a read from the wrong place shows in the value.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    buffer.upload(bytes.data(), 64, 0);
    std::vector<std::uint8_t> back(64, 0);
    buffer.download(back.data(), 64, 0);
    EXPECT_EQ(back, bytes);
    // Offset 56 plus 8 bytes ends exactly at the size of 64, which is still allowed.
    buffer.download(back.data(), 8, 56);
    EXPECT_EQ(back[0], 56);
    EXPECT_EQ(message_of<std::out_of_range>([&] { buffer.download(back.data(), 1, 64); }),
              "Vulkan: buffer download is outside allocation");
    EXPECT_EQ(message_of<std::out_of_range>([&] { buffer.download(nullptr, 1, 0); }),
              "Vulkan: buffer download is outside allocation");
    EXPECT_EQ(message_of<std::out_of_range>([&] { buffer.upload(bytes.data(), 65, 0); }),
              "Vulkan: buffer upload is outside allocation");
    // The offset plus 2 wraps around to 1, so a bounds check on the plain sum would accept it.
    EXPECT_EQ(message_of<std::out_of_range>([&] { buffer.upload(bytes.data(), 2, ~0ull); }),
              "Vulkan: buffer upload is outside allocation");

    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { vk::Buffer(context_.get(), 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory); }),
              "Vulkan buffer size must be non-zero");
    // Only the flags asked for count: lavapipe's one memory type is host visible, yet this is not.
    vk::Buffer device_only(context_.get(), 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(message_of<std::runtime_error>([&] { device_only.download(back.data(), 4, 0); }),
              "Vulkan: buffer memory is not host visible");
    // An unsatisfiable preferred set falls back to the required set.
    vk::Buffer fallback(context_.get(), 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory,
                        VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT);
    EXPECT_EQ(fallback.memory_flags(), vk::kHostMemory);

    vk::Buffer moved;
    moved = std::move(buffer);
    EXPECT_TRUE(moved.live());
    // After the move the source owns nothing and reports no memory flags.
    EXPECT_FALSE(buffer.live());
    EXPECT_EQ(buffer.memory_flags(), 0u);
    auto& self = moved;
    // A move onto itself must keep the buffer; an assignment that released its target first would
    // lose it.
    moved = std::move(self);
    EXPECT_TRUE(moved.live());
}

TEST_F(VulkanDevice, EnsureCapacityKeepsOrReplaces) {
    std::unique_ptr<vk::Buffer> holder;
    vk::Buffer& first = vk::ensure_buffer_capacity(holder, context_.get(), 1);
    EXPECT_EQ(first.size(), 256u);
    EXPECT_EQ(first.memory_flags(), vk::kSharedMemory);
    // The handle is copied out because a later call may replace the buffer that first refers to.
    const VkBuffer handle = first.handle();
    EXPECT_EQ(vk::ensure_buffer_capacity(holder, context_.get(), 200).handle(), handle);
    // 1000 bytes do not fit in 256, so the capacity doubles to 512 and then 1024.
    EXPECT_EQ(vk::ensure_buffer_capacity(holder, context_.get(), 1000).size(), 1024u);
}

TEST_F(VulkanDevice, FixedPointTalliesDownload) {
    vk::Buffer buffer(context_.get(), 16, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
    const std::uint32_t words[] = {0x40000000u, 2, 0, 7};
    buffer.upload(words, sizeof(words), 0);
    // 0x40000000 is a quarter of 2^32, so the first pair reads 2.25.
    EXPECT_EQ(vk::download_fixed_point_tallies(buffer, 2), (std::vector<float>{2.25f, 7.0f}));
    // Three pairs need 24 bytes, and the buffer has 16.
    EXPECT_THROW(vk::download_fixed_point_tallies(buffer, 3), std::out_of_range);
}

// The harness itself: a misuse the layer knows must reach the log.
TEST(VulkanValidationLog, RecordsMisuse) {
    // This test makes its own context outside the VulkanDevice fixture, whose TearDown() would
    // fail on the message provoked here.
    vk::VulkanContext context(0);
    const auto start = log_size();
    context.immediate_submit([](VkCommandBuffer commands) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;  // not an access of the top-of-pipe stage
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
    // The layer names a broken rule by an identifier starting with VUID. Finding one shows that
    // messages do reach this log, without which the empty logs of the other tests would prove
    // nothing.
    EXPECT_NE(log_since(start).find("VUID"), std::string::npos);
}
