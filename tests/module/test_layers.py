"""The layers, read off the sources: a folder includes only folders of a lower subsystem number, so the
subsystems build and link bottom up. module/ is subsystem 1 with core/ just above it (shared physics and
records, below every backend); turbid/python/ and resident/python/ are the Turbid Python interface
(subsystem 7); module_entry/, which registers every subsystem's bindings, stands above them all. A Vulkan or
OptiX file never includes an embree/ header, and only the binding folders (<subsystem>/python/) and the
entry include pybind11. The exemptions are named with their reason; one that no longer applies fails too, so
the list only shrinks."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RANK = {"module": 1, "core": 1.5, "turbid": 2, "embree": 3, "optix": 4, "vulkan": 5, "resident": 6,
        "turbid/python": 7, "resident/python": 7, "microwave": 8, "module_entry": 9}
SOURCES = {".h", ".cpp", ".cu", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# (including folder, included header): why the edge points up
UPWARD = {
    ("optix", "microwave/microwave_path.h"): "the OptiX microwave programs evaluate the microwave models per hit",
    ("optix", "microwave/soil_models.h"): "the OptiX microwave programs evaluate the microwave models per hit",
    ("optix", "microwave/trunk_models.h"): "the OptiX microwave programs evaluate the microwave models per hit",
}


def layer(path):
    """The layer of a repository path: its top folder, or <top>/python for the Turbid Python interface."""
    parts = path.split("/")
    if len(parts) > 2 and f"{parts[0]}/{parts[1]}" in RANK:
        return f"{parts[0]}/{parts[1]}"
    return parts[0]


def includes():
    """(including file, its layer, included header, that header's layer) of every project include."""
    for top in {name.split("/")[0] for name in RANK}:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in SOURCES:
                continue
            source = path.relative_to(ROOT).as_posix()
            for header in INCLUDE.findall(path.read_text(errors="replace")):
                if layer(header) in RANK:
                    yield source, layer(source), header, layer(header)


def test_no_include_points_up():
    upward = {(source, header) for source, at, header, to in includes() if RANK[to] > RANK[at]}
    unexplained = sorted((s, h) for s, h in upward if (layer(s), h) not in UPWARD)
    assert not unexplained, "includes that point up a layer:\n" + "\n".join(f"{s} -> {h}" for s, h in unexplained)
    stale = sorted(set(UPWARD) - {(layer(s), h) for s, h in upward})
    assert not stale, f"exemptions that no longer apply: {stale}"


def test_no_device_backend_includes_the_cpu_backend():
    crossing = sorted(f"{s} -> {h}" for s, at, h, to in includes() if at in ("optix", "vulkan") and to == "embree")
    assert not crossing, "\n".join(crossing)



def test_python_types_stay_in_the_binding_folders():
    # records and services take records and spans; only the bindings (<subsystem>/python/) and the entry
    # see pybind11
    binding = re.compile(r'^\s*#\s*include\s+<pybind11/', re.M)
    seen = sorted(path.relative_to(ROOT).as_posix()
                  for top in {name.split("/")[0] for name in RANK} - {"module_entry"}
                  for path in (ROOT / top).rglob("*")
                  if path.suffix in SOURCES and "python" not in path.relative_to(ROOT).parts[1:-1]
                  and binding.search(path.read_text(errors="replace")))
    assert not seen, seen
