/*
 * Declares the data that crosses the boundary between the backend and the OptiX driver, and the
 * constants that device programs share with it. Build inputs and options describe an acceleration
 * structure, which yields a traversable handle; compile options and program group descriptions
 * lead to a pipeline; the shader binding table connects hits, misses and launches to the programs
 * of that pipeline. The driver reads these records as raw memory, so field order, width and
 * padding are part of the contract, and enum values must stay as they are. Flag fields are plain
 * unsigned int, which lets flags be combined with | without a cast.
 */
#pragma once
// Our declarations of the OptiX 9.1 host and device ABI (function-table ABI 118): the handles, enums
// and records that the backend and its device programs use. Names follow the C API so the
// driver's documentation reads across; layouts are pinned by the asserts below and in the C++ tests.
// Only what this system uses is declared; a record with a union keeps its full published size.
#include <cstddef>

// CUDA driver types as the driver's own header spells them, so either header may come first.
typedef unsigned long long CUdeviceptr;
// The struct tags must match those in the CUDA header: repeating a typedef is legal in C++ only
// when both name the same type.
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;

// Pointers to incomplete structs: the host can hold and pass them but not look inside, and passing
// one kind of handle for another does not compile.
typedef struct OptixDeviceContext_t* OptixDeviceContext;
typedef struct OptixModule_t* OptixModule;
typedef struct OptixProgramGroup_t* OptixProgramGroup;
typedef struct OptixPipeline_t* OptixPipeline;
typedef struct OptixTask_t* OptixTask;
// The same underlying type as CUdeviceptr, so the compiler does not catch a buffer address passed
// where a handle is expected.
typedef unsigned long long OptixTraversableHandle;
typedef unsigned int OptixVisibilityMask;

// Byte sizes and alignments the driver requires of host-built device data.
constexpr std::size_t optix_sbt_record_header_size = 32;
// A record is the 32-byte header plus its data, rounded up to this alignment: 20 bytes of data
// give 52, so the stride is 64.
constexpr std::size_t optix_sbt_record_alignment = 16;
// Applies to the output and temporary buffers of a build alike, so several structures packed into
// one allocation must each start at a multiple of 128.
constexpr std::size_t optix_accel_buffer_byte_alignment = 128;
constexpr std::size_t optix_instance_byte_alignment = 16;

// The fixed underlying type lets a variable hold any int the driver returns, even one without a
// name here. Compare with OPTIX_SUCCESS rather than looking for particular errors.
enum OptixResult : int {
    OPTIX_SUCCESS = 0,
    OPTIX_ERROR_INVALID_VALUE = 7001,
    OPTIX_ERROR_HOST_OUT_OF_MEMORY = 7002,
    OPTIX_ERROR_INVALID_OPERATION = 7003,
    OPTIX_ERROR_FILE_IO_ERROR = 7004,
    OPTIX_ERROR_INVALID_FILE_FORMAT = 7005,
    OPTIX_ERROR_DISK_CACHE_INVALID_PATH = 7010,
    OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR = 7011,
    OPTIX_ERROR_DISK_CACHE_DATABASE_ERROR = 7012,
    OPTIX_ERROR_DISK_CACHE_INVALID_DATA = 7013,
    OPTIX_ERROR_LAUNCH_FAILURE = 7050,
    OPTIX_ERROR_INVALID_DEVICE_CONTEXT = 7051,
    OPTIX_ERROR_CUDA_NOT_INITIALIZED = 7052,
    OPTIX_ERROR_VALIDATION_FAILURE = 7053,
    OPTIX_ERROR_INVALID_INPUT = 7200,
    OPTIX_ERROR_INVALID_LAUNCH_PARAMETER = 7201,
    OPTIX_ERROR_INVALID_PAYLOAD_ACCESS = 7202,
    OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS = 7203,
    OPTIX_ERROR_INVALID_FUNCTION_USE = 7204,
    OPTIX_ERROR_INVALID_FUNCTION_ARGUMENTS = 7205,
    OPTIX_ERROR_PIPELINE_OUT_OF_CONSTANT_MEMORY = 7250,
    OPTIX_ERROR_PIPELINE_LINK_ERROR = 7251,
    OPTIX_ERROR_ILLEGAL_DURING_TASK_EXECUTE = 7270,
    OPTIX_ERROR_CREATION_CANCELED = 7290,
    OPTIX_ERROR_INTERNAL_COMPILER_ERROR = 7299,
    OPTIX_ERROR_DENOISER_MODEL_NOT_SET = 7300,
    OPTIX_ERROR_DENOISER_NOT_INITIALIZED = 7301,
    OPTIX_ERROR_NOT_COMPATIBLE = 7400,
    OPTIX_ERROR_PAYLOAD_TYPE_MISMATCH = 7500,
    OPTIX_ERROR_PAYLOAD_TYPE_RESOLUTION_FAILED = 7501,
    OPTIX_ERROR_PAYLOAD_TYPE_ID_INVALID = 7502,
    OPTIX_ERROR_NOT_SUPPORTED = 7800,
    OPTIX_ERROR_UNSUPPORTED_ABI_VERSION = 7801,
    OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH = 7802,
    OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS = 7803,
    OPTIX_ERROR_LIBRARY_NOT_FOUND = 7804,
    OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND = 7805,
    OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE = 7806,
    OPTIX_ERROR_DEVICE_OUT_OF_MEMORY = 7807,
    OPTIX_ERROR_INVALID_POINTER = 7808,
    OPTIX_ERROR_SYMBOL_NOT_FOUND = 7809,
    OPTIX_ERROR_CUDA_ERROR = 7900,
    OPTIX_ERROR_INTERNAL_ERROR = 7990,
    OPTIX_ERROR_UNKNOWN = 7999,
};

