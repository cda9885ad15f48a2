#pragma once
// The CPU backend is written against the Embree 4 API. Debian 12 packages Embree 3.13; the few calls
// whose signatures differ are bridged here, selected by VORN_EMBREE_MAJOR at configure time.
#if VORN_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

namespace vorn::embree {

// Closest hit of one ray (rayhit.hit.geomID stays RTC_INVALID_GEOMETRY_ID on a miss).
inline void rtc_intersect1(RTCScene scene, RTCRayHit* rayhit) {
#if VORN_EMBREE_MAJOR >= 4
    rtcIntersect1(scene, rayhit);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, rayhit);
#endif
}

// Any hit along one ray: on occlusion ray.tfar becomes -inf.
inline void rtc_occluded1(RTCScene scene, RTCRay* ray) {
#if VORN_EMBREE_MAJOR >= 4
    rtcOccluded1(scene, ray);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, ray);
#endif
}

// Closest hits of a packet of 8 rays (valid[i] = -1 for a ray to trace, 0 for one to skip), marked
// coherent: camera rays of neighbouring samples.
inline void rtc_intersect8_coherent(const int* valid, RTCScene scene, RTCRayHit8* rayhit) {
#if VORN_EMBREE_MAJOR >= 4
    RTCIntersectArguments arguments;
    rtcInitIntersectArguments(&arguments);
    arguments.flags = RTC_RAY_QUERY_FLAG_COHERENT;
    rtcIntersect8(valid, scene, rayhit, &arguments);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    context.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    rtcIntersect8(valid, scene, &context, rayhit);
#endif
}

}  // namespace vorn::embree
