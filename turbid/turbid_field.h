#pragma once
// TurbidField: per-domain octree of virtual leaf samples with 32 orientation bins per cell, built from one
// published TurbidState under a memory budget; lookups by point and normal, and spectral sources.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/domain_store.h"
#include "turbid/turbid_field_math.h"
#include "turbid/turbid_field_records.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

inline constexpr std::uint32_t no_parent = 0xFFFFFFFFu;

enum class TurbidFieldChannel : std::uint8_t { source = 0, direct = 1, diffuse = 2 };
enum class TurbidFieldSpectralSource : std::uint8_t { none = 0, thermal = 1, sif = 2 };

// Channel codes (source, direct, diffuse) of the thermal and SIF source fields.
inline constexpr std::array<std::uint8_t, 3> thermal_source_channels = {6, 6, 6};
inline constexpr std::array<std::uint8_t, 3> sif_source_channels = {10, 3, 3};

struct TurbidFieldBin {
    double weight = 0;
    double source_sum = 0;
    double direct_sum = 0;
    double diffuse_sum = 0;
    double source_second_moment = 0;
    std::uint64_t count = 0;
};

struct TurbidFieldCell {
    std::uint64_t sort_key = 0;  // (morton_code << (36 - 3 depth)) | depth; 0 for a root
    std::uint64_t morton_code = 0;
    std::uint32_t parent = no_parent;
    std::uint32_t owner = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
    bool is_leaf = true;
    std::array<TurbidFieldBin, turbid_field_bins> bins{};
};

struct TurbidFieldToken {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    TurbidStateToken state_token;
    std::uint64_t field_revision = 0;
};

bool operator==(const TurbidFieldToken& a, const TurbidFieldToken& b);

struct TurbidField {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    TurbidStateToken state_token;
    std::uint64_t field_revision = 0;
    std::array<std::uint8_t, 3> channels = {13, 2, 3};
    std::uint64_t memory_budget = 0;
    std::vector<TurbidSampleOwner> owners;
    std::vector<std::array<float, 6>> owner_bounds;  // min x, y, z then max x, y, z
    std::vector<std::uint64_t> owner_cell_offsets;
    std::vector<TurbidFieldCell> cells;
    double integrated_source = 0;
    std::uint64_t resident_bytes = 0;
    std::uint64_t minimum_resident_bytes = 0;
    std::uint32_t max_leaf_samples = 0;
    std::uint32_t ancestor_fallback_count = 0;
    std::array<float, 3> fallback_probe_position = {0, 0, 0};
    std::array<float, 3> fallback_probe_normal = {0, 0, 1};
    bool device_topology_pending = false;
    std::uint64_t host_plan_cell_count = 0;
    std::uint64_t device_key_generation_count = 0;
    std::uint64_t device_sort_count = 0;
    std::uint64_t device_split_count = 0;
    std::uint64_t device_classify_invocation_count = 0;
    std::uint64_t device_scan_invocation_count = 0;
    std::uint64_t device_fill_invocation_count = 0;
    std::string topology_source = "native.host";
    TurbidFieldSpectralSource spectral_source_kind = TurbidFieldSpectralSource::none;
    std::vector<float> spectral_wavelengths;
    std::vector<float> emissivity;
    std::vector<float> sif_excitation_wavelengths;
    std::vector<float> sif_front_matrix;
    std::vector<float> sif_back_matrix;
    std::vector<float> spectral_source_front;  // cells x 32 x bands
    std::vector<float> spectral_source_back;
    bool device_spectral_source_required = false;

    TurbidFieldToken token() const { return {field_id, domain_id, state_token, field_revision}; }
    std::vector<backend::DeviceTurbidFieldCell> device_cells() const;
    std::vector<backend::DeviceTurbidFieldBounds> device_bounds() const;
};

// A topology built on the device for a field whose topology is pending, with the builder's statistics.
struct TurbidFieldDeviceTopologyRecord {
    std::vector<TurbidFieldCell> cells;
    std::vector<std::uint64_t> owner_cell_offsets;
    std::uint64_t resident_bytes = 0;
    std::uint64_t minimum_resident_bytes = 0;
    std::uint32_t max_leaf_samples = 0;
    std::uint32_t ancestor_fallback_count = 0;
    std::array<float, 3> fallback_probe_position = {0, 0, 0};
    std::array<float, 3> fallback_probe_normal = {0, 0, 1};
    std::uint64_t classify_invocation_count = 0;
    std::uint64_t scan_invocation_count = 0;
    std::uint64_t fill_invocation_count = 0;
};

struct TurbidFieldOwnerSelector {
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t resolved_alias_medium_id = no_id;  // none: the owner's own parts
};

struct TurbidFieldLookupResult {
    float value = 0;
    std::uint32_t matched_depth = 0;
    std::uint32_t fallback_depth = 0;
};

// One point of a batch of lookups: the point, the leaf normal and the owner selector, if any.
struct TurbidFieldPointQuery {
    float point[3] = {0, 0, 0};
    float normal[3] = {0, 0, 0};
    std::optional<TurbidFieldOwnerSelector> selector;
};

