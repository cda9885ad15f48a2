/*
 * Lays out the block of function pointers that the driver fills through the query function
 * declared in optix_types.h. A call loads its pointer from a fixed byte offset, so the position of
 * a member, not its name, decides which driver function runs. Objects are made in dependency
 * order: a device context, then modules, program groups from the modules, and a pipeline from the
 * groups. Acceleration structures are built separately from the context, and optixLaunch brings
 * the pipeline, the shader binding table and the launch parameters together.
 */
#pragma once
// The function table of OptiX ABI 118, in the driver's slot order: 60 entry points, 480 bytes. Every
// OptiX call of the backend goes through one process-wide instance of it (optix/optix_api/loader.h).
// Slots the backend never calls keep their place with the opaque `OptixUnusedEntry` type; give such a
// slot its real signature before calling it.
#include <cstddef>

#include "optix/optix_api/optix_types.h"

// Belongs to the layout below: the number asks the driver for one particular slot order, so it
// must change together with the struct.
constexpr int optix_abi_version = 118;

// Any function pointer has the same size here, so this type holds a slot's place without
// describing its arguments. The empty parameter list also makes a call with arguments fail to
// compile.
typedef OptixResult (*OptixUnusedEntry)();

struct OptixFunctionTable {
    // error texts
    const char* (*optixGetErrorName)(OptixResult result);
    // Takes only a result code and no context, so it can also describe a failure to create the
    // context.
    const char* (*optixGetErrorString)(OptixResult result);

    // device context
    OptixResult (*optixDeviceContextCreate)(CUcontext from_context, const OptixDeviceContextOptions* options,
                                            OptixDeviceContext* context);
    OptixResult (*optixDeviceContextDestroy)(OptixDeviceContext context);
    // The value is untyped, so the caller must pass storage of the size the property needs and
    // state that size in size_in_bytes.
    OptixResult (*optixDeviceContextGetProperty)(OptixDeviceContext context, OptixDeviceProperty property,
                                                 void* value, std::size_t size_in_bytes);
    // Replaces the callback given in the options at creation; callback_data is handed back to it
    // as its last argument and must stay valid as long as the callback is set.
    OptixResult (*optixDeviceContextSetLogCallback)(OptixDeviceContext context, OptixLogCallback callback,
                                                    void* callback_data, unsigned int callback_level);
    OptixResult (*optixDeviceContextSetCacheEnabled)(OptixDeviceContext context, int enabled);
    OptixResult (*optixDeviceContextSetCacheLocation)(OptixDeviceContext context, const char* location);
    // The two marks work as a pair: growth of the disk cache past the high mark starts eviction,
    // which goes on until the cache is down to the low mark.
    OptixResult (*optixDeviceContextSetCacheDatabaseSizes)(OptixDeviceContext context, std::size_t low_water_mark,
                                                           std::size_t high_water_mark);
    OptixResult (*optixDeviceContextGetCacheEnabled)(OptixDeviceContext context, int* enabled);
    // The caller owns the buffer, and location_size tells the driver how many bytes it may write
    // there.
    OptixResult (*optixDeviceContextGetCacheLocation)(OptixDeviceContext context, char* location,
                                                      std::size_t location_size);
    OptixResult (*optixDeviceContextGetCacheDatabaseSizes)(OptixDeviceContext context, std::size_t* low_water_mark,
                                                           std::size_t* high_water_mark);

