"""Independent double-precision reference of the soil and trunk microwave models (numpy + scipy).

Written from the published model forms; the Bessel functions come from scipy.special (AMOS), the cylinder
series is summed until its terms have died out.
"""
import numpy as np
from scipy import special

C = 2.998e8
EPS0 = 8.854e-12


def f32(x):
    """Inputs as the module sees them: rounded to float32, then widened."""
    return np.float64(np.float32(x))


def fresnel(mu, eps):
    """(Gamma_h, Gamma_v) at incidence cosine mu; eps = e' - j e''."""
    s = np.sqrt(eps - (1.0 - mu * mu) + 0j)
    return abs((mu - s) / (mu + s)) ** 2, abs((eps * mu - s) / (eps * mu + s)) ** 2


def _debye(eps_static, x):
    return 4.9 + (eps_static - 4.9) / (1 + x * x), (eps_static - 4.9) * x / (1 + x * x)


def _n_kappa(re, im):
    m = np.hypot(re, im)
    return np.sqrt((m + re) / 2), np.sqrt((m - re) / 2)


def eps_mironov(f, clay, mv):
    w = 2 * np.pi * f
    b_re, b_im = _debye(79.8 - 85.4 * clay + 32.7 * clay**2, w * (1.062e-11 + 3.45e-12 * clay))
    b_im += (0.3112 + 0.467 * clay) / (w * EPS0)
    u_re, u_im = _debye(100.0, w * 8.837e-12)
    nb, kb = _n_kappa(b_re, b_im)
    nu, ku = _n_kappa(u_re, u_im)
    nd, kd = 1.634 - 0.539 * clay + 0.2748 * clay**2, 0.03952 - 0.04038 * clay
    mvt = 0.02863 + 0.30673 * clay
    bound, free = min(mv, mvt), max(mv - mvt, 0.0)
    n = nd + (nb - 1) * bound + (nu - 1) * free
    k = kd + kb * bound + ku * free
    return complex(n * n - k * k, 2 * n * k)


def eps_dobson(f, sand, clay, mv, temperature, rho_b=1.28):
    """Semi-empirical model; free-water loss held at 0 and no loss without water (else NaN)."""
    t = temperature - 273.15
    sal = 0.65
    two_pi_tau = (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t**2 - 5.096e-16 * t**3) * (
        1 + 2.282e-5 * sal * t - 7.638e-4 * sal - 7.760e-6 * sal**2 + 1.105e-8 * sal**3)
    ew0 = (87.134 - 1.949e-1 * t - 1.276e-2 * t**2 + 2.491e-4 * t**3) * (
        1 + 1.613e-5 * sal * t - 3.656e-3 * sal + 3.210e-5 * sal**2 - 4.232e-7 * sal**3)
    x = f * two_pi_tau
    fw_re, fw_im = _debye(ew0, x)
    sigma = 1.939 * rho_b - 1.645 - 2.256 * sand + 1.594 * clay
    a, rho_s = 0.65, 2.66
    eps_s = (1.01 + 0.44 * rho_s) ** 2 - 0.062
    beta_re = 1.275 - 0.519 * sand - 0.152 * clay
    re = (1 + rho_b / rho_s * (eps_s**a - 1) + mv**beta_re * (fw_re**a - 1) - mv) ** (1 / a)
    if mv <= 0:
        return complex(re, 0.0)
    fw_im += sigma * (rho_s - rho_b) / (2 * np.pi * f * EPS0 * rho_s * mv)
    im = (mv ** (1.338 - 0.603 * sand - 0.166 * clay) * max(fw_im, 0.0) ** a) ** (1 / a)
    return complex(re, im)


