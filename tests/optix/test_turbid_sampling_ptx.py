"""The Turbid sampling program shipped beside the module: its one entry and the parameter list the
sampler's launch passes (triangles, count, the owner's box, stream key, distribution, orientation, first
index, count, four output arrays)."""
import pathlib
import re

import vorn_gpu

from optix_fixtures import cuda_build_only

pytestmark = cuda_build_only

PTX = pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_ptx" / "turbid_sampling.ptx"


def test_the_program_has_the_sampling_entry_with_its_parameters():
    text = PTX.read_text()
    entries = re.findall(r"\.visible \.entry (\w+)\(([^)]*)\)", text)
    assert [name for name, _ in entries] == ["turbidSamplingCandidates"]
    types = re.findall(r"\.param \.(\w+) ", entries[0][1])
    assert types == ["u64", "u32"] + ["f32"] * 6 + ["u32"] * 5 + ["u64"] * 4
    assert ".target sm_75" in text
