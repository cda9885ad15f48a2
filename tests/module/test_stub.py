"""The type stub installed beside the module describes exactly the registered public names, with the
registered argument names, positional-only arguments and defaults, and mypy accepts a script using it. The
module's docstrings and argument lists are the stub's, so help() and inspect.signature say what an editor
says."""
import ast
import importlib.util
import inspect
import os
import pydoc
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vorn_gpu

STUB = Path(vorn_gpu.__file__).with_name("vorn_gpu.pyi")
# A class's methods with those it inherits from the stub's own classes (the scene managers' private
# base), resolved as the build's docstring table resolves them.
_generator = importlib.util.spec_from_file_location(
    "stub_docstrings", Path(__file__).resolve().parents[2] / "module_entry" / "stub_docstrings.py")
stub_docstrings = importlib.util.module_from_spec(_generator)
_generator.loader.exec_module(stub_docstrings)
class_body = stub_docstrings.class_body
BINDING_EXTRAS = {"_pybind11_conduit_v1_"}


def split_top_level(text, separator=","):
    """Split at separators outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def runtime_parameters(function):
    """(name, has_default, positional_only) per argument, from the binding layer's signature line."""
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1: line.rindex(") ->")]
    parts = split_top_level(inside)
    # arguments before a "/" are positional-only
    positional_count = parts.index("/") if "/" in parts else 0
    params = []
    for i, part in enumerate(parts):
        name = part.split(":", 1)[0].strip()
        if name in ("self", "/", "*"):  # the positional-only and keyword-only markers
            continue
        after_name = part[len(name):]
        has_default = len(split_top_level(after_name, "=")) > 1
        params.append((name, has_default, i < positional_count))
    return params


def stub_parameters(node):
    args = node.args
    positional = [(a, True) for a in args.posonlyargs] + [(a, False) for a in args.args]
    first_default = len(positional) - len(args.defaults)
    params = [(a.arg, i >= first_default, pos_only) for i, (a, pos_only) in enumerate(positional)]
    params += [(a.arg, d is not None, False) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [p for p in params if p[0] != "self"]


def stub_functions(body):
    functions = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node)
    return functions


def public(names):
    return {n for n in names if not n.startswith("_")}


@pytest.fixture(scope="module")
def stub_tree():
    assert STUB.is_file(), f"no type stub beside {vorn_gpu.__file__}"
    return ast.parse(STUB.read_text(), filename=str(STUB))


def test_stub_names_are_the_registered_names(stub_tree):
    classes = {n.name: n for n in stub_tree.body if isinstance(n, ast.ClassDef)}
    attributes = {n.target.id for n in stub_tree.body if isinstance(n, ast.AnnAssign)}
    declared = public(stub_functions(stub_tree.body)) | public(classes) | public(attributes)
    registered = public(vars(vorn_gpu))
    assert sorted(registered - declared) == [], "registered but missing from the stub"
    assert sorted(declared - registered) == [], "in the stub but not registered"
    for name in public(classes):
        runtime = {m for m in vars(getattr(vorn_gpu, name)) if callable(getattr(getattr(vorn_gpu, name), m))}
        runtime = {m for m in runtime if not m.startswith("__") or m == "__init__"} - BINDING_EXTRAS
        described = set(stub_functions(class_body(classes[name], classes)))
        assert sorted(runtime - described) == [], f"{name} methods missing from the stub"
        assert sorted(described - runtime) == [], f"{name} methods in the stub but not registered"


def signature_cases():
    for name, obj in sorted(vars(vorn_gpu).items()):
        if name.startswith("_"):
            continue
        if isinstance(obj, type):
            for method in sorted(vars(obj)):
                if (not method.startswith("_") or method == "__init__") and callable(getattr(obj, method)):
                    yield f"{name}.{method}"
        elif callable(obj):
            yield name


