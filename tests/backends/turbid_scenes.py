"""Scenes and contracts of the resident Turbid workflows and the joint thermo-physiology, described the same
way on every backend (plain numpy, no test framework)."""
import numpy as np

import vorn_gpu
from turbid_fixtures import component, config, cube_mesh, request_of
from vulkan_scenes import icosphere_like, quad


def turbid_scene(scene, kind):
    """The same scene on either backend and the request of its Turbid domain: "transparent", a unit cube
    of sparse leaves; "crown", a dense spherical crown of radius 1 centred 1.5 m above a 6 m soil square."""
    if kind == "transparent":
        vertices, triangles = cube_mesh()
        density = 1e-3
        scene.upload_spectral_params(np.array([0.1], np.float32))
        crown_material = scene.add_material(0, 0)
        scene.add_instance(scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles.astype(np.int32),
                                          crown_material), 0.0, 0.0, 0.0)
        lo, hi = (0, 0, 0), (1, 1, 1)
        medium_of_material = [0]
    else:
        v, _, triangles = icosphere_like(8, 12)
        vertices = (v + np.array([0.0, 0.0, 1.5], np.float32)).astype(np.float32)
        density = 2.0
        # the soil (offset 1) reads one value per band of the three-band radiation contracts
        scene.upload_spectral_params(np.array([0.1, 0.2, 0.2, 0.2], np.float32))
        crown_material = scene.add_material(0, 0)
        soil = scene.add_material(0, 1)
        scene.add_instance(scene.add_mesh(vertices, np.zeros((0, 3), np.float32), triangles, crown_material),
                           0.0, 0.0, 0.0)
        gv, gt = quad(3.0)
        scene.add_instance(scene.add_mesh(gv, np.zeros((0, 3), np.float32), gt, soil), 0.0, 0.0, 0.0)
        lo, hi = (-1, -1, 0.5), (1, 1, 2.5)
        medium_of_material = [0, -1]
    scene.set_optical_turbid_media([density], [0], [1], [0.05], medium_of_material)
    scene.build()
    return request_of(vertices, triangles.astype(np.uint32),
                      [component(1, lo=lo, hi=hi, leaf_area_density=density)])


