"""VulkanSceneManager.simulate_backward: batches of samples against simulate_cpu, outputs and errors (the
closed forms and the agreement with simulate_cpu on every scene are tested in tests/backends)."""
import re

import numpy as np
import pytest
from scipy import stats

import vorn_gpu
from optical_scenes import canopy, plane, quad, sun_at

ALL_OUTPUTS = ("radiance", "standard_error", "event_aov", "scattering_order")
# the device sums in float, the CPU backend in double: values may differ by float rounding
FLOAT_ROUNDING = 1e-5


@pytest.fixture
def manager(context, trace_shader):
    return lambda: vorn_gpu.VulkanSceneManager(context, trace_shader)


def test_more_bands_than_the_largest_program_are_refused(manager):
    """The largest program variant carries 128 bands a path: set_num_bands refuses more, as OptiX's does."""
    scene = manager()
    scene.set_num_bands(128)
    with pytest.raises(RuntimeError, match=r"^num_bands=129 exceeds GPU limit of 128\. Use spectral batching to "
                                           r"simulate more bands\.$"):
        scene.set_num_bands(129)


def combined_z(a, b):
    """Per-pixel z of two renders from their standard errors, with the float rounding of the values."""
    spread = np.sqrt(a["standard_error"] ** 2 + b["standard_error"] ** 2 +
                     (FLOAT_ROUNDING * np.maximum(np.abs(a["payload"]), np.abs(b["payload"]))) ** 2)
    return (a["payload"] - b["payload"]) / np.maximum(spread, np.finfo(np.float32).tiny)


def assert_statistically_equal(a, b):
    image_a, image_b = a["payload"], b["payload"]
    cells = image_a[..., 0].size
    mean_error = np.sqrt((a["standard_error"] ** 2).sum(axis=(0, 1)) +
                         (b["standard_error"] ** 2).sum(axis=(0, 1))) / cells
    difference = image_a.mean(axis=(0, 1)) - image_b.mean(axis=(0, 1))
    assert (np.abs(difference) <= 3 * mean_error + FLOAT_ROUNDING * np.abs(image_b.mean(axis=(0, 1)))).all()
    # family-wise 1 % over every pixel and band
    z = combined_z(a, b)
    assert np.abs(z).max() < stats.norm.isf(0.005 / z.size), np.abs(z).max()


def test_planes_add_up_and_identical_calls_are_identical(manager):
    scene = canopy(manager(), crown=True, mode="radiance")
    # 17 samples: two sample batches per pixel
    first = scene.simulate_backward(spp=17, max_depth=6, outputs=ALL_OUTPUTS, max_output_order=2)
    second = scene.simulate_backward(spp=17, max_depth=6, outputs=ALL_OUTPUTS, max_output_order=2)
    image = first["payload"]
    for key in ("payload", "standard_error", "scattering_order"):
        assert first[key].tobytes() == second[key].tobytes(), key
    for kind, plane_ in first["event_aov"].items():
        assert plane_.tobytes() == second["event_aov"][kind].tobytes(), kind
    assert first["scattering_order"].shape == (4,) + image.shape
    scale = np.abs(image).max()
    np.testing.assert_allclose(sum(first["event_aov"].values()), image, atol=1e-5 * scale)
    np.testing.assert_allclose(first["scattering_order"].sum(axis=0), image, atol=1e-5 * scale)
    assert first["event_aov"]["medium"].any() and first["event_aov"]["environment"].any()
    cpu = canopy(vorn_gpu.EmbreeSceneManager(), crown=True, mode="radiance")
    assert_statistically_equal(first, vorn_gpu.simulate_cpu(cpu, spp=17, max_depth=6, outputs=ALL_OUTPUTS))


def test_a_call_keeps_nothing_of_an_earlier_one(manager):
    kwargs = dict(crown=True, mode="radiance")
    used = canopy(manager(), **kwargs)
    used.simulate_backward(spp=20, max_depth=6, outputs=ALL_OUTPUTS, max_output_order=3)
    fresh = canopy(manager(), **kwargs)
    for scene in (used, fresh):
        scene.set_emitter(0, np.float32([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89]), 0)  # a dimmer sun
    request = dict(spp=1, max_depth=3, outputs=ALL_OUTPUTS, max_output_order=0)
    a, b = used.simulate_backward(**request), fresh.simulate_backward(**request)
    assert not a["standard_error"].any()
    for key in ("payload", "scattering_order"):
        assert a[key].tobytes() == b[key].tobytes(), key
    for kind in a["event_aov"]:
        assert a["event_aov"][kind].tobytes() == b["event_aov"][kind].tobytes(), kind


def test_outputs_are_parsed(manager):
    scene = plane(manager(), np.array([0.5]), np.array([1.0]))
    assert list(scene.simulate_backward(spp=1)) == ["payload", "_execution"]
    result = scene.simulate_backward(spp=1, outputs=["standard_error"], max_output_order=-1)
    assert not result["standard_error"].any()  # a single sample has no error estimate
    with pytest.raises(ValueError, match="^unknown optical output name: albedo$"):
        scene.simulate_backward(outputs=("radiance", "albedo"))
    with pytest.raises(ValueError, match="^max_output_order must be non-negative$"):
        scene.simulate_backward(outputs=["scattering_order"], max_output_order=-1)
    # a str is one name, not its characters
    assert list(scene.simulate_backward(spp=1, outputs="standard_error")) == ["payload", "standard_error", "_execution"]
    with pytest.raises(ValueError, match="^unknown optical output name: albedo$"):
        scene.simulate_backward(outputs="albedo")