// Keys for optixDeviceContextGetProperty; the limits belong to the device and are to be queried at
// run time.
enum OptixDeviceProperty : int {
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH = 0x2001,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH = 0x2002,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_PRIMITIVES_PER_GAS = 0x2003,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS = 0x2004,
    OPTIX_DEVICE_PROPERTY_RTCORE_VERSION = 0x2005,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID = 0x2006,
    OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK = 0x2007,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_RECORDS_PER_GAS = 0x2008,
    OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_OFFSET = 0x2009,
};

// Messages up to `logCallbackLevel` reach the callback: 1 fatal, 2 error, 3 warning, 4 print.
typedef void (*OptixLogCallback)(unsigned int level, const char* tag, const char* message, void* callback_data);

enum OptixDeviceContextValidationMode : unsigned int {
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF = 0,
    // All bits set, which needs the unsigned underlying type: the value does not fit in an int.
    OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL = 0xFFFFFFFFu,
};

// Copied field by field from the driver's layout: two pointers and two 4-byte values make 24 bytes
// with no padding.
struct OptixDeviceContextOptions {
    OptixLogCallback logCallbackFunction;
    void* logCallbackData;
    int logCallbackLevel;
    OptixDeviceContextValidationMode validationMode;
};

enum OptixGeometryFlags : unsigned int {
    OPTIX_GEOMETRY_FLAG_NONE = 0,
    OPTIX_GEOMETRY_FLAG_DISABLE_ANYHIT = 1u << 0,
    // Without this flag the any-hit program may run more than once for the same triangle, which
    // matters to programs that count or accumulate hits.
    OPTIX_GEOMETRY_FLAG_REQUIRE_SINGLE_ANYHIT_CALL = 1u << 1,
    OPTIX_GEOMETRY_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 1u << 2,
};

// Triangle hits report one of these two values; optixIsBackFaceHit compares against the second.
enum OptixHitKind : unsigned int {
    OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE = 0xFE,
    OPTIX_HIT_KIND_TRIANGLE_BACK_FACE = 0xFF,
};

enum OptixIndicesFormat : int {
    // Without an index buffer the vertices are taken three at a time: vertices 0, 1, 2 form
    // triangle 0 and 3, 4, 5 form triangle 1.
    OPTIX_INDICES_FORMAT_NONE = 0,
    OPTIX_INDICES_FORMAT_UNSIGNED_BYTE3 = 0x2101,
    OPTIX_INDICES_FORMAT_UNSIGNED_SHORT3 = 0x2102,
    OPTIX_INDICES_FORMAT_UNSIGNED_INT3 = 0x2103,
};

