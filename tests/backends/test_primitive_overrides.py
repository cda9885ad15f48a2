"""Per-primitive temperatures, emissivities and SIF spectra set before more instances are added keep their values
for the primitives they were set for, on every backend, and the added instances' primitives have none: their
material's temperature, the default emissivity and no SIF. So a scene whose overrides were set before its last
instance was added gives what the same scene gives with that instance in place before the overrides were set,
its primitives given those values. The scene: a ground of two triangles held warmer (and blacker) by its
overrides than its material says, a leaf plate of two over it, and a second plate added far outside the view."""
import numpy as np
import pytest
import vorn_gpu

from optical_scenes import camera

F32 = np.float32
MATERIAL_K = 280.0  # the material's temperature, which every primitive without an override shows
DEFAULT_EMISSIVITY = 0.97  # the element paths' emissivity of a primitive without one
# the ground's and the first plate's two triangles each; the added plate's, none of their own
OVERRIDES = {"temperatures": F32([340, 340, 300, 300]), "emissivities": F32([1.0, 1.0, 0.9, 0.9]),
             "sif": F32([1.0, 1.0, 2.0, 2.0])}
NONE = {"temperatures": MATERIAL_K, "emissivities": DEFAULT_EMISSIVITY, "sif": 0.0}
PLATE = (F32([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]]), F32([[0, 0, 1]] * 4),
         np.int32([[0, 1, 2], [0, 2, 3]]))


def plates(backend, mode, late, overrides=True):
    """The scene in `mode` ("element", "thermal" or "sif"); with `late` the overrides are set while it holds
    the ground and the first plate and the second plate is added after, otherwise they are set once both plates
    are in place, the second plate's primitives given the values they have without overrides. Without
    `overrides`, none are set."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.9]))  # the material's reflectance, or emissivity in thermal mode
    scene.add_material(0, 0, [0.0, 0.0, MATERIAL_K])
    ground = vorn_gpu.make_ground_plane(4.0, 4.0)
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], 0), 0.0, 0.0, 0.0)
    plate = scene.add_mesh(*PLATE, 0)
    scene.add_instance(plate, 0.0, 0.0, 0.5)
    scene.set_sensor(0, 6, 6, 3.0, 3.0, camera(0.0, 0.0, 10.0))
    if mode == "thermal":
        scene.set_thermal_mode(True, [10000.0])
    elif mode == "sif":
        scene.set_sif_only_mode(True)
    if not late:
        scene.add_instance(plate, 50.0, 50.0, 0.5)
    scene.build()  # a scene built before its overrides are set, as OptiX asks
    if overrides:
        values = {key: np.concatenate([v, np.full(2 * (not late), NONE[key], F32)]) for key, v in OVERRIDES.items()}
        if mode == "sif":
            scene.set_primitive_sif_spectra(values["sif"], 1)
        else:
            scene.set_primitive_temperatures(values["temperatures"])
            if mode == "element":
                scene.set_primitive_emissivities(values["emissivities"])
    if late:
        scene.add_instance(plate, 50.0, 50.0, 0.5)
        scene.build()
    return scene


def run(backend, mode, scene):
    if mode == "element":
        return np.stack(backend.element_irradiance(scene, 1, 64, sky_lw_radiance=100.0))
    return backend.backward(scene, 4, 2, outputs=("radiance",))["payload"]


@pytest.mark.parametrize("mode", ["element", "thermal", "sif"])
def test_primitive_overrides_keep_their_values_when_instances_are_added(each_backend, mode):
    late = run(each_backend, mode, plates(each_backend, mode, late=True))
    np.testing.assert_allclose(late, run(each_backend, mode, plates(each_backend, mode, late=False)), rtol=1e-5)
    # the overrides count: the ground is warmer than its material, and only the overrides give SIF
    assert not np.allclose(late, run(each_backend, mode, plates(each_backend, mode, late=True, overrides=False)),
                           rtol=0.05)


def test_element_longwave_without_overrides_takes_the_material_temperature(each_backend):
    """Without per-primitive temperatures every surface emits at its material's temperature with the default
    emissivity, as the same values set as overrides give."""
    scene = plates(each_backend, "element", late=False, overrides=False)
    given = plates(each_backend, "element", late=False)
    given.set_primitive_temperatures(np.full(6, MATERIAL_K, F32))
    given.set_primitive_emissivities(np.full(6, DEFAULT_EMISSIVITY, F32))
    top, bottom = run(each_backend, "element", scene)
    np.testing.assert_allclose(np.stack([top, bottom]), run(each_backend, "element", given), rtol=1e-5)
    # the first plate's underside sees the ground at the material's temperature, far above the sky's 100
    assert bottom[2:4].min() > 300
