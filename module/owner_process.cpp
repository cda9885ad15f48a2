#include "module/owner_process.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>

#include <omp.h>
#include <unistd.h>

#include "module/address_space.h"

namespace vorn {

OwnerProcess::OwnerProcess() noexcept : pid_(::getpid()) {}

bool OwnerProcess::is_current() const noexcept { return ::getpid() == pid_; }

void OwnerProcess::require_current(const std::string& object) const {
    const pid_t here = ::getpid();
    if (here == pid_) return;
    throw std::runtime_error(
        object + " belongs to process " + std::to_string(pid_) + ", which made its device context, and cannot be "
        "used in process " + std::to_string(here) + " (a child made by fork): a device context does not survive "
        "fork. Make the context (and its scene managers and simulators) in the worker process, or start the "
        "workers with the 'spawn' start method (multiprocessing.get_context(\"spawn\"))");
}

namespace {

// The process in which the calling thread last opened a parallel region (0: never): its OpenMP team
// belongs to that process.
thread_local pid_t team_process = 0;

}  // namespace

void run_parallel_region(const std::function<void()>& region) {
    claim_thread_locals();
    const pid_t here = ::getpid();
    if (team_process != here) {
        // the team's threads map their stacks as it starts (it is kept for this thread's next regions, and
        // a thread libgomp cannot start ends the process): the room is kept before its first region opens
        const int threads = omp_get_max_threads();
        const std::string failed = "CPU: could not start " + std::to_string(threads) + " OpenMP threads";
        require_address_space(static_cast<std::uint64_t>(threads - (team_process == 0 ? 1 : 0)) * new_thread_bytes(),
                              failed.c_str(), "their stacks",
                              "free memory, raise the process's address-space limit or set OMP_NUM_THREADS lower");
    }
    if (team_process == 0 || team_process == here) {
        team_process = here;
        region();
        return;
    }
    std::exception_ptr failure;
    std::thread worker([&] {
        claim_thread_locals();
        try {
            region();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn
