// The host-emulated device against what OptiX and CUDA guarantee the backend: the SBT record a trace
// dispatches (record base + ray SBT offset + stride x geometry index + instance SBT offset; the miss
// index), visibility masks, face culling and hit kinds, transforms, primitive indices and barycentrics,
// payload registers, trace and graph depths, freed acceleration structures, kernel grids and atomics,
// allocation failures, and the driver's module loading. Test programs are registered like the
// host-compiled programs of optix/programs/.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime_api.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/out_of_memory.h"
#include "optix/cuda/kernel_hosting.h"
#include "optix/device_memory.h"
#include "optix/emulation/emulated_device.h"
#include "optix/emulation/host_device_code.h"
#include "optix/emulation/program_registry.h"
#include "optix/optix_api/loader.h"
#include "optix/optix_api/optix_device.h"

namespace {

using vorn::optix::function_table;

// What the test programs see of a launch: one ray per launch index from (x, y, 10) downwards.
struct ProbeParams {
    // Either an instance structure or a single geometry structure. The closest-hit program tells
    // them apart by its transform list, which is empty when the handle names a geometry structure
    // directly.
    OptixTraversableHandle handle;
    unsigned int mask;
    unsigned int ray_flags;
    unsigned int sbt_offset;
    unsigned int sbt_stride;
    unsigned int miss_index;
    // Selects the optixTrace call in the ray-generation program: 3 passes three payload words, any
    // other value passes two. probe_params starts it at 2.
    unsigned int payload_count;
    float y;     // of every ray
    // Device::launch sets this to a fresh device buffer of its own, so whatever a caller puts here
    // is replaced.
    float* out;  // per launch index: kProbeValues floats
};
// Floats per launch index, and so the stride between the rows of `out`. The hit program writes
// slots 0 to 13 and the miss program slots 0 to 2; the rest keep the -1 that Device::launch filled
// in before the launch.
constexpr int kProbeValues = 16;

// probe() reads the launch record through the `params` symbol used here, and the compile options
// name the same variable as a string. The two names have to agree for the module to find its
// record.
VORN_OPTIX_LAUNCH_PARAMS(ProbeParams)

const ProbeParams& probe() { return *reinterpret_cast<const ProbeParams*>(params); }

}  // namespace

// Fires one downward ray per launch index and leaves the reporting to the hit or miss program. The
// address of this index's row of `out` travels in the first two payload words, so those programs
// write their results straight to device memory and nothing is read back here.
extern "C" __global__ void __raygen__probe() {
    const ProbeParams& p = probe();
    const uint3 index = optixGetLaunchIndex();
    float* out = p.out + kProbeValues * index.x;
    unsigned int words[3] = {0, 0, 0};
    const unsigned long long bits = reinterpret_cast<unsigned long long>(out);
    // A payload register holds 32 bits, so the 64-bit row address is split, high half first:
    // 0x123456789 becomes 0x1 and 0x23456789. payload_record joins them in the same order, and
    // both ends must change together.
    words[0] = static_cast<unsigned int>(bits >> 32);
    words[1] = static_cast<unsigned int>(bits);
    // The launch index is the ray's x position, so the launch width decides which places are
    // probed: width 12 covers x = 0 to 11, and index 10 falls on an instance translated by 10.
    const float3 origin = make_float3(static_cast<float>(index.x), p.y, 10.0f);
    const float3 down = make_float3(0.0f, 0.0f, -1.0f);
    // The number of payload words is set by the argument list of the optixTrace call, so a count
    // chosen at run time needs a separate call for each case.
    if (p.payload_count == 3) {
        optixTrace(p.handle, origin, down, 0.0f, 100.0f, 0.0f, p.mask, p.ray_flags, p.sbt_offset, p.sbt_stride,
                   p.miss_index, words[0], words[1], words[2]);
    } else {
        // Word 2 does not exist for this trace. A program that touches it faults, which the device
        // fault test provokes with __miss__overreach.
        optixTrace(p.handle, origin, down, 0.0f, 100.0f, 0.0f, p.mask, p.ray_flags, p.sbt_offset, p.sbt_stride,
                   p.miss_index, words[0], words[1]);
    }
}

namespace {

// Rebuilds the row address that the ray-generation program split over payload words 0 and 1. It is
// valid only in programs reached by a trace that passed that address.
float* payload_record() {
    const unsigned long long bits =
        (static_cast<unsigned long long>(optixGetPayload_0()) << 32) | static_cast<unsigned long long>(optixGetPayload_1());
    return reinterpret_cast<float*>(bits);
}

}  // namespace

// Records what the device reports about the hit, one quantity per slot, so that a test can compare
// each with a value worked out by hand. Integers are stored as floats, which is exact for the
// small ids and indices used here.
extern "C" __global__ void __closesthit__probe() {
    float* out = payload_record();
    const float* data = reinterpret_cast<const float*>(optixGetSbtDataPointer());
    const float3 o = optixGetObjectRayOrigin();
    const float2 b = optixGetTriangleBarycentrics();
    out[0] = 1.0f;             // hit
    out[1] = data[0];          // the record's tag
    // In a closest-hit program the ray's tmax is the distance to the hit: 10 for a ray from z = 10
    // onto the plane z = 0. In the miss program the same call gives the tmax the trace was started
    // with, 100.
    out[2] = optixGetRayTmax();
    out[3] = static_cast<float>(optixGetPrimitiveIndex());
    out[4] = static_cast<float>(optixGetInstanceId());
    out[5] = static_cast<float>(optixGetInstanceIndex());
    // 1 means the back face was hit. The instance flags count here too: a triangle that faces the
    // ray reports 1 when its instance flips the facing.
    out[6] = optixIsBackFaceHit(optixGetHitKind()) ? 1.0f : 0.0f;
    // The origin in the space of the instance's child. For the ray from (10, 0.25, 10) and an
    // instance translated by 10 in x, this is (0, 0.25, 10).
    out[7] = o.x;
    out[8] = o.y;
    out[9] = o.z;
    // The weights of the triangle's second and third vertices; the first has 1 - x - y. The point
    // (0, 0.25) on (0,0), (1,0), (0,1) gives (0, 0.25).
    out[10] = b.x;
    out[11] = b.y;
    // Without this return the next line would ask for entry 0 of an empty transform list. Slots 12
    // and 13 then keep their -1.
    if (optixGetTransformListSize() == 0) return;  // a GAS traced alone
    const float4* rows = optixGetInstanceTransformFromHandle(optixGetTransformListHandle(0));
    // The transform is three rows of four floats, and the last float of a row is that axis'
    // translation. This is element 3 of the array that instance() fills.
    out[12] = rows[0].w;  // the instance's x translation
    out[13] = static_cast<float>(optixGetTransformTypeFromHandle(optixGetTransformListHandle(0)));
}

