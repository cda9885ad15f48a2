#pragma once
// The process a device context was made in. A child made by fork inherits the context's memory but not
// the driver's threads (lavapipe's queue, a CUDA context), so a call on it there would wait forever for
// work no thread will do: a context, and every object built on one, works only in the process that made
// it, and is refused anywhere else before it touches the device (module/python/owner_process_caster.h).
//
// OpenMP is the other thing fork breaks: GNU libgomp keeps the team of the thread that opened a region
// and reuses it for that thread's next region, and in a child the team's threads are gone.
#include <functional>
#include <string>

#include <sys/types.h>

namespace vorn {

class OwnerProcess {
public:
    OwnerProcess() noexcept;

    bool is_current() const noexcept;
    // Throws std::runtime_error saying that `object` belongs to another process and what to do instead,
    // unless the calling process is the one that made this record.
    void require_current(const std::string& object) const;

private:
    pid_t pid_;
};

// Runs `region`, a function that opens OpenMP parallel regions, on the calling thread; in a child made
// by fork after this thread opened one, on a new thread instead, which gets a team of its own. Exceptions
// of `region` (and a thread that cannot start) reach the caller.
void run_parallel_region(const std::function<void()>& region);

}  // namespace vorn
