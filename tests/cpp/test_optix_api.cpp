// The OptiX API layer: record layouts of ABI 118, the function-table loader and where the Windows
// loader may look for the library.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "optix/optix_api/driver_library_path.h"
#include "optix/optix_api/loader.h"
#include "device_absence.h"

// Byte offsets of every declared field and table slot, as the published OptiX 9.1 headers lay them out.
static_assert(offsetof(OptixDeviceContextOptions, logCallbackFunction) == 0);
// These offsets assume 8-byte pointers: the callback and its data take 16 bytes, and the two
// 4-byte settings follow at 16 and 20. The asserts run at compile time, so a moved field stops the
// build before any test runs.
static_assert(offsetof(OptixDeviceContextOptions, logCallbackData) == 8);
static_assert(offsetof(OptixDeviceContextOptions, logCallbackLevel) == 16);
static_assert(offsetof(OptixDeviceContextOptions, validationMode) == 20);
static_assert(offsetof(OptixBuildInputOpacityMicromap, indexingMode) == 0);
// The 4-byte mode at 0 is followed by 4 bytes of padding, because the 8-byte address after it must
// start at a multiple of 8.
static_assert(offsetof(OptixBuildInputOpacityMicromap, opacityMicromapArray) == 8);
static_assert(offsetof(OptixBuildInputOpacityMicromap, indexBuffer) == 16);
// Four 4-byte fields fill bytes 24 to 39, so the pointer at 40 follows without a gap.
static_assert(offsetof(OptixBuildInputOpacityMicromap, indexSizeInBytes) == 24);
static_assert(offsetof(OptixBuildInputOpacityMicromap, indexStrideInBytes) == 28);
static_assert(offsetof(OptixBuildInputOpacityMicromap, indexOffset) == 32);
static_assert(offsetof(OptixBuildInputOpacityMicromap, numMicromapUsageCounts) == 36);
static_assert(offsetof(OptixBuildInputOpacityMicromap, micromapUsageCounts) == 40);
// A host pointer to an array of device addresses, one vertex buffer for each motion key, not a
// device address itself.
static_assert(offsetof(OptixBuildInputTriangleArray, vertexBuffers) == 0);
static_assert(offsetof(OptixBuildInputTriangleArray, numVertices) == 8);
static_assert(offsetof(OptixBuildInputTriangleArray, vertexFormat) == 12);
static_assert(offsetof(OptixBuildInputTriangleArray, vertexStrideInBytes) == 16);
// The stride ends at byte 20; 4 bytes of padding bring the 8-byte index buffer address to 24.
static_assert(offsetof(OptixBuildInputTriangleArray, indexBuffer) == 24);
static_assert(offsetof(OptixBuildInputTriangleArray, numIndexTriplets) == 32);
static_assert(offsetof(OptixBuildInputTriangleArray, indexFormat) == 36);
static_assert(offsetof(OptixBuildInputTriangleArray, indexStrideInBytes) == 40);
// Same padding pattern as before the index buffer: the stride ends at 44 and the address starts at
// 48.
static_assert(offsetof(OptixBuildInputTriangleArray, preTransform) == 48);
static_assert(offsetof(OptixBuildInputTriangleArray, flags) == 56);
static_assert(offsetof(OptixBuildInputTriangleArray, numSbtRecords) == 64);
// The 4-byte record count at 64 leaves another gap of 4 bytes in front of this address.
static_assert(offsetof(OptixBuildInputTriangleArray, sbtIndexOffsetBuffer) == 72);
static_assert(offsetof(OptixBuildInputTriangleArray, sbtIndexOffsetSizeInBytes) == 80);
static_assert(offsetof(OptixBuildInputTriangleArray, sbtIndexOffsetStrideInBytes) == 84);
static_assert(offsetof(OptixBuildInputTriangleArray, primitiveIndexOffset) == 88);
static_assert(offsetof(OptixBuildInputTriangleArray, transformFormat) == 92);
// The micromap input is embedded by value. Its own offsets, asserted above, therefore count from
// byte 96; its micromapUsageCounts, for example, lies at 96 + 40 = 136 of the triangle input.
static_assert(offsetof(OptixBuildInputTriangleArray, opacityMicromap) == 96);
static_assert(offsetof(OptixBuildInputInstanceArray, instances) == 0);
static_assert(offsetof(OptixBuildInputInstanceArray, numInstances) == 8);
static_assert(offsetof(OptixBuildInputInstanceArray, instanceStride) == 12);
static_assert(offsetof(OptixBuildInput, type) == 0);
// The triangle and instance inputs are members of a union and share offset 8. The type field in
// front tells which one is to be read, so it must be set to match the member that was filled.
static_assert(offsetof(OptixBuildInput, triangleArray) == 8);
static_assert(offsetof(OptixBuildInput, instanceArray) == 8);
static_assert(offsetof(OptixInstance, transform) == 0);
// The transform is a 3 by 4 matrix of floats stored in place, 12 * 4 = 48 bytes, which puts the id
// at 48.
static_assert(offsetof(OptixInstance, instanceId) == 48);
static_assert(offsetof(OptixInstance, sbtOffset) == 52);
static_assert(offsetof(OptixInstance, visibilityMask) == 56);
static_assert(offsetof(OptixInstance, flags) == 60);
// Four 4-byte fields from 48 to 63 leave the 8-byte handle aligned without padding.
static_assert(offsetof(OptixInstance, traversableHandle) == 64);
// Explicit padding after the handle completes an 80-byte record. Instances are laid out one after
// another in a device buffer, so the size of the record matters as much as its offsets.
static_assert(offsetof(OptixInstance, pad) == 72);
static_assert(offsetof(OptixMotionOptions, numKeys) == 0);
// The key count and the flags are 2-byte fields that share the first 4 bytes; widening either
// would push the two times back.
static_assert(offsetof(OptixMotionOptions, flags) == 2);
static_assert(offsetof(OptixMotionOptions, timeBegin) == 4);
static_assert(offsetof(OptixMotionOptions, timeEnd) == 8);
static_assert(offsetof(OptixAccelBuildOptions, buildFlags) == 0);
static_assert(offsetof(OptixAccelBuildOptions, operation) == 4);
// Embedded by value after two 4-byte fields, so the motion key count sits at byte 8 of the build
// options and timeEnd at 8 + 8 = 16.
static_assert(offsetof(OptixAccelBuildOptions, motionOptions) == 8);
static_assert(offsetof(OptixAccelBufferSizes, outputSizeInBytes) == 0);
static_assert(offsetof(OptixAccelBufferSizes, tempSizeInBytes) == 8);
static_assert(offsetof(OptixAccelBufferSizes, tempUpdateSizeInBytes) == 16);
static_assert(offsetof(OptixAccelEmitDesc, result) == 0);
// The type comes after the 8-byte result address, unlike in the build input, where it comes first.
static_assert(offsetof(OptixAccelEmitDesc, type) == 8);
static_assert(offsetof(OptixModuleCompileOptions, maxRegisterCount) == 0);
static_assert(offsetof(OptixModuleCompileOptions, optLevel) == 4);
static_assert(offsetof(OptixModuleCompileOptions, debugLevel) == 8);
// Three 4-byte fields end at 12, and padding moves the pointer to 16.
static_assert(offsetof(OptixModuleCompileOptions, boundValues) == 16);
static_assert(offsetof(OptixModuleCompileOptions, numBoundValues) == 24);
static_assert(offsetof(OptixModuleCompileOptions, numPayloadTypes) == 28);
// Both counts, at 24 and 28, stand together ahead of this pointer, so no padding is needed here.
static_assert(offsetof(OptixModuleCompileOptions, payloadTypes) == 32);
static_assert(offsetof(OptixModuleCompileOptions, baseModule) == 40);
static_assert(offsetof(OptixProgramGroupSingleModule, module) == 0);
static_assert(offsetof(OptixProgramGroupSingleModule, entryFunctionName) == 8);
// Three pairs of module and entry name, 16 bytes each, in the order closest hit, any hit,
// intersection. Swapping two pairs would still compile, because the types are equal, and would
// bind programs to the wrong stage.
static_assert(offsetof(OptixProgramGroupHitgroup, moduleCH) == 0);
static_assert(offsetof(OptixProgramGroupHitgroup, entryFunctionNameCH) == 8);
static_assert(offsetof(OptixProgramGroupHitgroup, moduleAH) == 16);
static_assert(offsetof(OptixProgramGroupHitgroup, entryFunctionNameAH) == 24);
static_assert(offsetof(OptixProgramGroupHitgroup, moduleIS) == 32);
static_assert(offsetof(OptixProgramGroupHitgroup, entryFunctionNameIS) == 40);
// The direct callable pair comes first and the continuation callable pair second, with the same
// 16-byte step as in the hit group.
static_assert(offsetof(OptixProgramGroupCallables, moduleDC) == 0);
static_assert(offsetof(OptixProgramGroupCallables, entryFunctionNameDC) == 8);
static_assert(offsetof(OptixProgramGroupCallables, moduleCC) == 16);
static_assert(offsetof(OptixProgramGroupCallables, entryFunctionNameCC) == 24);
static_assert(offsetof(OptixProgramGroupDesc, kind) == 0);
static_assert(offsetof(OptixProgramGroupDesc, flags) == 4);
// The five program descriptions overlap at byte 8 as members of a union, and kind selects the one
// in use. Writing a second member would overwrite the first.
static_assert(offsetof(OptixProgramGroupDesc, hitgroup) == 8);
static_assert(offsetof(OptixProgramGroupDesc, raygen) == 8);
static_assert(offsetof(OptixProgramGroupDesc, miss) == 8);
static_assert(offsetof(OptixProgramGroupDesc, exception) == 8);
static_assert(offsetof(OptixProgramGroupDesc, callables) == 8);
static_assert(offsetof(OptixProgramGroupOptions, payloadType) == 0);
static_assert(offsetof(OptixPipelineCompileOptions, usesMotionBlur) == 0);
static_assert(offsetof(OptixPipelineCompileOptions, traversableGraphFlags) == 4);
static_assert(offsetof(OptixPipelineCompileOptions, numPayloadValues) == 8);
static_assert(offsetof(OptixPipelineCompileOptions, numAttributeValues) == 12);
static_assert(offsetof(OptixPipelineCompileOptions, exceptionFlags) == 16);
// Five 4-byte fields end at 20, so 4 bytes of padding come before the name pointer.
static_assert(offsetof(OptixPipelineCompileOptions, pipelineLaunchParamsVariableName) == 24);
static_assert(offsetof(OptixPipelineCompileOptions, pipelineLaunchParamsSizeInBytes) == 32);
// The launch parameter size before it takes 8 bytes, from 32 to 39; a 4-byte size would move this
// field and the two after it.
static_assert(offsetof(OptixPipelineCompileOptions, usesPrimitiveTypeFlags) == 40);
static_assert(offsetof(OptixPipelineCompileOptions, allowOpacityMicromaps) == 44);
static_assert(offsetof(OptixPipelineCompileOptions, allowClusteredGeometry) == 48);
// The link options are five 4-byte depths in a row, so a swapped pair would not change the size
// and shows up only in these offsets.
static_assert(offsetof(OptixPipelineLinkOptions, maxTraceDepth) == 0);
static_assert(offsetof(OptixPipelineLinkOptions, maxContinuationCallableDepth) == 4);
static_assert(offsetof(OptixPipelineLinkOptions, maxDirectCallableDepthFromState) == 8);
static_assert(offsetof(OptixPipelineLinkOptions, maxDirectCallableDepthFromTraversal) == 12);
static_assert(offsetof(OptixPipelineLinkOptions, maxTraversableGraphDepth) == 16);
// The ray generation and exception entries are single record addresses with no stride or count.
static_assert(offsetof(OptixShaderBindingTable, raygenRecord) == 0);
static_assert(offsetof(OptixShaderBindingTable, exceptionRecord) == 8);
// The miss, hit group and callable sections repeat one 16-byte pattern of base address, stride and
// count, starting at 16, 32 and 48.
static_assert(offsetof(OptixShaderBindingTable, missRecordBase) == 16);
static_assert(offsetof(OptixShaderBindingTable, missRecordStrideInBytes) == 24);
static_assert(offsetof(OptixShaderBindingTable, missRecordCount) == 28);
static_assert(offsetof(OptixShaderBindingTable, hitgroupRecordBase) == 32);
static_assert(offsetof(OptixShaderBindingTable, hitgroupRecordStrideInBytes) == 40);
static_assert(offsetof(OptixShaderBindingTable, hitgroupRecordCount) == 44);
static_assert(offsetof(OptixShaderBindingTable, callablesRecordBase) == 48);
static_assert(offsetof(OptixShaderBindingTable, callablesRecordStrideInBytes) == 56);
static_assert(offsetof(OptixShaderBindingTable, callablesRecordCount) == 60);
static_assert(offsetof(OptixStackSizes, cssRG) == 0);
// Six 4-byte sizes precede this one, 6 * 4 = 24. With the first and last offsets fixed, no field
// can be added or dropped between them unnoticed.
static_assert(offsetof(OptixStackSizes, dssDC) == 24);

