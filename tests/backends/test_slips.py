"""Ordinary slips of a user: a value that cannot be meant is refused with a message naming it, and a value
that is possible but almost surely a unit slip or a forgotten call runs with a UserWarning that says which.
Ctrl-C stops a forward run at its next batch boundary whether or not a progress callable is given."""
import pathlib
import sys
import warnings

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import process_requests  # noqa: E402
from warning_checks import warning_ids, warns  # noqa: E402

F32 = np.float32
I32 = np.int32
QUAD = I32([[0, 1, 2], [0, 2, 3]])
UP = F32([0.0, 0.0, 1.0])
SUN = F32([0.5, 0.0, 0.866])
LAYERS = F32([0.0, 1.5])
DOWN = F32([0.0, 0.0, -1.0])
# two LiDAR pulses from 300 m at the middle of the tile: at nadir and 20 degrees off it
_TILT = np.radians(20.0)
SCAN_DIRECTIONS = F32([0.0, 0.0, -1.0, np.sin(_TILT), 0.0, -np.cos(_TILT)])
SCAN_ORIGINS = F32([0.5, 0.5, 300.0, 0.5 - 300.0 * np.tan(_TILT), 0.5, 300.0])
# a camera 3 m above the middle of the tile, looking down
CAMERA = F32([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 3, 0, 0, 0, 1])


def box(z0, z1, inward=False):
    """A closed unit box over [0, 1]^2 between z0 and z1, its faces outward (or inward)."""
    corners = F32([[0, 0, z0], [1, 0, z0], [1, 1, z0], [0, 1, z0], [0, 0, z1], [1, 0, z1], [1, 1, z1], [0, 1, z1]])
    faces = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
    triangles = I32([[a, b, c] for a, b, c, _ in faces] + [[a, c, d] for a, _, c, d in faces])
    normals = corners - F32([0.5, 0.5, 0.5 * (z0 + z1)])  # per vertex, as the Vulkan programs read them
    return corners, normals, triangles[:, ::-1].copy() if inward else triangles


