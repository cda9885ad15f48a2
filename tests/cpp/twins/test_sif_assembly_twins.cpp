// GLSL twins of core/sif_assembly.h (SIF process finalisation and source assembly) against their C++
// functions.
#include "twin_fixture.h"
#include "core/sif_assembly.h"

// The C++ side builds a one-element scene from each row and gives accumulate_sif_element a sink
// that logs each add instead of performing it. The logs are compared, so a changed order or an
// extra add fails even where the final sums would agree.
TEST_F(GlslTwins, SifElementBinAndAccumulation) {
    // Element 0 of two instances' grids, inside, on the faces, past the box and with a zero normal: its
    // cell and bin, then the counts and sums it adds, in the order it adds them, bit for bit.
    std::vector<Row> inputs;
    std::mt19937 gen(59);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 40; ++c) {
        const Vec3 lo{-1.0f, -2.0f, 0.0f};
        const Vec3 hi{1.0f, 2.0f, 3.0f};
        Vec3 p{lo.x + (hi.x - lo.x) * u(gen), lo.y + (hi.y - lo.y) * u(gen), lo.z + (hi.z - lo.z) * u(gen)};
        // Cases 1, 11, 21 and 31 sit exactly on the upper x face. The next line puts cases 2, 12,
        // 22 and 32 at y = -2.5, half a unit below the box.
        if (c % 10 == 1) p.x = hi.x;
        if (c % 10 == 2) p.y = lo.y - 0.5f;
        Vec3 normal = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f);
        if (c % 10 == 3) normal = Vec3{0.0f, 0.0f, 0.0f};
        const std::int32_t nx = 1 + c % 3;
        const std::int32_t ny = 2;
        const std::int32_t nz = 1 + c % 2;
        Words w;
        // The cell stride is one more than the cell count in odd cases, so stride and count can't
        // be swapped unnoticed: c = 5 gives 3 x 2 x 2 = 12 cells and a stride of 13.
        w.v(p).v(normal).i(c % 2).i(nx).i(ny).i(nz).v(lo).v(hi).i(2 + c % 2).i(3).i(nx * ny * nz + c % 2);
        w.f(u(gen)).f(0.5f * u(gen)).i(2);
        inputs.push_back(w.row);
    }
    // The reads must follow the order in which the row was written. Braced lists are evaluated
    // left to right, which is what makes several in.i() calls in one initialiser well ordered.
    const auto cpu = [](Reader in) {
        const Vec3 p = in.v();
        const Vec3 normal = in.v();
        const std::int32_t k = in.i();
        const std::int32_t dims[3] = {in.i(), in.i(), in.i()};
        const Vec3 lo = in.v();
        const Vec3 hi = in.v();
        // Fields not set below stay zero or null. The pointers refer to locals of this call, so r
        // must not outlive it.
        core::SifAssemblyArrays r{};
        r.theta_bins = in.i();
        r.phi_bins = in.i();
        r.cell_stride = in.i();
        r.orientation_bins = r.theta_bins * r.phi_bins;
        const float source = in.f();
        const float direct = in.f();
        r.n_instances = in.i();
        r.n_elements = 1;
        r.n_bands = 1;
        // both instances share the record's grid and box
        const float positions[3] = {p.x, p.y, p.z};
        const float normals[3] = {normal.x, normal.y, normal.z};
        const std::int32_t grid[6] = {dims[0], dims[1], dims[2], dims[0], dims[1], dims[2]};
        const float lows[6] = {lo.x, lo.y, lo.z, lo.x, lo.y, lo.z};
        const float highs[6] = {hi.x, hi.y, hi.z, hi.x, hi.y, hi.z};
        r.positions = positions;
        r.normals = normals;
        r.instance_ids = &k;
        r.grid_dims = grid;
        r.source = &source;
        r.direct_source = &direct;
        r.bounds_min = lows;
        r.bounds_max = highs;
        const core::SifElementBin e = core::sif_element_bin(r, 0);
        Words w;
        w.i(static_cast<std::int32_t>(e.cell)).i(e.bin);
        // Without a cell there is nothing to add, so the row ends after cell and bin.
        if (e.cell < 0) return w.row;
        // the tables as offsets from null, named as the twin names them
        float* tables[6] = {};
        std::uint32_t* counts[4] = {};
        // Each table gets a 256-entry slice of one allocation. The largest case, two instances of
        // 13 cells by 9 bins, needs 234 entries; bigger grids or more bins in the inputs need
        // bigger slices here and in Add.
        std::vector<float> storage(6 * 256);
        std::vector<std::uint32_t> count_storage(4 * 256);
        for (int t = 0; t < 6; ++t) tables[t] = storage.data() + 256 * t;
        for (int t = 0; t < 4; ++t) counts[t] = count_storage.data() + 256 * t;
        const core::SifAssemblySums<float> all{tables[0], tables[1], tables[2], tables[3], tables[4], tables[5],
                                               counts[0], counts[1], counts[2], counts[3]};
        // Turns the address of an entry back into a table number and an index, which can be
        // compared with the device's. The slices don't overlap, so an address matches one table at
        // most, and comparing the pointers is well defined because they share one allocation.
        struct Add {
            Words* w;
            float** tables;
            std::uint32_t** counts;
            void value(float* entry, float v) const {
                for (int t = 0; t < 6; ++t) {
                    if (entry >= tables[t] && entry < tables[t] + 256) w->i(t).i(static_cast<std::int32_t>(entry - tables[t])).f(v);
                }
            }
            // Count tables are numbered 6 to 9, after the six sums. Only the entry is logged, as a
            // count add carries no amount.
            void count(std::uint32_t* entry) const {
                for (int t = 0; t < 4; ++t) {
                    if (entry >= counts[t] && entry < counts[t] + 256) w->i(6 + t).i(static_cast<std::int32_t>(entry - counts[t]));
                }
            }
        } add{&w, tables, counts};
        core::accumulate_sif_element(r, core::sif_instance_sums(all, r, k), e, 0, add);
        return w.row;
    };
    // 28 words hold the cell and bin, then one add to each table: 6 sums of 3 words and 4 counts
    // of 2 words. An element that added more would need a longer row.
    check(TWIN_SIF_ELEMENT, inputs, cpu, std::string(28, 'x'), {0, 0});
}

