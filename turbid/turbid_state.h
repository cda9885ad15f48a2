#pragma once
// TurbidState: the published per-sample state of one Turbid domain (sunlit probability and fourteen
// fields for the sunlit and the shaded leaf side), its token, its contract views and its store.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/domain.h"
#include "turbid/domain_store.h"
#include "turbid/sample_pool.h"

namespace vorn::turbid {

enum class TurbidWorkflowStage : std::uint8_t { generic = 0, radiation = 1, static_physiology = 2, energy_balance = 3 };

enum class TurbidStateField : std::uint8_t {
    absorbed_sw_top = 0,
    absorbed_sw_bottom = 1,
    absorbed_sw_direct = 2,
    apar = 3,
    absorbed_lw_top = 4,
    absorbed_lw_bottom = 5,
    temperature = 6,
    an = 7,
    gs = 8,
    ci = 9,
    phi_f = 10,
    sensible_heat = 11,
    latent_heat = 12,
    emitted_longwave = 13,
};

inline constexpr std::size_t turbid_state_field_count = 14;

// Names used in dicts; reserved codes and unknown texts throw std::invalid_argument.
std::string workflow_stage_name(TurbidWorkflowStage stage);
TurbidWorkflowStage parse_workflow_stage(const std::string& name);
std::string state_field_name(TurbidStateField field);
TurbidStateField parse_state_field(const std::string& name);

// Throws std::invalid_argument "Stale TurbidState token belongs to another scene/domain or revision. ...".
[[noreturn]] void throw_stale_state_token();

// Storage order differs from the order in which validation and dicts name the revisions: compare by name.
struct TurbidStateToken {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    TurbidWorkflowStage stage = TurbidWorkflowStage::generic;
    std::uint64_t workflow_revision = 1;
    std::uint64_t domain_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;

    // Returns the stage's name.
    std::string validate() const;
    void validate_domain_revisions(const TurbidDomainDescriptor& descriptor) const;
    // Every field equal, else the stale-token error.
    void require_equal(const TurbidStateToken& other) const;
};

bool operator==(const TurbidStateToken& a, const TurbidStateToken& b);

struct TurbidLeafState {
    std::array<float, turbid_state_field_count> values{};
    std::uint8_t converged = 0;

    void validate() const;
};

// One side (sunlit or shaded) of a state, by column.
struct TurbidStateTable {
    std::array<std::vector<float>, turbid_state_field_count> columns;
    std::vector<std::uint8_t> converged;

    TurbidStateTable() = default;
    // n samples: every column 0, every convergence flag 1.
    explicit TurbidStateTable(std::uint64_t n);

    std::vector<float>& column(TurbidStateField f) { return columns[static_cast<std::size_t>(f)]; }
    const std::vector<float>& column(TurbidStateField f) const { return columns[static_cast<std::size_t>(f)]; }
    void validate(std::uint64_t sample_count) const;
};

bool operator==(const TurbidStateTable& a, const TurbidStateTable& b);

struct TurbidRadiationSpectrum {
    std::vector<float> wavelengths;
    std::vector<float> band_widths;
    std::vector<float> absorbed_sw_direct;   // samples x bands, sample-major
    std::vector<float> absorbed_sw_diffuse;  // samples x bands, sample-major

    void validate_bands() const;
    void validate(std::uint64_t sample_count) const;
};

bool operator==(const TurbidRadiationSpectrum& a, const TurbidRadiationSpectrum& b);

struct TurbidStateView {
    std::uint32_t contract_revision = 1;
    TurbidStateToken token;
    TurbidSpan<std::uint64_t> sample_ids;
    TurbidSpan<float> p_sun;
    TurbidSpan<TurbidLeafState> sunlit;
    TurbidSpan<TurbidLeafState> shaded;

    void validate() const;
    void validate_token(const TurbidStateToken& token) const;
    void validate_against_pool(const TurbidSamplePool& pool, const TurbidDomainDescriptor& descriptor,
                               const TurbidStateToken& token) const;
};

struct TurbidAggregationGroupIdentity {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
};

struct TurbidAggregationGroups {
    std::uint32_t contract_revision = 1;
    std::uint8_t grouping = 0;   // 0: by (instance, component)
    std::uint8_t weighting = 0;  // 0: leaf-area weights
    TurbidStateToken token;
    std::uint64_t sampling_revision = 0;
    std::uint64_t source_sample_count = 0;
    TurbidSpan<TurbidAggregationGroupIdentity> groups;
    TurbidSpan<std::uint64_t> group_offsets;
    TurbidSpan<std::uint32_t> sample_indices;
    TurbidSpan<float> weights;  // normalised per group

