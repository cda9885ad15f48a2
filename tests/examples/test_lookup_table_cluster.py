"""The look-up table's task (examples/lookup_table.py, docs/many-runs.md) runs unchanged as a task of a cluster
engine: on a local Dask cluster of two worker processes every entry is bitwise the entry of the serial run, since
a run's numbers depend on its photons' and pixels' indices alone, not on the process or the threads that trace
them."""
import os
import sys
from pathlib import Path

import distributed
import numpy as np

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# a table the size of a test: two canopies, two views, two batches of the fewest photons and samples
LAIS = (1.0, 3.0)
TASK = dict(photons=2000, spp=16, zeniths=np.array([0.0, 40.0]), batches=2)


def test_the_table_entries_of_a_dask_cluster_are_the_serial_ones(monkeypatch):
    # the workers are fresh interpreters: they find the example, and the module it imports, on their path
    path = os.pathsep.join([str(EXAMPLES), *sys.path])
    monkeypatch.setenv("PYTHONPATH", path)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import lookup_table

    serial = {lai: lookup_table.table_entry(lai, **TASK) for lai in LAIS}
    # any free port for the scheduler's web server: Dask's own, 8787, may be another cluster's (of a parallel
    # test run); with it taken, dashboard_address=None still warns as it moves
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                                  silence_logs=40) as cluster, distributed.Client(cluster) as client:
        futures = {lai: client.submit(lookup_table.table_entry, lai, **TASK, pure=False) for lai in LAIS}
        clustered = {lai: future.result(timeout=120) for lai, future in futures.items()}
        workers = set(client.run(os.getpid).values())
    assert os.getpid() not in workers and len(workers) == 2
    for lai in LAIS:
        assert serial[lai].keys() == clustered[lai].keys()
        for key, value in serial[lai].items():
            np.testing.assert_array_equal(clustered[lai][key], value, err_msg=f"LAI {lai}, {key}")
