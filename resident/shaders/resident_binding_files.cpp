// The generated binding files of the resident programs (VORN_<PROGRAM>_BINDING_<Block> from 0: no resident
// program traces rays), rows of the GLSL generator's table.
#include "resident/joint_thermo_physiology_bindings.h"
#include "resident/turbid_energy_balance_assemble_bindings.h"
#include "resident/turbid_field_assemble_bindings.h"
#include "resident/turbid_field_lookup_bindings.h"
#include "resident/turbid_observation_source_bindings.h"
#include "resident/turbid_physiology_assemble_bindings.h"
#include "resident/turbid_sampling_bindings.h"
#include "resident/turbid_state_kernel_bindings.h"
#include "vulkan/shaders/glsl_binding_files.h"

namespace vorn::vulkan {
namespace {

// Each row gives the name of a generated file, the header that declares its list, the list itself
// and the prefix of its defines. A block's position in the list is its binding number, so
// reordering a list renumbers the program. The object sits at namespace scope and nothing here
// calls it: its constructor takes the rows during static initialization, and they exist only if
// this object file is linked in. The same headers, lists and prefixes appear in
// resident_binding_glsl.cpp, so change a row in both places, or the two would define different
// names for one program.
const RegisterGlslBindingFiles rows{
    {"joint_thermo_physiology_bindings.glsl", "resident/joint_thermo_physiology_bindings.h",
     kJointThermoPhysiologyBindings, "VORN_JOINT_BINDING_"},
    {"turbid_energy_balance_assemble_bindings.glsl", "resident/turbid_energy_balance_assemble_bindings.h",
     kTurbidEnergyBalanceAssembleBindings, "VORN_TURBID_ENERGY_BINDING_"},
    {"turbid_field_assemble_bindings.glsl", "resident/turbid_field_assemble_bindings.h",
     kTurbidFieldAssembleBindings, "VORN_TURBID_FIELD_BINDING_"},
    {"turbid_field_lookup_bindings.glsl", "resident/turbid_field_lookup_bindings.h", kTurbidFieldLookupBindings,
     "VORN_TURBID_LOOKUP_BINDING_"},
    {"turbid_observation_source_bindings.glsl", "resident/turbid_observation_source_bindings.h",
     kTurbidObservationSourceBindings, "VORN_TURBID_SOURCE_BINDING_"},
    {"turbid_physiology_assemble_bindings.glsl", "resident/turbid_physiology_assemble_bindings.h",
     kTurbidPhysiologyAssembleBindings, "VORN_TURBID_PHYSIOLOGY_BINDING_"},
    {"turbid_sampling_bindings.glsl", "resident/turbid_sampling_bindings.h", kTurbidSamplingBindings,
     "VORN_TURBID_SAMPLING_BINDING_"},
    {"turbid_state_kernel_bindings.glsl", "resident/turbid_state_kernel_bindings.h", kTurbidStateBindings,
     "VORN_TURBID_STATE_BINDING_"},
};

}  // namespace
}  // namespace vorn::vulkan
