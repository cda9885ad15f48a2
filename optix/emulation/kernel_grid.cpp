// Kernel launches on the host-emulated device: the grid's blocks spread over the worker threads, the
// threads of a block run one after another with their coordinates set. No kernel of the backend
// synchronises the threads of a block, so this order keeps every kernel's meaning.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "optix/cuda/kernel_hosting.h"
#include "optix/emulation/device_internals.h"
#include "optix/emulation/host_device_code.h"
#include "module/address_space.h"

thread_local uint3 blockIdx;
thread_local uint3 threadIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace vorn::emulation {

std::mutex& launch_mutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

namespace {

std::atomic<unsigned int> set_workers{0};  // 0: the default

}  // namespace

unsigned int worker_count() {
    if (const unsigned int workers = set_workers.load(); workers != 0) return workers;
    const unsigned int hardware = std::thread::hardware_concurrency();
    return std::clamp(hardware, 1u, 8u);
}

void set_worker_count(unsigned int workers) { set_workers = workers; }

void parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& body) {
    if (count == 0) return;
    // one read for the chunk size and the thread count: a count set meanwhile waits for the next launch
    const unsigned int launch_workers = worker_count();
    const std::uint64_t chunk = std::max<std::uint64_t>(1, std::min<std::uint64_t>(64, count / (8 * launch_workers) + 1));
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    const auto work = [&] {
        try {
            for (;;) {
                if (stop.load(std::memory_order_relaxed)) return;
                const std::uint64_t begin = next.fetch_add(chunk);
                if (begin >= count) return;
                const std::uint64_t end = std::min(count, begin + chunk);
                for (std::uint64_t i = begin; i < end; ++i) body(i);
            }
        } catch (...) {
            stop = true;
            const std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
    };
    // Threads the address space has no room for (their stacks and first blocks, weighed as each before has
    // taken its own) are not started, nor is one that cannot start (out of memory or threads): their shares
    // go to the others, as on a device with fewer cores; unwinding here would drop threads that are running.
    vorn::claim_thread_locals();
    const auto threads = static_cast<unsigned int>(std::min<std::uint64_t>(launch_workers, (count + chunk - 1) / chunk));
    std::vector<std::thread> workers;
    workers.reserve(threads > 0 ? threads - 1 : 0);
    // workers start on the grid once every thread has started, so none eats into what the others need
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool started = false;
    for (unsigned int t = 1; t < threads && vorn::room_for_new_thread(); ++t) {
        try {
            workers.push_back(vorn::start_claimed_thread([&] {
                {
                    std::unique_lock<std::mutex> lock(gate_mutex);
                    gate.wait(lock, [&] { return started; });
                }
                work();
            }));
        } catch (const std::system_error&) {
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(gate_mutex);
        started = true;
    }
    gate.notify_all();
    work();
    for (std::thread& worker : workers) worker.join();
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const DeviceFault& e) {
        report_fault(e.what(), e.error());
    } catch (const std::exception& e) {
        report_fault(std::string("device code threw: ") + e.what(), cudaErrorLaunchFailure);
    }
}

}  // namespace vorn::emulation

namespace vorn::cuda {

cudaError_t run_host_grid(const LaunchShape& shape, void (*body)(void*), void* context) {
    using namespace vorn::emulation;
    if (device_error() != cudaSuccess) return set_last_error(device_error());
    const dim3 g = shape.blocks;
    const dim3 b = shape.threads;
    const std::uint64_t threads = std::uint64_t{b.x} * b.y * b.z;
    const bool valid = g.x >= 1 && g.y >= 1 && g.z >= 1 && g.x <= 2147483647u && g.y <= 65535u && g.z <= 65535u &&
                       b.x >= 1 && b.y >= 1 && b.z >= 1 && b.x <= 1024u && b.y <= 1024u && b.z <= 64u &&
                       threads <= 1024u;
    if (!valid) return set_last_error(cudaErrorInvalidConfiguration);
    std::lock_guard<std::mutex> guard(launch_mutex());
    const std::uint64_t blocks = std::uint64_t{g.x} * g.y * g.z;
    parallel_for(blocks, [&](std::uint64_t block) {
        gridDim = g;
        blockDim = b;
        blockIdx = make_uint3(static_cast<unsigned int>(block % g.x), static_cast<unsigned int>(block / g.x % g.y),
                              static_cast<unsigned int>(block / (std::uint64_t{g.x} * g.y)));
        for (unsigned int z = 0; z < b.z; ++z) {
            for (unsigned int y = 0; y < b.y; ++y) {
                for (unsigned int x = 0; x < b.x; ++x) {
                    threadIdx = make_uint3(x, y, z);
                    body(context);
                }
            }
        }
    });
    return cudaSuccess;
}

}  // namespace vorn::cuda
