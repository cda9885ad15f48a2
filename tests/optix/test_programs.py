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


# --- stack frames -----------------------------------------------------------------------------------------
# A program's local frame (the `.local` depot of its entry function, plus the deepest chain of the frames
# of the functions it calls) is reserved on a real device for every resident thread of a launch, and it is
# what the pipeline's stack computation takes for the program's group. Each program's frame has a bound
# here, a little above what it is, so that a regression shows. The active microwave program's frame was
# 8,976 bytes, almost all of it the cylinder series' arrays of Bessel values of every order (J_n and Y_n of
# the real argument, J_n of the complex one); they are taken one order after the other now.
FRAME_BOUNDS = {
    "__raygen__active_mw": 2560,
    "__raygen__eb_rrt_multiband": 2560,
    "__raygen__backward_turbid": 2048,
    "__raygen__forward": 1856,
    "__raygen__forward_turbid": 1856,
    "__raygen__turbid_leaf_rrt": 1280,
    "__raygen__flux": 1664,
    "__raygen__lidar": 1024,
    "__raygen__passive_mw": 1024,
    "__raygen__eb_rrt": 512,
    "__raygen__backward": 256,
}
HIT_AND_MISS_BOUND = 64  # every closest-hit and miss program: its frame counts once per trace depth
LARGEST_FRAME = 2560  # no program's frame exceeds this

DEFINITION = re.compile(r"^(?:\.visible\s+|\.weak\s+)?(\.entry|\.func)\s+(?:\([^)]*\)\s*)?(\w+)\s*\(", re.M)


def local_frames(ptx):
    """{entry: frame bytes} of one PTX text: the entry's local depot plus the deepest chain of the depots
    of the functions it calls."""
    heads = list(DEFINITION.finditer(ptx))
    bodies, entries = {}, set()
    for i, head in enumerate(heads):
        body = ptx[head.start(): heads[i + 1].start() if i + 1 < len(heads) else len(ptx)]
        opening = re.search(r"[{;]", body[head.end() - head.start():])
        if opening is None or opening.group(0) == ";":
            continue  # a declaration
        bodies[head.group(2)] = body
        if head.group(1) == ".entry":
            entries.add(head.group(2))
    depot = {name: sum(int(size) for size in re.findall(r"__local_depot\d+\[(\d+)\]", body))
             for name, body in bodies.items()}
    calls = {name: set(re.findall(r"\bcall(?:\.uni)?\s*(?:\([^)]*\)\s*,\s*)?(\w+)\s*,", body)) & set(bodies)
             for name, body in bodies.items()}

    def deepest(name, path=()):
        return depot[name] + max((deepest(c, path + (name,)) for c in calls[name] if c not in path), default=0)

    return {name: deepest(name) for name in entries}


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_program_frames_stay_within_their_bounds(name):
    frames = local_frames((PTX_DIR / f"{name}.ptx").read_text())
    assert sorted(frames) == sorted(PROGRAMS[name])
    for entry, frame in frames.items():
        bound = FRAME_BOUNDS.get(entry, HIT_AND_MISS_BOUND)
        assert entry in FRAME_BOUNDS or entry.startswith(("__closesthit__", "__miss__")), entry
        assert frame <= min(bound, LARGEST_FRAME), f"{entry}: a local frame of {frame} bytes, above {bound}"


def test_frames_count_the_functions_an_entry_calls():
    ptx = """
.func (.param .b32 r) helper(.param .b32 a)
{
	.local .align 8 .b8 	__local_depot1[40];
	ret;
}
.visible .entry __raygen__probe()
{
	.local .align 16 .b8 	__local_depot0[100];
	call.uni (retval0),
	helper,
	(
	param0
	);
	ret;
}
.visible .entry __miss__probe()
{
	ret;
}
"""
    assert local_frames(ptx) == {"__raygen__probe": 140, "__miss__probe": 0}
