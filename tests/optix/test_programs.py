"""The OptiX device programs as built beside the module: each PTX file declares its entry points and the
launch variable "params" of the launch record's size, visible to OptiX's pipeline linker, and calls
only OptiX intrinsics (no undefined external function)."""
import pathlib
import re

import pytest

import vorn_gpu

from optix_fixtures import cuda_build_only

pytestmark = cuda_build_only

PTX_DIR = pathlib.Path(vorn_gpu.__file__).with_name("vorn_gpu_ptx")
LAUNCH_PARAMS_BYTES = 1536
MICROWAVE_LAUNCH_PARAMS_BYTES = 280

PROGRAMS = {
    "raygen_backward": ["__raygen__backward", "__raygen__backward_turbid"],
    "raygen_forward": ["__raygen__forward", "__raygen__forward_turbid"],
    "raygen_flux": ["__raygen__flux"],
    "raygen_lidar": ["__raygen__lidar"],
    "closesthit": ["__closesthit__radiance", "__closesthit__shadow"],
    "miss": ["__miss__radiance", "__miss__shadow"],
    "raygen_eb_rrt": ["__raygen__eb_rrt", "__miss__eb_rrt", "__closesthit__eb_rrt", "__raygen__eb_rrt_multiband",
                      "__raygen__turbid_leaf_rrt"],
    "raygen_passive": ["__raygen__passive_mw"],
    "raygen_active": ["__raygen__active_mw"],
    "miss_mw": ["__miss__mw_radiance"],
    "closesthit_mw": ["__closesthit__mw_radiance"],
}
MICROWAVE = {"raygen_passive", "raygen_active", "miss_mw", "closesthit_mw"}


@pytest.mark.parametrize("name, entries", PROGRAMS.items(), ids=list(PROGRAMS))
def test_program_declares_its_entries_and_the_launch_variable(name, entries):
    ptx = (PTX_DIR / f"{name}.ptx").read_text()
    assert sorted(re.findall(r"^\.visible \.entry (\w+)\(", ptx, re.M)) == sorted(entries)
    size = MICROWAVE_LAUNCH_PARAMS_BYTES if name in MICROWAVE else LAUNCH_PARAMS_BYTES
    assert re.findall(r"^\.visible \.const \.align 8 \.b8 params\[(\d+)\];", ptx, re.M) == [str(size)]
    assert ".extern .func" not in ptx
