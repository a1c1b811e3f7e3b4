import pytest
import toviklib

KINDS = [
    # (kind number, class name, message, display text, retryable flag given, expected retryable)
    (0, "ConfigError", "bad file", "configuration error: bad file", None, False),
    (1, "UnavailableError", "database temporarily unavailable", "backend unavailable: database temporarily unavailable",
     None, True),
    (2, "NotFoundError", "ignored", "not found", None, False),
    (3, "PreconditionError", "lease lost", "precondition failed: lease lost", None, False),
    (4, "LimitError", "value is 9 bytes; max is 8", "limit exceeded: value is 9 bytes; max is 8", None, False),
    (5, "InvalidError", "ttl must be positive", "invalid input: ttl must be positive", None, False),
    (6, "BackendError", "database error", "backend error: database error", True, True),
    (6, "BackendError", "database error", "backend error: database error", False, False),
]


@pytest.mark.parametrize("kind,name,message,text,flag,retryable", KINDS)
async def test_every_kind_raises_its_class_with_display_text_and_retryable(T, kind, name, message, text, flag,
                                                                           retryable):
    with pytest.raises(getattr(T, name)) as info:
        await T.fail(kind, message, flag)
    e = info.value
    assert type(e) is getattr(T, name)
    assert isinstance(e, T.TovikError) and isinstance(e, Exception)
    assert str(e) == text
    assert e.args == (text,)
    assert e.retryable is retryable
    assert e.__cause__ is None
    assert "must not show" not in str(e)  # a Backend error's source stays out of the message


def test_hierarchy_and_docs():
    assert toviklib.TovikError.__bases__ == (Exception,)
    assert toviklib.TovikError.__doc__ == (
        "Base class for all Tovik errors. Every raised instance carries a `retryable: bool` attribute.")
    for name in ["NotFoundError", "InvalidError", "LimitError", "PreconditionError", "UnavailableError",
                 "ConfigError", "BackendError"]:
        cls = getattr(toviklib, name)
        assert cls.__bases__ == (toviklib.TovikError,)
        assert cls.__doc__ is None
        assert cls.__qualname__ == name and cls.__module__ == "toviklib"


def test_user_code_may_raise_the_classes_without_retryable():
    with pytest.raises(toviklib.TovikError) as info:
        raise toviklib.LimitError("mine")
    assert not hasattr(info.value, "retryable")


async def test_argument_errors_are_not_tovik_errors(T):
    with pytest.raises(TypeError) as info:
        T.fail("not a kind", "x")
    assert not isinstance(info.value, T.TovikError)


async def test_a_panicking_operation_is_an_exception_outside_the_hierarchy(T):
    for message, text in [("boom", "boom"), (None, "unknown error")]:
        with pytest.raises(Exception) as info:
            await T.throw(message)
        assert not isinstance(info.value, T.TovikError)
        assert str(info.value).startswith("native operation panicked: ")
        assert str(info.value).endswith(text)
