"""One script, every backend: the scene-manager methods take the same keywords on the CPU, Vulkan and
OptiX, under either name an argument once had on one backend, and refuse alike what no backend takes."""
import numpy as np
import pytest

F32 = np.float32
TABLE = F32([0.3, 0.5, 0.4, 0.1, 1.5, 0.2])  # soil | leaf front, back, transmittance | sun | sky
QUAD = np.array([[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]], F32)
UP = np.tile(F32([0, 0, 1]), (4, 1))  # the Vulkan images need vertex normals
TWO_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
CAMERA = np.array([1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 5, 0, 0, 0, 1], F32)


def leaf_at(height):
    return np.array([[1, 0, 0, 0.8], [0, 1, 0, 0.8], [0, 0, 1, height]], F32).ravel()


# The keywords of each backend's former signature; a script may use either set on any backend.
SPELLINGS = {
    "xform": dict(id="id", xform="xform", xforms="xforms", cam_xform="cam_xform", num_repetitions="num_repetitions"),
    "transform": dict(id="instance_id", xform="transform", xforms="transforms", cam_xform="camera_transform",
                      num_repetitions="count"),
}


def script(each_backend, names):
    """A tiled soil with two leaves, every argument by keyword."""
    n = SPELLINGS[names]
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(parameters=TABLE)
    soil = scene.add_material(type=0, offset=0)
    leaf = scene.add_material(type=13, offset=1, scalar_params=[0.5, 0.5])
    scene.add_instance(mesh_id=scene.add_mesh(vertices=QUAD, normals=UP, indices=TWO_TRIANGLES, material_id=soil))
    small = scene.add_mesh(vertices=QUAD * F32(0.2), normals=UP, indices=TWO_TRIANGLES, material_id=leaf)
    scene.add_instance_xform(mesh_id=small, **{n["xform"]: leaf_at(0.5)})
    scene.add_instances_xform(mesh_id=small, **{n["xforms"]: leaf_at(0.9)[None, :]})
    scene.set_emitter(type=0, direction=F32([0.3, 0.1, 0.95]), spectral_offset=4)
    scene.set_sky(spectral_offset=5)
    scene.set_repetitive(**{n["num_repetitions"]: 4}, scene_x_size=2.0, scene_y_size=2.0)
    scene.set_sensor(type=0, width=4, height=4, ortho_w=2.0, ortho_h=2.0, **{n["cam_xform"]: CAMERA})
    scene.set_populate_primitive_soa(enabled=True)
    scene.build()
    scene.update_instance_transform(**{n["id"]: 2, n["xform"]: leaf_at(1.2)})
    scene.refit_ias()
    return scene


def test_a_script_runs_alike_under_either_set_of_keywords(each_backend):
    images = [each_backend.backward(script(each_backend, names), 4, 3)["payload"] for names in SPELLINGS]
    np.testing.assert_array_equal(images[0], images[1])
    assert images[0].sum() > 0


@pytest.mark.parametrize("call, message", [
    (lambda s: s.add_instance_xform(0, xform=leaf_at(0.5), transform=leaf_at(0.5)),
     "add_instance_xform() got xform and transform, two names of one argument: give one of them"),
    (lambda s: s.update_instance_transform(0, leaf_at(0.5), instance_id=0),
     "update_instance_transform() got id and instance_id, two names of one argument: give one of them"),
    (lambda s: s.update_instance_transform(instance_id=0),
     "update_instance_transform() missing required argument 'xform' (or 'transform')"),
    (lambda s: s.set_repetitive(scene_x_size=2.0, scene_y_size=2.0),
     "set_repetitive() missing required argument 'num_repetitions' (or 'count')"),
    (lambda s: s.set_repetitive(count=2, scene_x_size=2.0),
     "set_repetitive() missing required argument 'scene_y_size'"),
    (lambda s: s.set_repetitive(num_repetitions=2.5, scene_x_size=2.0, scene_y_size=2.0),
     "set_repetitive(): num_repetitions must be an integer, not float"),
    (lambda s: s.set_sensor(0, 4, 4, 2.0, 2.0),
     "set_sensor() missing required argument 'cam_xform' (or 'camera_transform')"),
    (lambda s: s.add_instances_xform(0, transforms="a"),
     "add_instances_xform(): transforms must be an array of numbers, not str"),
])
def test_an_argument_given_twice_or_not_at_all_is_refused_alike(each_backend, call, message):
    scene = each_backend.new_scene()
    scene.add_mesh(QUAD, UP, TWO_TRIANGLES, 0)
    scene.add_instance(0)
    with pytest.raises(TypeError) as refused:
        call(scene)
    assert str(refused.value) == message


