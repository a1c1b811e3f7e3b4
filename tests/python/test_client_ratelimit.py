"""rate_limit_check, each case run against the in-memory and the PostgreSQL limiter."""
import asyncio
import uuid

import pytest
from toviklib import BackendError, Decision, InvalidError, LimitError, TovikClient

from client_support import run_admin, toml_text, with_database

HOUR = 3600.0
ALGOS = ["token_bucket", "sliding_window"]


@pytest.mark.parametrize("algo", ALGOS)
async def test_admits_max_then_refuses_with_a_retry_time(client, algo):
    answers = [await client.rate_limit_check("api", "alice", 2, HOUR, algo=algo) for _ in range(3)]
    assert all(type(d) is Decision for d in answers)
    assert [(d.allowed, d.limit, d.remaining) for d in answers] == [(True, 2, 1), (True, 2, 0), (False, 2, 0)]
    for d in answers[:2]:
        assert d.retry_after_seconds is None
        assert type(d.reset_after_seconds) is float and 0.0 < d.reset_after_seconds <= HOUR
    refused = answers[2]
    assert type(refused.retry_after_seconds) is float and refused.retry_after_seconds > 0.0
    if algo == "sliding_window":
        assert refused.retry_after_seconds == refused.reset_after_seconds
    else:
        assert refused.retry_after_seconds == pytest.approx(HOUR / 2, abs=1.0)


async def test_default_algo_is_the_token_bucket(client):
    # Both spellings work on the token bucket's state of one pair; the window's state is apart.
    assert (await client.rate_limit_check("b", "k", 2, HOUR)).remaining == 1
    assert (await client.rate_limit_check("b", "k", 2, HOUR, None, "token_bucket")).remaining == 0
    assert (await client.rate_limit_check("b", "k", 2, HOUR, algo=None)).allowed is False
    assert (await client.rate_limit_check("b", "k", 2, HOUR, algo="sliding_window")).remaining == 1


async def test_pairs_are_counted_apart(client):
    assert (await client.rate_limit_check("login", "alice", 1, 60)).allowed is True
    assert (await client.rate_limit_check("login", "alice", 1, 60)).allowed is False
    assert (await client.rate_limit_check("signup", "alice", 1, 60)).allowed is True
    assert (await client.rate_limit_check("login", "bob", 1, 60)).allowed is True


@pytest.mark.parametrize("fail_open", [None, True, False])
async def test_fail_open_changes_nothing_while_the_store_works(client, fail_open):
    first = await client.rate_limit_check("b", "k", 1, 60, fail_open)
    second = await client.rate_limit_check("b", "k", 1, 60, fail_open=fail_open)
    assert (first.allowed, second.allowed) == (True, False)


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("b", "k", 1, 60), {"algo": "Token_Bucket"}, InvalidError,
     'invalid input: unknown rate-limit algo Token_Bucket; expected "token_bucket" or "sliding_window"'),
    (("b", "k", 1, 60), {"algo": " sliding_window"}, InvalidError,
     'invalid input: unknown rate-limit algo  sliding_window; expected "token_bucket" or "sliding_window"'),
    (("b", "k", 1, 60), {"algo": ""}, InvalidError,
     'invalid input: unknown rate-limit algo ; expected "token_bucket" or "sliding_window"'),
    # The algorithm is judged first, then the period, then the provider's checks in their order.
    (("", "", 0, -1), {"algo": "leaky"}, InvalidError,
     'invalid input: unknown rate-limit algo leaky; expected "token_bucket" or "sliding_window"'),
    (("", "k", 1, -1), {}, InvalidError, "invalid input: per_seconds must be a non-negative number of seconds"),
    (("b", "k", 1, float("nan")), {}, InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    (("b", "k", 1, float("inf")), {}, InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    (("b", "k", 1, 2.0 ** 64), {}, InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    (("", "", 0, 0), {}, InvalidError, "invalid input: ratelimit bucket must not be empty"),
    (("b" * 129, "k", 1, 60), {}, LimitError, "limit exceeded: bucket is 129 bytes; max is 128"),
    (("\u00e9" * 65, "k", 1, 60), {}, LimitError, "limit exceeded: bucket is 130 bytes; max is 128"),
    (("b", "", 1, 60), {}, InvalidError, "invalid input: ratelimit key must not be empty"),
    (("b", "k" * 513, 0, 60), {}, LimitError, "limit exceeded: key is 513 bytes; max is 512"),
    (("b", "k", 0, 0), {}, InvalidError, "invalid input: Limit.max must be > 0"),
    (("b", "k", 1, 0), {}, InvalidError, "invalid input: Limit.per must be > 0"),
    (("b", "k", 1, 0.5), {}, InvalidError,
     "invalid input: Limit.per must be at least 1 second (the limiter has seconds precision)"),
    (("b", "k", 1, 3_153_600_001), {}, LimitError, "limit exceeded: Limit.per exceeds the maximum"),
])
@pytest.mark.parametrize("fail_open", [None, True, False])
async def test_bad_arguments_raise_on_await_in_order(client, args, kwargs, error, message, fail_open):
    awaitable = client.rate_limit_check(*args, fail_open=fail_open, **kwargs)
    with pytest.raises(error) as caught:
        await awaitable
    assert str(caught.value) == message
    assert caught.value.retryable is False


async def test_edges_are_accepted(client):
    assert (await client.rate_limit_check("b" * 128, "k" * 512, 4294967295, 3_153_600_000)).remaining == 4294967294
    assert (await client.rate_limit_check("one", "k", 1, 1)).allowed is True
    half = await client.rate_limit_check("fraction", "k", 3, 1.5)
    assert (half.remaining, half.reset_after_seconds) == (2, 0.5)


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.rate_limit_check("b", "k", 1, 60, 1), TypeError, r"^argument 'fail_open': "),
    (lambda c: c.rate_limit_check("b", "k", 1, 60, fail_open="yes"), TypeError, r"^argument 'fail_open': "),
    (lambda c: c.rate_limit_check("b", "k", 1, 60, algo=1), TypeError, r"^argument 'algo': "),
    (lambda c: c.rate_limit_check(b"b", "k", 1, 60), TypeError, r"^argument 'bucket': "),
    (lambda c: c.rate_limit_check("b", "k", 1, "60"), TypeError, r"^argument 'per_seconds': "),
    (lambda c: c.rate_limit_check("b", "k", -1, 60), OverflowError, r"^out of range integral type conversion attempted$"),
    (lambda c: c.rate_limit_check("b", "k", 4294967296, 60), OverflowError,
     r"^out of range integral type conversion attempted$"),
    (lambda c: c.rate_limit_check("b", "k", 1), TypeError, r"missing 1 required positional argument: 'per_seconds'"),
])
async def test_conversion_errors_raise_at_the_call(client, call, error, message):
    with pytest.raises(error, match=message):
        call(client)



