"""An untiled ground is judged by what lies over its own footprint alone: random scenes of several grounds side by
side (one mesh, separate tile meshes or one tile mesh placed), leaves over them, leaves of crowns in a ring beside
them and small objects far away in any direction (10^2 to 10^7 m), imaged on every backend pixel by pixel against
our own ray caster (ground_scenes.py), and the verdicts of the traced record (`vorn_gpu._traced_scene.verdicts` of a test build)
as the construction knows them; and a ground's verdict stays put when anything whose footprint misses it is added
or moved."""
import math

import numpy as np
import vorn_gpu
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import ground_scenes as gs
from conftest import PROFILE
from ground_scenes import Camera, ThermalScene, direction, transform, turn

FROM_X, FROM_MINUS_X = 0.0, 180.0
EXAMPLES = 6 if PROFILE == "ci" else settings().max_examples
PROPERTY = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
PLOT = 2.4  # m, a plot's side
RISE = 0.3  # of a plot along x, facing away from a sun 10 degrees up from +x: shaded as the ground


@st.composite
def neighbourhoods(draw):
    """Plots in a row along y with gaps between them, each of one mesh, of 2 x 2 separate tile meshes or of one
    tile mesh placed 2 x 2 times, the row turned about z; leaves over the first plot, a ring of crown leaves
    beside the plots reaching up to them but over none, and small objects far away."""
    return dict(
        plots=draw(st.integers(1, 3)), gaps=draw(st.lists(st.floats(0.3, 4.0), min_size=2, max_size=2)),
        layout=draw(st.sampled_from(["one", "tiles", "instanced"])), angle=round(draw(st.floats(0.0, 360.0)), 1),
        over=draw(st.integers(0, 12)), ring=draw(st.integers(0, 60)), ring_width=draw(st.floats(0.5, 2.5)),
        far=draw(st.lists(st.tuples(st.sampled_from(["box", "leaf"]), st.floats(2.0, 7.0), st.floats(0.0, 360.0)),
                          max_size=2)),
        seed=draw(st.integers(0, 999)))


def plot_pieces(s, spec, origin):
    """One plot with its low corner at `origin` (plan), as the layout gives it: its instances."""
    height = lambda x, y: RISE * x  # noqa: E731
    ox, oy = origin
    if spec["layout"] == "one":
        return [s.add(*gs.grid_sheet(ox, ox + PLOT, oy, oy + PLOT, 6, lambda x, y: RISE * (x - ox)), "ground")]
    half = PLOT / 2
    if spec["layout"] == "tiles":
        return [s.add(*gs.grid_sheet(ox + i * half, ox + (i + 1) * half, oy + j * half, oy + (j + 1) * half, 3,
                                     lambda x, y: RISE * (x - ox)), "ground") for i in range(2) for j in range(2)]
    tile = s.mesh(*gs.grid_sheet(0.0, half, 0.0, half, 3, height), "ground")
    return [s.place(tile, transform(offset=(ox + i * half, oy + j * half, RISE * i * half))) for i in range(2) for j in range(2)]


