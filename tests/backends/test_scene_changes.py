"""The scene-change contract (core/scene_contract.h) on every backend: a setter used on a built scene gives
the next run what a scene built fresh with the same settings gives, bitwise (each backend draws the same
streams for the same request); an edit the contract lists as a rebuild leaves the scene unbuilt, and the
refusal says which edit; an OptiX build_reuse_gas() that fails at any device call leaves the scene unbuilt,
never built over copies of two states. docs/scenes.md lists the same table."""
import pathlib
import re
import warnings

import numpy as np
import pytest

import ground_scenes as gs
import vorn_gpu
import workflows
from backend_scenes import PARAMETRIC_SKY, nadir_camera, quad, sun_at
from optix_fixtures import needs_device
from tile_scenes import box

ROOT = pathlib.Path(__file__).resolve().parents[2]
F32 = np.float32

# ground | leaf front, back, transmittance | sun 1, sun 3 | sky 0.2, 0.5 | parametric sky
TABLE = F32([0.3, 0.4, 0.35, 0.2, 1.0, 3.0, 0.2, 0.5, *PARAMETRIC_SKY])
GROUND, LEAF, SUN, BRIGHT_SUN, SKY, BRIGHT_SKY, HW_SKY = 0, 1, 4, 5, 6, 7, 8
TILTED = sun_at(35.0, 60.0)


