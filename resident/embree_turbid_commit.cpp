// The CPU backend's Turbid domain commit. Without device memory its resident table records only the
// identity, revision and generation of each committed domain; the checkpoints and counters are those
// of the GPU domain commits without allocations and uploads.
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "embree/embree_scene_manager.h"

namespace vorn::embree {

namespace {

constexpr const char* stale_domain = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";

}  // namespace

void EmbreeSceneManager::check_injected_commit_failure(const std::string& stage) {
    if (armed_commit_failure_.empty() || armed_commit_failure_ != stage) return;
    // Cleared before the throw so that an arming fires once.
    armed_commit_failure_.clear();
    throw std::runtime_error("Injected Embree Turbid commit failure: " + stage);
}

void EmbreeSceneManager::commit_turbid_domains(turbid::TurbidDomainStore& staged,
                                               const std::vector<std::uint64_t>& domain_ids) {
    description_.require_idle();
    std::unordered_map<std::uint64_t, turbid::ResidentDomainEntry> table;
    table.reserve(domain_ids.size());
    std::uint64_t new_generations = 0;
    for (const std::uint64_t id : domain_ids) {
        const auto key = staged.domain_keys.find(id);
        if (key == staged.domain_keys.end()) throw std::invalid_argument(stale_domain);
        const turbid::TurbidDomain& domain = staged.domains.at(key->second);
        const auto resident = resident_domains_.find(id);
        const bool unchanged =
            resident != resident_domains_.end() && resident->second.resident_revision == domain.resident_revision;
        if (unchanged) {
            table.emplace(id, resident->second);
        } else {
            // A repeated new or changed id still takes a generation; its first entry stays.
            ++new_generations;
            table.emplace(id, turbid::ResidentDomainEntry{id, domain.resident_revision,
                                                          domain_residency_counters_.generation_count + new_generations});
        }
    }

    // TurbidStates and TurbidFields derived from a domain that changed or left go with it.
    turbid::TurbidStateStore states = turbid_states_;
    states.prune_stale(staged);
    turbid::TurbidFieldTable fields = turbid_fields_;
    fields.prune_stale(staged, states);
    check_injected_commit_failure("derived_prune_stage");
    check_injected_commit_failure("table_stage");
    check_injected_commit_failure("table_replace");
    check_injected_commit_failure("removal");

    // Nothing below can throw: the scene manager changes all at once or not at all.
    turbid_domains_.domains = std::move(staged.domains);
    turbid_domains_.domain_keys = std::move(staged.domain_keys);
    turbid_domains_.relations = std::move(staged.relations);
    resident_domains_ = std::move(table);
    turbid_states_ = std::move(states);
    turbid_fields_ = std::move(fields);
    domain_residency_counters_.generation_count += new_generations;
    domain_residency_counters_.commit_count += 1;
}

turbid::TurbidDomainResidency EmbreeSceneManager::turbid_domain_residency() const {
    turbid::TurbidDomainResidency report;
    report.entries.reserve(resident_domains_.size());
    for (const auto& [id, entry] : resident_domains_) report.entries.push_back(entry);
    std::sort(report.entries.begin(), report.entries.end(),
              [](const turbid::ResidentDomainEntry& a, const turbid::ResidentDomainEntry& b) {
                  return a.domain_id < b.domain_id;
              });
    report.counters = domain_residency_counters_;
    return report;
}

}  // namespace vorn::embree
