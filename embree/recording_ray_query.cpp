/*
 * Collects rays in one buffer per thread, so recording takes no lock after a thread's first ray,
 * and appends them to a file on flush. The mutex guards the list of buffers, not the appending to
 * each, so a flush needs every recording thread to be idle.
 */
#include "embree/recording_ray_query.h"

#if VORN_RAY_RECORDING
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn::embree {

namespace {

std::mutex g_buffers_mutex;
std::vector<std::shared_ptr<std::vector<RecordedRay>>> g_buffers;

std::vector<RecordedRay>& thread_buffer() {
    thread_local std::shared_ptr<std::vector<RecordedRay>> buffer;
    if (!buffer) {
        buffer = std::make_shared<std::vector<RecordedRay>>();
        const std::lock_guard<std::mutex> lock(g_buffers_mutex);
        g_buffers.push_back(buffer);
    }
    return *buffer;
}

// Writes what is left when the process ends: tracers that do not flush their own runs are recorded too.
struct FlushAtExit {
    ~FlushAtExit() { flush_ray_recording(); }
};
// Defined after the mutex and the list, so it is destroyed before them and its flush still finds
// both.
const FlushAtExit g_flush_at_exit;

}  // namespace

void record_ray(std::uint32_t kind, Vec3 origin, Vec3 direction, float t_near, float t_far) {
    thread_buffer().push_back(
        {kind, {origin.x, origin.y, origin.z}, {direction.x, direction.y, direction.z}, t_near, t_far});
}

void flush_ray_recording() {
    const std::lock_guard<std::mutex> lock(g_buffers_mutex);
    const char* path = std::getenv("VORN_RAY_RECORD");
    std::FILE* file = path != nullptr ? std::fopen(path, "ab") : nullptr;
    for (const auto& buffer : g_buffers) {
        if (file != nullptr && !buffer->empty()) std::fwrite(buffer->data(), sizeof(RecordedRay), buffer->size(), file);
        // Emptied even when no file was opened: those rays are dropped, not kept for a later
        // flush.
        buffer->clear();
    }
    if (file != nullptr) std::fclose(file);
}

}  // namespace vorn::embree
#endif
