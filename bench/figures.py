"""The machine-readable twin of a benchmark's printed figure: one line on stdout, `BENCH ` and a JSON
object, which scripts/bench collects into its table. The prose stays for people; this line is for the
table, so no one scrapes prose.

ours and peer are measured in the same run; better says which way is good ("higher" for rates, "lower"
for times), and aim is the ratio aimed for, expressed so that above 1 is better.
"""
import json
import math


def _number(x):
    # JSON has no NaN or infinity: a figure that is not a number is reported as null.
    return x if x is not None and math.isfinite(x) else None


def emit(bench, case, ours, unit, peer=None, peer_name=None, better="higher", aim=None):
    assert better in ("higher", "lower"), better
    line = {"bench": bench, "case": case, "ours": _number(ours), "unit": unit, "better": better}
    if peer_name is not None:
        line["peer"] = _number(peer)
        line["peer_name"] = peer_name
    if aim is not None:
        line["aim"] = aim
    print("BENCH " + json.dumps(line), flush=True)
