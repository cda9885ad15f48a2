"""Ray queries per second of the Vulkan LiDAR next to `trace_closest`'s rays per second on rays drawn like
the LiDAR's own.

    PYTHONPATH=build/<name> python bench/vulkan_lidar.py [--pulses N] [--direct-pulses N]
                                                         [--samples-per-dim S] [--repeat R]

The scene: a ground tile under a canopy of leaves, seen by an airborne instrument above the tile's centre that
fires its pulses in scan lines across a square of view angles, every one into the scene. The scene holds
no turbid media, so each beam ray of the LiDAR is exactly one closest-hit query: a waveform run makes
pulses x footprint samples of them (the footprint: the points of a (S + 1)^2 grid on [-1, 1]^2 inside the
unit disc), a direct run one per pulse.

The reference rays: for a direct run, its pulses themselves; for a waveform run, each pulse's beam rays in
the program's order (pulse by pulse, the footprint's samples in row order) tilted off the pulse by the
footprint point times the tangent of the beam's half angle, about a frame of the pulse direction's own
(the program's frame may turn the footprint about the pulse; the rays are spread alike). Medians of R
runs, the four calls interleaved; the LiDAR's time is the whole call (the waveforms' convolution and peak
search on the host included).
"""
import argparse
import os

# numpy's BLAS threads, started by the scene's matrix products, busy-wait for a while after them, on the
# processors lavapipe runs on
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

from vulkan_forward_throughput import interleaved_medians, vulkan_manager

SIZE = 20.0  # the ground tile's side

HEIGHT = 25.0  # of the instrument above the ground; the leaves reach 7.1 m
WINDOW = (15.0, 30.0)  # the range window, from above the canopy to below the ground at the widest angle
SCAN = np.radians(20.0)  # half the square of view angles: every pulse lands on the tile


