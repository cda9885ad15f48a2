"""Example job: build a small canopy scene's meshes and write them out.

Grows into a full canopy simulation (render + BRF) as the workflows land.
"""
import argparse
import os

import numpy as np

import vorn_gpu


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="output", help="directory for the outputs")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    ground = vorn_gpu.make_ground_plane(half_w=5.0, half_h=5.0, max_tri_edge=2.5)
    crown = vorn_gpu.make_sphere(1.5, np.array([0.0, 0.0, 3.0], dtype=np.float32), subdivisions=2)
    trunk = vorn_gpu.make_cylinder(0.15, 1.5, segments=12)

    meshes = {"ground": ground, "crown": crown, "trunk": trunk}
    path = os.path.join(args.out, "canopy_meshes.npz")
    np.savez(path, **{f"{name}_{key}": value for name, mesh in meshes.items() for key, value in mesh.items()})

    print(f"vorn_gpu {vorn_gpu.__version__}")
    for name, mesh in meshes.items():
        print(f"{name:>6}: {len(mesh['vertices']):4d} vertices, {len(mesh['indices']):4d} triangles")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
