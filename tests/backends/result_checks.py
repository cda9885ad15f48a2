"""What the bad-input and property tests ask of a result."""
import math

import numpy as np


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
