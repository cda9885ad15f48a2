"""OptiX test environment: the helpers of optix_fixtures.py, which importlib mode does not put on the path."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
