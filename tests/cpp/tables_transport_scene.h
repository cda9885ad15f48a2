#pragma once
// The members of a TransportScene (core/transport_steps.h) that only read the scene tables, for the ray
// queries of analytic test scenes, which add their own closest hits.
#include <cstdint>

#include "core/scene_tables.h"

namespace vorn_test {

class TablesTransportScene {
public:
    explicit TablesTransportScene(const vorn::core::SceneTables& tables) : tables_(tables) {}

    std::int32_t boundary_medium(std::int32_t material_id) const {
        return vorn::core::boundary_medium(tables_, material_id);
    }
    std::int32_t medium_orientation(std::int32_t medium) const { return tables_.media[medium].orientation; }
    const vorn::backend::OpticalTurbidMedium* media() const { return tables_.media; }
    std::int32_t media_count() const { return tables_.media_count; }
    const vorn::backend::RepetitiveConfig& tiling() const { return tables_.tiling; }

protected:
    const vorn::core::SceneTables& tables_;
};

}  // namespace vorn_test