def crown_scene(scene, mode):
    """A dense spherical crown of radius 1 centred 1.5 m above a soil square (vertex normals for the
    Vulkan records), seen by a 6 x 6 orthographic sensor 20 m above it, in thermal mode at 10 um or in
    SIF-only mode; the request of the crown's Turbid domain."""
    v, normals, triangles = icosphere_like(8, 12)
    vertices = (v + np.float32([0.0, 0.0, 1.5])).astype(np.float32)
    scene.set_num_bands(1)  # the image's (a new OptiX scene has none)
    scene.upload_spectral_params(np.array([0.1, 0.2, 0.2, 0.2], np.float32))  # the soil as in turbid_scene
    leaves = scene.add_material(0, 0)
    soil = scene.add_material(0, 1)
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, leaves), 0.0, 0.0, 0.0)
    gv, gt = quad(3.0)
    scene.add_instance(scene.add_mesh(gv, np.tile(np.float32([0, 0, 1]), (4, 1)), gt, soil), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media([2.0], [0], [1], [0.05], [0, -1])
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (0.0, 0.0, 20.0)
    scene.set_sensor(0, 6, 6, 2.4, 2.4, camera.reshape(16))
    if mode == "thermal":
        scene.set_thermal_mode(True, [10000.0])
    else:
        scene.set_sif_only_mode(True)
    scene.build()
    return request_of(vertices, triangles.astype(np.uint32),
                      [component(1, lo=(-1, -1, 0.5), hi=(1, 1, 2.5), leaf_area_density=2.0)])


def radiation_contract(seed=3, sun=800.0, sky=40.0, wavelengths=(450.0, 650.0, 860.0), rays=4):
    b = len(wavelengths)
    return {"contract_revision": 1, "workflow_revision": 1, "wavelengths": list(wavelengths),
            "band_widths": [10.0] * b, "direct_irradiance": [sun] * b, "sky_radiance": [sky] * b,
            "sun_direction": [0.30942637, 0.20628425, 0.9282791], "rays_per_sample": rays, "max_depth": 4, "seed": seed,
            "owners": [{"instance_id": 1, "component_id": 1, "medium_id": 101, "transport_medium_id": 0,
                        "transport_instance_id": 0, "reflectance": [0.05, 0.08, 0.45][:b],
                        "back_reflectance": [0.06, 0.09, 0.4][:b], "transmittance": [0.03, 0.05, 0.4][:b]}]}


def physiology_contract(token, temperature=298.15, **owner):
    o = {"vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.2, "ball_berry_slope": 9.0, "ball_berry_intercept": 0.02,
         "quantum_yield": 0.02, "active": 1, "fluorescent": 1, "temperature_sunlit": temperature,
         "temperature_shaded": temperature - 2.0, "co2": 400.0, "relative_humidity": 0.6}
    o.update(owner)
    return {"contract_revision": 1, "workflow_revision": 1, "radiation_token": token, "max_iterations": 50,
            "tolerance": 1e-3, "owners": [o]}


class ResidentDomain:
    """One backend's scene with its resident domain, and its Turbid process functions; `name` is the suffix
    of the backend's private Turbid functions, `build` builds a batch of domains on the scene and `tracer`
    holds what the process functions take before the scene (the OptiX simulator)."""

    def __init__(self, name, scene, request, budget, build, tracer=()):
        self.name, self.scene, self.request, self.budget, self.build = name, scene, request, budget, build
        self.tracer = tuple(tracer)
        self.sample(seed=7)

    def sample(self, seed):
        """(Re)builds the domain with samples drawn from `seed`."""
        self.domain = self.build([{"request": self.request, "config": config(sample_budget=self.budget, seed=seed)}])[0]

    def run(self, process, contract):
        execute = getattr(vorn_gpu, f"_execute_turbid_{process}_{self.name}")
        return execute(*self.tracer, self.scene, self.domain["domain_id"], contract)

    def samples(self, token, fields):
        ids = getattr(vorn_gpu, f"_debug_turbid_domain_samples_{self.name}")(self.scene, self.domain["domain_id"])
        return getattr(vorn_gpu, f"_aggregate_turbid_state_{self.name}")(
            self.scene, token, fields, "samples", list(ids["sample_id"]))["samples"]


# ---------------------------------------------------------------------------------------------------------
# joint thermo-physiology


def joint_canopy(scene, build_domains, density=1.0, owners=2, budget=48, ground=None, spacing=2.0):
    """`owners` unit cubes of leaves `spacing` apart (instances 0.., medium 0, primitives 12 k .. 12 k + 11) and a
    soil square (instance `owners`, primitives 12 owners and 12 owners + 1), far away, or with `ground` =
    (height, side) a square of that side under the cubes, the cubes standing `height` above it; the Turbid
    domain of the cubes, built by build_domains(scene, batch)."""
    scene.upload_spectral_params(np.array([0.1, 0.2], np.float32))
    leaves = scene.add_material(0, 0)
    soil = scene.add_material(0, 1)
    lift = 0.0 if ground is None else ground[0]
    vertices, triangles = [], []
    for k in range(owners):
        v, t = cube_mesh(origin=(spacing * k, 0.0, lift))
        scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), t.astype(np.int32), leaves), 0.0, 0.0, 0.0)
        vertices.append(v)
        triangles.append(t + 8 * k)
    if ground is None:
        gv, gt = quad(0.5)
        scene.add_instance(scene.add_mesh(gv, np.zeros((0, 3), np.float32), gt, soil), 30.0, 0.0, 0.0)
    else:
        gv, gt = quad(ground[1] / 2)
        centre = spacing * (owners - 1) / 2 + 0.5
        scene.add_instance(scene.add_mesh(gv, np.zeros((0, 3), np.float32), gt, soil), centre, 0.5, 0.0)
    scene.set_optical_turbid_media([density], [0], [1], [0.05], [0, -1])
    scene.build()
    offsets = np.arange(owners + 1, dtype=np.uint64)
    request = request_of(np.concatenate(vertices), np.concatenate(triangles).astype(np.uint32),
                         [component(k + 1, lo=(spacing * k, 0, lift), hi=(spacing * k + 1, 1, lift + 1),
                                    leaf_area_density=density)
                          for k in range(owners)],
                         component_vertex_offsets=offsets * 8, component_triangle_offsets=offsets * 12)
    return build_domains(scene, [{"request": request, "config": config(sample_budget=budget)}])[0]


def turbid_owner(domain_id, k, **values):
    return dict({"representation": 1, "domain": domain_id, "local": k, "medium": 0, "instance": k}, **values)
