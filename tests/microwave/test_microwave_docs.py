"""docs/microwave.md: its bare-soil example runs without a warning, prints what the page says it prints, and
the model's emissivities equal the closed form 1 - |r_p|^2 of the Fresnel coefficients of its own
permittivity at every angle, both polarisations."""
import os
import re
import subprocess
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parents[2] / "docs" / "microwave.md"


def blocks(text):
    """The page's fenced blocks after its example heading: (language, body)."""
    example = text[text.index("## Example"):]
    return re.findall(r"^```(\w*)\n(.*?)^```$", example, re.S | re.M)


def test_the_bare_soil_example_matches_fresnel():
    (language, code), (_, printed) = blocks(PAGE.read_text())[:2]
    assert language == "python"
    result = subprocess.run([sys.executable, "-W", "error::UserWarning", "-c", code], capture_output=True, text=True,
                            timeout=120, env=os.environ)
    assert result.returncode == 0, result.stderr
    assert result.stdout == printed
    rows = re.findall(r"e_h (\S+) Fresnel (\S+)  e_v (\S+) Fresnel (\S+)", result.stdout)
    assert len(rows) == 4
    for e_h, fresnel_h, e_v, fresnel_v in rows:
        # single-precision model against the double-precision closed form, printed to 4 decimals
        assert abs(float(e_h) - float(fresnel_h)) <= 1e-4 and abs(float(e_v) - float(fresnel_v)) <= 1e-4, rows
    e_h, _, e_v, _ = zip(*rows)
    assert e_h[0] == e_v[0] and all(float(v) > float(h) for h, v in zip(e_h[1:], e_v[1:]))  # V above H off nadir
