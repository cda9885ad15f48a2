"""The decisions of scripts/setup, run from the script's own functions in a scratch directory (the script,
sourced, only defines them): which Debian archive the backports suite comes from, and whether the module in
the venv must be rebuilt."""
import os
import shutil
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

SETUP = Path(__file__).resolve().parents[2] / "scripts" / "setup"


def bash(script, cwd):
    """Runs `script` after sourcing scripts/setup; returns (exit code, stdout)."""
    result = subprocess.run(["bash", "-c", f"source {SETUP}\n{script}"], cwd=cwd, capture_output=True, text=True)
    return result.returncode, result.stdout


DEBIAN_822 = """\
    Types: deb
    # http://snapshot.debian.org/archive/debian-security/20250520T000000Z
    URIs: http://deb.debian.org/debian-security
    Suites: bookworm-security
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

    Types: deb
    # http://snapshot.debian.org/archive/debian/20250520T000000Z
    URIs: http://mirror.example.org/debian
    Suites: bookworm bookworm-updates
    Components: main
    Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

ONE_LINE = """\
    # deb http://commented.example.org/debian bookworm main
    deb-src http://source.example.org/debian bookworm main
    deb http://security.debian.org/debian-security bookworm-security main
    deb [arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg] https://mirror.example.net/debian/ bookworm main
"""

DISABLED_822 = """\
    Types: deb
    URIs: http://disabled.example.org/debian
    Suites: bookworm
    Components: main
    Enabled: no

    Types: deb
    URIs: http://enabled.example.org/debian
    Suites: bookworm
    Components: main
"""


@pytest.mark.parametrize("files, archive", [
    ({"sources.list.d/debian.sources": DEBIAN_822},
     "http://mirror.example.org/debian\t/usr/share/keyrings/debian-archive-keyring.gpg"),
    ({"sources.list": ONE_LINE}, "https://mirror.example.net/debian/\t/etc/apt/keyrings/mirror.gpg"),
    ({"sources.list.d/other.sources": DISABLED_822}, "http://enabled.example.org/debian\t"),
    ({"sources.list": "deb http://security.debian.org/debian-security bookworm-security main\n"}, None),
    ({}, None),
], ids=["deb822", "one_line_with_options", "disabled_stanza", "security_only", "no_sources"])
def test_backports_come_from_the_archive_the_machine_uses(tmp_path, files, archive):
    (tmp_path / "sources.list.d").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    code, out = bash(f'debian_archive_source "{tmp_path}"', tmp_path)
    if archive is None:
        assert code != 0
        return
    assert (code, out) == (0, archive + "\n")
    code, stanza = bash(f'backports_stanza "$(debian_archive_source "{tmp_path}")"', tmp_path)
    uri, keyring = archive.split("\t")
    expected = f"Types: deb\nURIs: {uri}\nSuites: bookworm-backports\nComponents: main\n"
    assert stanza == expected + (f"Signed-By: {keyring}\n" if keyring else "")


@pytest.mark.skipif(shutil.which("ninja") is None or shutil.which("cmake") is None, reason="needs cmake and ninja")
def test_a_change_to_any_built_source_asks_for_a_rebuild(tmp_path):
    """A module built from a source folder that no list names (as core/ once was) is stale when a header
    there changes; so is one whose CMake files or pyproject.toml changed, or one built but not installed."""
    source = tmp_path / "source"
    (source / "core").mkdir(parents=True)
    (source / "core" / "value.h").write_text("inline int value() { return 1; }\n")
    (source / "module.cpp").write_text('#include "core/value.h"\nint module_value() { return value(); }\n')
    (source / "CMakeLists.txt").write_text("cmake_minimum_required(VERSION 3.20)\nproject(t CXX)\n"
                                           "add_library(t SHARED module.cpp)\n"
                                           "target_include_directories(t PRIVATE ${PROJECT_SOURCE_DIR})\n")
    (source / "pyproject.toml").write_text("[project]\nname = 't'\n")
    build, stamp = tmp_path / "build", tmp_path / "installed"
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja"], check=True, capture_output=True)

    def install():
        subprocess.run(["ninja", "-C", build], check=True, capture_output=True)
        stamp.touch()

    def current():
        code, _ = bash(f'root="{source}"; module_is_current "{build}" "{stamp}"', tmp_path)
        return code == 0

    def later(path):
        time.sleep(0.02)  # past the file system's clock granularity
        os.utime(path)

    assert not current()  # never installed
    install()
    assert current()
    for changed in (source / "core" / "value.h", source / "CMakeLists.txt", source / "pyproject.toml"):
        later(changed)
        assert not current(), changed
        install()
        later(stamp)
        assert current()
    subprocess.run(["ninja", "-C", build, "-t", "clean"], check=True, capture_output=True)
    subprocess.run(["ninja", "-C", build], check=True, capture_output=True)
    later(next(build.glob("*.so")))  # built after the last install: the install failed
    assert not current()