enum OptixVertexFormat : int {
    OPTIX_VERTEX_FORMAT_NONE = 0,
    OPTIX_VERTEX_FORMAT_FLOAT3 = 0x2121,
    OPTIX_VERTEX_FORMAT_FLOAT2 = 0x2122,
    OPTIX_VERTEX_FORMAT_HALF3 = 0x2123,
    OPTIX_VERTEX_FORMAT_HALF2 = 0x2124,
    OPTIX_VERTEX_FORMAT_SNORM16_3 = 0x2125,
    OPTIX_VERTEX_FORMAT_SNORM16_2 = 0x2126,
};

enum OptixTransformFormat : int {
    OPTIX_TRANSFORM_FORMAT_NONE = 0,
    // Twelve floats in the same row-major 3x4 arrangement as OptixInstance::transform.
    OPTIX_TRANSFORM_FORMAT_MATRIX_FLOAT12 = 0x21E1,
};

enum OptixOpacityMicromapArrayIndexingMode : int {
    // Zero, so a value-initialised OptixBuildInputOpacityMicromap means that no micromap is
    // attached.
    OPTIX_OPACITY_MICROMAP_ARRAY_INDEXING_MODE_NONE = 0,
    OPTIX_OPACITY_MICROMAP_ARRAY_INDEXING_MODE_LINEAR = 1,
    OPTIX_OPACITY_MICROMAP_ARRAY_INDEXING_MODE_INDEXED = 2,
};

// Usage counts are declared only as a pointer target: the backend never attaches micromaps.
struct OptixOpacityMicromapUsageCount;

struct OptixBuildInputOpacityMicromap {
    OptixOpacityMicromapArrayIndexingMode indexingMode;
    CUdeviceptr opacityMicromapArray;
    CUdeviceptr indexBuffer;
    unsigned int indexSizeInBytes;
    unsigned int indexStrideInBytes;
    unsigned int indexOffset;
    unsigned int numMicromapUsageCounts;
    const OptixOpacityMicromapUsageCount* micromapUsageCounts;
};

struct OptixBuildInputTriangleArray {
    // A host array of device addresses, not itself a device address; the array must be readable
    // when the build call is made.
    const CUdeviceptr* vertexBuffers;  // one per motion key
    unsigned int numVertices;
    OptixVertexFormat vertexFormat;
    // Distance between vertex starts; 0 means tightly packed, which for FLOAT3 is 12 bytes.
    unsigned int vertexStrideInBytes;
    CUdeviceptr indexBuffer;
    unsigned int numIndexTriplets;
    OptixIndicesFormat indexFormat;
    unsigned int indexStrideInBytes;
    // Device address of a matrix applied to the vertices during the build; it is read only when
    // transformFormat is not NONE.
    CUdeviceptr preTransform;
    // A host array that must have numSbtRecords entries, since the driver reads that many.
    const unsigned int* flags;  // one OptixGeometryFlags word per SBT record
    unsigned int numSbtRecords;
    // Device buffer that assigns each triangle its record within this input. With a single record
    // there is nothing to choose, and 0 is passed.
    CUdeviceptr sbtIndexOffsetBuffer;
    unsigned int sbtIndexOffsetSizeInBytes;
    unsigned int sbtIndexOffsetStrideInBytes;
    // Added to the index that optixGetPrimitiveIndex reports: with 1000 here, the first triangle
    // of this input reports 1000.
    unsigned int primitiveIndexOffset;
    OptixTransformFormat transformFormat;
    OptixBuildInputOpacityMicromap opacityMicromap;
};

// Used when the type is OPTIX_BUILD_INPUT_TYPE_INSTANCES; instances is the device address of an
// array of OptixInstance.
struct OptixBuildInputInstanceArray {
    CUdeviceptr instances;
    unsigned int numInstances;
    unsigned int instanceStride;  // 0 means tightly packed OptixInstance records
};

