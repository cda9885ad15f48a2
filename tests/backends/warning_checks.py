"""Warnings as the tests check them: each warning of the module carries the stable id of its kind (the
registry of module/python/warning_ids.h) as its `id` attribute."""
import contextlib
import re

import pytest


def warning_ids(record):
    """The ids of the recorded warnings, in order (None for a warning without one)."""
    return [getattr(w.message, "id", None) for w in record]


@contextlib.contextmanager
def warns(warning_id, match):
    """pytest.warns(UserWarning, match=match), and a warning that matches carries `warning_id`."""
    with pytest.warns(UserWarning, match=match) as record:
        yield record
    ids = [getattr(w.message, "id", None) for w in record if re.search(match, str(w.message))]
    assert warning_id in ids, f"the warnings matching {match!r} have the ids {ids}, not {warning_id!r}"
