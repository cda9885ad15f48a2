// The OptiX Turbid sampler's host logic over a stand-in driver whose kernel launch runs the PTX kernel's
// body on the host: the samples equal the CPU sampler's bit for bit, every batch array is freed, and
// missing or broken programs and driver failures are reported with their messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "resident/embree_turbid_sampling.h"
#include "resident/optix_turbid_sampling.h"
#include "resident/turbid_candidate_math.h"
#include "test_turbid_fixtures.h"

namespace {

namespace ox = vorn::optix;
namespace tb = vorn::turbid;
using turbid_test::message_of;

// What the stand-in driver saw, and which call to fail.
struct Driver {
    // The key is the address of the entry's own bytes, so a device pointer can be used as host
    // memory. An entry stays until mem_free erases it, so an empty map means that nothing is still
    // allocated.
    std::map<CUdeviceptr, std::vector<unsigned char>> arrays;
    int frees = 0;
    int launches = 0;
    int loads = 0;
    int unloads = 0;
    // A value other than CUDA_SUCCESS in one of these three makes the matching entry point return
    // it at once, before its counter moves. The counters therefore hold successful calls.
    CUresult fail_load = CUDA_SUCCESS;
    CUresult fail_symbol = CUDA_SUCCESS;
    CUresult fail_launch = CUDA_SUCCESS;
};
// The driver table holds plain function pointers with no user data, so the entry points share
// their state through this object. SetUp replaces it before each test.
Driver driver;

// The handle just has to be a non-null address; no function here reads through it.
CUmodule fake_module() { return reinterpret_cast<CUmodule>(&driver); }
unsigned char* at(CUdeviceptr p) { return reinterpret_cast<unsigned char*>(p); }

CUresult load(CUmodule* module, const void* text, unsigned int, CUjit_option*, void**) {
    if (driver.fail_load != CUDA_SUCCESS) return driver.fail_load;
    // The search needs null-terminated text, which is also the form in which cuModuleLoadDataEx
    // takes PTX.
    EXPECT_NE(std::strstr(static_cast<const char*>(text), "turbidSamplingCandidates"), nullptr);
    ++driver.loads;
    *module = fake_module();
    return CUDA_SUCCESS;
}
CUresult get_function(CUfunction* function, CUmodule, const char* name) {
    if (driver.fail_symbol != CUDA_SUCCESS) return driver.fail_symbol;
    EXPECT_STREQ(name, "turbidSamplingCandidates");
    *function = reinterpret_cast<CUfunction>(&driver.launches);
    return CUDA_SUCCESS;
}
CUresult unload(CUmodule) {
    ++driver.unloads;
    return CUDA_SUCCESS;
}
CUresult mem_alloc(CUdeviceptr* pointer, std::size_t bytes) {
    // The extra byte keeps the vector non-empty for a request of zero bytes, so data() still gives
    // a real address to use as the key.
    std::vector<unsigned char> storage(bytes + 1);
    *pointer = reinterpret_cast<CUdeviceptr>(storage.data());
    // Moving a vector hands over its heap block, so the address stored in *pointer above stays
    // valid once the map owns the bytes. A copy here would leave the caller with a dangling
    // pointer.
    driver.arrays.emplace(*pointer, std::move(storage));
    return CUDA_SUCCESS;
}
CUresult mem_free(CUdeviceptr pointer) {
    ++driver.frees;
    // Erasing an unknown key does nothing, yet the call has been counted. That is why the tests
    // check both the number of frees and the emptiness of the map.
    driver.arrays.erase(pointer);
    return CUDA_SUCCESS;
}
CUresult htod(CUdeviceptr to, const void* from, std::size_t bytes, CUstream) {
    // A device pointer here is a host address, so a plain memcpy does the transfer. It is complete
    // on return, which lets synchronize do nothing.
    std::memcpy(at(to), from, bytes);
    return CUDA_SUCCESS;
}
CUresult dtoh(void* to, CUdeviceptr from, std::size_t bytes, CUstream) {
    std::memcpy(to, at(from), bytes);
    return CUDA_SUCCESS;
}
template <typename T>
T arg(void** parameters, int k) {
    // The launch passes an array of pointers, one to each argument's value. T must therefore match
    // the type the caller stored: reading a 4-byte argument as an 8-byte one would pick up
    // neighbouring bytes.
    return *static_cast<T*>(parameters[k]);
}
// The body of turbidSamplingCandidates for every thread of the launch.
CUresult launch(CUfunction, unsigned int blocks, unsigned int, unsigned int, unsigned int block, unsigned int,
                unsigned int, unsigned int, CUstream, void** p, void**) {
    if (driver.fail_launch != CUDA_SUCCESS) return driver.fail_launch;
    // Counted after the failure check, so a refused launch leaves the count alone.
    ++driver.launches;
    const auto* triangles = reinterpret_cast<const float*>(arg<CUdeviceptr>(p, 0));
    const float lo[3] = {arg<float>(p, 2), arg<float>(p, 3), arg<float>(p, 4)};
    const float hi[3] = {arg<float>(p, 5), arg<float>(p, 6), arg<float>(p, 7)};
    const auto count = arg<unsigned int>(p, 12);
    // The grid has to offer at least one thread per candidate. The product is formed in 64 bits so
    // that a large grid cannot wrap round and fail the check wrongly.
    EXPECT_GE(std::uint64_t{blocks} * block, count);
    auto* positions = reinterpret_cast<float*>(arg<CUdeviceptr>(p, 13));
    auto* normals = reinterpret_cast<float*>(arg<CUdeviceptr>(p, 14));
    auto* indices = reinterpret_cast<unsigned int*>(arg<CUdeviceptr>(p, 15));
    auto* status = reinterpret_cast<unsigned int*>(arg<CUdeviceptr>(p, 16));
    for (unsigned int g = 0; g < count; ++g) {
        // Parameter 11 is the first candidate index of the batch, while the output slots start
        // again at zero. With a first index of 256, g = 3 evaluates candidate 259 and writes slot
        // 3.
        const unsigned int index = arg<unsigned int>(p, 11) + g;
        // Positions and normals take four floats per candidate, so slot 3 starts at float 12. The
        // status is stored for every candidate, whatever its value.
        status[g] = tb::turbid_candidate(triangles, arg<unsigned int>(p, 1), lo, hi, arg<unsigned int>(p, 8),
                                         static_cast<unsigned char>(arg<unsigned int>(p, 9)), arg<int>(p, 10), index,
                                         positions + 4 * g, normals + 4 * g);
        indices[g] = index;
    }
    return CUDA_SUCCESS;
}
CUresult synchronize(CUstream) { return CUDA_SUCCESS; }
// Every code gets the same name, so the expected messages below do not depend on which failure
// code a test picks.
CUresult error_name(CUresult, const char** name) {
    *name = "CUDA_ERROR_LAUNCH_FAILED";
    return CUDA_SUCCESS;
}
// It reports failure and leaves the text pointer unset, which is why the expected messages end in
// "unknown".
CUresult no_text(CUresult, const char**) { return static_cast<CUresult>(1); }

// The list fills the table by position. error_name and no_text have the same type, so swapping
// those two would still compile.
const ox::CudaDriverApi api{load, get_function, unload, mem_alloc, mem_free, htod, dtoh, launch, synchronize,
                            error_name, no_text};

// <build>/vorn_gpu_ptx beside <build>/tests/cpp: the programs of this build (none without CUDA).
std::filesystem::path built_ptx(const std::string& file) {
    // From <build>/tests/cpp/<binary>, the three parent steps give <build>/tests/cpp, then
    // <build>/tests, then <build>. Resolving /proc/self/exe makes this independent of the working
    // directory.
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "vorn_gpu_ptx" /
           file;
}

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string rather than an error.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OptixTurbidSampling : public testing::Test {
protected:
    void SetUp() override {
        // This comes before the possible skip, so counters and failure codes from an earlier test
        // cannot leak into this one.
        driver = Driver{};
        // The process id keeps test binaries that run at the same time out of each other's
        // directory. Tests within one process share the path.
        dir_ = std::filesystem::temp_directory_path() / ("vorn_optix_sampling_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        if (!std::filesystem::is_regular_file(built_ptx("turbid_sampling.ptx"))) {
            // The skip leaves SetUp and the test body does not run, but TearDown still does, so
            // the directory made above is removed.
            GTEST_SKIP() << "this build made no PTX programs";
        }
        // copy_file throws if the target exists, so this relies on the previous TearDown having
        // emptied the shared path.
        std::filesystem::copy_file(built_ptx("turbid_sampling.ptx"), dir_ / "turbid_sampling.ptx");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is returned. Writing a std::string keeps embedded null bytes, and an existing
        // file of that name is replaced.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string ptx() const { return (dir_ / "turbid_sampling.ptx").string(); }
    std::filesystem::path dir_;
};

TEST_F(OptixTurbidSampling, SamplesEqualTheCpuSamplerBitForBit) {
    for (const std::uint8_t distribution : {0, 1, 2, 3, 4, 5}) {
        turbid_test::Domain domain = turbid_test::two_cube_domain();
        for (auto& component : domain.components) component.leaf_angle_distribution = distribution;
        domain.scalars.sampling_config = tb::TurbidSamplingConfig(0, 300, 0);
        const tb::TurbidDomainDescriptor descriptor = domain.descriptor();
        const tb::TurbidSampleSet device = ox::run_native_sampling(api, nullptr, ptx(), descriptor);
        const tb::TurbidSampleSet cpu = vorn::embree::run_native_sampling(descriptor);
        ASSERT_EQ(device.samples.size(), cpu.samples.size());
        // Without this, two empty sample sets would pass the byte comparison below.
        ASSERT_GT(device.samples.size(), 0u);
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as values but
        // differ here.
        EXPECT_EQ(std::memcmp(device.samples.data(), cpu.samples.data(),
                              sizeof(tb::TurbidLeafAreaSample) * cpu.samples.size()),
                  0)
            << int(distribution);
        EXPECT_EQ(device.owner_offsets, cpu.owner_offsets);
        EXPECT_EQ(device.execution.executor, "optix.cuda.turbid_sampling");
    }
    EXPECT_GT(driver.launches, 0);
    EXPECT_TRUE(driver.arrays.empty());  // five arrays per batch, all freed
    // The totals run over all six distributions. The five arrays are those the launch reads as
    // parameters 0 and 13 to 16: triangles, positions, normals, indices and status.
    EXPECT_EQ(driver.frees, 5 * driver.launches);
    EXPECT_EQ(driver.unloads, driver.loads);
}

TEST_F(OptixTurbidSampling, ProgramAndDriverFailures) {
    turbid_test::Domain domain = turbid_test::cube_domain();  // the descriptor points into it
    domain.scalars.sampling_config = tb::TurbidSamplingConfig(0, 16, 0);
    const tb::TurbidDomainDescriptor descriptor = domain.descriptor();
    const auto run = [&](const std::string& path) { ox::run_native_sampling(api, nullptr, path, descriptor); };
    const std::string missing = (dir_ / "absent.ptx").string();
    EXPECT_EQ(message_of<std::runtime_error>([&] { run(missing); }),
              "OptiX Turbid sampling PTX is missing: " + missing + ". No fallback was performed.");
    // The directory exists but is not a regular file, so it is reported as invalid and not as
    // missing.
    EXPECT_EQ(message_of<std::runtime_error>([&] { run(dir_.string()); }),
              "OptiX Turbid sampling PTX is invalid: " + dir_.string() + ". No fallback was performed.");
    // The length is given because construction from a bare literal would stop at the null byte: 5
    // characters, the null and 4 more make 10.
    const std::string nul = write("nul.ptx", std::string("entry\0tail", 10));
    EXPECT_EQ(message_of<std::runtime_error>([&] { run(nul); }),
              "OptiX Turbid sampling PTX is invalid: " + nul + ". No fallback was performed.");
    // An ordinary blocking open of a FIFO for reading waits until a writer appears, and this test
    // has none. The refusal must come without such a wait, and also when the FIFO is reached
    // through a symbolic link.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.ptx").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir_ / "fifo.ptx", dir_ / "to_fifo.ptx");
    for (const char* name : {"fifo.ptx", "to_fifo.ptx"}) {
        const std::string path = (dir_ / name).string();
        EXPECT_EQ(message_of<std::runtime_error>([&] { run(path); }),
                  "OptiX Turbid sampling PTX is invalid: " + path + ". No fallback was performed.");
    }
    // Any other text than the program this build made never reaches the driver.
    const std::string program = text_of(ptx());
    // The four texts are another program of the build, the first half of the right one, the right
    // one with one byte added, and a bare entry line. The last contains the symbol name, so
    // looking for the name alone would not be enough to refuse it.
    for (const std::string& wrong : {text_of(built_ptx("miss.ptx")), program.substr(0, program.size() / 2),
                                     program + " ", std::string(".visible .entry turbidSamplingCandidates(\n")}) {
        const std::string path = write("wrong.ptx", wrong);
        EXPECT_EQ(message_of<std::runtime_error>([&] { run(path); }),
                  "OptiX Turbid sampling PTX differs from the program built with this module: " + path +
                      ". No fallback was performed.");
    }
    // No failure code is set yet, so any call to load would have been counted.
    EXPECT_EQ(driver.loads, 0);

    driver.fail_load = static_cast<CUresult>(218);
    EXPECT_EQ(message_of<std::runtime_error>([&] { run(ptx()); }),
              "Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '" + ptx() +
                  "': OptiX CUDA Turbid sampling: cuModuleLoadDataEx(turbid_sampling.ptx) failed "
                  "(CUDA_ERROR_LAUNCH_FAILED: unknown). No fallback was performed.");
    driver.fail_load = CUDA_SUCCESS;
    // With loading working again, the run gets as far as the symbol lookup and fails while it
    // holds a loaded module.
    driver.fail_symbol = static_cast<CUresult>(500);
    EXPECT_NE(message_of<std::runtime_error>([&] { run(ptx()); }).find("is missing symbol 'turbidSamplingCandidates'"),
              std::string::npos);
    EXPECT_EQ(driver.unloads, driver.loads);  // the loaded module is unloaded again
    // The symbol failure has to be cleared first, or the run would stop before it reached the
    // launch.
    driver.fail_symbol = CUDA_SUCCESS;
    driver.fail_launch = static_cast<CUresult>(719);
    EXPECT_EQ(message_of<std::runtime_error>([&] { run(ptx()); }),
              "OptiX CUDA Turbid sampling: cuLaunchKernel(turbidSamplingCandidates) failed "
              "(CUDA_ERROR_LAUNCH_FAILED: unknown)");
    // The failed launch was not counted, so the five-frees-per-launch rule cannot be used here.
    // The empty map shows that the arrays made before the launch were freed.
    EXPECT_TRUE(driver.arrays.empty());
    EXPECT_EQ(driver.unloads, driver.loads);
}

}  // namespace