enum OptixBuildInputType : int {
    OPTIX_BUILD_INPUT_TYPE_TRIANGLES = 0x2141,
    OPTIX_BUILD_INPUT_TYPE_CUSTOM_PRIMITIVES = 0x2142,
    OPTIX_BUILD_INPUT_TYPE_INSTANCES = 0x2143,
    OPTIX_BUILD_INPUT_TYPE_INSTANCE_POINTERS = 0x2144,
    OPTIX_BUILD_INPUT_TYPE_CURVES = 0x2145,
    OPTIX_BUILD_INPUT_TYPE_SPHERES = 0x2146,
};

// The driver reads the union by `type`; curve, sphere and custom-primitive inputs are not declared,
// and the 1024 reserved bytes keep every one of them in place.
struct OptixBuildInput {
    // Must name the union member that was filled in. The union holds 8-byte fields, so 4 bytes of
    // padding follow: 4 + 4 + 1024 = 1032.
    OptixBuildInputType type;
    union {
        OptixBuildInputTriangleArray triangleArray;
        OptixBuildInputInstanceArray instanceArray;
        char reserved[1024];
    };
};

// These apply to one instance, so the same geometry can be culled or run any-hit programs
// differently in each place it is used.
enum OptixInstanceFlags : unsigned int {
    OPTIX_INSTANCE_FLAG_NONE = 0,
    OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING = 1u << 0,
    OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING = 1u << 1,
    OPTIX_INSTANCE_FLAG_DISABLE_ANYHIT = 1u << 2,
    OPTIX_INSTANCE_FLAG_ENFORCE_ANYHIT = 1u << 3,
    OPTIX_INSTANCE_FLAG_FORCE_OPACITY_MICROMAP_2_STATE = 1u << 4,
    OPTIX_INSTANCE_FLAG_DISABLE_OPACITY_MICROMAPS = 1u << 5,
};

struct OptixInstance {
    // Translation sits in elements 3, 7 and 11; an identity transform is 1,0,0,0, 0,1,0,0,
    // 0,0,1,0.
    float transform[12];  // row-major 3x4, object to world
    // Chosen by the application and returned by optixGetInstanceId, unlike optixGetInstanceIndex,
    // which gives the position in the instance array.
    unsigned int instanceId;
    // Added to the ray's offset and to the ray's stride times the geometry's record index: 4 here,
    // ray offset 1, stride 2 and geometry record 3 select hit group record 4 + 1 + 2 * 3 = 11.
    unsigned int sbtOffset;
    // A ray skips the instance when this mask ANDed with the ray's mask is 0: ray mask 2 misses an
    // instance with mask 1 but can hit one with mask 3.
    unsigned int visibilityMask;
    unsigned int flags;  // OptixInstanceFlags
    OptixTraversableHandle traversableHandle;
    // Brings the 72 bytes above to 80, a multiple of the 16-byte instance alignment, so that
    // consecutive array elements stay aligned.
    unsigned int pad[2];
};

// Combined by OR: ALLOW_COMPACTION | PREFER_FAST_TRACE is 2 | 4 = 6. An update or a compaction
// works only if the original build had the matching ALLOW flag.
enum OptixBuildFlags : unsigned int {
    OPTIX_BUILD_FLAG_NONE = 0,
    OPTIX_BUILD_FLAG_ALLOW_UPDATE = 1u << 0,
    OPTIX_BUILD_FLAG_ALLOW_COMPACTION = 1u << 1,
    OPTIX_BUILD_FLAG_PREFER_FAST_TRACE = 1u << 2,
    OPTIX_BUILD_FLAG_PREFER_FAST_BUILD = 1u << 3,
    OPTIX_BUILD_FLAG_ALLOW_RANDOM_VERTEX_ACCESS = 1u << 4,
    OPTIX_BUILD_FLAG_ALLOW_RANDOM_INSTANCE_ACCESS = 1u << 5,
};

enum OptixBuildOperation : int {
    OPTIX_BUILD_OPERATION_BUILD = 0x2161,
    // Refits an existing structure, so the number and layout of the inputs must match those of the
    // build it updates.
    OPTIX_BUILD_OPERATION_UPDATE = 0x2162,
};

