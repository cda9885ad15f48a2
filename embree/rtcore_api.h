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

}  // namespace vorn::embree
