/*
 * Builds the octree cells of a field on the host, or marks the field pending until a device-built
 * topology is adopted, and issues the tokens by which fields are found again. Creation resolves
 * the state, derives one box per owner, then lets the builder append cells parent first, so an
 * owner's root sits at its own cell offset. Cells, offsets and boxes share the owner order, and
 * the byte formula is checked against the budget while cells are added. A rebuilt field keeps its
 * id and gains a revision, which makes older tokens stale.
 */
#include "turbid/turbid_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/physical_constants.h"
#include "module/buffer_checks.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Divides before multiplying because an unsigned product would wrap silently; the test for zero
// keeps the division defined.
std::uint64_t checked_product(std::uint64_t a, std::uint64_t b, const char* name) {
    if (a != 0 && b > u64_max / a) throw std::overflow_error(std::string(name) + " byte overflow");
    return a * b;
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    if (b > u64_max - a) throw std::overflow_error("Turbid field resident byte overflow");
    return a + b;
}

// The 4 x 8 layout is wired into the bin arithmetic, for example the divisions by 8 in
// bin_centre_direction, so another configuration would be binned wrongly.
void require_default_layout(const TurbidSamplingConfig& config) {
    if (config.orientation_theta_bins != 4 || config.orientation_phi_bins != 8) {
        fail("Task 7 TurbidField requires the default 4 x 8 orientation layout");
    }
}

// Finds the scene relation that matches the owner's instance, component, medium and domain key,
// then takes the union of the bounds of the parts carrying that relation's owner_id. The result
// holds the minimum corner first, then the maximum corner.
std::array<float, 6> owner_box(const TurbidDomain& domain, const TurbidDomainStore& domains,
                               const TurbidSampleOwner& owner) {
    const TurbidSceneRelations& relations = domains.relations;
    const std::uint64_t key = domain.definition.descriptor.domain_key;
    const TurbidSceneOwner* relation = nullptr;
    for (const TurbidSceneOwner& o : relations.owners) {
        if (o.instance_id == owner.instance_id && o.component_id == owner.component_id &&
            o.medium_id == owner.medium_id && o.domain_key == key) {
            relation = &o;
            break;
        }
    }
    if (relation == nullptr) fail("Turbid field owner has no authoritative scene relation");
    const float inf = std::numeric_limits<float>::infinity();
    // Starting inverted at infinity lets the first part set both corners through min and max.
    std::array<float, 6> box = {inf, inf, inf, -inf, -inf, -inf};
    bool any = false;
    for (const TurbidScenePart& part : relations.parts) {
        if (part.owner_id != relation->owner_id) continue;
        any = true;
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(box[a], part.bounds_min[a]);
            box[3 + a] = std::max(box[3 + a], part.bounds_max[a]);
        }
    }
    // Without a part the box would still be inverted and infinite, useless for Morton codes.
    if (!any) fail("Turbid field owner has no authoritative geometry part");
    return box;
}

// Centre of a cell: per axis the path bits of that axis, first level first, form the cell's index.
std::array<float, 3> cell_centre(const TurbidFieldCell& cell, const std::array<float, 6>& box) {
    std::array<float, 3> centre{};
    for (int a = 0; a < 3; ++a) {
        const std::uint64_t b = cell_axis_index(cell.morton_code, cell.depth, a);
        // The half step moves from the cell's lower face to its middle. At depth 2 with index 1, t
        // is 1.5 / 4 = 0.375, so an axis from 0 to 8 gives 3.
        const double t = (static_cast<double>(b) + 0.5) / std::ldexp(1.0, static_cast<int>(cell.depth));
        centre[a] = static_cast<float>(t * (box[3 + a] - box[a]) + box[a]);
    }
    return centre;
}

// Builds the host topology of one field; `state` is null when the values live on the device.
class TopologyBuilder {
public:
    TopologyBuilder(TurbidField& field, const TurbidDomain& domain, const TurbidState* state)
        : field_(field), set_(domain.samples), state_(state) {}