def edit(manager, change, build=True):
    scene = manager()
    rho, sun = np.array([0.3, 0.6]), np.array([1.5, 2.5])
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.concatenate([rho, sun]).astype(np.float32))
    scene.add_material(0, 0)
    vertices, normals, indices = quad(5.0)
    scene.add_mesh(vertices, normals, indices, 0)
    scene.set_emitter(0, sun_at(0.0), 2)
    scene.set_sensor(0, 4, 3, 2.0, 2.0, np.eye(4, dtype=np.float32).reshape(16))
    change(scene)
    if build:
        scene.build()
    return scene


def unknown_material_type(scene):
    with pytest.warns(UserWarning, match="^add_material: type 2 is none of the material types"):
        scene.add_material(2, 0)


@pytest.mark.parametrize("change, request_, error, message", [
    (lambda s: None, {}, RuntimeError, "Vulkan: build the scene before simulating an image"),
    (lambda s: s.set_sensor(0, 0, 3, 2.0, 2.0, np.eye(4, dtype=np.float32).reshape(16)), {}, ValueError,
     "the sensor image is 0 x 3 pixels: call set_sensor with a width and height of at least 1 first"),
    # what every backend's image refuses, in the shared words
    (lambda s: s.set_num_bands(0), {}, ValueError, "image: n_bands = 0 lies outside [1, 2147483647]; the scene's band "
                                                   "count: call set_num_bands with the number of bands its spectra "
                                                   "hold, at least 1"),
    (lambda s: None, {"spp": 0}, ValueError, "image: spp = 0 lies outside [1, 2147483647]; give the samples each pixel "
                                             "averages, at least 1"),
    (lambda s: None, {"max_depth": -1}, ValueError, "run: max_depth = -1 lies outside [0, 2147483647]; give the most "
                                                    "scattering events a path takes, 0 or more (0 traces none: an image "
                                                    "of zeros, a forward or element run the light that arrives "
                                                    "unscattered)"),
    (lambda s: s.set_thermal_mode(True, [10000.0]), {}, ValueError,
     "wavelengths: 1 thermal wavelengths (set_thermal_mode) for an image of 2 bands (set_num_bands); give one "
     "wavelength per band"),
    (lambda s: s.set_emitter(0, sun_at(0.0), 3), {}, ValueError, "sun spectrum reads past the spectral table"),
    (lambda s: s.set_sky(3), {}, ValueError, "scene sky reads past the spectral table"),
    (lambda s: s.set_hw_sky(0, 0.0, 0.0, 1.0), {}, ValueError, "scene sky reads past the spectral table"),
    (lambda s: s.set_directional_sky(0), {}, ValueError, "scene sky reads past the spectral table"),
    (lambda s: s.add_mesh(*quad(1.0), 5), {}, ValueError,
     "instance 1 uses material 5, outside the 1 materials of the scene"),
    (lambda s: (unknown_material_type(s), s.add_mesh(*quad(1.0), 1)), {}, RuntimeError,
     "Vulkan optical prototype supports diffuse, RPV, and diffuse-transmitting materials"),
    (lambda s: (s.add_material(1, 1), s.add_mesh(*quad(1.0), 1)), {}, ValueError,
     "material 1 reads past the spectral table"),
    (lambda s: s.add_mesh(quad(1.0)[0], np.zeros((0, 3), np.float32), quad(1.0)[2], 0), {}, RuntimeError,
     "Vulkan optical prototype requires one normal per vertex: mesh 1 has no vertex normals"),
])
def test_preconditions(manager, change, request_, error, message):
    scene = edit(manager, change, build=message != "Vulkan: build the scene before simulating an image")
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        scene.simulate_backward(**{"spp": 1, "max_depth": 2, **request_})


def test_preconditions_of_materials_and_sif(manager):
    scene = edit(manager, lambda s: None)
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(np.ones(scene.n_primitives(), np.float32), 1)
    with pytest.raises(ValueError, match=r"^n_sif_bands: the primitive SIF spectra \(set_primitive_sif_spectra\) hold 1 "
                                         r"bands, the image 2 \(set_num_bands\)"):
        scene.simulate_backward(spp=1)
    bare = manager()
    bare.add_mesh(*quad(1.0), 0)
    bare.set_sensor(0, 4, 3, 2.0, 2.0, np.eye(4, dtype=np.float32).reshape(16))
    bare.build()
    with pytest.raises(ValueError, match="^instance 0 uses material 0, outside the 0 materials of the scene$"):
        bare.simulate_backward(spp=1)
    bare.add_material(0, 0)
    with pytest.raises(ValueError, match="^material 0 reads past the spectral table$"):
        bare.simulate_backward(spp=1)
