// The OptiX of the host-emulated device: device contexts, modules whose entries are the host-compiled
// programs the module's PTX text declares, program groups, pipelines, SBT headers, acceleration structures
// (acceleration.cpp) and launches. A launch runs the raygen program over the launch grid on the worker
// threads; optixTrace dispatches closest-hit and miss records as OptiX computes their SBT index. Misuse
// that OptiX's validation would report returns its error code; faults of device code end the launch and
// are reported at the next synchronising CUDA call.
#include "optix/emulation/optix_stand_in.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vector_functions.h>

#include "core/workflow_input_checks.h"
#include "optix/emulation/acceleration.h"
#include "optix/emulation/device_internals.h"
#include "optix/emulation/optix_device_state.h"
#include "optix/emulation/program_registry.h"
#include "optix/optix_api/loader.h"

namespace vorn::emulation {

namespace {

// The two depth limits are both reported by context_get_property and enforced: pipeline_create
// refuses a larger maxTraceDepth and pipeline_set_stack_size a larger graph depth. Change a value
// here and both sides move together.
constexpr unsigned int kMaxTraceDepth = 31;
constexpr unsigned int kMaxTraversableGraphDepth = 31;
constexpr unsigned int kMaxPayloadValues = 32;
// Marks a header written by sbt_record_pack_header. Seven letters and a zero fill exactly eight
// bytes, so the group id starts at byte 8; record_group compares these bytes before it believes
// the id behind them.
constexpr unsigned char kHeaderMagic[8] = {'v', 'o', 'r', 'n', 'e', 'm', 'u', 0};

// An OptixDeviceContext handle is the address of one of these. A handle counts as valid only while
// State::contexts holds it, so the functions here look the pointer up in the set before they
// dereference it.
struct ContextObject {
    OptixLogCallback callback = nullptr;
    void* callback_data = nullptr;
    int level = 0;
};

// What pipeline_create later needs to check that a module fits a pipeline. The name pointer inside
// `options` is cleared, because it belongs to the caller; `params_name` holds an owned copy in its
// place.
struct ModuleObject {
    std::vector<std::string> entries;
    OptixPipelineCompileOptions options{};
    std::string params_name;
    std::size_t params_bytes = 0;
};

// Held by shared pointer: a launch copies the map of live groups, so a group destroyed while the
// launch runs keeps its object until the launch ends.
struct GroupObject {
    std::uint64_t id = 0;
    OptixProgramGroupKind kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    EntryFunction program = nullptr;  // raygen, miss or closest hit; null for none
    std::string name;
    std::vector<const ModuleObject*> modules;
};

// Stores the ids of its groups and not pointers, because a record header carries an id and
// record_group can test it directly. `order` is needed since the set of live pipelines is sorted
// by address, which says nothing about creation order.
struct PipelineObject {
    std::set<std::uint64_t> groups;
    OptixPipelineCompileOptions options{};
    std::size_t params_bytes = 0;  // of its modules' launch variable, 0 when none declares one
    PipelineStackRecord stack;
    std::uint64_t order = 0;
};

// Length of the two arrays indexed by the numeric value of OptixCall. When it grows, the countdown
// initialiser needs another -1, since an omitted element would start at 0 and make the first such
// call fail; optix_call_counts lists the elements one by one too.
constexpr std::size_t kInjectableCalls = 4;

// All tables and counters of the emulated OptiX, guarded by the one mutex. std::mutex is not
// recursive, so code that holds it must not call helpers that lock it themselves, such as
// live_context and launch_index_limit.
struct State {
    std::mutex mutex;
    std::set<ContextObject*> contexts;
    std::set<ModuleObject*> modules;
    // the live program groups by id; a destroyed one is erased (ids are never reused, so an id below
    // next_group that is not here names a destroyed group)
    std::map<std::uint64_t, std::shared_ptr<GroupObject>> groups;
    std::set<PipelineObject*> pipelines;
    // Starts at 1 so that id 0, which a null group handle converts to, names no group.
    std::uint64_t next_group = 1;
    std::uint64_t next_pipeline = 1;
    // -1 means no failure is armed, 0 that the next call fails, and n > 0 that n calls pass first.
    std::int64_t failure_countdown[kInjectableCalls] = {-1, -1, -1, -1};  // by OptixCall
    std::uint64_t calls[kInjectableCalls] = {0, 0, 0, 0};                  // by OptixCall
    std::uint64_t launch_limit = optix::kMaxLaunchIndices;
};

// Created on first use and never deleted, so calls made while other static objects are being
// destroyed still find a valid mutex and tables.
State& state() {
    static State* s = new State;
    return *s;
}

// Whether this call of `call` is the one a test asked to fail; counts the call down otherwise. The
// caller holds the state's mutex.
bool injected_failure(State& s, OptixCall call) {
    // Counted before the decision, so an injected failure is included in the call counts.
    ++s.calls[static_cast<std::size_t>(call)];
    std::int64_t& countdown = s.failure_countdown[static_cast<std::size_t>(call)];
    if (countdown < 0) return false;
    if (countdown == 0) {
        // Disarms itself, so one request gives one failure. Armed with 2, the countdown goes 2, 1,
        // 0 over two passing calls, the third call fails, and the fourth passes again.
        countdown = -1;
        return true;
    }
    --countdown;
    return false;
}

// Follows OptiX's log convention: *log_size is the buffer's capacity on entry and the size the
// full text needs, terminator included, on return. A 10-character text in a 4-byte buffer leaves 3
// characters and a terminator and reports 11. The test for a capacity above 0 keeps the
// subtraction below from wrapping.
void write_log(char* log, std::size_t* log_size, const std::string& text) {
    if (log_size == nullptr) return;
    if (log != nullptr && *log_size > 0) {
        const std::size_t n = std::min(*log_size - 1, text.size());
        std::memcpy(log, text.data(), n);
        log[n] = '\0';
    }
    *log_size = text.size() + 1;
}

// Compares names by content and treats a null name like an empty one. module_create and
// pipeline_create clear the name pointers in their stored copies, so pipeline_create has to
// compare the owned names separately.
bool same_options(const OptixPipelineCompileOptions& a, const OptixPipelineCompileOptions& b) {
    const auto name = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    return a.usesMotionBlur == b.usesMotionBlur && a.traversableGraphFlags == b.traversableGraphFlags &&
           a.numPayloadValues == b.numPayloadValues && a.numAttributeValues == b.numAttributeValues &&
           a.exceptionFlags == b.exceptionFlags && a.usesPrimitiveTypeFlags == b.usesPrimitiveTypeFlags &&
           name(a.pipelineLaunchParamsVariableName) == name(b.pipelineLaunchParamsVariableName) &&
           a.pipelineLaunchParamsSizeInBytes == b.pipelineLaunchParamsSizeInBytes;
}

// --- device contexts --------------------------------------------------------------------------------

OptixResult context_create(CUcontext, const OptixDeviceContextOptions* options, OptixDeviceContext* context) {
    // Both refusals come before the allocation, so a failed call leaves nothing to free and
    // *context untouched.
    if (context == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    if (device_error() != cudaSuccess) return OPTIX_ERROR_CUDA_NOT_INITIALIZED;
    auto* created = new ContextObject;
    if (options != nullptr) {
        created->callback = options->logCallbackFunction;
        created->callback_data = options->logCallbackData;
        created->level = options->logCallbackLevel;
    }
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.contexts.insert(created);
    *context = reinterpret_cast<OptixDeviceContext>(created);
    return OPTIX_SUCCESS;
}

// The erase doubles as the validity check: a null, foreign or already destroyed handle is not in
// the set, so the delete is not reached. Modules, groups and pipelines are not tied to the context
// and stay in their own tables.
OptixResult context_destroy(OptixDeviceContext context) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    auto* object = reinterpret_cast<ContextObject*>(context);
    if (s.contexts.erase(object) == 0) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    delete object;
    return OPTIX_SUCCESS;
}

// Locks the mutex itself, so call it before taking the lock, as the create functions do. The
// answer holds for the moment of the call only.
bool live_context(OptixDeviceContext context) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.contexts.count(reinterpret_cast<ContextObject*>(context)) != 0;
}

OptixResult context_get_property(OptixDeviceContext context, OptixDeviceProperty property, void* value,
                                 std::size_t size) {
    if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    // Each property handled here is one unsigned int, so any other size is refused instead of
    // being partly filled.
    if (value == nullptr || size != sizeof(unsigned int)) return OPTIX_ERROR_INVALID_VALUE;
    unsigned int result = 0;
    switch (property) {
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH: result = kMaxTraceDepth; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH: result = kMaxTraversableGraphDepth; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_PRIMITIVES_PER_GAS: result = 1u << 29; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS: result = 1u << 24; break;
        case OPTIX_DEVICE_PROPERTY_RTCORE_VERSION: result = 10; break;
        // The largest id and not a count, hence the -1: 2^24 - 1 = 16777215. The largest SBT
        // offset below is formed the same way.
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID: result = (1u << 24) - 1; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK: result = 8; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_RECORDS_PER_GAS: result = 1u << 24; break;
        case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_OFFSET: result = (1u << 24) - 1; break;
        default: return OPTIX_ERROR_INVALID_VALUE;
    }
    std::memcpy(value, &result, sizeof(result));
    return OPTIX_SUCCESS;
}

// Replaces callback, data and level under one lock, so no mix of old and new settings is left
// behind. A null callback is stored like any other value.
OptixResult context_set_log_callback(OptixDeviceContext context, OptixLogCallback callback, void* data,
                                     unsigned int level) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    auto* object = reinterpret_cast<ContextObject*>(context);
    if (s.contexts.count(object) == 0) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    object->callback = callback;
    object->callback_data = data;
    object->level = static_cast<int>(level);
    return OPTIX_SUCCESS;
}

