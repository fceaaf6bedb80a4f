"""Runs the ``polycorn`` command with one fault injected, named by the
environment variable POLYCORN_FAULT:

- ``worker-dies-mid-record``: worker 1, sending the record of its first
  game, writes half of the message and is killed by SIGKILL;
- ``server-dies``: the inference server kills itself with SIGKILL when it
  answers its 100th batch (per game) or reads its 150th (engine workers');
- ``fsync-fails-once``: the first fsync of the second shard fails with
  ENOSPC, as on a full disk;
- ``module-stops``: every game ends in the module's fatal stop, or every
  engine refuses to start (they are asked for a 3 x 3 board);
- ``worker-killed-at-spawn``: the first worker the parent starts is killed
  by SIGKILL the moment its process exists, before it has read anything.

    python fault_driver.py selfplay --games ...

With POLYCORN_SENT_LOG naming a file, every worker appends a line to it for
each finished game it has sent whole to the parent.

The worker and server processes are spawned, and import this file again as
their main module: the patches made at import reach them too.
"""

import errno
import os
import pickle
import signal
import struct
import sys

FAULT = os.environ.get("POLYCORN_FAULT", "")
SENT_LOG = os.environ.get("POLYCORN_SENT_LOG")


def log_sent_games():
    from polycorn_train.common import channels

    put = channels.ResultSender.put

    def logged_put(self, item):
        if item[0] != "game" or item[5] is None:
            put(self, item)
            return
        # The parent's SIGTERM waits until the game is both sent and logged:
        # on a loaded machine it could otherwise fall between the two, and a
        # game in the data set would be missing from the log.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        try:
            put(self, item)
            with open(SENT_LOG, "a") as log:  # one short append: never interleaved
                log.write(f"{item[1]} {item[2]}\n")
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    channels.ResultSender.put = logged_put


def worker_dies_mid_record():
    from polycorn_train.common import channels

    put = channels.ResultSender.put

    def dying_put(self, item):
        if item[0] == "game" and item[1] == 1 and item[5] is not None:
            data = pickle.dumps(item)
            # The pipe's length header, then half of the message.
            os.write(self._writer.fileno(), struct.pack("!i", len(data)) + data[: len(data) // 2])
            os.kill(os.getpid(), signal.SIGKILL)
        put(self, item)

    channels.ResultSender.put = dying_put


def _dies_at_call(module, name, calls):
    function = getattr(module, name)
    count = [0]

    def dying(*args):
        count[0] += 1
        if count[0] == calls:
            os.kill(os.getpid(), signal.SIGKILL)
        return function(*args)

    setattr(module, name, dying)


def server_dies():
    from polycorn_train.local import batch_server, server

    _dies_at_call(server, "_answer", 100)
    _dies_at_call(batch_server, "_read_batch", 150)


def module_stops():
    import types

    import polycorn_self_play

    def on_3_x_3(config):
        return types.SimpleNamespace(**{**config.as_dict(), "dim": 3})

    play = polycorn_self_play.play_training_game
    engine = polycorn_self_play.SelfPlayEngine

    def play_on_3_x_3(worker_id, config, *queues):
        return play(worker_id, on_3_x_3(config), *queues)

    polycorn_self_play.play_training_game = play_on_3_x_3
    polycorn_self_play.SelfPlayEngine = lambda config, *args, **options: engine(on_3_x_3(config), *args, **options)


def fsync_fails_once():
    fsync = os.fsync
    failed = [False]

    def full_disk_fsync(fd):
        if not failed[0] and os.readlink(f"/proc/self/fd/{fd}").endswith("shard_00001.npz.tmp"):
            failed[0] = True
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        fsync(fd)

    os.fsync = full_disk_fsync


def worker_killed_at_spawn():
    import multiprocessing.util

    from host_processes import killing_the_first_worker

    multiprocessing.util.spawnv_passfds = killing_the_first_worker(multiprocessing.util.spawnv_passfds)


IN_CHILDREN = {
    "worker-dies-mid-record": worker_dies_mid_record,
    "server-dies": server_dies,
    "module-stops": module_stops,
}
IN_PARENT = {"fsync-fails-once": fsync_fails_once, "worker-killed-at-spawn": worker_killed_at_spawn}

if SENT_LOG:
    log_sent_games()
if FAULT in IN_CHILDREN:
    IN_CHILDREN[FAULT]()

if __name__ == "__main__":
    if FAULT in IN_PARENT:
        IN_PARENT[FAULT]()
    elif FAULT not in IN_CHILDREN:
        sys.exit(f"unknown fault {FAULT!r}")
    from polycorn_train.cli.commands import main

    sys.exit(main())
