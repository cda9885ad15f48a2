#pragma once
// The OptiX backend's launcher: the modules compiled from the PTX device programs of one directory,
// their program groups and pipelines, the shader-binding tables, the per-path scratch buffers, the one
// device copy of the launch record and the device buffers of every workflow. Every pipeline family is
// made on the first use of one of its workflows and lives as long as the simulator; one simulator runs
// one workflow at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "module/busy_mark.h"
#include "module/optical_results.h"
#include "module/owner_process.h"
#include "module/progress.h"
#include "optix/device_memory.h"
#include "optix/launch_records.h"
#include "optix/optix_api/optix_types.h"
#include "optix/sbt_records.h"
#include "optix/workflow_requests.h"

namespace vorn {

class OptiXContext;
class SceneManager;
struct SimulatorLidarRequest;
struct SimulatorMicrowaveRequest;
struct MicrowaveMaterial;

namespace optix {

struct ElementMultibandPlan;
struct LidarPlan;
struct MicrowaveImagePlan;
struct LidarDeviceBuffers;

// Owners of one OptiX object each; null handles are skipped when destroyed.
class ModuleHandle {
public:
    ModuleHandle() = default;
    ~ModuleHandle() { reset(); }
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;
    void adopt(OptixModule module) {
        reset();
        handle_ = module;
    }
    void reset() noexcept;
    OptixModule get() const { return handle_; }

private:
    OptixModule handle_ = nullptr;
};

class ProgramGroupHandle {
public:
    ProgramGroupHandle() = default;
    ~ProgramGroupHandle() { reset(); }
    ProgramGroupHandle(const ProgramGroupHandle&) = delete;
    ProgramGroupHandle& operator=(const ProgramGroupHandle&) = delete;
    void adopt(OptixProgramGroup group) {
        reset();
        handle_ = group;
    }
    void reset() noexcept;
    OptixProgramGroup get() const { return handle_; }

private:
    OptixProgramGroup handle_ = nullptr;
};

class PipelineHandle {
public:
    PipelineHandle() = default;
    ~PipelineHandle() { reset(); }
    PipelineHandle(const PipelineHandle&) = delete;
    PipelineHandle& operator=(const PipelineHandle&) = delete;
    void adopt(OptixPipeline pipeline) {
        reset();
        handle_ = pipeline;
    }
    void reset() noexcept;
    OptixPipeline get() const { return handle_; }
    // Gives up ownership.
    OptixPipeline release() noexcept {
        const OptixPipeline pipeline = handle_;
        handle_ = nullptr;
        return pipeline;
    }

private:
    OptixPipeline handle_ = nullptr;
};

// Runs `create`, which makes one pipeline family into `parts` (its pipeline, program groups and modules, in
// the order they are destroyed); when it throws, what it made of them is destroyed before the error goes
// on, so that a failed family holds nothing on the device and the next call makes it whole again.
template <typename Create, typename... Parts>
void create_or_release(Create&& create, Parts&... parts) {
    try {
        create();
    } catch (...) {
        (parts.reset(), ...);
        throw;
    }
}

// The Turbid leaf workflow's buffers, kept between runs.
struct TurbidLeafBuffers {
    DeviceMemory positions, normals, medium_ids, instance_ids, active_offsets, sunlit_probability;
    DeviceMemory active_medium_ids, active_instance_ids;
    DeviceMemory sun, sky;
    DeviceMemory top, bottom, direct_top, direct_bottom;
    DeviceMemory medium_reflectance, medium_back_reflectance, medium_transmittance;
    DeviceMemory instance_lw_radiance, instance_emissivity;
    // element capacities of the five grow-only groups
    std::uint64_t samples = 0, active = 0, bands = 0, sample_bands = 0, media_bands = 0;
};

// The forward workflow's tallies and their inputs, kept between calls.
struct ForwardTallies {
    DeviceMemory grid, grid_direct, grid_diffuse, layer_heights, leaf_sums, leaf_offsets, terrain_sums;
};

}  // namespace optix

// Where the members not defined inline here live, by group (all in optix/):
//   simulator.cpp              construction, init, the main, energy-balance and Turbid leaf pipelines,
//                              modules, program groups, records, path buffers, launches and release
//   simulate_backward.cpp      simulate
//   simulate_photons.cpp       simulate_forward, simulate_flux and their photon launches
//   optix_energy_balance.cpp   run_energy_balance(_to_host), run_energy_balance_multiband and its inputs
//   optix_turbid_leaf_rrt.cpp  run_turbid_leaf_rrt(_to_host)
//   simulate_lidar.cpp         simulate_lidar and the LiDAR pipeline and buffers
//   simulate_microwave.cpp     simulate_microwave, simulate_active_microwave, their pipelines and records
class Simulator {
public:
    // Keeps a pointer to `context` (which must outlive the simulator; the Python object keeps it alive)
    // and the directory of the PTX files exactly as given. Touches neither the device nor any file.
    Simulator(OptiXContext& context, std::string ptx_path);
    ~Simulator() { release(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Builds the main pipeline once; every workflow does the same first, so calling it is optional.
    void init();
    bool initialized() const { return initialized_; }
    const std::string& ptx_path() const { return ptx_path_; }
    OptiXContext& context() const { return *context_; }
    // Held by every Python workflow that runs on the simulator (module/python/busy_calls.h): its buffers,
    // pipelines and launch record serve one workflow at a time.
    const BusyMark& busy_mark() const { return busy_mark_; }
    // The context's: the simulator is usable where its context is.
    const OwnerProcess& owner_process() const;

    // --- workflows ---------------------------------------------------------------------------------------
    // The sensor image by backward path tracing, in launches of at most 16 samples and 4,194,304 paths.
    OpticalBackwardResult simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                   ProgressCallback progress, const OpticalOutputSelection& outputs);
    // Forward photons from sun and sky: fPAR grid and, as asked, per-leaf, terrain, BRF, albedo, escape
    // and incident tallies.
    ForwardRadiationResult simulate_forward(SceneManager& scene, const SimulatorForwardRequest& request);
    // Forward photons tallied as downwelling and upwelling flux on a horizontal grid (the split ones only
    // with decompose); the absorption tallies stay empty.
    FluxResult simulate_flux(SceneManager& scene, const SimulatorFluxRequest& request);
    // Element reverse ray tracing of one band; the result points into simulator buffers that the next
    // single-band call overwrites.
    EbRrtDeviceResult run_energy_balance(SceneManager& scene, const EbRrtRequest& request);
    void run_energy_balance_to_host(SceneManager& scene, const EbRrtRequest& request, std::vector<float>& top,
                                    std::vector<float>& bottom);
    // Element reverse ray tracing of many bands ([band][primitive] results), in launches of at most 64.
    void run_energy_balance_multiband(SceneManager& scene, const EbRrtMultibandRequest& request,
                                      std::vector<float>& top, std::vector<float>& bottom,
                                      std::vector<float>& sunlit_fraction);
    // Irradiance of virtual leaves inside optical turbid media ([band][sample] results); the result
    // points into simulator buffers that the next call of this workflow overwrites.
    TurbidLeafRrtDeviceResult run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRrtRequest& request);
    void run_turbid_leaf_rrt_to_host(SceneManager& scene, const TurbidLeafRrtRequest& request,
                                     std::vector<float>& top, std::vector<float>& bottom,
                                     std::vector<float>& direct_top, std::vector<float>& direct_bottom,
                                     std::vector<float>& sunlit_probability);
    // LiDAR pulses as beams of sample rays: range waveforms and their returns, or the first hits
    // (direct mode). The main pipeline gains the LiDAR program on the first run and keeps it.
    LidarResult simulate_lidar(SceneManager& scene, const SimulatorLidarRequest& request);
    // Passive microwave image: brightness temperatures (K), n_channels per pixel, pixel-major.
    std::vector<float> simulate_microwave(SceneManager& scene, const SimulatorMicrowaveRequest& request);
    // Active microwave image: linear backscatter coefficients, n_channels per pixel, pixel-major.
    std::vector<float> simulate_active_microwave(SceneManager& scene, const SimulatorMicrowaveRequest& request);