// Writes slot 0 as 0, which makes that slot three-valued for the tests: 1 for a hit, 0 for a miss,
// and the initial -1 when neither program ran.
extern "C" __global__ void __miss__probe() {
    float* out = payload_record();
    out[0] = 0.0f;
    out[1] = reinterpret_cast<const float*>(optixGetSbtDataPointer())[0];
    out[2] = optixGetRayTmax();
}

// Needs a trace that passes three payload words, since it writes the third. It does not touch the
// result row.
extern "C" __global__ void __closesthit__payload() { optixSetPayload_2(7u); }

// Reads a payload word the trace did not pass: a device fault.
extern "C" __global__ void __miss__overreach() { optixSetPayload_2(1u); }

// Built during static initialisation, so the programs are known before the first test creates a
// module. The entry names must match those in kProbePtx and those passed to Device::group, and the
// size given here is the one a stated launch record size is compared with.
static const vorn::emulation::ModuleRegistration probe_module{
    "emulation_probe", sizeof(ProbeParams),
    {VORN_EMULATED_ENTRY(__raygen__probe), VORN_EMULATED_ENTRY(__closesthit__probe),
     VORN_EMULATED_ENTRY(__miss__probe), VORN_EMULATED_ENTRY(__closesthit__payload),
     VORN_EMULATED_ENTRY(__miss__overreach)}};

namespace {

// PTX text that declares the five registered entries with empty bodies. What runs is the
// host-compiled functions above; the text supplies the names by which the module is recognised, so
// a new entry has to be added both here and in the registration.
const char* kProbePtx = ".version 8.0\n.target sm_75\n.address_size 64\n"
                        ".visible .entry __raygen__probe()\n{\n\tret;\n}\n"
                        ".visible .entry __closesthit__probe()\n{\n\tret;\n}\n"
                        ".visible .entry __miss__probe()\n{\n\tret;\n}\n"
                        ".visible .entry __closesthit__payload()\n{\n\tret;\n}\n"
                        ".visible .entry __miss__overreach()\n{\n\tret;\n}\n";

// ASSERT_EQ returns from the function that contains it and so cannot stand in a constructor; this
// wrapper makes it usable there. A failure marks the test as fatally failed but leaves only this
// function, and the caller goes on with its next statement.
void check(OptixResult r) { ASSERT_EQ(r, OPTIX_SUCCESS); }

// Allocates device memory of exactly the vector's size and fills it. The caller owns the result;
// the members of Device hand it to keep() at once so that the destructor frees it.
template <typename T>
T* device_copy(const std::vector<T>& values) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, values.size() * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    return static_cast<T*>(p);
}

// The layout OptiX prescribes for a shader binding table record: a 32-byte header on a 16-byte
// boundary, then the program's own data. optixGetSbtDataPointer points just past the header, so
// the programs find `tag` as data[0]. The padding brings the size to 48, a multiple of 16, which
// lets sizeof(Record) serve as the stride.
struct alignas(16) Record {
    unsigned char header[32];
    float tag;
    float pad[3];
};

