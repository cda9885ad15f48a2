#pragma once
// The device-resident Turbid tables of a GPU scene manager and their transactional commits, written once
// over the backend's device allocator. A commit works on staged copies of the host stores, creates the
// buffers of new or changed entries in a staged table, passes its named checkpoints and only then
// installs everything by exchanges and moves that cannot throw; a failure anywhere leaves the stores and
// tables as they were and releases (and counts) every buffer the commit made.
//
// Allocator (a policy, no virtual calls):
//   using Buffer = ...;  a shared owner of one device buffer; default-constructed = no buffer
//   static constexpr const char* backend_label;  "Vulkan" or "OptiX", as it appears in messages
//   Buffer allocate(std::uint64_t bytes, const char* label) const;
//   void upload(const Buffer&, const void* data, std::uint64_t bytes, const char* label) const;
//   void download(const Buffer&, void* data, std::uint64_t bytes, std::uint64_t offset, const char* label) const;
//   optional: static constexpr bool stage_entry_first = true;  a domain listed twice in a commit is refused
//     before its second copy's buffers are made (OptiX) rather than after (Vulkan)
// The labels name each allocation, upload and download in the backend's device failure messages.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/process_contracts.h"
#include "turbid/domain_store.h"
#include "turbid/residency.h"
#include "turbid/turbid_field.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

template <class Buffer>
std::uint64_t present_buffers(std::initializer_list<const Buffer*> slots) {
    std::uint64_t n = 0;
    for (const Buffer* slot : slots) n += *slot ? 1 : 0;
    return n;
}

// The leaf samples (96-byte records) and owner offsets (u64, owners + 1) of one domain.
template <class Buffer>
struct ResidentDomainBuffers {
    Buffer samples{};
    Buffer owner_offsets{};
    std::uint64_t resident_revision = 0;
    std::uint64_t buffer_generation_id = 0;

    std::uint64_t buffer_count() const { return present_buffers<Buffer>({&samples, &owner_offsets}); }
};

// state_soa: 30 blocks of n floats (p_sun, 14 sunlit fields, 14 shaded fields, leaf-area weights);
// convergence: one word per sample, bit 0 sunlit and bit 1 shaded converged; spectra: n x bands,
// sample-major, radiation-stage states only.
template <class Buffer>
struct ResidentStateBuffers {
    Buffer state_soa{};
    Buffer convergence{};
    Buffer direct_spectrum{};
    Buffer diffuse_spectrum{};
    std::uint32_t spectral_band_count = 0;
    std::uint64_t state_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;

    std::uint64_t buffer_count() const {
        return present_buffers<Buffer>({&state_soa, &convergence, &direct_spectrum, &diffuse_spectrum});
    }
};

// The device octree of one field: cells, per-owner bounds, 32 bins per cell slot, optional front and back
// spectral sources ((cell slots x 32) x bands) and the scene-instance-to-owner map.
template <class Buffer>
struct ResidentFieldBuffers {
    Buffer cells{};
    Buffer bounds{};
    Buffer bins{};
    Buffer front_source{};
    Buffer back_source{};
    Buffer instance_map{};
    std::uint32_t spectral_band_count = 0;
    std::uint32_t instance_count = 0;
    std::vector<std::uint32_t> root_cells;  // per owner, its root cell's index in `cells`
    std::uint32_t owner_count = 0;
    std::uint32_t cell_count = 0;
    std::uint64_t field_revision = 0;
    std::uint64_t buffer_generation_id = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t state_id = 0;

    std::uint64_t buffer_count() const {
        return present_buffers<Buffer>({&cells, &bounds, &bins, &front_source, &back_source, &instance_map});
    }
};

template <class Allocator>
class TurbidResidency {
public:
    using Buffer = typename Allocator::Buffer;
    using DomainEntry = ResidentDomainBuffers<Buffer>;
    using StateEntry = ResidentStateBuffers<Buffer>;
    using FieldEntry = ResidentFieldBuffers<Buffer>;
    using DomainTable = std::unordered_map<std::uint64_t, DomainEntry>;
    using StateTable = std::unordered_map<std::uint64_t, StateEntry>;
    using FieldTable = std::unordered_map<std::uint64_t, FieldEntry>;

    explicit TurbidResidency(Allocator allocator) : allocator_(std::move(allocator)) {}

