"""The CUDA kernels built into the module: every kernel unit's fat binary carries an sm_75 cubin whose
function symbols are exactly its kernels, each in the unnamed namespace of its unit's namespace."""
import pathlib
import re

import vorn_gpu

from optix_fixtures import cubin_functions, cuda_build_only, fat_binaries, nested_name

MODULE = pathlib.Path(vorn_gpu.__file__).resolve()

# unit: (namespace, kernels)
UNITS = {
    "sif_source_assembly": (["vorn"], {"accumulate_sif_source", "finalize_sif_spatial", "finalize_sif_orientation",
                                       "finalize_sif_joint"}),
    "sif_process": (["vorn"], {"finalize_sif_process_kernel"}),
    "physiology": (["vorn"], {"solve_fixed_energy_kernel", "execute_photosynthesis_process_static_kernel",
                              "solve_physiology_kernel"}),
    "turbid_state": (["vorn", "backend"], {"reduce_turbid_state", "assemble_turbid_radiation_samples",
                                           "reduce_turbid_radiation", "unpack_turbid_radiation_samples"}),
    "turbid_field": (["vorn", "backend"], {"field_keys", "reduce_field_bins", "rollup_field_bins",
                                           "reduce_observation_spectra", "rollup_observation_spectra",
                                           "lookup_field"}),
    "turbid_physiology": (["vorn", "backend"], {"assemble_turbid_static_physiology"}),
    "turbid_energy_balance": (["vorn", "backend"], {"reduce_energy_source", "combine_turbid_longwave",
                                                    "solve_energy_balance_samples", "reduce_energy_status"}),
    "joint_thermo_physiology": (["vorn", "optix"], {"publish_sources", "solve_elements"}),
    "lidar_postprocess": (["vorn"], {"find_active_ranges", "convolve_active_waveform", "extract_peak_slots"}),
}


def unit_kernels():
    """{unit file stem: (namespace, {kernel names})} of the module's cubins, from their function symbols."""
    units = {}
    for entries in fat_binaries(MODULE):
        for kind, _sm, payload in entries:
            if kind != "cubin":
                continue
            for symbol in cubin_functions(payload):
                *namespace, kernel = nested_name(symbol)
                anonymous = [part for part in namespace if part.startswith("_GLOBAL__N")]
                if not anonymous:
                    continue
                unit = re.search(r"_\d+_([A-Za-z]\w*)_cu_", anonymous[0]).group(1)  # the hash before may be all digits
                named = [part for part in namespace if not part.startswith("_GLOBAL__N")]
                units.setdefault(unit, (named, set()))[1].add(kernel)
    return units


@cuda_build_only
def test_every_kernel_unit_registers_its_kernels():
    found = unit_kernels()
    assert set(found) >= set(UNITS), sorted(found)
    for unit, (namespace, kernels) in UNITS.items():
        assert found[unit] == (namespace, kernels), unit

