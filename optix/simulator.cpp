// The simulator's shared machinery: PTX files, modules, program groups, pipelines, shader-binding
// tables, the path buffers and the launch record, and their release.
#include "optix/simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/built_programs.h"
#include "module/program_files.h"
#include "optix/checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_api/loader.h"
#include "optix/optix_scene_manager.h"


namespace vorn {

namespace optix {

// The result of the destroy call is dropped because this runs from the destructor and must not
// throw. Setting the handle to null makes a second reset() do nothing, and adopt() relies on
// reset() to destroy the module it held before taking the new one.
void ModuleHandle::reset() noexcept {
    if (handle_ != nullptr) (void)function_table().optixModuleDestroy(handle_);
    handle_ = nullptr;
}

// OptiX forbids destroying a module that a program group still references, so an owner of both
// resets its groups first; the handle classes do not enforce that order themselves.
void ProgramGroupHandle::reset() noexcept {
    if (handle_ != nullptr) (void)function_table().optixProgramGroupDestroy(handle_);
    handle_ = nullptr;
}

// After PipelineHandle::release() the handle is already null, so the destructor of the giving
// owner comes through here without touching the pipeline it handed over.
void PipelineHandle::reset() noexcept {
    if (handle_ != nullptr) (void)function_table().optixPipelineDestroy(handle_);
    handle_ = nullptr;
}

std::string read_ptx_file(const std::string& directory, const char* name) {
    // The file name is kept apart from the path because is_built_program() identifies a program by
    // name, wherever the directory lies. Directory "/opt/ptx" and name "miss" give file "miss.ptx"
    // and path "/opt/ptx/miss.ptx"; a directory ending in a slash simply yields a double one.
    const std::string file = std::string(name) + ".ptx";
    const std::string path = directory + "/" + file;
    std::vector<std::uint8_t> bytes;
    // The size cap goes into the read itself, so an oversized file is refused by the reader;
    // kMaxPtxBytes is 64 << 20, that is 67,108,864 bytes.
    switch (read_program_file(path, kMaxPtxBytes, bytes)) {
        case ProgramFileRead::ok:
            break;
        case ProgramFileRead::too_large:
            throw std::runtime_error("PTX file is too large: " + path);
        default:  // missing, not a regular file (a FIFO or device never stalls the call) or unreadable
            throw std::runtime_error("Cannot open PTX: " + path);
    }
    std::string text(bytes.begin(), bytes.end());
    // Tested before the comparison below, so that a stray NUL gets its own message instead of the
    // general one about a differing file.
    if (text.find('\0') != std::string::npos) throw std::runtime_error("PTX file contains a NUL byte: " + path);
    // The directory is the caller's; only the programs this module was built with reach the compiler.
    if (!is_built_program(file, bytes)) {
        throw std::runtime_error("PTX file differs from the program built with this module: " + path);
    }
    return text;
}

void grow_device_buffer(DeviceMemory& buffer, std::uint64_t& capacity, std::uint64_t required, const char* label) {
    const std::uint64_t grown = grown_capacity(capacity, required);
    // An unchanged capacity is the sign that the request still fits; the buffer, its address and
    // its contents are then left alone. After growth the address may differ, so records holding
    // the old pointer must be filled in again.
    if (grown == capacity) return;
    buffer.allocate(grown, label);  // refused: buffer and capacity stay as they were
    capacity = grown;
}

}  // namespace optix

using optix::DeviceMemory;
using optix::function_table;
using optix::optix_check;

namespace {

// Size of the stack buffer given to each OptiX create call for its log; OptiX cuts a longer log to
// fit.
constexpr std::size_t kLogBytes = 4096;
// The launch record of the main, energy-balance, Turbid leaf and LiDAR programs.
constexpr std::size_t kLaunchRecordBytes = sizeof(optix::LaunchParams);

}  // namespace

const OwnerProcess& Simulator::owner_process() const { return context_->owner_process(); }

Simulator::Simulator(OptiXContext& context, std::string ptx_path) : context_(&context), ptx_path_(std::move(ptx_path)) {}

// The context is made current here because ensure_main_pipeline() does not do it; a workflow that
// reaches the pipelines by another way has to make it current beforehand.
void Simulator::init() {
    context_->make_current();
    ensure_main_pipeline();
}

void Simulator::ensure_main_pipeline() {
    if (initialized_) return;
    // The handles are listed in the order they are destroyed after a failure: the pipeline, then
    // its groups, then their modules. A handle added to create_main_pipeline() belongs in this
    // list and in release(), or a failed build would leave it alive.
    optix::create_or_release([this] { create_main_pipeline(); }, pipeline_main_, pg_backward_, pg_backward_turbid_,
                             pg_forward_, pg_forward_turbid_, pg_flux_, pg_miss_radiance_, pg_miss_shadow_,
                             pg_hit_radiance_, pg_hit_shadow_, module_raygen_backward_, module_closesthit_,
                             module_miss_, module_raygen_forward_, module_raygen_flux_);
    // Set only once everything exists. An exception skips this line, so the next call builds again
    // from empty handles.
    initialized_ = true;
}

std::string Simulator::read_ptx(const char* name) const { return optix::read_ptx_file(ptx_path_, name); }

// Both create_module() and create_pipeline() take their options from here, because OptiX requires
// the modules and the pipeline linking them to be compiled with matching pipeline options.
OptixPipelineCompileOptions Simulator::pipeline_options(std::size_t launch_record_bytes) const {
    OptixPipelineCompileOptions options;
    // Fields not named below stay zero, which OptiX reads as their defaults.
    std::memset(&options, 0, sizeof(options));
    options.usesMotionBlur = 0;
    options.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY;
    // An upper bound for the device programs: a trace call that passes more than two payload
    // registers needs this raised. The two attribute values below are what built-in triangles use
    // for their barycentrics.
    options.numPayloadValues = 2;
    options.numAttributeValues = 2;
    // The checks are compiled into the programs, so the context's validation setting counts when a
    // module is created; changing it later does not affect pipelines already built.
    options.exceptionFlags = context_->validation()
                                 ? OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW | OPTIX_EXCEPTION_FLAG_TRACE_DEPTH
                                 : OPTIX_EXCEPTION_FLAG_NONE;
    // Must equal the name of the launch variable declared in the device programs, since OptiX
    // binds the record by this name.
    options.pipelineLaunchParamsVariableName = "params";
    options.pipelineLaunchParamsSizeInBytes = launch_record_bytes;
    return options;
}

// Returns a raw handle that the caller owns; the callers here pass it straight to adopt(), so
// nothing can throw between creation and ownership.
OptixModule Simulator::create_module(const std::string& ptx, const char* name, std::size_t launch_record_bytes) {
    OptixModuleCompileOptions options;
    std::memset(&options, 0, sizeof(options));
    // Zero leaves the number of registers to the compiler.
    options.maxRegisterCount = 0;
    options.optLevel = OPTIX_COMPILE_OPTIMIZATION_DEFAULT;
    options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    // Zero-filled, so the log prints as an empty string if the driver writes nothing.
    char log[kLogBytes] = {};
    std::size_t log_size = sizeof(log);
    OptixModule module = nullptr;
    const OptixPipelineCompileOptions compile = pipeline_options(launch_record_bytes);
    const OptixResult result = function_table().optixModuleCreate(context_->context(), &options, &compile, ptx.data(),
                                                                  ptx.size(), log, &log_size, &module);
    // The result is handled here, not through optix_check(), so that the compile log reaches
    // standard error before the exception leaves.
    if (result != OPTIX_SUCCESS) {
        std::cerr << "[Module " << name << "] " << log << std::endl;
        throw std::runtime_error(std::string("Module create failed: ") + name);
    }
    return module;
}

// The kind decides which part of the description's union is filled. Whatever is neither a hit
// group nor a miss is treated as raygen, so a callable or exception kind would need a branch of
// its own.
OptixProgramGroup Simulator::create_group(OptixProgramGroupKind kind, OptixModule module, const char* entry,
                                          const char* label) {
    OptixProgramGroupDesc description;
    std::memset(&description, 0, sizeof(description));
    description.kind = kind;
    if (kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
        // Only the closest-hit program is named. The any-hit and intersection entries stay null
        // from the memset, which suits built-in triangle geometry without an any-hit step.
        description.hitgroup.moduleCH = module;
        description.hitgroup.entryFunctionNameCH = entry;
    } else if (kind == OPTIX_PROGRAM_GROUP_KIND_MISS) {
        description.miss.module = module;
        description.miss.entryFunctionName = entry;
    } else {
        description.raygen.module = module;
        description.raygen.entryFunctionName = entry;
    }
    OptixProgramGroupOptions options{};
    char log[kLogBytes] = {};
    std::size_t log_size = sizeof(log);
    OptixProgramGroup group = nullptr;
    optix_check(function_table().optixProgramGroupCreate(context_->context(), &description, 1, &options, log,
                                                         &log_size, &group),
                label);
    return group;
}

OptixPipeline Simulator::create_pipeline(const std::vector<OptixProgramGroup>& groups, unsigned int max_trace_depth,
                                         const char* label, const char* stack_label, std::size_t launch_record_bytes) {
    const OptixPipelineCompileOptions compile = pipeline_options(launch_record_bytes);
    OptixPipelineLinkOptions link;
    std::memset(&link, 0, sizeof(link));
    // The deepest nesting of trace calls: 1 lets only the raygen program trace, 2 also lets a
    // program reached by that ray trace once more. The stack sizes below must be computed from the
    // same number.
    link.maxTraceDepth = max_trace_depth;
    char log[kLogBytes] = {};
    std::size_t log_size = sizeof(log);
    OptixPipeline created = nullptr;
    const OptixResult linked = function_table().optixPipelineCreate(
        context_->context(), &compile, &link, groups.data(), static_cast<unsigned int>(groups.size()), log,
        &log_size, &created);
    if (linked != OPTIX_SUCCESS) {
        // the driver's link log says which program or option it refused, as a module's compile log does
        std::cerr << "[Pipeline " << label << "] " << log << std::endl;
        optix_check(linked, label);
    }
    // Owns the pipeline while its stacks are sized: if one of the calls below throws, the
    // destructor destroys it. On success release() empties this owner, and the returned handle
    // belongs to the caller.
    optix::PipelineHandle pipeline;
    pipeline.adopt(created);
    // The stacks hold the deepest chain of frames the linked programs can build, as the pipeline
    // compiled them; a fixed size smaller than a program's own frame corrupts its stack.
    std::vector<OptixStackSizes> sizes(groups.size());
    // The pipeline is passed along with each group because the sizes are asked for as linked into
    // this pipeline; sizes[g] belongs to groups[g].
    for (std::size_t g = 0; g < groups.size(); ++g) {
        optix_check(function_table().optixProgramGroupGetStackSize(groups[g], &sizes[g], created), stack_label);
    }
    const optix::PipelineStackSizes stack = optix::pipeline_stack_sizes(sizes, max_trace_depth);
    // Besides the three stack sizes OptiX needs the greatest nesting of traversables a ray passes
    // through; a scene nested deeper than kTraversableGraphDepth needs that constant raised.
    optix_check(function_table().optixPipelineSetStackSize(created, stack.direct_callable_from_traversal,
                                                           stack.direct_callable_from_state, stack.continuation,
                                                           optix::kTraversableGraphDepth),
                stack_label);
    return pipeline.release();
}

// Modules come first, groups take their handles, and the pipeline takes the groups' handles. Each
// object is adopted as soon as it exists, so a failure midway leaves the finished ones where
// create_or_release() can destroy them. There is no test for an existing pipeline here;
// ensure_main_pipeline() makes that test.
void Simulator::create_main_pipeline() {
    module_raygen_backward_.adopt(
        create_module(read_ptx("raygen_backward"), "raygen_backward", kLaunchRecordBytes));
    module_closesthit_.adopt(create_module(read_ptx("closesthit"), "closesthit", kLaunchRecordBytes));
    module_miss_.adopt(create_module(read_ptx("miss"), "miss", kLaunchRecordBytes));
    module_raygen_forward_.adopt(create_module(read_ptx("raygen_forward"), "raygen_forward", kLaunchRecordBytes));
    module_raygen_flux_.adopt(create_module(read_ptx("raygen_flux"), "raygen_flux", kLaunchRecordBytes));

    // The entry name doubles as the error label, so a failed group is reported by its program. The
    // "__raygen__", "__miss__" and "__closesthit__" prefixes are required by OptiX for each kind.
    const auto group = [this](optix::ProgramGroupHandle& handle, OptixProgramGroupKind kind, OptixModule module,
                              const char* entry) { handle.adopt(create_group(kind, module, entry, entry)); };
    group(pg_backward_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_backward_.get(), "__raygen__backward");
    group(pg_backward_turbid_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_backward_.get(),
          "__raygen__backward_turbid");
    group(pg_forward_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_forward_.get(), "__raygen__forward");
    group(pg_forward_turbid_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_forward_.get(),
          "__raygen__forward_turbid");
    group(pg_flux_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_flux_.get(), "__raygen__flux");
    group(pg_miss_radiance_, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_.get(), "__miss__radiance");
    group(pg_miss_shadow_, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss_.get(), "__miss__shadow");
    group(pg_hit_radiance_, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_.get(), "__closesthit__radiance");
    group(pg_hit_shadow_, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit_.get(), "__closesthit__shadow");
    // All five raygen programs are linked into one pipeline; the raygen record of the table given
    // to a launch selects the one that runs. This is how sbt_main_ and sbt_turbid_ share
    // pipeline_main_.
    pipeline_main_.adopt(create_pipeline({pg_backward_.get(), pg_backward_turbid_.get(), pg_forward_.get(),
                                          pg_forward_turbid_.get(), pg_flux_.get(), pg_miss_radiance_.get(),
                                          pg_miss_shadow_.get(), pg_hit_radiance_.get(), pg_hit_shadow_.get()},
                                         2, "pipeline", "stack", kLaunchRecordBytes));
}

void Simulator::create_eb_pipeline() {
    // The energy-balance programs use none of the main pipeline's handles, but the main pipeline
    // is still built first, so it exists whenever eb_created_ is set here.
    ensure_main_pipeline();
    if (eb_created_) return;
    optix::create_or_release(
        [this] {
            module_raygen_eb_rrt_.adopt(
                create_module(read_ptx("raygen_eb_rrt"), "raygen_eb_rrt", kLaunchRecordBytes));
            // One module supplies the raygen, miss and closest-hit programs of this family, and
            // later the raygen programs of the multiband and Turbid leaf pipelines.
            const OptixModule module = module_raygen_eb_rrt_.get();
            pg_raygen_eb_.adopt(
                create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module, "__raygen__eb_rrt", "pg_raygen_eb"));
            pg_miss_eb_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_MISS, module, "__miss__eb_rrt", "pg_miss_eb"));
            pg_hit_eb_.adopt(
                create_group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module, "__closesthit__eb_rrt", "pg_hit_eb"));
            // Trace depth 1: only the raygen program traces, so a closest-hit program here that
            // traced a ray would exceed the linked depth.
            pipeline_eb_.adopt(create_pipeline({pg_raygen_eb_.get(), pg_miss_eb_.get(), pg_hit_eb_.get()}, 1,
                                               "pipeline_eb", "stack_eb", kLaunchRecordBytes));
        },
        pipeline_eb_, pg_raygen_eb_, pg_miss_eb_, pg_hit_eb_, module_raygen_eb_rrt_);
    eb_created_ = true;
}