def build_scene(scene, leaves):
    """A ground tile under one mesh of `leaves` randomly turned leaves. Small: lavapipe's ray rate falls about
    as fast as the scene grows (two threads: 0.56 M rays/s at 400 leaves, 0.13 at 2,000, 0.01 at 20,000)."""
    rng = np.random.default_rng(1)
    # table: ground | leaf front, back, transmittance
    scene.upload_spectral_params(np.array([0.15, 0.4, 0.35, 0.2], np.float32))
    scene.add_material(0, 0)
    scene.add_material(13, 1, [0.4, 0.2])
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    ground = np.array([[0, 0, 0], [SIZE, 0, 0], [SIZE, SIZE, 0], [0, SIZE, 0]], np.float32)
    scene.add_instance(scene.add_mesh(ground, np.tile(np.float32([0, 0, 1]), (4, 1)), quad, 0), 0.0, 0.0, 0.0)
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]])
    turns = np.linalg.qr(rng.normal(size=(leaves, 3, 3)))[0]
    centres = np.column_stack([rng.uniform(0, SIZE, leaves), rng.uniform(0, SIZE, leaves), rng.uniform(0.5, 7.0, leaves)])
    vertices = (np.einsum("kij,vj->kvi", turns, leaf) + centres[:, None]).reshape(-1, 3).astype(np.float32)
    normals = np.repeat(turns[:, :, 2], 4, axis=0).astype(np.float32)
    indices = (quad[None] + 4 * np.arange(leaves)[:, None, None]).reshape(-1, 3).astype(np.int32)
    scene.add_instance(scene.add_mesh(vertices, normals, indices, 1), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def scan_pulses(count):
    """`count` pulses (rounded down to a square) from the instrument, in scan lines."""
    side = int(np.sqrt(count))
    angle = np.tan(np.linspace(-SCAN, SCAN, side))
    across, along = np.meshgrid(angle, angle)
    directions = np.column_stack([across.ravel(), along.ravel(), -np.ones(side * side)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    origins = np.tile([SIZE / 2, SIZE / 2, HEIGHT], (side * side, 1))
    return origins.astype(np.float32), directions.astype(np.float32)


def footprint(samples_per_dim):
    """The footprint points (u, v) in row order; the centre alone when the grid has none on the disc."""
    if samples_per_dim <= 0:
        return np.zeros((1, 2), np.float32)
    grid = np.float32(2) * np.arange(samples_per_dim + 1, dtype=np.float32) / np.float32(samples_per_dim) - 1
    u, v = np.meshgrid(grid, grid)
    inside = u * u + v * v <= np.float32(1.0001)
    points = np.column_stack([u[inside], v[inside]])
    return points if len(points) else np.zeros((1, 2), np.float32)


def beam_rays(origins, directions, points, half_angle):
    """Each pulse's rays through the footprint `points`, pulse by pulse."""
    d = directions.astype(np.float64)
    helper = np.where(np.abs(d[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]])
    tangent = np.cross(d, helper)
    tangent /= np.linalg.norm(tangent, axis=1, keepdims=True)
    bitangent = np.cross(d, tangent)
    spread = np.tan(half_angle) * points.astype(np.float64)
    rays = d[:, None] + tangent[:, None] * spread[None, :, :1] + bitangent[:, None] * spread[None, :, 1:]
    rays /= np.linalg.norm(rays, axis=2, keepdims=True)
    return np.repeat(origins, len(points), axis=0), rays.reshape(-1, 3).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option, default, text in (("--pulses", 10_000, "pulses of the waveform run"),
                                  ("--direct-pulses", 250_000, "pulses of the direct run"),
                                  ("--samples-per-dim", 10, "the waveform run's footprint grid"),
                                  ("--half-angle", 0.0005, "beam half angle (rad)"),
                                  ("--leaves", 400, "leaves of the canopy"),
                                  ("--repeat", 5, "interleaved rounds"),
                                  ("--device", 0, "Vulkan device")):
        parser.add_argument(option, type=type(default), default=default, help=text)
    args = parser.parse_args()

    context, manager = vulkan_manager(args.device)
    scene = build_scene(manager, args.leaves)

    pulse_origins, pulse_directions = scan_pulses(args.pulses)
    direct_origins, direct_directions = scan_pulses(args.direct_pulses)
    points = footprint(args.samples_per_dim)
    ray_origins, ray_directions = beam_rays(pulse_origins, pulse_directions, points, args.half_angle)
    window = dict(min_range=WINDOW[0], max_range=WINDOW[1])

    def lidar(origins, directions, **kw):
        return lambda: scene.simulate_lidar(origins.ravel(), directions.ravel(), len(origins), **window, **kw)

    runs = {
        "waveform": lidar(pulse_origins, pulse_directions, beam_half_angle_rad=args.half_angle,
                          beam_samples_per_dim=args.samples_per_dim),
        "beam rays": lambda: scene.trace_closest(ray_origins, ray_directions),
        "direct": lidar(direct_origins, direct_directions, direct_mode=True),
        "pulse rays": lambda: scene.trace_closest(direct_origins, direct_directions),
    }
    for run in runs.values():  # the device makes its programs on first use
        run()
    median = interleaved_medians(runs, args.repeat)

    hits = scene.trace_closest(ray_origins, ray_directions)["hit"].mean()
    print(f"scene: {scene.total_triangles()} triangles in {scene.num_instances()} instances, device "
          f"{context.device_name()}; instrument {HEIGHT} m above the tile, range window {WINDOW[0]}-{WINDOW[1]} m, "
          f"{hits:.3f} of the beam rays hit; medians of {args.repeat}")
    for mode, pulses, queries, rays in (("waveform", len(pulse_origins), len(ray_origins), "beam rays"),
                                        ("direct", len(direct_origins), len(direct_origins), "pulse rays")):
        query_rate = queries / median[mode]
        ray_rate = queries / median[rays]
        print(f"LiDAR {mode:8} {pulses:8d} pulses, {queries / pulses:5.0f} queries each: {query_rate / 1e6:7.3f} M "
              f"queries/s ({median[mode]:.3f} s); trace_closest on the {rays} {ray_rate / 1e6:7.3f} M rays/s "
              f"({median[rays]:.3f} s); ratio {query_rate / ray_rate:.3f} (target at least 0.8)")


if __name__ == "__main__":
    main()
