import random

import pytest

FULL = "TovikClient.{}()"

# (method, params, required, args, kwargs, expected message or bound dict)
BINDING = [
    ("kv_get", ["key"], 1, (), {}, "TovikClient.kv_get() missing 1 required positional argument: 'key'"),
    ("kv_get", ["key"], 1, ("a", "b"), {}, "TovikClient.kv_get() takes 1 positional arguments but 2 were given"),
    ("kv_scan", ["prefix", "limit"], 1, ("a", 1, 2), {},
     "TovikClient.kv_scan() takes from 1 to 2 positional arguments but 3 were given"),
    ("noargs", [], 0, ("a",), {}, "TovikClient.noargs() takes 0 positional arguments but 1 was given"),
    ("kv_set", ["key", "value", "ttl_seconds"], 2, ("k", "v"), {"ttl": 1},
     "TovikClient.kv_set() got an unexpected keyword argument 'ttl'"),
    ("kv_set", ["key", "value", "ttl_seconds"], 2, ("k", "v"), {"key": "again"},
     "TovikClient.kv_set() got multiple values for argument 'key'"),
    ("two", ["a", "b"], 2, (), {}, "TovikClient.two() missing 2 required positional arguments: 'a' and 'b'"),
    ("three", ["a", "b", "c", "d"], 3, (), {"d": 1},
     "TovikClient.three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ("three", ["a", "b", "c"], 3, (1,), {},
     "TovikClient.three() missing 2 required positional arguments: 'b' and 'c'"),
    ("kv_set", ["key", "value", "ttl_seconds"], 2, ("k",), {"value": "v"}, {"key": "k", "value": "v"}),
    ("kv_set", ["key", "value", "ttl_seconds"], 2, (), {"ttl_seconds": 1.5, "value": "v", "key": "k"},
     {"key": "k", "value": "v", "ttl_seconds": 1.5}),
    ("kv_set", ["key", "value", "ttl_seconds"], 2, ("k", "v", None), None, {"key": "k", "value": "v",
                                                                            "ttl_seconds": None}),
]


@pytest.mark.parametrize("method,params,required,args,kwargs,expected", BINDING)
def test_binding(T, method, params, required, args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            T.bind(method, params, required, args, kwargs)
        assert str(info.value) == expected
    else:
        assert T.bind(method, params, required, args, kwargs) == expected


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


# (conversion, value, expected result, or (exception type, message regex))
CONVERSIONS = [
    ("text", "h\u00e9", "h\u00e9"),
    ("text", StrSub("sub"), "sub"),
    ("text", 42, (TypeError, r"^argument 'value': 'int' object cannot be converted to 'str'$")),
    ("text", "\ud800", (UnicodeEncodeError, r"^(?!argument)")),
    ("optional_text", None, None),
    ("optional_text", b"x", (TypeError, r"^argument 'value': 'bytes' object")),
    ("text_list", ("a", "b"), ["a", "b"]),
    ("text_list", ["a"], ["a"]),
    ("text_list", "ab", (TypeError, r"^argument 'value': a str cannot be taken as a list")),
    ("text_list", {"a"}, (TypeError, r"^argument 'value': 'set' object cannot be converted to 'Sequence'")),
    ("text_list", iter(["a"]), (TypeError, r"^argument 'value': 'list_iterator' object")),
    ("text_list", ["a", 1], (TypeError, r"^argument 'value': 'int' object cannot be converted to 'str'")),
    ("bytes", b"\x00\xff", b"\x00\xff"),
    ("bytes", BytesSub(b"s"), b"s"),
    ("bytes", bytearray(b"x"), (TypeError, r"^argument 'value': 'bytearray' object cannot be converted to 'bytes'")),
    ("bytes", memoryview(b"x"), (TypeError, r"^argument 'value': 'memoryview' object")),
    ("byte_sequence", b"ab", b"ab"),
    ("byte_sequence", bytearray(b"ab"), b"ab"),
    ("byte_sequence", [0, 255], b"\x00\xff"),
    ("byte_sequence", (1,), b"\x01"),
    ("byte_sequence", "ab", (TypeError, r"^argument 'value': a str cannot be taken as a list")),
    ("byte_sequence", [256], (OverflowError, r"^out of range integral type conversion attempted$")),
    ("i64", True, 1),
    ("i64", -2**63, -2**63),
    ("i64", Index(7), 7),
    ("i64", 2**63, (OverflowError, r"^(?!argument)")),
    ("i64", 1.5, (TypeError, r"^argument 'value': 'float' object cannot be interpreted as an integer$")),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", -1, (OverflowError, r"^(?!argument)")),
    ("u64", 2**64, (OverflowError, r"^(?!argument)")),
    ("u64", 1.5, (TypeError, r"^argument 'value': ")),
    ("u32", True, 1),
    ("u32", 4294967295, 4294967295),
    ("u32", 4294967296, (OverflowError, r"^out of range integral type conversion attempted$")),
    ("u32", -1, (OverflowError, r"^out of range integral type conversion attempted$")),
    ("u32", 2**70, (OverflowError, r"^(?!out of range integral)(?!argument)")),
    ("u8", 255, 255),
    ("u8", 256, (OverflowError, r"^out of range integral type conversion attempted$")),
    ("secs", 1, 1.0),
    ("secs", -1.0, -1.0),
    ("secs", float("inf"), float("inf")),
    ("secs", Floaty(), 2.5),
    ("secs", Index(3), 3.0),
    ("secs", "1", (TypeError, r"^argument 'value': must be real number, not str$")),
    ("secs", 10**400, (OverflowError, r"^(?!argument)")),
    ("optional_secs", None, None),
    ("flag", True, True),
    ("flag", False, False),
    ("flag", 1, (TypeError, r"^argument 'value': 'int' object cannot be converted to 'bool'$")),
    ("optional_flag", None, None),
]


@pytest.mark.parametrize("kind,value,expected", CONVERSIONS, ids=lambda v: repr(v)[:30])
def test_conversions(T, kind, value, expected):
    if isinstance(expected, tuple) and isinstance(expected[0], type) and issubclass(expected[0], BaseException):
        with pytest.raises(expected[0], match=expected[1]) as info:
            T.convert(kind, value)
        assert type(info.value) is expected[0]
    else:
        got = T.convert(kind, value)
        assert got == expected and type(got) is type(expected)


def test_remapped_type_error_keeps_the_cause(T):
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("no index") from e

    with pytest.raises(TypeError, match=r"^argument 'limit': no index$") as info:
        T.convert("u32", Bad(), "limit")
    assert isinstance(info.value.__cause__, KeyError)


def test_a_type_error_subclass_passes_unchanged(T):
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError, match=r"^mine$"):
        T.convert("i64", Bad())