# Hallikainen et al. (1985), Table: per frequency the real and imaginary rows a0 a1 a2 b0 b1 b2 c0 c1 c2.
HALLIKAINEN_GHZ = np.array([1.4, 4, 6, 8, 10, 12, 14, 16, 18])
HALLIKAINEN = np.array([
    [[2.862, -0.012, 0.001, 3.803, 0.462, -0.341, 119.006, -0.500, 0.633],
     [0.356, -0.003, -0.008, 5.507, 0.044, -0.002, 17.753, -0.313, 0.206]],
    [[2.927, -0.012, -0.001, 5.505, 0.371, 0.062, 114.826, -0.389, -0.547],
     [0.004, 0.001, 0.002, 0.951, 0.005, -0.010, 16.759, 0.192, 0.290]],
    [[1.993, 0.002, 0.015, 38.086, -0.176, -0.633, 10.720, 1.256, 1.522],
     [-0.123, 0.002, 0.003, 7.502, -0.058, -0.116, 2.942, 0.452, 0.543]],
    [[1.997, 0.002, 0.018, 25.579, -0.017, -0.412, 39.793, 0.723, 0.941],
     [-0.201, 0.003, 0.003, 11.266, -0.085, -0.155, 0.194, 0.584, 0.581]],
    [[2.502, -0.003, -0.003, 10.101, 0.221, -0.004, 77.482, -0.061, -0.135],
     [-0.070, 0.000, 0.001, 6.620, 0.015, -0.081, 21.578, 0.293, 0.332]],
    [[2.200, -0.001, 0.012, 26.473, 0.013, -0.523, 34.333, 0.284, 1.062],
     [-0.142, 0.001, 0.003, 11.868, -0.059, -0.225, 7.817, 0.570, 0.801]],
    [[2.301, 0.001, 0.009, 17.918, 0.084, -0.282, 50.149, 0.012, 0.387],
     [-0.096, 0.001, 0.002, 8.583, -0.005, -0.153, 28.707, 0.297, 0.357]],
    [[2.237, 0.002, 0.009, 15.505, 0.076, -0.217, 48.260, 0.168, 0.289],
     [-0.027, -0.001, 0.003, 6.179, 0.074, -0.086, 34.126, 0.143, 0.206]],
    [[1.912, 0.007, 0.021, 29.123, -0.190, -0.545, 6.960, 0.822, 1.195],
     [-0.071, 0.000, 0.003, 6.938, 0.029, -0.128, 29.945, 0.275, 0.377]],
])


def eps_hallikainen(f, sand, clay, mv):
    g = f / 1e9
    if g >= 18:
        coef = HALLIKAINEN[-1]
    else:
        i = max(0, int(np.searchsorted(HALLIKAINEN_GHZ, g, side="left")) - 1)
        t = (g - HALLIKAINEN_GHZ[i]) / (HALLIKAINEN_GHZ[i + 1] - HALLIKAINEN_GHZ[i])
        coef = HALLIKAINEN[i] + (HALLIKAINEN[i + 1] - HALLIKAINEN[i]) * t
    s, c = 100 * sand, 100 * clay
    v = [(k[0] + k[1] * s + k[2] * c) + (k[3] + k[4] * s + k[5] * c) * mv + (k[6] + k[7] * s + k[8] * c) * mv**2
         for k in coef]
    return complex(v[0], max(0.0, v[1]))


def effective_temperature(p):
    mv = p[2]
    return p[8] + (p[7] - p[8]) * min(min(mv / 0.3, 10.0) ** 0.3, 1.0)


def soil_eps(p, f, temperature, polynomial):
    sel = np.trunc(p[9])
    if sel == 0:
        return eps_mironov(f, p[1], p[2])
    if sel == 2 and polynomial:
        return eps_hallikainen(f, p[0], p[1], p[2])
    return eps_dobson(f, p[0], p[1], p[2], temperature)


def mu_of(c):
    return max(abs(c), 0.001)


def soil_rows(f, params, cosines, active=False):
    p, f = [f32(v) for v in params], f32(f)
    t_eff = effective_temperature(p)
    eps = np.conj(soil_eps(p, f, t_eff, polynomial=active))
    rows = []
    for c in cosines:
        mu = mu_of(f32(c))
        gh, gv = fresnel(mu, eps)
        if not active:
            h, nv, nh, q = p[3:7]
            m = max(mu, 0.01)
            rh = np.clip(np.exp(-h * m**nh) * ((1 - q) * gh + q * gv), 0, 1)
            rv = np.clip(np.exp(-h * m**nv) * ((1 - q) * gv + q * gh), 0, 1)
            rows.append([(1 - rh) * t_eff, (1 - rv) * t_eff, rh, rv])
            continue
        theta = np.arccos(mu)
        g0 = max(0.001, sum(fresnel(1.0, eps)) / 2)
        ks = np.clip(2 * np.pi * f / C * p[10], 0.1, 6)
        sp = np.clip(1 - (2 * theta / np.pi) ** (1 / (3 * g0)) * np.exp(-ks), 0.05, 0.99)
        q = np.clip(0.23 * np.sqrt(g0) * (1 - np.exp(-ks)), 0, 0.5)
        vv = max(0.0, 0.7 * (1 - np.exp(-0.65 * ks**1.8)) * mu**4 * (gh + gv) / sp)
        rows.append([sp * sp * vv, q * vv, q * vv, vv])
    return np.array(rows).reshape(-1, 4)