struct TurbidFieldResidencyEntry {
    std::uint64_t field_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t field_revision = 0;
    std::uint64_t buffer_generation_id = 0;
};

struct TurbidFieldResidencyCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
    std::uint64_t device_assembly_count = 0;
    std::uint64_t device_lookup_count = 0;
};

struct TurbidFieldResidency {
    std::vector<TurbidFieldResidencyEntry> fields;
    TurbidFieldResidencyCounters counters;
};

// A scene manager's fields, at most one per domain. A value: transactions copy it.
class TurbidFieldTable {
public:
    std::unordered_map<std::uint64_t, TurbidField> fields;            // field_id -> field
    std::unordered_map<std::uint64_t, std::uint64_t> field_of_domain;  // domain_id -> field_id

    TurbidFieldToken create_or_reuse(const TurbidDomainStore& domains, const TurbidStateStore& states,
                                     const TurbidStateToken& state_token, std::array<std::uint8_t, 3> channels,
                                     std::uint64_t memory_budget, bool device_topology);
    const TurbidField& resolve(const TurbidFieldToken& token, const TurbidDomainStore& domains,
                               const TurbidStateStore& states) const;
    const TurbidField& resolve_by_id(std::uint64_t field_id, const TurbidDomainStore& domains,
                                     const TurbidStateStore& states) const;
    const TurbidField& field_by_id(std::uint64_t field_id) const;
    TurbidField& field_by_id(std::uint64_t field_id);
    std::vector<std::uint64_t> sorted_field_ids() const;
    void prune_stale(const TurbidDomainStore& domains, const TurbidStateStore& states);

    TurbidFieldLookupResult lookup(const TurbidFieldToken& token, const TurbidDomainStore& domains,
                                   const TurbidStateStore& states, const float point[3], const float normal[3],
                                   TurbidFieldChannel channel,
                                   const std::optional<TurbidFieldOwnerSelector>& selector) const;
    std::uint32_t select_owner(const TurbidField& field, const TurbidDomainStore& domains, const float point[3],
                               const std::optional<TurbidFieldOwnerSelector>& selector) const;

    // Installs a device-built topology into the pending field `field_id`; throws std::logic_error
    // "device topology cannot replace an authoritative host field" for a field that is not pending and
    // std::invalid_argument when the resident bytes exceed the field's budget.
    void adopt_device_topology(std::uint64_t field_id, TurbidFieldDeviceTopologyRecord topology);

    void set_thermal_source(std::uint64_t field_id, const TurbidDomainStore& domains, const TurbidStateStore& states,
                            std::vector<float> wavelengths, std::vector<float> emissivity);
    void set_sif_source(std::uint64_t field_id, const TurbidDomainStore& domains, const TurbidStateStore& states,
                        std::vector<float> emission_wavelengths, std::vector<float> excitation_wavelengths,
                        std::vector<float> front_matrix, std::vector<float> back_matrix);

    // The source builds: the domain's field with the source channels, carrying the given source. A field
    // reused with other source inputs than it carries gets a new revision, so resident copies refresh.
    TurbidFieldToken build_thermal_source(const TurbidDomainStore& domains, const TurbidStateStore& states,
                                          const TurbidStateToken& state_token, std::uint64_t memory_budget,
                                          bool device_topology, std::vector<float> wavelengths,
                                          std::vector<float> emissivity);
    TurbidFieldToken build_sif_source(const TurbidDomainStore& domains, const TurbidStateStore& states,
                                      const TurbidStateToken& state_token, std::uint64_t memory_budget,
                                      bool device_topology, std::vector<float> emission_wavelengths,
                                      std::vector<float> excitation_wavelengths, std::vector<float> front_matrix,
                                      std::vector<float> back_matrix);

private:
    // Same field_id, revision + 1 ("Turbid field revision overflow" at the end of the range). With
    // `device_topology` the new revision's topology is left to the device again, like a new field's.
    TurbidFieldToken renew_revision(std::uint64_t field_id, bool device_topology);
};

// Throws std::invalid_argument "Stale TurbidField token belongs to another scene/domain/state. ...".
[[noreturn]] void throw_stale_field_token();

std::atomic<std::uint64_t>& turbid_field_id_counter();
std::uint64_t allocate_field_id();

std::uint64_t morton_code(const float point[3], const std::array<float, 6>& owner_box, std::uint32_t depth);
// Throws "Turbid field lookup normal is zero" for a zero normal.
std::uint32_t orientation_bin(const float normal[3]);
// The centre direction of an orientation bin: theta in quarters of pi/2, phi in eighths of 2 pi.
std::array<float, 3> bin_centre_direction(std::uint32_t bin);
std::uint64_t field_resident_bytes(std::uint64_t cells, std::uint64_t owners);
bool same_state_revisions(const TurbidStateToken& a, const TurbidStateToken& b);
TurbidFieldChannel parse_field_channel(const std::string& name);
bool part_contains(const TurbidSceneRelations& relations, const TurbidScenePart& part, const float point[3]);

}  // namespace vorn::turbid