void Simulator::create_eb_multiband_pipeline() {
    if (eb_mb_created_) return;
    create_eb_pipeline();
    // Only the raygen group and the pipeline are made here. The module and the miss and hit groups
    // are borrowed from the single-band family, hence the call above. The borrowed handles must
    // stay out of the release list: resetting them on a failure would destroy what pipeline_eb_ is
    // linked from.
    optix::create_or_release(
        [this] {
            pg_raygen_eb_mb_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_eb_rrt_.get(),
                                                "__raygen__eb_rrt_multiband", "pg_raygen_eb_mb"));
            pipeline_eb_mb_.adopt(create_pipeline({pg_raygen_eb_mb_.get(), pg_miss_eb_.get(), pg_hit_eb_.get()}, 1,
                                                  "pipeline_eb_mb", "stack_eb_mb", kLaunchRecordBytes));
        },
        pipeline_eb_mb_, pg_raygen_eb_mb_);
    eb_mb_created_ = true;
}

void Simulator::create_turbid_leaf_pipeline() {
    ensure_main_pipeline();
    if (tvl_created_) return;
    // Supplies the module and the miss and hit groups that this pipeline borrows. As with the
    // multiband pipeline, a failure below destroys only the two handles made here.
    create_eb_pipeline();
    optix::create_or_release(
        [this] {
            pg_raygen_tvl_.adopt(create_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_raygen_eb_rrt_.get(),
                                              "__raygen__turbid_leaf_rrt", "pg_raygen_tvl"));
            pipeline_tvl_.adopt(create_pipeline({pg_raygen_tvl_.get(), pg_miss_eb_.get(), pg_hit_eb_.get()}, 1,
                                                "pipeline_tvl", "stack_tvl", kLaunchRecordBytes));
        },
        pipeline_tvl_, pg_raygen_tvl_);
    tvl_created_ = true;
}

