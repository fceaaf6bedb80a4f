"""SelfPlayEngine re-entered from inside one of its own calls: by a finaliser
that the cyclic collector runs in the middle of an allocation (up to 3.11,
where collections start inside allocations), or by a buffer export of an
answer (3.12 on). Every such call must be refused while the outer one goes
on unharmed. Each case runs in a fresh interpreter, since a regression here
reads freed memory."""

import sys

import pytest

REFUSAL = "already in a call on this thread"

# An engine whose games are all finished or waiting, and a hook that runs
# `reenter` at the first collection after it is armed, keeping what it
# returned or the refusal it met. The collection must start at the engine's
# first allocation: pairs are often reused from a free list, which starts
# none, so that list is emptied first; then the collector counts from 0 and
# one allocation later the next one starts a collection.
PRELUDE = """
import gc
import numpy as np
import polycorn_self_play as psp
from engine_helpers import check_match_record
from fake_host import make_config

engine = psp.SelfPlayEngine(make_config(dim=5), 6, 6, kind="random", seed=3)
zeros = lambda n: (np.zeros((n, 25), np.float32), np.zeros((n, 4), np.float32))
inner = []
armed = False

class Marker:
    pass

def answer(planes):
    engine.submit(*zeros(len(memoryview(planes))))

def arm(reenter):
    global armed, spare_pairs, marker
    def collecting(phase, info):
        global armed
        if phase == "start" and armed:
            armed = False
            try:
                inner.append(reenter())
            except RuntimeError as error:
                inner.append(str(error))
    gc.callbacks.append(collecting)
    gc.disable()
    spare_pairs = [(i, i) for i in range(5000)]
    gc.collect()
    armed = True
    marker = Marker()
    gc.set_threshold(1)
    gc.enable()

def disarm():
    gc.set_threshold(700)
    gc.callbacks.clear()
"""

TAKE_FINISHED = """
while True:
    planes, _ = engine.next_batch()
    if len(memoryview(planes)) == 0:
        break
    answer(planes)
del planes
take = engine.take_finished
arm(take)  # would let go of the records the outer call is reading
games = take()
disarm()
assert sorted(number for number, _ in games) == list(range(6)), games
for _, record in games:
    check_match_record(record, 5)
print(inner)
"""

NEXT_BATCH = """
planes, networks = engine.next_batch()
pending = bytes(memoryview(planes)), bytes(memoryview(networks))
del planes, networks

def answer_and_drop():
    # Holding the batch while answering makes the engine fill new buffers;
    # letting it go then frees the old ones, which the outer call hands out.
    planes, _ = engine.next_batch()
    answer(planes)
    return "answered"

batch = engine.next_batch
arm(answer_and_drop)
planes, networks = batch()
disarm()
assert (bytes(memoryview(planes)), bytes(memoryview(networks))) == pending
answer(planes)  # the batch handed out is the one the engine waits for
assert engine.evaluations == len(pending[1])
print(inner)
"""

SUBMIT = """
class Exporter:
    def __init__(self, array, on_export):
        self.array, self.on_export = array, on_export

    def __buffer__(self, flags):
        self.on_export()
        return memoryview(self.array)

def answer_inside():
    planes, _ = engine.next_batch()
    answer(planes)
    return "answered"

def reenter():
    try:
        inner.append(answer_inside())
    except RuntimeError as error:
        inner.append(str(error))

planes, _ = engine.next_batch()
n = len(memoryview(planes))
policy, values = zeros(n)
engine.submit(Exporter(policy, reenter), values)
# One batch answered, the one handed out; the next one is pending.
assert engine.evaluations == n, (engine.evaluations, n)
planes, _ = engine.next_batch()
answer(planes)
print(inner)
"""

CASES = {
    "take_finished by a collection": (TAKE_FINISHED, sys.version_info >= (3, 12)),
    "next_batch by a collection": (NEXT_BATCH, sys.version_info >= (3, 12)),
    "submit by a buffer export": (SUBMIT, sys.version_info < (3, 12)),
}


@pytest.mark.parametrize("case", CASES)
def test_a_call_from_inside_a_call_is_refused(run_python, case):
    code, unreachable = CASES[case]
    if unreachable:
        pytest.skip("this Python never runs code there")
    result = run_python(PRELUDE + code)
    assert result.returncode == 0, result.stderr
    (message,) = eval(result.stdout)
    assert REFUSAL in message, message