def test_numpy_style_bool_scalar(T):
    # A stand-in with NumPy's type name and module, so the test needs no NumPy.
    bool_ = type("bool_", (), {"__bool__": lambda self: True, "__module__": "numpy"})
    assert T.convert("flag", bool_()) is True
    no_bool = type("bool_", (), {"__module__": "numpy"})
    with pytest.raises(TypeError, match=r"object of type 'bool_' does not define a '__bool__' conversion"):
        T.convert("flag", no_bool())


def test_duration_from_secs_failure_names_the_parameter(T):
    assert T.duration_from_secs(1.5, "ttl_seconds") == (1, 500_000_000)
    assert T.duration_from_secs(-0.0, "ttl_seconds") == (0, 0)
    for bad in [-1.0, float("nan"), float("inf"), 18446744073709551616.0]:
        with pytest.raises(T.InvalidError) as info:
            T.duration_from_secs(bad, "ttl_seconds")
        assert str(info.value) == "invalid input: ttl_seconds must be a non-negative number of seconds"
        assert info.value.retryable is False


def test_lossy_utf8_agrees_with_python_replace(T):
    rng = random.Random(20261212)
    alphabet = [0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4,
                0xF5, 0xFF, 0x9F, 0xA0, 0x8F, 0x90]
    corpus = [b"", "h\u00e9llo \U0001F600".encode(), b"\xed\xa0\x80", b"\xf0\x9f\x98", b"\xe2\x82"]
    for _ in range(5000):
        n = rng.randrange(0, 12)
        if rng.random() < 0.5:
            corpus.append(bytes(rng.choice(alphabet) for _ in range(n)))
        else:
            corpus.append(bytes(rng.randrange(256) for _ in range(n)))
    for data in corpus:
        assert T.lossy(data) == data.decode("utf-8", "replace"), data


@pytest.mark.parametrize("obj,name", [(42, "int"), ("client", "str"), (None, "NoneType")])
def test_methods_refuse_an_object_that_is_not_a_client(T, obj, name):
    with pytest.raises(TypeError, match=rf"^'{name}' object cannot be converted to 'TovikClient'$"):
        T.borrow_client(obj)