def test_a_check_without_a_running_loop_consumes_nothing(make_client, backend):
    client = asyncio.run(make_client(backend))
    for algo in ALGOS:
        with pytest.raises(RuntimeError, match="no running event loop"):
            client.rate_limit_check("api", "alice", 1, HOUR, algo=algo)

    async def check_each():
        return [(await client.rate_limit_check("api", "alice", 1, HOUR, algo=algo)).allowed for algo in ALGOS]

    assert asyncio.run(check_each()) == [True, True]

async def test_many_tasks_at_once_admit_exactly_max(client):
    answers = await asyncio.gather(*[client.rate_limit_check("hot", "pair", 10, HOUR) for _ in range(50)])
    assert sum(d.allowed for d in answers) == 10


# --- a failing store ----------------------------------------------------------------------------------

@pytest.fixture
async def broken_store(tmp_path, pg_database):
    """make(extra) opens a PostgreSQL client on a database of its own whose rate-limit table is then
    taken away, so every check fails in the store."""
    name = f"tovik_rl_{uuid.uuid4().hex[:8]}"
    run_admin(pg_database, f'CREATE DATABASE "{name}"')
    url = with_database(pg_database, name)
    counter = iter(range(100))

    async def make(extra=""):
        path = tmp_path / f"tovik-{next(counter)}.toml"
        path.write_text(toml_text(url, "postgres", extra=extra))
        client = await TovikClient.init_from(str(path))
        run_admin(url, "ALTER TABLE IF EXISTS tovik_ratelimit RENAME TO tovik_ratelimit_away")
        return client

    yield make
    run_admin(pg_database, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.mark.parametrize("configured, fail_open, allowed", [
    ("", None, True),
    ("", True, True),
    ("", False, False),
    ("\n[ratelimit]\nfail_open = false\n", None, False),
    ("\n[ratelimit]\nfail_open = false\n", True, True),
    ("\n[ratelimit]\nfail_open = true\n", False, False),
])
async def test_fail_open_rule_on_a_store_failure(broken_store, configured, fail_open, allowed):
    client = await broken_store(configured)
    for algo in ALGOS:
        if allowed:
            d = await client.rate_limit_check("b", "k", 7, 90.5, fail_open, algo)
            assert (d.allowed, d.limit, d.remaining, d.reset_after_seconds, d.retry_after_seconds) == \
                   (True, 7, 7, 90.5, None)
        else:
            with pytest.raises(BackendError) as caught:
                await client.rate_limit_check("b", "k", 7, 90.5, fail_open, algo)
            assert str(caught.value) == "backend error: database error"
    # An argument error stays one, whatever the choice.
    with pytest.raises(InvalidError):
        await client.rate_limit_check("", "k", 7, 90.5, fail_open)