    const Allocator& allocator() const { return allocator_; }
    const TurbidDomainStore& turbid_domains() const { return domains_; }
    const TurbidStateStore& turbid_states() const { return states_; }
    const TurbidFieldTable& turbid_fields() const { return fields_; }
    const DomainTable& domain_table() const { return domain_table_; }
    const StateTable& state_table() const { return state_table_; }
    const FieldTable& field_table() const { return field_table_; }

    // --- checkpoints -------------------------------------------------------------------------------
    // An empty stage disarms; an armed stage fires once, at the first checkpoint of exactly that name.
    void set_turbid_commit_failure(std::string stage) { armed_commit_failure_ = std::move(stage); }
    void check_injected_commit_failure(const std::string& stage) {
        if (armed_commit_failure_.empty() || armed_commit_failure_ != stage) return;
        armed_commit_failure_.clear();
        throw std::runtime_error(std::string("Injected ") + Allocator::backend_label +
                                 " Turbid commit failure: " + stage);
    }
    // "<stage>:<n>", "state_<stage>:<n>", "field_<stage>:<n>" for the n-th allocation or upload of a commit.
    void check_domain_commit_point(const char* stage, std::uint64_t n) { check_numbered("", stage, n); }
    void check_state_commit_point(const char* stage, std::uint64_t n) { check_numbered("state_", stage, n); }
    void check_field_commit_point(const char* stage, std::uint64_t n) { check_numbered("field_", stage, n); }

    // --- commits -----------------------------------------------------------------------------------
    // Installs the staged store with exactly the listed domains resident; states and fields derived from
    // changed or removed domains leave with their buffers.
    void commit_turbid_domains(TurbidDomainStore& staged, const std::vector<std::uint64_t>& domain_ids);
    // Installs the staged state store, uploading every new or changed state; fields derived from replaced
    // or removed states leave with their buffers.
    void commit_turbid_states(TurbidStateStore& staged);
    // Installs the staged field table; every new or changed field gets its device buffers from
    // `device.assemble(step)` (the backend's part, given a FieldCommit step) and an instance map of the
    // scene's `instance_count` instances. Fields of the table absent from the staged one leave.
    template <class FieldDevice>
    void commit_turbid_fields(TurbidFieldTable& staged, std::uint32_t instance_count, FieldDevice& device);

    // --- commits of resident workflow results ----------------------------------------------------------
    // Make resident the state a resident workflow published into `staged` (its copy of the store) and
    // computed into buffers of its own, which the new entry adopts: nothing is allocated or uploaded.
    // Radiation states bring their two spectra and band count; static-physiology and energy-balance
    // states keep the spectra of the resident entry they replace.
    void commit_radiation_state(TurbidStateStore& staged, const TurbidStateToken& token, Buffer state_soa,
                                Buffer convergence, Buffer direct_spectrum, Buffer diffuse_spectrum,
                                std::uint32_t band_count);
    void commit_physiology_state(TurbidStateStore& staged, const TurbidStateToken& token, Buffer state_soa,
                                 Buffer convergence);

    // --- reports and diagnostics -------------------------------------------------------------------
    TurbidDomainResidency turbid_domain_residency() const;
    TurbidStateResidency turbid_state_residency() const;
    TurbidFieldResidency turbid_field_residency() const;
    void count_turbid_state_download(bool samples) {
        (samples ? state_counters_.sample_download_count : state_counters_.aggregate_download_count) += 1;
    }
    void count_device_reduction() { state_counters_.device_reduction_count += 1; }
    void count_device_lookup() { field_counters_.device_lookup_count += 1; }

