import pathlib
import sys

# The tests share an independent reference (mw_reference.py) that importlib mode does not put on the path.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
