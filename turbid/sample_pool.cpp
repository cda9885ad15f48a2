/*
 * Checks that a set of leaf-area samples is a well-formed population, first on its own and then
 * against the domain it is meant for. A pool is a view made by TurbidSamplePool::of; validate
 * tests revisions, sizes, owners, offsets and each sample, and validate_against_domain runs that
 * before comparing with the descriptor. Samples are grouped by owner, and the offsets mark where
 * each group begins and ends. The checks in this code report the first problem as
 * std::invalid_argument and change nothing.
 */
#include "turbid/sample_pool.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "module/buffer_checks.h"
#include "module/process_contracts.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// An empty vector may return a non-null data(), so the explicit test gives all empty spans the
// same form: a null pointer and count 0.
template <class T>
TurbidSpan<T> span_of(const std::vector<T>& v) {
    return {v.empty() ? nullptr : v.data(), v.size()};
}

}  // namespace

// Copies the revisions and the config but only points at the three vectors, so the set must
// outlive the pool and its vectors must not be resized meanwhile. The contract revision and point
// kind keep their defaults, 1 and 0, which validate requires.
TurbidSamplePool TurbidSamplePool::of(const TurbidSampleSet& set) {
    TurbidSamplePool pool;
    pool.domain_revision = set.domain_revision;
    pool.geometry_revision = set.geometry_revision;
    pool.sampling_revision = set.sampling_revision;
    pool.config = set.config;
    pool.samples = span_of(set.samples);
    pool.owners = span_of(set.owners);
    pool.owner_offsets = span_of(set.owner_offsets);
    return pool;
}

// Owners must differ both in their instance and component pair and in their medium id. Given as
// (instance, component, medium), (1, 1, 10) and (1, 2, 11) can stand together, but (2, 1, 10)
// after them fails because medium 10 is taken. Each owner is compared with all before it, so the
// cost grows with the square of the count.
void validate_sample_owners(const TurbidSampleOwner* owners, std::uint64_t count) {
    if (count == 0) fail("Turbid sample owners cannot be empty");
    require_device_index(count, "Turbid sample owner");
    if (owners == nullptr) fail("sample owners buffer length mismatch");
    for (std::uint64_t i = 0; i < count; ++i) {
        const TurbidSampleOwner& o = owners[i];
        if (o.instance_id == no_id || o.component_id == no_id || o.medium_id == no_id) {
            fail("Turbid sample owner stable identifiers are missing");
        }
        for (std::uint64_t j = 0; j < i; ++j) {
            if (owners[j].instance_id == o.instance_id && owners[j].component_id == o.component_id) {
                fail("duplicate Turbid sample owner");
            }
            if (owners[j].medium_id == o.medium_id) fail("duplicate Turbid sample owner medium id");
        }
    }
}

// Counts and pointers are checked before the loops read through them, so the order matters. With 2
// owners and a budget of 512, the pool needs 1024 samples and 3 offsets: 0, 512, 1024.
void TurbidSamplePool::validate() const {
    if (contract_revision != 1) fail("incompatible Turbid contract revision");
    if (point_kind != 0) fail("Turbid samples must be scientific leaf-area integration points");
    if (domain_revision == 0) fail("domain revision must be non-zero");
    if (geometry_revision == 0) fail("geometry revision must be non-zero");
    if (sampling_revision == 0) fail("sampling revision must be non-zero");
    validate_sampling_config(config);
    if (owners.count == 0 || samples.count == 0) fail("Turbid sample pool must contain owners and accepted samples");
    const std::uint64_t expected = checked_extent_product({owners.count, config.sample_budget}, "Turbid accepted samples");
    require_device_index(expected, "Turbid accepted samples");
    if (samples.count != expected) fail("Turbid sample count must equal the accepted budget per owner");
    if (samples.data == nullptr) fail("samples buffer length mismatch");
    validate_sample_owners(owners.data, owners.count);
    // One offset more than there are owners, so that the last owner also has an end at index o +
    // 1.
    const std::uint64_t offsets_length = checked_increment(owners.count, "sample owner offsets");
    validate_offsets(owner_offsets.data, owner_offsets.count, offsets_length, samples.count, "sample owner");

    std::unordered_set<std::uint64_t> seen;
    seen.reserve(samples.count);
    for (std::uint64_t o = 0; o < owners.count; ++o) {
        const std::uint64_t begin = owner_offsets.data[o];
        const std::uint64_t end = owner_offsets.data[o + 1];
        if (end - begin != config.sample_budget) fail("each Turbid owner must contain its accepted sample budget");
        const TurbidSampleOwner& owner = owners.data[o];
        for (std::uint64_t s = begin; s < end; ++s) {
            const TurbidLeafAreaSample& sample = samples.data[s];
            // The set spans the whole pool, so an id may not return under another owner either;
            // insert reports false for an id already seen.
            if (sample.sample_id == no_id || !seen.insert(sample.sample_id).second) {
                fail("duplicate or missing stable sample id");
            }
            if (sample.instance_id != owner.instance_id || sample.component_id != owner.component_id ||
                sample.medium_id != owner.medium_id) {
                fail("Turbid sample does not match its stable owner");
            }
            for (int k = 0; k < 3; ++k) {
                require_finite(&sample.position[k], 1, "sample position");
                require_finite(&sample.normal[k], 1, "sample normal");
            }
            require_finite(&sample.weight, 1, "sample leaf-area weight");
            if (!(sample.weight > 0)) fail("sample leaf-area weight must be positive");
            const float length2 = sample.normal[0] * sample.normal[0] + sample.normal[1] * sample.normal[1] +
                                  sample.normal[2] * sample.normal[2];
            // Works on the squared length, which needs no root. A normal of (0.6, 0.8, 0) gives 1
            // and passes; a length of 1.001 gives about 1.002 and fails. The finite checks above
            // must stay, because a NaN compares false here and would get through.
            if (std::abs(length2 - 1.0f) > 1e-4f) fail("sample leaf normal must be normalized");
        }
    }
}

// Both sides are validated alone first, so the loops can index them. Owner o is compared with
// component o by position, so the same owners in another order are refused.
void TurbidSamplePool::validate_against_domain(const TurbidDomainDescriptor& d) const {
    validate_domain_descriptor(d);
    validate();
    if (domain_revision != d.domain_revision) fail("domain revision mismatch");
    if (geometry_revision != d.geometry_revision) fail("geometry revision mismatch");
    if (owners.count != d.components.count) fail("Turbid sample owners must match domain components");
    for (std::uint64_t o = 0; o < owners.count; ++o) {
        const TurbidSampleOwner& owner = owners.data[o];
        const TurbidComponent& c = d.components.data[o];
        if (owner.instance_id != c.instance_id || owner.component_id != c.component_id ||
            owner.medium_id != c.medium_id) {
            fail("Turbid sample owner is incompatible with domain descriptor");
        }
        // The instance, component and medium ids of each sample were already matched to its owner
        // in validate, which leaves the four property ids to compare.
        for (std::uint64_t s = owner_offsets.data[o]; s < owner_offsets.data[o + 1]; ++s) {
            for (int k = 0; k < 4; ++k) {
                if (samples.data[s].property_ids[k] != c.property_ids[k]) {
                    fail("Turbid sample property ids do not match domain component");
                }
            }
        }
    }
}

}  // namespace vorn::turbid
