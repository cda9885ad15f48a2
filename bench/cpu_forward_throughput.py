"""Photon throughput of the CPU forward tracers next to raw closest-hit throughput on the same scene.

    PYTHONPATH=build/<name> python bench/cpu_forward_throughput.py [--photons N] [--rays N] [--repeat R]

The scene is a periodic tile with a ground plane under instanced spheres and two-sided leaves, lit by
an oblique sun and an isotropic sky. Reports, best of R runs: `trace_closest` rays per second (one
thread, as that query runs), `simulate_forward_cpu` and `simulate_flux_cpu` photons per second (all
hardware threads). A photon costs several rays (one per event, plus BRF shadow rays when asked for).
"""
import argparse
import contextlib
import sys
import os
import timeit

import numpy as np

import vorn_gpu

TILE = 20.0


def scatter(rng, count, scale_range):
    """Random orientations (orthogonal factors of Gaussian matrices), sizes and positions over the tile."""
    linear = np.linalg.qr(rng.normal(size=(count, 3, 3)))[0] * rng.uniform(*scale_range, size=(count, 1, 1))
    offsets = np.column_stack([rng.uniform(0, TILE, count), rng.uniform(0, TILE, count), rng.uniform(0.5, 6.0, count)])
    return np.concatenate([linear, offsets[:, :, None]], axis=2).reshape(count, 12).astype(np.float32)


def build_scene(instances):
    rng = np.random.default_rng(1)
    scene = vorn_gpu.EmbreeSceneManager()
    # table: ground rho | sphere rho | leaf front, back, transmittance | sun | sky
    scene.upload_spectral_params(np.array([0.15, 0.3, 0.1, 0.12, 0.05, 1.0, 0.05], np.float32))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    scene.add_material(13, 2, [0.22, 0.05])
    ground = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], np.float32)
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    sphere = vorn_gpu.make_sphere(0.6, np.zeros(3, np.float32), subdivisions=2)
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]], np.float32)
    scene.add_mesh(ground, np.zeros((0, 3), np.float32), quad, 0)
    scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 1)
    scene.add_mesh(leaf, np.zeros((0, 3), np.float32), quad, 2)
    scene.add_instance(0)
    scene.add_instances_xform(1, scatter(rng, instances // 20, (0.5, 1.5)))
    scene.add_instances_xform(2, scatter(rng, instances - instances // 20, (0.5, 1.5)))
    scene.set_emitter(0, (np.array([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89])).astype(np.float32), 5)
    scene.set_sky(6)
    scene.set_repetitive(4, TILE, TILE)
    scene.set_measurement_plane(7.0)
    scene.build()
    return scene


@contextlib.contextmanager
def native_stdout_silenced():
    """The tracers print from C, below Python's sys.stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def best_seconds(run, repeat):
    return min(timeit.repeat(run, number=1, repeat=repeat))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photons", type=int, default=2_000_000)
    parser.add_argument("--rays", type=int, default=500_000)
    parser.add_argument("--instances", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    scene = build_scene(args.instances)
    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(0, TILE, args.rays), rng.uniform(0, TILE, args.rays),
                               np.full(args.rays, 7.1)]).astype(np.float32)
    directions = rng.normal(size=(args.rays, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.3
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(np.float32)

    rays = best_seconds(lambda: scene.trace_closest(origins, directions), args.repeat)
    layers = np.linspace(0.0, 7.0, 8).astype(np.float32)
    with native_stdout_silenced():  # one line per run would bury the report
        fwd = best_seconds(lambda: vorn_gpu.simulate_forward_cpu(
            scene, 10, 10, layers, args.photons, prob_sun=0.7), args.repeat)
        flux = best_seconds(lambda: vorn_gpu.simulate_flux_cpu(
            scene, 10, 10, args.photons, 1, prob_sun=0.7, decompose=True), args.repeat)
    print(f"scene: {scene.total_triangles()} triangles in {scene.num_instances()} instances, "
          f"{os.cpu_count()} hardware threads")
    print(f"trace_closest        {args.rays / rays / 1e6:8.2f} M rays/s (one thread)")
    print(f"simulate_forward_cpu {args.photons / fwd / 1e6:8.2f} M photons/s")
    print(f"simulate_flux_cpu    {args.photons / flux / 1e6:8.2f} M photons/s")


if __name__ == "__main__":
    main()
