// Leaf-area-weighted reductions of TurbidStates: per-owner aggregates, the weighted self test and the
// extraction of raw sample values.
#include <cmath>
#include <stdexcept>

#include "turbid/turbid_moments.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// The span borrows the vector's memory, so the vector must outlive it and keep its size. An empty
// vector yields a null pointer with count 0.
template <class T>
TurbidSpan<T> span_of(const std::vector<T>& v) {
    return {v.empty() ? nullptr : v.data(), v.size()};
}

// Only the weights have to be positive; a negative value in x passes as long as it is finite.
void validate_weighted_input(const std::vector<float>& x, const std::vector<float>& w) {
    if (x.empty() || x.size() != w.size()) fail("weighted Turbid reduction requires equally-sized values/weights");
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(w[i]) || !(w[i] > 0)) {
            fail("weighted Turbid reduction input must be finite and positive");
        }
    }
    double total = 0;
    for (float v : w) total += v;
    if (!(total > 0)) fail("weighted Turbid reduction area is zero");
}

// Device-resident states keep no host values: reading their empty columns would be garbage.
void require_host_state(const TurbidState& state) {
    if (state.device_resident) {
        fail("device-resident TurbidState has no host values to reduce. No fallback was performed.");
    }
}

}  // namespace

// Normalises the weights by their sum and accumulates mean and second moment in double. For x =
// {1, 3} and w = {1, 3} the shares are 0.25 and 0.75, so the mean is 2.5 and the second moment 7.
TurbidMoments weighted_reduction(const std::vector<float>& x, const std::vector<float>& w) {
    validate_weighted_input(x, w);
    double total = 0;
    for (float v : w) total += v;
    TurbidMoments m;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double omega = static_cast<double>(w[i]) / total;
        const double v = x[i];
        m.mean += omega * v;
        m.second_moment += omega * v * v;
    }
    // The input has no split into sunlit and shaded leaves, so both class means equal the overall
    // mean.
    m.sunlit_mean = m.shaded_mean = m.mean;
    m.variance = turbid_variance(m.second_moment, m.mean);
    return m;
}

// Lays the samples out as 30 columns of n floats, with sample i of column c at c * n + i. For n =
// 4 the weight of sample 1 lands at 29 * 4 + 1 = 117. Columns 7 and 21 receive the same value, and
// columns not written below stay 0.
std::vector<float> pack_weighted_reduction_samples(const std::vector<float>& x, const std::vector<float>& w) {
    validate_weighted_input(x, w);
    const std::size_t n = x.size();
    std::vector<float> packed(30 * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        packed[i] = 0.5f;
        packed[7 * n + i] = x[i];
        packed[21 * n + i] = x[i];
        packed[29 * n + i] = w[i];
    }
    return packed;
}

// Returns nothing and keeps nothing: it builds one group per domain owner from local arrays and
// passes them to validate_against_state, so callers use it for the checks alone.
void TurbidState::build_default_groups(const TurbidDomain& domain) const {
    require_host_state(*this);
    const TurbidSampleSet& set = domain.samples;
    const std::size_t n = sample_ids.size();
    // The state stores one column per field but the view takes one row per sample, hence this
    // transposition. at() throws if a column is shorter than sample_ids.
    std::vector<TurbidLeafState> sunlit_rows(n), shaded_rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
            sunlit_rows[i].values[f] = sunlit.columns[f].at(i);
            shaded_rows[i].values[f] = shaded.columns[f].at(i);
        }
        sunlit_rows[i].converged = sunlit.converged.at(i);
        shaded_rows[i].converged = shaded.converged.at(i);
    }
    // The view's spans point into the local rows and the state's own vectors, so these must stay
    // unchanged until the validation at the end.
    TurbidStateView view;
    view.token = token;
    view.sample_ids = span_of(sample_ids);
    view.p_sun = span_of(p_sun);
    view.sunlit = span_of(sunlit_rows);
    view.shaded = span_of(shaded_rows);

    std::vector<TurbidAggregationGroupIdentity> identities;
    for (const TurbidSampleOwner& o : set.owners) identities.push_back({o.instance_id, o.component_id});
    // Samples are already stored owner by owner, so the index list is simply 0 to n - 1 and the
    // owner offsets double as group offsets.
    std::vector<std::uint32_t> indices(n);
    for (std::size_t i = 0; i < n; ++i) indices[i] = static_cast<std::uint32_t>(i);
    std::vector<float> weights(set.samples.size());
    // Written as o + 1 < size() because size() - 1 would wrap for an empty offset list.
    for (std::size_t o = 0; o + 1 < set.owner_offsets.size(); ++o) {
        double total = 0;
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) total += set.samples[s].weight;
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
            // Weights are shares within one owner: 2 and 6 become 0.25 and 0.75.
            weights[s] = static_cast<float>(static_cast<double>(set.samples[s].weight) / total);
        }
    }
    TurbidAggregationGroups groups;
    groups.token = token;
    groups.sampling_revision = token.sampling_revision;
    groups.source_sample_count = n;
    groups.groups = span_of(identities);
    groups.group_offsets = span_of(set.owner_offsets);
    groups.sample_indices = span_of(indices);
    groups.weights = span_of(weights);
    groups.validate_against_state(view, TurbidSamplePool::of(set), domain.definition.descriptor);
}