// --- modules and program groups -------------------------------------------------------------------------

OptixResult module_create(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                          const OptixPipelineCompileOptions* pipeline_options, const char* input,
                          std::size_t input_size, char* log, std::size_t* log_size, OptixModule* module) {
    if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (module == nullptr || module_options == nullptr || pipeline_options == nullptr || input == nullptr) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // The lower bound is tested first and the limit is cast to int, so that a negative count is
    // not turned into a huge unsigned value by the comparison.
    if (pipeline_options->numPayloadValues < 0 || pipeline_options->numPayloadValues > static_cast<int>(kMaxPayloadValues)) {
        write_log(log, log_size, "numPayloadValues must lie in [0, 32]");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    {
        // The lock covers only the failure counter and ends with this block, which leaves the PTX
        // parsing below unlocked and lets the function lock again at its end. Calls refused by the
        // argument checks above are not counted.
        State& s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (injected_failure(s, OptixCall::module_create)) {
            write_log(log, log_size, "injected compile failure");
            return OPTIX_ERROR_INTERNAL_COMPILER_ERROR;
        }
    }
    // Owned by the unique_ptr until the module is registered, so each error return below frees it.
    auto created = std::make_unique<ModuleObject>();
    // The view is bounded by input_size, so the text's length is not taken from a terminator.
    created->entries = ptx_entry_names(std::string_view(input, input_size));
    created->options = *pipeline_options;
    created->params_name = pipeline_options->pipelineLaunchParamsVariableName != nullptr
                               ? pipeline_options->pipelineLaunchParamsVariableName
                               : "";
    // The string belongs to the caller and may be gone after this call. params_name has its copy,
    // and same_options reads this field when a pipeline is linked, so a stale pointer must not
    // stay here.
    created->options.pipelineLaunchParamsVariableName = nullptr;
    if (created->entries.empty()) {
        write_log(log, log_size, "the PTX text declares no entry function");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // One entry without a host program refuses the whole module, so the entry list of a registered
    // module holds only names the registry knew. resolve builds on that.
    for (const std::string& name : created->entries) {
        const RegisteredModule* registered = module_of_entry(name);
        if (registered == nullptr) {
            write_log(log, log_size, "entry " + name + " has no host-compiled program");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        // Only an entry whose registered module has a launch variable fixes the name and size. A
        // module without one accepts any variable name and keeps params_bytes at 0, which
        // pipeline_create reads as no demand.
        if (registered->launch_params_bytes != 0) {
            if (created->params_name != "params") {
                write_log(log, log_size, "the module's launch variable is \"params\", the pipeline names \"" +
                                             created->params_name + "\"");
                return OPTIX_ERROR_INVALID_VALUE;
            }
            // OptiX 9.1 checks a stated size against the module's launch variable
            if (pipeline_options->pipelineLaunchParamsSizeInBytes != 0 &&
                pipeline_options->pipelineLaunchParamsSizeInBytes != registered->launch_params_bytes) {
                write_log(log, log_size, "pipelineLaunchParamsSizeInBytes " +
                                             std::to_string(pipeline_options->pipelineLaunchParamsSizeInBytes) +
                                             " differs from the module's launch variable of " +
                                             std::to_string(registered->launch_params_bytes) + " bytes");
                return OPTIX_ERROR_INVALID_VALUE;
            }
            created->params_bytes = registered->launch_params_bytes;
        }
    }
    // Writes an empty string, which sets *log_size to 1 and clears whatever the caller's buffer
    // held before.
    write_log(log, log_size, "");
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    *module = reinterpret_cast<OptixModule>(created.get());
    // release() empties `created`, so the handle has to be read from it first. From here on
    // module_destroy is responsible for the delete.
    s.modules.insert(created.release());
    return OPTIX_SUCCESS;
}

OptixResult module_destroy(OptixModule module) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    auto* object = reinterpret_cast<ModuleObject*>(module);
    if (s.modules.erase(object) == 0) return OPTIX_ERROR_INVALID_VALUE;
    delete object;
    return OPTIX_SUCCESS;
}

// The program of `entry` in `module` for a group of `kind`; an error text when the pair is not valid.
std::string resolve(const State& s, OptixModule module, const char* entry, const char* prefix, EntryFunction& out,
                    std::vector<const ModuleObject*>& modules) {
    // Null unless the lookup succeeds. Neither a module nor an entry is a valid request for no
    // program and returns no error with `out` still null; the caller decides whether its kind
    // allows that.
    out = nullptr;
    if (entry == nullptr) return module == nullptr ? "" : "a module without an entry name";
    if (module == nullptr) return std::string("entry ") + entry + " without a module";
    auto* object = reinterpret_cast<ModuleObject*>(module);
    if (s.modules.count(object) == 0) return "a destroyed or unknown module";
    // The prefix is what ties an entry to a program kind, so a miss program cannot be placed in a
    // raygen group, for example.
    if (std::strncmp(entry, prefix, std::strlen(prefix)) != 0) {
        return std::string("entry ") + entry + " lacks the prefix " + prefix;
    }
    if (std::find(object->entries.begin(), object->entries.end(), entry) == object->entries.end()) {
        return std::string("entry ") + entry + " is not in the module";
    }
    // Used without a null check: it relies on module_create having refused modules with entries
    // the registry does not know, and on the search just above.
    out = find_entry(entry)->function;
    modules.push_back(object);
    return "";
}

// Works in two passes: every description is checked and built first, and only when all are valid
// are ids assigned and handles written. If the second of three is bad, no group is registered, no
// id is used up and `groups` is left as it was.
OptixResult program_group_create(OptixDeviceContext context, const OptixProgramGroupDesc* descriptions,
                                 unsigned int count, const OptixProgramGroupOptions*, char* log, std::size_t* log_size,
                                 OptixProgramGroup* groups) {
    if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (descriptions == nullptr || groups == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (injected_failure(s, OptixCall::program_group_create)) {
        write_log(log, log_size, "injected program group failure");
        return OPTIX_ERROR_HOST_OUT_OF_MEMORY;
    }
    std::vector<std::shared_ptr<GroupObject>> made;
    for (unsigned int g = 0; g < count; ++g) {
        const OptixProgramGroupDesc& d = descriptions[g];
        auto group = std::make_shared<GroupObject>();
        group->kind = d.kind;
        std::string error;
        switch (d.kind) {
            case OPTIX_PROGRAM_GROUP_KIND_RAYGEN:
                error = resolve(s, d.raygen.module, d.raygen.entryFunctionName, "__raygen__", group->program, group->modules);
                // Miss and hit groups may have a null program, which run_trace treats as nothing
                // to run. A launch calls the raygen program unconditionally, so this kind must
                // have one.
                if (error.empty() && group->program == nullptr) error = "a raygen group needs a program";
                group->name = d.raygen.entryFunctionName != nullptr ? d.raygen.entryFunctionName : "";
                break;
            case OPTIX_PROGRAM_GROUP_KIND_MISS:
                error = resolve(s, d.miss.module, d.miss.entryFunctionName, "__miss__", group->program, group->modules);
                group->name = d.miss.entryFunctionName != nullptr ? d.miss.entryFunctionName : "";
                break;
            case OPTIX_PROGRAM_GROUP_KIND_HITGROUP: {
                error = resolve(s, d.hitgroup.moduleCH, d.hitgroup.entryFunctionNameCH, "__closesthit__", group->program,
                                group->modules);
                // Asked only when the closest-hit entry resolved, so the first error is the one
                // that reaches the log.
                if (error.empty() && (d.hitgroup.entryFunctionNameAH != nullptr || d.hitgroup.entryFunctionNameIS != nullptr)) {
                    error = "any-hit and intersection programs are not emulated";
                }
                group->name = d.hitgroup.entryFunctionNameCH != nullptr ? d.hitgroup.entryFunctionNameCH : "";
                break;
            }
            default: error = "exception and callable programs are not emulated";
        }
        if (!error.empty()) {
            write_log(log, log_size, error);
            return OPTIX_ERROR_INVALID_VALUE;
        }
        made.push_back(group);
    }
    write_log(log, log_size, "");
    // Nothing below can refuse a description, so the new groups become visible together under the
    // lock held since the start.
    for (unsigned int g = 0; g < count; ++g) {
        made[g]->id = s.next_group++;
        s.groups[made[g]->id] = made[g];
        // the handle is the id, never reused: a destroyed group's handle names no group again
        groups[g] = reinterpret_cast<OptixProgramGroup>(static_cast<std::uintptr_t>(made[g]->id));
    }
    return OPTIX_SUCCESS;
}

// The caller holds the state's mutex. The handle's bits are the id, so an unknown handle is merely
// a failed lookup and no memory is read through it. The returned shared pointer keeps the group
// usable after it leaves the map.
std::shared_ptr<GroupObject> live_group(const State& s, OptixProgramGroup group) {
    const auto it = s.groups.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(group)));
    return it != s.groups.end() ? it->second : nullptr;
}

OptixResult program_group_destroy(OptixProgramGroup group) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // This local reference keeps the object alive through the erase below, whose key argument is a
    // field of that same object.
    const std::shared_ptr<GroupObject> object = live_group(s, group);
    if (!object) return OPTIX_ERROR_INVALID_VALUE;
    // Erased, so that destroyed groups cost nothing however many are made: a record packed from the group
    // names an id below next_group that no live group has, which is a fault when a launch meets it.
    s.groups.erase(object->id);
    return OPTIX_SUCCESS;
}