def described(scene, leaf_material=True):
    """A ground tile with a two-sided leaf over it, under sun and sky, seen from above; not built. Without
    `leaf_material` the leaf's material is not there (a run refuses the scene until it is added)."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(TABLE)
    ground = scene.add_material(0, GROUND)
    leaf = add_leaf_material(scene) if leaf_material else 1
    scene.add_instance(scene.add_mesh(*quad(0.0, 0.0, 2.0, 2.0), ground), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*quad(0.5, 0.5, 1.3, 1.1, 0.4), leaf), 0.0, 0.0, 0.0)
    scene.set_emitter(0, sun_at(20.0), SUN)
    scene.set_sky(SKY)
    scene.set_repetitive(3, 2.0, 2.0)
    scene.set_sensor(0, 6, 6, 2.0, 2.0, nadir_camera(1.0, 1.0, 5.0))
    return scene


def add_leaf_material(scene):
    return scene.add_material(13, LEAF, [0.5, 0.5])


def thermal(scene):
    scene.set_thermal_mode(True, [10000.0])
    scene.set_primitive_temperatures(F32([300, 300, 310, 320]))


# The setters with an effect on a built scene, each with what it is set to (bright: the edit shows in the image).
SETTERS = {
    "add_material": add_leaf_material,
    "set_hw_sky": lambda s: s.set_hw_sky(HW_SKY, *(float(c) for c in sun_at(30.0, 40.0))),
    "set_emitter": lambda s: s.set_emitter(0, TILTED, BRIGHT_SUN),
    "update_emitter_direction": lambda s: s.update_emitter_direction(TILTED),
    "upload_spectral_params": lambda s: s.upload_spectral_params(TABLE * F32(0.5)),
    "update_spectral_params": lambda s: s.update_spectral_params(LEAF, F32([0.1, 0.6])),
    "set_sky": lambda s: s.set_sky(BRIGHT_SKY),
    "set_sensor": lambda s: s.set_sensor(0, 6, 6, 1.0, 1.5, nadir_camera(0.8, 1.2, 4.0)),
    "set_repetitive": lambda s: s.set_repetitive(3, 1.5, 1.5),
    "set_thermal_mode": thermal,
    "set_primitive_emissivities": lambda s: (thermal(s), s.set_primitive_emissivities(F32([1.0, 0.9, 0.5, 0.7]))),
    "set_sif_only_mode": lambda s: (s.set_sif_only_mode(True), s.set_primitive_sif_spectra(F32([1, 2, 3, 4]), 1)),
}


def image(backend, scene):
    return backend.backward(scene, spp=4, max_depth=3)


def assert_same_arrays(got, want):
    arrays = [k for k, v in want.items() if isinstance(v, np.ndarray) and v.dtype.kind == "f"]
    assert arrays
    for key in arrays:
        assert np.array_equal(got[key], want[key], equal_nan=True), key


@pytest.mark.parametrize("setter", sorted(SETTERS))
def test_a_setter_on_a_built_scene_reaches_the_next_run(each_backend, setter):
    complete = setter != "add_material"  # else the edit adds the material the leaf lacks
    edited = described(each_backend.new_scene(), leaf_material=complete)
    if not hasattr(edited, setter):
        pytest.skip(f"{each_backend.label} has no {setter}")
    edited.build()
    before = image(each_backend, edited) if complete else None
    SETTERS[setter](edited)
    assert edited.is_built()
    got = image(each_backend, edited)
    fresh = described(each_backend.new_scene(), leaf_material=complete)
    SETTERS[setter](fresh)
    fresh.build()
    want = image(each_backend, fresh)
    assert_same_arrays(got, want)
    if complete:
        assert not np.array_equal(got["payload"], before["payload"])  # the edit shows


@pytest.mark.parametrize("setter", ["set_thermal_mode", "set_primitive_emissivities", "set_sif_only_mode"])
def test_a_mode_set_after_the_build_takes_effect_without_the_tables_switch(each_backend, setter):
    """Without set_populate_primitive_soa(True) (OptiX's default) a build makes no per-primitive tables unless
    a mode needs them; a mode and overrides set after the build give the next run what they give set before."""
    scenes = [described(each_backend.new_scene()) for _ in range(2)]
    for scene in scenes:
        scene.set_populate_primitive_soa(False)
    edited, fresh = scenes
    edited.build()
    image(each_backend, edited)
    SETTERS[setter](edited)
    SETTERS[setter](fresh)
    fresh.build()
    assert_same_arrays(image(each_backend, edited), image(each_backend, fresh))


def test_a_new_sun_reaches_every_forward_run(each_backend):
    """The sun three times as bright after the build triples the flux, as the rebuilt scene gives it."""
    scene = described(each_backend.new_scene())
    scene.set_sky(-1)
    scene.build()
    first = each_backend.flux(scene, 1, 1, 4000, 1)["downwelling"].sum()
    scene.set_emitter(0, sun_at(20.0), BRIGHT_SUN)
    again = each_backend.flux(scene, 1, 1, 4000, 1)["downwelling"].sum()
    scene.build()
    assert again == pytest.approx(3 * first, rel=1e-3)  # the same photons, their weights summed in float
    assert each_backend.flux(scene, 1, 1, 4000, 1)["downwelling"].sum() == again


def refusal_start(backend):
    return {"embree": "Embree: build the scene before tracing rays",
            "vulkan": "Vulkan: build the scene before simulating an image",
            "optix": "Scene not built. Call scene.build() first."}[backend.name]


@pytest.mark.parametrize("edit, why, reuse", [
    (lambda s: s.add_instance(0, 0.0, 0.0, 1.0), "an instance was added after the last build", False),
    (lambda s: s.add_mesh(*quad(0.0, 0.0, 1.0, 1.0, 2.0), 0), "a mesh was added after the last build", False),
    (lambda s: s.clear_for_reuse(),
     "clear_for_reuse() was called after the last build; set the optics again, then build_reuse_gas()", True),
], ids=["add_instance", "add_mesh", "clear_for_reuse"])
def test_an_edit_that_unbuilds_the_scene_is_named_by_the_refusal(each_backend, edit, why, reuse):
    scene = described(each_backend.new_scene())
    scene.build()
    want = image(each_backend, scene)
    edit(scene)
    assert not scene.is_built()
    start = refusal_start(each_backend)
    said = f"{start} {why[0].upper()}{why[1:]}." if start.endswith(".") else f"{start}: {why}"
    with pytest.raises(RuntimeError, match="^" + re.escape(said) + "$"):
        image(each_backend, scene)
    if reuse:
        described_optics(scene)
        scene.build_reuse_gas()
        assert_same_arrays(image(each_backend, scene), want)
    else:
        # the kept structures miss the new geometry
        with pytest.raises(RuntimeError, match="build_reuse_gas\\(\\) keeps the geometry of the last build, but "
                                               + re.escape(why) + "; call build\\(\\)$"):
            scene.build_reuse_gas()
        assert not scene.is_built()
        scene.build()
        assert scene.is_built()


def described_optics(scene):
    """What clear_for_reuse dropped from `described`, set again in the same order."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(TABLE)
    scene.add_material(0, GROUND)
    scene.add_material(13, LEAF, [0.5, 0.5])
    scene.set_emitter(0, sun_at(20.0), SUN)
    scene.set_sky(SKY)


def test_a_scene_never_built_is_refused_with_the_plain_message(each_backend):
    scene = described(each_backend.new_scene())
    with pytest.raises(RuntimeError, match="^" + re.escape(refusal_start(each_backend)) + "$"):
        image(each_backend, scene)


# --- OptiX build_reuse_gas with one device allocation refused -------------------------------------------------

MOVE = F32([1, 0, 0, 0.3, 0, 1, 0, -0.2, 0, 0, 1, 0.1])


def moved_scene(backend):
    scene = described(backend.new_scene())
    scene.build()
    return scene


@needs_device
def test_a_failed_build_reuse_gas_leaves_the_scene_unbuilt_at_every_device_allocation(request):
    """Each device allocation the call reaches is refused in turn (it makes no OptiX call): the call raises, the
    scene is unbuilt and refuses to run, naming the failure, and a build then gives the moved state; past the
    last allocation the call succeeds and gives it too."""
    backend = workflows.open_backend("optix", request)
    device = vorn_gpu._emulated_device
    moved = moved_scene(backend)
    moved.update_instance_transform(1, MOVE)
    moved.refit_ias()
    want = image(backend, moved)
    for k in range(1, 50):
        scene = moved_scene(backend)
        image(backend, scene)
        scene.update_instance_transform(1, MOVE)
        scene.set_emitter(0, sun_at(20.0), SUN)  # the emitter's copy is replaced by the call too
        device.fail_allocation_after(k - 1)
        calls = device.optix_call_counts()
        try:
            scene.build_reuse_gas()
            failed = None
        except MemoryError as error:
            failed = str(error)
        finally:
            device.fail_allocation_after(-1)
        assert device.optix_call_counts() == calls
        if failed is None:
            assert k > 2  # materials and emitter at least
            assert scene.is_built()
            scene.refit_ias()
            assert_same_arrays(image(backend, scene), want)
            break
        assert "out of memory" in failed
        assert not scene.is_built()
        with pytest.raises(RuntimeError, match="^Scene not built. Call scene.build\\(\\) first. The last "
                                               "build_reuse_gas\\(\\) failed.$"):
            image(backend, scene)
        scene.build()
        assert_same_arrays(image(backend, scene), want)
    else:
        pytest.fail("build_reuse_gas never got past its allocations")


def sif_only(scene, spectra=(1, 2, 3, 4)):
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(F32(spectra), 1)


# OptiX setters that copy to the device at once: (set-up before the build, the call whose allocation fails,
# what the user then sets to finish the edit)
AT_ONCE = {
    "upload_spectral_params": (None, lambda s: s.upload_spectral_params(TABLE * F32(0.5)), None),
    "set_thermal_mode": (None, lambda s: s.set_thermal_mode(True, [10000.0]),
                         lambda s: s.set_primitive_temperatures(F32([300, 300, 310, 320]))),
    "set_primitive_sif_spectra": (sif_only, lambda s: s.set_primitive_sif_spectra(F32([4, 3, 2, 1]), 1), None),
}


@needs_device
@pytest.mark.parametrize("setter", sorted(AT_ONCE))
def test_a_device_copy_that_failed_is_made_again_before_the_next_run(request, setter):
    """The setter's device allocation refused: it raises, the description keeps the edit, and the next run
    makes the copy first, giving what a fresh build with the setting gives (never the old copy)."""
    backend = workflows.open_backend("optix", request)
    device = vorn_gpu._emulated_device
    before, call, after = AT_ONCE[setter]
    scenes = [described(backend.new_scene()) for _ in range(2)]
    for scene in scenes:
        if before:
            before(scene)
    edited, fresh = scenes
    edited.build()
    image(backend, edited)
    device.fail_allocation_after(0)
    try:
        with pytest.raises(MemoryError, match="out of memory"):
            call(edited)
    finally:
        device.fail_allocation_after(-1)
    call(fresh)
    for scene in scenes:
        if after:
            after(scene)
    fresh.build()
    assert_same_arrays(image(backend, edited), image(backend, fresh))


# --- the table, the Python setters and the docs ----------------------------------------------------------------

ROW = re.compile(r'SceneChangeRule\{C::(\w+),\s*"([^"]*)",\s*"([^"]*)",\s*R::(\w+)')


def contract_rows():
    rows = ROW.findall((ROOT / "core" / "scene_contract.cpp").read_text())
    assert len(rows) > 20
    return rows


# Python methods of the scene managers that edit no scene description the runs read, or change what the
# build does (every other set_/add_/update_/upload_/clear_ method must have its row).
NOT_DESCRIPTION = {"set_populate_primitive_soa", "set_flattening_budget", "set_turbid_commit_failure"}


def editing_methods(cls):
    return {name for name in dir(cls) if re.match(r"(set|add|update|upload|clear)_", name)}


# the backend names of the table's parentheses, by scene manager class
BACKEND_OF = {"EmbreeSceneManager": "CPU", "VulkanSceneManager": "Vulkan", "SceneManager": "OptiX"}
SETTER = re.compile(r"(\w+)(?: \(([\w ]+)\))?")


def row_setters(setters):
    """(name, backends that have it) of each setter of a row: "name (Vulkan OptiX)", or every backend."""
    for item in setters.split(","):
        name, only = SETTER.fullmatch(item.strip()).groups()
        yield name, only.split() if only else list(BACKEND_OF.values())


@pytest.mark.parametrize("cls", sorted(BACKEND_OF))
def test_the_contract_table_and_the_setters_of_every_scene_manager_agree(cls):
    """Every setter has its row, and every setter a row names for this backend is a method of its class."""
    methods = set(dir(getattr(vorn_gpu, cls)))
    listed = {name for _, setters, _, _ in contract_rows() for name, backends in row_setters(setters)
              if BACKEND_OF[cls] in backends}
    missing = editing_methods(getattr(vorn_gpu, cls)) - listed - NOT_DESCRIPTION
    assert not missing, f"{cls}: {sorted(missing)} edit the scene without a row of the scene-change contract"
    absent = listed - methods
    assert not absent, f"{cls}: the scene-change contract names {sorted(absent)}, which {cls} lacks"


def test_the_docs_list_the_contract_table():
    text = (ROOT / "docs" / "scenes.md").read_text()
    documented = re.findall(r"^\| (`[^|]*) \| ([^|]*) \| ([^|]*) \|$", text, re.M)
    when = {"at_run": "next run", "device_copy": "next run", "refit": "`refit_ias()`", "rebuild": "`build()`"}
    every = list(BACKEND_OF.values())
    want = [(", ".join(f"`{name}()`" + ("" if backends == every else f" ({', '.join(backends)} only)")
                       for name, backends in row_setters(setters)), changes, when[kind])
            for _, setters, changes, kind in contract_rows()]
    assert documented == want


# --- what is derived from the instances follows them at refit_ias, and only then ---------------------------

# a black unit cube over a grey ground, moved by the edit: turned a quarter about z, scaled x2, lifted
CUBE_MOVE = F32([0, -2, 0, 1.5, 2, 0, 0, -0.5, 0, 0, 2, 0.5])
CUBE_SUN = sun_at(30.0, 20.0)


def cube_scene(backend, moved=False, tables=True):
    """Built; `tables`: with set_populate_primitive_soa(True), which only OptiX's build acts on."""
    scene = backend.new_scene()
    scene.set_populate_primitive_soa(tables)
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 0.0, 1.0, 0.1]))
    scene.add_instance(scene.add_mesh(*quad(-3.0, -3.0, 3.0, 3.0), scene.add_material(0, 0)), 0.0, 0.0, 0.0)
    scene.add_instance(scene.add_mesh(*box((0.0, 0.0, 0.0), (1.0, 1.0, 1.0)), scene.add_material(0, 1)), 0.0, 0.0, 0.1)
    scene.set_emitter(0, CUBE_SUN, 2)
    scene.set_sky(3)
    scene.set_sensor(0, 8, 8, 6.0, 6.0, nadir_camera(0.0, 0.0, 20.0))
    if moved:
        scene.update_instance_transform(1, CUBE_MOVE)
    scene.build()
    return scene


