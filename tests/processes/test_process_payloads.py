"""The result envelope of every CPU plant-process function: its payload keys, dtypes and identity."""
import numpy as np
import pytest

import vorn_gpu

F, U8, U32 = np.float32, np.uint8, np.uint32

DYNAMIC_KEYS = {
    **dict.fromkeys(["temperature", "an", "gs", "ci", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
                     "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded",
                     "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
                     "net_radiation", "sensible_heat", "latent_heat"], F),
    "active_mask": U8, "element_converged": U8, "iterations": int, "converged": bool,
    "final_max_temperature_change": float,
}
ENERGY_KEYS = {
    **dict.fromkeys(["temperature", "absorbed_shortwave_top", "absorbed_shortwave_bottom", "absorbed_shortwave",
                     "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
                     "net_radiation", "sensible_heat", "latent_heat", "ground_heat"], F),
    "active_mask": U8, "element_converged": U8, "iterations": int, "converged": bool,
    "final_max_temperature_change": float, "history": list,
}
CASES = {
    "solve_physiology_cpu": ("physiology_solver", {"an": F, "gs": F, "ci": F, "phi_f": F, "converged": U8}),
    "execute_photosynthesis_process_static_cpu": (
        "photosynthesis_process_static",
        {**dict.fromkeys(["temperature", "an", "gs", "phi_f", "apar", "temperature_sunlit", "temperature_shaded",
                          "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit", "an_shaded"], F),
         "active_mask": U8, "converged": U8}),
    "execute_photosynthesis_process_dynamic_cpu": ("photosynthesis_process_dynamic", DYNAMIC_KEYS),
    "execute_energy_balance_process_cpu": ("energy_balance_process", ENERGY_KEYS),
    "finalize_sif_process_cpu": ("sif_process_finalization", {"phi_f": F, "absorbed_top": F, "absorbed_bottom": F}),
    "assemble_sif_source_cpu": (
        "sif_source_assembly",
        {"spatial_field": F, "orientation_field": F, "joint_field": F, "direct_joint_field": F,
         "spatial_counts": U32, "orientation_counts": U32, "joint_counts": U32}),
}


@pytest.fixture
def request_for(physiology_request, static_request, dynamic_request, energy_request, sif_finalize_request,
                sif_assembly_request):
    return {
        "solve_physiology_cpu": physiology_request,
        "execute_photosynthesis_process_static_cpu": static_request,
        "execute_photosynthesis_process_dynamic_cpu": dynamic_request(1),
        "execute_energy_balance_process_cpu": energy_request(1),
        "finalize_sif_process_cpu": sif_finalize_request,
        "assemble_sif_source_cpu": sif_assembly_request,
    }


@pytest.mark.parametrize("name", list(CASES))
def test_envelope_keys_dtypes_and_identity(scene_of, request_for, name):
    workflow, keys = CASES[name]
    result = getattr(vorn_gpu, name)(scene_of(1), request_for[name])
    assert list(result) == ["payload", "_execution"]
    assert result["_execution"] == {"backend": "embree", "workflow": workflow, "executor": f"embree.cpu.{workflow}",
                                    "native": True}
    payload = result["payload"]
    assert list(payload) == list(keys)
    for key, kind in keys.items():
        value = payload[key]
        if kind in (int, bool, float, list):
            assert type(value) is kind, key
        else:
            assert isinstance(value, np.ndarray) and value.dtype == kind, key


def test_functions_take_scene_and_request_by_name(scene_of, physiology_request):
    result = vorn_gpu.solve_physiology_cpu(request=physiology_request, scene=scene_of(1))
    assert result["payload"]["an"].shape == (2,)
    with pytest.raises(TypeError):
        vorn_gpu.solve_physiology_cpu(scene_of(1), list(physiology_request.items()))