OptixResult program_group_get_stack_size(OptixProgramGroup group, OptixStackSizes* sizes, OptixPipeline) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (!live_group(s, group) || sizes == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    // Host programs use the host stack: nominal sizes, never a limit.
    *sizes = OptixStackSizes{1024, 1024, 1024, 0, 0, 0, 0};
    return OPTIX_SUCCESS;
}

// --- pipelines --------------------------------------------------------------------------------------------

OptixResult pipeline_create(OptixDeviceContext context, const OptixPipelineCompileOptions* compile_options,
                            const OptixPipelineLinkOptions* link_options, const OptixProgramGroup* groups,
                            unsigned int count, char* log, std::size_t* log_size, OptixPipeline* pipeline) {
    if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    if (compile_options == nullptr || link_options == nullptr || pipeline == nullptr || (count > 0 && groups == nullptr)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // Checked at link time, so the depth that run_trace compares against stays within what
    // context_get_property reports.
    if (link_options->maxTraceDepth > kMaxTraceDepth) {
        write_log(log, log_size, "maxTraceDepth above the device's limit");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (injected_failure(s, OptixCall::pipeline_create)) {
        write_log(log, log_size, "injected link failure");
        return OPTIX_ERROR_PIPELINE_LINK_ERROR;
    }
    auto created = std::make_unique<PipelineObject>();
    // Copied and cleared of the caller's name pointer in the same way as in module_create, so the
    // two option sets can be compared field by field.
    created->options = *compile_options;
    const std::string params_name = compile_options->pipelineLaunchParamsVariableName != nullptr
                                        ? compile_options->pipelineLaunchParamsVariableName
                                        : "";
    created->options.pipelineLaunchParamsVariableName = nullptr;
    // run_trace reads its depth limit from this record, so it takes effect even if no stack size
    // is ever set.
    created->stack.max_trace_depth = link_options->maxTraceDepth;
    created->stack.launch_params_size_in_bytes = compile_options->pipelineLaunchParamsSizeInBytes;
    // Every module of every group must agree with the pipeline. With a count of 0 the loop does
    // nothing and the pipeline is created without groups; a launch of it then fails at the raygen
    // record, whose group is not linked in.
    for (unsigned int g = 0; g < count; ++g) {
        const std::shared_ptr<GroupObject> group = live_group(s, groups[g]);
        if (!group) {
            write_log(log, log_size, "a destroyed or unknown program group");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        for (const ModuleObject* module : group->modules) {
            // The names are compared on their own because both stored option sets have a null name
            // pointer, which same_options sees as equal.
            if (!same_options(module->options, created->options) || module->params_name != params_name) {
                write_log(log, log_size, "module of " + group->name + " compiled with other pipeline options");
                return OPTIX_ERROR_PIPELINE_LINK_ERROR;
            }
            if (module->params_bytes != 0) {
                // Modules without a launch variable have size 0 and put no demand on the others.
                // Sizes 0, 256, 256 link and give 256; sizes 0, 256, 128 fail at the third.
                if (created->params_bytes != 0 && created->params_bytes != module->params_bytes) {
                    write_log(log, log_size, "modules declare the launch variable with different sizes");
                    return OPTIX_ERROR_PIPELINE_LINK_ERROR;
                }
                created->params_bytes = module->params_bytes;
            }
        }
        created->groups.insert(group->id);
    }
    // A stated size is compared only when it and the declared one are both non-zero; leaving it at
    // 0 means unstated.
    if (compile_options->pipelineLaunchParamsSizeInBytes != 0 && created->params_bytes != 0 &&
        compile_options->pipelineLaunchParamsSizeInBytes != created->params_bytes) {
        write_log(log, log_size, "pipelineLaunchParamsSizeInBytes differs from the launch variable's size");
        return OPTIX_ERROR_PIPELINE_LINK_ERROR;
    }
    write_log(log, log_size, "");
    // Taken only once all checks have passed, so the numbers follow the order of successful
    // creations.
    created->order = s.next_pipeline++;
    *pipeline = reinterpret_cast<OptixPipeline>(created.get());
    s.pipelines.insert(created.release());
    return OPTIX_SUCCESS;
}

OptixResult pipeline_destroy(OptixPipeline pipeline) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    auto* object = reinterpret_cast<PipelineObject*>(pipeline);
    if (s.pipelines.erase(object) == 0) return OPTIX_ERROR_INVALID_VALUE;
    delete object;
    return OPTIX_SUCCESS;
}

OptixResult pipeline_set_stack_size(OptixPipeline pipeline, unsigned int from_traversal, unsigned int from_state,
                                    unsigned int continuation, unsigned int graph_depth) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    auto* object = reinterpret_cast<PipelineObject*>(pipeline);
    // The handle is looked up before `object` is dereferenced below. All checks come before the
    // first write, so a refused call leaves the earlier stack record as it was.
    if (s.pipelines.count(object) == 0) return OPTIX_ERROR_INVALID_VALUE;
    if (graph_depth == 0 || graph_depth > kMaxTraversableGraphDepth) return OPTIX_ERROR_INVALID_VALUE;
    if (injected_failure(s, OptixCall::pipeline_set_stack_size)) return OPTIX_ERROR_INVALID_VALUE;
    PipelineStackRecord& r = object->stack;
    r.direct_callable_from_traversal = from_traversal;
    r.direct_callable_from_state = from_state;
    r.continuation = continuation;
    r.max_traversable_graph_depth = graph_depth;
    // Tells run_trace to use the graph depth given here. Until it is set, run_trace applies a
    // limit of 2.
    r.stack_size_set = true;
    return OPTIX_SUCCESS;
}

// Derives a continuation size of 1024 bytes for the raygen program and for each trace level, so a
// depth of 2 gives 1024 * 3 = 3072. Going through pipeline_set_stack_size means this call shares
// its checks, its call count and its injected failures.
OptixResult pipeline_set_stack_size_from_call_depths(OptixPipeline pipeline, unsigned int max_trace_depth,
                                                     unsigned int, unsigned int, unsigned int,
                                                     unsigned int graph_depth) {
    const OptixResult r = pipeline_set_stack_size(pipeline, 0, 0, 1024 * (max_trace_depth + 1), graph_depth);
    return r;
}

// --- SBT headers ---------------------------------------------------------------------------------------------

OptixResult sbt_record_pack_header(OptixProgramGroup group, void* header) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const std::shared_ptr<GroupObject> object = live_group(s, group);
    if (!object || header == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    // Bytes 0 to 7 take the magic, 8 to 15 the group id, and the rest stay zero. The header is put
    // together here and copied as bytes, so the destination needs no particular alignment.
    // record_group reads this same layout, so the two must change together.
    unsigned char bytes[optix_sbt_record_header_size] = {};
    std::memcpy(bytes, kHeaderMagic, sizeof(kHeaderMagic));
    std::memcpy(bytes + 8, &object->id, sizeof(object->id));
    std::memcpy(header, bytes, sizeof(bytes));
    return OPTIX_SUCCESS;
}

// --- launches -------------------------------------------------------------------------------------------------

enum class ProgramKind { raygen, miss, closest_hit };

// What one launch works on, gathered by launch() and then only read by the worker threads through
// current_launch. The groups and structures are copies of the tables, so objects created or
// destroyed meanwhile do not change what the launch sees.
struct LaunchState {
    const PipelineObject* pipeline = nullptr;
    OptixShaderBindingTable sbt{};
    std::map<std::uint64_t, std::shared_ptr<GroupObject>> groups;  // live when the launch started
    std::uint64_t next_group = 1;
    AccelerationTable structures;
    uint3 dimensions{};
    unsigned int payload_limit = 0;
};

// The state of one running program. Frames live on the C++ stack: launch() makes one per launch
// index and run_trace one per trace. `payload` points at the tracing program's array, so writes to
// it are seen there when optixTrace returns; `instance` and `input` point into the launch's
// structures and must not outlive it.
struct Frame {
    ProgramKind kind = ProgramKind::raygen;
    unsigned int depth = 0;  // traces below the raygen program
    unsigned int* payload = nullptr;
    unsigned int payload_count = 0;
    float origin[3] = {};
    float direction[3] = {};
    float tmin = 0.0f;
    float tmax = 0.0f;
    unsigned int ray_flags = 0;
    TraceHit hit;
    const InstanceRecord* instance = nullptr;
    const TriangleInput* input = nullptr;
    CUdeviceptr sbt_data = 0;
};

// Per thread, since each worker runs its own launch index. launch() sets these before a raygen
// program starts and run_trace switches current_frame around each program it calls.
thread_local const LaunchState* current_launch = nullptr;
thread_local Frame* current_frame = nullptr;
thread_local uint3 current_index{};

const char* kind_name(ProgramKind kind) {
    switch (kind) {
        case ProgramKind::raygen: return "raygen";
        case ProgramKind::miss: return "miss";
        case ProgramKind::closest_hit: return "closest-hit";
    }
    return "?";
}

// A null frame means that this thread is not inside a launch, because launch() clears the pointer
// after every index. The dereference below depends on fault() not returning.
Frame& frame(const char* function) {
    if (current_frame == nullptr) fault(std::string(function) + " called outside an OptiX program");
    (void)function;
    return *current_frame;
}

// The frame of a program of one of the given kinds; a fault for another kind.
Frame& frame_of(const char* function, bool raygen, bool miss, bool closest_hit) {
    Frame& f = frame(function);
    const bool allowed = (f.kind == ProgramKind::raygen && raygen) || (f.kind == ProgramKind::miss && miss) ||
                         (f.kind == ProgramKind::closest_hit && closest_hit);
    if (!allowed) fault(std::string(function) + " called from a " + kind_name(f.kind) + " program");
    return f;
}

// The program group a record header names: live and part of the launch's pipeline, of `kind`.
const GroupObject& record_group(const LaunchState& launch, CUdeviceptr record, OptixProgramGroupKind kind,
                                const char* what) {
    // Checked before the copy below, which reads the address directly and would otherwise touch
    // whatever memory a bad pointer names.
    if (!is_device_range(reinterpret_cast<const void*>(record), optix_sbt_record_header_size)) {
        fault(std::string(what) + " record is not in device memory", cudaErrorIllegalAddress);
    }
    unsigned char header[optix_sbt_record_header_size];
    std::memcpy(header, reinterpret_cast<const void*>(record), sizeof(header));
    std::uint64_t id = 0;
    std::memcpy(&id, header + 8, sizeof(id));
    const bool packed = std::memcmp(header, kHeaderMagic, sizeof(kHeaderMagic)) == 0;
    const auto it = launch.groups.find(id);
    // An id that was handed out before the launch but is missing from its snapshot belonged to a
    // destroyed group. With next_group at 5, a missing id 3 is reported here, while a missing id 9
    // or a wrong magic falls through to the next fault.
    if (packed && it == launch.groups.end() && id >= 1 && id < launch.next_group) {
        fault(std::string(what) + " record of a destroyed program group (id " + std::to_string(id) + ")");
    }
    if (!packed || it == launch.groups.end()) {
        fault(std::string(what) + " record has no header packed by optixSbtRecordPackHeader");
    }
    const GroupObject& group = *it->second;
    if (group.kind != kind) fault(std::string(what) + " record holds program group " + group.name + " of another kind");
    // A live group of the right kind is not enough: it must also be among those the launched
    // pipeline was created with.
    if (launch.pipeline->groups.count(id) == 0) {
        fault(std::string(what) + " record's program group " + group.name + " is not linked into the launched pipeline");
    }
    return group;
}

// An instance structure counts as 2, itself and the triangle structure below it; a triangle
// structure alone counts as 1.
unsigned int graph_depth(const Acceleration& structure) { return structure.instances ? 2u : 1u; }

// Carries out one optixTrace: checks the call and the ray, finds the hit, selects the SBT record
// and runs its program as a plain nested call on the same thread. A program that traces again
// re-enters this function, so the host stack grows with trace depth, which the first check bounds.
void run_trace(OptixTraversableHandle handle, const float origin[3], const float direction[3], float tmin, float tmax,
               unsigned int mask, unsigned int flags, unsigned int sbt_offset, unsigned int sbt_stride,
               unsigned int miss_index, unsigned int count, unsigned int* payload) {
    Frame& caller = frame_of("optixTrace", true, true, true);
    const LaunchState& launch = *current_launch;
    // The raygen program is at depth 0. With maxTraceDepth 1 it may trace, giving depth 1, but a
    // closest-hit program that traces in turn asks for depth 2 and faults.
    if (caller.depth + 1 > launch.pipeline->stack.max_trace_depth) {
        fault("optixTrace at depth " + std::to_string(caller.depth + 1) + " exceeds the pipeline's maxTraceDepth " +
              std::to_string(launch.pipeline->stack.max_trace_depth));
    }
    if (count > launch.payload_limit) {
        fault("optixTrace with " + std::to_string(count) + " payload values; the pipeline allows " +
              std::to_string(launch.payload_limit));
    }
    if (sbt_offset > 15 || sbt_stride > 15 || miss_index > 0xFFFF) {
        fault("optixTrace SBT offset, stride or miss index out of range");
    }
    // tmax may be infinite, the usual way to ask for an unbounded ray; only NaN is refused for it.
    // tmin must also be zero or more.
    const bool finite = std::isfinite(origin[0]) && std::isfinite(origin[1]) && std::isfinite(origin[2]) &&
                        std::isfinite(direction[0]) && std::isfinite(direction[1]) && std::isfinite(direction[2]) &&
                        !std::isnan(tmin) && !std::isnan(tmax) && tmin >= 0.0f;
    if (!finite) fault("optixTrace with an invalid ray (non-finite origin or direction, NaN or negative tmin)");
    // A device traces any finite ray; Embree, which traces here, checks rays only with assertions that
    // abort the process. A ray past its bound is a fault of the launch instead: the backend's input checks
    // keep every ray a caller gives within it (backend::kLargestRayCoordinate).
    bool traceable = true;
    for (int c = 0; c < 3; ++c) {
        traceable = traceable && vorn::backend::traceable_coordinate(origin[c]) &&
                    vorn::backend::traceable_coordinate(direction[c]);
    }
    if (!traceable) {
        fault("optixTrace with a ray component beyond 1.844e18, which the emulated traversal cannot take");
    }

    // The kind and the record data are filled in once the hit is known. Device functions cannot
    // see this frame before current_frame points at it.
    Frame callee;
    callee.depth = caller.depth + 1;
    callee.payload = payload;
    callee.payload_count = count;
    std::copy(origin, origin + 3, callee.origin);
    std::copy(direction, direction + 3, callee.direction);
    callee.tmin = tmin;
    callee.tmax = tmax;
    callee.ray_flags = flags;

    const Acceleration* structure = nullptr;
    // Handle 0 is legal and names no structure: `structure` stays null, nothing is intersected and
    // the trace goes on to the miss record.
    if (handle != 0) {
        const auto it = launch.structures.find(handle);
        if (it == launch.structures.end()) {
            fault("optixTrace of handle " + std::to_string(handle) + ", which is no live acceleration structure",
                  cudaErrorIllegalAddress);
        }
        structure = it->second.get();
        // Without an explicit setting the limit of 2 admits instances over triangles. A pipeline
        // set to a graph depth of 1 can trace only a triangle structure directly.
        const unsigned int limit = launch.pipeline->stack.stack_size_set ? launch.pipeline->stack.max_traversable_graph_depth
                                                                         : 2u;
        if (graph_depth(*structure) > limit) {
            fault("optixTrace through a traversable graph of depth " + std::to_string(graph_depth(*structure)) +
                  "; the pipeline's maxTraversableGraphDepth is " + std::to_string(limit));
        }
        if (structure->instances) {
            // An instance structure holds on to the children it was built with, so traversal alone
            // would not notice a change. Each child's handle is looked up again in the launch's
            // table, and a missing entry or another generation means the child was freed or
            // rebuilt. The scan runs on every trace, so its cost grows with the number of
            // instances.
            for (std::size_t i = 0; i < structure->records.size(); ++i) {
                const auto& child = structure->children[i];
                if (!child) continue;
                const auto now = launch.structures.find(structure->records[i].child);
                if (now == launch.structures.end() || now->second->generation != structure->records[i].child_generation) {
                    fault("IAS instance " + std::to_string(i) + " references a GAS freed or rebuilt since the IAS build",
                          cudaErrorIllegalAddress);
                }
            }
        }
    }
    TraceQuery query{};
    std::copy(origin, origin + 3, query.origin);
    std::copy(direction, direction + 3, query.direction);
    query.tmin = tmin;
    query.tmax = tmax;
    query.mask = mask;
    query.ray_flags = flags;
    // Knowing that something was hit is enough only when both flags are set, as no closest-hit
    // program will then ask which surface it was. With just one of them the ordinary query is
    // made.
    query.any_hit = (flags & OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT) != 0 && (flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0;
    const TraceHit hit = structure != nullptr ? intersect(*structure, query) : TraceHit{};

    Frame* saved = current_frame;
    // A destructor puts the caller's frame back both on a normal return and when the called
    // program faults, which unwinds through here. Without it the caller's next device function
    // would read the finished program's frame.
    struct Restore {
        Frame* saved;
        ~Restore() { current_frame = saved; }
    } restore{saved};
    if (hit.hit) {
        // The hit still counts, so the miss program does not run either, and the payload is left
        // as the caller set it.
        if ((flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0) return;
        // hit.instance indexes `children` and `records` alike. For a direct trace of a triangle
        // structure there is no instance, and the null pointer below tells the device functions
        // that object space equals world space.
        const Acceleration& gas = structure->instances ? *structure->children[hit.instance] : *structure;
        const TriangleInput& input = gas.triangles[hit.input];
        const InstanceRecord* instance = structure->instances ? &structure->records[hit.instance] : nullptr;
        // An empty sbt_index means every primitive uses the input's first record. Otherwise the
        // primitive's own entry is added: a first record of 2 and an entry of 1 give 3.
        const unsigned int geometry_index =
            input.first_sbt_record + (input.sbt_index.empty() ? 0u : input.sbt_index[hit.primitive]);
        // OptiX's hit-group formula: instance offset + trace offset + trace stride * geometry
        // index. Offsets 4 and 1, stride 2 and geometry index 3 give 4 + 1 + 6 = 11, so the table
        // needs at least 12 records. The sum is 64-bit so that it cannot wrap and slip under the
        // bound check.
        const std::uint64_t index = std::uint64_t{instance != nullptr ? instance->sbt_offset : 0u} + sbt_offset +
                                    std::uint64_t{sbt_stride} * geometry_index;
        const OptixShaderBindingTable& sbt = launch.sbt;
        if (index >= sbt.hitgroupRecordCount) {
            fault("hit-group SBT index " + std::to_string(index) + " past the table's " +
                  std::to_string(sbt.hitgroupRecordCount) + " records", cudaErrorIllegalAddress);
        }
        const CUdeviceptr record = sbt.hitgroupRecordBase + index * sbt.hitgroupRecordStrideInBytes;
        const GroupObject& group = record_group(launch, record, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "hit-group");
        // A hit group without a closest-hit program is valid and does nothing, but its record has
        // already been checked, so a bad header faults all the same.
        if (group.program == nullptr) return;
        callee.kind = ProgramKind::closest_hit;
        // A closest-hit program sees the hit distance as its tmax, while a miss program keeps the
        // ray's original tmax.
        callee.tmax = hit.t;
        callee.hit = hit;
        callee.instance = instance;
        callee.input = &input;
        callee.sbt_data = record + optix_sbt_record_header_size;
        // Switched only when the frame is complete, just before the program runs; `restore` undoes
        // it.
        current_frame = &callee;
        group.program(nullptr);
        return;
    }
    const OptixShaderBindingTable& sbt = launch.sbt;
    // The miss record is chosen by miss_index alone; the SBT offset and stride play no part. As
    // for hits, the index is checked before any address is formed from it.
    if (miss_index >= sbt.missRecordCount) {
        fault("miss index " + std::to_string(miss_index) + " past the table's " + std::to_string(sbt.missRecordCount) +
              " records", cudaErrorIllegalAddress);
    }
    const CUdeviceptr record = sbt.missRecordBase + std::uint64_t{miss_index} * sbt.missRecordStrideInBytes;
    const GroupObject& group = record_group(launch, record, OPTIX_PROGRAM_GROUP_KIND_MISS, "miss");
    if (group.program == nullptr) return;
    callee.kind = ProgramKind::miss;
    callee.sbt_data = record + optix_sbt_record_header_size;
    current_frame = &callee;
    group.program(nullptr);
}

// Checks that a table can be addressed before a launch uses it. An empty table is valid whatever
// its base, and the stride is ignored for a single record. Only the header of the last record is
// counted, as its data size is unknown: with 32-byte headers, 3 records at stride 48 need 48 * 2 +
// 32 = 128 bytes.
bool valid_record_range(CUdeviceptr base, unsigned int stride, unsigned int count) {
    if (count == 0) return true;
    if (base == 0 || base % optix_sbt_record_alignment != 0) return false;
    if (count > 1 && (stride < optix_sbt_record_header_size || stride % optix_sbt_record_alignment != 0)) return false;
    const std::uint64_t bytes = std::uint64_t{stride} * (count - 1) + optix_sbt_record_header_size;
    return is_device_range(reinterpret_cast<const void*>(base), bytes);
}

// Runs the whole launch before returning, whatever the stream. Bad arguments come back as error
// codes before any program starts; a fault of a program or of a record is handed to report_fault
// and the call itself still returns success.
OptixResult launch(OptixPipeline pipeline, CUstream stream, CUdeviceptr launch_params, std::size_t params_bytes,
                   const OptixShaderBindingTable* sbt, unsigned int width, unsigned int height, unsigned int depth) {
    if (device_error() != cudaSuccess) return OPTIX_ERROR_CUDA_ERROR;
    (void)stream;
    LaunchState launch;
    {
        // The lock lasts only for this block, since launch_index_limit below takes the same mutex.
        State& s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        auto* object = reinterpret_cast<PipelineObject*>(pipeline);
        if (s.pipelines.count(object) == 0) return OPTIX_ERROR_INVALID_VALUE;
        // The launch keeps just the address, so the pipeline must stay alive until launch returns.
        // The groups copied next are held by shared pointers and need no such care.
        launch.pipeline = object;
        launch.groups = s.groups;
        launch.next_group = s.next_group;
    }
    if (sbt == nullptr) return OPTIX_ERROR_INVALID_VALUE;
    launch.sbt = *sbt;
    // An exact match is required only if some linked module declares the launch variable.
    // Otherwise any size is accepted, and the bytes are still copied for the programs.
    if (launch.pipeline->params_bytes != 0 && params_bytes != launch.pipeline->params_bytes) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if (params_bytes > 0 && !is_device_range(reinterpret_cast<const void*>(launch_params), params_bytes)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // The raygen record is checked as a table of one, so its stride does not matter. Record
    // contents are left to record_group, which reads them when they are used.
    if (sbt->raygenRecord == 0 || !valid_record_range(sbt->raygenRecord, optix_sbt_record_header_size, 1) ||
        !valid_record_range(sbt->missRecordBase, sbt->missRecordStrideInBytes, sbt->missRecordCount) ||
        !valid_record_range(sbt->hitgroupRecordBase, sbt->hitgroupRecordStrideInBytes, sbt->hitgroupRecordCount)) {
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // Widened before multiplying, so 70000 x 70000 x 1 gives 4.9e9 and is compared with the limit
    // as such, instead of wrapping at 32 bits.
    const std::uint64_t size = std::uint64_t{width} * height * depth;
    if (size > launch_index_limit()) return OPTIX_ERROR_INVALID_VALUE;
    // A zero dimension is a valid launch that runs nothing. It comes after the argument checks, so
    // bad arguments are still refused for an empty grid.
    if (size == 0) return OPTIX_SUCCESS;
    launch.dimensions = make_uint3(width, height, depth);
    // Clamped at 0 before the conversion, as a negative count would become a huge unsigned limit.
    launch.payload_limit = static_cast<unsigned int>(std::max(0, launch.pipeline->options.numPayloadValues));
    launch.structures = acceleration_snapshot();

    // Held to the end of the function, so launches run one after another.
    const std::lock_guard<std::mutex> guard(launch_mutex());
    // the launch variable is constant memory: a copy taken when the launch starts
    std::vector<unsigned char> record(params_bytes);
    if (params_bytes > 0) std::memcpy(record.data(), reinterpret_cast<const void*>(launch_params), params_bytes);
    try {
        // Checked once for all indices. It stands inside the try because a bad record is a device
        // fault, raised as an exception, and not an argument error.
        const GroupObject& raygen = record_group(launch, sbt->raygenRecord, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "raygen");
        parallel_for(size, [&](std::uint64_t i) {
            // Set again for every index, because the pointers are thread-local and the work is
            // spread over the worker threads.
            current_launch = &launch;
            optix_device::params = record.data();
            // x varies fastest, then y, then z. For width 4 and height 3, i = 17 gives x = 17 % 4
            // = 1, y = 17 / 4 % 3 = 1 and z = 17 / 12 = 1; back again, 1 + 4 * 1 + 12 * 1 = 17.
            current_index = make_uint3(static_cast<unsigned int>(i % width), static_cast<unsigned int>(i / width % height),
                                       static_cast<unsigned int>(i / (std::uint64_t{width} * height)));
            Frame f;
            f.kind = ProgramKind::raygen;
            f.sbt_data = sbt->raygenRecord + optix_sbt_record_header_size;
            current_frame = &f;
            // Also runs when the program faults, so that no worker thread keeps pointers into this
            // launch's stack once it has ended, and a later device call outside a program is
            // recognised by its null frame.
            struct Reset {
                ~Reset() {
                    current_frame = nullptr;
                    current_launch = nullptr;
                    optix_device::params = nullptr;
                }
            } reset;
            raygen.program(nullptr);
        });
    } catch (const DeviceFault& e) {
        // Stored for a later CUDA call to report, as a real device would do for an asynchronous
        // launch; hence the success returned below.
        report_fault(e.what(), e.error());
    }
    return OPTIX_SUCCESS;
}

// Built on first use and shared from then on. Value-initialisation leaves any entry that is not
// assigned here null.
const OptixFunctionTable& stand_in_table() {
    static const OptixFunctionTable table = [] {
        OptixFunctionTable t{};
        t.optixDeviceContextCreate = context_create;
        t.optixDeviceContextDestroy = context_destroy;
        t.optixDeviceContextGetProperty = context_get_property;
        t.optixDeviceContextSetLogCallback = context_set_log_callback;
        t.optixModuleCreate = module_create;
        t.optixModuleDestroy = module_destroy;
        t.optixProgramGroupCreate = program_group_create;
        t.optixProgramGroupDestroy = program_group_destroy;
        t.optixProgramGroupGetStackSize = program_group_get_stack_size;
        t.optixPipelineCreate = pipeline_create;
        t.optixPipelineDestroy = pipeline_destroy;
        t.optixPipelineSetStackSizeFromCallDepths = pipeline_set_stack_size_from_call_depths;
        t.optixPipelineSetStackSize = pipeline_set_stack_size;
        // The functions in acceleration.cpp take no context, so this wrapper and the three like it
        // check the context first and drop the arguments that have no use there, such as the
        // stream.
        t.optixAccelComputeMemoryUsage = [](OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                            const OptixBuildInput* inputs, unsigned int count,
                                            OptixAccelBufferSizes* sizes) {
            if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
            return accel_compute_memory_usage(options, inputs, count, sizes);
        };
        t.optixAccelBuild = [](OptixDeviceContext context, CUstream, const OptixAccelBuildOptions* options,
                               const OptixBuildInput* inputs, unsigned int count, CUdeviceptr temp,
                               std::size_t temp_bytes, CUdeviceptr output, std::size_t output_bytes,
                               OptixTraversableHandle* handle, const OptixAccelEmitDesc* emitted,
                               unsigned int emitted_count) {
            if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
            return accel_build(options, inputs, count, temp, temp_bytes, output, output_bytes, handle, emitted,
                               emitted_count);
        };
        t.optixAccelCompact = [](OptixDeviceContext context, CUstream, OptixTraversableHandle input, CUdeviceptr output,
                                 std::size_t bytes, OptixTraversableHandle* handle) {
            if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
            return accel_compact(input, output, bytes, handle);
        };
        t.optixAccelEmitProperty = [](OptixDeviceContext context, CUstream, OptixTraversableHandle handle,
                                      const OptixAccelEmitDesc* property) {
            if (!live_context(context)) return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
            return accel_emit_property(handle, property);
        };
        t.optixSbtRecordPackHeader = sbt_record_pack_header;
        t.optixLaunch = launch;
        return t;
    }();
    return table;
}

// ABI and size must both match exactly, because the table is copied as raw bytes into the caller's
// struct and another layout would put function pointers in the wrong slots.
OptixResult query_function_table(int abi, unsigned int, OptixQueryFunctionTableOptions*, const void**, void* table,
                                 std::size_t size) {
    if (abi != optix_abi_version) return OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
    if (size != sizeof(OptixFunctionTable) || table == nullptr) return OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH;
    std::memcpy(table, &stand_in_table(), sizeof(OptixFunctionTable));
    return OPTIX_SUCCESS;
}

}  // namespace

// Null tells the caller that there is no emulated OptiX to load. The presence is asked on every
// call, so the answer follows the current setting.
OptixQueryFunctionTable_t* optix_function_table_query() {
    return presence() == Presence::device_and_optix ? &query_function_table : nullptr;
}

// Arms injected_failure: after `successes` more calls that reach the counter, one fails. 0 fails
// the very next one, and a negative number disarms it. A new value replaces a countdown still
// running.
void fail_optix_call_after(OptixCall call, std::int64_t successes) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.failure_countdown[static_cast<std::size_t>(call)] = successes;
}

// The elements are returned in the order of OptixCall's values, the order in which
// injected_failure indexes them.
OptixCallCounts optix_call_counts() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return {s.calls[0], s.calls[1], s.calls[2], s.calls[3]};
}

// Counts live objects only, since each destroy function removes its object from the table. All
// four numbers are read under one lock and so belong to the same moment.
OptixObjectCounts optix_object_counts() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    OptixObjectCounts counts;
    counts.contexts = s.contexts.size();
    counts.modules = s.modules.size();
    counts.program_groups = s.groups.size();
    counts.pipelines = s.pipelines.size();
    return counts;
}

// Takes the state's mutex, so it must not be called by code that already holds it.
std::uint64_t launch_index_limit() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.launch_limit;
}

