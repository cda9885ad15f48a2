// Preloaded into the Mitsuba child of bench/cpu_canopy_limit.py: counts the
// rays the renderer hands to Embree and the processor time it spends inside
// Embree's ray queries, so that the vectorised renderer's own time per Embree
// time can be set beside ours per raw replay.
//
//   LD_PRELOAD=vorn_embree_call_probe.so python -c ...   then, via ctypes,
//   vorn_probe_read(&embree_seconds, &rays, &probe_seconds)
//   vorn_probe_read_kind(kind, &embree_seconds, &rays, &calls, &lanes)
//
// The Mitsuba wheel bundles an Embree 3 built with its API in the C++ namespace
// `mitsuba`; its renderer calls the single-ray and 4/8/16-wide packet queries
// through the dynamic symbol table, so a library preloaded ahead of it that
// defines the same symbols sees every call. Each definition forwards to the
// wheel's own function, found in the already loaded libembree3.so.
//
// The time inside a query is the calling thread's processor time, so a loaded
// machine, whose other processes take the processor in the middle of a query,
// does not lengthen it. Reading that clock is a system call (some hundreds of
// nanoseconds, about as long as a query), so each thread times a random one in
// kSampleEvery of its calls, and the sum over the timed calls is scaled by all
// calls over the timed ones; drawn at random, the timed calls do not fall on
// one kind of query when the renderer alternates them. From each timed call
// the part of the clock reads that falls inside the interval is taken off, and
// the reads' whole cost, which the process spent on the probe and not on the
// renderer, is reported apart (probe_seconds) for the caller to take off the
// process's processor time: both are calibrated when the library loads.
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::uint64_t kSampleEvery = 32;

std::int64_t thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// per-thread sums, on their own cache lines so that the workers do not share
// one; per kind of query (0 closest hit, 1 occlusion)
struct alignas(64) ThreadSums {
  std::uint64_t rays[2] = {};
  std::uint64_t calls[2] = {};
  std::uint64_t lanes[2] = {};  // the calls' packet widths: rays / lanes is the packets' occupancy
  std::uint64_t timed_calls[2] = {};
  std::int64_t timed_ns[2] = {};
  std::uint64_t random = 0;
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
    mine->random = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(slot + 1);
  }
  return *mine;
}

// Whether this call is timed: one in kSampleEvery, at random (xorshift64).
bool timed(ThreadSums &s) {
  s.random ^= s.random << 13;
  s.random ^= s.random >> 7;
  s.random ^= s.random << 17;
  return s.random % kSampleEvery == 0;
}

// Nanoseconds of two clock reads: the whole cost, and the part between the two
// readings (which a timed interval includes). Medians over batches, so that a
// batch the thread was interrupted in does not count.
struct ReadCost {
  double whole_ns = 0.0;
  double inside_ns = 0.0;
};

ReadCost calibrate() {
  constexpr int kBatches = 41;
  constexpr int kPairs = 200;
  std::vector<double> whole;
  std::vector<double> inside;
  for (int b = 0; b < kBatches; ++b) {
    std::int64_t between = 0;
    const std::int64_t start = thread_ns();
    for (int i = 0; i < kPairs; ++i) {
      const std::int64_t a = thread_ns();
      between += thread_ns() - a;
    }
    const std::int64_t total = thread_ns() - start;
    whole.push_back(static_cast<double>(total) / kPairs);
    inside.push_back(static_cast<double>(between) / kPairs);
  }
  std::nth_element(whole.begin(), whole.begin() + kBatches / 2, whole.end());
  std::nth_element(inside.begin(), inside.begin() + kBatches / 2, inside.end());
  return {whole[kBatches / 2], inside[kBatches / 2]};
}

const ReadCost read_cost = calibrate();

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

// Forwards one call to the wheel, counting it and timing it when drawn.
template <class Call>
void probe(int kind, int width, std::uint64_t rays, Call &&call) {
  ThreadSums &s = thread_sums();
  s.rays[kind] += rays;
  ++s.calls[kind];
  s.lanes[kind] += static_cast<std::uint64_t>(width);
  if (!timed(s)) {
    call();
    return;
  }
  ++s.timed_calls[kind];
  const std::int64_t before = thread_ns();
  call();
  s.timed_ns[kind] += thread_ns() - before;
}

} // namespace

// the build hides symbols by default; these must be seen to stand in for the
// wheel's
#define VORN_PROBE_EXPORT __attribute__((visibility("default")))