def build_neighbourhood(backend, spec, beside=True):
    """The scene of `spec` turned by its angle; with `beside` False, without what lies beside the plots (the ring
    and the far objects). Returns the scene, the instances' kinds (True: solid), the first plot's instances and
    its camera; `s.ring` lists the ring's leaves (instance, spot before the turn, height) and `s.clear(spot)`
    says whether a spot lies clear of every plot."""
    rot = turn(spec["angle"])
    s = ThermalScene(backend, direction(10, FROM_X + spec["angle"]))
    rng = np.random.default_rng(spec["seed"])
    solid, origins, y = {}, [], 0.0
    for k in range(spec["plots"]):
        origins.append((0.0, y))
        y += PLOT + (spec["gaps"][k] if k < 2 else 0.0)
    # a leaf 0.15 m across at a spot 0.25 m past a plot's edge misses its footprint, however turned
    s.clear = lambda spots: np.all([~((spots[:, 0] > ox - 0.25) & (spots[:, 0] < ox + PLOT + 0.25) &
                                      (spots[:, 1] > oy - 0.25) & (spots[:, 1] < oy + PLOT + 0.25))
                                    for ox, oy in origins], axis=0)
    s.ring, s.rot = [], rot
    placed = []
    for origin in origins:
        pieces = plot_pieces(s, spec, origin)
        placed.append(pieces)
        solid.update(dict.fromkeys(pieces, True))
    leaf = s.mesh(*gs.leaf(0.15, 30, FROM_MINUS_X), "leaf")
    # leaves over the first plot, wholly within its footprint
    for x, yy in rng.uniform(0.3, PLOT - 0.3, (spec["over"], 2)):
        solid[s.place(leaf, transform(offset=(x, yy, 1.5 + rng.random())))] = False
    if beside:
        # a ring past the row's edges, every leaf at least 0.1 m clear of any plot's footprint seen from above
        lo, hi = np.array([0.0, 0.0]), np.array([PLOT, y - (spec["gaps"][spec["plots"] - 1] if spec["plots"] < 3 else 0.0)])
        if spec["plots"] == 3:
            hi[1] = origins[-1][1] + PLOT
        spots = rng.uniform(lo - spec["ring_width"], hi + spec["ring_width"], (40 * (spec["ring"] + 1), 2))
        for x, yy in spots[s.clear(spots)][:spec["ring"]]:
            z = 2.0 + rng.random()
            k = s.place(leaf, transform(offset=(x, yy, z)))
            s.ring.append((k, np.array([x, yy]), z))
            solid[k] = False
        for kind, exponent, azimuth in spec["far"]:
            spot = 10.0**exponent * direction(0.0, azimuth)
            if kind == "box":
                solid[s.add(*gs.closed_box(spot - [0.5, 0.5, 0.0], spot + [0.5, 0.5, 0.05]), "ground")] = True
            else:
                solid[s.add(*gs.leaf(0.3, 40, FROM_X, spot), "leaf")] = False
    # the row and its leaves turned about z (far objects stand where they are)
    for k, (mesh, xf) in enumerate(list(s.transforms)):
        if np.linalg.norm(xf[:2, 3]) < 1e3:
            s.move(k, transform(rot @ xf[:, :3], rot @ xf[:, 3]))
    target = rot @ np.array([PLOT / 2, PLOT / 2, RISE * PLOT / 2])
    camera = Camera(target, direction(45, FROM_MINUS_X + spec["angle"]), 1.6, pixels=16)
    return s, solid, placed[0], camera


# a row turned by 45 degrees, a dense ring close by (inside its plots' plan boxes, outside their footprints) and a
# box 10^6 m off: the choices that part a footprint from a plan box and a scene's extent from a ground's
TURNED = dict(plots=2, gaps=[1.0, 1.0], layout="tiles", angle=45.0, over=6, ring=60, ring_width=0.8,
              far=[("box", 6.0, 30.0)], seed=4)


@PROPERTY
@given(spec=neighbourhoods())
@example(spec=TURNED)
def test_each_plot_is_the_ground_whatever_lies_beside_it(each_backend, spec):
    """The plots are the ground and the leaves over them thin, as built; the image shows them so (a ring leaf
    that nothing covers is a lone sheet, ground or thin by what overlaps it: the caster takes its verdict as
    given)."""
    s, solid, first, camera = build_neighbourhood(each_backend, spec)
    s.manager.build()
    verdicts = [bool(v) for v in vorn_gpu._traced_scene.verdicts(s.manager)["solid"]]
    ring = {k for k, _, _ in s.ring}
    beside = ring | set(range(len(solid) - len(spec["far"]), len(solid)))
    assert {k: verdicts[k] for k in solid if k not in beside} == {k: v for k, v in solid.items() if k not in beside}
    solid = {**solid, **{k: verdicts[k] for k in ring}}
    want = gs.expected_image(s, camera, solid)
    got = gs.image_kelvin(s, camera)
    clean = ~np.isnan(want)
    assert np.sum(clean) >= camera.pixels**2 // 4
    wrong = np.abs(got - want) > 0.5
    assert not np.any(wrong & clean), f"{int((wrong & clean).sum())} pixels differ"


@PROPERTY
@given(spec=neighbourhoods(), shift=st.tuples(st.floats(-3.0, 3.0), st.floats(-3.0, 3.0)))
@example(spec=TURNED, shift=(0.4, -0.3))
def test_a_plots_verdict_stays_put_when_what_misses_it_is_added_or_moved(each_backend, spec, shift):
    """The verdicts of the plots and of the leaves over them, alone and with the ring and far objects beside them,
    the ring moved by refit_ias() as a whole wherever it still misses them."""
    alone, _, _, _ = build_neighbourhood(each_backend, spec, beside=False)
    alone.manager.build()
    kept = vorn_gpu._traced_scene.verdicts(alone.manager)["solid"]
    s, solid, first, _ = build_neighbourhood(each_backend, spec)
    s.manager.build()
    assert np.array_equal(vorn_gpu._traced_scene.verdicts(s.manager)["solid"][:len(kept)], kept)
    moved = 0
    for k, spot, z in s.ring:
        to = spot + np.asarray(shift)
        if s.clear(to[None, :])[0]:
            s.move(k, transform(s.rot, s.rot @ np.array([to[0], to[1], z])))
            moved += 1
    if moved:
        s.manager.refit_ias()
        assert np.array_equal(vorn_gpu._traced_scene.verdicts(s.manager)["solid"][:len(kept)], kept)
