#pragma once
// Runs of bindings that several programs declare one after another, in one order, for the same records:
// each program's list (vulkan/*_bindings.h, resident/*_bindings.h) takes the run from here, so the
// programs cannot come to order the shared rows differently.

// The photosynthesis model's leaf parameters, one row each (physiology, photosynthesis process and the
// joint thermo-physiology programs).
#define VORN_LEAF_PARAMETER_BINDINGS \
    "Vcmax25", "Jmax25", "Rd25", "BallBerrySlope", "BallBerryIntercept", "QuantumYield"

// The sampled turbid elements the leaf tracer writes and the radiation assembly reads.
#define VORN_TURBID_ELEMENT_BINDINGS \
    "Positions", "Normals", "MediumIds", "InstanceIds", "ActiveOffsets", "ActiveMediumIds", "ActiveInstanceIds"

// The scene's records the tracers read (core/scene_records.h): vertices, normals, triangles, mesh ranges,
// instances and their placements (the backward-optical and LiDAR programs).
#define VORN_SCENE_RECORD_BINDINGS "Vertices", "Normals", "Triangles", "Meshes", "Instances", "Placements"
