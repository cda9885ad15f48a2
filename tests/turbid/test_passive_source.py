"""_test_passive_source_contract_embree: mode selection, the single-precision 1/pi and input refusal."""
import math

import numpy as np
import pytest

import vorn_gpu


@pytest.mark.parametrize("mode, values, name, radiance", [
    (0, (2.5, 7.0, 0.25), "reflected_solar", 2.5),
    (1, (0.0, float(np.float32(math.pi)), 0.0), "thermal", 1.0),
    (1, (0.0, 7.0, 0.0), "thermal", float(np.float32(7.0) * np.float32(1 / math.pi))),
    (1, (0.0, 0.0, 0.0), "thermal", 0.0),
    (2, (0.0, -0.0, 0.1), "sif", float(np.float32(0.1))),
])
def test_modes(scene, mode, values, name, radiance):
    result = vorn_gpu._test_passive_source_contract_embree(scene, mode, *values)
    assert result == {"backend": "embree", "workflow": "passive_source_evaluation",
                      "executor": "embree.cpp.passive_source_contract", "native": True,
                      "source_mode": name, "radiance": radiance}


@pytest.mark.parametrize("mode, values, message", [
    (3, (1.0, 1.0, 1.0), "reserved passive source mode"),
    (-1, (math.nan, 1.0, 1.0), "reserved passive source mode"),
    (2, (-1.0, 1.0, 1.0), "passive source values must be finite and non-negative"),
    (0, (1.0, math.inf, 1.0), "passive source values must be finite and non-negative"),
    (1, (1.0, 1.0, math.nan), "passive source values must be finite and non-negative"),
])
def test_refusals(scene, mode, values, message):
    with pytest.raises(ValueError) as error:
        vorn_gpu._test_passive_source_contract_embree(scene, mode, *values)
    assert str(error.value) == message
