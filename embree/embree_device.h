#pragma once
// The Embree device of a scene manager, made so that running out of memory is an error its caller can
// catch. Embree's task scheduler starts its worker threads at the first parallel build, and a worker
// that cannot start another ends the process from inside the scheduler, where nothing can catch it; the
// stacks those threads need are therefore kept free: under an address-space limit (RLIMIT_AS) a build
// that would leave less is refused before it starts, and each allocation of Embree's own that would eat
// into them fails through the device's memory monitor, which Embree reports as out of memory.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "embree/rtcore_api.h"

namespace vorn::embree {

// What the device's error callback last heard (Embree's text for the error of a call), read once.
class DeviceErrorText {
public:
    void record(const char* text);
    std::string take();

private:
    std::mutex mutex_;
    std::string text_;
};

// A new device with the error callback writing to `errors` (which must outlive it) and the memory
// monitor above; throws std::runtime_error "Failed to create Embree device (...)" naming Embree's error.
RTCDevice new_embree_device(DeviceErrorText& errors);

// Throws vorn::OutOfMemory (MemoryError) "Embree: <operation> failed: out of memory (...)" when the address
// space left under RLIMIT_AS cannot hold the worker threads' stacks and, where the operation builds the
// hierarchies of `primitives` primitives, what its builders hold at their peak. Called as a build or refit
// begins and right before each scene is committed, so that Embree is entered only with that room: what
// runs out inside its scheduler's own allocations (which the memory monitor does not see) ends the
// process. The check of each of Embree's allocations until the next call skips the limit when there was
// none.
void require_worker_room(const char* operation, std::uint64_t primitives = 0);

// Throws std::runtime_error "Embree: <operation> failed (error N: <name>[: <Embree's text>])" when the
// device's error slot holds an error; vorn::OutOfMemory (MemoryError) with that text when it is out of memory,
// could not start a thread or the memory monitor refused an allocation.
void check_device(RTCDevice device, DeviceErrorText& errors, const char* operation);

}  // namespace vorn::embree