struct OptixMotionOptions {
    unsigned short numKeys;  // 0 or 1: no motion
    unsigned short flags;
    float timeBegin;
    float timeEnd;
};

struct OptixAccelBuildOptions {
    unsigned int buildFlags;  // OptixBuildFlags
    OptixBuildOperation operation;
    OptixMotionOptions motionOptions;
};

// Sizes for one set of options and inputs; the update size replaces the full temporary size when
// the operation is UPDATE.
struct OptixAccelBufferSizes {
    std::size_t outputSizeInBytes;
    std::size_t tempSizeInBytes;
    std::size_t tempUpdateSizeInBytes;
};

enum OptixAccelPropertyType : int {
    // The result is a single 8-byte size in device memory, to be read back after the build has
    // finished.
    OPTIX_PROPERTY_TYPE_COMPACTED_SIZE = 0x2181,
    OPTIX_PROPERTY_TYPE_AABBS = 0x2182,
};

struct OptixAccelEmitDesc {
    CUdeviceptr result;
    OptixAccelPropertyType type;
};

// Passed as ray_flags to optixTrace. A ray that only asks whether anything is in the way can use
// TERMINATE_ON_FIRST_HIT | DISABLE_CLOSESTHIT, 4 | 8 = 12.
enum OptixRayFlags : unsigned int {
    OPTIX_RAY_FLAG_NONE = 0,
    OPTIX_RAY_FLAG_DISABLE_ANYHIT = 1u << 0,
    OPTIX_RAY_FLAG_ENFORCE_ANYHIT = 1u << 1,
    OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT = 1u << 2,
    OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT = 1u << 3,
    OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES = 1u << 4,
    OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES = 1u << 5,
    OPTIX_RAY_FLAG_CULL_DISABLED_ANYHIT = 1u << 6,
    OPTIX_RAY_FLAG_CULL_ENFORCED_ANYHIT = 1u << 7,
};

// ALLOW_ANY is 0 rather than a bit, so it cannot be tested for with &. The graph that is traced
// has to fit the flags the pipeline was compiled with.
enum OptixTraversableGraphFlags : unsigned int {
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY = 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS = 1u << 0,
    OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING = 1u << 1,
};

enum OptixCompileOptimizationLevel : int {
    OPTIX_COMPILE_OPTIMIZATION_DEFAULT = 0,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_0 = 0x2340,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_1 = 0x2341,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_2 = 0x2342,
    OPTIX_COMPILE_OPTIMIZATION_LEVEL_3 = 0x2343,
};

enum OptixCompileDebugLevel : int {
    OPTIX_COMPILE_DEBUG_LEVEL_DEFAULT = 0,
    OPTIX_COMPILE_DEBUG_LEVEL_NONE = 0x2350,
    OPTIX_COMPILE_DEBUG_LEVEL_MINIMAL = 0x2351,
    OPTIX_COMPILE_DEBUG_LEVEL_FULL = 0x2352,
    OPTIX_COMPILE_DEBUG_LEVEL_MODERATE = 0x2353,
};

// COMPLETED and FAILED are the end states; IMPENDING_FAILURE means that a task has failed while
// others may still be running.
enum OptixModuleCompileState : int {
    OPTIX_MODULE_COMPILE_STATE_NOT_STARTED = 0x2360,
    OPTIX_MODULE_COMPILE_STATE_STARTED = 0x2361,
    OPTIX_MODULE_COMPILE_STATE_IMPENDING_FAILURE = 0x2362,
    OPTIX_MODULE_COMPILE_STATE_FAILED = 0x2363,
    OPTIX_MODULE_COMPILE_STATE_COMPLETED = 0x2364,
};

enum OptixCreationFlags : int {
    OPTIX_CREATION_FLAG_NONE = 0,
    OPTIX_CREATION_FLAG_BLOCK_UNTIL_EFFECTIVE = 1 << 0,
};

// The trace call's payload type; the default type is the one the pipeline compile options size.
enum OptixPayloadTypeID : unsigned int {
    OPTIX_PAYLOAD_TYPE_DEFAULT = 0,
};