    // --- what the workflows share ---------------------------------------------------------------------------
    // The text of <ptx_path>/<name>.ptx.
    std::string read_ptx(const char* name) const;
    // The pipeline compile options of every module and pipeline whose programs read a launch record of
    // `launch_record_bytes` bytes as the launch variable "params" (optix::LaunchParams for the main,
    // energy-balance, Turbid leaf and LiDAR programs, MicrowaveLaunchParams for the microwave ones): OptiX
    // checks the stated size against the variable each module declares.
    OptixPipelineCompileOptions pipeline_options(std::size_t launch_record_bytes) const;
    // A module compiled from PTX text with the compile options of its launch record; a failed compile
    // writes "[Module <name>] <log>" to standard error and throws "Module create failed: <name>".
    OptixModule create_module(const std::string& ptx, const char* name, std::size_t launch_record_bytes);
    void create_main_pipeline();
    void create_eb_pipeline();
    void create_eb_multiband_pipeline();
    void create_turbid_leaf_pipeline();
    void create_microwave_pipeline();
    void create_active_microwave_pipeline();
    // Record buffers rebuilt from the scene's meshes; each workflow runs its family's builder.
    void build_main_sbt(SceneManager& scene);
    void build_eb_sbt(SceneManager& scene);
    void build_microwave_sbt(SceneManager& scene);
    // The active raygen record over the microwave SBT's miss and hit-group records.
    void build_active_microwave_sbt(SceneManager& scene);
    // Buffers whose size a workflow asks for are reallocated only when it differs from their current
    // size (DeviceMemory::ensure); grow-only ones keep their capacity.
    // Sizes the per-path scratch for `paths` paths of `bands` bands (tp: tp_value_bytes per band) and makes
    // "params" once.
    void ensure_path_buffers(std::int32_t paths, std::int32_t bands, std::size_t tp_value_bytes = sizeof(float));
    // Frees every device buffer, then pipelines, program groups and modules in that order.
    void release() noexcept;