def slip_scene(manager, leaf_material=1, sun=SUN, ground=1.0, plane=True, sensor=True, turbid=None, sky=False,
               build=True, tiled=True):
    """A 1 m periodic tile: a ground (instance 0, soil 0.1) of side `ground` under two leaf triangles
    (instance 1), or under a closed box of turbid leaves (`turbid` "outward" or "inward", or "mirrored": an
    outward box placed by the mirror x -> 1 - x, which turns its faces inward); `sun` None never sets the sun,
    `sky` sets a uniform sky ("dark": of radiance 0). Table: soil | leaf front, back, transmittance | sun (and
    sky radiance) | 0. Not `tiled`: the same tile alone."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.1, 0.1, 0.1, 0.05, 1.0, 0.0]))
    soil = manager.add_material(0, 0)
    manager.add_material(13, 1, [0.5, 0.5])
    g = ground
    manager.add_instance(manager.add_mesh(F32([[0, 0, 0], [g, 0, 0], [g, g, 0], [0, g, 0]]), np.tile(UP, (4, 1)),
                                          QUAD, soil))
    if turbid is None:
        leaves = F32([[0.2, 0.2, 0.5], [0.8, 0.2, 0.6], [0.5, 0.8, 0.5], [0.1, 0.6, 0.9], [0.9, 0.7, 0.8],
                      [0.4, 0.1, 0.9]])
        manager.add_instance(manager.add_mesh(leaves, np.tile(UP, (6, 1)), I32([[0, 1, 2], [3, 4, 5]]),
                                              leaf_material))
    else:
        mesh = manager.add_mesh(*box(0.2, 1.2, inward=turbid == "inward"), 1)
        if turbid == "mirrored":
            manager.add_instance_xform(mesh, F32([-1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0]))
        else:
            manager.add_instance(mesh)
        manager.set_optical_turbid_media(leaf_area_density=[3.0], leaf_angle_types=[0], orientations=[1],
                                         leaf_characteristic_lengths=[0.05], material_medium_ids=[-1, 0])
    if sun is not None:
        manager.set_emitter(0, F32(sun), 4)
    if sky:  # True: a uniform sky of radiance 1; "dark": a sky slot kept at radiance 0
        manager.set_sky(4 if sky is True else 5)
    if tiled:
        manager.set_repetitive(30, 1.0, 1.0)
    if sensor:
        camera = np.eye(4, dtype=F32)
        camera[:3, 3] = (0.5, 0.5, 3.0)
        manager.set_sensor(0, 2, 2, 1.0, 1.0, camera.ravel())
    if not build:
        return manager
    manager.build()
    if plane:
        manager.set_measurement_plane(manager.max_height())
    return manager


def forward(backend, scene, num_photons=2048, **kw):
    return backend.forward_field(scene, 1, 1, LAYERS, num_photons, 1, **kw)


def physiology(energy_balance=False, **changes):
    request = process_requests.physiology_request()
    if energy_balance:  # air at 298.15 K, 1500 Pa of vapour, relative humidity 0.7 (0.47 from the other two)
        process_requests.add_dynamic_energy_balance(request)
    request.update({key: np.full(2, value, F32) for key, value in changes.items()})
    return request


def without(request, *keys):
    return {key: value for key, value in request.items() if key not in keys}


def process(function, request_for, **changes):
    """The call of plant process `function` on the scene, its request from `request_for(scene's primitives)`."""
    def call(backend, scene):
        request = request_for(scene.n_primitives())
        request.update(changes)
        return backend.process(function, scene, request)
    return call


def static_photosynthesis(backend, scene, wavelengths):
    request = process_requests.static_request()
    request["wavelengths"] = F32(wavelengths)
    return backend.process("execute_photosynthesis_process_static", scene, request)


def unconverged_energy_balance(backend, scene):
    request = process_requests.energy_request_for(scene.n_primitives())
    request["max_iterations"] = 1
    return backend.process("execute_energy_balance_process", scene, request)


# (scene changes, the call on the built scene (None: build() itself), exception, message pattern)
ERRORS = [
    pytest.param({}, lambda b, s: forward(b, s, terrain_instance_id=7), IndexError,
                 r"^terrain_instance_id \(7\) must be -1 or name one of the scene's 2 instances$"
                 r"|^Vulkan terrain instance id is invalid$", id="terrain_instance_id naming no instance"),
    pytest.param(dict(leaf_material=5), lambda b, s: forward(b, s), ValueError,
                 "^instance 1 uses material 5, outside the 2 materials of the scene$", id="material 5 of 2"),
    pytest.param({}, lambda b, s: forward(b, s, num_photons=0), ValueError,
                 r"^run: num_photons = 0 lies outside \[1, inf\); give the photons the run traces, at least 1",
                 id="num_photons 0"),
    # the forward photons' BRF where the backend has one, else its BRF workflow
    pytest.param({}, lambda b, s: getattr(b, "photon_brf", b.brf)(s, F32([0.3, 0.0, -1.0]), 2048), ValueError,
                 "^(Vulkan )?BRF observation directions must point upward$", id="downward BRF view"),
    pytest.param({}, lambda b, s: forward(b, s, max_depth=-1), ValueError,
                 r"^run: max_depth = -1 lies outside \[0, 2147483647\]; give", id="negative max_depth"),
    pytest.param({}, lambda b, s: b.backward(s, 0, 2), ValueError,
                 r"^image: spp = 0 lies outside \[1, 2147483647\]; give the samples each pixel averages", id="spp 0"),
    pytest.param({}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 10]), F32([0, 0, -1]), 1, num_wavelengths=0), ValueError,
                 "^(Vulkan )?LiDAR num_wavelengths must be positive$", id="LiDAR of no wavelength"),
    pytest.param(dict(turbid="inward"), None, ValueError,
                 "^mesh 1 is a closed boundary of optical turbid medium 0 whose faces point inward "
                 r"\(signed volume < 0\), against the medium's orientation 1: reverse the winding of its triangles "
                 "or give orientation -1 in set_optical_turbid_media$", id="turbid box wound inward"),
    pytest.param(dict(turbid="mirrored"), None, ValueError, "^mesh 1 is a closed boundary .* faces point inward",
                 id="turbid box mirrored"),
    pytest.param({}, lambda b, s: static_photosynthesis(b, s, [450, 650]), ValueError,
                 r"^wavelengths buffer length mismatch: 2 wavelengths for the 3 bands of absorbed_top",
                 id="2 wavelengths for 3 bands"),
    pytest.param({}, process("execute_photosynthesis_process_dynamic",
                             lambda n: process_requests.dynamic_request_for(n - 2)), ValueError,
                 r'^dynamic photosynthesis element count must match the scene: "active" \(and every element array\) '
                 "holds 2 elements, the scene has 4 primitives", id="leaves only, ground forgotten"),
    # a count past 32 bits is taken, and the run then refuses the other argument
    pytest.param({}, lambda b, s: forward(b, s, num_photons=3_000_000_000, max_depth=-1), ValueError,
                 r"^run: max_depth = -1 lies outside \[0, 2147483647\]; give", id="3e9 forward photons"),
    pytest.param({}, lambda b, s: b.flux(s, 1, 1, 3_000_000_000, 1, max_depth=-1), ValueError,
                 r"^run: max_depth = -1 lies outside \[0, 2147483647\]; give", id="3e9 flux photons"),
    pytest.param({}, lambda b, s: b.brf(s, F32([0.3, 0.0, -1.0]), 3_000_000_000), ValueError,
                 "^(Vulkan )?BRF observation directions must point upward$", id="3e9 BRF photons"),
    pytest.param(dict(sensor=False), lambda b, s: b.backward(s, 1, 2), ValueError,
                 r"^the sensor image is 0 x 0 pixels: call set_sensor with a width and height of at least 1 first$",
                 id="image without set_sensor"),
    # without tiling the footprint is the camera's: without one there is no grid to lay out
    pytest.param(dict(tiled=False, sensor=False), forward, ValueError,
                 r"^the forward run's footprint is 0 x 0: without periodic tiling its grid, albedo and BRF cover the "
                 r"sensor's orthographic footprint \[0, ortho_w\] x \[0, ortho_h\] from the origin; call set_sensor",
                 id="untiled forward without set_sensor"),
    pytest.param(dict(tiled=False, sensor=False), lambda b, s: b.flux(s, 1, 1, 2048, 1), ValueError,
                 "^flux scene extent must be at least the minimum normalized float$", id="untiled flux without set_sensor"),
]


@pytest.mark.parametrize("changes, call, error, message", ERRORS)
def test_a_slip_that_cannot_be_meant_is_refused_and_the_scene_stays_usable(each_backend, changes, call, error,
                                                                          message):
    if call is None:
        with pytest.raises(error, match=message):
            slip_scene(each_backend.new_scene(), **changes)
        return
    scene = slip_scene(each_backend.new_scene(), **changes)
    with pytest.raises(error, match=message):
        call(each_backend, scene)
    if not changes:
        assert forward(each_backend, scene)["grid"].sum() > 0


WARNINGS = [
    pytest.param("sun-below-horizon", dict(sun=(30, 0, 0)), forward,
                 r"^set_emitter direction: the sun \(1, 0, 0\) lies at or below the horizon", id="sun in degrees"),
    pytest.param("sun-below-horizon", dict(sun=(0.5, 0, -0.866)), forward, "at or below the horizon",
                 id="night-time sun"),
    pytest.param("sun-never-set", dict(sun=None), forward,
                 "^simulate_forward(_cpu|_radiation)?: set_emitter was never called, so the scene has no sun",
                 id="sun never set"),
    pytest.param("sun-never-set", dict(sun=None), lambda b, s: b.flux(s, 1, 1, 2048, 1),
                 "^simulate_flux(_cpu)?: set_emitter was never called", id="sun never set, flux"),
    pytest.param("sky-unused", dict(sky=True), forward,
                 r"^prob_sun: a sky is set but prob_sun is 1 \(its default\), so every photon comes from the sun and "
                 "the sky lights nothing", id="sky with prob_sun left at 1"),
    pytest.param("measurement-plane-below-top", dict(plane=False), forward,
                 r"^set_measurement_plane: the measurement plane \(height 0\) lies below the top of the tiled scene",
                 id="forgotten measurement plane"),
    pytest.param("instance-wider-than-tile", dict(ground=10.0), forward,
                 "^simulate_forward(_cpu|_radiation)?: instance 0 is 10 wide along x, wider than the 1 x 1 tile",
                 id="ground past the walls"),
    pytest.param("instance-wider-than-tile", dict(ground=1.98), lambda b, s: b.flux(s, 1, 1, 2048, 1),
                 "^simulate_flux(_cpu)?: instance 0 is 1.98 wide along x, .* its copies in the neighbouring tiles "
                 "overlap it", id="ground half-width given as width"),
    pytest.param("thermal-wavelength-in-um", {}, lambda b, s: s.set_thermal_mode(True, [10.5]),
                 r"^wavelengths: 10.5 nm lies below 1,000 nm.*\(10.5 µm is 10500 nm\)$", id="thermal wavelength in um"),
    pytest.param("temperature-in-celsius",
                 {}, lambda b, s: s.set_primitive_temperatures(np.full(s.n_primitives(), 27, F32)),
                 r"^temperatures: 27 K lies below 150 K; temperatures are in kelvin \(27 °C is 300.15 K\)$",
                 id="temperature in Celsius"),
    pytest.param("leaf-temperature-out-of-range",
                 {}, lambda b, s: b.process("solve_physiology", s, physiology(temperature=25)),
                 "^temperature: leaf temperature 25 K lies outside 233.15 to 333.15 K", id="leaf at 25 K"),
    pytest.param("leaf-temperature-out-of-range",
                 {}, lambda b, s: b.process("solve_physiology", s, physiology(temperature=400)),
                 "^temperature: leaf temperature 400 K lies outside", id="leaf at 400 K"),
    pytest.param("pressure-in-pa", {}, lambda b, s: b.process("solve_physiology", s, physiology(pressure=101325)),
                 r"^pressure: 101325 kPa lies above 200 kPa; pressure is in kPa \(101325 Pa is 101.325 kPa",
                 id="pressure in Pa"),
    pytest.param("air-too-dry", {}, lambda b, s: b.process("solve_physiology", s, physiology(True, vapor_pressure=1.8)),
                 r"^vapor_pressure: 1.8 Pa is 0.0568\d* % relative humidity at air_temperature 298.15 K.*"
                 r"\(1.8 hPa is 180 Pa, 1.8 kPa is 1800 Pa\)$", id="vapour pressure in kPa"),
    pytest.param("air-too-dry", {}, process("execute_energy_balance_process", process_requests.energy_request_for,
                             vapor_pressure=2.3),
                 "^vapor_pressure: 2.3 Pa is .* % relative humidity", id="energy-balance vapour pressure in kPa"),
    # air at 298.15 K holding 3000 Pa of vapour (0.95 of saturation) over leaves near its temperature
    pytest.param("leaf-surface-drier-than-air",
                 {}, lambda b, s: b.process("solve_physiology", s, physiology(True, relative_humidity=0.1,
                                                                              vapor_pressure=3000)),
                 r"^relative_humidity\[0\]: 0.1 at the leaf surface is drier than the air around the leaf: "
                 "vapor_pressure 3000 Pa makes a relative humidity of [01]", id="leaf surface drier than the air"),
    pytest.param("leaf-surface-drier-than-air",
                 {}, process("execute_photosynthesis_process_dynamic", process_requests.dynamic_request_for,
                             relative_humidity=0.1, vapor_pressure=3000.0),
                 "^relative_humidity: 0.1 at the leaf surface is drier than the air around the leaf",
                 id="dynamic leaf surface drier than the air"),
    # the same air stops the leaf solves of every element while the temperatures no longer move
    pytest.param("solve-unconverged",
                 {}, process("execute_photosynthesis_process_dynamic", process_requests.dynamic_request_for,
                             relative_humidity=0.1, vapor_pressure=3000.0),
                 r"^photosynthesis_dynamic stopped unconverged after 60 iterations \(largest last temperature change "
                 r"0 K; the leaf solves of 4 elements did not converge\)", id="dynamic solve held by its leaf solves"),
    pytest.param("pressure-in-pa", {}, lambda b, s: b.process("solve_physiology", s, physiology(pressure=1013)),
                 r"^pressure: 1013 kPa lies above 200 kPa; .*, 1013 hPa is 101.3 kPa", id="pressure in hPa"),
    pytest.param("leaf-width-in-cm", {}, lambda b, s: b.process("solve_physiology", s, physiology(True, leaf_width=4)),
                 r"^leaf_width: 4 m lies above 1 m; leaf widths are in m \(4 cm is 0.04 m, 4 mm is 0.004 m\)$",
                 id="leaf width in cm"),
    pytest.param("leaf-width-in-cm", {}, process("execute_photosynthesis_process_dynamic",
                                                 process_requests.dynamic_request_for, leaf_width=np.full(4, 0.05e3, F32)),
                 r"^leaf_width: 50 m lies above 1 m; .*50 mm is 0.05 m\)$", id="leaf width in mm"),
    pytest.param("co2-not-in-ppm", {}, lambda b, s: b.process("solve_physiology", s, physiology(co2=4e-4)),
                 r"^co2: 0.0004 µmol mol-1 lies outside 1 to 100,000 µmol mol-1, where leaves live; .*\(0.0004 mol mol-1 "
                 "is 400 µmol mol-1", id="co2 as a mole fraction"),
    pytest.param("co2-not-in-ppm", {}, process("execute_photosynthesis_process_dynamic",
                                               process_requests.dynamic_request_for, co2=0.04),
                 r"^co2: 0.04 µmol mol-1 lies outside .*0.04 % is 400 µmol mol-1", id="dynamic co2 in percent"),
    pytest.param("co2-not-in-ppm", {}, lambda b, s: b.process("solve_physiology", s, physiology(co2=4e5)),
                 r"^co2: 400000 µmol mol-1 lies outside .*\(400000 nmol mol-1 is 400 µmol mol-1; ", id="co2 in nmol"),
    pytest.param("capacity-in-mol", {}, lambda b, s: b.process("solve_physiology", s, physiology(vcmax25=6e-5)),
                 r"^vcmax25: 6e-05 µmol m-2 s-1 lies outside the 1 to 1,000 of photosynthesizing leaves at 25 °C; .*"
                 r"\(6e-05 mol m-2 s-1 is 60 µmol m-2 s-1\)$", id="vcmax25 in mol"),
    pytest.param("capacity-in-mol", {}, process("execute_photosynthesis_process_dynamic",
                                                process_requests.dynamic_request_for, rd25=np.full(4, 1.2e-6, F32)),
                 r"^rd25: 1.2e-06 µmol m-2 s-1 lies outside the 0.01 to 1,000 of", id="dynamic rd25 in mol"),
    pytest.param("capacity-in-mol", {}, lambda b, s: b.process("solve_physiology", s, physiology(jmax25=1.2e5)),
                 r"^jmax25: 120000 µmol m-2 s-1 lies outside .*\(120000 nmol m-2 s-1 is 120 µmol m-2 s-1\)$",
                 id="jmax25 in nmol"),
    pytest.param("no-element-active", {}, process("execute_photosynthesis_process_dynamic",
                                                  process_requests.dynamic_request_for, active=np.zeros(4, np.uint8)),
                 "^photosynthesis_dynamic: active marks no element, so nothing is solved", id="dynamic, none active"),
    pytest.param("no-element-active", {}, process("execute_energy_balance_process", process_requests.energy_request_for,
                                                  material_active=np.zeros(2, np.uint8)),
                 "^energy balance: material_active marks no element", id="energy balance, none active"),
    pytest.param("sky-longwave-too-bright", {}, process("execute_photosynthesis_process_dynamic",
                                                        process_requests.dynamic_request_for, sky_lw_radiance=280.0),
                 r"^sky_lw_radiance: 280 W m-2 sr-1 lies above the", id="dynamic sky longwave as a temperature"),
    pytest.param("sun-spectrum-zero", {},
                 lambda b, s: (s.upload_spectral_params(F32([0.1, 0.1, 0.1, 0.05, 0.0, 0.0])), forward(b, s)),
                 r"^set_emitter spectral_offset: the sun's irradiance \(the spectral table from 4, one value a band\) "
                 "is 0 in every band while prob_sun is 1", id="sun of irradiance 0"),
    pytest.param("sif-without-sources", {}, lambda b, s: (s.set_sif_only_mode(True), b.backward(s, spp=2, max_depth=2)),
                 "^set_sif_only_mode: the image shows SIF alone, but no SIF source is set", id="SIF image without SIF"),
    # the leaves' SIF set for a SIF image, but set_sif_only_mode(True) never called, at night
    pytest.param("sif-only-mode-off", dict(sun=None),
                 lambda b, s: (s.set_primitive_sif_spectra(np.full(s.n_primitives(), 0.005, F32), 1),
                               b.backward(s, spp=2, max_depth=2)),
                 r"^simulate\w*: the scene gives SIF \(set_primitive_sif_spectra\) "
                 r"but SIF-only mode is off, and SIF is emitted only in it \(set_sif_only_mode\); with no sun "
                 r"\(set_emitter never called\) and no sky nothing lights the scene, so every pixel is 0; call "
                 r"set_sif_only_mode\(True\) before a SIF image$",
                 id="SIF spectra without SIF-only mode"),
    pytest.param("scene-behind-camera", {}, lambda b, s: (s.set_sensor(0, 2, 2, 1.0, 1.0, np.linalg.inv(
                     CAMERA.reshape(4, 4)).astype(F32).ravel()), b.backward(s, spp=2, max_depth=2)),
                 r"^set_sensor camera_transform: the scene lies wholly behind the camera at \(-0.5, -0.5, -3\), which "
                 r"looks along \(0, 0, -1\), so the image shows none of it", id="camera matrix world-to-camera"),
    pytest.param("layers-below-scene-top", {}, lambda b, s: b.forward_field(s, 1, 1, F32([0.0, 0.25, 0.5]), 2048, 1),
                 r"^layer_heights: the top layer ends at 0.5, below the top of the scene \(0.9\), "
                 "so the leaves above it are counted in the top layer", id="layers ending inside the canopy"),
    # a fraction of the absorbed light given for the fluorescence-yield scale: phi_f up to 0.05 x 0.5 / 0.03
    pytest.param("quantum-yield-too-high",
                 {}, lambda b, s: b.process("solve_physiology", s, physiology(quantum_yield=0.5)),
                 r"^quantum_yield: 0.5 gives fluorescence yields phi_f up to 0.833\d*, above the about 0.1 a leaf "
                 r"reaches with every reaction centre closed; .* so 0.03 gives that leaf as it is", id="yield as a fraction"),
    pytest.param("quantum-yield-too-high",
                 {}, lambda b, s: b.process("execute_photosynthesis_process_dynamic", s, {
                     **process_requests.dynamic_request_for(s.n_primitives()),
                     "quantum_yield": np.full(s.n_primitives(), 0.07, F32)}),
                 r"^quantum_yield: 0.07 gives fluorescence yields phi_f up to 0.11", id="dynamic yield past 0.1"),
    pytest.param("band-wavelength-in-um", {}, lambda b, s: static_photosynthesis(b, s, [0.45, 0.65, 0.9]),
                 r"^wavelengths: 0.45 nm lies below 100 nm.*\(0.45 µm is 450 nm\)$", id="band centres in um"),
    # the plant processes' slips of a crop physiologist: each names the argument and what is wrong with it
    pytest.param("leaf-temperature-out-of-range", {}, lambda b, s: b.process(
                     "execute_photosynthesis_process_static", s,
                     {**process_requests.static_request(), "temperature_sunlit": F32([23, 22, 300])}),
                 r"^temperature_sunlit: leaf temperature 23 K lies outside 233.15 to 333.15 K .*\(23 °C is 296.15 K\)$",
                 id="static leaf temperatures in Celsius"),
    # the soil (the ground's two triangles) is not solved: it keeps 40 K and emits at it
    pytest.param("temperature-in-celsius", {}, process(
                     "execute_photosynthesis_process_dynamic", process_requests.dynamic_request_for,
                     active=np.uint8([0, 0, 1, 1]), initial_temperature=F32([40, 40, 298, 298])),
                 r"^initial_temperature\[0\] of an inactive element \(one the process does not solve, such as the "
                 r"soil; .*\): 40 K lies below 150 K; temperatures are in kelvin \(40 °C is 313.15 K\)$",
                 id="dynamic soil temperature in Celsius"),
    pytest.param("air-too-dry", {}, lambda b, s: b.process("solve_physiology", s, physiology(True, vapor_pressure=19)),
                 r"^vapor_pressure: 19 Pa is 0.59\d* % relative humidity at air_temperature 298.15 K.*"
                 r"\(19 hPa is 1900 Pa, ", id="vapour pressure in hPa"),
    pytest.param("vapor-pressure-above-saturation",
                 {}, lambda b, s: b.process("solve_physiology", s, physiology(True, vapor_pressure=190140)),
                 r"^vapor_pressure: 190140 Pa lies above the 3167.\d+ Pa that saturates air at air_temperature "
                 r"298.15 K \(60.02\d* times it\) and above the air pressure itself, 101.325 kPa, more vapour than any "
                 r"air holds; .*a relative humidity of 60.02\d* % is 0.6002\d* x", id="relative humidity in % x saturation"),
    pytest.param("vapor-pressure-above-saturation", {}, process(
                     "execute_energy_balance_process", process_requests.energy_request_for, vapor_pressure=2340.0 * 70),
                 r"^vapor_pressure: 163800 Pa lies above the 2338.\d+ Pa that saturates air at air_temperature "
                 r"293.15 K \(70.05\d* times it\), more vapour than any air holds; ",
                 id="energy-balance vapour pressure from RH in %"),
    pytest.param("pressure-in-atm", {}, lambda b, s: b.process("solve_physiology", s, physiology(pressure=1.0)),
                 r"^pressure: 1 kPa lies below 30 kPa, thinner than the air on the highest summit \(33 kPa\); "
                 r"pressure is in kPa \(1 atm is 101.325 kPa, 1 bar is 100 kPa, 1 MPa is 1000 kPa\)$",
                 id="pressure in atm"),
    pytest.param("pressure-in-atm", {}, process("execute_photosynthesis_process_dynamic",
                                                process_requests.dynamic_request_for, pressure=0.101325),
                 r"^pressure: 0.101325 kPa lies below 30 kPa, .*0.101325 MPa is 101.325 kPa\)$", id="pressure in MPa"),
    pytest.param("capacity-in-mol", {}, lambda b, s: b.process("solve_physiology", s, physiology(vcmax25=0.06,
                                                                                                  jmax25=0.12)),
                 r"^vcmax25: 0.06 µmol m-2 s-1 lies outside the 1 to 1,000 .*\(0.06 mmol m-2 s-1 is 60 µmol m-2 s-1\)$",
                 id="vcmax25 in mmol"),
    pytest.param("jmax-below-vcmax", {}, lambda b, s: b.process("solve_physiology", s, physiology(vcmax25=120,
                                                                                                    jmax25=60)),
                 r"^jmax25\[0\]: 60 µmol m-2 s-1 lies below vcmax25\[0\] 120; .*so the two are most likely swapped$",
                 id="jmax25 and vcmax25 swapped"),
    pytest.param("jmax-below-vcmax", {}, lambda b, s: b.process(
                     "execute_photosynthesis_process_static", s, {**process_requests.static_request(),
                                                                   "vcmax25": F32([60, 80]), "jmax25": F32([120, 40])}),
                 r"^jmax25\[1\]: 40 µmol m-2 s-1 lies below vcmax25\[1\] 80; ", id="static material's rates swapped"),
    pytest.param("shortwave-in-umol", {}, process("execute_photosynthesis_process_dynamic",
                                                  process_requests.dynamic_request_for,
                                                  absorbed_shortwave=np.full(4, 350 * 4.6, F32)),
                 r"^absorbed_shortwave: the leaves absorb 1610 W m-2 of shortwave for 1200 µmol m-2 s-1 of apar \(means "
                 r"over the leaves that absorb PAR\), more shortwave in W m-2 than PAR in µmol m-2 s-1: .*the absorbed "
                 r"shortwave is in W m-2, not µmol m-2 s-1$", id="dynamic shortwave in umol"),
    pytest.param("shortwave-in-umol", {}, lambda b, s: b.process("solve_physiology", s,
                                                                 physiology(True, absorbed_shortwave=2300)),
                 r"^absorbed_shortwave: the leaves absorb 2300 W m-2 of shortwave for 2000 µmol m-2 s-1 of apar",
                 id="physiology shortwave in umol"),
    pytest.param("shortwave-in-umol", {}, process("execute_photosynthesis_process_dynamic",
                                                  lambda n: process_requests.dynamic_request_for(n, conditional=True),
                                                  shortwave_sunlit=np.full(4, 500 * 4.6, F32)),
                 r"^shortwave_sunlit: the leaves absorb 2300 W m-2 of shortwave for 1800 µmol m-2 s-1 of apar_sunlit",
                 id="conditional sunlit shortwave in umol"),
    pytest.param("sunlit-below-shaded", {}, process("execute_photosynthesis_process_dynamic",
                                                    lambda n: process_requests.dynamic_request_for(n, conditional=True),
                                                    apar_sunlit=np.full(4, 300, F32), apar_shaded=np.full(4, 1800, F32)),
                 r"^apar_sunlit, apar_shaded: over the partly sunlit elements the sunlit parts get 1200 in sum and the "
                 r"shaded parts 7200, less in the sun than in the shade; .*most likely swapped$",
                 id="sunlit and shaded APAR swapped"),
    pytest.param("apar-above-sunlight", {}, process("execute_photosynthesis_process_dynamic",
                                                    process_requests.dynamic_request_for,
                                                    apar=np.full(4, 1200 * 4.6, F32), absorbed_shortwave=np.full(4, 6000, F32)),
                 r"^apar: the leaves absorb 5520 µmol m-2 s-1 of PAR on average, above the 3,000 that no leaf absorbs",
                 id="APAR converted twice"),
    pytest.param("apar-above-sunlight", {}, lambda b, s: b.process(
                     "execute_photosynthesis_process_static", s,
                     {**process_requests.static_request(), "absorbed_top": F32([[400, 300, 90], [100, 50, 20], [1, 1, 1]]) * 3}),
                 r"^absorbed_top, absorbed_bottom: the leaves absorb \d+(\.\d+)? µmol m-2 s-1 of PAR on average, above",
                 id="static absorbed spectra per nm times 10 nm"),
    pytest.param("direct-above-absorbed", {}, lambda b, s: b.process(
                     "execute_photosynthesis_process_static", s,
                     {**process_requests.static_request(),
                      "absorbed_direct": process_requests.static_request()["absorbed_top"] * 5}),
                 r"^absorbed_direct: the direct sun's part of the leaves' absorbed PAR, sunlit_fraction x absorbed_direct, "
                 r"sums to .* they absorb in all through absorbed_top and absorbed_bottom", id="incident beam for absorbed"),
    pytest.param("lidar-beam-in-mrad",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), F32([0, 0, -1]), 1, beam_half_angle_rad=0.5),
                 r"^beam_half_angle_rad: 0.5 rad \(28.6479°\) is a beam wider than any LiDAR's.*"
                 r"\(0.5 mrad is 0.0005 rad\)$", id="LiDAR beam in mrad"),
    pytest.param("solve-unconverged",
                 {}, unconverged_energy_balance, "^energy balance stopped unconverged after 1 iterations",
                 id="unconverged coupled solve"),
    pytest.param("lidar-beyond-max-range", {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 300.0]), DOWN, 1),
                 r"^max_range: of the pulse that points at the scene's box \(0, 0, 0\) to \(1, 1, 0.9\), 1 meets "
                 r"it only beyond max_range 100 m, at 29\d(\.\d+)? m from its origin, and returns nothing",
                 id="LiDAR 300 m up, default window"),
    pytest.param("lidar-beyond-max-range",
                 {}, lambda b, s: b.lidar(s, SCAN_ORIGINS, SCAN_DIRECTIONS, 2, min_range=250.0, max_range=310.0),
                 "^max_range: of the 2 pulses that point at the scene's box .*, 1 meets it only beyond max_range "
                 "310 m, at 318.", id="LiDAR window too short for a 20 degree pulse"),
    pytest.param("lidar-pulses-miss-scene", {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), UP, 1),
                 r"^pulse_directions: the pulse does not point at the scene's box \(.*\), so nothing can return; "
                 "a pulse travels from its origin along its direction", id="LiDAR pulse pointing up"),
    pytest.param("lidar-before-min-range",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), DOWN, 1, min_range=5.0, max_range=10.0),
                 "^min_range: of the pulse that points at the scene's box .*, 1 leaves it before min_range 5 m",
                 id="LiDAR window past the scene"),
    pytest.param("lidar-below-peak-threshold",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3000.0]), DOWN, 1, min_range=2990.0, max_range=3010.0),
                 "^peak_threshold: the pulse returned nothing: the strongest waveform peak, .*, is no stronger than "
                 "peak_threshold 1e-08", id="LiDAR 3000 m up, default threshold"),
    pytest.param("lidar-no-point-kept",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), DOWN, 1, max_returns_per_pulse=0),
                 "^max_returns_per_pulse: 0 keeps no point of any pulse", id="LiDAR of no returns per pulse"),
    # the pulse from 3 m meets the upper leaf 2.14 m down, and stops there
    pytest.param("lidar-window-too-coarse",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), DOWN, 1, min_range=0.0, max_range=10.0,
                                          range_resolution=6.0),
                 r"^range_resolution: the range window \[0 m, 10 m\] holds 2 bins of 6 m, .*the pulse returned "
                 "nothing; give a finer range_resolution or a wider window$", id="LiDAR window of 2 bins"),
    pytest.param("lidar-returns-in-end-bins",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), DOWN, 1, min_range=2.05, max_range=3.5),
                 r"^min_range, max_range: the pulse returned nothing: what returned "
                 r"lies in the end bins of the range window \[2.05 m, 3.5 m\]", id="LiDAR leaf in the first bin"),
    pytest.param("lidar-nothing-returned",
                 {}, lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), DOWN, 1, min_range=2.6, max_range=2.95),
                 "^pulse_origins, pulse_directions: the pulse returned nothing: the pulses meet the scene's box within "
                 "the range window but no surface in it returned energy", id="LiDAR window between leaf and ground"),
]


@pytest.mark.parametrize("warning_id, changes, call, message", WARNINGS)
def test_a_likely_unit_slip_runs_with_a_warning_that_names_it(each_backend, warning_id, changes, call, message):
    scene = slip_scene(each_backend.new_scene(), **changes)
    with warns(warning_id, message):
        call(each_backend, scene)


@pytest.mark.parametrize("call", [
    forward,  # a ground exactly the tile's width
    lambda b, s: b.process("solve_physiology", s, physiology(True)),
    # a leaf surface more humid than the air around it (0.47 of saturation)
    lambda b, s: b.process("solve_physiology", s, physiology(True, relative_humidity=0.95)),
    lambda b, s: static_photosynthesis(b, s, [450, 650, 900]),
    lambda b, s: b.lidar(s, F32([0.5, 0.5, 3.0]), DOWN, 1),
    lambda b, s: b.lidar(s, SCAN_ORIGINS, SCAN_DIRECTIONS, 2, min_range=250.0, max_range=330.0,
                         peak_threshold=1e-10),
    lambda b, s: b.lidar(s, SCAN_ORIGINS, SCAN_DIRECTIONS, 2, min_range=250.0, max_range=330.0,
                         direct_mode=True),
    process("execute_energy_balance_process", process_requests.energy_request_for),  # dry air, vapour pressure 0
    process("execute_photosynthesis_process_dynamic", process_requests.dynamic_request_for),
    lambda b, s: (s.set_sensor(1, 2, 2, 1.0, 1.0, CAMERA, 45.0), b.backward(s, spp=2, max_depth=2)),
    lambda b, s: b.forward_field(s, 1, 1, F32([0.0, 0.3, 0.6, 0.9]), 2048, 1),  # the last layer ends at the top
    lambda b, s: b.forward_field(s, 1, 1, F32([0.0, 0.5]), 2048, 1),  # one layer holds every leaf
    # keys a mode does not read, left out: the conditional split, vpd, the traced shortwave's sun and albedo
    process("execute_photosynthesis_process_dynamic", lambda n: without(
        process_requests.dynamic_request_for(n), "conditional", "sunlit_fraction", "apar_sunlit", "apar_shaded",
        "shortwave_sunlit", "shortwave_shaded")),
    process("execute_photosynthesis_process_dynamic", lambda n: process_requests.dynamic_request_for(n, True)),
    lambda b, s: b.process("solve_physiology", s, without(physiology(True), "vpd")),
    process("execute_energy_balance_process", lambda n: without(
        process_requests.energy_request_for(n), "material_sw_albedo", "sw_direct", "sw_diffuse_radiance",
        "sun_dir_x", "sun_dir_y", "sun_dir_z")),
    # the soil, not solved, at its own temperature; the leaves at theirs; air at 0.95 of saturation
    process("execute_photosynthesis_process_dynamic", process_requests.dynamic_request_for,
            active=np.uint8([0, 0, 1, 1]), initial_temperature=F32([320, 320, 298, 298]), vapor_pressure=3000.0,
            relative_humidity=0.95),
], ids=["forward", "physiology", "humid leaf surface", "static photosynthesis", "LiDAR", "LiDAR scan from 300 m",
        "LiDAR points from 300 m", "energy balance", "dynamic photosynthesis", "perspective image",
        "layers up to the top", "one layer below the top", "dynamic without the conditional keys",
        "conditional dynamic photosynthesis", "physiology without vpd", "given shortwave without the sun's keys",
        "warm soil under leaves in humid air"])
def test_the_right_call_runs_without_a_warning(each_backend, call):
    scene = slip_scene(each_backend.new_scene())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(each_backend, scene)


@pytest.mark.parametrize("sky, prob_sun", [(True, 1.0), ("dark", None)], ids=["sun alone on purpose", "dark sky"])
def test_a_sun_only_run_under_a_sky_that_loses_nothing_runs_without_a_warning(each_backend, sky, prob_sun):
    """prob_sun=1.0 given asks for the sun alone (a sunlit-fraction pass), and a sky of radiance 0 sends
    nothing to lose: neither is the sky forgotten that prob_sun left out is."""
    scene = slip_scene(each_backend.new_scene(), sky=sky)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        forward(each_backend, scene, **({} if prob_sun is None else {"prob_sun": prob_sun}))


def moved(z, scale=1.0):
    def move(scene):
        scene.update_instance_transform(1, F32([scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, z]))
        scene.refit_ias()
    return move


def image(backend, scene):
    return backend.backward(scene, spp=2, max_depth=2)


# a camera 3 m above the middle of the tile, looking up
CAMERA_UP = F32([1, 0, 0, 0.5, 0, -1, 0, 0.5, 0, 0, -1, 3, 0, 0, 0, 1])


def crown_leaves_of(length):
    def lengths(scene):
        scene.set_optical_turbid_media(leaf_area_density=[3.0], leaf_angle_types=[0], orientations=[1],
                                       leaf_characteristic_lengths=[length], material_medium_ids=[-1, 0])
    return lengths


# a warning, the scene and what is set before the first run, the edit that brings the warning and the one
# that takes it away, and the run that gives it
FOLLOWED = [
    pytest.param("scene-behind-camera", {}, None,
                 lambda s: s.set_sensor(0, 2, 2, 1.0, 1.0, np.linalg.inv(CAMERA.reshape(4, 4)).astype(F32).ravel()),
                 lambda s: s.set_sensor(0, 2, 2, 1.0, 1.0, CAMERA), image, id="camera turned away and back"),
    # the record after a refit renews the verdict of the one before for the instances moved
    pytest.param("scene-behind-camera", {},
                 lambda s: (s.set_sensor(0, 2, 2, 1.0, 1.0, CAMERA_UP), moved(5.0)(s)), moved(0.0), moved(5.0),
                 image, id="leaves moved past a camera looking up and back"),
    pytest.param("instance-wider-than-tile", {}, None, lambda s: s.set_repetitive(30, 0.5, 0.5),
                 lambda s: s.set_repetitive(30, 1.0, 1.0), forward, id="tile narrowed and widened again"),
    pytest.param("instance-under-ground", {}, None, moved(-2.0), moved(0.0), forward,
                 id="leaves moved under the ground and back"),
    pytest.param("leaf-length-in-cm", dict(turbid="outward"), crown_leaves_of(0.9), moved(0.0, 0.5), moved(0.0),
                 image, id="crown shrunk under its leaves' length and grown again"),
]


@pytest.mark.parametrize("warning_id, changes, start, bring, take, call", FOLLOWED)
def test_a_warning_of_the_traced_scene_follows_every_edit_it_reads(each_backend, warning_id, changes, start, bring,
                                                                  take, call):
    """What the runs' checks find in the traced scene is found once per traced scene, found again when what
    else they read (the camera, the tile) changes, and renewed for the instances a refit moves: each edit back
    and forth shows in the next run."""
    scene = slip_scene(each_backend.new_scene(), **changes)
    if start is not None:
        start(scene)

    def warned():
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            call(each_backend, scene)
        return warning_id in warning_ids(record)

    seen = [warned()]
    for edit in (bring, take, bring, take):
        edit(scene)
        seen += [warned(), warned()]
    assert seen == [False, True, True, False, False, True, True, False, False]


@pytest.mark.parametrize("call", [forward, lambda b, s: b.flux(s, 1, 1, 2048, 1)], ids=["forward", "flux"])
def test_an_unbuilt_scene_is_refused_before_any_warning(each_backend, call):
    """A sun never set is a slip, but the run refuses the unbuilt scene first, and warns of nothing."""
    scene = slip_scene(each_backend.new_scene(), sun=None, build=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError, match="(?i)buil[dt]"):
            call(each_backend, scene)


def test_ctrl_c_stops_a_forward_run_without_a_callable_and_the_next_run_is_exact(each_backend, ctrl_c_after):
    """SIGINT from another process while a run far longer than the test holds the interpreter lock: the run
    ends at its next batch boundary with KeyboardInterrupt, and a run after it repeats one before it."""
    scene = slip_scene(each_backend.new_scene())
    before = forward(each_backend, scene, num_photons=20000)
    outcome = []
    with ctrl_c_after(0.5), pytest.raises(KeyboardInterrupt):
        outcome.append(forward(each_backend, scene, num_photons=2**31 - 1))
    assert outcome == []  # stopped inside the run, not after it
    after = forward(each_backend, scene, num_photons=20000)
    for key in before:
        if key != "_execution":
            np.testing.assert_array_equal(after[key], before[key], err_msg=key)
