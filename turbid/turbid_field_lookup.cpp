// TurbidField lookups (owner selection, deepest cell, ancestor fallback) and the thermal and SIF
// spectral sources integrated over the field's cells and bins.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/physical_constants.h"
#include "turbid/turbid_field.h"

namespace vorn::turbid {

namespace {

// Answers point and direction queries on a field and fills in its spectral sources. A lookup
// resolves the token, picks one owner by testing the point against part meshes, finds that owner's
// deepest cell on the point's path, then climbs parents until the normal's bin has weight. A build
// gets its field from create_or_reuse, renews the revision if a reused field receives other
// inputs, stores those inputs, then averages samples per cell and bin or flags the work for the
// device. Both paths rely on owner_cell_offsets, whose entries k and k + 1 bound the cells of
// owner k.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Both ends of the box count as inside. The negated test also makes a NaN coordinate fail, where
// testing for outside would let it through.
bool box_contains(const std::array<float, 6>& box, const float p[3]) {
    for (int a = 0; a < 3; ++a) {
        if (!(box[a] <= p[a] && p[a] <= box[3 + a])) return false;
    }
    return true;
}

// Accepts a point in any part of the owner, whatever the part's alias medium; the selector path of
// select_owner is stricter and matches the alias too.
bool owner_part_contains(const TurbidSceneRelations& relations, std::uint64_t owner_id, const float point[3]) {
    for (const TurbidScenePart& part : relations.parts) {
        if (part.owner_id == owner_id && part_contains(relations, part, point)) return true;
    }
    return false;
}

// Per-sample front and back values of every band of a spectral source.
using SampleSource = void (*)(const TurbidField&, const TurbidState&, std::uint64_t sample, double* front,
                              double* back);

// The shared math header holds these column numbers as plain integers, so this ties them to the
// enum: renumbering TurbidStateField without them stops the build.
static_assert(turbid_state_temperature == static_cast<std::uint32_t>(TurbidStateField::temperature) &&
              turbid_state_phi_f == static_cast<std::uint32_t>(TurbidStateField::phi_f));

// Thermal emission has no side, so front and back get the same value. Both temperatures are read
// once per sample, then reused for every band.
void thermal_sample(const TurbidField& field, const TurbidState& state, std::uint64_t i, double* front, double* back) {
    const double p = state.p_sun[i];
    const double t_sunlit = state.sunlit.column(TurbidStateField::temperature)[i];
    const double t_shaded = state.shaded.column(TurbidStateField::temperature)[i];
    for (std::size_t l = 0; l < field.spectral_wavelengths.size(); ++l) {
        // A single emissivity applies to every band; any other count is indexed by band, so it
        // must cover all of spectral_wavelengths.
        const double e = field.emissivity.size() == 1 ? field.emissivity[0] : field.emissivity[l];
        front[l] = back[l] = thermal_source_value(field.spectral_wavelengths[l], e, p, t_sunlit, t_shaded);
    }
}

// Works on flat row-major arrays with u excitation bands per row: the absorbed radiation has one
// row per sample, the matrices one row per emission band. With u = 4, sample 2 starts at element 8
// and emission band 3 at element 12. The yields are passed unmultiplied because sif_source_values
// applies them.
void sif_sample(const TurbidField& field, const TurbidState& state, std::uint64_t i, double* front, double* back) {
    const auto u = static_cast<std::uint32_t>(field.sif_excitation_wavelengths.size());
    const double p = state.p_sun[i];
    const double phi_sunlit = state.sunlit.column(TurbidStateField::phi_f)[i];
    const double phi_shaded = state.shaded.column(TurbidStateField::phi_f)[i];
    for (std::size_t m = 0; m < field.spectral_wavelengths.size(); ++m) {
        sif_source_values(p, phi_sunlit, phi_shaded, state.spectrum.absorbed_sw_direct.data() + i * u,
                          state.spectrum.absorbed_sw_diffuse.data() + i * u, field.sif_front_matrix.data() + m * u,
                          field.sif_back_matrix.data() + m * u, u, front[m], back[m]);
    }
}

// Turns per-sample values into weighted means for each cell, orientation bin and band. The sample
// index i addresses both the domain's samples and the state's columns, so the two must be in the
// same order, and set.owner_offsets must list the owners in the order of field.owners.
void integrate(TurbidField& field, const TurbidDomain& domain, const TurbidState& state, SampleSource source) {
    const std::uint64_t bands = field.spectral_wavelengths.size();
    const std::uint64_t cells = field.cells.size();
    const std::uint64_t cell_bins = cells * turbid_field_bins;  // cells are within 32-bit indexing
    // Dividing the limit by the band count tests the product without forming it, since a wrapped
    // product could pass the size check below. The zero test keeps the division defined when there
    // are no bands.
    if (bands != 0 && cell_bins > std::numeric_limits<std::uint64_t>::max() / bands) {
        fail("Turbid spectral field size overflows size_t");
    }
    const std::uint64_t size = cell_bins * bands;
    // The element count must fit a signed 32-bit index. With 100 bands a cell takes 32 x 100 =
    // 3200 elements, so 671088 cells still fit and one more fails.
    if (size > 2147483647ull) fail("Turbid spectral field exceeds native device indexing");
    // Sums are kept in double and narrowed to float only after the division, so many small
    // contributions are not lost to rounding.
    std::vector<double> front(size, 0.0), back(size, 0.0), weight(cell_bins, 0.0);
    std::vector<double> f(bands), b(bands);
    const TurbidSampleSet& set = domain.samples;
    for (std::uint64_t k = 0; k < field.owners.size(); ++k) {
        const std::array<float, 6>& box = field.owner_bounds[k];
        for (std::uint64_t i = set.owner_offsets[k]; i < set.owner_offsets[k + 1]; ++i) {
            const TurbidLeafAreaSample& s = set.samples[i];
            const std::uint32_t bin = orientation_bin(s.normal);
            const double w = s.weight;
            source(field, state, i, f.data(), b.data());
            for (std::uint64_t c = field.owner_cell_offsets[k]; c < field.owner_cell_offsets[k + 1]; ++c) {
                const TurbidFieldCell& cell = field.cells[c];
                // Comparing paths at the cell's own depth lets one sample count in every cell
                // along its path, from the root down, not just in the deepest. Coarser cells
                // therefore hold means over all their samples, and not means of their children's
                // means.
                if (morton_code(s.position, box, cell.depth) != cell.morton_code) continue;
                // Bins are contiguous within a cell and bands within a bin. Cell 2, bin 5 gives
                // slot 2 x 32 + 5 = 69, and with 10 bands its band 3 sits at 693.
                const std::uint64_t slot = c * turbid_field_bins + bin;
                weight[slot] += w;
                for (std::uint64_t l = 0; l < bands; ++l) {
                    front[slot * bands + l] += w * f[l];
                    back[slot * bands + l] += w * b[l];
                }
            }
        }
    }
    field.spectral_source_front.assign(size, 0.0f);
    field.spectral_source_back.assign(size, 0.0f);
    for (std::uint64_t slot = 0; slot < cell_bins; ++slot) {
        // A bin that received no weight keeps the zeros assigned above; dividing would give 0 / 0.
        // Zero here therefore does not tell an empty bin from one with no emission; the weight
        // does.
        if (!(weight[slot] > 0)) continue;
        for (std::uint64_t l = 0; l < bands; ++l) {
            field.spectral_source_front[slot * bands + l] = static_cast<float>(front[slot * bands + l] / weight[slot]);
            field.spectral_source_back[slot * bands + l] = static_cast<float>(back[slot * bands + l] / weight[slot]);
        }
    }
}

// A field that was reused (not freshly built by this call) and whose source inputs change.
bool reused_with_new_source(const TurbidFieldTable& table, const TurbidFieldToken& before,
                            const TurbidFieldToken& after, TurbidFieldSpectralSource kind,
                            const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                            const std::vector<float>& excitation, const std::vector<float>& front,
                            const std::vector<float>& back) {
    // An unchanged token means create_or_reuse handed back the field that was already there. A
    // different one is already new to its holders, so it needs no further revision.
    if (!(before == after)) return false;
    const TurbidField& f = table.field_by_id(after.field_id);
    // The comparison is exact, element by element, and covers the inputs of both kinds. This works
    // because each setter clears the vectors its kind does not use, and the builders pass those as
    // empty.
    return f.spectral_source_kind != kind || f.spectral_wavelengths != wavelengths || f.emissivity != emissivity ||
           f.sif_excitation_wavelengths != excitation || f.sif_front_matrix != front || f.sif_back_matrix != back;
}

// A domain without a field yields a default-constructed token, so callers can compare before and
// after without a separate case for the first build.
TurbidFieldToken current_token(const TurbidFieldTable& table, std::uint64_t domain_id) {
    const auto found = table.field_of_domain.find(domain_id);
    return found == table.field_of_domain.end() ? TurbidFieldToken{} : table.fields.at(found->second).token();
}

}  // namespace

// Names match exactly, including case; anything else throws.
TurbidFieldChannel parse_field_channel(const std::string& name) {
    if (name == "source") return TurbidFieldChannel::source;
    if (name == "direct") return TurbidFieldChannel::direct;
    if (name == "diffuse") return TurbidFieldChannel::diffuse;
    fail("unknown Turbid field source kind: " + name);
}

// Sums the signed solid angles the triangles subtend at the point. For a closed, consistently
// wound mesh the sum is 4 pi in size inside and 0 outside. From the centre of a cube, each of 12
// equal triangles gives pi / 3, adding up to 4 pi.
bool part_contains(const TurbidSceneRelations& relations, const TurbidScenePart& part, const float point[3]) {
    const double p[3] = {point[0], point[1], point[2]};
    for (int a = 0; a < 3; ++a) {
        // The cheap box test comes first to spare the triangle loop. Its 1e-6 margin keeps points
        // that rounding has pushed just off the surface in play for the full test.
        if (part.bounds_min[a] - 1e-6 > p[a] || p[a] > part.bounds_max[a] + 1e-6) return false;
    }
    if (part.triangle_count == 0) return false;
    // Reads one corner and shifts it so that the query point is the origin, as the solid angle
    // formula needs. Both indices are checked before use, so a bad triangle row or vertex index
    // throws instead of reading past the arrays.
    const auto vertex = [&](std::uint64_t row, double out[3]) {
        if (row >= relations.triangles.size()) throw std::out_of_range("invalid vector subscript");
        const std::uint64_t index = relations.triangles[row];
        if (3 * index + 2 >= relations.vertices.size()) throw std::out_of_range("invalid vector subscript");
        for (int a = 0; a < 3; ++a) out[a] = static_cast<double>(relations.vertices[3 * index + a]) - p[a];
    };
    const auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    double total = 0;
    // triangle_offset counts triangles, not indices: triangle 5 uses index rows 15, 16 and 17.
    for (std::uint64_t t = part.triangle_offset; t < part.triangle_offset + part.triangle_count; ++t) {
        double a[3], b[3], c[3];
        vertex(3 * t, a);
        vertex(3 * t + 1, b);
        vertex(3 * t + 2, c);
        const double la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
        // A point on a corner has no defined solid angle, as the vector to it has no length, so it
        // is settled here as inside.
        if (la <= 1e-6 || lb <= 1e-6 || lc <= 1e-6) return true;
        const double bxc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
        // The triple product over this denominator is the tangent of half the solid angle. atan2
        // keeps the right quadrant when the denominator goes negative, which happens for triangles
        // seen under more than pi.
        const double denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
        total += 2.0 * std::atan2(dot(a, bxc), denominator);
    }
    // The threshold lies halfway between 0 and 4 pi, which leaves room for rounding on both sides.
    // Taking the size of the sum accepts meshes wound inwards as well as outwards.
    return std::abs(total) > 2.0 * core::kPiDouble;
}

// Returns an index into field.owners. Without a selector the point alone must single out one
// owner; with one, the selector is checked against the scene first and the point must then lie in
// the selected parts.
std::uint32_t TurbidFieldTable::select_owner(const TurbidField& field, const TurbidDomainStore& domains,
                                             const float point[3],
                                             const std::optional<TurbidFieldOwnerSelector>& selector) const {
    const TurbidSceneRelations& relations = domains.relations;
    if (!selector) {
        std::uint64_t counted = 0;
        std::uint32_t chosen = 0;
        for (std::uint32_t k = 0; k < field.owners.size(); ++k) {
            if (!box_contains(field.owner_bounds[k], point)) continue;
            const TurbidSampleOwner& o = field.owners[k];
            // Field owners carry no scene owner ID, so the instance, component and medium triple
            // links them to the relation. Only the first relation with that triple is tested.
            for (const TurbidSceneOwner& r : relations.owners) {
                if (r.instance_id != o.instance_id || r.component_id != o.component_id || r.medium_id != o.medium_id) {
                    continue;
                }
                if (owner_part_contains(relations, r.owner_id, point)) {
                    // The search goes on after a hit because overlapping owners must be reported
                    // as ambiguous, not settled by their order.
                    ++counted;
                    chosen = k;
                }
                break;
            }
        }
        if (counted == 0) fail("Turbid field lookup is outside every field owner");
        if (counted > 1) fail("Turbid field lookup is ambiguous without a stable owner/medium selector");
        return chosen;
    }
    const TurbidFieldOwnerSelector& s = *selector;
    // An alias of no_id passes this check and stands for parts without an alias, while 0 or the
    // medium's own ID is refused. The owner and medium must both be real IDs.
    if (s.owner_id == 0 || s.owner_id == no_id || s.medium_id == 0 || s.medium_id == no_id ||
        s.resolved_alias_medium_id == 0 || s.resolved_alias_medium_id == s.medium_id) {
        fail("Turbid field owner selection requires stable owner and medium IDs");
    }
    const TurbidDomain& domain = domains.domain_by_id(field.domain_id);
    const TurbidSceneOwner* relation = nullptr;
    for (const TurbidSceneOwner& r : relations.owners) {
        if (r.owner_id == s.owner_id) {
            relation = &r;
            break;
        }
    }
    // The domain key is compared as well, so that an owner that exists in the scene but belongs to
    // another domain cannot be used with this field.
    if (relation == nullptr || relation->medium_id != s.medium_id ||
        relation->domain_key != domain.definition.descriptor.domain_key) {
        fail("Turbid field owner selector does not belong to this domain");
    }
    if (s.resolved_alias_medium_id != no_id) {
        bool known = false;
        // Checked apart from the point test, so a wrong alias gets its own message and is not
        // reported as a point outside the parts.
        for (const TurbidScenePart& part : relations.parts) {
            known = known || (part.owner_id == s.owner_id && part.alias_medium_id == s.resolved_alias_medium_id);
        }
        if (!known) fail("Turbid field resolved alias does not belong to its owner");
    }
    bool inside = false;
    for (const TurbidScenePart& part : relations.parts) {
        // With an alias of no_id this matches just those parts whose own alias is no_id. An
        // owner's aliased parts are then not searched, even if they hold the point.
        if (part.owner_id == s.owner_id && part.alias_medium_id == s.resolved_alias_medium_id &&
            part_contains(relations, part, point)) {
            inside = true;
            break;
        }
    }
    if (!inside) fail("Turbid field lookup lies outside the selected authoritative part union");
    for (std::uint32_t k = 0; k < field.owners.size(); ++k) {
        const TurbidSampleOwner& o = field.owners[k];
        if (o.instance_id == relation->instance_id && o.component_id == relation->component_id &&
            o.medium_id == relation->medium_id) {
            return k;
        }
    }
    // Reached when the scene knows the owner and the point lies in it, but the field holds no
    // entry with its triple.
    fail("Turbid field selector has no resident owner");
}

TurbidFieldLookupResult TurbidFieldTable::lookup(const TurbidFieldToken& token, const TurbidDomainStore& domains,
                                                 const TurbidStateStore& states, const float point[3],
                                                 const float normal[3], TurbidFieldChannel channel,
                                                 const std::optional<TurbidFieldOwnerSelector>& selector) const {
    const TurbidField& field = resolve(token, domains, states);
    const std::uint32_t k = select_owner(field, domains, point, selector);
    const std::array<float, 6>& box = field.owner_bounds[k];
    // The scan starts from the owner's first cell without testing it, so that cell must be the
    // root, which holds every point of the owner.
    std::uint64_t best = field.owner_cell_offsets[k];
    for (std::uint64_t c = best + 1; c < field.owner_cell_offsets[k + 1]; ++c) {
        const TurbidFieldCell& cell = field.cells[c];
        // The depth test comes first because it is cheap and spares most path computations once a
        // deep cell is found. The scan needs no order among the cells after the root.
        if (cell.depth > field.cells[best].depth && morton_code(point, box, cell.depth) == cell.morton_code) best = c;
    }
    const std::uint32_t bin = orientation_bin(normal);
    std::uint64_t answer = best;
    // The bin stays fixed while the cell grows coarser, so the answer keeps the requested
    // orientation and gives up spatial detail. If the deepest cell is at depth 3 and only its
    // parent has weight in this bin, the result reports depths 3 and 2.
    while (!(field.cells[answer].bins[bin].weight > 0)) {
        if (field.cells[answer].parent == no_parent) fail("Turbid field orientation has no populated ancestor");
        answer = field.cells[answer].parent;
    }
    const TurbidFieldBin& b = field.cells[answer].bins[bin];
    double value = 0;
    switch (channel) {
        // The bins store weighted sums, so each channel is divided by the weight, which the loop
        // above has left greater than zero.
        case TurbidFieldChannel::source: value = b.source_sum / b.weight; break;
        case TurbidFieldChannel::direct: value = b.direct_sum / b.weight; break;
        case TurbidFieldChannel::diffuse: value = b.diffuse_sum / b.weight; break;
    }
    return {static_cast<float>(value), field.cells[best].depth, field.cells[answer].depth};
}

void TurbidFieldTable::set_thermal_source(std::uint64_t field_id, const TurbidDomainStore& domains,
                                          const TurbidStateStore& states, std::vector<float> wavelengths,
                                          std::vector<float> emissivity) {
    TurbidField& field = field_by_id(field_id);
    field.spectral_source_kind = TurbidFieldSpectralSource::thermal;
    field.spectral_wavelengths = std::move(wavelengths);
    field.emissivity = std::move(emissivity);
    // Inputs of the other kind are emptied so that a later build with the same thermal inputs
    // compares equal and keeps its revision.
    field.sif_excitation_wavelengths.clear();
    field.sif_front_matrix.clear();
    field.sif_back_matrix.clear();
    const TurbidState& state = states.resolve(field.state_token, domains);
    // A device-resident state, or a topology still to be built on the device, leaves the spectra to it.
    if (state.device_resident || field.device_topology_pending) {
        field.device_spectral_source_required = true;
        return;
    }
    integrate(field, domains.domain_by_id(state.domain_id), state, thermal_sample);
}

void TurbidFieldTable::set_sif_source(std::uint64_t field_id, const TurbidDomainStore& domains,
                                      const TurbidStateStore& states, std::vector<float> emission_wavelengths,
                                      std::vector<float> excitation_wavelengths, std::vector<float> front_matrix,
                                      std::vector<float> back_matrix) {
    TurbidField& field = field_by_id(field_id);
    field.spectral_source_kind = TurbidFieldSpectralSource::sif;
    field.spectral_wavelengths = std::move(emission_wavelengths);
    field.emissivity.clear();
    field.sif_excitation_wavelengths = std::move(excitation_wavelengths);
    field.sif_front_matrix = std::move(front_matrix);
    field.sif_back_matrix = std::move(back_matrix);
    const TurbidState& state = states.resolve(field.state_token, domains);
    // This comes before the band check because a device-resident state is not required to hold its
    // spectrum on the host.
    if (state.device_resident) {
        field.device_spectral_source_required = true;
        return;
    }
    // Only the number of bands is compared, not the wavelengths. The count sets the row stride in
    // sif_sample: with 3 bands in the state and 4 in the matrices, sample 2 would be read from
    // element 8 instead of 6.
    if (state.spectrum.wavelengths.empty() ||
        state.spectrum.wavelengths.size() != field.sif_excitation_wavelengths.size()) {
        fail("Turbid SIF source requires matching resident radiation bands");
    }
    // Placed after the band check, so a host state with the wrong bands is refused even when the
    // device will do the integration.
    if (field.device_topology_pending) {
        field.device_spectral_source_required = true;
        return;
    }
    integrate(field, domains.domain_by_id(state.domain_id), state, sif_sample);
}

TurbidFieldToken TurbidFieldTable::build_thermal_source(const TurbidDomainStore& domains,
                                                        const TurbidStateStore& states,
                                                        const TurbidStateToken& state_token,
                                                        std::uint64_t memory_budget, bool device_topology,
                                                        std::vector<float> wavelengths,
                                                        std::vector<float> emissivity) {
    // Must be read before create_or_reuse, which may replace the domain's field; afterwards a
    // reused field could not be told from a new one.
    const TurbidFieldToken before = current_token(*this, state_token.domain_id);
    TurbidFieldToken token =
        create_or_reuse(domains, states, state_token, thermal_source_channels, memory_budget, device_topology);
    // The comparison has to run before set_thermal_source, which overwrites the stored inputs and
    // takes over the vectors.
    if (reused_with_new_source(*this, before, token, TurbidFieldSpectralSource::thermal, wavelengths, emissivity, {},
                               {}, {})) {
        // Callers must go on with the renewed token, which is the one returned, since the field's
        // content is about to change under the earlier revision.
        token = renew_revision(token.field_id, device_topology);
    }
    // Runs even for a reused field with the same inputs, so the spectra are integrated or flagged
    // for the device again on every call.
    set_thermal_source(token.field_id, domains, states, std::move(wavelengths), std::move(emissivity));
    return token;
}

TurbidFieldToken TurbidFieldTable::build_sif_source(const TurbidDomainStore& domains, const TurbidStateStore& states,
                                                    const TurbidStateToken& state_token, std::uint64_t memory_budget,
                                                    bool device_topology, std::vector<float> emission_wavelengths,
                                                    std::vector<float> excitation_wavelengths,
                                                    std::vector<float> front_matrix, std::vector<float> back_matrix) {
    const TurbidFieldToken before = current_token(*this, state_token.domain_id);
    TurbidFieldToken token =
        create_or_reuse(domains, states, state_token, sif_source_channels, memory_budget, device_topology);
    // Follows the same order as the thermal build, with both matrices in the comparison: changing
    // one coefficient is enough to renew the revision.
    if (reused_with_new_source(*this, before, token, TurbidFieldSpectralSource::sif, emission_wavelengths, {},
                               excitation_wavelengths, front_matrix, back_matrix)) {
        token = renew_revision(token.field_id, device_topology);
    }
    set_sif_source(token.field_id, domains, states, std::move(emission_wavelengths), std::move(excitation_wavelengths),
                   std::move(front_matrix), std::move(back_matrix));
    return token;
}

}  // namespace vorn::turbid