def soil_reflectivity_rows(f, params, cosines, allow_hallikainen=False):
    p, f = [f32(v) for v in params], f32(f)
    eps = np.conj(soil_eps(p, f, p[7], polynomial=allow_hallikainen))
    return np.array([fresnel(mu_of(f32(c)), eps) for c in cosines]).reshape(-1, 2)


def eps_wood(f, moisture, temperature):
    v = 0.5 * moisture
    vb, vf = min(v, 0.12), max(v - 0.12, 0.0)
    t = temperature - 273.15
    w = 2 * np.pi * f
    free = _debye(88.045 - 0.4147 * t + 6.295e-4 * t**2 + 1.075e-5 * t**3,
                  w * (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t**2 - 5.096e-16 * t**3))
    y = w * 4e-11
    bound = (4.9 + 52.8 / (1 + y * y), 52.8 * y / (1 + y * y))
    return complex(1.5 + vf * (free[0] - 1) + vb * (bound[0] - 1.5), vf * free[1] + vb * bound[1])


def trunk_rows(f, params, cosines):
    p, f = [f32(v) for v in params], f32(f)
    eps = np.conj(eps_wood(f, p[2], p[3]))
    rows = []
    for c in cosines:
        gh, gv = fresnel(mu_of(f32(c)), eps)
        rows.append([(1 - gh) * p[3], (1 - gv) * p[3], gh, gv])
    return np.array(rows).reshape(-1, 4)


def _series(f, a, eps, zeta, phi):
    """T1, T2, T3 of the infinite-cylinder series, summed until the terms vanish."""
    u, w = np.sin(zeta), np.cos(zeta)
    if abs(w) < 1e-6:
        return 0j, 0j, 0j
    k0a = 2 * np.pi * f / C * a
    e = complex(eps.real, abs(eps.imag))
    x0 = k0a * w
    d = e - u * u
    s = np.sqrt(d)
    x1 = k0a * s
    q = u / k0a * (1 / d - 1 / w**2)
    size = max(abs(x0), abs(x1))
    terms = max(31, int(np.ceil(size + 4.05 * np.cbrt(size) + 2))) + 15
    n = np.arange(terms + 1)
    with np.errstate(all="ignore"):
        j0, y0, j1 = special.jv(n, x0), special.yv(n, x0), special.jv(n, x1)
        h = j0 + 1j * y0
        nn = n[:-1]
        dj0 = nn / x0 * j0[:-1] - j0[1:]
        dh = nn / x0 * h[:-1] - h[1:]
        dj1 = nn / x1 * j1[:-1] - j1[1:]
        j0, h, j1 = j0[:-1], h[:-1], j1[:-1]
        A = e / s * dj1 * j0 - dj0 * j1 / w
        B = 1 / s * dj1 * j0 - dj0 * j1 / w
        V = e / s * dj1 * h - j1 * dh / w
        M = 1 / s * dj1 * h - j1 * dh / w
        Q = nn * q * j1 * h
        P = (nn * q) ** 2 * j1**2 * j0 * h
        R = V * M - Q**2
        an = (P - M * A) / R
        bn = (P - V * B) / R
        cn = 1j * (2 * nn * q / (np.pi * x0)) * j1**2 / (R * w)
        keep = np.isfinite(an) & np.isfinite(bn) & np.isfinite(cn) & (abs(R) ** 2 > 1e-60)
    sign = (-1.0) ** nn
    en = np.where(nn == 0, 1.0, 2.0)
    t1 = np.sum((sign * en * np.cos(nn * phi) * an)[keep])
    t2 = np.sum((sign * en * np.cos(nn * phi) * bn)[keep])
    t3 = np.sum((sign * 2j * np.sin(nn * phi) * cn)[keep & (nn >= 1)])
    return t1, t2, t3


