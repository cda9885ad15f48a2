"""Vulkan test environment: the fixtures of vulkan_fixtures.py (validation layer, context, shaders)."""
import pathlib
import sys

# The tests share small modules (vulkan_fixtures.py, vulkan_scenes.py, and the scenes and estimators of the
# backend comparisons in tests/backends) that importlib mode does not put on the path.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "backends"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from vulkan_fixtures import clean_validation_log, context, shader_dir, trace_shader  # noqa: E402, F401