    // Expects owners, owner_bounds, channels and memory_budget to be set and cells to be empty.
    // The statistics come last because they need the finished tree.
    void build() {
        require_default_layout(set_.config);
        const std::uint64_t owners = field_.owners.size();
        // The leading 0 plus one end per owner gives owners + 1 offsets, so owner k has the cells
        // from offset k up to offset k + 1. Owners with 9 and 1 cells give 0, 9, 10.
        field_.owner_cell_offsets.assign(1, 0);
        // Each owner gets a root even when it has no samples, so a budget below one cell per owner
        // can be refused before any work.
        if (field_resident_bytes(owners, owners) > field_.memory_budget) {
            fail("Turbid field memory budget cannot hold mandatory roots");
        }
        for (std::uint64_t k = 0; k < owners; ++k) {
            owner_ = static_cast<std::uint32_t>(k);
            std::vector<std::uint64_t> indices;
            for (std::uint64_t s = set_.owner_offsets[k]; s < set_.owner_offsets[k + 1]; ++s) indices.push_back(s);
            build_cell(indices, 0, 0, no_parent);
            field_.owner_cell_offsets.push_back(field_.cells.size());
        }
        field_.resident_bytes = field_.minimum_resident_bytes = field_resident_bytes(field_.cells.size(), owners);
        // build_cell tests the same formula before each append, so exceeding the budget here means
        // a broken invariant rather than bad input, hence logic_error.
        if (field_.resident_bytes > field_.memory_budget) {
            throw std::logic_error("Turbid field final resident bytes exceed its hard budget");
        }
        bool probe_recorded = false;
        for (const TurbidFieldCell& cell : field_.cells) {
            if (!cell.is_leaf) continue;
            field_.max_leaf_samples = std::max(field_.max_leaf_samples, cell.sample_count);
            // A root has no ancestor to fall back to, and without host state the bin weights are
            // all zero.
            if (state_ == nullptr || cell.parent == no_parent) continue;
            for (std::uint32_t bin = 0; bin < turbid_field_bins; ++bin) {
                if (cell.bins[bin].weight > 0) continue;
                std::uint32_t ancestor = cell.parent;
                // Climbs until an ancestor has weight in this bin or the root is reached. The root
                // ends the loop even when empty, so the weight is tested again afterwards.
                while (true) {
                    const TurbidFieldCell& a = field_.cells[ancestor];
                    if (a.bins[bin].weight > 0 || a.parent == no_parent) break;
                    ancestor = a.parent;
                }
                if (!(field_.cells[ancestor].bins[bin].weight > 0)) continue;
                // Counts pairs of leaf and bin, not leaves: a leaf with three empty bins that
                // ancestors can fill adds 3.
                ++field_.ancestor_fallback_count;
                // Only the first such pair is kept, as a sample point and normal for which the
                // leaf's own bin is empty.
                if (!probe_recorded) {
                    probe_recorded = true;
                    field_.fallback_probe_position = cell_centre(cell, field_.owner_bounds[cell.owner]);
                    field_.fallback_probe_normal = bin_centre_direction(bin);
                }
            }
        }
        if (state_ != nullptr) {
            for (std::uint64_t k = 0; k < owners; ++k) {
                // Only roots are summed, since a root already holds all samples of its owner and
                // adding deeper cells would count them again.
                for (const TurbidFieldBin& bin : field_.cells[field_.owner_cell_offsets[k]].bins) {
                    field_.integrated_source += bin.source_sum;
                }
            }
        } else {
            field_.topology_source = "native.host-topology.device-values";
        }
    }

private:
    // Appends the cell, then recurses into its non-empty octants in ascending digit order. Parents
    // therefore precede their children, and an owner's cells stay contiguous.
    void build_cell(const std::vector<std::uint64_t>& indices, std::uint64_t path, std::uint32_t depth,
                    std::uint32_t parent) {
        const std::uint64_t owners = field_.owners.size();
        TurbidFieldCell cell;
        // The shift aligns paths of different depths at their first digit, and the depth breaks
        // ties so a parent sorts before its first child. Path 5 at depth 1 and its child 40 at
        // depth 2 both shift to 5 << 33, then differ by 1 against 2.
        cell.sort_key = depth == 0 ? 0 : (path << (36 - 3 * depth)) | depth;
        cell.morton_code = path;
        cell.parent = parent;
        cell.owner = owner_;
        cell.depth = depth;
        cell.sample_count = static_cast<std::uint32_t>(indices.size());
        if (field_resident_bytes(field_.cells.size() + 1, owners) > field_.memory_budget) {
            fail("Turbid field memory budget cannot hold the next cell");
        }
        // Cell indices are 32-bit on the device (parents, keys) and a parent of 0xFFFFFFFF marks a root.
        require_device_index(field_.cells.size() + 1, "Turbid field cell");
        // Samples are added at each level they pass through, not just in leaves; the ancestor
        // fallback and the root totals depend on these inner sums.
        if (state_ != nullptr) {
            for (std::uint64_t i : indices) accumulate(cell, i);
        }
        // An index is kept rather than a reference, because the recursive appends can reallocate
        // the vector.
        const std::uint32_t index = static_cast<std::uint32_t>(field_.cells.size());
        field_.cells.push_back(cell);
        if (indices.size() <= set_.config.max_samples_per_leaf_cell) return;
        // Samples at the same position never separate however often the cell is split, so the
        // depth limit is what ends the recursion for them.
        if (depth >= turbid_field_max_depth) fail("Turbid field depth cannot satisfy its leaf sample cap");
        std::array<std::vector<std::uint64_t>, 8> children;
        const std::array<float, 6>& box = field_.owner_bounds[owner_];
        for (std::uint64_t i : indices) {
            // The code one level deeper, taken against the owner's whole box, ends in the three
            // bits that choose the octant. Its leading bits must equal this cell's path, since the
            // child path is formed below as path << 3 | digit.
            children[morton_code(set_.samples[i].position, box, depth + 1) & 7u].push_back(i);
        }
        std::uint64_t non_empty = 0;
        for (const auto& c : children) non_empty += c.empty() ? 0 : 1;
        // Tests all the children at once, so a split that cannot fit fails before the first child
        // is built. Empty octants get no cell and cost nothing.
        if (field_resident_bytes(field_.cells.size() + non_empty, owners) > field_.memory_budget) {
            fail("Turbid field memory budget cannot satisfy leaf sample cap");
        }
        field_.cells[index].is_leaf = false;
        for (std::uint64_t digit = 0; digit < 8; ++digit) {
            if (!children[digit].empty()) build_cell(children[digit], (path << 3) | digit, depth + 1, index);
        }
    }

