"""What the bad-input and property tests ask of a result."""
import math

import numpy as np

from backend_scenes import SLANT


def all_finite(value):
    """Every float array and float in a result (dicts, tuples and lists searched), the identity excepted,
    is finite."""
    if isinstance(value, dict):
        return all(all_finite(v) for k, v in value.items() if k != "_execution")
    if isinstance(value, (tuple, list)):
        return all(all_finite(v) for v in value)
    if isinstance(value, np.ndarray) and value.dtype.kind == "f":
        return bool(np.isfinite(value).all())
    if isinstance(value, float):
        return math.isfinite(value)
    return True


def assert_pulses_of_any_length_return_at_the_planes_range(lidar, scene, direct_mode):
    """`lidar`(scene, origins, directions, num_pulses, **kw) on backend_scenes.lambertian_tile: pulses from
    10 m above the plane, straight down and slanted onto (1, 1, 0), give the same waveforms and points twice
    unit length as unit length (once at half the range, the points above the plane), at the plane's ranges."""
    down, slant = np.float32([0, 0, -1]), SLANT * np.float32([1, 1, -1])
    origins = np.concatenate([[1, 1, 10], np.float32([1, 1, 0]) - np.float32(12.5) * slant]).astype(np.float32)
    once, twice = (lidar(scene, origins, np.concatenate([down, slant]) * np.float32(scale), 2,
                         direct_mode=direct_mode, num_wavelengths=1) for scale in (1, 2))
    # a device sums a bin's beam samples in any order: equal up to float rounding
    np.testing.assert_allclose(twice["waveform"], once["waveform"], rtol=1e-5)
    points = twice["points"][np.argsort(twice["points"][:, 7])]
    assert len(points) == 2
    tolerance = 1e-4 if direct_mode else 0.15  # a waveform's range is its peak bin's centre
    np.testing.assert_allclose(points[:, 6], [10.0, 12.5], atol=tolerance)
    np.testing.assert_allclose(points[:, :3], [[1, 1, 0], [1, 1, 0]], atol=tolerance)
    np.testing.assert_allclose(points, once["points"][np.argsort(once["points"][:, 7])], rtol=1e-5)


def finding_under_refusal(step, refuse, clear, clear_message):
    """What is wrong with step() run while refuse() has a device hook refuse a call (clear() lifts it): None
    when it raised a MemoryError whose text clear_message(text) takes, else the finding ("no error", another
    exception, an unclear message)."""
    refuse()
    try:
        step()
    except MemoryError as error:
        return None if clear_message(str(error)) else f"unclear message {str(error)!r}"
    except Exception as error:  # noqa: BLE001 - every other way to fail is a finding
        return f"{type(error).__name__}: {error}"
    else:
        return "no error"
    finally:
        clear()
