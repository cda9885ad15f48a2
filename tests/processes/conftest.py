import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

# The request builders (process_requests.py) are shared with the Vulkan tests; importlib mode does not
# put this directory on the path.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import process_requests  # noqa: E402
from process_requests import dynamic_request_for, energy_request_for  # noqa: E402

STEFAN_BOLTZMANN = 5.6703744e-8

# Two coplanar triangles in z = 0 with normals up: every top-face ray sees only the sky.
QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_INDICES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def make_scene(n_triangles, build=True):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    mesh = scene.add_mesh(QUAD_VERTICES, np.zeros((0, 3), np.float32), QUAD_INDICES[:n_triangles], 0)
    scene.add_instance(mesh)
    if build:
        scene.build()
    return scene


@pytest.fixture
def scene_of():
    return make_scene


@pytest.fixture
def physiology_request():
    return process_requests.physiology_request()


@pytest.fixture
def static_request():
    return process_requests.static_request()


@pytest.fixture
def dynamic_request():
    return dynamic_request_for


@pytest.fixture
def energy_request():
    return energy_request_for


@pytest.fixture
def sif_finalize_request():
    return process_requests.sif_finalize_request()


@pytest.fixture
def sif_assembly_request():
    return process_requests.sif_assembly_request()