// Bound values and payload types are declared only as pointer targets: the backend sets neither.
struct OptixModuleCompileBoundValueEntry;
struct OptixPayloadType;

// Value-initialising this struct gives default optimisation and debug levels, no bound values and
// no payload types.
struct OptixModuleCompileOptions {
    int maxRegisterCount;  // 0: no limit
    OptixCompileOptimizationLevel optLevel;
    OptixCompileDebugLevel debugLevel;
    const OptixModuleCompileBoundValueEntry* boundValues;
    unsigned int numBoundValues;
    unsigned int numPayloadTypes;
    const OptixPayloadType* payloadTypes;
    OptixModule baseModule;
};

// Selects the member of the union in OptixProgramGroupDesc that the driver reads.
enum OptixProgramGroupKind : int {
    OPTIX_PROGRAM_GROUP_KIND_RAYGEN = 0x2421,
    OPTIX_PROGRAM_GROUP_KIND_MISS = 0x2422,
    OPTIX_PROGRAM_GROUP_KIND_EXCEPTION = 0x2423,
    OPTIX_PROGRAM_GROUP_KIND_HITGROUP = 0x2424,
    OPTIX_PROGRAM_GROUP_KIND_CALLABLES = 0x2425,
};

enum OptixProgramGroupFlags : int {
    OPTIX_PROGRAM_GROUP_FLAGS_NONE = 0,
};

// The module must contain a function with exactly this name.
struct OptixProgramGroupSingleModule {
    OptixModule module;
    const char* entryFunctionName;
};

// The closest-hit, any-hit and intersection programs are chosen together, since one hit group
// record stands for all three. A program that is not needed has both its module and its name null.
struct OptixProgramGroupHitgroup {
    OptixModule moduleCH;
    const char* entryFunctionNameCH;
    OptixModule moduleAH;
    const char* entryFunctionNameAH;
    OptixModule moduleIS;
    const char* entryFunctionNameIS;
};

struct OptixProgramGroupCallables {
    OptixModule moduleDC;
    const char* entryFunctionNameDC;
    OptixModule moduleCC;
    const char* entryFunctionNameCC;
};

struct OptixProgramGroupDesc {
    OptixProgramGroupKind kind;
    unsigned int flags;  // OptixProgramGroupFlags
    // All members share the same bytes, so fill only the one that matches kind. The hit group is
    // the largest at 48 bytes, which with the two 4-byte fields makes 56.
    union {
        OptixProgramGroupHitgroup hitgroup;
        OptixProgramGroupSingleModule raygen;
        OptixProgramGroupSingleModule miss;
        OptixProgramGroupSingleModule exception;
        OptixProgramGroupCallables callables;
    };
};

struct OptixProgramGroupOptions {
    const OptixPayloadType* payloadType;
};

enum OptixExceptionFlags : unsigned int {
    OPTIX_EXCEPTION_FLAG_NONE = 0,
    OPTIX_EXCEPTION_FLAG_STACK_OVERFLOW = 1u << 0,
    OPTIX_EXCEPTION_FLAG_TRACE_DEPTH = 1u << 1,
    OPTIX_EXCEPTION_FLAG_USER = 1u << 2,
};

// 0 in `usesPrimitiveTypeFlags` means custom primitives and triangles.
enum OptixPrimitiveTypeFlags : unsigned int {
    OPTIX_PRIMITIVE_TYPE_FLAGS_CUSTOM = 1u << 0,
    // Bit 31 needs the unsigned underlying type, as 1u << 31 is beyond the range of int.
    OPTIX_PRIMITIVE_TYPE_FLAGS_TRIANGLE = 1u << 31,
};