    void validate() const;
    void validate_against_state(const TurbidStateView& view, const TurbidSamplePool& pool,
                                const TurbidDomainDescriptor& descriptor) const;
};

// The host input of one publication; publication consumes it.
struct TurbidStateData {
    std::vector<float> p_sun;
    TurbidStateTable sunlit;
    TurbidStateTable shaded;
    TurbidRadiationSpectrum spectrum;
    TurbidWorkflowStage stage = TurbidWorkflowStage::generic;
    std::uint64_t workflow_revision = 1;
};

// Moments of one field over one group.
struct TurbidMoments {
    double mean = 0;
    double sunlit_mean = 0;
    double shaded_mean = 0;
    double second_moment = 0;
    double variance = 0;
};

struct TurbidStateFieldMoments {
    TurbidStateField field = TurbidStateField::absorbed_sw_top;
    TurbidMoments moments;
};

struct TurbidGroupAggregate {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    double leaf_area = 0;
    std::uint64_t support = 0;
    std::uint64_t converged = 0;
    double p_sun = 0;
    std::vector<TurbidStateFieldMoments> fields;
};

struct TurbidSampleFieldValues {
    TurbidStateField field = TurbidStateField::absorbed_sw_top;
    std::vector<float> sunlit;
    std::vector<float> shaded;
};

struct TurbidSampleValues {
    std::vector<float> p_sun;
    std::vector<TurbidSampleFieldValues> fields;
};

struct TurbidState {
    std::uint64_t domain_id = 0;
    TurbidStateToken token;
    std::vector<std::uint64_t> sample_ids;
    std::vector<float> leaf_area_weights;
    std::vector<float> p_sun;
    TurbidStateTable sunlit;
    TurbidStateTable shaded;
    TurbidRadiationSpectrum spectrum;
    bool device_resident = false;  // per-sample values live only in device buffers

    void validate_against_domain(const TurbidDomain& domain) const;
    // The 30-block device layout: p_sun, 14 sunlit fields, 14 shaded fields, leaf-area weights.
    std::vector<float> pack_host() const;
    void build_default_groups(const TurbidDomain& domain) const;
    TurbidSampleValues gather_sample_values(const std::vector<std::uint64_t>& indices,
                                            const std::vector<TurbidStateField>& fields) const;
};

struct TurbidStateResidencyEntry {
    std::uint64_t state_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

struct TurbidStateResidencyCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
    std::uint64_t aggregate_download_count = 0;
    std::uint64_t sample_download_count = 0;
    std::uint64_t device_reduction_count = 0;
};

struct TurbidStateResidency {
    std::vector<TurbidStateResidencyEntry> states;
    TurbidStateResidencyCounters counters;
};

// A scene manager's published states, at most one per domain. A value: transactions copy it.
class TurbidStateStore {
public:
    std::unordered_map<std::uint64_t, TurbidState> states;              // state_id -> state
    std::unordered_map<std::uint64_t, std::uint64_t> current_by_domain;  // domain_id -> state_id

    TurbidStateToken publish(const TurbidDomain& domain, TurbidStateData&& data);
    const TurbidState& resolve(const TurbidStateToken& token, const TurbidDomainStore& domains) const;
    std::vector<std::uint64_t> sorted_state_ids() const;
    void prune_stale(const TurbidDomainStore& domains);

    // Device-resident publications (GPU resident workflows): token, provenance and bands only.
    TurbidStateToken publish_device_radiation_state(const TurbidDomain& domain, std::uint64_t workflow_revision,
                                                    std::vector<float> wavelengths, std::vector<float> band_widths);
    TurbidStateToken publish_device_static_physiology_state(const TurbidDomain& domain,
                                                            std::uint64_t workflow_revision,
                                                            const TurbidStateToken& radiation_token);
    TurbidStateToken publish_device_energy_balance_state(const TurbidDomain& domain, std::uint64_t workflow_revision,
                                                         const TurbidStateToken& source_token);

    // One aggregate per owner of the state's domain, in owner order; host states only.
    std::vector<TurbidGroupAggregate> aggregate(const TurbidStateToken& token, const TurbidDomainStore& domains,
                                                const std::vector<TurbidStateField>& fields) const;

private:
    // Identity of the next revision of `domain`'s state and the swap into the store.
    void assign_identity(const TurbidDomain& domain, TurbidStateToken& token) const;
    TurbidStateToken install(TurbidState&& state);
    TurbidStateToken publish_device(const TurbidDomain& domain, TurbidWorkflowStage stage,
                                    std::uint64_t workflow_revision, TurbidRadiationSpectrum spectrum);
};

// The process-wide state identifier counter (starts at 1, never reset, shared by every store).
std::atomic<std::uint64_t>& turbid_state_id_counter();
std::uint64_t allocate_state_id();

// The token a state of `domain` carries: identity and stage left to the caller.
TurbidStateToken domain_token(const TurbidDomain& domain);

// The derived-entry rule of the prunes: `state` still belongs to `domain` (identifiers, descriptor and
// sampling revisions, sample identifiers in number and order).
bool state_matches_domain(const TurbidState& state, const TurbidDomain& domain);

// The weighted-reduction self test on the host, and its packing into the 30-block device layout.
TurbidMoments weighted_reduction(const std::vector<float>& values, const std::vector<float>& weights);
std::vector<float> pack_weighted_reduction_samples(const std::vector<float>& values, const std::vector<float>& weights);

}  // namespace vorn::turbid
