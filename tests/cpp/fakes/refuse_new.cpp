// Preloaded (LD_PRELOAD) by the tests of refused host allocations (tests/backends/host_faults.py): operator
// new, which refuses the k-th allocation that the vorn_gpu module itself asks for on the thread that armed it,
// once, with std::bad_alloc. The module's allocations on other threads (Embree's and the emulated device's
// workers) and those of every other library pass, as do all while disarmed. A test reaches the controls through
// ctypes; the allocations themselves are malloc's, as libstdc++'s are, so its operator delete frees them.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local bool armed = false;
thread_local long countdown = 0;  // the allocation refused when it reaches 0; none while it is 0 already
thread_local long seen = 0;       // the module's allocations since arming

bool from_module(void* caller) {
    Dl_info info;
    if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const char* slash = std::strrchr(info.dli_fname, '/');
    return std::strncmp(slash != nullptr ? slash + 1 : info.dli_fname, "vorn_gpu.", 9) == 0;
}

void* allocate(std::size_t bytes, void* caller) {
    if (armed && from_module(caller)) {
        ++seen;
        if (countdown > 0 && --countdown == 0) throw std::bad_alloc();
    }
    for (;;) {
        if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
void* operator new[](std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }

extern "C" {

// Counts the module's allocations on this thread from now on, and refuses the k-th of them (k >= 1; 0 refuses
// none).
__attribute__((visibility("default"))) void vorn_refuse_arm(long k) {
    countdown = k;
    seen = 0;
    armed = true;
}

// Stops counting; the allocations counted since arming.
__attribute__((visibility("default"))) long vorn_refuse_disarm() {
    armed = false;
    return seen;
}
}