// 0 restores the default limit instead of forbidding launches. The new value applies to launches
// that have not yet reached their size check.
void set_launch_index_limit(std::uint64_t indices) {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.launch_limit = indices != 0 ? indices : optix::kMaxLaunchIndices;
}

// Returns copies in creation order, which stay valid after the pipelines are destroyed. The sort
// is needed because the set iterates by address.
std::vector<PipelineStackRecord> pipeline_stack_records() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<const PipelineObject*> live(s.pipelines.begin(), s.pipelines.end());
    std::sort(live.begin(), live.end(), [](const PipelineObject* a, const PipelineObject* b) { return a->order < b->order; });
    std::vector<PipelineStackRecord> records;
    for (const PipelineObject* p : live) records.push_back(p->stack);
    return records;
}

// --- the device functions of the programs ------------------------------------------------------------------------

namespace optix_device {

// Points at the launch's own copy of the parameters while a program runs and is null otherwise, so
// device memory changed during a launch does not affect it.
thread_local const unsigned char* params = nullptr;

uint3 launch_index() {
    // Called for its check alone: outside a program it faults, where current_index would still
    // hold the value of an earlier launch.
    frame("optixGetLaunchIndex");
    return current_index;
}

uint3 launch_dimensions() {
    // The check also protects the next line, since current_launch is null whenever there is no
    // frame.
    frame("optixGetLaunchDimensions");
    return current_launch->dimensions;
}

// The ray time is ignored. The vectors are unpacked into arrays because run_trace and the
// traversal query work on float[3].
void trace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax, float,
           unsigned int mask, unsigned int ray_flags, unsigned int sbt_offset, unsigned int sbt_stride,
           unsigned int miss_index, unsigned int payload_count, unsigned int* payload) {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    run_trace(handle, o, d, tmin, tmax, mask, ray_flags, sbt_offset, sbt_stride, miss_index, payload_count, payload);
}