    // Uploads the record into "params" and launches `pipeline` on the context's stream; a grid beyond the
    // device limit throws std::overflow_error before anything is uploaded.
    void launch(OptixPipeline pipeline, const OptixShaderBindingTable& sbt, const optix::LaunchParams& params,
                unsigned int width, unsigned int height, unsigned int depth, const char* upload_label,
                const char* launch_label);
    // The (width, height, depth) grid in as many launches as the device limit asks for, each with the
    // record's element_offset and ray_offset set to the first x and z it covers. With a `batch_report`,
    // launches of about 2^16 rays (`rays_per_index` each) that each end with the device synchronised and
    // batch_report(x done, width, milliseconds): the run's Ctrl-C check, whose exception ends the run.
    void launch_in_chunks(OptixPipeline pipeline, const OptixShaderBindingTable& sbt, optix::LaunchParams& params,
                          std::uint64_t width, std::uint64_t height, std::uint64_t depth, const char* upload_label,
                          const char* launch_label, const ProgressCallback& batch_report = {},
                          std::uint64_t rays_per_index = 1);

private:
    void ensure_main_pipeline();
    // The path scratch and photon-run fields of the record of a forward or flux run of `bands` bands.
    void set_photon_params(optix::LaunchParams& params, std::int64_t num_photons, std::int32_t bands);
    // The multiband workflow's inputs on the device, its results cleared, and its launch record's fields.
    void upload_multiband_inputs(const EbRrtMultibandRequest& request, const optix::ElementMultibandPlan& plan);
    void set_multiband_params(optix::LaunchParams& params, const EbRrtMultibandRequest& request,
                              const optix::ElementMultibandPlan& plan) const;
    // The launches of `num_photons` photons on the main pipeline, the progress reported after each;
    // returns their number.
    std::int32_t launch_photons(const OptixShaderBindingTable& sbt, optix::LaunchParams& params,
                                std::int64_t num_photons, const ProgressCallback& progress, std::int64_t start,
                                const char* what);
    OptixProgramGroup create_group(OptixProgramGroupKind kind, OptixModule module, const char* entry,
                                   const char* label);
    // A pipeline of `groups`, whose modules were compiled for a launch record of `launch_record_bytes`,
    // with stacks sized from the groups' own stack sizes; destroyed again when sizing its stacks fails.
    OptixPipeline create_pipeline(const std::vector<OptixProgramGroup>& groups, unsigned int max_trace_depth,
                                  const char* label, const char* stack_label, std::size_t launch_record_bytes);
    optix::SbtHeader pack_header(OptixProgramGroup group) const;
    // A raygen record for `group` in `buffer`, which is allocated and uploaded anew.
    CUdeviceptr upload_raygen_record(optix::DeviceMemory& buffer, OptixProgramGroup group,
                                     const char* allocation_label, const char* upload_label);

    OptiXContext* context_;
    std::string ptx_path_;
    BusyMark busy_mark_{"Simulator"};
    bool initialized_ = false;

