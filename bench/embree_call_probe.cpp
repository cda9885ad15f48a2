// Preloaded into the Mitsuba child of bench/cpu_canopy_limit.py: counts the
// rays the renderer hands to Embree and the processor time it spends inside
// Embree's ray queries, so that the vectorised renderer's own time per Embree
// time can be set beside ours per raw replay.
//
//   LD_PRELOAD=vorn_embree_call_probe.so python -c ...   then, via ctypes,
//   vorn_probe_read(&seconds, &rays)
//
// The Mitsuba wheel bundles an Embree 3 built with its API in the C++ namespace
// `mitsuba`; its renderer calls the single-ray and 4/8/16-wide packet queries
// through the dynamic symbol table, so a library preloaded ahead of it that
// defines the same symbols sees every call. Each definition forwards to the
// wheel's own function, found in the already loaded libembree3.so. Seconds are
// time-stamp counter cycles summed over all threads, scaled by the counter's
// rate over the life of the process.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

std::uint64_t ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// per-thread sums, on their own cache lines so that the workers do not share
// one
struct alignas(64) ThreadSums {
  std::uint64_t rays = 0;
  std::uint64_t ticks = 0;
};
constexpr int kSlots = 256;
ThreadSums sums[kSlots];
std::atomic<int> next_slot{0};
thread_local ThreadSums *mine = nullptr;

ThreadSums &thread_sums() {
  if (mine == nullptr) {
    const int slot = next_slot.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kSlots) {
      std::fprintf(stderr, "vorn_embree_call_probe: more than %d threads\n",
                   kSlots);
      std::abort();
    }
    mine = &sums[slot];
  }
  return *mine;
}

const std::uint64_t start_ticks = ticks();
const auto start_time = std::chrono::steady_clock::now();

void *wheel_function(const char *name) {
  void *embree = dlopen("libembree3.so", RTLD_LAZY | RTLD_NOLOAD);
  void *function = embree == nullptr ? nullptr : dlsym(embree, name);
  if (function == nullptr) {
    std::fprintf(
        stderr,
        "vorn_embree_call_probe: %s not found in the loaded libembree3.so\n",
        name);
    std::abort();
  }
  return function;
}

template <int W> int active_lanes(const int *valid) {
  int n = 0;
  for (int i = 0; i < W; ++i)
    n += valid[i] != 0 ? 1 : 0;
  return n;
}

} // namespace

// the build hides symbols by default; these must be seen to stand in for the
// wheel's
#define VORN_PROBE_EXPORT __attribute__((visibility("default")))

#define VORN_PROBE_PACKET(W, NAME, SYMBOL)                                     \
  extern "C" void NAME(const int *valid, void *scene, void *context,           \
                       void *rays) __asm__(SYMBOL);                            \
  extern "C" VORN_PROBE_EXPORT void NAME(const int *valid, void *scene,        \
                                         void *context, void *rays) {          \
    static const auto wheel =                                                  \
        reinterpret_cast<void (*)(const int *, void *, void *, void *)>(       \
            wheel_function(SYMBOL));                                           \
    ThreadSums &s = thread_sums();                                             \
    s.rays += static_cast<std::uint64_t>(active_lanes<W>(valid));              \
    const std::uint64_t before = ticks();                                      \
    wheel(valid, scene, context, rays);                                        \
    s.ticks += ticks() - before;                                               \
  }

#define VORN_PROBE_SINGLE(NAME, SYMBOL)                                        \
  extern "C" void NAME(void *scene, void *context, void *ray) __asm__(SYMBOL); \
  extern "C" VORN_PROBE_EXPORT void NAME(void *scene, void *context,           \
                                         void *ray) {                          \
    static const auto wheel =                                                  \
        reinterpret_cast<void (*)(void *, void *, void *)>(                    \
            wheel_function(SYMBOL));                                           \
    ThreadSums &s = thread_sums();                                             \
    s.rays += 1;                                                               \
    const std::uint64_t before = ticks();                                      \
    wheel(scene, context, ray);                                                \
    s.ticks += ticks() - before;                                               \
  }

VORN_PROBE_SINGLE(probe_intersect1,
                  "_ZN7mitsuba13rtcIntersect1EPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_9RTCRayHitE")
VORN_PROBE_SINGLE(probe_occluded1,
                  "_ZN7mitsuba12rtcOccluded1EPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_6RTCRayE")
VORN_PROBE_PACKET(4, probe_intersect4,
                  "_ZN7mitsuba13rtcIntersect4EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_10RTCRayHit4E")
VORN_PROBE_PACKET(8, probe_intersect8,
                  "_ZN7mitsuba13rtcIntersect8EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_10RTCRayHit8E")
VORN_PROBE_PACKET(16, probe_intersect16,
                  "_ZN7mitsuba14rtcIntersect16EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_11RTCRayHit16E")
VORN_PROBE_PACKET(4, probe_occluded4,
                  "_ZN7mitsuba12rtcOccluded4EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_7RTCRay4E")
VORN_PROBE_PACKET(8, probe_occluded8,
                  "_ZN7mitsuba12rtcOccluded8EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_7RTCRay8E")
VORN_PROBE_PACKET(16, probe_occluded16,
                  "_ZN7mitsuba13rtcOccluded16EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_8RTCRay16E")

// Seconds spent inside the queries and rays queried so far, summed over all
// threads.
extern "C" VORN_PROBE_EXPORT void vorn_probe_read(double *seconds,
                                                  std::uint64_t *rays) {
  const std::uint64_t elapsed_ticks = ticks() - start_ticks;
  const double elapsed = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start_time)
                             .count();
  const double rate =
      elapsed > 0.0 ? static_cast<double>(elapsed_ticks) / elapsed : 0.0;
  std::uint64_t total_ticks = 0;
  std::uint64_t total_rays = 0;
  const int used = next_slot.load() < kSlots ? next_slot.load() : kSlots;
  for (int i = 0; i < used; ++i) {
    total_ticks += sums[i].ticks;
    total_rays += sums[i].rays;
  }
  *seconds = rate > 0.0 ? static_cast<double>(total_ticks) / rate : 0.0;
  *rays = total_rays;
}