// The header ties a record to its program group, so records packed for a destroyed group are
// useless and must be packed again after the pipelines are rebuilt.
optix::SbtHeader Simulator::pack_header(OptixProgramGroup group) const {
    optix::SbtHeader header{};
    optix_check(function_table().optixSbtRecordPackHeader(group, header.data()), "sbt header");
    return header;
}

// The returned address is valid until the buffer is next replaced or released, so a table holding
// it must be filled in again after each upload.
CUdeviceptr Simulator::upload_raygen_record(DeviceMemory& buffer, OptixProgramGroup group,
                                            const char* allocation_label, const char* upload_label) {
    const optix::RaygenSbtRecord record = optix::make_raygen_record(pack_header(group));
    buffer.replace(std::vector<optix::RaygenSbtRecord>{record}, allocation_label, upload_label);
    return buffer.pointer();
}

namespace {

// Returns the device address of the first record, to be used as a table's record base; the stride
// and count must be set by the caller to match the record type and the vector's length.
template <typename Record>
CUdeviceptr upload_records(DeviceMemory& buffer, const std::vector<Record>& records, const char* allocation_label,
                           const char* upload_label) {
    buffer.replace(records, allocation_label, upload_label);
    return buffer.pointer();
}

}  // namespace

void Simulator::build_main_sbt(SceneManager& scene) {
    // Fetched before the old records are released, so a scene that throws here leaves the current
    // tables and buffers in place.
    const std::vector<optix::HitGroupData> meshes = scene.hit_group_data();
    for (DeviceMemory* buffer : {&sbt_rg_, &sbt_rg_turbid_, &sbt_miss_, &sbt_hg_}) buffer->release();
    const CUdeviceptr raygen = upload_raygen_record(sbt_rg_, pg_backward_.get(), "sbt rg", "sbt rg");
    const CUdeviceptr raygen_turbid =
        upload_raygen_record(sbt_rg_turbid_, pg_backward_turbid_.get(), "sbt rg turbid", "sbt rg turbid");
    // The position in this list is the miss index the device programs pass when tracing: 0 for
    // radiance, 1 for shadow. Reordering it would swap the programs, and missRecordCount below
    // must follow its length.
    const std::vector<optix::MissSbtRecord> misses = {optix::make_miss_record(pack_header(pg_miss_radiance_.get()), false),
                                                      optix::make_miss_record(pack_header(pg_miss_shadow_.get()), false)};
    const CUdeviceptr miss = upload_records(sbt_miss_, misses, "sbt miss", "sbt miss");
    const std::vector<optix::HitGroupSbtRecord> hits = optix::make_radiance_shadow_records(
        pack_header(pg_hit_radiance_.get()), pack_header(pg_hit_shadow_.get()), meshes);
    const CUdeviceptr hit = upload_records(sbt_hg_, hits, "sbt hg", "sbt hg");

    // Filled in only after the uploads have succeeded. The zeroed fields mean no exception program
    // and no callables.
    std::memset(&sbt_main_, 0, sizeof(sbt_main_));
    sbt_main_.raygenRecord = raygen;
    sbt_main_.missRecordBase = miss;
    sbt_main_.missRecordStrideInBytes = sizeof(optix::MissSbtRecord);
    sbt_main_.missRecordCount = 2;
    sbt_main_.hitgroupRecordBase = hit;
    sbt_main_.hitgroupRecordStrideInBytes = sizeof(optix::HitGroupSbtRecord);
    sbt_main_.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
    // The turbid table shares the miss and hit records and differs only in its raygen record, so
    // the copy has to come after the fields above are set.
    sbt_turbid_ = sbt_main_;
    sbt_turbid_.raygenRecord = raygen_turbid;
}