    // modules
    OptixResult (*optixModuleCreate)(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                                     const OptixPipelineCompileOptions* pipeline_options, const char* input,
                                     std::size_t input_size, char* log, std::size_t* log_size, OptixModule* module);
    // Returns a module whose compilation is split into tasks: the caller runs first_task and
    // whatever further tasks that yields through optixTaskExecute. The log_size parameter goes
    // both ways, as in the other create calls: buffer capacity in, length of the message out.
    OptixResult (*optixModuleCreateWithTasks)(OptixDeviceContext context,
                                              const OptixModuleCompileOptions* module_options,
                                              const OptixPipelineCompileOptions* pipeline_options,
                                              const char* input, std::size_t input_size, char* log,
                                              std::size_t* log_size, OptixModule* module, OptixTask* first_task);
    // Lets a caller of the task-based creation see whether the module has completed or failed
    // before using it in a program group.
    OptixResult (*optixModuleGetCompilationState)(OptixModule module, OptixModuleCompileState* state);
    OptixResult (*optixModuleCancelCreation)(OptixModule module, OptixCreationFlags flags);
    // Zero-based slot 16, at byte 128. Removing it would move every later pointer by 8 bytes and
    // make each of those calls reach a wrong function.
    OptixUnusedEntry reserved_module_slot;
    OptixResult (*optixDeviceContextCancelCreations)(OptixDeviceContext context, OptixCreationFlags flags);
    OptixResult (*optixModuleDestroy)(OptixModule module);
    OptixUnusedEntry optixBuiltinISModuleGet;

    // tasks
    OptixResult (*optixTaskExecute)(OptixTask task, OptixTask* additional_tasks, unsigned int max_additional_tasks,
                                    unsigned int* additional_tasks_created);
    // The size parameter is read and written, so a first call can ask for the length and a second
    // one fetch the key into a buffer of that length.
    OptixResult (*optixTaskGetSerializationKey)(OptixTask task, void* key, std::size_t* size);
    OptixResult (*optixTaskSerializeOutput)(OptixTask task, void* data, std::size_t* size);
    // Can yield additional tasks just as optixTaskExecute does, so a caller has to run those as
    // well.
    OptixResult (*optixTaskDeserializeOutput)(OptixTask task, const void* data, std::size_t size,
                                              OptixTask* additional_tasks, unsigned int max_additional_tasks,
                                              unsigned int* additional_tasks_created);

    // program groups
    OptixResult (*optixProgramGroupCreate)(OptixDeviceContext context, const OptixProgramGroupDesc* descriptions,
                                           unsigned int count, const OptixProgramGroupOptions* options, char* log,
                                           std::size_t* log_size, OptixProgramGroup* program_groups);
    OptixResult (*optixProgramGroupDestroy)(OptixProgramGroup program_group);
    // The pipeline matters because a program's stack need can depend on what it is linked with.
    OptixResult (*optixProgramGroupGetStackSize)(OptixProgramGroup program_group, OptixStackSizes* stack_sizes,
                                                 OptixPipeline pipeline);

    // pipelines
    OptixResult (*optixPipelineCreate)(OptixDeviceContext context, const OptixPipelineCompileOptions* compile_options,
                                       const OptixPipelineLinkOptions* link_options,
                                       const OptixProgramGroup* program_groups, unsigned int count, char* log,
                                       std::size_t* log_size, OptixPipeline* pipeline);
    OptixResult (*optixPipelineDestroy)(OptixPipeline pipeline);
    // Takes call depths, whereas optixPipelineSetStackSize below takes sizes in bytes that the
    // caller must have worked out. Both parameter lists are plain unsigned ints, so the compiler
    // does not notice a mix-up of the two.
    OptixResult (*optixPipelineSetStackSizeFromCallDepths)(OptixPipeline pipeline, unsigned int max_trace_depth,
                                                           unsigned int max_continuation_callable_depth,
                                                           unsigned int max_direct_callable_depth_from_state,
                                                           unsigned int max_direct_callable_depth_from_traversal,
                                                           unsigned int max_traversable_graph_depth);
    OptixResult (*optixPipelineSetStackSize)(OptixPipeline pipeline,
                                             unsigned int direct_callable_stack_size_from_traversal,
                                             unsigned int direct_callable_stack_size_from_state,
                                             unsigned int continuation_stack_size,
                                             unsigned int max_traversable_graph_depth);
    OptixUnusedEntry optixPipelineSymbolMemcpyAsync;