TEST_F(GlslTwins, SifMeans) {
    // Means of one instance with one band, two cells and two bins: an entry with elements, one filled
    // from the instance mean and one from no samples at all, and joint entries from their own means or
    // from the departures of their cell and bin (cut at 0).
    std::vector<Row> inputs;
    std::mt19937 gen(61);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 48; ++c) {
        Words w;
        // The entry index cycles through 0 to 3, and the flag switches every four cases between a
        // plain entry and a joint one.
        w.i(c % 4).i(c / 4 % 2);
        // Values 8 to 11 are the spatial and orientation means. Every fifth case draws them up to
        // 3 instead of 1, so that they can lie far from the instance's.
        for (int k = 0; k < 14; ++k) w.f(c % 5 == 4 && k >= 8 && k < 12 ? 3.0f * u(gen) : u(gen));
        // Every third case empties the count of the very entry under test, k == j. Together with
        // the zero instance count below, c = 0 has no samples at all for a plain entry and c = 21
        // has none for a joint one.
        for (int k = 0; k < 4; ++k) w.u(c % 3 == 0 && k == c % 4 ? 0u : static_cast<std::uint32_t>(gen() % 3));
        w.u(c % 7 == 0 ? 0u : 1u + static_cast<std::uint32_t>(gen() % 5));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        const std::int32_t j = in.i();
        const bool joint_entry = in.i() == 1;
        float joint_sums[4], direct_joint_sums[4], spatial[2], orientation[2], total, direct_total;
        for (float& v : joint_sums) v = in.f();
        for (float& v : direct_joint_sums) v = in.f();
        for (float& v : spatial) v = in.f();
        for (float& v : orientation) v = in.f();
        total = in.f();
        direct_total = in.f();
        std::uint32_t joint_counts[4];
        for (std::uint32_t& v : joint_counts) v = in.u();
        const std::uint32_t instance_count = in.u();
        float joint[4] = {};
        float direct_joint[4] = {};
        Words w;
        // A plain entry uses only the joint sums, the total and the counts. The other values were
        // still read, because the counts come after them in the row.
        if (!joint_entry) {
            core::finalize_sif_entry(j, 4, 1, joint_sums, joint, &total, joint_counts, &instance_count);
            w.i(12).i(j).f(joint[j]);
            return w.row;
        }
        core::SifAssemblyArrays r{};
        r.n_instances = 1;
        r.n_bands = 1;
        r.cell_stride = 2;
        r.theta_bins = 1;
        r.phi_bins = 2;
        r.orientation_bins = 2;
        core::finalize_sif_joint_entry(r, j, joint_sums, direct_joint_sums, joint, direct_joint, spatial, orientation,
                                       &total, &direct_total, joint_counts, &instance_count);
        w.i(12).i(j).f(joint[j]).i(13).i(j).f(direct_joint[j]);
        return w.row;
    };
    // Plain entries fill the first three words and joint ones all six, the second three being the
    // direct part. The tolerance is zero for the floats too.
    check(TWIN_SIF_MEANS, inputs, cpu, "xxfxxf", {0, 0});
}

