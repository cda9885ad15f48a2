/*
 * Decodes a SPIR-V word stream into id-keyed tables and answers three questions from them: whether
 * a program fits one compute pipeline, which bindings it declares, and how many bytes its
 * push-constant block covers. The full check runs the validator first and decodes only what it
 * accepted, then compares capabilities, entry point, workgroup size and resources with the
 * pipeline's shape, and the first mismatch throws. The two queries and the name-list comparison
 * decode directly, without validating. Sizes, types and names are found by following ids from each
 * variable to its pointer type and on to the pointed-to type.
 */
#include "vulkan/spirv_interface.h"

#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorn::vulkan {

namespace {

// The SPIR-V opcodes, decorations and enumerants this check reads, as the SPIR-V format numbers them.
enum Op : std::uint32_t {
    OpName = 5,
    OpCapability = 17,
    OpEntryPoint = 15,
    OpExecutionMode = 16,
    OpTypeInt = 21,
    OpTypeFloat = 22,
    OpTypeVector = 23,
    OpTypeMatrix = 24,
    OpTypeArray = 28,
    OpTypeStruct = 30,
    OpTypePointer = 32,
    OpConstant = 43,
    OpConstantComposite = 44,
    OpSpecConstant = 50,
    OpSpecConstantComposite = 51,
    OpVariable = 59,
    OpDecorate = 71,
    OpMemberDecorate = 72,
    OpTypeAccelerationStructureKHR = 5341,
};
// Each enumerant group is its own number space: 5 is an execution model here and the opcode of
// OpName above, so a value means something only at the operand position where it is compared.
constexpr std::uint32_t kGLCompute = 5;
constexpr std::uint32_t kLocalSize = 17;
enum Decoration : std::uint32_t {
    kBlock = 2,
    kBufferBlock = 3,
    kArrayStride = 6,
    kMatrixStride = 7,
    kBuiltIn = 11,
    kBinding = 33,
    kDescriptorSet = 34,
    kOffset = 35,
};
constexpr std::uint32_t kWorkgroupSizeBuiltIn = 25;
enum StorageClass : std::uint32_t {
    kUniformConstant = 0,
    kUniform = 2,
    kPushConstant = 9,
    kStorageBuffer = 12,
};
// Shader, Matrix (implied by Shader) and RayQueryKHR: what every context of this backend enables.
constexpr std::uint32_t kEnabledCapabilities[] = {0, 1, 4472};
// SPIRV-Tools' own default; a larger bound only sizes tables in whoever parses the module next.
constexpr std::uint32_t kMaxIdBound = 0x3FFFFF;
// Bounds the recursion of size_of; a type nested deeper counts as having no fixed size.
constexpr int kMaxTypeDepth = 32;

// The operands are a view into the caller's words, not a copy, so an Instruction, and a Module
// holding some, must not outlive the span it was parsed from.
struct Instruction {
    std::uint32_t opcode;
    std::span<const std::uint32_t> operands;  // the words after the first
};

// What is decorated on a whole id, be it a variable, a type or a constant. An optional stays empty
// when the decoration is absent, which keeps "binding 0" apart from "no binding". Decorations of
// struct members are kept apart, in Module's member maps.
struct Decorations {
    std::optional<std::uint32_t> set, binding, array_stride, builtin;
    bool block = false;
    bool buffer_block = false;
};

// The parts of a program the checks read, keyed by SPIR-V result id. Ids are resolved on lookup
// and not while parsing, so the order in which instructions refer to each other does not matter.
struct Module {
    std::vector<std::uint32_t> capabilities;
    std::vector<std::pair<std::uint32_t, std::string>> compute_entries;  // function id, name
    std::map<std::uint32_t, std::array<std::uint32_t, 3>> local_sizes;    // function id -> LocalSize
    // Holds just the type opcodes parse lists. A runtime array, an image or a bool is absent, and
    // a lookup that finds nothing is how the checks notice a type they do not handle.
    std::map<std::uint32_t, Instruction> types;
    std::map<std::uint32_t, std::vector<std::uint32_t>> constants;  // scalar value words or constituents
    std::map<std::uint32_t, Decorations> decorations;
    // Keyed by struct type id and member index, since SPIR-V puts layout on the member and not on
    // the member's type.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> member_offsets, member_matrix_strides;
    std::vector<Instruction> variables;
    std::map<std::uint32_t, std::string> names;
};

// SPIR-V packs a string four bytes to a word, lowest byte first: 0x6E69616D reads "main", and the
// zero byte that ends it sits in the next word. Stopping at that zero matters for OpEntryPoint,
// whose name is followed by interface ids that would otherwise be read as text.
std::string literal_string(std::span<const std::uint32_t> words) {
    std::string text;
    for (const std::uint32_t word : words) {
        for (int byte = 0; byte < 4; ++byte) {
            const char c = static_cast<char>((word >> (8 * byte)) & 0xFFu);
            if (c == '\0') return text;
            text.push_back(c);
        }
    }
    return text;
}

// Only called on a module the validator accepted; the word counts are still checked, not trusted.
Module parse(std::span<const std::uint32_t> words) {
    Module m;
    // The first five words are the header; instructions start after it. A span of five words or
    // fewer gives an empty Module.
    std::size_t at = 5;
    while (at < words.size()) {
        const std::uint32_t count = words[at] >> 16;
        // The high half of an instruction's first word is its length in words, itself included,
        // and the low half its opcode: 0x0004003B is an OpVariable (59) of 4 words, hence 3
        // operands. A zero length would never advance the loop, and one past the end would make
        // subspan read outside the words, so either ends the parse with what was collected so far.
        if (count == 0 || count > words.size() - at) break;
        const Instruction ins{words[at] & 0xFFFFu, words.subspan(at + 1, count - 1)};
        const auto& o = ins.operands;
        switch (ins.opcode) {
            case OpName:
                if (o.size() >= 2) m.names[o[0]] = literal_string(o.subspan(1));
                break;
            case OpCapability:
                if (!o.empty()) m.capabilities.push_back(o[0]);
                break;
            case OpEntryPoint:
                if (o.size() >= 3 && o[0] == kGLCompute) m.compute_entries.emplace_back(o[1], literal_string(o.subspan(2)));
                break;
            case OpExecutionMode:
                if (o.size() >= 5 && o[1] == kLocalSize) m.local_sizes[o[0]] = {o[2], o[3], o[4]};
                break;
            case OpTypeInt:
            case OpTypeFloat:
            case OpTypeVector:
            case OpTypeMatrix:
            case OpTypeArray:
            case OpTypeStruct:
            case OpTypePointer:
            case OpTypeAccelerationStructureKHR:
                // A type instruction has its result id as first operand. Constants and variables
                // carry their result type first and their own id second, hence o[1] as the key
                // below and operands[1] wherever a variable's id is needed.
                if (!o.empty()) m.types[o[0]] = ins;
                break;
            case OpConstant:
            case OpSpecConstant:
            case OpConstantComposite:
            case OpSpecConstantComposite:
                // Keeps the words after type and id: the literal of a scalar, or the constituent
                // ids of a composite. Specialization constants are stored alike, so what later
                // reads them sees their default values.
                if (o.size() >= 2) m.constants[o[1]].assign(o.begin() + 2, o.end());
                break;
            case OpVariable:
                if (o.size() >= 3) m.variables.push_back(ins);
                break;
            case OpDecorate:
                if (o.size() >= 2) {
                    Decorations& d = m.decorations[o[0]];
                    // Block and BufferBlock carry no literal, while the other decorations read
                    // here do; one that lacks it leaves its field empty.
                    const std::optional<std::uint32_t> value = o.size() >= 3 ? std::optional(o[2]) : std::nullopt;
                    switch (o[1]) {
                        case kBlock: d.block = true; break;
                        case kBufferBlock: d.buffer_block = true; break;
                        case kArrayStride: d.array_stride = value; break;
                        case kBuiltIn: d.builtin = value; break;
                        case kBinding: d.binding = value; break;
                        case kDescriptorSet: d.set = value; break;
                        default: break;
                    }
                }
                break;
            case OpMemberDecorate:
                if (o.size() >= 4 && o[2] == kOffset) m.member_offsets[{o[0], o[1]}] = o[3];
                if (o.size() >= 4 && o[2] == kMatrixStride) m.member_matrix_strides[{o[0], o[1]}] = o[3];
                break;
            default:
                break;
        }
        at += count;
    }
    return m;
}

// Being noreturn, it lets callers dereference an optional or pointer right after the test that
// calls it.
[[noreturn]] void misfit(const std::string& path, const std::string& what) {
    throw std::runtime_error("Vulkan shader does not fit its pipeline: " + path + " (" + what + ")");
}

// The pointer leads into m's map and is valid as long as m is; null means a type parse did not
// record.
const Instruction* type_of(const Module& m, std::uint32_t id) {
    const auto found = m.types.find(id);
    return found == m.types.end() ? nullptr : &found->second;
}

// Meant for the id of a scalar, such as an array length or one component of a workgroup size. For
// a composite the first stored word would be another id and not a value.
std::optional<std::uint64_t> scalar_constant(const Module& m, std::uint32_t id) {
    const auto found = m.constants.find(id);
    if (found == m.constants.end() || found->second.empty()) return std::nullopt;
    return found->second[0];
}

// Bytes a value of type `id` covers in an explicitly laid-out block; nullopt for a type of no fixed size.
std::optional<std::uint64_t> size_of(const Module& m, std::uint32_t id, std::optional<std::uint32_t> matrix_stride,
                                     int depth) {
    const Instruction* t = type_of(m, id);
    if (t == nullptr || depth > kMaxTypeDepth) return std::nullopt;
    const auto& o = t->operands;
    switch (t->opcode) {
        case OpTypeInt:
        case OpTypeFloat:
            // Operand 1 is the width in bits, so a 32-bit scalar gives 4 bytes.
            return o.size() >= 2 ? std::optional<std::uint64_t>(o[1] / 8) : std::nullopt;
        case OpTypeVector: {
            const auto component = o.size() >= 3 ? size_of(m, o[1], std::nullopt, depth + 1) : std::nullopt;
            return component ? std::optional<std::uint64_t>(*component * o[2]) : std::nullopt;
        }
        case OpTypeMatrix: {
            if (o.size() < 3) return std::nullopt;
            const auto column = size_of(m, o[1], std::nullopt, depth + 1);
            if (!column) return std::nullopt;
            // With a stride, each column takes the whole stride: three columns of three floats at
            // stride 16 cover 48 bytes, against 36 when tightly packed. The stride is handed down
            // by the struct member, because the matrix type itself does not carry it.
            return std::uint64_t{o[2]} * (matrix_stride ? *matrix_stride : *column);
        }
        case OpTypeArray: {
            if (o.size() < 3) return std::nullopt;
            const auto length = scalar_constant(m, o[2]);
            // The matrix stride passes through arrays, since a member that is an array of matrices
            // has its stride decorated on the member.
            const auto element = size_of(m, o[1], matrix_stride, depth + 1);
            if (!length || !element) return std::nullopt;
            const auto stride = m.decorations.count(o[0]) ? m.decorations.at(o[0]).array_stride : std::nullopt;
            // ArrayStride includes the padding between elements, and the last element is counted
            // with it too: 4 elements at stride 16 cover 64 bytes even if each holds 12.
            return *length * (stride ? *stride : *element);
        }
        case OpTypeStruct: {
            // The size is the furthest end of any member, not the sum of the members, because
            // offsets may leave gaps and need not ascend. Members of 4 bytes at offset 0 and 12
            // bytes at offset 16 give max(4, 28) = 28, with no rounding up at the tail. A member
            // without an offset means the struct is not explicitly laid out, so it has no size.
            std::uint64_t end = 0;
            // Operand 0 is the struct's own id, so member k has its type at operand k + 1.
            for (std::uint32_t k = 0; k + 1 < o.size(); ++k) {
                const auto offset = m.member_offsets.find({o[0], k});
                if (offset == m.member_offsets.end()) return std::nullopt;
                const auto stride = m.member_matrix_strides.find({o[0], k});
                const auto member =
                    size_of(m, o[k + 1],
                            stride == m.member_matrix_strides.end() ? std::nullopt : std::optional(stride->second),
                            depth + 1);
                if (!member) return std::nullopt;
                end = std::max(end, offset->second + *member);
            }
            return end;
        }
        default:
            return std::nullopt;
    }
}

// The workgroup size of the entry `function`: the WorkgroupSize built-in when the module has one, else
// its LocalSize mode.
std::optional<std::array<std::uint32_t, 3>> workgroup_size_of(const Module& m, std::uint32_t function) {
    for (const auto& [id, d] : m.decorations) {
        // SPIR-V lets the WorkgroupSize built-in override LocalSize, so it is looked for first. It
        // decorates a constant of three components; if that cannot be read the answer is none
        // instead of the LocalSize value, which would not be the size in force.
        if (d.builtin != kWorkgroupSizeBuiltIn) continue;
        const auto composite = m.constants.find(id);
        if (composite == m.constants.end() || composite->second.size() != 3) return std::nullopt;
        std::array<std::uint32_t, 3> size{};
        for (int k = 0; k < 3; ++k) {
            const auto value = scalar_constant(m, composite->second[static_cast<std::size_t>(k)]);
            if (!value) return std::nullopt;
            size[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(*value);
        }
        return size;
    }
    const auto local = m.local_sizes.find(function);
    if (local == m.local_sizes.end()) return std::nullopt;
    return local->second;
}

// Throws the same message for a bad header and for a module the validator refuses; the validator's
// own diagnostic is released and not passed on.
void validate(std::span<const std::uint32_t> words, const std::string& path) {
    const auto invalid = [&] { return std::runtime_error("Invalid SPIR-V shader: " + path); };
    // Header: magic, version 1.0 to 1.5, an id bound within the validator's limit, schema 0.
    if (words.size() < 5 || words[0] != kSpirvMagic) throw invalid();
    const std::uint32_t version = words[1];
    // The version word is 0x00MMmm00 with zero outer bytes: 1.5 is 0x00010500, and 1.6,
    // 0x00010600, is refused.
    if ((version & 0xFF0000FFu) != 0 || version < 0x00010000u || version > kMaxSpirvVersion) throw invalid();
    if (words[3] == 0 || words[3] > kMaxIdBound || words[4] != 0) throw invalid();

    // The SPIRV-Tools objects are C handles; the unique_ptrs with their destroy functions free
    // them on the throwing paths as well.
    const std::unique_ptr<spv_context_t, void (*)(spv_context)> context(spvContextCreate(SPV_ENV_VULKAN_1_2),
                                                                        spvContextDestroy);
    const std::unique_ptr<spv_validator_options_t, void (*)(spv_validator_options)> options(
        spvValidatorOptionsCreate(), spvValidatorOptionsDestroy);
    if (!context || !options) throw std::runtime_error("SPIR-V validator could not be created");
    spv_const_binary_t binary{words.data(), words.size()};
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvValidateWithOptions(context.get(), options.get(), &binary, &diagnostic);
    // Released before the result is tested, so that the throw below cannot leak it.
    spvDiagnosticDestroy(diagnostic);
    if (result != SPV_SUCCESS) throw invalid();
}

}  // namespace

void check_program_interface(std::span<const std::uint32_t> words, const PipelineShape& shape,
                             const std::array<std::uint32_t, 3>& workgroup_size, const std::string& path) {
    // Has to come first: the decoding and the id lookups that follow are written for a module the
    // validator has accepted.
    validate(words, path);
    const Module m = parse(words);

    // Valid for Vulkan 1.2 is not the same as enabled on the device: Int64 (capability 11) can
    // pass the validator and still be refused here.
    for (const std::uint32_t capability : m.capabilities) {
        if (std::find(std::begin(kEnabledCapabilities), std::end(kEnabledCapabilities), capability) ==
            std::end(kEnabledCapabilities)) {
            misfit(path, "capability " + std::to_string(capability) + " is not enabled on the device");
        }
    }
    const auto entry = std::find_if(m.compute_entries.begin(), m.compute_entries.end(),
                                    [&](const auto& e) { return e.second == shape.entry; });
    if (entry == m.compute_entries.end()) misfit(path, std::string("no GLCompute entry point \"") + shape.entry + "\"");
    // All zeros means the caller accepts any size. Otherwise a size that cannot be determined is
    // refused just like a different one.
    if (workgroup_size != std::array<std::uint32_t, 3>{0, 0, 0}) {
        const auto size = workgroup_size_of(m, entry->first);
        if (!size || *size != workgroup_size) {
            misfit(path, "workgroup size is not " + std::to_string(workgroup_size[0]) + " x " +
                             std::to_string(workgroup_size[1]) + " x " + std::to_string(workgroup_size[2]));
        }
    }

    // Marks the bindings met so far. The loop refuses what the pipeline lacks, and the pass after
    // it refuses what the program lacks, so together they require the two sets to be equal.
    std::vector<bool> declared(shape.bindings, false);
    bool has_push_block = false;
    for (const Instruction& variable : m.variables) {
        const std::uint32_t id = variable.operands[1];
        const std::uint32_t storage = variable.operands[2];
        const bool resource = storage == kUniformConstant || storage == kUniform || storage == kStorageBuffer;
        // parse collects every OpVariable, so shader inputs, workgroup memory and function locals
        // turn up here too; they need no descriptor and are passed over.
        if (!resource && storage != kPushConstant) continue;
        const Instruction* pointer = type_of(m, variable.operands[0]);
        const Instruction* pointee =
            pointer != nullptr && pointer->opcode == OpTypePointer && pointer->operands.size() >= 3
                ? type_of(m, pointer->operands[2])
                : nullptr;
        // Resources are reached through a pointer type. Images and samplers, for example, are not
        // among the recorded types, so they end here.
        if (pointee == nullptr) misfit(path, "a resource of a type this backend never binds");
        const auto found = m.decorations.find(pointee->operands[0]);
        const Decorations none;
        const Decorations& type_decorations = found == m.decorations.end() ? none : found->second;

        if (storage == kPushConstant) {
            if (has_push_block) misfit(path, "more than one push-constant block");
            has_push_block = true;
            const auto bytes = pointee->opcode == OpTypeStruct ? size_of(m, pointee->operands[0], std::nullopt, 0)
                                                               : std::nullopt;
            if (!bytes) misfit(path, "a push-constant block of no fixed size");
            // The block may be smaller than the pipeline's range but not larger: one ending at
            // byte 28 fits a range of 32.
            if (*bytes > shape.push_constant_bytes) {
                misfit(path, "push-constant block of " + std::to_string(*bytes) + " bytes, the pipeline has " +
                                 std::to_string(shape.push_constant_bytes));
            }
            continue;
        }
        const auto decorated = m.decorations.find(id);
        if (decorated == m.decorations.end() || !decorated->second.set || !decorated->second.binding) {
            misfit(path, "a resource without a descriptor set and binding");
        }
        const std::uint32_t set = *decorated->second.set;
        const std::uint32_t binding = *decorated->second.binding;
        // Must precede any use of `binding` as an index, since `declared` has just shape.bindings
        // entries.
        if (set != 0 || binding >= shape.bindings) {
            misfit(path, "set " + std::to_string(set) + " binding " + std::to_string(binding) +
                             " is not among the pipeline's bindings (set 0, 0 to " +
                             std::to_string(shape.bindings - 1) + ")");
        }
        // Both tests look at the pointee's own opcode, so an array of descriptors matches neither
        // and is refused. A storage buffer has two spellings, the StorageBuffer class with Block
        // or, in older SPIR-V, the Uniform class with BufferBlock; a Uniform struct with plain
        // Block is a uniform buffer and fails.
        const bool acceleration = pointee->opcode == OpTypeAccelerationStructureKHR && storage == kUniformConstant;
        const bool storage_buffer = pointee->opcode == OpTypeStruct &&
                                    ((storage == kStorageBuffer && type_decorations.block) ||
                                     (storage == kUniform && type_decorations.buffer_block));
        // The structure's slot is special only for a pipeline that traces rays; for others the
        // same number must be a storage buffer.
        const bool wants_acceleration = binding == kStructureBinding && shape.traces_rays;
        if (wants_acceleration ? !acceleration : !storage_buffer) {
            misfit(path, "binding " + std::to_string(binding) + " is not " +
                             (wants_acceleration ? "an acceleration structure" : "a storage buffer"));
        }
        declared[binding] = true;
    }
    for (std::uint32_t b = 0; b < shape.bindings; ++b) {
        if (!declared[b]) misfit(path, "binding " + std::to_string(b) + " of the pipeline is not declared");
    }
}

// Grows `names` to the highest binding seen, so gaps stay as empty strings: bindings 0 and 2 give
// a count of 3 with names[1] empty. Unlike the pipeline check, a variable without a descriptor set
// is taken as being in set 0, and one without a binding is skipped.
ProgramBindings program_bindings(std::span<const std::uint32_t> words) {
    const Module m = parse(words);
    ProgramBindings found;
    for (const Instruction& variable : m.variables) {
        const std::uint32_t storage = variable.operands[2];
        if (storage != kUniformConstant && storage != kUniform && storage != kStorageBuffer) continue;
        const auto decorated = m.decorations.find(variable.operands[1]);
        if (decorated == m.decorations.end() || !decorated->second.binding) continue;
        if (decorated->second.set.value_or(0) != 0) continue;
        const std::uint32_t binding = *decorated->second.binding;
        if (binding >= found.names.size()) found.names.resize(binding + 1);
        // An instance name when the program gives one, else the block's own name.
        const auto named = m.names.find(variable.operands[1]);
        std::string name = named == m.names.end() ? std::string() : named->second;
        if (name.empty()) {
            const Instruction* pointer = type_of(m, variable.operands[0]);
            const auto block = pointer != nullptr && pointer->operands.size() >= 3 ? m.names.find(pointer->operands[2])
                                                                                   : m.names.end();
            if (block != m.names.end()) name = block->second;
        }
        found.names[binding] = std::move(name);
    }
    // Taken before the names may be cleared below, so the count holds even for a program whose
    // bindings have no usable names.
    found.count = static_cast<std::uint32_t>(found.names.size());
    // Linking merges blocks of one layout into one type under one name: such a program's bindings are
    // known by number only.
    std::vector<std::string> named;
    for (const std::string& name : found.names) {
        if (!name.empty()) named.push_back(name);
    }
    // Sorting a copy brings equal names together for adjacent_find while `names` keeps its binding
    // order. Empty names are left out, or two gaps would look like a duplicate.
    std::sort(named.begin(), named.end());
    if (named.empty() || std::adjacent_find(named.begin(), named.end()) != named.end()) found.names.clear();
    return found;
}

// Looks at the first push-constant variable only. The result keeps "no block" (0) apart from "a
// block whose size cannot be computed" (none).
std::optional<std::uint64_t> push_constant_bytes(std::span<const std::uint32_t> words) {
    const Module m = parse(words);
    for (const Instruction& variable : m.variables) {
        if (variable.operands[2] != kPushConstant) continue;
        const Instruction* pointer = type_of(m, variable.operands[0]);
        const Instruction* pointee =
            pointer != nullptr && pointer->opcode == OpTypePointer && pointer->operands.size() >= 3
                ? type_of(m, pointer->operands[2])
                : nullptr;
        if (pointee == nullptr || pointee->opcode != OpTypeStruct) return std::nullopt;
        return size_of(m, pointee->operands[0], std::nullopt, 0);
    }
    return 0;
}

std::shared_ptr<const std::vector<std::string>> listed_binding_names(std::span<const std::uint32_t> words,
                                                                     const std::string& file,
                                                                     std::span<const std::string_view> list,
                                                                     bool traced) {
    std::vector<std::string> names;
    if (traced) names.emplace_back("scene");
    names.insert(names.end(), list.begin(), list.end());
    const ProgramBindings declared = program_bindings(words);
    // A program whose names were cleared has size 0 and so fails against a list that is not empty.
    // The size test also guards the indexing in the loop below, which stops at the first
    // difference.
    bool same = declared.count == names.size() && declared.names.size() == names.size();
    // With a traced program the list starts at binding 1, and binding 0 is counted but its name
    // not compared: a list of 18 names needs a count of 18 untraced and 19 traced.
    for (std::size_t b = traced ? 1 : 0; same && b < names.size(); ++b) same = declared.names[b] == names[b];
    if (!same) throw std::logic_error("Vulkan program " + file + " declares bindings other than its list");
    return std::make_shared<const std::vector<std::string>>(std::move(names));
}

}  // namespace vorn::vulkan