    // Needs a non-null state. The sums are weighted totals, so a mean comes from dividing by the
    // bin's weight: weights 2 and 1 with values 3 and 6 give 12 / 3 = 4.
    void accumulate(TurbidFieldCell& cell, std::uint64_t i) const {
        const TurbidLeafAreaSample& s = set_.samples[i];
        // A sample with a zero normal has no bin and throws here, which aborts the build.
        TurbidFieldBin& bin = cell.bins[orientation_bin(s.normal)];
        const double w = s.weight;
        const float p = state_->p_sun[i];
        double v[3];
        for (int c = 0; c < 3; ++c) {
            const auto f = static_cast<TurbidStateField>(field_.channels[c]);
            v[c] = field_channel_value(p, state_->sunlit.column(f)[i], state_->shaded.column(f)[i]);
        }
        const auto source = static_cast<TurbidStateField>(field_.channels[0]);
        const double a = state_->sunlit.column(source)[i];
        const double b = state_->shaded.column(source)[i];
        bin.weight += w;
        bin.source_sum += w * v[0];
        bin.direct_sum += w * v[1];
        bin.diffuse_sum += w * v[2];
        bin.count += 1;
        // The second moment is kept for the first channel only, from its sunlit and shaded values
        // rather than the combined one.
        bin.source_second_moment += w * field_second_moment(p, a, b);
    }

    TurbidField& field_;
    const TurbidSampleSet& set_;
    const TurbidState* state_;
    // Set by build before each root and read throughout the recursion below it.
    std::uint32_t owner_ = 0;
};

// Starts at 1 because resolve treats a field id of 0 as stale.
std::atomic<std::uint64_t> field_id_counter{1};

}  // namespace

// Compares state tokens with their own operator, whereas reuse and resolve go through
// same_state_revisions.
bool operator==(const TurbidFieldToken& a, const TurbidFieldToken& b) {
    return a.field_id == b.field_id && a.domain_id == b.domain_id && a.state_token == b.state_token &&
           a.field_revision == b.field_revision;
}

