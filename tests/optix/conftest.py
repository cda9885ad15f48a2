"""OptiX test environment: the helpers of optix_fixtures.py, which importlib mode does not put on the path,
and its fixtures."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from optix_fixtures import absent_device, context, simulator  # noqa: E402, F401
