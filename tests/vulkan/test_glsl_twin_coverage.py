"""The GLSL twin rule, read off the sources: every header of core/ that shares physics with the devices
(`VORN_HOST_DEVICE`) has a GLSL file of the same stem, and every GLSL function that bears the name of such
a C++ function is evaluated by the twin harness (tests/cpp/shaders/twin_harness.comp), directly or
through the twins it calls, so that a twin test compares it with the C++ function. The harness cases are
one list (tests/cpp/shaders/twin_functions.h) grouped by the header whose twins they are, and each group is
compared in the test file of its header (tests/cpp/twins/test_<stem>_twins.cpp), which runs the harness
module built with that group's cases alone (TWIN_GROUP_<STEM>). The exemptions below are
named one by one with their reason; an exemption that no longer applies fails too, so the lists only
shrink."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SHADER_DIRS = [ROOT / "vulkan" / "shaders", ROOT / "resident" / "shaders"]
CPP_DIRS = [ROOT / d for d in ("core", "turbid", "resident", "microwave")]
HARNESS = ROOT / "tests" / "cpp" / "shaders" / "twin_harness.comp"
TWIN_LIST = ROOT / "tests" / "cpp" / "shaders" / "twin_functions.h"
TWIN_TESTS = ROOT / "tests" / "cpp" / "twins"

# core headers with VORN_HOST_DEVICE functions and no GLSL file of their stem
NO_TWIN_FILE = {
    "vec3": "Vec3 is GLSL's vec3",
    "scene_tables": "the table views are the programs' storage buffers",
    "leaf_physiology_arrays": "the CPU and CUDA executors' loops over the leaf model, whose twins the Vulkan "
                              "programs loop over themselves",
    "watertight_triangle": "the CPU's and the emulated device's triangle test; the Vulkan programs' triangles "
                           "are the driver's",
}

# twin files checked by another harness than twin_harness.comp
CHECKED_ELSEWHERE = {
    "turbid_candidate_math.glsl": "the sampling program's candidates equal the CPU generator's bit for bit "
                                  "(tests/vulkan/test_turbid_sampling.py)",
}

# program files (a .comp and the program bodies it includes), which may define no function under the name
# of a C++ function: such a function would be a second copy of a twin
PROGRAM_BODIES = {"backward_optical.glsl"}

# the callbacks a program implements for a C++ loop it mirrors, under the names of the loop's policy
# members: the forward photon loop's tally policy (core/forward_photon.h) in forward_flux.comp
PROGRAM_POLICIES = {"on_emit", "on_surface", "on_collision"}

CPP_FUNCTION = re.compile(
    r"VORN_HOST_DEVICE\s+(?:VORN_HOT_INLINE\s+)?(?:(?:inline|constexpr|static)\s+)*[\w:<>,\s*&]+?\b(\w+)\s*\(")
GLSL_FUNCTION = re.compile(r"^(?:[A-Za-z_]\w*(?:\[\d*\])?\s+)+([A-Za-z_]\w*)\s*\([^;{]*\)\s*\{", re.M)
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*\(")


def glsl_functions(text):
    """(name, body) of every function defined in a GLSL source."""
    for m in GLSL_FUNCTION.finditer(text):
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        yield m.group(1), text[m.end():i]


def shader_files():
    return [f for d in SHADER_DIRS for f in sorted(d.glob("*.glsl")) + sorted(d.glob("*.comp"))]


def is_program(path):
    return path.suffix == ".comp" or path.name in PROGRAM_BODIES


def cpp_device_functions():
    names = set()
    for d in CPP_DIRS:
        for header in d.glob("*.h"):
            names |= set(CPP_FUNCTION.findall(header.read_text()))
    return names


def twin_groups():
    """{header: its harness case ids} of the one list of twin functions, in the list's order."""
    groups, current = {}, None
    for line in TWIN_LIST.read_text().splitlines():
        group = re.match(r"// ([\w/.]+\.(?:h|glsl)): ", line)
        case = re.match(r"#define (TWIN_\w+) (\d+)$", line)
        if group:
            current = groups.setdefault(group.group(1), [])
        elif case and case.group(1) != "TWIN_WORDS":
            current.append(case.group(1))
    return groups