def derived(backend, scene):
    """What a run or query derives from the instances: bounds, primitive table, element irradiance, and the
    forward photons of the untiled scene (which enter its box)."""
    out = {"aabb": np.ravel(scene.aabb()), "heights": np.float64([scene.min_height(), scene.max_height()])}
    out.update({f"table {k}": np.asarray(v) for k, v in backend.primitive_table(scene).items()})
    top, bottom = backend.element_irradiance(scene, 0, 32, sun_irradiance=1.0, sky_diffuse_radiance=0.1,
                                             sun_dir=tuple(float(c) for c in CUBE_SUN))
    out.update({"element top": np.asarray(top), "element bottom": np.asarray(bottom)})
    forward = backend.forward_field(scene, 2, 2, F32([-1.0, 3.0]), 4000, 1)
    out.update({f"forward {k}": v for k, v in forward.items() if isinstance(v, np.ndarray) and v.dtype.kind == "f"})
    return out


def assert_same_derived(got, want):
    assert got.keys() == want.keys()
    for key in want:
        assert np.array_equal(got[key], want[key], equal_nan=True), key


def test_a_moved_instance_is_derived_where_it_is_traced(each_backend):
    """Between update_instance_transform and refit_ias() every backend traces the instance where it was (Vulkan
    refuses its runs), and what it derives from the instances is that scene's; after refit_ias() all of it is
    what a build with the instance moved gives."""
    scene = cube_scene(each_backend)
    before = derived(each_backend, scene)
    scene.update_instance_transform(1, CUBE_MOVE)
    if each_backend.name == "vulkan":
        with pytest.raises(RuntimeError, match="an instance was moved after the last build; refit_ias\\(\\) traces it"):
            each_backend.element_irradiance(scene, 0, 32, sun_irradiance=1.0)
        # its bounds are those it traced, as on the other backends (it refused them, naming build())
        assert np.array_equal(np.ravel(scene.aabb()), before["aabb"])
        assert np.array_equal(np.float64([scene.min_height(), scene.max_height()]), before["heights"])
    else:
        assert_same_derived(derived(each_backend, scene), before)
    scene.refit_ias()
    moved = derived(each_backend, scene)
    assert moved["aabb"][5] == pytest.approx(2.5)
    assert_same_derived(moved, derived(each_backend, cube_scene(each_backend, moved=True)))


