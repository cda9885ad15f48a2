"""Small closed meshes and Turbid request/config dicts shared by the Turbid tests."""
import numpy as np

STALE = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed."
CUBE_FACES = [(0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6), (0, 1, 5), (0, 5, 4),
              (2, 6, 7), (2, 7, 3), (0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5)]
TETRA_FACES = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]


def cube_mesh(origin=(0.0, 0.0, 0.0), size=1.0, inward=False):
    """Axis-aligned cube wound outward (inward when asked)."""
    o = np.asarray(origin, dtype=np.float32)
    vertices = np.array([o + size * np.array([i & 1, (i >> 1) & 1, (i >> 2) & 1]) for i in range(8)],
                        dtype=np.float32)
    faces = np.array([(a, c, b) if inward else (a, b, c) for a, b, c in CUBE_FACES], dtype=np.uint32)
    return vertices, faces


def tetra_mesh():
    vertices = np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], dtype=np.float32)
    return vertices, np.array(TETRA_FACES, dtype=np.uint32)


def component(instance_id=1, component_id=1, lad="spherical", lo=(0, 0, 0), hi=(1, 1, 1), **extra):
    c = {"instance_id": instance_id, "component_id": component_id, "medium_id": 100 + instance_id,
         "geometry_id": 200 + instance_id, "bounds_min": list(lo), "bounds_max": list(hi),
         "leaf_area_density": 2.0, "leaf_length": 0.1, "leaf_width": 0.05, "leaf_angle_distribution": lad}
    c.update(extra)
    return c


def request_of(vertices, triangles, components, **extra):
    r = {"components": components, "vertices": vertices, "triangles": triangles}
    r.update(extra)
    return r


def cube_request(lad="spherical", **extra):
    v, t = cube_mesh()
    return request_of(v, t, [component(lad=lad)], **extra)


def two_cube_request(**extra):
    """Two unit cubes side by side, one owner each, with per-owner offsets."""
    v0, t0 = cube_mesh()
    v1, t1 = cube_mesh(origin=(2, 0, 0))
    vertices = np.concatenate([v0, v1])
    triangles = np.concatenate([t0, t1 + 8]).astype(np.uint32)
    comps = [component(1), component(2, lo=(2, 0, 0), hi=(3, 1, 1))]
    return request_of(vertices, triangles, comps,
                      component_vertex_offsets=np.array([0, 8, 16], dtype=np.uint64),
                      component_triangle_offsets=np.array([0, 12, 24], dtype=np.uint64), **extra)


def config(quality="preview", sample_budget=0, seed=7, **extra):
    c = {"quality": quality, "sample_budget": sample_budget, "seed": seed, "orientation_theta_bins": 4,
         "orientation_phi_bins": 8, "max_samples_per_leaf_cell": 64}
    c.update(extra)
    return c


def energy_contract(token, damping=1.0, **extra):
    """An energy-balance contract of one owner over the state of `token`, the keys of `extra` replaced."""
    c = {"contract_revision": 1, "workflow_revision": 1, "source_token": token, "air_temperature": 293.0,
         "vapor_pressure": 1200.0, "pressure": 101.3, "wind": 1.0, "sky_lw_radiance": 90.0, "rays_per_sample": 4,
         "max_depth": 2, "max_iterations": 200, "convergence_tolerance": 1e-3, "damping": damping,
         "newton_max_iterations": 30, "newton_tolerance": 1e-4,
         "owners": [{"transport_medium_id": 0, "transport_instance_id": 0, "active": 1, "emissivity": 0.95,
                     "sidedness": 2.0, "leaf_width": 0.05, "stomata_sides": 1.0, "sensible_derivative": 20.0,
                     "latent_coefficient": 0.01, "ground_heat": 5.0}]}
    c.update(extra)
    return c
