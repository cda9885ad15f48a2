"""What the OptiX tests need to know about the machine and about the CUDA device code in the module."""
import ctypes
import pathlib
import struct

import pytest

import vorn_gpu


def driver_present():
    try:
        ctypes.CDLL("libcuda.so.1")
    except OSError:
        return False
    return True


EMULATED_DEVICE_NAME = "Emulated device (host CPU)"


def emulated_device():
    """Whether the module under test is a test build whose OptiX backend runs on the host-emulated device
    (VORN_OPTIX_EMULATION): its one device answers by that name."""
    try:
        return vorn_gpu.OptiXContext().device_name() == EMULATED_DEVICE_NAME
    except RuntimeError:
        return False


EMULATED = emulated_device()


@pytest.fixture
def absent_device(monkeypatch):
    """No CUDA device: the emulated device switched off, or a machine without an NVIDIA driver."""
    if EMULATED:
        monkeypatch.setenv("VORN_EMULATED_DEVICE", "absent")
    elif driver_present():
        pytest.skip("this machine has an NVIDIA driver")


# Tests that run the backend: the emulated device, or an NVIDIA device.
needs_device = pytest.mark.skipif(not (EMULATED or driver_present()), reason="no OptiX device")
PTX_DIR = pathlib.Path(vorn_gpu.__file__).with_name("vorn_gpu_ptx")


@pytest.fixture(scope="module")
def context():
    return vorn_gpu.OptiXContext()


@pytest.fixture(scope="module")
def simulator(context):
    return vorn_gpu.Simulator(context, str(PTX_DIR))


# Tests of what happens without a CUDA device (conftest.py provides the fixture).
without_driver = pytest.mark.usefixtures("absent_device")


def built_without_cuda():
    """Whether the module under test was built without the CUDA toolkit: its OptiX context then refuses
    with its own message before any CUDA call, whereas a CUDA build names the CUDA runtime's error (or
    opens a context on a machine with a device)."""
    try:
        vorn_gpu.OptiXContext()
    except RuntimeError as error:
        return str(error) == "Failed to set CUDA device: this module was built without CUDA"
    return False


# The CUDA device code and the PTX programs are products of the nvcc build only: the emulated device's
# build compiles them as host code and writes stand-in PTX.
cuda_build_only = pytest.mark.skipif(built_without_cuda() or EMULATED,
                                     reason="the module has no nvcc-built CUDA device code or PTX")


FATBIN_MAGIC = 0xBA55ED50
FATBIN_KINDS = {1: "ptx", 2: "cubin"}


def elf_sections(data):
    """{name: (type, file offset, size, link)} of a 64-bit little-endian ELF file."""
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQII", data, section_offset + i * entry_size) for i in range(count)]
    names_offset = headers[names_index][4]

    def name(offset):
        start = names_offset + offset
        return data[start:data.index(b"\0", start)].decode()

    return [(name(h[0]), h[1], h[4], h[5], h[6]) for h in headers]


def fat_binaries(path):
    """[(kind, sm, payload)] for each fat binary in the ELF file's .nv_fatbin section, one list per binary
    (one binary per CUDA translation unit)."""
    data = path.read_bytes()
    fatbin = next((data[offset:offset + size] for name, _type, offset, size, _link in elf_sections(data)
                   if name == ".nv_fatbin"), b"")
    binaries = []
    position = 0
    while position + 16 <= len(fatbin):
        magic, _version, header_size, body_size = struct.unpack_from("<IHHQ", fatbin, position)
        if magic != FATBIN_MAGIC:
            position += 8  # binaries are 8-byte aligned
            continue
        entries = []
        entry = position + header_size
        end = entry + body_size
        while entry < end:
            kind, _, entry_header, payload = struct.unpack_from("<HHIQ", fatbin, entry)
            sm, = struct.unpack_from("<I", fatbin, entry + 28)
            entries.append((FATBIN_KINDS.get(kind, kind), sm, fatbin[entry + entry_header:entry + entry_header + payload]))
            entry += entry_header + payload
        binaries.append(entries)
        position = end
    return binaries


def cubin_functions(cubin):
    """Names of the function symbols of a cubin (an ELF file)."""
    sections = elf_sections(cubin)
    names = []
    for _name, kind, offset, size, link in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][2]
        for position in range(offset, offset + size, 24):
            name_offset, info = struct.unpack_from("<IB", cubin, position)
            if info & 0xF == 2:  # STT_FUNC
                start = strings + name_offset
                names.append(cubin[start:cubin.index(b"\0", start)].decode())
    return names


def nested_name(mangled):
    """The components of an Itanium-mangled nested name: _ZN4vorn7backend...E -> ["vorn", "backend", ...]."""
    if not mangled.startswith("_ZN"):
        return [mangled]
    parts, position = [], 3
    while mangled[position].isdigit():
        digits = position
        while mangled[position].isdigit():
            position += 1
        length = int(mangled[digits:position])
        parts.append(mangled[position:position + length])
        position += length
    return parts
