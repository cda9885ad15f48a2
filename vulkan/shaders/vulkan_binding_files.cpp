// The generated binding files of the Vulkan backend's programs: the structure's binding in every program
// that traces rays (VORN_STRUCTURE_BINDING, from kStructureBinding), the backward-optical programs'
// (VORN_BACKWARD_<NAME>_BINDING), the flux program's and each workflow program's
// (VORN_<PROGRAM>_BINDING_<Block>), after the structure for a program that traces rays.
#include <string_view>

#include "vulkan/backward_optical_bindings.h"
#include "vulkan/energy_balance_bindings.h"
#include "vulkan/energy_balance_process_bindings.h"
#include "vulkan/forward_flux_bindings.h"
#include "vulkan/microwave_wavefront_bindings.h"
#include "vulkan/photosynthesis_process_bindings.h"
#include "vulkan/physiology_bindings.h"
#include "vulkan/pipelines.h"
#include "vulkan/shaders/glsl_binding_files.h"
#include "vulkan/sif_process_bindings.h"
#include "vulkan/sif_source_assembly_bindings.h"
#include "vulkan/turbid_leaf_rrt_bindings.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"
#include "vulkan/vulkan_lidar_bindings.h"

namespace vorn::vulkan {
namespace {

constexpr std::string_view kStructure[] = {"structure"};
constexpr int kTraced = static_cast<int>(kStructureBinding) + 1;

const RegisterGlslBindingFiles rows{
    {"structure_binding.glsl", "vulkan/pipelines.h", kStructure, "VORN_", static_cast<int>(kStructureBinding),
     "_BINDING", true},
    {"backward_optical_bindings.glsl", "vulkan/backward_optical_bindings.h", kBackwardBindings, "VORN_BACKWARD_",
     kTraced, "_BINDING", true},
    {"forward_flux_bindings.glsl", "vulkan/forward_flux_bindings.h", kForwardFluxBindings, "VORN_FLUX_BINDING_",
     kTraced},
    {"physiology_bindings.glsl", "vulkan/physiology_bindings.h", kPhysiologyBindings, "VORN_PHYSIOLOGY_BINDING_"},
    {"photosynthesis_process_bindings.glsl", "vulkan/photosynthesis_process_bindings.h",
     kPhotosynthesisProcessBindings, "VORN_PHOTOSYNTHESIS_PROCESS_BINDING_"},
    {"energy_balance_process_bindings.glsl", "vulkan/energy_balance_process_bindings.h",
     kEnergyBalanceProcessBindings, "VORN_ENERGY_BALANCE_PROCESS_BINDING_"},
    {"energy_balance_bindings.glsl", "vulkan/energy_balance_bindings.h", kEnergyBalanceBindings,
     "VORN_ENERGY_BALANCE_BINDING_", kTraced},
    {"sif_process_bindings.glsl", "vulkan/sif_process_bindings.h", kSifProcessBindings, "VORN_SIF_PROCESS_BINDING_"},
    {"turbid_leaf_rrt_bindings.glsl", "vulkan/turbid_leaf_rrt_bindings.h", kTurbidLeafRrtBindings,
     "VORN_TURBID_LEAF_RRT_BINDING_", kTraced},
    {"sif_source_assembly_bindings.glsl", "vulkan/sif_source_assembly_bindings.h", kSifSourceAssemblyBindings,
     "VORN_SIF_SOURCE_ASSEMBLY_BINDING_"},
    {"microwave_wavefront_bindings.glsl", "vulkan/microwave_wavefront_bindings.h", kMicrowaveWavefrontBindings,
     "VORN_MICROWAVE_WAVEFRONT_BINDING_", kTraced},
    {"lidar_bindings.glsl", "vulkan/vulkan_lidar_bindings.h", kLidarBindings, "VORN_LIDAR_BINDING_", kTraced},
    // the resident radiation assembly's program, whose list the Vulkan unpack pass binds too
    {"turbid_radiation_assemble_bindings.glsl", "vulkan/turbid_radiation_assemble_bindings.h",
     kTurbidRadiationAssembleBindings, "VORN_TURBID_RADIATION_BINDING_"},
};

}  // namespace
}  // namespace vorn::vulkan
