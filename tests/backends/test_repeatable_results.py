"""Identical calls give identical results, bit for bit, on every backend: the resident Turbid radiation (its
groups and every sample's state), element irradiance in one band and in many, Turbid leaf irradiance, LiDAR
waveforms and direct-mode points. Each sums many random samples into one value; on the devices each value is summed by one launch
index in sample order, so the order the device runs its threads in cannot show in the last bits (OptiX's float
atomic additions, one launch index per sample, gave 4 different results in 5 calls)."""
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_reentry import crown, digest, leaf_rrt  # noqa: E402
from turbid_fixtures import config as turbid_config  # noqa: E402
from turbid_scenes import radiation_contract  # noqa: E402

F32 = np.float32
CALLS = 4
SUN = (0.3, 0.2, 0.93)
FIELDS = ["absorbed_sw_top", "absorbed_sw_bottom", "absorbed_sw_direct", "apar"]


class Scene:
    """The crown of test_reentry with its Turbid domain, as the target of its INNER workflows."""

    def __init__(self, backend, budget):
        self.scene, request = crown(backend)
        batch = [{"request": request, "config": turbid_config(sample_budget=budget)}]
        self.domain_id = backend.build_turbid_domains(self.scene, batch)[0]["domain_id"]
        self.api = backend  # what test_reentry's leaf_rrt reads of its target


def repeated(run):
    results = [digest(run()) for _ in range(CALLS)]
    return len(set(results))


def test_resident_turbid_radiation_repeats_itself(each_backend):
    """Groups and per-sample states of one domain, 16 rays of 3 bands per sample, in 4 calls."""
    scene = Scene(each_backend, budget=256)
    samples = each_backend.turbid("debug_turbid_domain_samples", scene.scene, scene.domain_id)["sample_id"]

    def run():
        result = each_backend.turbid("execute_turbid_radiation_field", scene.scene, scene.domain_id,
                                     radiation_contract(rays=16))
        states = each_backend.turbid("aggregate_turbid_state", scene.scene, result["state_token"], FIELDS, "samples",
                                     list(samples))["samples"]
        return result["groups"], states

    assert repeated(run) == 1


@pytest.mark.parametrize("workflow", ["element", "element_multiband", "leaf_rrt", "lidar", "lidar_direct"])
def test_traced_sums_repeat_themselves(each_backend, workflow):
    scene = Scene(each_backend, budget=16)
    s = scene.scene
    if workflow == "lidar" and each_backend.name == "vulkan":
        pytest.skip("Vulkan adds a pulse's beam rays into its bins in the device's order (docs/lidar.md)")
    run = {
        "element": lambda: each_backend.element_irradiance(s, 0, 256, sun_irradiance=500.0,
                                                           sky_diffuse_radiance=20.0, sun_dir=SUN),
        "element_multiband": lambda: each_backend.element_irradiance_multiband(s, 2, 256, [500.0, 300.0],
                                                                               [20.0, 10.0], sun_dir=SUN),
        "leaf_rrt": lambda: leaf_rrt(scene, rays_per_sample=64),  # Vulkan: runs within one workgroup
        "lidar": lambda: each_backend.lidar(s, np.tile(F32([0.2, 0.1, 10.0]), 8), np.tile(F32([0, 0, -1]), 8), 8,
                                            max_range=20.0, beam_samples_per_dim=10),
        # one point a pulse, in pulse order: the threads that traced them once set the order
        "lidar_direct": lambda: each_backend.lidar(s, np.float32(np.column_stack([np.linspace(-0.3, 0.3, 64),
                                                                                  np.zeros(64), np.full(64, 10.0)])).ravel(),
                                                   np.tile(F32([0, 0, -1]), 64), 64, max_range=20.0, direct_mode=True),
    }[workflow]
    assert repeated(run) == 1