// The library fills this table by position, not by name. A slot holds one 8-byte function pointer,
// so offset / 8 is its index: optixLaunch at 392 is slot 49. One missing slot would make the later
// names call their neighbours with the wrong arguments.
static_assert(offsetof(OptixFunctionTable, optixGetErrorName) == 0);
static_assert(offsetof(OptixFunctionTable, optixGetErrorString) == 8);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextCreate) == 16);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextDestroy) == 24);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextGetProperty) == 32);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextSetLogCallback) == 40);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextSetCacheEnabled) == 48);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextSetCacheLocation) == 56);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextSetCacheDatabaseSizes) == 64);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextGetCacheEnabled) == 72);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextGetCacheLocation) == 80);
static_assert(offsetof(OptixFunctionTable, optixDeviceContextGetCacheDatabaseSizes) == 88);
static_assert(offsetof(OptixFunctionTable, optixModuleCreate) == 96);
static_assert(offsetof(OptixFunctionTable, optixModuleCreateWithTasks) == 104);
static_assert(offsetof(OptixFunctionTable, optixModuleGetCompilationState) == 112);
static_assert(offsetof(OptixFunctionTable, optixModuleCancelCreation) == 120);
// The offsets jump from 120 to 136 here; the slot at 128 is declared as a reserved placeholder and
// asserted at the end of the list.
static_assert(offsetof(OptixFunctionTable, optixDeviceContextCancelCreations) == 136);
static_assert(offsetof(OptixFunctionTable, optixModuleDestroy) == 144);
static_assert(offsetof(OptixFunctionTable, optixBuiltinISModuleGet) == 152);
static_assert(offsetof(OptixFunctionTable, optixTaskExecute) == 160);
static_assert(offsetof(OptixFunctionTable, optixTaskGetSerializationKey) == 168);
static_assert(offsetof(OptixFunctionTable, optixTaskSerializeOutput) == 176);
static_assert(offsetof(OptixFunctionTable, optixTaskDeserializeOutput) == 184);
static_assert(offsetof(OptixFunctionTable, optixProgramGroupCreate) == 192);
static_assert(offsetof(OptixFunctionTable, optixProgramGroupDestroy) == 200);
static_assert(offsetof(OptixFunctionTable, optixProgramGroupGetStackSize) == 208);
static_assert(offsetof(OptixFunctionTable, optixPipelineCreate) == 216);
static_assert(offsetof(OptixFunctionTable, optixPipelineDestroy) == 224);
static_assert(offsetof(OptixFunctionTable, optixPipelineSetStackSizeFromCallDepths) == 232);
static_assert(offsetof(OptixFunctionTable, optixPipelineSetStackSize) == 240);
static_assert(offsetof(OptixFunctionTable, optixPipelineSymbolMemcpyAsync) == 248);
static_assert(offsetof(OptixFunctionTable, optixAccelComputeMemoryUsage) == 256);
static_assert(offsetof(OptixFunctionTable, optixAccelBuild) == 264);
static_assert(offsetof(OptixFunctionTable, optixAccelGetRelocationInfo) == 272);
static_assert(offsetof(OptixFunctionTable, optixCheckRelocationCompatibility) == 280);
static_assert(offsetof(OptixFunctionTable, optixAccelRelocate) == 288);
static_assert(offsetof(OptixFunctionTable, optixAccelCompact) == 296);
static_assert(offsetof(OptixFunctionTable, optixAccelEmitProperty) == 304);
static_assert(offsetof(OptixFunctionTable, optixConvertPointerToTraversableHandle) == 312);
static_assert(offsetof(OptixFunctionTable, optixOpacityMicromapArrayComputeMemoryUsage) == 320);
static_assert(offsetof(OptixFunctionTable, optixOpacityMicromapArrayBuild) == 328);
static_assert(offsetof(OptixFunctionTable, optixOpacityMicromapArrayGetRelocationInfo) == 336);
static_assert(offsetof(OptixFunctionTable, optixOpacityMicromapArrayRelocate) == 344);
// Two more placeholders, at 352 and 360, separate the opacity micromap functions from the cluster
// functions.
static_assert(offsetof(OptixFunctionTable, optixClusterAccelComputeMemoryUsage) == 368);
static_assert(offsetof(OptixFunctionTable, optixClusterAccelBuild) == 376);
static_assert(offsetof(OptixFunctionTable, optixSbtRecordPackHeader) == 384);
static_assert(offsetof(OptixFunctionTable, optixLaunch) == 392);
static_assert(offsetof(OptixFunctionTable, optixCoopVecMatrixConvert) == 400);
static_assert(offsetof(OptixFunctionTable, optixCoopVecMatrixComputeSize) == 408);
static_assert(offsetof(OptixFunctionTable, optixDenoiserCreate) == 416);
static_assert(offsetof(OptixFunctionTable, optixDenoiserDestroy) == 424);
static_assert(offsetof(OptixFunctionTable, optixDenoiserComputeMemoryResources) == 432);
static_assert(offsetof(OptixFunctionTable, optixDenoiserSetup) == 440);
static_assert(offsetof(OptixFunctionTable, optixDenoiserInvoke) == 448);
static_assert(offsetof(OptixFunctionTable, optixDenoiserComputeIntensity) == 456);
static_assert(offsetof(OptixFunctionTable, optixDenoiserComputeAverageColor) == 464);
// Slot 472 / 8 = 59 is the highest one asserted, so the table covers at least 480 bytes.
static_assert(offsetof(OptixFunctionTable, optixDenoiserCreateWithUserModel) == 472);
// The reserved slots have no function to call, but they must stay declared: they hold the distance
// that puts the functions after them at the right index.
static_assert(offsetof(OptixFunctionTable, reserved_module_slot) == 128);
static_assert(offsetof(OptixFunctionTable, reserved_accel_slot_0) == 352);
static_assert(offsetof(OptixFunctionTable, reserved_accel_slot_1) == 360);