// Same steps as build_main_sbt(), but with one miss record and one program for the hit records, so
// the programs launched with this table have only miss index 0.
void Simulator::build_eb_sbt(SceneManager& scene) {
    const std::vector<optix::HitGroupData> meshes = scene.hit_group_data();
    for (DeviceMemory* buffer : {&sbt_rg_eb_, &sbt_miss_eb_, &sbt_hg_eb_}) buffer->release();
    const CUdeviceptr raygen = upload_raygen_record(sbt_rg_eb_, pg_raygen_eb_.get(), "sbt rg eb", "sbt rg eb up");
    const std::vector<optix::MissSbtRecord> misses = {optix::make_miss_record(pack_header(pg_miss_eb_.get()), false)};
    const CUdeviceptr miss = upload_records(sbt_miss_eb_, misses, "sbt miss eb", "sbt miss eb up");
    const std::vector<optix::HitGroupSbtRecord> hits =
        optix::make_single_program_records(pack_header(pg_hit_eb_.get()), meshes);
    const CUdeviceptr hit = upload_records(sbt_hg_eb_, hits, "sbt hg eb", "sbt hg eb up");

    std::memset(&sbt_eb_, 0, sizeof(sbt_eb_));
    sbt_eb_.raygenRecord = raygen;
    sbt_eb_.missRecordBase = miss;
    sbt_eb_.missRecordStrideInBytes = sizeof(optix::MissSbtRecord);
    sbt_eb_.missRecordCount = 1;
    sbt_eb_.hitgroupRecordBase = hit;
    sbt_eb_.hitgroupRecordStrideInBytes = sizeof(optix::HitGroupSbtRecord);
    sbt_eb_.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
}

