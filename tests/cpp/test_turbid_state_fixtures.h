#pragma once
// A domain store holding one unit-cube domain whose samples sit on a regular grid, and state data for it.
#include <cstdint>

#include "test_turbid_fixtures.h"
#include "turbid/domain_store.h"
#include "turbid/turbid_state.h"

namespace turbid_state_test {

namespace tb = vorn::turbid;
using turbid_test::message_of;

// Sample j of an owner sits at the centre of cell j of a side x side x side grid over the owner's box,
// x fastest, with an upward normal; the budget must be side^3.
template <int side>
tb::TurbidSampleSet grid_sampler(const tb::TurbidDomainDescriptor& d) {
    tb::TurbidSampleSet set = turbid_test::fake_sampler(d);
    std::uint64_t o = 0;
    for (std::size_t s = 0; s < set.samples.size(); ++s) {
        while (set.owner_offsets[o + 1] <= s) ++o;
        const std::uint64_t j = s - set.owner_offsets[o];
        const auto& c = d.components.data[o];
        const std::uint64_t cell[3] = {j % side, (j / side) % side, j / (side * side)};
        for (int a = 0; a < 3; ++a) {
            const float t = (static_cast<float>(cell[a]) + 0.5f) / side;
            set.samples[s].position[a] = c.bounds_min[a] + t * (c.bounds_max[a] - c.bounds_min[a]);
        }
    }
    return set;
}

struct CubeScene {
    turbid_test::Domain domain = turbid_test::cube_domain();
    tb::TurbidDomainStore store;
    std::uint64_t domain_id = 0;

    // budget samples per owner on a side^3 grid.
    explicit CubeScene(std::uint32_t budget = 512, bool two_owners = false) {
        if (two_owners) domain = turbid_test::two_cube_domain();
        domain.scalars.sampling_config = tb::TurbidSamplingConfig(0, budget, 0);
        const tb::TurbidSampler sampler = budget == 512 ? tb::TurbidSampler(grid_sampler<8>)
                                          : budget == 8 ? tb::TurbidSampler(grid_sampler<2>)
                                                        : tb::TurbidSampler(turbid_test::fake_sampler);
        domain_id = store.build_domain(domain.descriptor(), sampler).domain_id;
        store.synthesize_scene_relations();
    }
    tb::TurbidDomain& entry() { return store.domain_by_id(domain_id); }
    std::size_t n() { return entry().samples.samples.size(); }
};

// Uniform state: every sample p_sun p, sunlit/shaded temperature ts/th, other columns 0, converged 1.
inline tb::TurbidStateData uniform_state(std::size_t n, float p, float ts, float th) {
    tb::TurbidStateData data;
    data.p_sun.assign(n, p);
    data.sunlit = tb::TurbidStateTable(n);
    data.shaded = tb::TurbidStateTable(n);
    data.sunlit.column(tb::TurbidStateField::temperature).assign(n, ts);
    data.shaded.column(tb::TurbidStateField::temperature).assign(n, th);
    return data;
}

}  // namespace turbid_state_test