TEST_F(GlslTwins, SifFinalizeElement) {
    // Each element's yield (its own, its material's, none) and its absorbed radiation in the selected bands.
    std::vector<Row> inputs;
    std::mt19937 gen(67);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 24; ++c) {
        Words w;
        // The material ids are crossed, element 0 using material 1 and element 1 material 0, so a
        // mix-up of element and material index shows. In c = 8, element 0 has material -1 and no
        // yield of its own, which is the case with none.
        w.i(c % 2).i(3).i(c % 3).i(c / 3 % 2).i(c % 4 == 0 ? -1 : 1).i(c % 5 == 0 ? -1 : 0).f(u(gen)).f(u(gen));
        // The number selected is c % 3, so the second index is used only when it is 2: c = 2
        // selects band 2 twice, and both slots must be filled. With c % 3 == 0 nothing is
        // selected.
        w.i(2).i(c % 3).f(u(gen)).f(u(gen));
        for (int k = 0; k < 12; ++k) w.f(u(gen));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        const std::int32_t i = in.i();
        core::SifFinalizeArrays a{};
        a.n_bands = in.i();
        a.n_selected = in.i();
        a.has_element_phi_f = in.i();
        std::int32_t material_ids[2] = {in.i(), in.i()};
        const float material_phi[2] = {in.f(), in.f()};
        const std::int32_t selected[2] = {in.i(), in.i()};
        const float element_phi[2] = {in.f(), in.f()};
        float top[6], bottom[6];
        for (float& v : top) v = in.f();
        for (float& v : bottom) v = in.f();
        // The outputs start at zero, so an entry that is not written reads as 0. Four slots hold
        // two elements with at most two selected bands.
        float phi[2] = {};
        float selected_top[4] = {};
        float selected_bottom[4] = {};
        a.absorbed_top = top;
        a.absorbed_bottom = bottom;
        a.material_ids = material_ids;
        a.material_phi_f = material_phi;
        a.selected_band_indices = selected;
        a.element_phi_f = element_phi;
        a.phi_f = phi;
        a.selected_top = selected_top;
        a.selected_bottom = selected_bottom;
        core::finalize_sif_element(a, i);
        Words w;
        w.f(phi[i]);
        for (std::int32_t j = 0; j < a.n_selected; ++j) {
            // The selected tables are packed by n_selected, not n_bands: element 1 with two
            // selected bands owns slots 2 and 3. Logging k checks the position as well as the
            // values.
            const std::int32_t k = i * a.n_selected + j;
            w.i(k).f(selected_top[k]).f(selected_bottom[k]);
        }
        return w.row;
    };
    // Seven words are the yield plus index, top and bottom for up to two selected bands.
    check(TWIN_SIF_FINALIZE_ELEMENT, inputs, cpu, "xxxxxxx", {0, 0});
}
