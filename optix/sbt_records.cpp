/*
 * Builds shader-binding-table records in host memory by zeroing a record, copying in the packed
 * program header and then adding its data, if it has some. The hit-group builders emit two
 * consecutive records per mesh, in mesh order, which is the layout that an instance offset of
 * twice the mesh id relies on.
 */
#include "optix/sbt_records.h"

#include <algorithm>
#include <cstring>

namespace vorn::optix {

namespace {

HitGroupSbtRecord hit_group_record(const SbtHeader& header, const HitGroupData* data) {
    HitGroupSbtRecord record;
    // Clears padding and data together, so it must come before the header copy. With a null data
    // pointer the data part stays zero.
    std::memset(&record, 0, sizeof(record));
    std::memcpy(record.header, header.data(), kSbtHeaderBytes);
    if (data != nullptr) record.data = *data;
    return record;
}

}  // namespace

RaygenSbtRecord make_raygen_record(const SbtHeader& header) {
    RaygenSbtRecord record;
    std::memset(&record, 0, sizeof(record));
    std::memcpy(record.header, header.data(), kSbtHeaderBytes);
    return record;
}

MissSbtRecord make_miss_record(const SbtHeader& header, bool microwave_background) {
    MissSbtRecord record;
    std::memset(&record, 0, sizeof(record));
    std::memcpy(record.header, header.data(), kSbtHeaderBytes);
    if (microwave_background) {
        record.data[0] = kCosmicBackgroundKelvin;
        record.data[1] = kCosmicBackgroundKelvin;
        record.data[2] = kCosmicBackgroundKelvin;
    }
    return record;
}

std::vector<HitGroupSbtRecord> make_radiance_shadow_records(const SbtHeader& radiance, const SbtHeader& shadow,
                                                            const std::vector<HitGroupData>& meshes) {
    std::vector<HitGroupSbtRecord> records;
    records.reserve(2 * meshes.size());
    for (const HitGroupData& mesh : meshes) {
        records.push_back(hit_group_record(radiance, &mesh));
        records.push_back(hit_group_record(shadow, &mesh));
    }
    return records;
}

std::vector<HitGroupSbtRecord> make_single_program_records(const SbtHeader& header,
                                                           const std::vector<HitGroupData>& meshes) {
    // Keeps at least one pair, so the table is not empty for a scene without meshes: 0 meshes give
    // 2 records with zero data, 3 meshes give 6.
    const std::size_t pairs = std::max<std::size_t>(1, meshes.size());
    std::vector<HitGroupSbtRecord> records;
    records.reserve(2 * pairs);
    for (std::size_t m = 0; m < pairs; ++m) {
        const HitGroupData* data = m < meshes.size() ? &meshes[m] : nullptr;
        records.push_back(hit_group_record(header, data));
        records.push_back(hit_group_record(header, data));
    }
    return records;
}

}  // namespace vorn::optix