    // acceleration structures
    OptixResult (*optixAccelComputeMemoryUsage)(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                                const OptixBuildInput* build_inputs, unsigned int num_build_inputs,
                                                OptixAccelBufferSizes* buffer_sizes);
    // The build is queued on the stream: the input, temporary and output buffers must stay valid
    // until the stream has run it. Buffer sizes come from optixAccelComputeMemoryUsage, called
    // with the same options and inputs.
    OptixResult (*optixAccelBuild)(OptixDeviceContext context, CUstream stream, const OptixAccelBuildOptions* options,
                                   const OptixBuildInput* build_inputs, unsigned int num_build_inputs,
                                   CUdeviceptr temp_buffer, std::size_t temp_buffer_size, CUdeviceptr output_buffer,
                                   std::size_t output_buffer_size, OptixTraversableHandle* output_handle,
                                   const OptixAccelEmitDesc* emitted_properties,
                                   unsigned int num_emitted_properties);
    OptixUnusedEntry optixAccelGetRelocationInfo;
    OptixUnusedEntry optixCheckRelocationCompatibility;
    OptixUnusedEntry optixAccelRelocate;
    // Needs a structure built with OPTIX_BUILD_FLAG_ALLOW_COMPACTION and an output buffer of the
    // emitted compacted size. It returns a new handle, so instances that refer to the old one have
    // to be updated before the old buffer is released.
    OptixResult (*optixAccelCompact)(OptixDeviceContext context, CUstream stream, OptixTraversableHandle input_handle,
                                     CUdeviceptr output_buffer, std::size_t output_buffer_size,
                                     OptixTraversableHandle* output_handle);
    OptixResult (*optixAccelEmitProperty)(OptixDeviceContext context, CUstream stream, OptixTraversableHandle handle,
                                          const OptixAccelEmitDesc* emitted_property);
    OptixUnusedEntry optixConvertPointerToTraversableHandle;
    OptixUnusedEntry optixOpacityMicromapArrayComputeMemoryUsage;
    OptixUnusedEntry optixOpacityMicromapArrayBuild;
    OptixUnusedEntry optixOpacityMicromapArrayGetRelocationInfo;
    OptixUnusedEntry optixOpacityMicromapArrayRelocate;
    OptixUnusedEntry reserved_accel_slot_0;
    OptixUnusedEntry reserved_accel_slot_1;
    OptixUnusedEntry optixClusterAccelComputeMemoryUsage;
    OptixUnusedEntry optixClusterAccelBuild;

    // launches
    OptixResult (*optixSbtRecordPackHeader)(OptixProgramGroup program_group, void* host_record_header);
    // Slot 49, at byte 392. The launch is asynchronous on the stream, so the parameter block and
    // the records named by sbt must outlive it. The sbt struct itself is in host memory, but the
    // addresses in it are device addresses.
    OptixResult (*optixLaunch)(OptixPipeline pipeline, CUstream stream, CUdeviceptr launch_params,
                               std::size_t launch_params_size, const OptixShaderBindingTable* sbt, unsigned int width,
                               unsigned int height, unsigned int depth);

    // cooperative vectors
    OptixUnusedEntry optixCoopVecMatrixConvert;
    OptixUnusedEntry optixCoopVecMatrixComputeSize;

    // denoiser
    OptixUnusedEntry optixDenoiserCreate;
    OptixUnusedEntry optixDenoiserDestroy;
    OptixUnusedEntry optixDenoiserComputeMemoryResources;
    OptixUnusedEntry optixDenoiserSetup;
    OptixUnusedEntry optixDenoiserInvoke;
    OptixUnusedEntry optixDenoiserComputeIntensity;
    OptixUnusedEntry optixDenoiserComputeAverageColor;
    OptixUnusedEntry optixDenoiserCreateWithUserModel;
};

// Catches an added or lost slot (60 pointers of 8 bytes) but not two swapped ones, since the size
// stays the same.
static_assert(sizeof(OptixFunctionTable) == 480, "ABI 118 has 60 entry points");
