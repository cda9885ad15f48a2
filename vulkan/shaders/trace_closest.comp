#version 460
// Closest hit of one ray per invocation against the scene's top-level structure. The host finishes
// every hit (position, normals and facing, material, global primitive id) from the compact record
// written here, with the CPU scene's set_hit_normals.
#extension GL_EXT_ray_query : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;

// 32 bytes: the leading part of the host's TraceRay.
struct DeviceRay {
    vec3 origin;
    float t_min;
    vec3 direction;
    float t_max;
};

// 32 bytes, read by the host field by field.
struct DeviceHit {
    float t;
    int instance_index;   // custom index of the top-level instance = the scene's instance index
    int primitive_index;  // triangle within its mesh
    uint hit;
    float u;              // weight of the triangle's second vertex
    float v;              // weight of the third vertex
    uint unused0;
    uint unused1;
};

layout(std430, set = 0, binding = 1) readonly buffer Rays { DeviceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer Hits { DeviceHit hits[]; };

layout(push_constant) uniform TracePush { uint ray_count; } push;

const float FLT_MAX_VALUE = 3.4028234663852886e38;

void main() {
    const uint index = gl_GlobalInvocationID.x;
    if (index >= push.ray_count) return;
    const DeviceRay ray = rays[index];

    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, ray.origin, ray.t_min, ray.direction, ray.t_max);
    while (rayQueryProceedEXT(query)) {
    }

    DeviceHit result;
    result.unused0 = 0u;
    result.unused1 = 0u;
    if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
        result.t = rayQueryGetIntersectionTEXT(query, true);
        result.instance_index = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
        result.primitive_index = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        result.hit = 1u;
        const vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
        result.u = barycentrics.x;
        result.v = barycentrics.y;
    } else {
        result.t = FLT_MAX_VALUE;
        result.instance_index = -1;
        result.primitive_index = -1;
        result.hit = 0u;
        result.u = 0.0;
        result.v = 0.0;
    }
    hits[index] = result;
}