    // main pipeline
    optix::ModuleHandle module_raygen_backward_;
    optix::ModuleHandle module_closesthit_;
    optix::ModuleHandle module_miss_;
    optix::ModuleHandle module_raygen_forward_;
    optix::ModuleHandle module_raygen_flux_;
    optix::ProgramGroupHandle pg_backward_;
    optix::ProgramGroupHandle pg_backward_turbid_;
    optix::ProgramGroupHandle pg_forward_;
    optix::ProgramGroupHandle pg_forward_turbid_;
    optix::ProgramGroupHandle pg_flux_;
    optix::ProgramGroupHandle pg_miss_radiance_;
    optix::ProgramGroupHandle pg_miss_shadow_;
    optix::ProgramGroupHandle pg_hit_radiance_;
    optix::ProgramGroupHandle pg_hit_shadow_;
    optix::PipelineHandle pipeline_main_;
    OptixShaderBindingTable sbt_main_{};
    OptixShaderBindingTable sbt_turbid_{};
    optix::DeviceMemory sbt_rg_;
    optix::DeviceMemory sbt_rg_turbid_;
    optix::DeviceMemory sbt_miss_;
    optix::DeviceMemory sbt_hg_;

    // forward and flux
    OptixShaderBindingTable sbt_forward_{};
    optix::DeviceMemory sbt_rg_forward_;
    OptixShaderBindingTable sbt_flux_{};
    optix::DeviceMemory sbt_rg_flux_;
    std::array<optix::DeviceMemory, kForwardTallyRowCount> flux_rows_;  // by ForwardTallyRow

    // energy balance: single band, multiband and Turbid leaf samples share the EB module, miss and hit
    // groups and hit-group records
    optix::ModuleHandle module_raygen_eb_rrt_;
    optix::ProgramGroupHandle pg_raygen_eb_;
    optix::ProgramGroupHandle pg_miss_eb_;
    optix::ProgramGroupHandle pg_hit_eb_;
    optix::PipelineHandle pipeline_eb_;
    OptixShaderBindingTable sbt_eb_{};
    optix::DeviceMemory sbt_rg_eb_;
    optix::DeviceMemory sbt_miss_eb_;
    optix::DeviceMemory sbt_hg_eb_;
    optix::DeviceMemory eb_top_;
    optix::DeviceMemory eb_bottom_;
    optix::DeviceMemory eb_sw_albedos_;
    bool eb_created_ = false;

    optix::ProgramGroupHandle pg_raygen_eb_mb_;
    optix::PipelineHandle pipeline_eb_mb_;
    OptixShaderBindingTable sbt_eb_mb_{};
    optix::DeviceMemory sbt_rg_eb_mb_;
    optix::DeviceMemory mb_top_;
    optix::DeviceMemory mb_bottom_;
    optix::DeviceMemory mb_sunlit_;
    optix::DeviceMemory mb_sun_;
    optix::DeviceMemory mb_sky_;
    optix::DeviceMemory mb_directional_sky_;  // shared with the Turbid leaf workflow
    optix::DeviceMemory mb_sw_albedos_;
    optix::DeviceMemory mb_sw_reflectance_;
    optix::DeviceMemory mb_sw_back_reflectance_;
    optix::DeviceMemory mb_sw_transmittance_;
    bool eb_mb_created_ = false;

    optix::ProgramGroupHandle pg_raygen_tvl_;
    optix::PipelineHandle pipeline_tvl_;
    OptixShaderBindingTable sbt_tvl_{};
    optix::DeviceMemory sbt_rg_tvl_;
    optix::TurbidLeafBuffers tvl_;
    bool tvl_created_ = false;

    optix::ForwardTallies forward_;

    // shared launch buffers
    optix::DeviceMemory film_;
    optix::DeviceMemory hits_;
    optix::DeviceMemory rngs_;
    optix::DeviceMemory tp_;
    optix::DeviceMemory rad_;
    optix::DeviceMemory params_;
    std::int32_t path_count_ = 0;
    std::int32_t path_bands_ = 0;
    std::size_t path_tp_value_bytes_ = 0;
    std::int64_t film_pixels_ = 0;
    std::int32_t film_bands_ = 0;