void Simulator::ensure_path_buffers(std::int32_t paths, std::int32_t bands, std::size_t tp_value_bytes) {
    // Compared for equality, not for enough room: a smaller shape also reallocates, and an equal
    // one keeps the buffers with their contents.
    if (paths != path_count_ || bands != path_bands_ || tp_value_bytes != path_tp_value_bytes_) {
        // all four or none: the recorded shape always describes the buffers in place
        const std::uint64_t n = static_cast<std::uint64_t>(paths);
        const std::uint64_t per_band = n * static_cast<std::uint64_t>(bands);
        // Allocated into locals first: if a later one is refused, the earlier ones are freed on
        // the way out and the members keep their old buffers. The price is that old and new sets
        // are on the device together for a moment.
        DeviceMemory hits, rngs, tp, rad;
        // Hit and random-number storage depends on the paths alone, the other two also on the
        // bands. For 1,000 paths, 4 bands and 4-byte tp values: 64,000, 16,000, 16,000 and 16,000
        // bytes. The per-path sizes must match the device programs' layouts.
        hits.allocate(64 * n, "hits");
        rngs.allocate(16 * n, "rngs");
        tp.allocate(per_band * tp_value_bytes, "tp");
        rad.allocate(per_band * sizeof(float), "rad");
        hits_ = std::move(hits);
        rngs_ = std::move(rngs);
        tp_ = std::move(tp);
        rad_ = std::move(rad);
        path_count_ = paths;
        path_bands_ = bands;
        path_tp_value_bytes_ = tp_value_bytes;
    }
    // launch() uploads into params_ without allocating it, so this method must have run before the
    // first launch and again after release().
    if (!params_) params_.allocate(kLaunchRecordBytes, "params");
}