def registered_and_described(stub_tree, qualified):
    """The registered function and its stub definitions (one per overload)."""
    owner, _, member = qualified.rpartition(".")
    body = stub_tree.body
    if owner:
        classes = {n.name: n for n in body if isinstance(n, ast.ClassDef)}
        body = class_body(classes[owner], classes)
        function = getattr(getattr(vorn_gpu, owner), member)
    else:
        function = getattr(vorn_gpu, member)
    return function, stub_functions(body)[member]


@pytest.mark.parametrize("qualified", list(signature_cases()))
def test_stub_signature_matches_the_registration(stub_tree, qualified):
    function, nodes = registered_and_described(stub_tree, qualified)

    def shape(params):
        return [(name, pos_only) for name, _, pos_only in params]

    runtime = runtime_parameters(function)
    described = [stub_parameters(node) for node in nodes]
    # Every overload lists the registered arguments in order; one of them has exactly their defaults.
    assert all(shape(params) == shape(runtime) for params in described), (described, runtime)
    assert [d for _, d, _ in runtime] in [[d for _, d, _ in params] for params in described]


def default_value(node):
    """A default as inspect shows it (`...` prints as Ellipsis) or as the stub writes it."""
    return ... if isinstance(node, ast.Name) and node.id == "Ellipsis" else ast.literal_eval(node)


@pytest.mark.parametrize("qualified", list(signature_cases()))
def test_help_shows_the_stub_text_and_signature(stub_tree, qualified):
    function, nodes = registered_and_described(stub_tree, qualified)
    for node in nodes:
        doc = ast.get_docstring(node)
        if doc:
            assert doc in function.__doc__
    if len(nodes) == 1:
        expected = "def f" + inspect.signature(function).__str__() + ": pass"
        stub_node = ast.parse(expected).body[0]
        assert stub_parameters(stub_node) == stub_parameters(nodes[0])
        assert [default_value(d) for d in stub_node.args.defaults] == [default_value(d) for d in nodes[0].args.defaults]


def request_functions(tree):
    """{function name: [(argument, its TypedDict)]} of the stub's module functions that take a request dict."""
    typed = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)
             and any(isinstance(b, ast.Name) and b.id == "TypedDict" for b in n.bases)}
    out = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = [(a.arg, typed[a.annotation.id]) for a in node.args.args
                    if isinstance(a.annotation, ast.Name) and a.annotation.id in typed]
            if args:
                out[node.name] = args
    return out


def test_help_of_a_function_that_takes_a_request_lists_its_keys_with_their_stub_lines(stub_tree):
    """The keys, shapes and units come from the stub's TypedDict lines, read at build time: not a second copy."""
    lines = STUB.read_text().splitlines()
    functions = request_functions(stub_tree)
    assert {"solve_physiology_cpu", "execute_photosynthesis_process_dynamic_vulkan",
            "execute_energy_balance_process_optix", "assemble_sif_source_cpu"} <= set(functions)
    for name, args in functions.items():
        if not hasattr(vorn_gpu, name):
            continue
        text = pydoc.render_doc(getattr(vorn_gpu, name), renderer=pydoc.plaintext)
        for argument, typed_dict in args:
            assert f"{argument} keys ({typed_dict.name} in vorn_gpu.pyi" in text, name
            for key in typed_dict.body:
                if isinstance(key, ast.AnnAssign):
                    assert lines[key.lineno - 1].strip() in text, (name, key.target.id)


@pytest.mark.parametrize("function, request_of, given, key", [
    ("solve_physiology_cpu", "_PhysiologyRequest", {}, "apar"),
    ("execute_energy_balance_process_cpu", "_EnergyBalanceRequest", {"precomputed_shortwave": True},
     "primitive_material_ids"),
    ("finalize_sif_process_cpu", "_SifFinalizeRequest", {}, "absorbed_top"),
])
def test_a_missing_key_is_named_with_its_stub_line(stub_tree, function, request_of, given, key):
    """The KeyError names the key and what to pass: its line of the stub's TypedDict, shape and unit."""
    typed = next(n for n in stub_tree.body if isinstance(n, ast.ClassDef) and n.name == request_of)
    line = next(STUB.read_text().splitlines()[n.lineno - 1].strip() for n in typed.body
                if isinstance(n, ast.AnnAssign) and n.target.id == key)
    with pytest.raises(KeyError) as caught:
        getattr(vorn_gpu, function)(vorn_gpu.EmbreeSceneManager(), given)
    assert caught.value.args == (f"{key} is missing from the request; give {line} ({request_of} in vorn_gpu.pyi; "
                                 "help() of the function lists every key)",)