    // LiDAR: grow-only buffers with their byte capacities, the program and its raygen record
    void create_lidar_pipeline();
    struct LidarBuffer {
        optix::DeviceMemory memory;
        std::uint64_t capacity = 0;
    };
    struct LidarBuffers {
        LidarBuffer origins, directions, beam_xy, beam_weights, raw_waveform, convolved_waveform, kernel,
            active_ranges, return_slots, peak_counts, direct_points, direct_count, rays_before_window;
    } lidar_;
    void grow_lidar_buffer(LidarBuffer& buffer, std::uint64_t bytes, const char* label);
    // The pulses on the device, then the beams and the buffers of the run's mode, grown and cleared.
    void upload_lidar_pulses(const SimulatorLidarRequest& request, const optix::LidarPlan& plan);
    optix::LidarDeviceBuffers prepare_lidar_buffers(const SimulatorLidarRequest& request, const optix::LidarPlan& plan);
    // The traced run's points: the direct hits, or the returns of the post-processed waveforms.
    LidarResult download_lidar_direct_points(const SimulatorLidarRequest& request, const optix::LidarPlan& plan);
    LidarResult lidar_waveform_returns(const SimulatorLidarRequest& request, const optix::LidarPlan& plan,
                                       const optix::LidarDeviceBuffers& buffers);
    optix::ModuleHandle module_raygen_lidar_;
    optix::ProgramGroupHandle pg_lidar_;
    bool lidar_created_ = false;  // the main pipeline links the LiDAR program
    OptixShaderBindingTable sbt_lidar_{};
    optix::DeviceMemory sbt_rg_lidar_;

    // microwave: the passive and active pipelines share the miss and hit groups, the SBT's miss and hit
    // records and every buffer
    std::vector<float> run_microwave(SceneManager& scene, const SimulatorMicrowaveRequest& request, bool active);
    // The path buffers of the plan's pixels (seeded anew when the image or channels change) with the film
    // cleared, and the materials' tables and records, under the labels of the passive or active run.
    void prepare_microwave_paths(const optix::MicrowaveImagePlan& plan, std::int32_t channels, bool active);
    void upload_microwave_materials(const std::vector<MicrowaveMaterial>& materials, bool active);
    optix::ModuleHandle module_raygen_passive_;
    optix::ModuleHandle module_closesthit_mw_;
    optix::ModuleHandle module_miss_mw_;
    optix::ModuleHandle module_raygen_active_;
    optix::ProgramGroupHandle pg_raygen_mw_;
    optix::ProgramGroupHandle pg_miss_mw_;
    optix::ProgramGroupHandle pg_hit_mw_;
    optix::ProgramGroupHandle pg_raygen_mw_active_;
    optix::PipelineHandle pipeline_mw_;
    optix::PipelineHandle pipeline_mw_active_;
    OptixShaderBindingTable sbt_mw_{};
    OptixShaderBindingTable sbt_mw_active_{};
    optix::DeviceMemory sbt_rg_mw_;
    optix::DeviceMemory sbt_miss_mw_;
    optix::DeviceMemory sbt_hg_mw_;
    optix::DeviceMemory sbt_rg_mw_active_;
    optix::DeviceMemory mw_film_;
    optix::DeviceMemory mw_hits_;
    optix::DeviceMemory mw_rngs_;
    optix::DeviceMemory mw_params_;
    optix::DeviceMemory mw_materials_;
    optix::DeviceMemory mw_map_;
    // per material, empty where it has no table
    std::vector<optix::DeviceMemory> mw_mueller_, mw_cosine_, mw_azimuth_, mw_specular_;
    std::int32_t mw_paths_ = 0;
    std::int32_t mw_channels_ = 0;
    std::int32_t mw_material_count_ = 0;
    bool mw_created_ = false;
    bool mw_active_created_ = false;
};

namespace optix {

// The text of <directory>/<name>.ptx, joined as strings without normalisation, checked before any driver
// sees it. A file that cannot be opened (or is not a regular file) throws std::runtime_error "Cannot
// open PTX: <path>"; one above kMaxPtxBytes "PTX file is too large: <path>"; text with a NUL byte "PTX
// file contains a NUL byte: <path>"; any other text than the <name>.ptx this module was built with "PTX
// file differs from the program built with this module: <path>".
inline constexpr std::uint64_t kMaxPtxBytes = 64ull << 20;
std::string read_ptx_file(const std::string& directory, const char* name);

// Grow-only device buffer: reallocated (without copying) to grown_capacity when `required` exceeds it.
void grow_device_buffer(DeviceMemory& buffer, std::uint64_t& capacity, std::uint64_t required, const char* label);

}  // namespace optix

}  // namespace vorn
