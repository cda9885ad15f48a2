"""The endpoints of every shared argument rule, held twice: the rules the module reports
(vorn_gpu._argument_rules()) must be the ranges written here, and a real call at each finite endpoint and
at the nearest value on its other side must be taken or refused as the range's brackets say. A rule
widened or narrowed in the code fails here even when the refusals page changes with it.

The rules are checked in the layer every backend shares, so the calls run on the CPU backend."""
import math
import re
import warnings

import numpy as np
import pytest

import vorn_gpu

F32 = np.float32
UNBOUNDED = math.inf
LARGEST_COUNT = 2147483647
# the shortest band a 10,000 K surface still emits in: h c / (500 k T), in nm
SHORTEST_THERMAL_NM = 1.4387768775039337e-2 / (500 * 1.0e4) * 1.0e9
RAY_LIMIT = float(F32(1.844e18))

# (call, argument, when): (low, high, low_open, high_open, value type)
INTENDED = {
    ("LiDAR", "num_pulses", ""): (0, LARGEST_COUNT, False, False, int),
    ("LiDAR", "beam_half_angle_rad", ""): (0.0, math.pi / 2, False, True, F32),
    ("LiDAR", "beam_samples_per_dim", ""): (1, LARGEST_COUNT, False, False, int),
    ("LiDAR", "pulse_energy", ""): (0.0, UNBOUNDED, True, True, F32),
    ("LiDAR", "sensor_area", ""): (0.0, UNBOUNDED, True, True, F32),
    ("LiDAR", "min_range", ""): (0.0, UNBOUNDED, False, True, F32),
    ("LiDAR", "peak_threshold", ""): (0.0, UNBOUNDED, False, True, F32),
    ("LiDAR", "max_returns_per_pulse", ""): (0, LARGEST_COUNT, False, False, int),
    ("set_sensor", "fov", "type 1 (perspective)"): (0.0, 180.0, True, True, F32),
    ("set_sensor", "fov", "type 3 (pushbroom)"): (0.0, 180.0, True, True, F32),
    ("set_sensor", "fov", "type 4 (fisheye)"): (0.0, 360.0, True, False, F32),
    ("set_sensor", "projection_type", "type 4 (fisheye)"): (0, 3, False, False, int),
    ("set_thermal_mode", "wavelengths", ""): (SHORTEST_THERMAL_NM, 1.0e9, False, False, F32),
    ("microwave", "frequency", ""): (1.0, 3.0e12, False, False, F32),
    ("set_instance_sif_source_fields", "n_sif_bands", ""): (1, LARGEST_COUNT, False, False, int),
    ("set_instance_sif_source_fields", "spatial_cell_stride", ""): (1, LARGEST_COUNT, False, False, int),
    ("set_instance_sif_source_fields", "orientation_theta_bins", ""): (1, LARGEST_COUNT, False, False, int),
    ("set_instance_sif_source_fields", "orientation_phi_bins", ""): (1, LARGEST_COUNT, False, False, int),
    ("run", "max_depth", ""): (0, LARGEST_COUNT, False, False, int),
    ("image", "n_bands", ""): (1, LARGEST_COUNT, False, False, int),
    ("energy balance", "n_samples", ""): (1, LARGEST_COUNT, False, False, int),
    ("energy balance", "band_type", ""): (0, 1, False, False, int),
    ("set_emitter", "type", ""): (0, LARGEST_COUNT, False, False, int),
    ("forward", "layer_heights", ""): (-RAY_LIMIT, RAY_LIMIT, False, False, F32),
    ("forward", "layer_heights", "the number of heights"): (2, LARGEST_COUNT, False, False, int),
    ("run", "num_photons", ""): (1, UNBOUNDED, False, True, int),
    ("image", "spp", ""): (1, LARGEST_COUNT, False, False, int),
    ("set_sensor", "width", ""): (0, LARGEST_COUNT, False, False, int),
    ("set_sensor", "height", ""): (0, LARGEST_COUNT, False, False, int),
    ("trace_closest", "directions", "the length of each row"): (0.0, UNBOUNDED, True, True, F32),
    ("set_repetitive", "num_repetitions", ""): (0, 1_000_000, False, False, int),
    ("leaf physiology", "quantum_yield", ""): (0.0, 0.6, False, True, F32),
}