def _unit(v):
    return v / np.linalg.norm(v)


def _angles(d):
    return np.arccos(np.clip(d[2], -1, 1)), np.arctan2(d[1], d[0])


def _from_angles(theta, phi):
    return np.array([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])


def cylinder_matrix(kt, kg, axis, f, a, length, eps):
    """(S_vv, S_vh, S_hv, S_hh) of a finite cylinder, incidence kt, scattering kg."""
    th_t, ph_t = _angles(kt)
    th_g, ph_g = _angles(kg)
    th_a = np.arccos(np.clip(axis[2], -1, 1))
    ph_a = np.arctan2(axis[1], axis[0]) if np.sqrt(max(0.0, 1 - axis[2] ** 2)) >= 1e-6 else 0.0
    kt, kg, ax = _from_angles(th_t, ph_t), _from_angles(th_g, ph_g), _from_angles(th_a, ph_a)
    h_t = np.array([-np.sin(ph_t), np.cos(ph_t), 0.0])
    h_g = np.array([-np.sin(ph_g), np.cos(ph_g), 0.0])
    v_t, v_g = _unit(np.cross(h_t, kt)), _unit(np.cross(h_g, kg))
    hl_t, hl_g = _unit(np.cross(ax, kt)), _unit(np.cross(ax, kg))
    vl_t, vl_g = _unit(np.cross(hl_t, kt)), _unit(np.cross(hl_g, kg))
    th_hat = np.array([np.cos(ph_a) * np.cos(th_a), np.sin(ph_a) * np.cos(th_a), -np.sin(th_a)])
    ph_hat = _unit(np.cross(ax, th_hat))
    ci, cs = np.clip(ax @ kt, -1, 1), np.clip(ax @ kg, -1, 1)
    zeta = np.pi / 2 - np.arccos(-ci)
    beta = np.arccos(cs)
    pi_ = _unit(np.array([-th_hat @ kt, -ph_hat @ kt]))
    ps = _unit(np.array([th_hat @ kg, ph_hat @ kg]))
    phi = np.arccos(np.clip(ps @ pi_, -1, 1))
    if ps[1] * pi_[0] - ps[0] * pi_[1] < 0:
        phi = -phi
    t1, t2, t3 = _series(f, a, eps, abs(zeta), phi)
    dd = cs - ci
    x = dd * 2 * np.pi * f / C * length / 2
    sinc = np.sin(x) / x if abs(dd) >= 0.01 else 1.0
    F = -(length * np.sin(beta)) / (np.pi * np.cos(zeta)) * sinc
    out = {}
    for pn, p in (("v", v_t), ("h", h_t)):
        ev, eh = p @ vl_t, p @ hl_t
        Ev, Eh = t1 * ev + 1j * t3 * eh, -1j * t3 * ev + t2 * eh
        for qn, q in (("v", v_g), ("h", h_g)):
            out[qn + pn] = 1j * F * ((q @ vl_g) * Ev + (q @ hl_g) * Eh)
    return out["vv"], out["vh"], out["hv"], out["hh"]


def trunk_ground_rows(f, soil, trunk, to_trunk, to_ground, normals):
    p, tr, f = [f32(v) for v in soil], [f32(v) for v in trunk], f32(f)
    k0 = 2 * np.pi * f / C
    rows = []
    for kt, kg, n in zip(*(np.asarray(v, np.float32).astype(np.float64) for v in (to_trunk, to_ground, normals))):
        cg = max(abs(kg @ n), 0.001)
        sg = np.sqrt(max(0.0, 1 - cg * cg))
        gh, gv = fresnel(cg, np.conj(soil_eps(p, f, p[7], polynomial=True)))
        damp = np.exp(-((2 * k0 * p[10] * cg) ** 2))
        svv, _, _, shh = cylinder_matrix(kt, kg, np.array(tr[4:7]), f, tr[0], tr[1], np.conj(eps_wood(f, tr[2], tr[3])))
        area = max(2 * tr[0] * tr[1] * sg + 4 * tr[0] ** 2 * cg, 1e-6)
        rows.append([8 * np.pi / area * gh * damp * abs(shh) ** 2, 8 * np.pi / area * gv * damp * abs(svv) ** 2])
    return np.array(rows).reshape(-1, 2)