void Simulator::launch(OptixPipeline pipeline, const OptixShaderBindingTable& sbt, const optix::LaunchParams& params,
                       unsigned int width, unsigned int height, unsigned int depth, const char* upload_label,
                       const char* launch_label) {
    optix::check_launch_grid(width, height, depth, launch_label, optix::max_launch_indices());
    params_.upload(&params, sizeof(params), upload_label);
    // optixLaunch only queues the work on the stream and returns; whoever reads the results must
    // synchronise first.
    optix_check(function_table().optixLaunch(pipeline, context_->stream(), params_.pointer(), sizeof(params), &sbt,
                                             width, height, depth),
                launch_label);
}

void Simulator::launch_in_chunks(OptixPipeline pipeline, const OptixShaderBindingTable& sbt,
                                 optix::LaunchParams& params, std::uint64_t width, std::uint64_t height,
                                 std::uint64_t depth, const char* upload_label, const char* launch_label,
                                 const ProgressCallback& batch_report, std::uint64_t rays_per_index) {
    const std::int64_t start_ns = monotonic_ns();
    std::uint64_t limit = optix::max_launch_indices();
    if (batch_report) {
        // whole columns (height x depth indices) of about 2^16 rays a launch, one column at least
        const std::uint64_t column = std::max<std::uint64_t>(height * depth, 1);
        const std::uint64_t rays_per_column = column * std::max<std::uint64_t>(rays_per_index, 1);
        // With height 100, depth 16 and one ray per index, a column is 1,600 rays; 65,536 / 1,600
        // gives 40 columns, so the limit is 64,000 indices. With 64 rays per index a column is
        // 102,400 rays, the quotient is 0 and the limit becomes one column of 1,600 indices. The
        // device limit still caps both.
        limit = std::min(limit, column * std::max<std::uint64_t>((std::uint64_t{1} << 16) / rays_per_column, 1));
    }
    for (const optix::LaunchChunk& chunk : optix::plan_launch_chunks(width, height, depth, launch_label, limit)) {
        // The caller's record is changed in place and keeps the last chunk's offsets on return.
        // Device programs add the offsets to their launch index to find their place in the whole
        // grid; the height is never split, so it needs none.
        params.element_offset = static_cast<std::int32_t>(chunk.x0);
        params.ray_offset = static_cast<std::int32_t>(chunk.z0);
        launch(pipeline, sbt, params, chunk.nx, static_cast<unsigned int>(height), chunk.nz, upload_label,
               launch_label);
        if (batch_report) {
            // Without this wait the report would count launches that are merely queued, and the
            // elapsed time would not include their work. Runs without a report skip it and return
            // with launches possibly still running.
            optix::synchronize_device(launch_label);
            batch_report(std::int64_t{chunk.x0} + chunk.nx, static_cast<std::int64_t>(width),
                         elapsed_ms_since(start_ns));
        }
    }
}