def rule_key(rule):
    return rule["call"], rule["argument"], rule["when"]


RULES = {rule_key(rule): rule for rule in vorn_gpu._argument_rules()}


def test_every_rule_has_the_range_intended_for_it():
    assert sorted(RULES) == sorted(INTENDED)
    for key, rule in RULES.items():
        low, high, low_open, high_open, _ = INTENDED[key]
        assert (rule["low"], rule["high"], rule["low_open"], rule["high_open"]) == (low, high, low_open, high_open), key


# --- one real call per rule, taking the value under test -----------------------------------------------

TABLE = F32([0.3, 0.4, 0.35, 0.2, 1.0, 0.2])  # soil | leaf front, back, transmittance | sun | sky
NADIR = np.array([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 5, 0, 0, 0, 1], F32)


def plane(bands=1):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(bands)
    scene.upload_spectral_params(TABLE)
    scene.add_material(0, 0)
    quad = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F32)
    scene.add_instance(scene.add_mesh(quad, np.zeros((0, 3), F32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    scene.set_emitter(0, F32([0.3, 0.1, 0.95]), 4)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, NADIR)
    scene.set_measurement_plane(0.5)
    scene.build()
    return scene


def lidar(**kw):
    n = kw.pop("num_pulses", 1)
    origins = np.tile(F32([0.5, 0.5, 5.0]), max(n, 0))
    directions = np.tile(F32([0.0, 0.0, -1.0]), max(n, 0))
    args = dict(beam_samples_per_dim=1, max_range=10.0)
    args.update(kw)
    vorn_gpu.simulate_lidar_cpu(plane(), origins, directions, n, **args)


def camera(sensor_type, fov=60.0, projection_type=0):
    plane().set_sensor(sensor_type, 2, 2, 1.0, 1.0, NADIR, fov=fov, projection_type=projection_type)


def source_fields(**changes):
    n, b, s, t, p = 1, 1, 2, 3, 4
    fields = dict(n_sif_bands=b, spatial_cell_stride=s, orientation_theta_bins=t, orientation_phi_bins=p)
    fields.update(changes)
    b, s, t, p = (max(fields[k], 1) for k in ("n_sif_bands", "spatial_cell_stride", "orientation_theta_bins",
                                              "orientation_phi_bins"))
    plane().set_instance_sif_source_fields(
        spatial_spectra=np.zeros(s * n * b), orientation_spectra=np.zeros(t * p * b * n),
        joint_spectra=np.zeros(s * t * p * b * n), direct_joint_spectra=np.zeros(s * t * p * b * n),
        bounds_min=np.zeros(3 * n), bounds_max=np.ones(3 * n), grid_dims=np.ones(3 * n, np.int32), **fields)


def energy_balance(**kw):
    args = dict(n_samples=2, sun_irradiance=[100.0], sky_diffuse_radiance=[1.0], sun_dir_z=1.0)
    args.update(kw)
    vorn_gpu.run_energy_balance_cpu(plane(), **args)


def physiology(quantum_yield):
    n = 2
    full = lambda v: np.full(n, v, F32)  # noqa: E731
    vorn_gpu.solve_physiology_cpu(plane(), {
        "apar": F32([[0.0, 0.0], [1200.0, 800.0]]), "temperature": F32([298.15, 303.15]), "co2": full(400),
        "relative_humidity": full(0.7), "vpd": full(0), "pressure": full(101.325), "wind": full(1.0),
        "vcmax25": full(60), "jmax25": full(120), "rd25": full(1.2), "ball_berry_slope": full(9),
        "ball_berry_intercept": full(0.01), "quantum_yield": full(quantum_yield), "max_iterations": 200,
        "tolerance": 1e-5})


def image_of_bands(n):
    scene = plane()
    scene.set_num_bands(n)
    vorn_gpu.simulate_cpu(scene, spp=1, max_depth=1)


def trace_direction(length):
    # the smallest direction of a given float length lies along one axis
    plane().trace_closest(F32([[0.5, 0.5, 5.0]]), F32([[length, 0.0, 0.0]]))


SOIL = F32([0.3, 0.2, 0.2, 0.1, 1.0, 2.0, 0.1, 295.0, 285.0, 1.0, 0.01, 0.04])

PROBES = {
    ("LiDAR", "num_pulses", ""): lambda v: lidar(num_pulses=v),
    ("LiDAR", "beam_half_angle_rad", ""): lambda v: lidar(beam_half_angle_rad=v),
    ("LiDAR", "beam_samples_per_dim", ""): lambda v: lidar(beam_samples_per_dim=v),
    ("LiDAR", "pulse_energy", ""): lambda v: lidar(pulse_energy=v),
    ("LiDAR", "sensor_area", ""): lambda v: lidar(sensor_area=v),
    ("LiDAR", "min_range", ""): lambda v: lidar(min_range=v),
    ("LiDAR", "peak_threshold", ""): lambda v: lidar(peak_threshold=v),
    ("LiDAR", "max_returns_per_pulse", ""): lambda v: lidar(max_returns_per_pulse=v),
    ("set_sensor", "fov", "type 1 (perspective)"): lambda v: camera(1, fov=v),
    ("set_sensor", "fov", "type 3 (pushbroom)"): lambda v: camera(3, fov=v),
    ("set_sensor", "fov", "type 4 (fisheye)"): lambda v: camera(4, fov=v),
    ("set_sensor", "projection_type", "type 4 (fisheye)"): lambda v: camera(4, fov=180.0, projection_type=v),
    ("set_thermal_mode", "wavelengths", ""): lambda v: plane().set_thermal_mode(True, [v]),
    ("microwave", "frequency", ""): lambda v: vorn_gpu._evaluate_microwave_soil(
        frequency=v, parameters=SOIL, cosines=F32([0.5, 1.0]), active=False),
    ("set_instance_sif_source_fields", "n_sif_bands", ""): lambda v: source_fields(n_sif_bands=v),
    ("set_instance_sif_source_fields", "spatial_cell_stride", ""): lambda v: source_fields(spatial_cell_stride=v),
    ("set_instance_sif_source_fields", "orientation_theta_bins", ""): lambda v: source_fields(orientation_theta_bins=v),
    ("set_instance_sif_source_fields", "orientation_phi_bins", ""): lambda v: source_fields(orientation_phi_bins=v),
    ("run", "max_depth", ""): lambda v: vorn_gpu.simulate_cpu(plane(), spp=1, max_depth=v),
    ("image", "n_bands", ""): image_of_bands,
    ("energy balance", "n_samples", ""): lambda v: energy_balance(n_samples=v),
    ("energy balance", "band_type", ""): lambda v: energy_balance(band_type=v),
    ("set_emitter", "type", ""): lambda v: plane().set_emitter(v, F32([0.0, 0.0, 1.0]), 4),
    ("forward", "layer_heights", ""): lambda v: vorn_gpu.simulate_forward_cpu(
        plane(), layer_heights=F32([v, 0.0] if v < 0 else [0.0, v]), num_photons=100),
    ("forward", "layer_heights", "the number of heights"): lambda v: vorn_gpu.simulate_forward_cpu(
        plane(), layer_heights=np.linspace(0.0, 1.0, v, dtype=F32), num_photons=100),
    ("run", "num_photons", ""): lambda v: vorn_gpu.simulate_forward_cpu(plane(), layer_heights=F32([0.0, 1.0]),
                                                                      num_photons=v),
    ("image", "spp", ""): lambda v: vorn_gpu.simulate_cpu(plane(), spp=v, max_depth=1),
    ("set_sensor", "width", ""): lambda v: plane().set_sensor(0, v, 2, 1.0, 1.0, NADIR),
    ("set_sensor", "height", ""): lambda v: plane().set_sensor(0, 2, v, 1.0, 1.0, NADIR),
    ("trace_closest", "directions", "the length of each row"): trace_direction,
    ("set_repetitive", "num_repetitions", ""): lambda v: plane().set_repetitive(v, 2.0, 2.0),
    ("leaf physiology", "quantum_yield", ""): physiology,
}


def neighbours(endpoint, kind, side):
    """The value of `kind` nearest `endpoint` on `side` ("below" or "above"), and the endpoint itself when the
    type holds it; a float endpoint becomes the nearest float32 on that side when float32 cannot hold it."""
    if kind is int:
        return int(endpoint) + (-1 if side == "below" else 1), int(endpoint)
    toward = -np.inf if side == "below" else np.inf
    nearest = F32(endpoint)
    if (side == "below" and float(nearest) >= endpoint) or (side == "above" and float(nearest) <= endpoint):
        beyond = np.nextafter(nearest, F32(toward))
    else:
        beyond, nearest = nearest, None  # float32 cannot hold the endpoint: its nearest value is beyond it
    return beyond, nearest


def smallest_fov_in_radians():
    """The smallest float32 field of view (degrees) that set_sensor's conversion, fov * 3.1415927 / 180 in
    float32, does not round to 0."""
    fov = F32(np.finfo(F32).smallest_subnormal)
    while F32(fov * F32(3.1415927)) / F32(180.0) == 0:
        fov = np.nextafter(fov, F32(np.inf))
    return fov


def cases():
    for key, (low, high, low_open, high_open, kind) in INTENDED.items():
        for endpoint, is_open, outward in ((low, low_open, "below"), (high, high_open, "above")):
            if math.isinf(endpoint) or (kind is int and abs(endpoint) == LARGEST_COUNT):
                continue  # no call can give a value beyond
            outside, at = neighbours(endpoint, kind, outward)
            inward = "above" if outward == "below" else "below"
            inside = neighbours(endpoint, kind, inward)[0] if is_open or at is None else at
            if key == ("trace_closest", "directions", "the length of each row"):
                inside = F32(2.0 ** -74)  # the smallest length whose float square is not 0: a direction
            if key[1] == "fov" and endpoint == 0:
                inside = smallest_fov_in_radians()  # a smaller one is 0 once stored in radians
            yield pytest.param(key, "taken", inside, id=f"{key[0]}-{key[1]}-{key[2]}-{endpoint:g}-inside")
            yield pytest.param(key, "refused", at if is_open and at is not None else outside,
                               id=f"{key[0]}-{key[1]}-{key[2]}-{endpoint:g}-outside")


@pytest.mark.parametrize("key, outcome, value", list(cases()))
def test_each_rule_takes_its_range_and_refuses_beyond(key, outcome, value):
    rule = RULES[key]
    value = value.item() if isinstance(value, np.generic) else value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a slip warns, and is taken
        if outcome == "taken":
            PROBES[key](value)
            return
        with pytest.raises(ValueError) as refused:
            PROBES[key](value)
    text = str(refused.value)
    if key[1] == "fov" and value == 0:  # a field of view of no size meets the sensor's own check first
        assert re.fullmatch(r"set_sensor: fov must be finite and positive for sensor type \d", text), text
    elif key[1] == "quantum_yield" and value < 0:  # the request's domain check keeps [0, 1] and its words
        assert text.startswith("physiology input is outside its physical domain: quantum_yield[0] = "), text
    else:
        assert text.startswith(f"{rule['call']}: {rule['argument']} = {vorn_quoted(value)} lies outside "), text


def vorn_quoted(value):
    """A number as the refusals quote it (six significant digits; a whole count in full)."""
    return str(value) if isinstance(value, int) else f"{value:.6g}"