def plate_scene(backend, plate_at):
    """A ground quad under a plate of 5,000 triangles at `plate_at`, and a second placement of the plate far off
    (so that the CPU keeps the plate's mesh instanced at the build and flattens it in its element scenes); sun
    straight down. Built."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.5, 0.0, 1.0]))
    material = scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(*quad(-2.0, -2.0, 2.0, 2.0), material), 0.0, 0.0, 0.0)
    vertices, triangles = gs.grid_sheet(-1.0, 1.0, -1.0, 1.0, 50)
    plate = scene.add_mesh(F32(vertices), F32(np.tile([0.0, 0.0, 1.0], (len(vertices), 1))), np.int32(triangles), material)
    for x, y, z in (plate_at, (30.0, 30.0, 1.0)):
        scene.add_instance_xform(plate, F32([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z]))
    scene.set_emitter(0, F32([0, 0, 1]), 2)
    scene.build()
    return scene


def test_build_reuse_gas_keeps_a_moved_instance_where_it_was_traced(each_backend):
    """build_reuse_gas() keeps the geometry of the last build: an instance moved before it is traced where it
    was, as without it. The element run gives what the scene built with the plate there gives (on the CPU
    through element scenes made for the plate's large mesh) and warns that the plate moved; Vulkan refuses.

    Before: the CPU made its element scenes with the plate moved (light on the ground under its traced place),
    and no backend warned; Vulkan ran."""
    scene = plate_scene(each_backend, (0.0, 0.0, 1.0))
    scene.update_instance_transform(1, F32([1, 0, 0, 6.0, 0, 1, 0, 0, 0, 0, 1, 1.0]))
    scene.build_reuse_gas()

    def elements(s):
        return np.asarray(each_backend.element_irradiance(s, 0, 32, sun_irradiance=1000.0)[0])

    if each_backend.name == "vulkan":
        with pytest.raises(RuntimeError, match="an instance was moved after the last build"):
            elements(scene)
        return
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = elements(scene)
    assert np.array_equal(got, elements(plate_scene(each_backend, (0.0, 0.0, 1.0))))
    assert [w.message.id for w in caught if getattr(w.message, "id", None) == "instance-moved-not-refit"] == \
        ["instance-moved-not-refit"]


def test_the_per_primitive_switch_takes_effect_at_the_next_build_not_at_a_refit(each_backend):
    """A refit keeps the tables its build made, recomputed for the moved instance (OptiX dropped them when
    the switch was turned off after the build, and its getters then refused)."""
    scene = cube_scene(each_backend)
    scene.set_populate_primitive_soa(False)
    scene.update_instance_transform(1, CUBE_MOVE)
    scene.refit_ias()
    want = cube_scene(each_backend, moved=True)
    for name in ("get_primitive_areas", "get_primitive_normals"):
        np.testing.assert_array_equal(getattr(scene, name)(), getattr(want, name)(), err_msg=name)


# --- element runs on a scene built without the per-primitive switch ------------------------------------------

# the edits applied in turn, each followed by the element runs
ELEMENT_EDITS = [
    ("built", lambda s: None),
    ("moved and refitted", lambda s: (s.update_instance_transform(1, CUBE_MOVE), s.refit_ias())),
    ("temperatures and emissivities", lambda s: (s.set_primitive_temperatures(np.linspace(280, 320, 14, dtype=F32)),
                                                 s.set_primitive_emissivities(np.linspace(0.8, 1.0, 14, dtype=F32)))),
    ("SIF-only mode and spectra", lambda s: sif_only(s, np.arange(1, 15))),
    ("moved back and refitted", lambda s: (s.update_instance_transform(1, F32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0.1])),
                                           s.refit_ias())),
]


def element_runs(backend, scene):
    """Shortwave and longwave element irradiance (the longwave reads the primitive overrides) and the multiband
    shortwave field."""
    sun = tuple(float(c) for c in CUBE_SUN)
    out = {}
    out["shortwave"] = backend.element_irradiance(scene, 0, 16, sun_irradiance=1.0, sky_diffuse_radiance=0.1,
                                                  sun_dir=sun)
    out["longwave"] = backend.element_irradiance(scene, 1, 16, sky_lw_radiance=100.0)
    out["multiband"] = backend.element_irradiance_multiband(scene, 1, 16, F32([1.0]), F32([0.1]), sun_dir=sun)
    return {f"{name} {i}": np.asarray(a) for name, arrays in out.items() for i, a in enumerate(arrays)}


def test_element_runs_give_the_answer_of_the_per_primitive_switch_without_it(each_backend):
    """A scene built with set_populate_primitive_soa(False) gives every element run, after each edit of the
    instances and the overrides, what the same scene built with the switch on gives, bitwise (one element
    stream per sample); the moved cube shows in the runs. The switch governs what a build makes and the
    getters report, not what the element runs trace."""
    without, tabled = cube_scene(each_backend, tables=False), cube_scene(each_backend, tables=True)
    answers = []
    for name, edit in ELEMENT_EDITS:
        edit(without)
        edit(tabled)
        got = element_runs(each_backend, without)
        assert_same_derived(got, element_runs(each_backend, tabled))
        answers.append(got)
        if name == "built" and each_backend.name == "optix":
            # its build made no per-primitive tables, whatever the runs made for themselves
            with pytest.raises(RuntimeError, match="call set_populate_primitive_soa\\(True\\) before build\\(\\)$"):
                without.get_instance_primitive_offsets()
    assert not np.array_equal(answers[1]["shortwave 0"], answers[0]["shortwave 0"])  # the move shows
    assert not np.array_equal(answers[2]["longwave 0"], answers[1]["longwave 0"])  # and the overrides


def test_an_added_instance_is_counted_at_once_and_a_moved_one_changes_its_areas_at_refit(each_backend):
    """docs/scenes.md: n_primitives() counts an added instance's triangles from add_instance() on, and so do the
    per-primitive tables, on every backend; a moved instance's areas follow at refit_ias()."""
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.float32([0.1, 0.1, 0.1, 0.05, 1.0, 0.0]))
    material = scene.add_material(0, 0)
    mesh = scene.add_mesh(np.float32([[0, 0, 0], [1, 0, 0], [1, 1, 0]]), np.zeros((0, 3), np.float32),
                          np.int32([[0, 1, 2]]), material)
    scene.add_instance(mesh)
    scene.build()
    scene.add_instance(mesh, 0.0, 0.0, 0.5)
    assert scene.n_primitives() == 2
    np.testing.assert_allclose(scene.get_primitive_areas(), [0.5, 0.5])
    np.testing.assert_array_equal(scene.get_primitive_mat_ids(), [material, material])
    np.testing.assert_array_equal(scene.get_instance_primitive_offsets(), [0, 1, 2])
    np.testing.assert_array_equal(scene.get_primitive_normals(), [[0, 0, 1], [0, 0, 1]])
    scene.build()
    np.testing.assert_array_equal(scene.get_primitive_mat_ids(), [material, material])
    scene.update_instance_transform(1, np.float32([2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0.5]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a move not yet refit may warn
        np.testing.assert_allclose(scene.get_primitive_areas(), [0.5, 0.5])
    scene.refit_ias()
    np.testing.assert_allclose(scene.get_primitive_areas(), [0.5, 2.0])