// Can be called more than once, as the destructor calls it too: handles already null are skipped,
// and the cleared counts and flags let the next workflow build everything again.
void Simulator::release() noexcept {
    // Must come first, since freeing device memory needs its CUDA context to be current.
    context_->make_current_noexcept();
    // shared launch buffers first, then record buffers and workflow buffers
    for (DeviceMemory* buffer : {&params_, &film_, &hits_, &rngs_, &tp_, &rad_}) buffer->release();
    // Cleared together with the buffers; otherwise a later ensure_path_buffers() with the same
    // shape would find a match and leave the released buffers empty.
    path_count_ = 0;
    path_bands_ = 0;
    path_tp_value_bytes_ = 0;
    film_pixels_ = 0;
    film_bands_ = 0;
    for (DeviceMemory* buffer :
         {&sbt_rg_, &sbt_rg_turbid_, &sbt_miss_, &sbt_hg_, &sbt_rg_forward_, &sbt_rg_flux_, &sbt_rg_eb_, &sbt_miss_eb_,
          &sbt_hg_eb_, &sbt_rg_eb_mb_, &sbt_rg_tvl_}) {
        buffer->release();
    }
    for (DeviceMemory* buffer :
         {&eb_top_, &eb_bottom_, &eb_sw_albedos_, &mb_top_, &mb_bottom_, &mb_sunlit_, &mb_sun_, &mb_sky_,
          &mb_directional_sky_, &mb_sw_albedos_, &mb_sw_reflectance_, &mb_sw_back_reflectance_, &mb_sw_transmittance_,
          &forward_.grid, &forward_.grid_direct, &forward_.grid_diffuse, &forward_.layer_heights, &forward_.leaf_sums,
          &forward_.leaf_offsets, &forward_.terrain_sums, &tvl_.positions, &tvl_.normals, &tvl_.medium_ids,
          &tvl_.instance_ids, &tvl_.active_offsets, &tvl_.sunlit_probability, &tvl_.active_medium_ids,
          &tvl_.active_instance_ids, &tvl_.sun, &tvl_.sky, &tvl_.top, &tvl_.bottom, &tvl_.direct_top,
          &tvl_.direct_bottom, &tvl_.medium_reflectance, &tvl_.medium_back_reflectance, &tvl_.medium_transmittance,
          &tvl_.instance_lw_radiance, &tvl_.instance_emissivity}) {
        buffer->release();
    }
    for (DeviceMemory& row : flux_rows_) row.release();
    // The grow-only capacities go to zero with their buffers, because a remembered capacity would
    // make the next run believe that its data still fits.
    tvl_.samples = tvl_.active = tvl_.bands = tvl_.sample_bands = tvl_.media_bands = 0;
    for (LidarBuffer* buffer : {&lidar_.origins, &lidar_.directions, &lidar_.beam_xy, &lidar_.beam_weights,
                                &lidar_.raw_waveform, &lidar_.convolved_waveform, &lidar_.kernel, &lidar_.active_ranges,
                                &lidar_.return_slots, &lidar_.peak_counts, &lidar_.direct_points,
                                &lidar_.direct_count, &lidar_.rays_before_window}) {
        // Memory and capacity are reset as a pair for the same reason: grow_device_buffer() looks
        // only at the capacity, not at the buffer.
        buffer->memory.release();
        buffer->capacity = 0;
    }
    sbt_rg_lidar_.release();
    for (DeviceMemory* buffer : {&sbt_rg_mw_, &sbt_miss_mw_, &sbt_hg_mw_, &sbt_rg_mw_active_, &mw_film_, &mw_hits_,
                                 &mw_rngs_, &mw_params_, &mw_materials_, &mw_map_}) {
        buffer->release();
    }
    // These vectors hold one buffer per material, so clearing them also drops the entries
    // themselves; the material count below returns to zero with them.
    for (auto* list : {&mw_mueller_, &mw_cosine_, &mw_azimuth_, &mw_specular_}) list->clear();
    mw_paths_ = mw_channels_ = mw_material_count_ = 0;

    // pipelines before the program groups they link, groups before their modules
    for (optix::PipelineHandle* pipeline :
         {&pipeline_main_, &pipeline_eb_, &pipeline_eb_mb_, &pipeline_tvl_, &pipeline_mw_, &pipeline_mw_active_}) {
        pipeline->reset();
    }
    // Groups shared by several pipelines, such as pg_miss_eb_ and pg_hit_eb_, appear once; by now
    // each pipeline that links them is gone.
    for (optix::ProgramGroupHandle* group :
         {&pg_backward_, &pg_backward_turbid_, &pg_forward_, &pg_forward_turbid_, &pg_flux_, &pg_miss_radiance_,
          &pg_miss_shadow_, &pg_hit_radiance_, &pg_hit_shadow_, &pg_raygen_eb_, &pg_miss_eb_, &pg_hit_eb_,
          &pg_raygen_eb_mb_, &pg_raygen_tvl_, &pg_lidar_, &pg_raygen_mw_, &pg_miss_mw_, &pg_hit_mw_,
          &pg_raygen_mw_active_}) {
        group->reset();
    }
    for (optix::ModuleHandle* module : {&module_raygen_backward_, &module_closesthit_, &module_miss_,
                                        &module_raygen_forward_, &module_raygen_flux_, &module_raygen_eb_rrt_,
                                        &module_raygen_lidar_, &module_raygen_passive_, &module_closesthit_mw_,
                                        &module_miss_mw_, &module_raygen_active_}) {
        module->reset();
    }
    // A flag left set would make its create method return early with null handles, and the next
    // launch would run without a pipeline.
    initialized_ = eb_created_ = eb_mb_created_ = tvl_created_ = mw_created_ = mw_active_created_ = false;
    // The LiDAR program is linked into the main pipeline, so this flag cannot outlive
    // pipeline_main_.
    lidar_created_ = false;
}

}  // namespace vorn