unsigned int payload(unsigned int index) {
    // A raygen program has no payload of its own, so only miss and closest-hit programs may ask.
    // The bound is the count passed to this trace and not the pipeline's limit.
    const Frame& f = frame_of("optixGetPayload", false, true, true);
    if (index >= f.payload_count) {
        fault("optixGetPayload_" + std::to_string(index) + " of a trace with " + std::to_string(f.payload_count) +
              " payload values");
    }
    return f.payload[index];
}

void set_payload(unsigned int index, unsigned int value) {
    const Frame& f = frame_of("optixSetPayload", false, true, true);
    if (index >= f.payload_count) {
        fault("optixSetPayload_" + std::to_string(index) + " of a trace with " + std::to_string(f.payload_count) +
              " payload values");
    }
    // Writes straight into the tracing program's array, which is how results get back to it.
    f.payload[index] = value;
}

// The ray exactly as given to optixTrace; the instance's transform does not enter into it.
float3 world_ray_origin() {
    const Frame& f = frame_of("optixGetWorldRayOrigin", false, true, true);
    return make_float3(f.origin[0], f.origin[1], f.origin[2]);
}

float3 world_ray_direction() {
    const Frame& f = frame_of("optixGetWorldRayDirection", false, true, true);
    return make_float3(f.direction[0], f.direction[1], f.direction[2]);
}