// Gives one aggregate per owner in domain order, with the fields in the order requested; a field
// listed twice is reported twice.
std::vector<TurbidGroupAggregate> TurbidStateStore::aggregate(const TurbidStateToken& token,
                                                              const TurbidDomainStore& domains,
                                                              const std::vector<TurbidStateField>& fields) const {
    if (fields.empty()) fail("Turbid aggregation fields cannot be empty");
    const TurbidState& state = resolve(token, domains);
    const TurbidDomain& domain = domains.domain_by_id(state.domain_id);
    // Runs before the loops below because it rejects device-resident states and short columns,
    // which the unchecked indexing there would read out of bounds.
    state.build_default_groups(domain);
    const TurbidSampleSet& set = domain.samples;
    std::vector<TurbidGroupAggregate> result;
    result.reserve(set.owners.size());
    for (std::size_t o = 0; o < set.owners.size(); ++o) {
        TurbidGroupAggregate g;
        g.instance_id = set.owners[o].instance_id;
        g.component_id = set.owners[o].component_id;
        const std::uint64_t begin = set.owner_offsets[o];
        const std::uint64_t end = set.owner_offsets[o + 1];
        double area = 0;
        for (std::uint64_t k = begin; k < end; ++k) {
            area += set.samples[k].weight;
            // A sample counts as converged only when its sunlit and its shaded leaf both did.
            if (state.sunlit.converged[k] != 0 && state.shaded.converged[k] != 0) ++g.converged;
        }
        g.leaf_area = area;
        g.support = end - begin;
        // A second pass, since the shares need the owner's complete area.
        for (std::uint64_t k = begin; k < end; ++k) {
            g.p_sun += static_cast<double>(set.samples[k].weight) / area * state.p_sun[k];
        }
        for (TurbidStateField f : fields) {
            const std::vector<float>& a = state.sunlit.column(f);
            const std::vector<float>& b = state.shaded.column(f);
            // Fresh sums for each field, so nothing carries over from the previous one. Each
            // sample enters with its area share, its sunlit probability and its value for both
            // leaf classes.
            TurbidMomentSums sums;
            for (std::uint64_t k = begin; k < end; ++k) {
                add_turbid_moment_sample(sums, static_cast<double>(set.samples[k].weight) / area, state.p_sun[k], a[k],
                                         b[k]);
            }
            TurbidMoments m;
            m.mean = sums.mean;
            m.sunlit_mean = turbid_sunlit_mean(sums);
            m.shaded_mean = turbid_shaded_mean(sums);
            m.second_moment = sums.second_moment;
            m.variance = turbid_variance(m.second_moment, m.mean);
            g.fields.push_back({f, m});
        }
        result.push_back(std::move(g));
    }
    return result;
}

// Copies raw values without weighting. Output follows the order of indices and keeps duplicates;
// an index past the end throws std::out_of_range, and an empty field list still returns p_sun.
TurbidSampleValues TurbidState::gather_sample_values(const std::vector<std::uint64_t>& indices,
                                                     const std::vector<TurbidStateField>& fields) const {
    require_host_state(*this);
    const auto at = [](const std::vector<float>& column, std::uint64_t i) {
        if (i >= column.size()) throw std::out_of_range("invalid vector subscript");
        return column[i];
    };
    TurbidSampleValues values;
    for (std::uint64_t i : indices) values.p_sun.push_back(at(p_sun, i));
    for (TurbidStateField f : fields) {
        TurbidSampleFieldValues entry;
        entry.field = f;
        // Position j in sunlit, shaded and p_sun refers to the same sample, indices[j].
        for (std::uint64_t i : indices) {
            entry.sunlit.push_back(at(sunlit.column(f), i));
            entry.shaded.push_back(at(shaded.column(f), i));
        }
        values.fields.push_back(std::move(entry));
    }
    return values;
}

}  // namespace vorn::turbid