// A device context, the probe module, one pipeline of raygen + the hit/miss groups named, and
// acceleration structures of unit right triangles in z = 0 (x, y in [0, 1]).
class Device {
public:
    // The steps depend on each other in this order: presence and current device, function table,
    // context, module, groups that name the module's entries, a pipeline linked from the groups,
    // then its stacks. A graph depth of 2 admits instances over geometry; 1 admits a geometry
    // structure alone.
    explicit Device(unsigned int max_trace_depth = 1, unsigned int graph_depth = 2) {
        // An earlier test in the same process may have made the device absent or removed OptiX.
        // Restoring it comes first, because selecting the device and loading the function table
        // would otherwise fail.
        vorn::emulation::reset_presence();
        EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
        EXPECT_EQ(vorn::optix::load_function_table(), OPTIX_SUCCESS);
        OptixDeviceContextOptions options{};
        check(function_table().optixDeviceContextCreate(nullptr, &options, &context_));
        std::memset(&compile_, 0, sizeof(compile_));
        // The most payload words a trace of this pipeline may pass. Individual traces may pass
        // fewer, and a program is then held to the count of its own trace, not to this maximum.
        compile_.numPayloadValues = 3;
        compile_.numAttributeValues = 2;
        compile_.pipelineLaunchParamsVariableName = "params";
        OptixModuleCompileOptions module_options{};
        char log[256];
        std::size_t log_size = sizeof(log);
        check(function_table().optixModuleCreate(context_, &module_options, &compile_, kProbePtx,
                                                 std::strlen(kProbePtx), log, &log_size, &module_));
        raygen_ = group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "__raygen__probe");
        hit_ = group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "__closesthit__probe");
        miss_ = group(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__probe");
        payload_hit_ = group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "__closesthit__payload");
        overreach_ = group(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__overreach");
        OptixPipelineLinkOptions link{};
        link.maxTraceDepth = max_trace_depth;
        const OptixProgramGroup groups[] = {raygen_, hit_, miss_, payload_hit_, overreach_};
        check(function_table().optixPipelineCreate(context_, &compile_, &link, groups, 5, log, &log_size, &pipeline_));
        // No callable programs are used, so both direct-callable stack sizes are 0. The
        // continuation size of 4096 and the graph depth are read back by
        // LaunchChecksAndRecordedStackSizes, which has to change along with them.
        check(function_table().optixPipelineSetStackSize(pipeline_, 0, 0, 4096, graph_depth));
    }
    // Releases in the reverse of the order of creation: device memory, the pipeline, its groups,
    // the module they name and last the context. Memory that a test frees itself must not be in
    // allocations_, or it would be freed a second time here.
    ~Device() {
        for (void* p : allocations_) cudaFree(p);
        function_table().optixPipelineDestroy(pipeline_);
        for (OptixProgramGroup g : {raygen_, hit_, miss_, payload_hit_, overreach_}) function_table().optixProgramGroupDestroy(g);
        function_table().optixModuleDestroy(module_);
        function_table().optixDeviceContextDestroy(context_);
    }

    // Makes a group with one program; a hit group gets a closest-hit entry and, from the zeroed
    // description, no any-hit or intersection program. Groups made by a test through this method
    // are not in the destructor's list, so the test has to destroy them.
    OptixProgramGroup group(OptixProgramGroupKind kind, const char* entry) {
        OptixProgramGroupDesc d{};
        d.kind = kind;
        if (kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
            d.hitgroup.moduleCH = module_;
            d.hitgroup.entryFunctionNameCH = entry;
        } else {
            // Covers miss groups as well as ray generation. The description holds a union in which
            // `raygen` and `miss` have the same type and place, so writing one fills the other,
            // and `kind` decides how it is read.
            d.raygen.module = module_;
            d.raygen.entryFunctionName = entry;
        }
        OptixProgramGroupOptions options{};
        OptixProgramGroup g = nullptr;
        EXPECT_EQ(function_table().optixProgramGroupCreate(context_, &d, 1, &options, nullptr, nullptr, &g), OPTIX_SUCCESS);
        return g;
    }

    // For memory that should live as long as the Device. The pointer is freed by the destructor,
    // so callers must not free it.
    void* allocate(std::size_t bytes) {
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
        allocations_.push_back(p);
        return p;
    }

    // A GAS of `inputs` build inputs of one triangle each (the k-th shifted by k in y), with
    // primitiveIndexOffset 10 k.
    OptixTraversableHandle gas(int inputs, void** output = nullptr) {
        std::vector<OptixBuildInput> build(static_cast<std::size_t>(inputs));
        // Sized once and not grown afterwards: each build input stores the address of its element,
        // and a reallocation would leave the earlier inputs pointing at released memory.
        std::vector<CUdeviceptr> vertex_buffers(build.size());
        // The build inputs hold a pointer to this value, which must still be valid when
        // build_structure runs after the loop. A single entry is enough because each input
        // declares one SBT record.
        static const unsigned int flags = OPTIX_GEOMETRY_FLAG_NONE;
        for (int k = 0; k < inputs; ++k) {
            const float y = static_cast<float>(k);
            // counter-clockwise seen from +z: front face for a downward ray
            const std::vector<float> v = {0, y, 0, 1, y, 0, 0, y + 1, 0};
            vertex_buffers[k] = reinterpret_cast<CUdeviceptr>(keep(device_copy(v)));
            OptixBuildInput& in = build[static_cast<std::size_t>(k)];
            std::memset(&in, 0, sizeof(in));
            in.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
            in.triangleArray.vertexBuffers = &vertex_buffers[k];
            // With no index buffer set, the vertices are taken in threes, so three of them make
            // one triangle. The stride left at 0 means tightly packed float3 values.
            in.triangleArray.numVertices = 3;
            in.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
            in.triangleArray.flags = &flags;
            in.triangleArray.numSbtRecords = 1;
            // Makes the reported primitive index tell which input was hit: the only triangle of
            // input 0 reports 0 and that of input 1 reports 10.
            in.triangleArray.primitiveIndexOffset = 10u * static_cast<unsigned int>(k);
        }
        return build_structure(build, output);
    }

    // Instances refer to their children by handle alone, and no child memory is copied or kept
    // here. A child must be built before this call and stay allocated for as long as the result is
    // traced.
    OptixTraversableHandle ias(const std::vector<OptixInstance>& instances) {
        OptixInstance* records = keep(device_copy(instances));
        OptixBuildInput in;
        std::memset(&in, 0, sizeof(in));
        in.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
        in.instanceArray.instances = reinterpret_cast<CUdeviceptr>(records);
        in.instanceArray.numInstances = static_cast<unsigned int>(instances.size());
        return build_structure({in}, nullptr);
    }

    // One launch of `width` rays; each index's kProbeValues results.
    std::vector<float> launch(ProbeParams p, unsigned int width, const std::vector<Record>& hits,
                              const std::vector<Record>& misses, OptixProgramGroup raygen = nullptr) {
        // The buffer goes to the device filled with -1, so a slot that no program wrote comes back
        // as -1. For a width of 12 that is 192 floats, with index k starting at 16 k.
        std::vector<float> out(kProbeValues * width, -1.0f);
        // `p` is a copy, so the caller's parameters stay as they were. The address has to be set
        // before the next line copies the record to the device.
        p.out = keep(device_copy(out));
        ProbeParams* device_params = keep(device_copy(std::vector<ProbeParams>{p}));
        OptixShaderBindingTable sbt{};
        // Passing no group selects the probe's own ray-generation program. Its tag of 0 is not
        // read by that program.
        sbt.raygenRecord = reinterpret_cast<CUdeviceptr>(keep(device_copy(std::vector<Record>{record(raygen ? raygen : raygen_, 0)})));
        sbt.missRecordBase = reinterpret_cast<CUdeviceptr>(keep(device_copy(misses)));
        sbt.missRecordStrideInBytes = sizeof(Record);
        sbt.missRecordCount = static_cast<unsigned int>(misses.size());
        sbt.hitgroupRecordBase = reinterpret_cast<CUdeviceptr>(keep(device_copy(hits)));
        sbt.hitgroupRecordStrideInBytes = sizeof(Record);
        // The table holds exactly the records the test supplied. A record index at or past this
        // count is a fault of the launch, so a test that expects hits must pass enough records for
        // the largest index its instances can produce.
        sbt.hitgroupRecordCount = static_cast<unsigned int>(hits.size());
        // Success here means that the launch was accepted. A fault inside a program appears only
        // at the synchronisation below, which is why launch_error is kept apart and left for each
        // test to judge.
        EXPECT_EQ(function_table().optixLaunch(pipeline_, nullptr, reinterpret_cast<CUdeviceptr>(device_params),
                                               sizeof(ProbeParams), &sbt, width, 1, 1),
                  OPTIX_SUCCESS);
        launch_error = cudaDeviceSynchronize();
        // the synchronisation that reports a fault records it as the last error, which the test reads off
        if (launch_error != cudaSuccess) {
            EXPECT_EQ(cudaGetLastError(), launch_error);
        }
        // The results are copied back after a faulted launch too. Rows whose programs did not run
        // still hold -1.
        EXPECT_EQ(cudaMemcpy(out.data(), p.out, out.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

    // The header ties the record to its group at the moment of packing. The record holds no
    // ownership, so it can outlast the group, which the test of destroyed groups depends on.
    Record record(OptixProgramGroup group, float tag) const {
        Record r{};
        EXPECT_EQ(function_table().optixSbtRecordPackHeader(group, r.header), OPTIX_SUCCESS);
        r.tag = tag;
        return r;
    }

    OptixProgramGroup hit() const { return hit_; }
    OptixProgramGroup miss() const { return miss_; }
    OptixProgramGroup payload_hit() const { return payload_hit_; }
    OptixProgramGroup overreach() const { return overreach_; }
    OptixPipeline pipeline() const { return pipeline_; }
    // The outcome of the latest launch; each call of launch() overwrites it, so it has to be
    // examined before the next one.
    cudaError_t launch_error = cudaSuccess;

private:
    // Hands ownership of a block to the Device and returns the same pointer, so that it can wrap
    // device_copy inside a larger expression.
    template <typename T>
    T* keep(T* p) {
        allocations_.push_back(p);
        return p;
    }

    // Asks for the required sizes, allocates scratch and output memory, and builds. The returned
    // handle stays usable only while the output block is allocated. A non-null `output_memory`
    // passes that block, and the duty to free it, to the caller.
    OptixTraversableHandle build_structure(const std::vector<OptixBuildInput>& inputs, void** output_memory) {
        OptixAccelBuildOptions options{};
        options.operation = OPTIX_BUILD_OPERATION_BUILD;
        OptixAccelBufferSizes sizes{};
        EXPECT_EQ(function_table().optixAccelComputeMemoryUsage(context_, &options, inputs.data(),
                                                               static_cast<unsigned int>(inputs.size()), &sizes),
                  OPTIX_SUCCESS);
        void* temp = allocate(sizes.tempSizeInBytes);
        void* output = nullptr;
        // Allocated directly rather than through allocate(), which would already have registered
        // the block for the destructor before it is decided who owns it.
        EXPECT_EQ(cudaMalloc(&output, sizes.outputSizeInBytes), cudaSuccess);
        if (output_memory != nullptr) {
            *output_memory = output;
        } else {
            allocations_.push_back(output);
        }
        OptixTraversableHandle handle = 0;
        EXPECT_EQ(function_table().optixAccelBuild(context_, nullptr, &options, inputs.data(),
                                                   static_cast<unsigned int>(inputs.size()),
                                                   reinterpret_cast<CUdeviceptr>(temp), sizes.tempSizeInBytes,
                                                   reinterpret_cast<CUdeviceptr>(output), sizes.outputSizeInBytes,
                                                   &handle, nullptr, 0),
                  OPTIX_SUCCESS);
        return handle;
    }

    OptixDeviceContext context_ = nullptr;
    // Kept as a member because the module and the pipeline are both created with it: a pipeline
    // whose options differ from those its module was compiled with is refused at link time.
    OptixPipelineCompileOptions compile_{};
    OptixModule module_ = nullptr;
    OptixProgramGroup raygen_ = nullptr, hit_ = nullptr, miss_ = nullptr, payload_hit_ = nullptr, overreach_ = nullptr;
    OptixPipeline pipeline_ = nullptr;
    // The blocks the destructor frees, each listed once.
    std::vector<void*> allocations_;
};

// An instance without rotation or scale, shifted by `x`. The matrix is row-major, 3 by 4, so the
// shift is element 3. By default every ray mask with any of its eight bits set sees it.
OptixInstance instance(OptixTraversableHandle child, float x, unsigned int id, unsigned int sbt_offset,
                       unsigned int mask = 255, unsigned int flags = OPTIX_INSTANCE_FLAG_NONE) {
    OptixInstance i{};
    const float t[12] = {1, 0, 0, x, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(i.transform, t, sizeof(t));
    i.instanceId = id;
    i.sbtOffset = sbt_offset;
    i.visibilityMask = mask;
    i.flags = flags;
    i.traversableHandle = child;
    return i;
}

// Starting values that tests adjust one at a time. At y = 0.25 a ray with an integer x hits a unit
// triangle only at the triangle's own origin: x = 0 is inside, while x = 1 gives x + y = 1.25,
// past the slanted edge. The SBT offset, stride and miss index start at 0.
ProbeParams probe_params(OptixTraversableHandle handle) {
    ProbeParams p{};
    p.handle = handle;
    p.mask = 255;
    p.payload_count = 2;
    p.y = 0.25f;
    return p;
}

// Tags record k with the number k, so the tag a program reports is the index of the record the
// trace chose.
std::vector<Record> tagged(const Device& d, OptixProgramGroup group, int count) {
    std::vector<Record> records;
    for (int k = 0; k < count; ++k) records.push_back(d.record(group, static_cast<float>(k)));
    return records;
}

// The offsets differ per instance so that a wrong sum would select a record with another tag.
// Instance 0 gives record 1 and instance 1 gives record 4; the largest index possible here is 3 +
// 1 + 2 x 1 = 6, within the eight records passed.
TEST(EmulatedOptix, TraceDispatchesTheRecordOptixComputes) {
    Device d;
    // two build inputs: geometry index 1 is the triangle at y in [1, 2]; rays run at y = 0.25, so the hits
    // are the first input's; instance k at x = 10 k with SBT offset 3 k
    const OptixTraversableHandle gas = d.gas(2);
    const OptixTraversableHandle top = d.ias({instance(gas, 0.0f, 40, 0), instance(gas, 10.0f, 41, 3)});
    ProbeParams p = probe_params(top);
    p.sbt_offset = 1;
    // It multiplies geometry index 0 for these rays and so adds nothing to either sum. The next
    // test hits geometry index 1, where the stride counts.
    p.sbt_stride = 2;
    p.miss_index = 1;
    // launch index x traces at x: 0 hits instance 0, 10 hits instance 1, the others miss
    const std::vector<float> out = d.launch(p, 12, tagged(d, d.hit(), 8), tagged(d, d.miss(), 2));
    ASSERT_EQ(d.launch_error, cudaSuccess);
    const float* first = &out[0];
    EXPECT_EQ(first[0], 1.0f);
    EXPECT_EQ(first[1], 0 + 1 + 2 * 0);  // instance offset 0 + ray offset 1 + stride 2 x geometry 0
    EXPECT_FLOAT_EQ(first[2], 10.0f);    // tmax: the hit distance along the ray
    EXPECT_EQ(first[3], 0.0f);
    EXPECT_EQ(first[4], 40.0f);
    EXPECT_EQ(first[5], 0.0f);
    EXPECT_EQ(first[6], 0.0f);  // counter-clockwise seen from the ray: front face
    const float* second = &out[kProbeValues * 10];
    EXPECT_EQ(second[1], 3 + 1 + 2 * 0);
    EXPECT_EQ(second[4], 41.0f);
    EXPECT_EQ(second[5], 1.0f);
    EXPECT_FLOAT_EQ(second[7], 0.0f);   // object-space origin: x 10 in the instance at x 10
    EXPECT_FLOAT_EQ(second[8], 0.25f);
    EXPECT_FLOAT_EQ(second[12], 10.0f);  // the transform's translation
    EXPECT_EQ(second[13], 4.0f);         // an instance transform
    EXPECT_FLOAT_EQ(second[10], 0.0f);   // barycentrics of (0, 0.25) on (0,0)-(1,0)-(0,1)
    EXPECT_FLOAT_EQ(second[11], 0.25f);
    const float* missed = &out[kProbeValues * 5];
    EXPECT_EQ(missed[0], 0.0f);
    EXPECT_EQ(missed[1], 1.0f);  // miss record 1
    EXPECT_FLOAT_EQ(missed[2], 100.0f);
}

TEST(EmulatedOptix, LaterBuildInputsHaveTheirGeometryIndexAndPrimitiveOffset) {
    Device d;
    const OptixTraversableHandle top = d.ias({instance(d.gas(2), 0.0f, 0, 0)});
    ProbeParams p = probe_params(top);
    // The first triangle ends at y = 1, so this ray can meet only the second, which spans y from 1
    // to 2. Its record is 0 + 0 + 1 x 1 = 1, hence the two hit records passed below.
    p.y = 1.25f;  // the second input's triangle
    p.sbt_stride = 1;
    const std::vector<float> out = d.launch(p, 1, tagged(d, d.hit(), 2), tagged(d, d.miss(), 1));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 1.0f);   // geometry index 1 x stride 1
    EXPECT_EQ(out[3], 10.0f);  // the input's primitiveIndexOffset + its triangle 0
}

TEST(EmulatedOptix, VisibilityMasksAndFaceCulling) {
    // The instances stand at x = 0, 2 and 4, so of the five rays those at 1 and 3 pass between
    // them. Each launch below changes only the ray's mask or flags, and the same three rows are
    // compared.
    Device d;
    const OptixTraversableHandle gas = d.gas(1);
    const OptixTraversableHandle top =
        d.ias({instance(gas, 0.0f, 0, 0, 0x2), instance(gas, 2.0f, 1, 0, 0xFF, OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING),
               instance(gas, 4.0f, 2, 0, 0xFF,
                        OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING | OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING)});
    ProbeParams p = probe_params(top);
    // An instance is visible when the two masks share a bit: 0x1 & 0x2 is 0, so the first is
    // skipped, while 0x1 & 0xFF is 1.
    p.mask = 0x1;
    std::vector<float> out = d.launch(p, 5, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
    EXPECT_EQ(out[0], 0.0f) << "instance mask 0x2 is invisible to ray mask 0x1";
    EXPECT_EQ(out[kProbeValues * 2 + 0], 1.0f);
    EXPECT_EQ(out[kProbeValues * 2 + 6], 1.0f) << "a flipped instance is hit on its back face";
    p.mask = 0x3;
    p.ray_flags = OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES;
    out = d.launch(p, 5, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
    EXPECT_EQ(out[0], 1.0f) << "mask 0x3 sees mask 0x2";
    EXPECT_EQ(out[kProbeValues * 2 + 0], 0.0f) << "the back face is culled";
    EXPECT_EQ(out[kProbeValues * 4 + 0], 1.0f) << "the instance disables culling";
    // Culling is now reversed: the first instance faces the ray and disappears, while the flipped
    // one at x = 2 shows its back and is hit.
    p.ray_flags = OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES;
    out = d.launch(p, 5, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[kProbeValues * 2 + 0], 1.0f);
}

TEST(EmulatedOptix, ShadowRaysWithoutClosestHitOnlyMiss) {
    Device d;
    const OptixTraversableHandle top = d.ias({instance(d.gas(1), 0.0f, 0, 0)});
    ProbeParams p = probe_params(top);
    // The usual flags of a shadow ray: stop at the first hit found and run no closest-hit program,
    // so that only a miss reports. A hit is recognised by the row keeping its -1.
    p.ray_flags = OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT;
    const std::vector<float> out = d.launch(p, 3, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
    EXPECT_EQ(out[0], -1.0f) << "a hit runs no program";
    EXPECT_EQ(out[kProbeValues * 2], 0.0f) << "a miss runs the miss program";
}

TEST(EmulatedOptix, DeviceFaultsEndTheLaunchAndReachTheNextSynchronisation) {
    {
        // Each block builds a Device of its own, so that the structures and pipeline settings of
        // one fault do not carry over to the next.
        Device d;
        const OptixTraversableHandle top = d.ias({instance(d.gas(1), 0.0f, 0, 5)});
        // instance SBT offset 5 past a table of one record
        d.launch(probe_params(top), 1, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
        EXPECT_EQ(d.launch_error, cudaErrorIllegalAddress);
        EXPECT_NE(vorn::emulation::last_fault().find("hit-group SBT index 5"), std::string::npos);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "reported once";
        // a miss program writing a payload word the trace did not pass
        d.launch(probe_params(top), 3, tagged(d, d.hit(), 8), {d.record(d.overreach(), 0)});
        // Eight hit records make the instance's offset of 5 valid this time. Index 0 therefore
        // hits normally, and the fault can come only from the rays at x = 1 and 2, which miss.
        EXPECT_EQ(d.launch_error, cudaErrorLaunchFailure);
        EXPECT_NE(vorn::emulation::last_fault().find("optixSetPayload_2 of a trace with 2 payload values"),
                  std::string::npos);
    }
    {
        Device shallow(1, 1);  // a graph depth of 1 admits a GAS alone
        const OptixTraversableHandle gas = shallow.gas(1);
        const OptixTraversableHandle top = shallow.ias({instance(gas, 0.0f, 0, 0)});
        const std::vector<float> out = shallow.launch(probe_params(gas), 1, tagged(shallow, shallow.hit(), 1),
                                                      tagged(shallow, shallow.miss(), 1));
        EXPECT_EQ(shallow.launch_error, cudaSuccess);
        EXPECT_EQ(out[0], 1.0f);
        // The same pipeline and geometry, now reached through an instance: two levels where the
        // stacks were set for one.
        shallow.launch(probe_params(top), 1, tagged(shallow, shallow.hit(), 1), tagged(shallow, shallow.miss(), 1));
        EXPECT_EQ(shallow.launch_error, cudaErrorLaunchFailure);
        EXPECT_NE(vorn::emulation::last_fault().find("maxTraversableGraphDepth is 1"), std::string::npos);
    }
    {
        Device d;
        // Receiving the output block takes it out of the Device's list, so that the test can free
        // it and the destructor does not.
        void* output = nullptr;
        const OptixTraversableHandle gas = d.gas(1, &output);
        const OptixTraversableHandle top = d.ias({instance(gas, 0.0f, 0, 0)});
        // Freed after the instance structure was built over it, so that the structure holds a
        // handle to memory that is gone. The fault is then met during traversal through the
        // instance and, in the second launch, at the traced handle itself.
        ASSERT_EQ(cudaFree(output), cudaSuccess);
        d.launch(probe_params(top), 1, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
        EXPECT_EQ(d.launch_error, cudaErrorIllegalAddress);
        d.launch(probe_params(gas), 1, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
        EXPECT_NE(vorn::emulation::last_fault().find("no live acceleration structure"), std::string::npos);
    }
    {
        // a finite ray past Embree's bound: a fault of the launch, never the abort of Embree's assertion
        Device d;
        const OptixTraversableHandle top = d.ias({instance(d.gas(1), 0.0f, 0, 0)});
        ProbeParams p = probe_params(top);
        // Still finite, as float reaches about 3.4e38, but far beyond the bound of 1.844e18 quoted
        // in the message.
        p.y = 3e38f;
        d.launch(p, 1, tagged(d, d.hit(), 1), tagged(d, d.miss(), 1));
        EXPECT_EQ(d.launch_error, cudaErrorLaunchFailure);
        EXPECT_NE(vorn::emulation::last_fault().find("ray component beyond 1.844e18"), std::string::npos);
    }
}

// A destroyed program group is forgotten (its handle names no group again, and making and destroying
// groups keeps nothing), but a record packed from it is still a fault when a launch meets it.
TEST(EmulatedOptix, DestroyedProgramGroupsAreForgottenButTheirRecordsFault) {
    Device d;
    const OptixTraversableHandle top = d.ias({instance(d.gas(1), 0.0f, 0, 0)});
    // Read once the Device exists, so its own five groups are part of the baseline and the checks
    // below compare differences.
    const std::uint64_t groups = vorn::emulation::optix_object_counts().program_groups;
    const OptixProgramGroup extra = d.group(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__probe");
    EXPECT_EQ(vorn::emulation::optix_object_counts().program_groups, groups + 1);
    // Packed while the group is still alive; once it is destroyed, packing from its handle is
    // refused, as checked below.
    const std::vector<Record> stale = {d.record(extra, 0)};
    ASSERT_EQ(function_table().optixProgramGroupDestroy(extra), OPTIX_SUCCESS);
    EXPECT_EQ(vorn::emulation::optix_object_counts().program_groups, groups);
    EXPECT_EQ(function_table().optixProgramGroupDestroy(extra), OPTIX_ERROR_INVALID_VALUE);
    Record repacked{};
    EXPECT_EQ(function_table().optixSbtRecordPackHeader(extra, repacked.header), OPTIX_ERROR_INVALID_VALUE);
    for (int k = 0; k < 100; ++k) {
        const OptixProgramGroup made = d.group(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__probe");
        EXPECT_NE(made, extra) << "handles are never reused";
        ASSERT_EQ(function_table().optixProgramGroupDestroy(made), OPTIX_SUCCESS);
    }
    EXPECT_EQ(vorn::emulation::optix_object_counts().program_groups, groups);
    d.launch(probe_params(top), 3, tagged(d, d.hit(), 1), stale);  // the third ray misses
    EXPECT_EQ(d.launch_error, cudaErrorLaunchFailure);
    EXPECT_NE(vorn::emulation::last_fault().find("miss record of a destroyed program group"), std::string::npos)
        << vorn::emulation::last_fault();
}

TEST(EmulatedOptix, LaunchChecksAndRecordedStackSizes) {
    Device d;
    const OptixTraversableHandle top = d.ias({instance(d.gas(1), 0.0f, 0, 0)});
    ProbeParams* device_params = static_cast<ProbeParams*>(d.allocate(sizeof(ProbeParams)));
    OptixShaderBindingTable sbt{};
    // no raygen record, or launch records of another size than the modules' launch variable
    EXPECT_EQ(function_table().optixLaunch(d.pipeline(), nullptr, reinterpret_cast<CUdeviceptr>(device_params),
                                           sizeof(ProbeParams), &sbt, 1, 1, 1),
              OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(function_table().optixLaunch(d.pipeline(), nullptr, reinterpret_cast<CUdeviceptr>(device_params),
                                           sizeof(ProbeParams) - 8, &sbt, 1, 1, 1),
              OPTIX_ERROR_INVALID_VALUE);
    (void)top;
    // The last entry belongs to the pipeline created most recently, which is this test's Device.
    // The numbers expected are the defaults of its constructor.
    const std::vector<vorn::emulation::PipelineStackRecord> records = vorn::emulation::pipeline_stack_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().continuation, 4096u);
    EXPECT_EQ(records.back().max_traversable_graph_depth, 2u);
    EXPECT_EQ(records.back().max_trace_depth, 1u);
    EXPECT_TRUE(records.back().stack_size_set);
}

// A stated launch record size (pipelineLaunchParamsSizeInBytes, which OptiX 9.1 checks) must be the size of
// the launch variable the module declares; the pipeline records what its options stated.
TEST(EmulatedOptix, AStatedLaunchRecordSizeMustBeTheModulesOwn) {
    // Sets everything up by hand instead of using Device, whose compile options are fixed. The
    // test therefore also destroys the objects itself at the end, in reverse order.
    vorn::emulation::reset_presence();
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(vorn::optix::load_function_table(), OPTIX_SUCCESS);
    OptixDeviceContextOptions context_options{};
    OptixDeviceContext context = nullptr;
    check(function_table().optixDeviceContextCreate(nullptr, &context_options, &context));
    OptixPipelineCompileOptions compile{};
    compile.numPayloadValues = 3;
    compile.numAttributeValues = 2;
    compile.pipelineLaunchParamsVariableName = "params";
    compile.pipelineLaunchParamsSizeInBytes = sizeof(ProbeParams) + 8;
    OptixModuleCompileOptions module_options{};
    char log[256] = {};
    std::size_t log_size = sizeof(log);
    OptixModule module = nullptr;
    EXPECT_EQ(function_table().optixModuleCreate(context, &module_options, &compile, kProbePtx, std::strlen(kProbePtx),
                                                 log, &log_size, &module),
              OPTIX_ERROR_INVALID_VALUE);
    EXPECT_NE(std::string(log).find("differs from the module's launch variable of " +
                                    std::to_string(sizeof(ProbeParams)) + " bytes"),
              std::string::npos);
    compile.pipelineLaunchParamsSizeInBytes = sizeof(ProbeParams);
    // The size goes in as the buffer's capacity and comes back as the length of the log, so it has
    // to be restored before each call that reuses the buffer.
    log_size = sizeof(log);
    check(function_table().optixModuleCreate(context, &module_options, &compile, kProbePtx, std::strlen(kProbePtx), log,
                                             &log_size, &module));
    OptixProgramGroupDesc description{};
    description.kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    description.raygen.module = module;
    description.raygen.entryFunctionName = "__raygen__probe";
    OptixProgramGroupOptions group_options{};
    OptixProgramGroup group = nullptr;
    check(function_table().optixProgramGroupCreate(context, &description, 1, &group_options, nullptr, nullptr, &group));
    OptixPipelineLinkOptions link{};
    link.maxTraceDepth = 1;
    OptixPipeline pipeline = nullptr;
    // A copy that differs in one field, so the refused link can be traced to the launch record
    // size alone.
    OptixPipelineCompileOptions other = compile;
    other.pipelineLaunchParamsSizeInBytes = 0;  // not the options the module was compiled with
    log_size = sizeof(log);
    EXPECT_EQ(function_table().optixPipelineCreate(context, &other, &link, &group, 1, log, &log_size, &pipeline),
              OPTIX_ERROR_PIPELINE_LINK_ERROR);
    log_size = sizeof(log);
    check(function_table().optixPipelineCreate(context, &compile, &link, &group, 1, log, &log_size, &pipeline));
    EXPECT_EQ(vorn::emulation::pipeline_stack_records().back().launch_params_size_in_bytes, sizeof(ProbeParams));
    function_table().optixPipelineDestroy(pipeline);
    function_table().optixProgramGroupDestroy(group);
    function_table().optixModuleDestroy(module);
    function_table().optixDeviceContextDestroy(context);
}

// --- CUDA ----------------------------------------------------------------------------------------------

void count_threads(unsigned int* counter, unsigned int* maximum, float* sum) {
    // The thread's position in the whole grid. With blocks of 128 threads, the last thread of
    // block 299 has 299 x 128 + 127 = 38,399, the maximum the grid test expects.
    const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
    // All threads update the same three words, so plain additions could lose updates when blocks
    // run at the same time.
    atomicAdd(counter, 1u);
    atomicMax(maximum, i);
    atomicAdd(sum, 0.5f);
}

TEST(EmulatedCuda, KernelGridsRunEveryThreadWithRealAtomics) {
    vorn::emulation::reset_presence();
    unsigned int* counters = nullptr;
    float* sum = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&counters), 8), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&sum), 4), cudaSuccess);
    // Allocation does not clear memory, and the kernel adds to what it finds, so the counters and
    // the sum have to start from zero.
    ASSERT_EQ(cudaMemset(counters, 0, 8), cudaSuccess);
    ASSERT_EQ(cudaMemset(sum, 0, 4), cudaSuccess);
    ASSERT_EQ(vorn::cuda::launch_kernel(count_threads, {dim3(300), dim3(128)}, counters, counters + 1, sum),
              cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    unsigned int host[2];
    float total = 0.0f;
    ASSERT_EQ(cudaMemcpy(host, counters, 8, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(&total, sum, 4, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], 300u * 128u);
    EXPECT_EQ(host[1], 300u * 128u - 1u);
    EXPECT_EQ(total, 0.5f * 300 * 128);  // exact in float: multiples of 0.5 below 2^24
    // CUDA allows at most 1,024 threads in a block, so a block of 2,048 is refused at launch.
    EXPECT_EQ(vorn::cuda::launch_kernel(count_threads, {dim3(1), dim3(2048)}, counters, counters + 1, sum),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch read its error off the runtime's last error";
    cudaFree(counters);
    cudaFree(sum);
}

TEST(EmulatedCuda, MemoryIsTrackedCheckedAndCanFail) {
    vorn::emulation::reset_presence();
    // Tests compare with this baseline, since other objects in the process may hold device memory.
    const vorn::emulation::MemoryStatistics before = vorn::emulation::memory_statistics();
    void* a = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    EXPECT_EQ(vorn::emulation::memory_statistics().live_bytes, before.live_bytes + 1000);
    std::vector<char> host(2000);
    EXPECT_EQ(cudaMemcpy(a, host.data(), 1001, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "past the end";
    EXPECT_EQ(cudaMemcpy(host.data(), a, 10, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "wrong direction";
    // Starts on the last valid byte, 999, and runs one byte past the end. An address within the
    // block is not enough; the whole range has to fit.
    EXPECT_EQ(cudaMemset(static_cast<char*>(a) + 999, 0, 2), cudaErrorInvalidValue);
    // Only the address that cudaMalloc returned can be freed. The refused call leaves the block
    // allocated, so the proper free after it succeeds.
    EXPECT_EQ(cudaFree(static_cast<char*>(a) + 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(vorn::emulation::memory_statistics().live_bytes, before.live_bytes);
    // The argument counts the allocations that still succeed: the first passes, the second fails,
    // and the injection is then used up, so the third passes again.
    vorn::emulation::fail_allocation_after(1);
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(cudaMalloc(&b, 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&c, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(cudaMalloc(&c, 16), cudaSuccess) << "one injected failure";
    cudaFree(b);
    cudaFree(c);
    // Refused for its size, one byte more than the whole device holds, with no injected failure
    // pending.
    EXPECT_EQ(cudaMalloc(&c, vorn::emulation::kDeviceMemoryBytes + 1), cudaErrorMemoryAllocation);
    std::size_t free_bytes = 0;
    std::size_t total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_EQ(total, vorn::emulation::kDeviceMemoryBytes);
}

// As on the real runtime: a refused allocation is a non-sticky error, recorded as the thread's last
// error until cudaGetLastError reads it, and the device works on.
TEST(EmulatedCuda, ARefusedAllocationIsANonStickyLastError) {
    // With 0 successes allowed, the very next allocation is the one that fails.
    vorn::emulation::fail_allocation_after(0);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation) << "peeking leaves it";
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading clears it";
    ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

struct ProbeArrayLabels {
    static constexpr const char* allocation = "probe array";
};

// The shared checkers read a handled error off the runtime's last error; a launch returns its own
// status and reads the error state right after it: no launch reports an error it did not cause.
TEST(EmulatedCuda, HandledErrorsDoNotReachTheNextLaunch) {
    unsigned int* counters = nullptr;
    float* sum = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&counters), 8), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&sum), 4), cudaSuccess);
    // Armed before each refused step, because one call injects one failure.
    vorn::emulation::fail_allocation_after(0);
    vorn::optix::DeviceMemory memory;
    EXPECT_THROW(memory.allocate(64, "probe"), vorn::OutOfMemory);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "cuda_check read it off";
    vorn::emulation::fail_allocation_after(0);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_THROW((vorn::cuda::DeviceArray<float, ProbeArrayLabels>(4, "probe array")), vorn::OutOfMemory);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "kernel_host_check read it off";
    void* unused = nullptr;
    // Left pending on purpose: the launch below then starts with an allocation error recorded on
    // the thread and has to report its own success. The counters are not cleared, since only the
    // status is checked.
    ASSERT_EQ(cudaMalloc(&unused, vorn::emulation::kDeviceMemoryBytes + 1), cudaErrorMemoryAllocation);  // not read
    EXPECT_EQ(vorn::cuda::launch_kernel(count_threads, {dim3(1), dim3(32)}, counters, counters + 1, sum), cudaSuccess)
        << "the launch reports its own status, not an earlier call's error";
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "and leaves no error behind";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaFree(counters);
    cudaFree(sum);
}

// A refused allocation leaves a DeviceMemory as it was; a granted one replaces it.
TEST(EmulatedCuda, DeviceMemoryIsReplacedOnlyByAGrantedAllocation) {
    // Taken before any allocation, so the later counts show whether a replaced block was freed.
    const vorn::emulation::MemoryStatistics before = vorn::emulation::memory_statistics();
    vorn::optix::DeviceMemory memory;
    memory.allocate(64, "probe");
    const CUdeviceptr first = memory.pointer();
    vorn::emulation::fail_allocation_after(0);
    EXPECT_THROW(memory.allocate(128, "probe"), vorn::OutOfMemory);
    EXPECT_EQ(memory.pointer(), first);
    EXPECT_EQ(memory.bytes(), 64u);
    vorn::emulation::fail_allocation_after(0);
    EXPECT_THROW(memory.replace(std::vector<float>(40, 1.0f), "probe", "probe up"), vorn::OutOfMemory);
    EXPECT_EQ(memory.pointer(), first);
    EXPECT_EQ(memory.bytes(), 64u);
    memory.ensure(64, "probe");
    EXPECT_EQ(memory.pointer(), first) << "of that size already";
    memory.ensure(128, "probe");
    EXPECT_EQ(memory.bytes(), 128u);
    // One block more than at the start, after two granted allocations: growing from 64 to 128
    // bytes released the old block.
    EXPECT_EQ(vorn::emulation::memory_statistics().live_allocations, before.live_allocations + 1);
    memory.release();
    EXPECT_EQ(vorn::emulation::memory_statistics().live_bytes, before.live_bytes);
}

TEST(EmulatedCuda, AbsentDeviceAndDriverWithoutOptix) {
    vorn::emulation::set_presence(vorn::emulation::Presence::absent);
    void* p = nullptr;
    EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
    EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorNoDevice);
    vorn::emulation::set_presence(vorn::emulation::Presence::no_optix);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(vorn::optix::load_function_table(), OPTIX_ERROR_LIBRARY_NOT_FOUND);
    vorn::emulation::reset_presence();
    // The failed load above concerns a table shared by the whole process, so it is loaded again
    // here to leave later tests a working one.
    EXPECT_EQ(vorn::optix::load_function_table(), OPTIX_SUCCESS);
    // Device numbers run from 0 to kDeviceCount - 1, so the count itself is the first invalid one.
    EXPECT_EQ(cudaSetDevice(vorn::emulation::kDeviceCount), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);  // read, so no later launch check sees it
}

TEST(EmulatedCuda, DriverModulesFindTheirKernelsByName) {
    vorn::emulation::reset_presence();
    using LoadData = CUresult (*)(CUmodule*, const void*, unsigned int, CUjit_option*, void**);
    using GetFunction = CUresult (*)(CUfunction*, CUmodule, const char*);
    // The driver functions are looked up by name through the runtime and called through pointers,
    // so the test needs no direct call to the driver library. Each address has to be cast to its
    // exact signature before use.
    void* load_address = nullptr;
    void* get_address = nullptr;
    cudaDriverEntryPointQueryResult status{};
    ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuModuleLoadDataEx", &load_address, 12000, cudaEnableDefault, &status),
              cudaSuccess);
    ASSERT_EQ(status, cudaDriverEntryPointSuccess);
    ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuModuleGetFunction", &get_address, 12000, cudaEnableDefault, &status),
              cudaSuccess);
    const auto load = reinterpret_cast<LoadData>(load_address);
    const auto get = reinterpret_cast<GetFunction>(get_address);
    CUmodule module = nullptr;
    // The text declares an entry that no registered module contains, so there is no host-compiled
    // code to run for it and loading fails.
    EXPECT_EQ(load(&module, ".visible .entry not_compiled_anywhere()\n", 0, nullptr, nullptr), CUDA_ERROR_INVALID_PTX);
    ASSERT_EQ(load(&module, kProbePtx, 0, nullptr, nullptr), CUDA_SUCCESS);
    CUfunction function = nullptr;
    EXPECT_EQ(get(&function, module, "__raygen__probe"), CUDA_SUCCESS);
    EXPECT_EQ(get(&function, module, "turbidSamplingCandidates"), CUDA_ERROR_NOT_FOUND);
    void* unload_address = nullptr;
    ASSERT_EQ(cudaGetDriverEntryPointByVersion("cuModuleUnload", &unload_address, 12000, cudaEnableDefault, &status),
              cudaSuccess);
    // Unloading comes last, as a function handle is valid only while its module is loaded.
    EXPECT_EQ(reinterpret_cast<CUresult (*)(CUmodule)>(unload_address)(module), CUDA_SUCCESS);
    void* missing = nullptr;
    // The query itself succeeds even for a name that is not found. The answer is in `status`, so a
    // caller has to check both before using the address.
    EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuCtxCreate", &missing, 12000, cudaEnableDefault, &status), cudaSuccess);
    EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);
}

}  // namespace
