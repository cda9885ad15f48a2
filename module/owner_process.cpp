#include "module/owner_process.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <unistd.h>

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
    const pid_t here = ::getpid();
    if (team_process == 0 || team_process == here) {
        team_process = here;
        region();
        return;
    }
    std::exception_ptr failure;
    std::thread worker([&] {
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