// Modules and the pipeline that links them must be given the same values here, so keep one
// instance and pass it to both create calls.
struct OptixPipelineCompileOptions {
    int usesMotionBlur;
    unsigned int traversableGraphFlags;  // OptixTraversableGraphFlags
    // The number of payload words a ray can carry; it must cover the largest count that any
    // optixTrace call in the programs passes.
    int numPayloadValues;
    int numAttributeValues;
    unsigned int exceptionFlags;  // OptixExceptionFlags
    // Must equal the name of the launch variable in the device code, or the programs will not see
    // the launch parameters.
    const char* pipelineLaunchParamsVariableName;
    std::size_t pipelineLaunchParamsSizeInBytes;  // 0: taken from the module
    unsigned int usesPrimitiveTypeFlags;          // OptixPrimitiveTypeFlags
    int allowOpacityMicromaps;
    int allowClusteredGeometry;
};

struct OptixPipelineLinkOptions {
    // Counts nested traces: 1 lets ray generation trace, and 2 lets a closest-hit or miss program
    // started by that ray trace again.
    unsigned int maxTraceDepth;
    unsigned int maxContinuationCallableDepth;
    unsigned int maxDirectCallableDepthFromState;
    unsigned int maxDirectCallableDepthFromTraversal;
    unsigned int maxTraversableGraphDepth;
};

// Holds device addresses only. The raygen and exception entries are single records, while the
// others are arrays with a stride and a count.
struct OptixShaderBindingTable {
    CUdeviceptr raygenRecord;
    CUdeviceptr exceptionRecord;
    CUdeviceptr missRecordBase;
    unsigned int missRecordStrideInBytes;
    unsigned int missRecordCount;
    // Record i starts at this base plus i times the stride: with 32 bytes of header and 16 of data
    // the stride is 48, and record 11 starts at byte 528.
    CUdeviceptr hitgroupRecordBase;
    unsigned int hitgroupRecordStrideInBytes;
    unsigned int hitgroupRecordCount;
    CUdeviceptr callablesRecordBase;
    unsigned int callablesRecordStrideInBytes;
    unsigned int callablesRecordCount;
};

// Per-program stack sizes in bytes, as the driver reports them for a program group.
struct OptixStackSizes {
    // The css fields are continuation stack sizes and dssDC is the direct stack size of callables.
    // A stack computed by hand has to combine these along the deepest chain of calls the programs
    // can make.
    unsigned int cssRG;
    unsigned int cssMS;
    unsigned int cssCH;
    unsigned int cssAH;
    unsigned int cssIS;
    unsigned int cssCC;
    unsigned int dssDC;
};

enum OptixQueryFunctionTableOptions : int {
    OPTIX_QUERY_FUNCTION_TABLE_OPTION_DUMMY = 0,
};

// The one symbol the driver's OptiX library exports: fills `function_table` for ABI `abi_id`.
typedef OptixResult(OptixQueryFunctionTable_t)(int abi_id, unsigned int num_options,
                                               OptixQueryFunctionTableOptions* option_keys,
                                               const void** option_values, void* function_table,
                                               std::size_t size_of_table);

// The sizes include padding: the 16 bytes of OptixAccelEmitDesc are 8 + 4 and 4 of padding. A
// matching size does not show that the fields are in the right order, so check that separately
// when editing a record.
static_assert(sizeof(OptixDeviceContextOptions) == 24);
static_assert(sizeof(OptixBuildInputOpacityMicromap) == 48);
static_assert(sizeof(OptixBuildInputTriangleArray) == 144);
static_assert(sizeof(OptixBuildInputInstanceArray) == 16);
static_assert(sizeof(OptixBuildInput) == 1032);
static_assert(sizeof(OptixInstance) == 80);
static_assert(sizeof(OptixMotionOptions) == 12);
static_assert(sizeof(OptixAccelBuildOptions) == 20);
static_assert(sizeof(OptixAccelBufferSizes) == 24);
static_assert(sizeof(OptixAccelEmitDesc) == 16);
static_assert(sizeof(OptixModuleCompileOptions) == 48);
static_assert(sizeof(OptixProgramGroupDesc) == 56);
static_assert(sizeof(OptixProgramGroupOptions) == 8);
static_assert(sizeof(OptixPipelineCompileOptions) == 56);
static_assert(sizeof(OptixPipelineLinkOptions) == 20);
static_assert(sizeof(OptixShaderBindingTable) == 64);
static_assert(sizeof(OptixStackSizes) == 28);
