"""What the OptiX tests need to know about the machine."""
import ctypes

import pytest


def driver_present():
    try:
        ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    return True


without_driver = pytest.mark.skipif(driver_present(), reason="this machine has an NVIDIA driver")