// Applies the instance's world-to-object matrix, stored as three rows of four with the translation
// in the fourth column. For an instance moved by +5 in x, m[3] is -5 and a world origin at x = 7
// becomes 2. Without an instance the world origin is returned unchanged.
float3 object_ray_origin() {
    const Frame& f = frame_of("optixGetObjectRayOrigin", false, false, true);
    if (f.instance == nullptr) return make_float3(f.origin[0], f.origin[1], f.origin[2]);
    const float* m = f.instance->inverse;
    float o[3];
    for (int r = 0; r < 3; ++r) o[r] = m[4 * r] * f.origin[0] + m[4 * r + 1] * f.origin[1] + m[4 * r + 2] * f.origin[2] + m[4 * r + 3];
    return make_float3(o[0], o[1], o[2]);
}

// A direction has no position, so the translation column is left out. The result is not
// normalised, which keeps distances along the ray the same in object and world space when the
// instance is scaled.
float3 object_ray_direction() {
    const Frame& f = frame_of("optixGetObjectRayDirection", false, false, true);
    if (f.instance == nullptr) return make_float3(f.direction[0], f.direction[1], f.direction[2]);
    const float* m = f.instance->inverse;
    float d[3];
    for (int r = 0; r < 3; ++r) d[r] = m[4 * r] * f.direction[0] + m[4 * r + 1] * f.direction[1] + m[4 * r + 2] * f.direction[2];
    return make_float3(d[0], d[1], d[2]);
}