def test_a_transform_refusal_names_the_keyword_given(each_backend):
    scene = each_backend.new_scene()
    scene.add_mesh(QUAD, UP, TWO_TRIANGLES, 0)
    for keyword in ("xform", "transform"):
        with pytest.raises(ValueError, match=f"^{keyword} must be the 12 values of a row-major 3x4 transform"):
            scene.add_instance_xform(0, **{keyword: np.zeros(13, F32)})
    assert scene.num_instances() == 0


# One workflow on each backend: the CPU function, the Vulkan and the OptiX method (None: the backend has none).
WORKFLOWS = {
    "forward": ("simulate_forward_cpu", "VulkanSceneManager.simulate_forward_radiation", "Simulator.simulate_forward"),
    "flux": ("simulate_flux_cpu", "VulkanSceneManager.simulate_flux", "Simulator.simulate_flux"),
    "image": ("simulate_cpu", "VulkanSceneManager.simulate_backward", "Simulator.simulate"),
    "BRF": ("simulate_brf_cpu", "VulkanSceneManager.simulate_brf", None),
    "LiDAR": ("simulate_lidar_cpu", "VulkanSceneManager.simulate_lidar", "Simulator.simulate_lidar"),
    "element": ("run_energy_balance_cpu", "VulkanSceneManager.run_energy_balance_gpu", "Simulator.run_energy_balance"),
    "element, many bands": ("run_energy_balance_multiband_cpu", "VulkanSceneManager.run_energy_balance_multiband_gpu",
                            "Simulator.run_energy_balance_multiband"),
}


def scalar_defaults(path):
    """{argument: its default as written, or None without one} of the binding's signature line, for the
    arguments whose default is a number or a bool (an array or None default is the backend's own)."""
    import vorn_gpu
    owner, _, name = path.rpartition(".")
    function = getattr(getattr(vorn_gpu, owner) if owner else vorn_gpu, name)
    line = function.__doc__.splitlines()[0]
    inside = line[line.index("(") + 1:line.rindex(") ->")]
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(inside + ","):
        depth += ch in "([{"
        depth -= ch in ")]}"
        if ch == "," and depth == 0:
            parts.append(inside[start:i].strip())
            start = i + 1
    out = {}
    for part in parts:
        name, _, default = part.partition("=")
        name = name.split(":")[0].strip()
        default = default.strip() or None
        if default is None or default in ("True", "False") or default.lstrip("-").replace(".", "", 1).isdigit():
            out[name] = default
    return out


@pytest.mark.parametrize("workflow", WORKFLOWS)
def test_a_run_argument_takes_the_same_default_on_every_backend(workflow):
    """A script moves between backends unchanged: an argument one backend defaults, every backend that takes
    it defaults alike, so that leaving it out is no TypeError elsewhere and means the same number."""
    signatures = {path: scalar_defaults(path) for path in WORKFLOWS[workflow] if path}
    names = set().union(*signatures.values())
    for name in sorted(names):
        defaults = {path: signature[name] for path, signature in signatures.items() if name in signature}
        given = {float(d) if d not in ("True", "False") else d for d in defaults.values() if d is not None}
        if not given:
            continue
        assert None not in defaults.values() and len(given) == 1, f"{name}: {defaults}"


def test_a_forward_run_leaves_its_grid_and_band_count_to_their_defaults_on_every_backend(each_backend):
    scene = script(each_backend, "xform")
    layers = F32([0.0, 2.0])
    given = each_backend.forward_field(scene, 1, 1, layers, 4096, 1)
    if each_backend.name == "embree":
        import vorn_gpu
        left_out = vorn_gpu.simulate_forward_cpu(scene, layer_heights=layers, num_photons=4096)
    elif each_backend.name == "vulkan":
        left_out = scene.simulate_forward_radiation(layer_heights=layers, num_photons=4096)
    else:
        left_out = each_backend.simulator.simulate_forward(scene, layer_heights=layers, num_photons=4096)
    np.testing.assert_array_equal(left_out["grid"], given["grid"])