def test_classes_carry_the_stub_docstrings(stub_tree):
    for node in stub_tree.body:
        if isinstance(node, ast.ClassDef) and hasattr(vorn_gpu, node.name) and ast.get_docstring(node):
            assert getattr(vorn_gpu, node.name).__doc__ == ast.get_docstring(node)


@pytest.mark.parametrize("name", ["HAS_VULKAN", "HAS_OPTIX", "HAS_EMBREE", "TURBID_MAX_SAMPLE_BUDGET"])
def test_stub_attribute_types(stub_tree, name):
    annotation = next(n.annotation.id for n in stub_tree.body if isinstance(n, ast.AnnAssign) and n.target.id == name)
    assert type(getattr(vorn_gpu, name)).__name__ == annotation


USER_SCRIPT = """
    import numpy as np
    import vorn_gpu

    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.1, 0.4, 1.5, 1.0], np.float32))
    soil = scene.add_material(0, 0)
    plane = vorn_gpu.make_ground_plane(half_w=1.0, half_h=1.0)
    scene.add_instance(scene.add_mesh(plane["vertices"], plane["normals"], plane["indices"], soil), 1.0, 1.0)
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 2)
    scene.set_repetitive(5, 2.0, 2.0)
    scene.build()
    image: np.ndarray = vorn_gpu.simulate_cpu(scene, spp=4, outputs=("radiance", "standard_error"))["payload"]
    views = np.array([0.0, 0.0, 1.0], np.float32)
    brf = vorn_gpu.simulate_brf_cpu(scene, views, num_photons=16384)["brf"]
    grid = vorn_gpu.simulate_forward_cpu(scene, layer_heights=[0.0, 1.0], num_photons=1000, num_bands=2)["grid"]
    lidar = vorn_gpu.simulate_lidar_cpu(scene, [1.0, 1.0, 10.0], [0.0, 0.0, -1.0], 1)
    n: int = lidar["num_returns"] + scene.n_primitives()
    executor: str = lidar["_execution"]["executor"]
    absorbed = vorn_gpu.simulate_forward_cpu(scene, 1, 1, [0.0, 1.0], progress=lambda done, total, ms: None)
    print(image.shape, brf.shape, grid.shape, n, executor, absorbed["grid"].sum())
"""

MISTAKES = """
    import vorn_gpu

    scene = vorn_gpu.EmbreeSceneManager()
    vorn_gpu.simulate_brf_cpu(scene)
    vorn_gpu.simulate_forward_cpu(scene, num_photons=10)
    vorn_gpu.simulate_cpu(scene)["image"]
    scene.set_num_bands(n=3)
    vorn_gpu.simulate_cpuu(scene)
"""


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    pytest.importorskip("mypy")
    return tmp_path_factory.mktemp("mypy_cache")


def run_mypy(tmp_path, cache, source):
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    (stubs / "vorn_gpu.pyi").write_text(STUB.read_text())
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(source))
    env = dict(os.environ, MYPYPATH=str(stubs))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(cache), str(script)],
                          capture_output=True, text=True, env=env, cwd=tmp_path)


def test_mypy_accepts_a_script_using_the_stub(tmp_path, mypy_cache):
    result = run_mypy(tmp_path, mypy_cache, USER_SCRIPT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_reports_mistakes_through_the_stub(tmp_path, mypy_cache):
    result = run_mypy(tmp_path, mypy_cache, MISTAKES)
    lines = [line for line in result.stdout.splitlines() if ": error:" in line]
    # one error per mistaken line (5 to 9 of the dedented script)
    assert sorted({int(line.split(":")[1]) for line in lines}) == [5, 6, 7, 8, 9], result.stdout
