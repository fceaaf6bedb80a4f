"""Reading the eight configuration attributes, and the fatal stop that an
unreadable configuration ends in."""

import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, make_config, ranked_reply

FIELDS = ["dim", "rep", "sims_per_move", "sample_moves", "c_base", "c_init", "dirichlet_alpha", "exploration_fraction"]


class Recording:
    """A configuration that notes every attribute read; `values` maps names to
    values, or to exceptions to raise."""

    def __init__(self, **values):
        object.__setattr__(self, "values", values)
        object.__setattr__(self, "reads", [])

    def __getattribute__(self, name):
        if name == "reads":
            return object.__getattribute__(self, "reads")
        values = object.__getattribute__(self, "values")
        object.__getattribute__(self, "reads").append(name)
        if name not in values:
            raise AttributeError(f"'Recording' object has no attribute '{name}'")
        value = values[name]
        if isinstance(value, BaseException):
            raise value
        return value


def defaults(**changes):
    values = vars(make_config())
    values.update(changes)
    return {k: v for k, v in values.items() if v is not None}


def fatal_stop(call):
    with pytest.raises(BaseException) as info:
        call()
    error = info.value
    assert type(error).__bases__ == (BaseException,) and not isinstance(error, Exception)
    assert len(error.args) == 1 and isinstance(error.args[0], str)
    return error


def test_fields_are_read_once_each_in_order():
    config = Recording(**defaults(unused="ignored"))
    host = Host(fail_put={1: RuntimeError("stop here")})
    assert psp.play_test_against_random(1, config, ResultQueue(), host.queue, host.pipe) == 1
    assert config.reads == FIELDS


# (attribute changes, texts the message holds, fields fetched)
UNREADABLE = {
    "dim and rep missing": (dict(dim=None, rep=None), ["AttributeError", "'dim'"], 1),
    "dim a float": (dict(dim=20.0), ["failed to extract field Config.dim", "'float' object cannot be interpreted"], 1),
    "rep a str": (dict(rep="1"), ["failed to extract field Config.rep", "'str' object cannot be interpreted"], 2),
    "negative sims_per_move": (
        dict(sims_per_move=-1),
        ["failed to extract field Config.sims_per_move", "OverflowError"],
        3,
    ),
    "sample_moves of 2**64": (
        dict(sample_moves=2**64),
        ["failed to extract field Config.sample_moves", "OverflowError"],
        4,
    ),
    "c_init None": (dict(c_init=None), ["AttributeError", "'c_init'"], 6),
    "exploration_fraction a str": (
        dict(exploration_fraction="0.25"),
        ["failed to extract field Config.exploration_fraction", "must be real number, not str"],
        8,
    ),
    "attribute access raises": (dict(c_base=ValueError("no c_base today")), ["ValueError", "no c_base today"], 5),
}


@pytest.mark.parametrize("changes, texts, fetched", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_unreadable_configuration_is_a_fatal_stop(changes, texts, fetched, capfd):
    config = Recording(**defaults(**changes))
    host = Host(reply=ranked_reply(6))
    results = ResultQueue()
    error = fatal_stop(lambda: psp.play_training_game(1, config, results, host.queue, host.pipe))
    message = error.args[0]
    assert message.startswith("Configuration must be readable: ")
    for text in texts:
        assert text in message
    assert config.reads == FIELDS[:fetched]
    assert host.count == 0 and results.items == []
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "Configuration must be readable" in err


def test_debug_form_names_the_traceback_of_a_failing_property():
    class Config:
        dim = 6

        @property
        def rep(self):
            raise LookupError("rep is gone")

    error = fatal_stop(lambda: psp.play_test_against_random(1, Config(), None, None, None))
    assert "LookupError('rep is gone')" in error.args[0]
    assert "test_config.py" in error.args[0] and " in rep" in error.args[0]


def test_a_dict_is_not_a_configuration():
    error = fatal_stop(lambda: psp.play_test_game(1, vars(make_config()), None, None, None, None))
    assert "AttributeError" in error.args[0] and "'dim'" in error.args[0]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 1.25


def test_values_convert_through_index_and_float(stdout):
    # dim by __index__, c_base as an int, c_init by __float__, sample_moves a bool.
    config = make_config(dim=Index(5), c_base=19652, c_init=Real(), sample_moves=True, sims_per_move=2)
    host = Host(reply=ranked_reply(5))
    results = ResultQueue()
    assert psp.play_training_game(1, config, results, host.queue, host.pipe) == 0
    assert len(host.requests[0][1][0]) == 5 and len(results.items) == 1


@pytest.mark.parametrize("rep", [0, 3, 2**64 - 1])
def test_representation_type_is_checked_at_the_first_evaluation(rep):
    host = Host(reply=ranked_reply(6))
    error = fatal_stop(lambda: psp.play_test_against_random(1, make_config(rep=rep), None, host.queue, host.pipe))
    assert error.args == ("Invalid representation type",)
    assert host.count == 0


def test_every_fatal_stop_has_the_same_type():
    first = fatal_stop(lambda: psp.play_training_game(1, object(), None, None, None))
    second = fatal_stop(lambda: psp.play_test_game(1, make_config(rep=9), None, None, None, None))
    assert type(first) is type(second)
    assert not hasattr(psp, type(first).__name__)
