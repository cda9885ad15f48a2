"""The table of docs/warnings.md held to the sources: every UserWarning is issued from one of a few homes with
an id of the one registry, the table has one row per id, every public warn_* function of the homes' headers has
a row, and each row's id is issued and its piece of the message stands in one string literal of the file it
names, and both stand in the test it names, which makes that warning and checks its id and message."""
import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# the only files that call warn_user, each with the header that declares its warnings
WARNING_HOMES = {
    "module/python/user_warnings.cpp": "module/python/user_warnings.h",
    "core/python/slip_warnings.cpp": "core/python/slip_warnings.h",
    "core/python/air_warnings.cpp": "core/python/air_warnings.h",
    "core/python/lidar_warnings.cpp": "core/python/lidar_warnings.h",
    "core/python/stand_warnings.cpp": "core/python/stand_warnings.h",
    "core/python/run_warnings.cpp": "core/python/run_warnings.h",
    "core/python/setup_warnings.cpp": "core/python/setup_warnings.h",
    "microwave/python/microwave_slips.h": "microwave/python/microwave_slips.h",
}
PRODUCT = ("module", "module_entry", "core", "microwave", "embree", "optix", "vulkan", "resident", "turbid")
SOURCES = {".h", ".cpp", ".cu", ".cuh"}
WARN_FUNCTION = re.compile(r"^(?:inline\s+)?(?:void|bool)\s+(warn_\w+)\(", re.M)
REGISTRY = "module/python/warning_ids.h"
REGISTERED = re.compile(r"\{WarningId::(\w+), \"([a-z0-9-]+)\"\}")
# string literals, and the comments and character literals that could hold a quote
TOKEN = re.compile(r'"((?:[^"\\\n]|\\.)*)"|//[^\n]*|/\*.*?\*/|\'(?:[^\'\\\n]|\\.)*\'', re.S)


def read(path):
    return (ROOT / path).read_text()


def declared():
    """Every public warn_* function of the homes' headers (warn_user issues them all, and is none)."""
    return {name for header in set(WARNING_HOMES.values()) for name in WARN_FUNCTION.findall(read(header))} - {
        "warn_user"}


def defined_in(path):
    return set(WARN_FUNCTION.findall(read(path)))


def body(name):
    """The definition of warn function `name` in the warning homes, up to its closing brace."""
    for path in WARNING_HOMES:
        source = read(path)
        start = re.search(rf"^(?:inline\s+)?(?:void|bool)\s+{name}\(", source, re.M)
        if start:
            return source[start.start():source.index("\n}", start.start())]
    return ""


def registry():
    """{python id: enumerator} of the registry, in its order."""
    return {name: enumerator for enumerator, name in REGISTERED.findall(read(REGISTRY))}


def rows():
    """(id, fragment, issuing function, its file, functions it also comes through, test file, test function)."""
    table = []
    for line in read("docs/warnings.md").splitlines():
        if not line.startswith("| `"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        assert len(cells) == 5, line
        warning_id, fragment = (re.fullmatch(r"`([^`]+)`", cell).group(1) for cell in cells[:2])
        issued = re.findall(r"`([^`]+)`", cells[3])
        test_file, test_name = re.fullmatch(r"`([^`:]+)::(\w+)`", cells[4]).groups()
        table.append(pytest.param(warning_id, fragment, issued[0], issued[1], issued[2:], test_file, test_name,
                                  id=warning_id))
    return table


def literals(path):
    return [match.group(1) for match in TOKEN.finditer(read(path)) if match.group(1) is not None]


def as_pattern(fragment):
    """The fragment as a test's regular expression writes it."""
    return re.sub(r"([.^$*+?{}\[\]\\|()])", r"\\\1", fragment)


def test_every_warning_comes_from_a_home_and_has_one_row():
    calls = re.compile(r"\bwarn_user\(")
    homes = set(WARNING_HOMES) | set(WARNING_HOMES.values())
    stray = sorted(path.relative_to(ROOT).as_posix() for top in PRODUCT for path in (ROOT / top).rglob("*")
                   if path.suffix in SOURCES and path.relative_to(ROOT).as_posix() not in homes
                   and calls.search(path.read_text(errors="replace")))
    assert not stray, f"warn_user called outside the warning homes (move the warning into one): {stray}"
    table = [param.values for param in rows()]
    assert [row[0] for row in table] == list(registry()), "docs/warnings.md lists the registry's ids, in its order"
    assert all(enumerator.replace("_", "-") == name for name, enumerator in registry().items())
    named = {name for _, _, issuer, _, through, _, _ in table for name in [issuer, *through]}
    assert not declared() - named, f"warn_* functions without a row in docs/warnings.md: {declared() - named}"
    fragments = [row[1] for row in table]
    overlapping = [(a, b) for a in fragments for b in fragments if a is not b and a in b]
    assert not overlapping, f"a row's fragment lies within another's: {overlapping}"


@pytest.mark.parametrize("warning_id, fragment, issuer, source, through, test_file, test_name", rows())
def test_a_row_names_its_warning_where_it_is_issued_and_tested(warning_id, fragment, issuer, source, through,
                                                               test_file, test_name):
    assert source in WARNING_HOMES, f"{source} is no warning home"
    assert issuer in declared() and issuer in defined_in(source), f"{issuer} is no public warning of {source}"
    for caller in through:
        assert caller in declared() and f"{issuer}(" in body(caller), f"{caller} does not call {issuer}"
    holders = [path for path in WARNING_HOMES for literal in literals(path) if fragment in literal]
    assert holders == [source], f"{fragment!r} stands in the string literals of {holders}, not once in {source}"
    enumerator = f"WarningId::{registry()[warning_id]}"
    issuing = [path for path in WARNING_HOMES for _ in re.finditer(rf"{enumerator}\b", read(path))]
    assert issuing == [source], f"{enumerator} is issued in {issuing}, not once in {source}"
    tests = read(test_file)
    assert fragment in tests or as_pattern(fragment) in tests, f"{test_file} does not check {fragment!r}"
    assert f'"{warning_id}"' in tests, f"{test_file} does not check the id {warning_id!r}"
    functions = {node.name for node in ast.parse(tests).body if isinstance(node, ast.FunctionDef)}
    assert test_name in functions, f"{test_file} has no {test_name}"
