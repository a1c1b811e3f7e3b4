"""The type information the wheel ships (the stub-only package `toviklib-stubs`) against what the
installed module does. stubtest (run by scripts/test) holds the stub's names, parameters and defaults to
the module; this holds its types to it: every method is called once, in an order that makes each result
a real one (a stored value, a leased job, a live session), and the value, or the value its future
resolves to, and every attribute of the result objects, must have the type the stub says."""
import ast
import builtins
import asyncio
import pathlib
import sys

import pytest
import toviklib


def stub_path():
    for entry in sys.path:
        path = pathlib.Path(entry or ".") / "toviklib-stubs" / "__init__.pyi"
        if path.is_file():
            return path
    pytest.fail("toviklib-stubs is not installed beside toviklib")


def stub_classes():
    """{class name: {member name: the FunctionDef}} of the installed stub."""
    tree = ast.parse(stub_path().read_text(encoding="utf-8"))
    return {
        node.name: {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }


def conforms(value, annotation):
    """Whether `value` has the type that the annotation's expression names."""
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return conforms(value, annotation.left) or conforms(value, annotation.right)
    if isinstance(annotation, ast.Subscript):
        outer = ast.unparse(annotation.value)
        inner = annotation.slice
        if outer == "list":
            return type(value) is list and all(conforms(item, inner) for item in value)
        if outer == "dict":
            k, v = inner.elts
            return type(value) is dict and all(conforms(a, k) and conforms(b, v) for a, b in value.items())
        raise AssertionError(f"no check for {ast.unparse(annotation)}")
    name = ast.unparse(annotation)
    if name == "_Unit":
        return value == ()
    if name in ("str", "bytes", "int", "float", "bool"):
        return type(value).__name__ == name
    return type(value) is getattr(toviklib, name)


def future_result(annotation):
    """The awaited type of `asyncio.Future[T]`, or None when the method returns its value at once."""
    if isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "asyncio.Future":
        return annotation.slice
    return None


# Every method but the two constructors, in an order in which each call finds what the earlier ones made.
# Each entry: the method and a function of the results so far giving its arguments.
CALLS = [
    ("kv_set", lambda r: ("k", "v")),
    ("kv_get", lambda r: ("k",)),
    ("kv_set_bytes", lambda r: ("b", b"\x00\xff")),
    ("kv_get_bytes", lambda r: ("b",)),
    ("kv_mget", lambda r: (["k", "absent"],)),
    ("kv_incr", lambda r: ("n", 2)),
    ("kv_exists", lambda r: ("k",)),
    ("kv_scan", lambda r: ("", 10)),
    ("kv_scan_page", lambda r: ("", None, 1)),
    ("kv_expire", lambda r: ("k", 60.0)),
    ("kv_compare_and_swap", lambda r: ("k", "v", "w")),
    ("kv_delete", lambda r: ("k",)),
    ("config_set", lambda r: ("c", "v")),
    ("config_get", lambda r: ("c",)),
    ("config_delete", lambda r: ("c",)),
    ("set_flag_on", lambda r: ("f",)),
    ("set_flag_off", lambda r: ("f",)),
    ("set_flag_percent", lambda r: ("f", 50)),
    ("set_flag_allow_list", lambda r: ("f", ["a"])),
    ("flag", lambda r: ("f", False, "a")),
    ("delete_flag", lambda r: ("f",)),
    ("blob_put", lambda r: ("o", b"body", "text/plain")),
    ("blob_put_object", lambda r: ("p", b"body", "text/plain", {"owner": "me"})),
    ("blob_get", lambda r: ("o",)),
    ("blob_head", lambda r: ("p",)),
    ("blob_content_type", lambda r: ("o",)),
    ("blob_list", lambda r: ("",)),
    ("blob_presign_upload", lambda r: ("o", 60.0, 10)),
    ("blob_presign_download", lambda r: ("o", 60.0)),
    ("blob_verify_presign", lambda r: ("GET", "o", 1, 0, "00")),
    ("blob_delete", lambda r: ("o",)),
    ("hash_password", lambda r: ("pw",)),
    ("verify_password", lambda r: ("pw", r["hash_password"])),
    ("needs_rehash", lambda r: (r["hash_password"],)),
    ("create_session", lambda r: ("u", 60.0, 120.0)),
    ("validate_session", lambda r: (r["create_session"],)),
    ("validate_session_info", lambda r: (r["create_session"],)),
    ("revoke_session", lambda r: (r["create_session"],)),
    ("revoke_all_sessions", lambda r: ("u",)),
    ("create_api_key", lambda r: ("u", "label")),
    ("verify_api_key", lambda r: (r["create_api_key"].secret,)),
    ("verify_api_key_info", lambda r: (r["create_api_key"].secret,)),
    ("revoke_api_key", lambda r: (r["create_api_key"].id,)),
    ("schedule_cron", lambda r: ("nightly", "0 3 * * *", "q", "p", 3)),
    ("schedule_at", lambda r: (0.0, "q", "p")),
    ("schedule_list", lambda r: ()),
    ("run_scheduler_once", lambda r: ()),
    ("schedule_cancel", lambda r: ("nightly",)),
    ("schedule_cancel_at", lambda r: (r["schedule_at"],)),
    ("queue_enqueue", lambda r: ("q", "p", 3, "d", 0.0)),
    ("queue_depth", lambda r: ("q",)),
    ("queue_dequeue", lambda r: ("q", 30.0, 0.0)),
    ("queue_heartbeat", lambda r: (r["queue_dequeue"].receipt,)),
    ("queue_nack", lambda r: (r["queue_dequeue"].receipt, 0.0)),
    ("queue_ack", lambda r: ("no such receipt",)),
    ("pubsub_subscribe", lambda r: ("t",)),
    ("pubsub_publish", lambda r: ("t", "p")),
    ("pubsub_channel", lambda r: ("t",)),
    ("rate_limit_check", lambda r: ("b", "k", 1, 60.0)),
    ("maintain", lambda r: ()),
    ("backend_report", lambda r: ()),
    ("postgres_url", lambda r: ()),
]


def test_every_method_has_a_one_line_docstring():
    methods = stub_classes()["TovikClient"]
    assert len(methods) == 64
    for name, node in methods.items():
        doc = ast.get_docstring(node)
        assert doc and "\n" not in doc, name


async def test_results_have_the_types_the_stub_gives(pg_database, tmp_path):
    from client_support import toml_text

    classes = stub_classes()
    methods = classes["TovikClient"]
    assert {name for name, _ in CALLS} == set(methods) - {"init", "init_from"}
    config = tmp_path / "tovik.toml"
    config.write_text(toml_text(pg_database, "memory", extra='[blob]\nsigning_secret = "s"\n'))
    client = await toviklib.TovikClient.init_from(str(config))
    results = {}
    for name, args in CALLS:
        value = getattr(client, name)(*args(results))
        awaited = future_result(methods[name].returns)
        if awaited is not None:
            assert isinstance(value, asyncio.Future), f"{name} returned {value!r}, not a future"
            value = await value
        else:
            assert not isinstance(value, asyncio.Future), f"{name} returned a future"
        expected = awaited if awaited is not None else methods[name].returns
        assert conforms(value, expected), f"{name} gave {value!r}, the stub says {ast.unparse(expected)}"
        results[name] = value

    # Every result class, each reached through some result above, against its properties in the stub.
    objects = [v for v in results.values() if type(v).__name__ in classes]
    objects += [i for v in results.values() if isinstance(v, list) for i in v]
    objects += [i for v in objects if isinstance(getattr(v, "items", None), list) for i in v.items]
    objects = [v for v in objects if type(v).__name__ in classes and type(v).__name__ != "Subscription"]
    seen = set()
    for obj in objects:
        cls = type(obj).__name__
        seen.add(cls)
        for attr, node in classes[cls].items():
            value = getattr(obj, attr)
            assert conforms(value, node.returns), f"{cls}.{attr} is {value!r}, the stub says {ast.unparse(node.returns)}"
    result_classes = {n for n in classes if n not in ("TovikClient", "Subscription") and not n.endswith("Error")}
    assert result_classes - seen == set(), "result classes no call produced"
    await results["pubsub_subscribe"].aclose()


def test_exceptions_have_the_stubs_bases():
    tree = ast.parse(stub_path().read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name.endswith("Error"):
            bases = [getattr(toviklib, ast.unparse(b), None) or getattr(builtins, ast.unparse(b), None)
                     for b in node.bases]
            assert getattr(toviklib, node.name).__bases__ == tuple(bases), node.name
