"""The layers, read off the sources: a folder includes only folders of a lower rank, so the subsystems
build and link bottom up. The ranks follow who includes whom: module/ at the bottom with core/ just above
it (shared physics and records, below every backend); microwave/ (its models, which the OptiX programs
evaluate per hit) and turbid/ above core/; the backends; resident/ above them; turbid/python/ and
resident/python/ are the Turbid Python interface; module_entry/, which registers every subsystem's
bindings, stands above them all. A Vulkan or OptiX file never includes an embree/ header, and only the
binding folders (<subsystem>/python/) and the entry include pybind11. No edge points up: there is no list
of exemptions. No two files in different folders share a name, so an include or a traceback names one file."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RANK = {"module": 1, "core": 2, "microwave": 3, "turbid": 3, "embree": 4, "optix": 5, "vulkan": 6, "resident": 7,
        "turbid/python": 8, "resident/python": 8, "module_entry": 9}
SOURCES = {".h", ".cpp", ".cu", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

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
    upward = sorted(f"{s} -> {h}" for s, at, h, to in includes() if RANK[to] > RANK[at])
    assert not upward, "includes that point up a layer:\n" + "\n".join(upward)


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


# names that a tool gives every folder of its own
TOOL_NAMES = {"CMakeLists.txt": "CMake reads one per folder", "conftest.py": "pytest reads one per test folder",
              "README.md": "the repository's and the documentation's front pages"}


def test_no_two_files_in_different_folders_share_a_name():
    # a GLSL twin keeps its C++ header's stem with its own extension, so no name needs an exemption
    seen = {}
    for path in sorted(p for p in ROOT.rglob("*") if p.is_file()):
        relative = path.relative_to(ROOT)
        if relative.parts[0].startswith(".") or relative.parts[0] == "build" or "__pycache__" in relative.parts:
            continue
        if path.name not in TOOL_NAMES:
            seen.setdefault(path.name, []).append(relative.as_posix())
    shared = {name: paths for name, paths in seen.items() if len(paths) > 1}
    assert not shared, shared
