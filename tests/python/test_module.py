import importlib
import sys
import textwrap

import pytest
import toviklib

from conftest import run_python

CLASSES = ["TovikClient", "Subscription", "BlobInfo", "ScheduleInfo", "SchedulePage", "SessionInfo", "ApiKeyInfo",
           "BackendInfo", "ApiKey", "Job", "Decision", "QueueDepth", "ScanPage", "BlobListPage"]
EXCEPTIONS = ["TovikError", "NotFoundError", "InvalidError", "LimitError", "PreconditionError", "UnavailableError",
              "ConfigError", "BackendError"]


def test_module_doc_is_empty_str_and_all_lists_the_22_names_in_order():
    assert toviklib.__doc__ == ""
    assert toviklib.__all__ == CLASSES + EXCEPTIONS


def test_module_has_no_callables_besides_its_types():
    public = {name: value for name, value in vars(toviklib).items() if not name.startswith("__")}
    assert set(public) == set(CLASSES + EXCEPTIONS)
    assert all(isinstance(value, type) for value in public.values())


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_builtins_qualified_and_sealed(name):
    cls = getattr(toviklib, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls(1, 2, key="value")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_client_doc():
    assert toviklib.TovikClient.__doc__ == (
        "A Tovik client: one Postgres pool, every primitive, driven on a shared async\n"
        "runtime. Construct with `await TovikClient.init()`, which reads `tovik.toml`.")


def test_exceptions_are_toviklib_qualified():
    for name in EXCEPTIONS:
        cls = getattr(toviklib, name)
        assert cls.__module__ == "toviklib"
        assert repr(cls) == f"<class 'toviklib.{name}'>"


def test_reimport_returns_the_same_module_and_classes():
    first = toviklib
    job = toviklib.Job
    del sys.modules["toviklib"]
    try:
        again = importlib.import_module("toviklib")
        assert again is first
        assert again.Job is job
        assert again.__all__ == CLASSES + EXCEPTIONS  # the body did not run a second time
    finally:
        sys.modules["toviklib"] = first


def test_import_starts_no_thread_and_the_first_awaitable_does():
    out = run_python(textwrap.dedent("""
        import asyncio, os
        def threads(): return len(os.listdir("/proc/self/task"))
        before = threads()
        import toviklib, _toviklib_testing as T
        after_import = threads()
        assert not T.runtime_built()
        async def main(): await T.noop()
        asyncio.run(main())
        print(before, after_import, threads(), T.runtime_built())
    """))
    assert out.returncode == 0, out.stderr
    before, after_import, after_call, built = out.stdout.split()
    assert before == after_import
    assert int(after_call) > int(after_import)
    assert built == "True"


def test_import_from_a_subinterpreter_is_refused():
    # 3.9 to 3.12 offer _xxsubinterpreters; 3.13 offers _interpreters, whose "legacy" interpreters
    # share the main GIL (with an own GIL, CPython itself refuses single-phase modules first).
    out = run_python(textwrap.dedent("""
        import toviklib
        try:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, "import toviklib")
            except Exception as e:
                print(type(e).__name__, e)
            else:
                print("imported")
        except ImportError:
            try:
                import _interpreters as interpreters
            except ImportError:
                print("unavailable"); raise SystemExit(0)
            error = interpreters.exec(interpreters.create("legacy"), "import toviklib")
            print(error.formatted if error else "imported")
    """))
    assert out.returncode == 0, out.stderr
    if out.stdout.strip() == "unavailable":
        pytest.skip("this interpreter offers no sub-interpreter API")
    assert "ImportError" in out.stdout
    assert "toviklib does not support sub-interpreters" in out.stdout
