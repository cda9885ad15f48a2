"""The table of docs/refusals.md held to the shared argument rules every backend refuses by
(core/argument_rules.h, read through vorn_gpu._argument_rules()): one row per rule, in the table's order."""
from pathlib import Path

import vorn_gpu

ROOT = Path(__file__).resolve().parents[2]


def documented_row(rule):
    unit = f" {rule['unit']}" if rule["unit"] else ""
    return f"| `{rule['call']}` | `{rule['argument']}` | {rule['when'] or 'always'} | {rule['range']}{unit} | {rule['give']} |"


def test_the_refusals_page_states_every_rule_as_the_code_holds_it():
    rows = [line for line in (ROOT / "docs" / "refusals.md").read_text().splitlines() if line.startswith("| `")]
    assert rows == [documented_row(rule) for rule in vorn_gpu._argument_rules()]