    // p_sun and the sunlit and shaded values of `fields` at the given positions of the state's samples,
    // one 4-byte download each.
    TurbidSampleValues download_state_samples(const TurbidStateToken& token, const std::vector<std::uint64_t>& positions,
                                              const std::vector<TurbidStateField>& fields) const;
    // Sum over the field's owners of weight x source_mean over the 32 bins of the owner's root cell.
    double resident_field_integrated_source(const TurbidFieldToken& token) const;
    // The front and back spectral sources as stored, cell_count x 32 x bands values each.
    std::pair<std::vector<float>, std::vector<float>> download_field_spectral_source(const TurbidFieldToken& token) const;

private:
    static constexpr bool stage_entry_first = requires { requires Allocator::stage_entry_first; };
    // The refusal of a staged physiology or energy-balance result; the OptiX text names no backend.
    static std::string staged_physiology_message() {
        if constexpr (requires { Allocator::staged_physiology_message; }) {
            return Allocator::staged_physiology_message;
        } else {
            return std::string("invalid staged ") + Allocator::backend_label +
                   " device physiology/energy-balance state";
        }
    }
    static_assert(std::is_nothrow_move_assignable_v<TurbidStateStore> &&
                  std::is_nothrow_move_assignable_v<TurbidFieldTable> &&
                  std::is_nothrow_move_assignable_v<TurbidSceneRelations> &&
                  std::is_nothrow_move_assignable_v<decltype(TurbidDomainStore::domains)> &&
                  std::is_nothrow_move_assignable_v<decltype(TurbidDomainStore::domain_keys)>,
                  "installing staged stores must not throw");

public:
    // Numbers this commit's allocations and uploads, passing their checkpoints, and counts them.
    template <class Counters>
    struct CommitBuffers {
        TurbidResidency& residency;
        Counters& counters;
        const char* prefix;
        std::uint64_t allocations = 0;
        std::uint64_t uploads = 0;

        Buffer allocate(std::uint64_t bytes, const char* label) {
            residency.check_numbered(prefix, "allocation", allocations + 1);
            Buffer buffer = residency.allocator_.allocate(bytes, label);
            ++allocations;
            ++counters.allocation_count;
            return buffer;
        }
        void upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const char* label) {
            residency.check_numbered(prefix, "upload", uploads + 1);
            residency.allocator_.upload(buffer, data, bytes, label);
            ++uploads;
            ++counters.upload_count;
        }
    };

    // One new or changed field of a field commit, as a backend's assembly sees it: the staged field and
    // table, the resident domain and state it is built from, the entry being made, and the commit's
    // numbered allocations, uploads and checkpoints.
    struct FieldCommit {
        TurbidFieldTable& table;
        const TurbidField& field;
        const TurbidDomain& domain;
        const DomainEntry& domain_entry;
        const StateEntry& state_entry;
        FieldEntry& entry;
        std::uint32_t instance_count;
        CommitBuffers<TurbidFieldResidencyCounters>& buffers;
        TurbidResidency& residency;

        Buffer allocate(std::uint64_t bytes, const char* label = "") { return buffers.allocate(bytes, label); }
        void upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const char* label = "") {
            buffers.upload(buffer, data, bytes, label);
        }
        void checkpoint(const std::string& stage) { residency.check_injected_commit_failure(stage); }
        const Allocator& allocator() const { return residency.allocator_; }
        // The scene-instance-to-owner map, allocated and uploaded when the scene has instances.
        void make_instance_map();
    };

private:
    void check_numbered(const char* prefix, const char* stage, std::uint64_t n) {
        check_injected_commit_failure(std::string(prefix) + stage + ":" + std::to_string(n));
    }

    // The resident entries whose key the pruned host copy still holds; they share the resident buffers.
    template <class Table, class HostMap>
    static Table retained_entries(const Table& table, const HostMap& kept) {
        Table staged;
        staged.reserve(table.size());
        for (const auto& [id, entry] : table) {
            if (kept.count(id) != 0) staged.emplace(id, entry);
        }
        return staged;
    }

    // The table a commit installs, for the ids in list order: each new entry with the next generation
    // id, each unchanged one as it is resident (`lost` when it is not). With `duplicate`, an id listed
    // twice is refused with that message.
    template <class Table>
    static Table final_entries(const std::vector<std::uint64_t>& ids, const Table& created, const Table& resident,
                               std::uint64_t generation_count, const char* lost, const char* duplicate = nullptr) {
        Table final_table;
        final_table.reserve(ids.size());
        std::uint64_t k = 0;
        for (const std::uint64_t id : ids) {
            if (duplicate != nullptr && final_table.count(id) != 0) throw std::invalid_argument(duplicate);
            const auto made = created.find(id);
            if (made != created.end()) {
                auto entry = made->second;
                entry.buffer_generation_id = generation_count + ++k;
                final_table.emplace(id, std::move(entry));
                continue;
            }
            const auto unchanged = resident.find(id);
            if (unchanged == resident.end()) throw std::logic_error(lost);
            final_table.emplace(id, unchanged->second);
        }
        return final_table;
    }

    // Buffers of the entries of `old_table` that `new_table` does not hold.
    template <class Table>
    static std::uint64_t dropped_buffers(const Table& old_table, const Table& new_table) {
        std::uint64_t n = 0;
        for (const auto& [id, entry] : old_table) {
            if (new_table.count(id) == 0) n += entry.buffer_count();
        }
        return n;
    }

    // Buffers of the entries of `old_table` that left or were replaced by one of `created`.
    template <class Table>
    static std::uint64_t released_buffers(const Table& old_table, const Table& new_table, const Table& created) {
        std::uint64_t n = 0;
        for (const auto& [id, entry] : old_table) {
            if (new_table.count(id) == 0 || created.count(id) != 0) n += entry.buffer_count();
        }
        return n;
    }

    void commit_device_state(TurbidStateStore& staged, const TurbidStateToken& token, StateEntry entry, bool radiation);

    [[noreturn]] static void throw_missing(const char* what) {
        throw std::runtime_error(std::string("Resident ") + Allocator::backend_label + " " + what +
                                 ". No fallback was performed.");
    }

    Allocator allocator_;
    TurbidDomainStore domains_;
    TurbidStateStore states_;
    TurbidFieldTable fields_;
    DomainTable domain_table_;
    StateTable state_table_;
    FieldTable field_table_;
    TurbidResidencyCounters domain_counters_;
    TurbidStateResidencyCounters state_counters_;
    TurbidFieldResidencyCounters field_counters_;
    std::string armed_commit_failure_;  // empty: disarmed
};

