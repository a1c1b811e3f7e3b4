"""The `tovik.toml` table of README.md against what start-up accepts: every key the README lists is
accepted with the type the README gives it and refused with another, and every key start-up accepts is
in the README. Start-up is asked through `init_from`; no file here names a database, so each attempt ends
with a ConfigError before anything is connected, and the message tells whether the key itself passed."""
import pathlib
import re

import pytest
from toviklib import ConfigError, TovikClient

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# A row of the key table: | `[table]` | `key` | type | default | meaning |
ROW = re.compile(r"^\| `\[(?P<table>[^\]`]+)\]` \| `(?P<key>[^`]+)` \| (?P<type>[a-z]+) \|")

# The table standing for every `[databases.<primitive>]` entry, and the entry the probes write for it.
DATABASE_ENTRY = "databases.<primitive>"
PROBED_ENTRY = "databases.kv"

# TOML values of each type the README names, then values of another type that must be refused.
ACCEPTED = {
    "text": ['""'],
    "boolean": ["false"],
    "count": ["0", "4294967295"],
    "milliseconds": ["0"],
    "seconds": ["0.5", "2"],
}
REFUSED = {
    "text": ["1"],
    "boolean": ['"false"', "0"],
    "count": ["1.5", '"3"', "4294967296"],
    "milliseconds": ["1.5", '"3"'],
    "seconds": ['"1"', "true"],
}

UNKNOWN = "zz_no_such_key"


def readme_keys():
    rows = {}
    for line in README.read_text(encoding="utf-8").splitlines():
        m = ROW.match(line)
        if m:
            rows[(m["table"], m["key"])] = m["type"]
    return rows


def toml_of(table, key, value):
    """A file holding one key of one table (and the url every databases entry requires)."""
    written = PROBED_ENTRY if table == DATABASE_ENTRY else table
    lines = [f"[{written}]"]
    if table == DATABASE_ENTRY and key != "url":
        lines.append('url = ""')
    lines.append(f"{key} = {value}")
    return "\n".join(lines) + "\n"


async def refusal(tmp_path, text):
    path = tmp_path / "tovik.toml"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ConfigError) as raised:
        await TovikClient.init_from(str(path))
    return str(raised.value)


async def accepted_keys_of(tmp_path, prefix):
    """The keys the schema lists when `prefix` plus an unknown key is refused."""
    message = await refusal(tmp_path, prefix + f"{UNKNOWN} = 1\n")
    m = re.search(rf"unknown field `{UNKNOWN}`, expected (?:one of )?(.*)", message)
    assert m, message
    return re.findall(r"`([^`]+)`", m.group(1))


async def test_readme_lists_every_key_tovik_toml_accepts(tmp_path):
    tables = await accepted_keys_of(tmp_path, "")
    accepted = set()
    for table in tables:
        if table == "databases":
            keys = await accepted_keys_of(tmp_path, f'[{PROBED_ENTRY}]\nurl = ""\n')
            accepted |= {(DATABASE_ENTRY, key) for key in keys}
        else:
            keys = await accepted_keys_of(tmp_path, f"[{table}]\n")
            accepted |= {(table, key) for key in keys}
    listed = set(readme_keys())
    assert sorted(accepted - listed) == [], "accepted by tovik.toml but missing from the README's table"
    assert sorted(listed - accepted) == [], "in the README's table but refused by tovik.toml"


def typed_cases(values):
    rows = readme_keys()
    assert len(rows) > 20, "the README's key table was not found"
    return [
        pytest.param(table, key, value, id=f"{table}.{key}={value}")
        for (table, key), kind in sorted(rows.items())
        for value in values[kind]
    ]


@pytest.mark.parametrize("table,key,value", typed_cases(ACCEPTED))
async def test_each_readme_key_takes_its_type(tmp_path, table, key, value):
    message = await refusal(tmp_path, toml_of(table, key, value))
    assert "does not match the expected schema" not in message


@pytest.mark.parametrize("table,key,value", typed_cases(REFUSED))
async def test_each_readme_key_refuses_another_type(tmp_path, table, key, value):
    message = await refusal(tmp_path, toml_of(table, key, value))
    assert "does not match the expected schema" in message
    assert f"`{PROBED_ENTRY if table == DATABASE_ENTRY else table}.{key}`" in message
