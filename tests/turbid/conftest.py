import pathlib
import sys

import pytest

import vorn_gpu

# The tests share their meshes and dicts (turbid_fixtures.py), which importlib mode does not put on the path.
sys.path.insert(0, str(pathlib.Path(__file__).parent))


@pytest.fixture
def scene():
    return vorn_gpu.EmbreeSceneManager()