void throw_stale_field_token() {
    fail("Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

// Returns the counter itself, so a caller that changes it changes the ids handed out next.
std::atomic<std::uint64_t>& turbid_field_id_counter() { return field_id_counter; }

std::uint64_t allocate_field_id() { return allocate_from_counter(field_id_counter); }

std::uint64_t morton_code(const float point[3], const std::array<float, 6>& box, std::uint32_t depth) {
    return morton_code_of(point, box.data(), box.data() + 3, depth);
}

// The integer division picks the theta row and the remainder the phi column. Bin 10 is row 1,
// column 2: theta is 1.5 x 22.5 = 33.75 degrees and phi is 2.5 x 45 = 112.5 degrees. Theta stays
// below 90 degrees, so z is positive.
std::array<float, 3> bin_centre_direction(std::uint32_t bin) {
    const double pi = core::kPiDouble;
    const double theta = (bin / 8 + 0.5) * (pi / 2) * 0.25;
    const double phi = (bin % 8 + 0.5) * 2 * pi * 0.125;
    return {static_cast<float>(std::cos(phi) * std::sin(theta)), static_cast<float>(std::sin(phi) * std::sin(theta)),
            static_cast<float>(std::cos(theta))};
}

std::uint32_t orientation_bin(const float normal[3]) {
    const int bin = orientation_bin_of(normal[0], normal[1], normal[2]);
    if (bin < 0) fail("Turbid field lookup normal is zero");
    return static_cast<std::uint32_t>(bin);
}

// The accounting behind every budget test on the host. Nine cells for one owner take 9 x 1576 + 24
// + 24 + 2 x 8 = 14248 bytes; a total past 64 bits throws instead of wrapping to a small one.
std::uint64_t field_resident_bytes(std::uint64_t cells, std::uint64_t owners) {
    const std::uint64_t cell_bytes = checked_product(cells, 1576, "Turbid field cell");
    const std::uint64_t owner_bytes = checked_product(owners, 24, "Turbid field owner");
    const std::uint64_t bounds_bytes = checked_product(owners, 24, "Turbid field bounds");
    if (owners == u64_max) throw std::overflow_error("Turbid field owner offsets byte overflow");
    const std::uint64_t offset_bytes = checked_product(owners + 1, 8, "Turbid field owner offsets");
    return checked_sum(checked_sum(checked_sum(cell_bytes, owner_bytes), bounds_bytes), offset_bytes);
}

// Decides whether a field still belongs to a state: one differing revision prevents reuse and
// makes a token stale.
bool same_state_revisions(const TurbidStateToken& a, const TurbidStateToken& b) {
    return a.state_id == b.state_id && a.domain_revision == b.domain_revision &&
           a.transport_revision == b.transport_revision && a.state_revision == b.state_revision &&
           a.geometry_revision == b.geometry_revision && a.property_revision == b.property_revision &&
           a.illumination_revision == b.illumination_revision &&
           a.microclimate_revision == b.microclimate_revision && a.sampling_revision == b.sampling_revision;
}

// Keeps the order of cells, so parent indices stay valid, and splits the 64-bit Morton code into
// its low and high words.
std::vector<backend::DeviceTurbidFieldCell> TurbidField::device_cells() const {
    std::vector<backend::DeviceTurbidFieldCell> out;
    out.reserve(cells.size());
    for (const TurbidFieldCell& c : cells) {
        out.push_back({static_cast<std::uint32_t>(c.morton_code & 0xFFFFFFFFu),
                       static_cast<std::uint32_t>(c.morton_code >> 32), c.parent, c.owner, c.depth, c.sample_count});
    }
    return out;
}

// Entry k belongs to owner k, matching the owner index stored in each cell.
std::vector<backend::DeviceTurbidFieldBounds> TurbidField::device_bounds() const {
    std::vector<backend::DeviceTurbidFieldBounds> out(owner_bounds.size());
    for (std::size_t k = 0; k < owner_bounds.size(); ++k) {
        for (int a = 0; a < 3; ++a) {
            out[k].min[a] = owner_bounds[k][a];
            out[k].max[a] = owner_bounds[k][3 + a];
        }
    }
    return out;
}

// Both refusals come before the first assignment, so a rejected topology leaves the field pending
// and unchanged. An unknown id throws the stale token error.
void TurbidFieldTable::adopt_device_topology(std::uint64_t field_id, TurbidFieldDeviceTopologyRecord topology) {
    TurbidField& field = field_by_id(field_id);
    if (!field.device_topology_pending) {
        throw std::logic_error("device topology cannot replace an authoritative host field");
    }
    if (field.memory_budget < topology.resident_bytes) {
        fail("Vulkan Turbid field resident buffers exceed the hard budget");
    }
    field.cells = std::move(topology.cells);
    field.owner_cell_offsets = std::move(topology.owner_cell_offsets);
    field.resident_bytes = topology.resident_bytes;
    field.minimum_resident_bytes = topology.minimum_resident_bytes;
    field.max_leaf_samples = topology.max_leaf_samples;
    field.ancestor_fallback_count = topology.ancestor_fallback_count;
    field.fallback_probe_position = topology.fallback_probe_position;
    field.fallback_probe_normal = topology.fallback_probe_normal;
    // Clearing the flag makes a second adoption throw until renew_revision sets the field pending
    // again.
    field.device_topology_pending = false;
    field.device_key_generation_count = 1;
    field.device_sort_count = 1;
    field.device_split_count = 1;
    field.device_classify_invocation_count = topology.classify_invocation_count;
    field.device_scan_invocation_count = topology.scan_invocation_count;
    field.device_fill_invocation_count = topology.fill_invocation_count;
    field.topology_source = "vulkan.slang.device";
}

// Returns the domain's current field when state revisions, channels and budget all match;
// otherwise builds a replacement. The new field is completed in a local before the table is
// touched, so a failed build leaves the old one in place.
TurbidFieldToken TurbidFieldTable::create_or_reuse(const TurbidDomainStore& domains, const TurbidStateStore& states,
                                                   const TurbidStateToken& state_token,
                                                   std::array<std::uint8_t, 3> channels, std::uint64_t memory_budget,
                                                   bool device_topology) {
    if (memory_budget == 0) fail("Turbid field memory budget must be positive");
    const TurbidState& state = states.resolve(state_token, domains);
    const TurbidDomain& domain = domains.domain_by_id(state.domain_id);
    const auto existing = field_of_domain.find(state.domain_id);
    if (existing != field_of_domain.end()) {
        const TurbidField& current = fields.at(existing->second);
        if (same_state_revisions(current.state_token, state_token) && current.channels == channels &&
            current.memory_budget == memory_budget) {
            return current.token();
        }
    }
    TurbidField field;
    field.domain_id = state.domain_id;
    field.state_token = state_token;
    field.channels = channels;
    field.memory_budget = memory_budget;
    field.owners = domain.samples.owners;
    // Keys, parents and sample indices are 32-bit on the device: refuse sizes past them up front.
    require_device_index(field.owners.size(), "Turbid field owner");
    require_device_index(domain.samples.samples.size(), "Turbid field sample");
    // Filled in owner order, because the builder looks boxes up by owner index.
    for (const TurbidSampleOwner& owner : field.owners) field.owner_bounds.push_back(owner_box(domain, domains, owner));
    if (existing == field_of_domain.end()) {
        field.field_id = allocate_field_id();
        field.field_revision = 1;
    } else {
        const TurbidField& current = fields.at(existing->second);
        // Wrapping would produce revision 0, which resolve rejects as stale.
        if (current.field_revision == u64_max) throw std::overflow_error("Turbid field revision overflow");
        field.field_id = current.field_id;
        field.field_revision = current.field_revision + 1;
    }
    if (device_topology) {
        require_default_layout(domain.samples.config);
        // Cells and offsets stay empty until adopt_device_topology supplies them.
        field.device_topology_pending = true;
        field.host_plan_cell_count = 0;
        field.topology_source = "vulkan.slang.pending";
    } else {
        // A device-resident state has no host values to sum, so only the tree is built and the
        // bins stay zero.
        TopologyBuilder(field, domain, state.device_resident ? nullptr : &state).build();
    }
    if (existing != field_of_domain.end()) fields.erase(existing->second);
    // Taken before the field is moved into the table.
    const TurbidFieldToken token = field.token();
    field_of_domain[field.domain_id] = field.field_id;
    fields.insert_or_assign(field.field_id, std::move(field));
    return token;
}

// Makes outstanding tokens stale without changing the id. A host field keeps its cells, while a
// device field starts over as pending.
TurbidFieldToken TurbidFieldTable::renew_revision(std::uint64_t field_id, bool device_topology) {
    TurbidField& field = field_by_id(field_id);
    if (field.field_revision == u64_max) throw std::overflow_error("Turbid field revision overflow");
    field.field_revision += 1;
    if (device_topology) {
        // Only identity, inputs and owner data are carried over; cells, statistics and spectral
        // source data return to their defaults.
        TurbidField pending;
        pending.field_id = field.field_id;
        pending.domain_id = field.domain_id;
        pending.state_token = field.state_token;
        pending.field_revision = field.field_revision;
        pending.channels = field.channels;
        pending.memory_budget = field.memory_budget;
        // Moving is fine here because the old field is overwritten just below.
        pending.owners = std::move(field.owners);
        pending.owner_bounds = std::move(field.owner_bounds);
        pending.device_topology_pending = true;
        pending.topology_source = "vulkan.slang.pending";
        field = std::move(pending);
    }
    return field.token();
}

// Checks the token against the stored field first, then has the state store resolve the state, so
// a field whose state is no longer current is refused even if the field itself is unchanged.
const TurbidField& TurbidFieldTable::resolve(const TurbidFieldToken& token, const TurbidDomainStore& domains,
                                             const TurbidStateStore& states) const {
    // Zeros are the defaults of a token that was never issued.
    if (token.field_id == 0 || token.domain_id == 0 || token.field_revision == 0) throw_stale_field_token();
    const auto found = fields.find(token.field_id);
    if (found == fields.end()) throw_stale_field_token();
    const TurbidField& field = found->second;
    if (field.domain_id != token.domain_id || field.field_revision != token.field_revision ||
        !same_state_revisions(field.state_token, token.state_token)) {
        throw_stale_field_token();
    }
    const TurbidState& state = states.resolve(token.state_token, domains);
    if (state.domain_id != token.domain_id) throw_stale_field_token();
    return field;
}

// The token is made from the field itself, so what this really tests is whether the field's state
// is still current.
const TurbidField& TurbidFieldTable::resolve_by_id(std::uint64_t field_id, const TurbidDomainStore& domains,
                                                   const TurbidStateStore& states) const {
    const TurbidField& field = field_by_id(field_id);
    return resolve(field.token(), domains, states);
}

// Looks up by id alone and does not check that the field's state is current; use resolve for that.
const TurbidField& TurbidFieldTable::field_by_id(std::uint64_t field_id) const {
    const auto found = fields.find(field_id);
    if (found == fields.end()) throw_stale_field_token();
    return found->second;
}

TurbidField& TurbidFieldTable::field_by_id(std::uint64_t field_id) {
    const auto found = fields.find(field_id);
    if (found == fields.end()) throw_stale_field_token();
    return found->second;
}

std::vector<std::uint64_t> TurbidFieldTable::sorted_field_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(fields.size());
    for (const auto& entry : fields) ids.push_back(entry.first);
    // The map's iteration order is unspecified, so sorting gives callers a repeatable order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Keeps a field only if its domain and state still exist, the state's token equals the one it was
// built from, and the state still matches its domain. Lookups use find, so a missing entry drops
// the field instead of throwing.
void TurbidFieldTable::prune_stale(const TurbidDomainStore& domains, const TurbidStateStore& states) {
    for (auto it = fields.begin(); it != fields.end();) {
        const TurbidField& f = it->second;
        bool keep = false;
        const auto state_it = states.states.find(f.state_token.state_id);
        if (domains.domain_keys.count(f.domain_id) != 0 && state_it != states.states.end()) {
            const TurbidState& s = state_it->second;
            const auto key = domains.domain_keys.find(s.domain_id);
            keep = key != domains.domain_keys.end() && f.state_token == s.token &&
                   state_matches_domain(s, domains.domain_by_id(s.domain_id));
        }
        if (keep) {
            ++it;
            continue;
        }
        const auto entry = field_of_domain.find(f.domain_id);
        // The domain's entry is removed only when it points at this field, so an entry for another
        // field survives.
        if (entry != field_of_domain.end() && entry->second == it->first) field_of_domain.erase(entry);
        // Must come last, since erasing ends the life of the field that f refers to; the returned
        // iterator continues the loop.
        it = fields.erase(it);
    }
}

}  // namespace vorn::turbid
