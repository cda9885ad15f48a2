// Every test of an emulation build starts on the whole emulated device, as it does when ctest runs it in a
// process of its own: after each test, whatever it switched off, injected or lowered is restored (the
// VORN_EMULATED_DEVICE variable as the process started with it, the presence, injected allocation and OptiX
// failures, the worker count, the launch limit, the function table), and a launch fault or last error it
// left behind is read off. The C++ tests therefore pass in one process as well as one per test.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "optix/emulation/emulated_device.h"
#include "optix/optix_api/loader.h"

namespace {

class DeviceStateBetweenTests : public testing::EmptyTestEventListener {
public:
    DeviceStateBetweenTests() {
        if (const char* value = std::getenv(kVariable)) variable_ = value;
    }

    void OnTestEnd(const testing::TestInfo&) override {
        if (variable_) {
            setenv(kVariable, variable_->c_str(), 1);
        } else {
            unsetenv(kVariable);
        }
        namespace emulation = vorn::emulation;
        emulation::reset_presence();
        emulation::fail_allocation_after(-1);
        for (const emulation::OptixCall call :
             {emulation::OptixCall::module_create, emulation::OptixCall::program_group_create,
              emulation::OptixCall::pipeline_create, emulation::OptixCall::pipeline_set_stack_size}) {
            emulation::fail_optix_call_after(call, -1);
        }
        emulation::set_worker_count(0);
        emulation::set_launch_index_limit(0);
        emulation::clear_last_fault();
        (void)cudaGetLastError();
        (void)vorn::optix::load_function_table();
    }

private:
    static constexpr const char* kVariable = "VORN_EMULATED_DEVICE";
    std::optional<std::string> variable_;
};

// Registered before gtest_main's main runs the tests; the listener list owns it.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new DeviceStateBetweenTests);
    return true;
}();

}  // namespace