#define VORN_PROBE_PACKET(KIND, W, NAME, SYMBOL)                                  \
  extern "C" void NAME(const int *valid, void *scene, void *context,           \
                       void *rays) __asm__(SYMBOL);                            \
  extern "C" VORN_PROBE_EXPORT void NAME(const int *valid, void *scene,        \
                                         void *context, void *rays) {          \
    static const auto wheel =                                                  \
        reinterpret_cast<void (*)(const int *, void *, void *, void *)>(       \
            wheel_function(SYMBOL));                                           \
    probe(KIND, W, static_cast<std::uint64_t>(active_lanes<W>(valid)),        \
          [&] { wheel(valid, scene, context, rays); });                        \
  }

#define VORN_PROBE_SINGLE(KIND, NAME, SYMBOL)                                   \
  extern "C" void NAME(void *scene, void *context, void *ray) __asm__(SYMBOL); \
  extern "C" VORN_PROBE_EXPORT void NAME(void *scene, void *context,           \
                                         void *ray) {                          \
    static const auto wheel =                                                  \
        reinterpret_cast<void (*)(void *, void *, void *)>(                    \
            wheel_function(SYMBOL));                                           \
    probe(KIND, 1, 1, [&] { wheel(scene, context, ray); });                    \
  }

VORN_PROBE_SINGLE(0, probe_intersect1,
                  "_ZN7mitsuba13rtcIntersect1EPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_9RTCRayHitE")
VORN_PROBE_SINGLE(1, probe_occluded1,
                  "_ZN7mitsuba12rtcOccluded1EPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_6RTCRayE")
VORN_PROBE_PACKET(0, 4, probe_intersect4,
                  "_ZN7mitsuba13rtcIntersect4EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_10RTCRayHit4E")
VORN_PROBE_PACKET(0, 8, probe_intersect8,
                  "_ZN7mitsuba13rtcIntersect8EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_10RTCRayHit8E")
VORN_PROBE_PACKET(0, 16, probe_intersect16,
                  "_ZN7mitsuba14rtcIntersect16EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_11RTCRayHit16E")
VORN_PROBE_PACKET(1, 4, probe_occluded4,
                  "_ZN7mitsuba12rtcOccluded4EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_7RTCRay4E")
VORN_PROBE_PACKET(1, 8, probe_occluded8,
                  "_ZN7mitsuba12rtcOccluded8EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_7RTCRay8E")
VORN_PROBE_PACKET(1, 16, probe_occluded16,
                  "_ZN7mitsuba13rtcOccluded16EPKiPNS_10RTCSceneTyEPNS_"
                  "19RTCIntersectContextEPNS_8RTCRay16E")

namespace {

// One kind's sums over all threads: processor seconds inside its queries
// (estimated from its timed calls, the clock reads' share taken off), rays,
// calls, lanes and clock reads.
struct KindSums {
  double embree_seconds = 0.0;
  std::uint64_t rays = 0;
  std::uint64_t calls = 0;
  std::uint64_t lanes = 0;
  std::uint64_t timed_calls = 0;
};

KindSums kind_sums(int kind) {
  KindSums k;
  double timed_ns = 0.0;
  const int used = std::min(next_slot.load(), kSlots);
  for (int i = 0; i < used; ++i) {
    k.rays += sums[i].rays[kind];
    k.calls += sums[i].calls[kind];
    k.lanes += sums[i].lanes[kind];
    k.timed_calls += sums[i].timed_calls[kind];
    timed_ns += static_cast<double>(sums[i].timed_ns[kind]) -
                read_cost.inside_ns *
                    static_cast<double>(sums[i].timed_calls[kind]);
  }
  k.embree_seconds = k.timed_calls > 0
                         ? std::max(0.0, timed_ns) * 1e-9 *
                               static_cast<double>(k.calls) /
                               static_cast<double>(k.timed_calls)
                         : 0.0;
  return k;
}

} // namespace

// Processor seconds spent inside the queries, rays queried, and processor
// seconds the probe's own clock reads took, so far, summed over all threads
// and both kinds of query.
extern "C" VORN_PROBE_EXPORT void vorn_probe_read(double *embree_seconds,
                                                  std::uint64_t *rays,
                                                  double *probe_seconds) {
  const KindSums closest = kind_sums(0);
  const KindSums occlusion = kind_sums(1);
  *embree_seconds = closest.embree_seconds + occlusion.embree_seconds;
  *rays = closest.rays + occlusion.rays;
  *probe_seconds = read_cost.whole_ns *
                   static_cast<double>(closest.timed_calls +
                                       occlusion.timed_calls) *
                   1e-9;
}

// The same for one kind (0 closest hit, 1 occlusion), with its calls and
// their summed packet widths.
extern "C" VORN_PROBE_EXPORT void
vorn_probe_read_kind(int kind, double *embree_seconds, std::uint64_t *rays,
                     std::uint64_t *calls, std::uint64_t *lanes) {
  const KindSums k = kind_sums(kind == 0 ? 0 : 1);
  *embree_seconds = k.embree_seconds;
  *rays = k.rays;
  *calls = k.calls;
  *lanes = k.lanes;
}
