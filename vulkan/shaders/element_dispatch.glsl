// The linear index of an invocation of an element-wise program: workgroups of 128 invocations,
// dispatched as (x, y, 1) with x at most the device's per-dimension limit, so that any count of
// elements a storage buffer can hold is reachable.
#ifndef VORN_ELEMENT_DISPATCH_GLSL
#define VORN_ELEMENT_DISPATCH_GLSL

uint element_index() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
}

#endif
