/*
 * Keeps one process-wide table from entry names to registered functions, and extracts entry names
 * from PTX text. Constructing a ModuleRegistration fills the table; find_entry and module_of_entry
 * read the same map under the same mutex. The pointers they return stay usable after the lock is
 * dropped, because nothing here removes or alters a stored module.
 */
#include "optix/emulation/program_registry.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace vorn::emulation {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<RegisteredModule>> modules;
    // The pointers lead into the modules above, whose heap addresses survive growth of the vector.
    // std::less<> allows lookup by string_view without building a string.
    std::map<std::string, std::pair<const RegisteredEntry*, const RegisteredModule*>, std::less<>> entries;
};

Registry& registry() {
    // Built on first use, so registrations from static initializers work in whatever order they
    // run, and never deleted, so lookups during process exit still work.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

ModuleRegistration::ModuleRegistration(const char* name, std::size_t launch_params_bytes,
                                       std::initializer_list<RegisteredEntry> entries) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    auto module = std::make_unique<RegisteredModule>();
    module->name = name;
    module->launch_params_bytes = launch_params_bytes;
    module->entries.assign(entries.begin(), entries.end());
    // Entries are indexed only after the vector is filled, since a later reallocation would leave
    // &entry dangling. A name registered twice resolves to the latest registration.
    for (const RegisteredEntry& entry : module->entries) r.entries[entry.name] = {&entry, module.get()};
    r.modules.push_back(std::move(module));
}

const RegisteredEntry* find_entry(std::string_view name) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(name);
    return it == r.entries.end() ? nullptr : it->second.first;
}

const RegisteredModule* module_of_entry(std::string_view name) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(name);
    return it == r.entries.end() ? nullptr : it->second.second;
}

std::vector<std::string> ptx_entry_names(std::string_view ptx) {
    std::vector<std::string> names;
    constexpr std::string_view directive = ".entry";
    for (std::size_t at = ptx.find(directive); at != std::string_view::npos; at = ptx.find(directive, at + 1)) {
        // The directive must stand as its own word: in ".visible .entry foo(" the match at 9
        // follows a space, the name starts at 16 and stops at the parenthesis, giving "foo".
        const bool starts_word = at == 0 || ptx[at - 1] == ' ' || ptx[at - 1] == '\t' || ptx[at - 1] == '\n';
        std::size_t p = at + directive.size();
        if (!starts_word || p >= ptx.size() || (ptx[p] != ' ' && ptx[p] != '\t')) continue;
        while (p < ptx.size() && (ptx[p] == ' ' || ptx[p] == '\t')) ++p;
        const std::size_t begin = p;
        while (p < ptx.size() && (std::isalnum(static_cast<unsigned char>(ptx[p])) || ptx[p] == '_' || ptx[p] == '$')) ++p;
        if (p > begin) names.emplace_back(ptx.substr(begin, p - begin));
    }
    return names;
}

}  // namespace vorn::emulation