def harness_case_groups():
    """{case id: the groups named by the innermost #if around its case in the harness}, for every case."""
    groups, open_guards = {}, []
    for line in HARNESS.read_text().splitlines():
        if line.startswith("#if"):
            open_guards.append(set(re.findall(r"\bTWIN_GROUP_(\w+)", line)))
        elif line.startswith("#endif"):
            open_guards.pop()
        elif case := re.match(r"\s*case (TWIN_\w+):", line):
            named = [g for g in open_guards if g]
            groups[case.group(1)] = named[-1] if named else set()
    return groups


def test_every_shared_core_header_has_a_glsl_file_of_its_stem():
    shared = {h.stem for h in (ROOT / "core").glob("*.h") if "VORN_HOST_DEVICE" in h.read_text()}
    glsl = {f.stem for f in SHADER_DIRS[0].glob("*.glsl")}
    assert sorted(shared - glsl - set(NO_TWIN_FILE)) == [], "core headers without a GLSL twin file"
    stale = sorted(s for s in NO_TWIN_FILE if s in glsl or s not in shared)
    assert stale == [], "exemptions that no longer apply"


def test_every_cpp_glsl_namesake_is_evaluated_by_the_twin_harness():
    cpp = cpp_device_functions()
    bodies, twin_files, copies = {}, {}, {}
    for f in shader_files():
        for name, body in glsl_functions(f.read_text()):
            if name not in cpp or name in PROGRAM_POLICIES:
                if not is_program(f):
                    bodies.setdefault(name, []).append(body)
                continue
            if is_program(f):
                copies.setdefault(name, set()).add(f.name)
            else:
                twin_files.setdefault(name, set()).add(f.name)
                bodies.setdefault(name, []).append(body)
    harness = HARNESS.read_text()
    reached, todo = set(), set(CALL.findall(harness))
    while todo:
        name = todo.pop()
        reached.add(name)
        for body in bodies.get(name, []):
            todo |= set(CALL.findall(body)) - reached
    unexercised = sorted(n for n, files in twin_files.items()
                         if n not in reached and not files <= set(CHECKED_ELSEWHERE))
    assert unexercised == [], "GLSL twins that twin_harness.comp never evaluates"
    assert copies == {}, "programs defining functions under the name of a C++ twin"
    assert all(any(f.name == name for f in shader_files()) for name in CHECKED_ELSEWHERE)


def test_the_harness_reads_function_names_it_can_see():
    """The source reader finds the twins it must: a guard against a pattern that silently matches nothing."""
    cpp = cpp_device_functions()
    assert {"planck_radiance", "owner_of_sample", "set_hit_normals", "make_onb", "eval_material"} <= cpp
    names = {n for f in shader_files() for n, _ in glsl_functions(f.read_text())}
    assert {"planck_radiance", "owner_of_sample", "set_hit_normals", "make_onb", "eval_material"} <= names


def test_each_header_of_twins_compares_its_cases_in_its_own_test_file():
    groups = twin_groups()
    cases = [c for ids in groups.values() for c in ids]
    assert len(cases) == len(set(cases)) and cases, "a case listed twice, or a list the reader cannot see"
    numbers = re.findall(r"#define TWIN_(?!WORDS\b)\w+ (\d+)$", TWIN_LIST.read_text(), re.M)
    assert len(numbers) == len(set(numbers)), "two cases under one id"
    assert {f.name for f in TWIN_TESTS.glob("test_*.cpp")} == {f"test_{Path(h).stem}_twins.cpp" for h in groups}
    harness = HARNESS.read_text()
    guards = harness_case_groups()
    owner = {c: header for header, ids in groups.items() for c in ids}
    for header, ids in groups.items():
        assert (ROOT / header).is_file(), header
        text = (TWIN_TESTS / f"test_{Path(header).stem}_twins.cpp").read_text()
        used = set(re.findall(r"\bTWIN_(?!WORDS\b)\w+", text))
        assert set(ids) <= used, f"{header}: cases its test file never compares"
        assert {owner.get(c) for c in used} == {header}, f"{header}: its test file compares other headers' cases"
        assert all(f"case {c}:" in harness for c in ids), f"{header}: cases the harness does not evaluate"
        # the module of the header's test file holds its cases, and no other module needs them
        stem = Path(header).stem.upper()
        assert all(guards.get(c) == {stem} for c in ids), f"{header}: cases outside #ifdef TWIN_GROUP_{stem}"
    shared = {h.stem for h in (ROOT / "core").glob("*.h") if "VORN_HOST_DEVICE" in h.read_text()}
    twinned = shared & {f.stem for f in SHADER_DIRS[0].glob("*.glsl")}
    assert sorted(twinned - {Path(h).stem for h in groups}) == [], "twinned core headers without a test file"
