#pragma once
// Shader-binding-table records of the simulator's pipelines, packed on the host from the program
// headers that optixSbtRecordPackHeader writes and the meshes' hit-group data.
#include <array>
#include <cstdint>
#include <vector>

#include "optix/launch_records.h"

namespace vorn::optix {

using SbtHeader = std::array<std::uint8_t, kSbtHeaderBytes>;

// Cosmic background brightness temperature (K), the data of the microwave miss record.
inline constexpr float kCosmicBackgroundKelvin = 2.725f;

RaygenSbtRecord make_raygen_record(const SbtHeader& header);
// Zero data, or for the microwave miss program three background temperatures and a zero word.
MissSbtRecord make_miss_record(const SbtHeader& header, bool microwave_background);

// The main pipeline's hit groups: record 2m (radiance) and 2m + 1 (shadow) carry mesh m's data, so an
// instance's SBT offset of 2 x mesh id selects its mesh. No meshes, no records.
std::vector<HitGroupSbtRecord> make_radiance_shadow_records(const SbtHeader& radiance, const SbtHeader& shadow,
                                                            const std::vector<HitGroupData>& meshes);
// The energy-balance and microwave pipelines' hit groups: one program for both ray types, 2 x max(1, M)
// records; without meshes one pair of header-only records.
std::vector<HitGroupSbtRecord> make_single_program_records(const SbtHeader& header,
                                                           const std::vector<HitGroupData>& meshes);

}  // namespace vorn::optix