template <class Allocator>
void TurbidResidency<Allocator>::commit_turbid_domains(TurbidDomainStore& staged,
                                                       const std::vector<std::uint64_t>& domain_ids) {
    TurbidStateStore states = states_;
    states.prune_stale(staged);
    TurbidFieldTable fields = fields_;
    fields.prune_stale(staged, states);
    StateTable staged_state_table = retained_entries(state_table_, states.states);
    FieldTable staged_field_table = retained_entries(field_table_, fields.fields);
    check_injected_commit_failure("derived_prune_stage");

    DomainTable created;
    created.reserve(domain_ids.size());
    DomainTable final_table;
    CommitBuffers<TurbidResidencyCounters> buffers{*this, domain_counters_, ""};
    try {
        for (const std::uint64_t id : domain_ids) {
            const auto key = staged.domain_keys.find(id);
            if (key == staged.domain_keys.end()) {
                throw std::invalid_argument(
                    "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
            }
            const TurbidDomain& domain = staged.domains.at(key->second);
            const auto resident = domain_table_.find(id);
            if (resident != domain_table_.end() && resident->second.resident_revision == domain.resident_revision) {
                continue;
            }
            if constexpr (stage_entry_first) {
                if (created.count(id) != 0) throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
            }
            const TurbidSampleSet& set = domain.samples;
            const std::uint64_t sample_bytes = sizeof(TurbidLeafAreaSample) * set.samples.size();
            const std::uint64_t offset_bytes = sizeof(std::uint64_t) * set.owner_offsets.size();
            DomainEntry entry;
            entry.samples = buffers.allocate(sample_bytes, "persistent Turbid sample buffer alloc");
            entry.owner_offsets = buffers.allocate(offset_bytes, "persistent Turbid owner-offset buffer alloc");
            buffers.upload(entry.samples, set.samples.data(), sample_bytes, "persistent Turbid sample buffer upload");
            buffers.upload(entry.owner_offsets, set.owner_offsets.data(), offset_bytes,
                           "persistent Turbid owner-offset buffer upload");
            entry.resident_revision = domain.resident_revision;
            if (!created.emplace(id, std::move(entry)).second) {
                throw std::invalid_argument("duplicate TurbidDomain in atomic commit");
            }
        }
        final_table = final_entries(domain_ids, created, domain_table_, domain_counters_.generation_count,
                                    "Turbid buffer table lost an unchanged domain",
                                    "duplicate TurbidDomain in atomic commit");
        check_injected_commit_failure("table_stage");
        check_injected_commit_failure("table_replace");
        check_injected_commit_failure("removal");
    } catch (...) {
        domain_counters_.free_count += buffers.allocations;
        throw;
    }

    // Install; nothing below throws. The exchanged-out tables release their buffers when they go.
    std::swap(final_table, domain_table_);
    domains_.domains = std::move(staged.domains);
    domains_.domain_keys = std::move(staged.domain_keys);
    domains_.relations = std::move(staged.relations);
    states_ = std::move(states);
    fields_ = std::move(fields);
    std::swap(staged_state_table, state_table_);
    std::swap(staged_field_table, field_table_);
    field_counters_.free_count += dropped_buffers(staged_field_table, field_table_);
    state_counters_.free_count += dropped_buffers(staged_state_table, state_table_);
    domain_counters_.generation_count += created.size();
    domain_counters_.commit_count += 1;
    domain_counters_.free_count += released_buffers(final_table, domain_table_, created);
}

template <class Allocator>
void TurbidResidency<Allocator>::commit_turbid_states(TurbidStateStore& staged) {
    TurbidFieldTable fields = fields_;
    fields.prune_stale(domains_, staged);
    FieldTable staged_field_table = retained_entries(field_table_, fields.fields);
    check_injected_commit_failure("derived_prune_stage");

    const std::vector<std::uint64_t> ids = staged.sorted_state_ids();
    StateTable created;
    created.reserve(ids.size());
    StateTable final_table;
    CommitBuffers<TurbidStateResidencyCounters> buffers{*this, state_counters_, "state_"};
    try {
        for (const std::uint64_t id : ids) {
            const TurbidState& state = staged.resolve(staged.states.at(id).token, domains_);
            const auto resident = state_table_.find(id);
            if (resident != state_table_.end() && resident->second.state_revision == state.token.state_revision) {
                continue;
            }
            const std::vector<float> packed = state.pack_host();
            const std::size_t n = state.sample_ids.size();
            std::vector<std::uint32_t> convergence(n);
            for (std::size_t i = 0; i < n; ++i) {
                convergence[i] = (state.sunlit.converged[i] != 0 ? 1u : 0u) | (state.shaded.converged[i] != 0 ? 2u : 0u);
            }
            StateEntry entry;
            entry.state_soa = buffers.allocate(sizeof(float) * packed.size(), "persistent Turbid state SoA alloc");
            entry.convergence = buffers.allocate(sizeof(std::uint32_t) * n, "persistent Turbid convergence alloc");
            buffers.upload(entry.state_soa, packed.data(), sizeof(float) * packed.size(),
                           "persistent Turbid state SoA upload");
            buffers.upload(entry.convergence, convergence.data(), sizeof(std::uint32_t) * n,
                           "persistent Turbid convergence upload");
            entry.state_revision = state.token.state_revision;
            entry.domain_id = state.domain_id;
            created.emplace(id, std::move(entry));
        }
        final_table = final_entries(ids, created, state_table_, state_counters_.generation_count,
                                    "TurbidState buffer table lost an unchanged state");
        check_injected_commit_failure("state_table_stage");
        check_injected_commit_failure("state_table_replace");
        check_injected_commit_failure("state_removal");
    } catch (...) {
        state_counters_.free_count += buffers.allocations;
        throw;
    }

    std::swap(final_table, state_table_);
    states_ = std::move(staged);
    fields_ = std::move(fields);
    std::swap(staged_field_table, field_table_);
    field_counters_.free_count += dropped_buffers(staged_field_table, field_table_);
    state_counters_.generation_count += created.size();
    state_counters_.commit_count += 1;
    state_counters_.free_count += released_buffers(final_table, state_table_, created);
}

template <class Allocator>
void TurbidResidency<Allocator>::commit_radiation_state(TurbidStateStore& staged, const TurbidStateToken& token,
                                                       Buffer state_soa, Buffer convergence, Buffer direct_spectrum,
                                                       Buffer diffuse_spectrum, std::uint32_t band_count) {
    StateEntry entry;
    entry.state_soa = std::move(state_soa);
    entry.convergence = std::move(convergence);
    entry.direct_spectrum = std::move(direct_spectrum);
    entry.diffuse_spectrum = std::move(diffuse_spectrum);
    entry.spectral_band_count = band_count;
    commit_device_state(staged, token, std::move(entry), true);
}

template <class Allocator>
void TurbidResidency<Allocator>::commit_physiology_state(TurbidStateStore& staged, const TurbidStateToken& token,
                                                        Buffer state_soa, Buffer convergence) {
    StateEntry entry;
    entry.state_soa = std::move(state_soa);
    entry.convergence = std::move(convergence);
    commit_device_state(staged, token, std::move(entry), false);
}

template <class Allocator>
void TurbidResidency<Allocator>::commit_device_state(TurbidStateStore& staged, const TurbidStateToken& token,
                                                    StateEntry entry, bool radiation) {
    const std::string label = Allocator::backend_label;
    const TurbidState& state = staged.resolve(token, domains_);
    const TurbidWorkflowStage stage = state.token.stage;
    const bool valid =
        state.device_resident &&
        (radiation ? stage == TurbidWorkflowStage::radiation && entry.buffer_count() == 4 && entry.spectral_band_count != 0
                   : (stage == TurbidWorkflowStage::static_physiology || stage == TurbidWorkflowStage::energy_balance) &&
                         entry.state_soa && entry.convergence);
    if (!valid) {
        throw std::invalid_argument(radiation ? "invalid staged " + label + " device radiation state"
                                              : std::string(staged_physiology_message()));
    }
    TurbidFieldTable fields = fields_;
    fields.prune_stale(domains_, staged);
    FieldTable staged_field_table = retained_entries(field_table_, fields.fields);
    check_injected_commit_failure("derived_prune_stage");

    entry.state_revision = token.state_revision;
    entry.domain_id = token.domain_id;
    const auto replaced = state_table_.find(token.state_id);
    if (!radiation && replaced != state_table_.end()) {
        entry.direct_spectrum = replaced->second.direct_spectrum;
        entry.diffuse_spectrum = replaced->second.diffuse_spectrum;
        entry.spectral_band_count = replaced->second.spectral_band_count;
    }
    StateTable created;
    created.emplace(token.state_id, std::move(entry));
    StateTable final_table = final_entries(staged.sorted_state_ids(), created, state_table_,
                                           state_counters_.generation_count,
                                           "TurbidState buffer table lost a retained state");
    check_injected_commit_failure("state_table_stage");
    check_injected_commit_failure("state_table_replace");
    check_injected_commit_failure("state_removal");

    // Install; nothing below throws. The exchanged-out tables release their buffers when they go.
    std::swap(final_table, state_table_);
    states_ = std::move(staged);
    fields_ = std::move(fields);
    std::swap(staged_field_table, field_table_);
    field_counters_.free_count += dropped_buffers(staged_field_table, field_table_);
    state_counters_.allocation_count += radiation ? 4 : 2;
    state_counters_.generation_count += 1;
    state_counters_.commit_count += 1;
    state_counters_.device_reduction_count += 1;
    // An old entry leaves when the new table drops it or adopts other buffers under its id; a
    // physiology commit counts only the state and convergence buffers it replaced.
    for (const auto& [id, old] : final_table) {
        const auto kept = state_table_.find(id);
        if (kept != state_table_.end() && kept->second.state_soa == old.state_soa) continue;
        state_counters_.free_count +=
            radiation ? old.buffer_count() : present_buffers<Buffer>({&old.state_soa, &old.convergence});
    }
}

template <class Allocator>
void TurbidResidency<Allocator>::FieldCommit::make_instance_map() {
    const TurbidSceneRelations& relations = residency.domains_.relations;
    std::vector<std::int32_t> map(instance_count, -1);
    for (std::size_t j = 0; j < field.owners.size(); ++j) {
        const TurbidSampleOwner& owner = field.owners[j];
        const TurbidSceneOwner* relation = nullptr;
        for (const TurbidSceneOwner& r : relations.owners) {
            if (r.instance_id == owner.instance_id && r.component_id == owner.component_id) {
                relation = &r;
                break;
            }
        }
        if (relation == nullptr || relation->owner_id == 0) {
            throw std::runtime_error("Turbid field owner has no authoritative scene relation. No fallback was performed.");
        }
        for (const TurbidScenePart& part : relations.parts) {
            if (part.owner_id == relation->owner_id && part.backend_instance_id >= 0 &&
                static_cast<std::uint64_t>(part.backend_instance_id) < instance_count) {
                map[static_cast<std::size_t>(part.backend_instance_id)] = static_cast<std::int32_t>(j);
            }
        }
    }
    entry.instance_count = instance_count;
    if (instance_count == 0) return;
    const std::uint64_t bytes = sizeof(std::int32_t) * map.size();
    entry.instance_map = allocate(bytes, "persistent Turbid field instance-map allocation");
    upload(entry.instance_map, map.data(), bytes, "persistent Turbid field instance-map upload");
}

template <class Allocator>
template <class FieldDevice>
void TurbidResidency<Allocator>::commit_turbid_fields(TurbidFieldTable& staged, std::uint32_t instance_count,
                                                      FieldDevice& device) {
    const std::vector<std::uint64_t> ids = staged.sorted_field_ids();
    FieldTable created;
    created.reserve(ids.size());
    FieldTable final_table;
    CommitBuffers<TurbidFieldResidencyCounters> buffers{*this, field_counters_, "field_"};
    try {
        for (const std::uint64_t id : ids) {
            const TurbidField* resolved = nullptr;
            try {
                resolved = &staged.resolve_by_id(id, domains_, states_);
            } catch (const std::invalid_argument&) {
                throw_stale_field_token();
            }
            const TurbidField& field = *resolved;
            const auto resident = field_table_.find(id);
            if (resident != field_table_.end() && resident->second.field_revision == field.field_revision) continue;
            const auto domain_entry = domain_table_.find(field.domain_id);
            const auto state_entry = state_table_.find(field.state_token.state_id);
            if (domain_entry == domain_table_.end() || state_entry == state_table_.end()) {
                throw std::runtime_error(std::string("TurbidField requires resident ") + Allocator::backend_label +
                                         " domain/state buffers. No fallback was performed.");
            }
            FieldEntry entry;
            FieldCommit step{staged,
                             field,
                             domains_.domain_by_id(field.domain_id),
                             domain_entry->second,
                             state_entry->second,
                             entry,
                             instance_count,
                             buffers,
                             *this};
            device.assemble(step);
            entry.field_revision = field.field_revision;
            entry.domain_id = field.domain_id;
            entry.state_id = field.state_token.state_id;
            field_counters_.device_assembly_count += 1;
            created.emplace(id, std::move(entry));
        }
        final_table = final_entries(ids, created, field_table_, field_counters_.generation_count,
                                    "TurbidField buffer table lost an unchanged field");
        check_injected_commit_failure("field_table_stage");
        check_injected_commit_failure("field_table_replace");
        check_injected_commit_failure("field_removal");
    } catch (...) {
        field_counters_.free_count += buffers.allocations;
        throw;
    }

    std::swap(final_table, field_table_);
    fields_ = std::move(staged);
    field_counters_.generation_count += created.size();
    field_counters_.commit_count += 1;
    field_counters_.free_count += released_buffers(final_table, field_table_, created);
}

template <class Allocator>
TurbidDomainResidency TurbidResidency<Allocator>::turbid_domain_residency() const {
    TurbidDomainResidency report;
    report.entries.reserve(domain_table_.size());
    for (const auto& [id, entry] : domain_table_) {
        report.entries.push_back({id, entry.resident_revision, entry.buffer_generation_id});
    }
    std::sort(report.entries.begin(), report.entries.end(),
              [](const ResidentDomainEntry& a, const ResidentDomainEntry& b) { return a.domain_id < b.domain_id; });
    report.counters = domain_counters_;
    return report;
}

template <class Allocator>
TurbidStateResidency TurbidResidency<Allocator>::turbid_state_residency() const {
    TurbidStateResidency report;
    report.states.reserve(state_table_.size());
    for (const auto& [id, entry] : state_table_) {
        report.states.push_back({id, entry.domain_id, entry.state_revision, entry.buffer_generation_id});
    }
    std::sort(report.states.begin(), report.states.end(),
              [](const TurbidStateResidencyEntry& a, const TurbidStateResidencyEntry& b) {
                  return a.state_id < b.state_id;
              });
    report.counters = state_counters_;
    return report;
}

template <class Allocator>
TurbidFieldResidency TurbidResidency<Allocator>::turbid_field_residency() const {
    TurbidFieldResidency report;
    report.fields.reserve(field_table_.size());
    for (const auto& [id, entry] : field_table_) {
        const TurbidField& field = fields_.fields.at(id);
        const TurbidField& resolved = fields_.resolve(field.token(), domains_, states_);
        report.fields.push_back({id, resolved.domain_id, resolved.field_revision, entry.buffer_generation_id});
    }
    std::sort(report.fields.begin(), report.fields.end(),
              [](const TurbidFieldResidencyEntry& a, const TurbidFieldResidencyEntry& b) {
                  return a.field_id < b.field_id;
              });
    report.counters = field_counters_;
    return report;
}

template <class Allocator>
TurbidSampleValues TurbidResidency<Allocator>::download_state_samples(const TurbidStateToken& token,
                                                                      const std::vector<std::uint64_t>& positions,
                                                                      const std::vector<TurbidStateField>& fields) const {
    const TurbidState& state = states_.resolve(token, domains_);
    const std::uint64_t n = state.sample_ids.size();
    const auto entry = state_table_.find(token.state_id);
    if (entry == state_table_.end() || !entry->second.state_soa) throw_missing("TurbidState has no device buffer");
    // Positions index one block of the state; a larger one would read another block or past the buffer.
    for (const std::uint64_t i : positions) {
        if (i >= n) throw std::out_of_range("requested Turbid state sample position is outside the state");
    }
    const Buffer& soa = entry->second.state_soa;
    const auto read = [&](std::uint64_t index) {
        float value = 0;
        allocator_.download(soa, &value, sizeof(float), sizeof(float) * index, "requested Turbid state diagnostic download");
        return value;
    };
    TurbidSampleValues values;
    values.p_sun.reserve(positions.size());
    for (const std::uint64_t i : positions) values.p_sun.push_back(read(i));
    values.fields.reserve(fields.size());
    for (const TurbidStateField field : fields) {
        const auto f = static_cast<std::uint64_t>(field);
        TurbidSampleFieldValues column;
        column.field = field;
        column.sunlit.reserve(positions.size());
        column.shaded.reserve(positions.size());
        for (const std::uint64_t i : positions) {
            column.sunlit.push_back(read((f + 1) * n + i));
            column.shaded.push_back(read((f + 15) * n + i));
        }
        values.fields.push_back(std::move(column));
    }
    return values;
}

template <class Allocator>
double TurbidResidency<Allocator>::resident_field_integrated_source(const TurbidFieldToken& token) const {
    const TurbidField& field = fields_.resolve(token, domains_, states_);
    const auto entry = field_table_.find(token.field_id);
    if (entry == field_table_.end()) throw_missing("TurbidField has no device buffers");
    constexpr std::uint64_t bin_floats = 8;  // weight, source_mean, direct, diffuse, second moment, variance, count, 0
    constexpr std::uint64_t cell_bytes = 32 * bin_floats * sizeof(float);
    double total = 0;
    for (std::size_t owner = 0; owner < field.owners.size(); ++owner) {
        const std::uint64_t root = entry->second.root_cells.at(owner);
        float bins[32 * bin_floats];
        allocator_.download(entry->second.bins, bins, cell_bytes, root * cell_bytes,
                            "Turbid field integrated-source diagnostic download");
        for (std::uint64_t b = 0; b < 32; ++b) {
            total += static_cast<double>(bins[b * bin_floats]) * static_cast<double>(bins[b * bin_floats + 1]);
        }
    }
    return total;
}

template <class Allocator>
std::pair<std::vector<float>, std::vector<float>> TurbidResidency<Allocator>::download_field_spectral_source(
    const TurbidFieldToken& token) const {
    fields_.resolve(token, domains_, states_);
    const auto entry = field_table_.find(token.field_id);
    if (entry == field_table_.end() || !entry->second.front_source || !entry->second.back_source ||
        entry->second.spectral_band_count == 0) {
        throw_missing("TurbidField has no spectral source buffers");
    }
    const std::uint64_t count =
        checked_extent_product({entry->second.cell_count, 32, entry->second.spectral_band_count},
                               std::string(Allocator::backend_label) + " Turbid spectral diagnostic");
    std::pair<std::vector<float>, std::vector<float>> sources{std::vector<float>(count), std::vector<float>(count)};
    const std::string label = Allocator::backend_label;
    allocator_.download(entry->second.front_source, sources.first.data(), sizeof(float) * count, 0,
                        (label + " Turbid front-source diagnostic download").c_str());
    allocator_.download(entry->second.back_source, sources.second.data(), sizeof(float) * count, 0,
                        (label + " Turbid back-source diagnostic download").c_str());
    return sources;
}

}  // namespace vorn::turbid