float ray_tmin() { return frame_of("optixGetRayTmin", false, true, true).tmin; }
// Differs by program: the hit distance in a closest-hit program, the traced ray's own tmax in a
// miss program.
float ray_tmax() { return frame_of("optixGetRayTmax", false, true, true).tmax; }
unsigned int ray_flags() { return frame_of("optixGetRayFlags", false, true, true).ray_flags; }

float2 triangle_barycentrics() {
    const Frame& f = frame_of("optixGetTriangleBarycentrics", false, false, true);
    return make_float2(f.hit.u, f.hit.v);
}

unsigned int primitive_index() {
    const Frame& f = frame_of("optixGetPrimitiveIndex", false, false, true);
    // The traversal counts primitives from 0 within one build input, and the input's offset shifts
    // that: primitive 3 with an offset of 100 is reported as 103.
    return f.hit.primitive + f.input->primitive_index_offset;
}

// The id stored in the instance's record, as opposed to instance_index, which gives the instance's
// position in the structure. Both return 0 when a triangle structure was traced directly.
unsigned int instance_id() {
    const Frame& f = frame_of("optixGetInstanceId", false, false, true);
    return f.instance != nullptr ? f.instance->instance_id : 0u;
}

unsigned int instance_index() {
    const Frame& f = frame_of("optixGetInstanceIndex", false, false, true);
    return f.instance != nullptr ? f.hit.instance : 0u;
}

