import os
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def pytest_addoption(parser):
    parser.addoption("--seed", type=int, default=None, help="replay the fault schedule of this seed")
    parser.addoption("--load-seconds", type=float, default=None,
                     help="how long the load runs under faults (default 60; scripts/faults --minutes sets it)")


def pytest_generate_tests(metafunc):
    if "seed" in metafunc.fixturenames:
        seed = metafunc.config.getoption("--seed")
        if seed is None:
            seed = int(os.environ.get("TOVIK_FAULTS_SEED") or random.SystemRandom().randrange(1, 2**31))
        metafunc.parametrize("seed", [seed])
    if "load_seconds" in metafunc.fixturenames:
        seconds = metafunc.config.getoption("--load-seconds")
        metafunc.parametrize("load_seconds", [seconds or float(os.environ.get("TOVIK_FAULTS_SECONDS", 60))])