namespace {

using namespace vorn::optix;

// The loader tests open our own stand-ins by path; the production loader never takes a path.
struct OpenedLibrary {
    // RTLD_NOW resolves the library's symbols at once, so a broken library fails here and not at a
    // later call. RTLD_LOCAL keeps its symbols out of lookups made by other libraries. On failure
    // the handle is null, which the tests assert against before using it.
    explicit OpenedLibrary(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~OpenedLibrary() {
        // A failed open leaves nothing to close.
        if (handle != nullptr) dlclose(handle);
    }
    // Function pointers taken from the library are valid only while this object lives, so it must
    // outlast the calls made through a table filled from it.
    void* handle;
};

TEST(OptixLoader, NoLibraryIsLibraryNotFound) {
    OptixFunctionTable table{};
    // A null handle stands for a library that could not be opened, and it must come back as an
    // error code rather than reach the symbol lookup.
    EXPECT_EQ(query_function_table(nullptr, table), OPTIX_ERROR_LIBRARY_NOT_FOUND);
}

TEST(OptixLoader, LibraryWithoutQueryIsEntrySymbolNotFound) {
    const OpenedLibrary library(VORN_TEST_LIBRARY_WITHOUT_ENTRY);
    // The library itself has to open, or the next check would repeat the null handle case; dlerror
    // gives the reason if it does not.
    ASSERT_NE(library.handle, nullptr) << dlerror();
    OptixFunctionTable table{};
    EXPECT_EQ(query_function_table(library.handle, table), OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND);
}

TEST(OptixLoader, QueryAsksForAbi118WithoutOptionsAndTheWholeTable) {
    const OpenedLibrary library(VORN_TEST_OPTIX_STAND_IN);
    ASSERT_NE(library.handle, nullptr) << dlerror();
    OptixFunctionTable table{};
    // Fatal on failure, because the lines below call through the table.
    ASSERT_EQ(query_function_table(library.handle, table), OPTIX_SUCCESS);
    ASSERT_NE(table.optixGetErrorName, nullptr);
    // The text is supplied by the opened library, so receiving it shows that the first slot holds
    // that library's function and can be called.
    EXPECT_STREQ(table.optixGetErrorName(OPTIX_ERROR_UNKNOWN), "stand-in error name");
}

TEST(OptixLoader, WithoutADriverTheProcessTableReportsLibraryNotFound) {
    // Runs before both the direct dlopen probe and the loader's own attempt below.
    vorn_test::switch_off_emulated_device("no-optix");
    // The expected error exists only on a machine without the driver's library. If it opens, the
    // probe handle is closed again and the test is skipped instead of failing.
    if (void* driver = dlopen("libnvoptix.so.1", RTLD_NOW | RTLD_LOCAL)) {
        dlclose(driver);
        GTEST_SKIP() << "this machine has the driver's OptiX library";
    }
    EXPECT_EQ(load_function_table(), OPTIX_ERROR_LIBRARY_NOT_FOUND);
    // A failed load must leave the process table empty, so that a null slot can be recognised.
    EXPECT_EQ(function_table().optixGetErrorName, nullptr);
    // These names have to be available while the table is empty, since the errors they describe
    // are the ones that prevent it from being filled.
    EXPECT_STREQ(optix_result_name(OPTIX_ERROR_LIBRARY_NOT_FOUND), "OPTIX_ERROR_LIBRARY_NOT_FOUND");
    EXPECT_STREQ(optix_result_name(OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND), "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND");
}

TEST(OptixWindowsLibraryPath, RegistryStringListsSplitAtNul) {
    // The doubled NUL produces an empty string between the two paths, which must be dropped from
    // the result.
    const wchar_t raw[] = L"C:\\a\\x.dll\0\0D:\\b\\y.dll\0";
    // The length is passed explicitly because a view built from the bare pointer would end at the
    // first NUL. Subtracting 1 removes the terminator added by the compiler but keeps the written
    // one.
    EXPECT_EQ(split_registry_strings(std::wstring_view(raw, std::size(raw) - 1)),
              (std::vector<std::wstring>{L"C:\\a\\x.dll", L"D:\\b\\y.dll"}));
    EXPECT_TRUE(split_registry_strings(std::wstring_view()).empty());
}

TEST(OptixWindowsLibraryPath, OnlyAbsolutePathsCount) {
    // Accepted forms are a drive letter in either case followed by a colon and backslash, a
    // network share, and the extended prefix with two backslashes and a question mark.
    for (const wchar_t* path : {L"C:\\Windows\\System32", L"c:\\x", L"\\\\server\\share\\x", L"\\\\?\\C:\\x"})
        EXPECT_TRUE(is_absolute_windows_path(path)) << path;
    // Rejected are the empty string, a bare file name, a path relative to a drive's current
    // directory, one without a drive, one relative to the parent, forward slashes, a digit as
    // drive and a third leading backslash.
    for (const wchar_t* path : {L"", L"nvoglv64.dll", L"C:nvoglv64.dll", L"\\drivers\\x.dll", L"..\\x.dll",
                                L"C:/Windows/x.dll", L"1:\\x", L"\\\\\\x"})
        EXPECT_FALSE(is_absolute_windows_path(path)) << path;
}

TEST(OptixWindowsLibraryPath, LibraryBesideEachAbsoluteDriverEntry) {
    // Three entries in the form of a registry string list; the middle one is a bare file name.
    const wchar_t value[] =
        L"C:\\Windows\\System32\\DriverStore\\FileRepository\\nv_dispi.inf_amd64\\nvoglv64.dll\0"
        L"nvoglv64.dll\0\\\\?\\D:\\drv\\nvoglv64.dll\0";
    // The file name of an absolute entry is replaced by nvoptix.dll and its directory kept, in the
    // order of the list. The bare name yields no candidate, so three entries give two paths.
    EXPECT_EQ(optix_library_candidates(std::wstring_view(value, std::size(value) - 1)),
              (std::vector<std::wstring>{
                  L"C:\\Windows\\System32\\DriverStore\\FileRepository\\nv_dispi.inf_amd64\\nvoptix.dll",
                  L"\\\\?\\D:\\drv\\nvoptix.dll"}));
    // When no entry is absolute the list is empty; there is no fallback to a bare library name,
    // which would leave the choice of directory to the system's search order.
    EXPECT_TRUE(optix_library_candidates(L"nvoglv64.dll").empty());
}

TEST(OptixWindowsLibraryPath, SystemDirectoryMustBeAbsolute) {
    EXPECT_EQ(optix_library_in_directory(L"C:\\Windows\\system32"), L"C:\\Windows\\system32\\nvoptix.dll");
    // A directory that already ends in a backslash gets no second one.
    EXPECT_EQ(optix_library_in_directory(L"C:\\"), L"C:\\nvoptix.dll");
    // A relative directory gives no value at all, because it would be resolved against the current
    // directory of the process.
    EXPECT_FALSE(optix_library_in_directory(L"system32").has_value());
    EXPECT_FALSE(optix_library_in_directory(L"").has_value());
}

#ifdef VORN_TEST_PROBE_PTX
// The device header compiled to PTX by the project's PTX rule: each function became its intrinsic call,
// and the trace passes all 32 payload registers.
TEST(OptixDeviceApi, EveryDeviceFunctionReachesItsIntrinsic) {
    std::ifstream file(VORN_TEST_PROBE_PTX);
    // Stops here if the file cannot be opened; otherwise the searches below would run on an empty
    // text and report one missing intrinsic after another.
    ASSERT_TRUE(file) << VORN_TEST_PROBE_PTX;
    std::stringstream text;
    text << file.rdbuf();
    const std::string ptx = text.str();
    // The target directive names the lowest GPU architecture the PTX is meant for, so a change of
    // the build rule's architecture shows up here.
    EXPECT_NE(ptx.find(".target sm_75"), std::string::npos);
    // A plain substring search: it shows that the name occurs in the text, not how often or with
    // which operands. The name is printed on failure to tell which device function lost its call.
    for (const char* intrinsic :
         {"_optix_trace_typed_32", "_optix_get_payload", "_optix_set_payload", "_optix_get_launch_index_x",
          "_optix_get_launch_dimension_y", "_optix_get_world_ray_origin_x", "_optix_get_world_ray_direction_y",
          "_optix_get_object_ray_origin_z", "_optix_get_object_ray_direction_x", "_optix_get_ray_tmin",
          "_optix_get_ray_tmax", "_optix_get_ray_flags", "_optix_get_triangle_barycentrics",
          "_optix_read_primitive_idx", "_optix_read_instance_id", "_optix_read_instance_idx", "_optix_get_hit_kind",
          "_optix_get_backface_from_hit_kind", "_optix_get_sbt_data_ptr_64", "_optix_terminate_ray",
          "_optix_ignore_intersection", "_optix_get_transform_list_size", "_optix_get_transform_list_handle",
          "_optix_get_transform_type_from_handle", "_optix_get_instance_transform_from_handle"})
        EXPECT_NE(ptx.find(intrinsic), std::string::npos) << intrinsic;
    const std::size_t trace = ptx.find("_optix_trace_typed_32");
    ASSERT_NE(trace, std::string::npos);
    // In PTX a call lists its output registers in parentheses before the callee and its inputs
    // after it. Searching backwards from the name therefore finds the start of this call's
    // outputs.
    const std::size_t open = ptx.rfind("call (", trace);
    const std::string outputs = ptx.substr(open, trace - open);
    // Register names begin with a percent sign, so counting the signs counts the outputs. The
    // inputs lie behind the callee name and are not part of the substring.
    EXPECT_EQ(std::count(outputs.begin(), outputs.end(), '%'), 32);
}
#endif

}  // namespace