unsigned int hit_kind() {
    const Frame& f = frame_of("optixGetHitKind", false, false, true);
    return f.hit.back_face ? OPTIX_HIT_KIND_TRIANGLE_BACK_FACE : OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE;
}

// Open to every program kind, raygen included, so it needs only a running program. The address is
// that of the bytes just after the record's header.
CUdeviceptr sbt_data_pointer() { return frame("optixGetSbtDataPointer").sbt_data; }

// At most 1, because only one level of instances can lie above the triangles.
unsigned int transform_list_size() {
    const Frame& f = frame_of("optixGetTransformListSize", false, false, true);
    return f.instance != nullptr ? 1u : 0u;
}

OptixTraversableHandle transform_list_handle(unsigned int index) {
    const Frame& f = frame_of("optixGetTransformListHandle", false, false, true);
    if (f.instance == nullptr || index != 0) fault("optixGetTransformListHandle past the transform list");
    // The handle is the address of the instance record and not one that optixTrace would accept.
    // It is meant for the two functions below and stays meaningful only for the hit being shaded.
    return reinterpret_cast<OptixTraversableHandle>(f.instance);
}

int transform_type(OptixTraversableHandle handle) {
    const Frame& f = frame_of("optixGetTransformTypeFromHandle", false, false, true);
    // The handle must be the current hit's own instance; it is compared and never dereferenced, so
    // a stale or made-up value ends in a fault.
    if (f.instance == nullptr || handle != reinterpret_cast<OptixTraversableHandle>(f.instance)) {
        fault("optixGetTransformTypeFromHandle of a handle not in the transform list");
    }
    return 4;  // OPTIX_TRANSFORM_TYPE_INSTANCE
}

const float4* instance_transform(OptixTraversableHandle handle) {
    const Frame& f = frame_of("optixGetInstanceTransformFromHandle", false, false, true);
    if (f.instance == nullptr || handle != reinterpret_cast<OptixTraversableHandle>(f.instance)) {
        fault("optixGetInstanceTransformFromHandle of a handle not in the transform list");
    }
    // The object-to-world matrix viewed as rows of four floats. The pointer leads into the
    // instance's record, so it must not be kept beyond the launch.
    return reinterpret_cast<const float4*>(f.instance->transform);
}

// Needs no look at the frame: no program kind here is any-hit, so there is no caller for which the
// call would be allowed.
void any_hit_only(const char* function) { fault(std::string(function) + " outside an any-hit program"); }

}  // namespace optix_device

}  // namespace vorn::emulation
