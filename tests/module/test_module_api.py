"""The module's surface: its attributes, signatures, argument matching and
conversion, reference counts of the arguments, and how it loads."""

import inspect
import operator
import shutil
import subprocess
import sys

import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, make_config, ranked_reply

PARAMETERS = {
    "play_training_game": ["id", "config", "result_queue", "inference_queue", "pipe"],
    "play_test_game": ["id", "config", "result_queue", "model_queue", "baseline_queue", "pipe"],
    "play_test_against_random": ["id", "config", "result_queue", "inference_queue", "pipe"],
}


def test_module_holds_the_three_functions_in_order():
    assert [name for name in dir(psp) if not name.startswith("__")] == sorted(PARAMETERS)
    assert psp.__all__ == list(PARAMETERS)
    assert psp.__doc__ == ""


@pytest.mark.parametrize("name", PARAMETERS)
def test_signatures_and_docstrings(name):
    function = getattr(psp, name)
    parameters = inspect.signature(function).parameters
    assert list(parameters) == PARAMETERS[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in parameters.values())
    assert function.__text_signature__ == "(" + ", ".join(PARAMETERS[name]) + ")"
    expected_doc = "Works with Pytorch model to generate self-play data" if name == "play_training_game" else None
    assert function.__doc__ == expected_doc


class Untouchable:
    """Fails the test (as an unreadable configuration) when anything reads it."""

    def __getattribute__(self, name):
        raise AssertionError("argument was used: " + name)


def python_twin(name):
    namespace = {}
    exec(f"def {name}({', '.join(PARAMETERS[name])}): pass", namespace)
    return namespace[name]


# (number of positional arguments for n parameters, keyword names)
CALL_SHAPES = {
    "missing one": (lambda n: n - 1, []),
    "missing two": (lambda n: n - 2, []),
    "missing three": (lambda n: n - 3, []),
    "nothing given": (lambda n: 0, []),
    "only a keyword": (lambda n: 0, ["pipe"]),
    "one too many": (lambda n: n + 1, []),
    "unknown keyword": (lambda n: n, ["x"]),
    "unknown keyword and missing": (lambda n: 1, ["x"]),
    "position and keyword": (lambda n: n, ["id"]),
    "keyword for a filled position": (lambda n: n - 1, ["config"]),
    "too many and a repeated keyword": (lambda n: n + 1, ["id"]),
    "too many and an unknown keyword": (lambda n: n + 1, ["x"]),
    "missing filled by keyword": (lambda n: n - 2, ["pipe"]),
}


@pytest.mark.parametrize("name", PARAMETERS)
@pytest.mark.parametrize("shape", CALL_SHAPES.values(), ids=CALL_SHAPES.keys())
def test_argument_errors_read_as_for_a_python_function(name, shape):
    positional, keywords = shape
    count = positional(len(PARAMETERS[name]))
    args = (1,) + tuple(Untouchable() for _ in range(count - 1)) if count else ()
    kwargs = {k: Untouchable() for k in keywords}
    with pytest.raises(TypeError) as expected:
        python_twin(name)(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(psp, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def failing_host():
    """A host whose first put raises after keeping the request: the game is
    abandoned at once, and the request shows the id that was sent."""
    return Host(reply=None, fail_put={1: RuntimeError("queue closed")})


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "given, sent", [(-1, -1), (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)), (True, 1), (Index(), 7)]
)
def test_id_accepts_32_bit_integers(given, sent):
    host = failing_host()
    result_queue = ResultQueue()
    assert psp.play_test_against_random(given, make_config(), result_queue, host.queue, host.pipe) == 1
    assert host.requests[0][0] == sent and type(host.requests[0][0]) is int
    assert result_queue.items == []


@pytest.mark.parametrize("given", [1.0, "3", None])
def test_id_refuses_non_integers_with_a_prefixed_type_error(given):
    with pytest.raises(TypeError) as conversion:
        operator.index(given)
    with pytest.raises(TypeError) as got:
        psp.play_training_game(given, Untouchable(), None, None, None)
    assert str(got.value) == "argument 'id': " + str(conversion.value)


@pytest.mark.parametrize("given", [2**31, -(2**31) - 1, 2**70])
def test_id_out_of_range_is_an_overflow_error(given):
    with pytest.raises(OverflowError):
        psp.play_test_game(given, Untouchable(), None, None, None, None)


def test_test_game_by_keywords_plays_as_by_position(stdout):
    # With one child per position the match is one fixed line of play, so the
    # two calls must send the same requests and end with the same payoff.
    outcomes = []
    for by_keyword in (False, True):
        host = Host(reply=ranked_reply(20))
        args = dict(
            id=4,
            config=make_config(dim=9),
            result_queue=None,
            model_queue=host.queue,
            baseline_queue=host.queue,
            pipe=host.pipe,
        )
        payoff = psp.play_test_game(**args) if by_keyword else psp.play_test_game(*args.values())
        outcomes.append((payoff, host.requests))
    assert outcomes[0] == outcomes[1]
    assert len(outcomes[0][1]) > 100


class Interrupting:
    def recv(self):
        raise KeyboardInterrupt


def reply_error_pipe():
    return Host(fail_recv={1: RuntimeError("pipe closed")}).pipe


REFCOUNT_CASES = {
    "game played": (make_config(dim=5, sims_per_move=2), Host(reply=ranked_reply(5)).pipe),
    "evaluation fails": (make_config(), reply_error_pipe()),
    "configuration unreadable": (object(), Host(reply=ranked_reply(6)).pipe),
    "stop in the game": (make_config(rep=3), Host(reply=ranked_reply(6)).pipe),
    "interrupt in recv": (make_config(), Interrupting()),
}


@pytest.mark.parametrize("name", PARAMETERS)
@pytest.mark.parametrize("config, pipe", REFCOUNT_CASES.values(), ids=REFCOUNT_CASES.keys())
def test_argument_reference_counts_are_unchanged(name, config, pipe, stdout):
    queue = Host(reply=ranked_reply(20)).queue
    result_queue = ResultQueue()
    args = [123456, config, result_queue, queue, queue, pipe][: len(PARAMETERS[name])]
    args[-1] = pipe
    before = [sys.getrefcount(a) for a in args]
    for _ in range(3):
        try:
            getattr(psp, name)(*args)
        except BaseException:
            pass
    assert [sys.getrefcount(a) for a in args] == before


def test_only_the_initialisation_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", psp.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_polycorn_self_play"]


def test_import_into_a_sub_interpreter_fails(run_python):
    result = run_python(
        """
        import os, sys
        try:
            import _testcapi
        except ImportError:
            print("no _testcapi"); sys.exit(0)
        import polycorn_self_play
        r, w = os.pipe()
        code = "\\n".join([
            "import os, sys",
            f"sys.path[:] = {sys.path!r}",
            "try:",
            "    import polycorn_self_play",
            f"    os.write({w}, b'imported')",
            "except ImportError:",
            f"    os.write({w}, b'ImportError')",
        ])
        _testcapi.run_in_subinterp(code)
        print(os.read(r, 100).decode())
        import polycorn_self_play as again
        print(again.__all__)
        """
    )
    if result.stdout.startswith("no _testcapi"):
        pytest.skip("this Python has no _testcapi")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError",
        "['play_training_game', 'play_test_game', 'play_test_against_random']",
    ]
