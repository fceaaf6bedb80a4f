"""Training data: self-play records turned into arrays, written as
compressed NumPy shards with a JSON manifest.

A record is what the module puts on the result queue: the history (one
(player, tile) pair per tile laid), the policies (per history entry, the
search's (tile, visit fraction) pairs at that position) and the payoff (four
floats by player). Position i of a game is the board before history entry i:

- ``planes``: the network input of that position as the module encodes it,
  seen from the player to move p = history[i][0]: channel k (k < 4) marks the
  squares of player (p + k) mod 4 laid by history[:i], channel 4 the tiles the
  game accepts from p there, which are the tiles of policies[i]; bool, in the
  layout of ``rep`` (1: (5, dim, dim); 2: (dim, dim, 5));
- ``policy``: the visit fractions spread over the dim * dim tiles, float32;
- ``value``: the payoff rotated to the player to move, value[k] =
  payoff[(p + k) mod 4], the order of the network's value output; float32;
- ``player``, ``tile``: history[i]; ``game``: the game's own number in its
  run, the one its random draws derive from (games arrive, and are stored,
  out of the order of their numbers; each number at most once);
- ``network``: the version of the network that played the game, int32, as
  the run that wrote it numbers its networks (``polycorn loop``: the
  generation that made it, 0 for the network it began with; otherwise 0).
  Data sets written before it existed lack it, and readers do without.

Every shard ``shard_NNNNN.npz`` holds these arrays for whole games. The
manifest ``manifest.json`` lists the shards with their numbers of games and
positions, the totals, the number of games asked for, the settings of the
run and the module's version, and what went wrong in the run that wrote it
last: the games it handed out to be played (``claimed_games``), games
abandoned, games lost (claimed and never returned), failures (one line
each), and games played again after the process or machine that played
them was lost (``replayed_games``, with one line each in ``recoveries``);
such games are in the data set once. ``"complete": true`` means that every game
asked for is in the data set and nothing failed. A resumed run keeps the
same fields of the runs before it in ``earlier_runs``.

A running run also keeps ``claims.json`` beside the manifest: the game
numbers it has handed out, recorded as it hands them out, with its account
so far. A run that ends writes its account into the manifest and removes
the file; after a kill, the resume reads it, so that the killed run's
account says what it claimed, and loses (claimed and never delivered), even
though its last manifest was written before.

Shards are written every ``games_per_shard`` games, and at the latest
``flush_seconds`` after a game arrived, so that a killed parent loses little;
the manifest is rewritten after every shard. Both are written to a hidden
temporary file, synced and renamed, so a reader never sees a partial file; a
temporary file left by a kill is removed on resume, and a shard renamed in
place whose manifest was not yet rewritten is taken into the data set.
"""

from __future__ import annotations

import json
import os
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

from ..common.config import input_shape
from ..common.file_lock import FileLock, LockHeld
from ..common.game_numbers import GameNumbers

FORMAT = "polycorn-selfplay/1"
MANIFEST = "manifest.json"
LOCK = "selfplay.lock"  # held by the one run that writes the data set
CLAIMS = "claims.json"  # the games the running run has handed out
ARRAYS = ("planes", "policy", "value", "player", "tile", "game")
WRITTEN_ARRAYS = (*ARRAYS, "network")
FLUSH_SECONDS = 60.0
# What the manifest says about the run that wrote it last.
RUN_FIELDS = ("claimed_games", "abandoned_games", "lost_games", "failures", "replayed_games", "recoveries")
# claimed_games: None in the account of a run from before it was kept.
RUN_DEFAULTS: dict[str, Any] = {
    "claimed_games": None,
    "abandoned_games": 0,
    "lost_games": 0,
    "failures": [],
    "replayed_games": 0,
    "recoveries": [],
}


def _fresh_account() -> dict:
    """The account of a run that has not begun."""
    return {f: 0 if v is None else type(v)() for f, v in RUN_DEFAULTS.items()}


class DatasetError(Exception):
    """A directory that cannot take or continue a data set; the message says
    why in one line."""


class DatasetExists(DatasetError):
    pass


class OutputNotWritable(DatasetError):
    pass


class DatasetInUse(DatasetError):
    pass


class ResumeRefused(DatasetError):
    pass


class WriteFailed(Exception):
    """A shard or the manifest could not be written (a full disk, say)."""


def module_version() -> str:
    try:
        from importlib.metadata import version

        return version("polycorn_self_play")
    except Exception:
        return "unknown"


def record_arrays(history, policies, payoff, dim: int, rep: int) -> dict:
    """The arrays of every position of one game (without ``game``)."""
    n = len(history)
    if len(policies) != n:
        raise ValueError(f"record with {n} history entries but {len(policies)} policy entries")
    if len(payoff) != 4:
        raise ValueError(f"payoff of {len(payoff)} entries, expected 4")
    size = dim * dim
    hist = np.asarray(history, dtype=np.int64).reshape(n, 2)
    players, tiles = hist[:, 0], hist[:, 1]
    if n and (players.min() < 0 or players.max() > 3):
        raise ValueError("history names a player outside 0..3")
    if n and (tiles.min() < 0 or tiles.max() >= size):
        raise ValueError(f"history names a tile outside the {dim} x {dim} board")
    if len(np.unique(tiles)) != n:
        raise ValueError("history lays a tile twice")

    # When and by whom every cell was laid; cells never laid stay at n.
    laid_at = np.full(size, n, dtype=np.int64)
    laid_at[tiles] = np.arange(n)
    owner = np.zeros(size, dtype=np.int64)
    owner[tiles] = players
    occupied = laid_at[None, :] < np.arange(n)[:, None]
    relative = (owner[None, :] - players[:, None]) % 4
    planes: np.ndarray = np.zeros((n, 5, size), dtype=bool)
    for k in range(4):
        planes[:, k, :] = occupied & (relative == k)

    policy = np.zeros((n, size), dtype=np.float32)
    rows = [i for i, entry in enumerate(policies) for _ in entry]
    cells = [tile for entry in policies for tile, _ in entry]
    fractions = [fraction for entry in policies for _, fraction in entry]
    if cells and (min(cells) < 0 or max(cells) >= size):
        raise ValueError(f"policy names a tile outside the {dim} x {dim} board")
    planes[rows, 4, cells] = True
    policy[rows, cells] = fractions

    planes = planes.reshape(n, 5, dim, dim)
    if rep == 2:
        planes = np.ascontiguousarray(planes.transpose(0, 2, 3, 1))
    assert planes.shape[1:] == input_shape(rep, dim)
    value = np.asarray(payoff, dtype=np.float32)[(players[:, None] + np.arange(4)) % 4]
    return {
        "planes": planes,
        "policy": policy,
        "value": value,
        "player": players.astype(np.int8),
        "tile": tiles.astype(np.int32),
    }


def _sync_directory(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_atomically(path: Path, write) -> None:
    tmp = path.with_name(f".{path.name}.tmp")
    try:
        try:
            with open(tmp, "wb") as f:
                write(f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
            _sync_directory(path.parent)
        finally:
            if tmp.exists():
                tmp.unlink()
    except OSError as exc:
        raise WriteFailed(f"writing the data set in {path.parent}: {exc.strerror or exc} ({path.name})") from exc


def _make_directories(path: Path) -> list:
    """Creates ``path`` with its missing parents; returns those it created,
    deepest first."""
    missing = []
    for p in (path, *path.parents):
        if p.exists():
            break
        missing.append(p)
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise OutputNotWritable(f"cannot create {path}: {exc.strerror or exc}") from None
    return missing


def _check_writable(path: Path) -> None:
    """Creates and removes a file in ``path``: a read-only directory is found
    before any game is played, not after all of them."""
    try:
        fd, probe = tempfile.mkstemp(dir=path, prefix=".probe-")
        os.close(fd)
        os.unlink(probe)
    except OSError as exc:
        raise OutputNotWritable(f"cannot write to {path}: {exc.strerror or exc}") from None


def _check_options(games_per_shard: int, flush_seconds: float) -> None:
    if games_per_shard < 1:
        raise ValueError("games_per_shard must be at least 1")
    if not 0 < flush_seconds < float("inf"):
        raise ValueError(f"flush_seconds must be a positive number of seconds, not {flush_seconds}")


def _shard_name(number: int) -> str:
    return f"shard_{number:05d}.npz"


class ShardWriter:
    """Collects records and writes them ``games_per_shard`` games at a time,
    or once the oldest buffered game has waited ``flush_seconds``.

    ``ShardWriter(dir, ...)`` starts a data set in a directory that holds
    none (creating it), ``ShardWriter.resume(dir, ...)`` continues one. Both
    check first that the directory can be written."""

    def __init__(
        self,
        out_dir,
        settings: dict,
        games_per_shard: int = 64,
        requested_games: int | None = None,
        flush_seconds: float = FLUSH_SECONDS,
        clock=time.monotonic,
    ):
        _check_options(games_per_shard, flush_seconds)
        directory = Path(out_dir)
        created = _make_directories(directory)
        if (directory / MANIFEST).exists():
            raise DatasetExists(f"{directory} already holds a data set ({MANIFEST}); continue it with --resume")
        try:
            _check_writable(directory)
        except OutputNotWritable:
            _remove_directories(created)
            raise
        lock = _lock(directory)
        if (directory / MANIFEST).exists():  # another run made it meanwhile
            lock.release()
            raise DatasetExists(f"{directory} already holds a data set ({MANIFEST}); continue it with --resume")
        (directory / CLAIMS).unlink(missing_ok=True)  # of a run killed before its first shard: not this run's
        manifest: dict[str, Any] = {
            "format": FORMAT,
            "module_version": module_version(),
            "settings": settings,
            "requested_games": requested_games,
            "games": 0,
            "positions": 0,
            **_fresh_account(),
            "complete": False,
            "shards": [],
        }
        self._setup(directory, manifest, games_per_shard, flush_seconds, clock)
        self.resumed = False
        self._created = created
        self._lock = lock

    @classmethod
    def resume(cls, out_dir, games_per_shard: int = 64, flush_seconds: float = FLUSH_SECONDS, clock=time.monotonic):
        """Continues the data set in ``out_dir``: removes temporary files a
        kill left behind, takes in a shard written whole but not yet listed,
        and keeps the last run's account in ``earlier_runs``."""
        _check_options(games_per_shard, flush_seconds)
        directory = Path(out_dir)
        if not (directory / MANIFEST).is_file():
            raise ResumeRefused(f"{directory} holds no data set to resume (no {MANIFEST})")
        _resumable_manifest(directory)
        _check_writable(directory)
        lock = _lock(directory)
        try:
            # Read again under the lock: the run that held it may have changed it.
            return cls._resume_locked(directory, lock, games_per_shard, flush_seconds, clock)
        except BaseException:
            lock.release()
            raise

    @classmethod
    def _resume_locked(cls, directory: Path, lock, games_per_shard: int, flush_seconds: float, clock):
        manifest = _resumable_manifest(directory)
        for tmp in directory.glob(".*.tmp"):
            tmp.unlink()
        writer = cls.__new__(cls)
        writer._setup(directory, manifest, games_per_shard, flush_seconds, clock)
        writer.resumed = True
        writer._created = []
        writer._lock = lock
        writer._read_stored_numbers()
        writer._adopt_unlisted_shards()
        earlier = manifest.setdefault("earlier_runs", [])
        games_before = sum(run["games"] for run in earlier)
        games = manifest["games"] - games_before
        account = {f: manifest.get(f, RUN_DEFAULTS[f]) for f in RUN_FIELDS}
        account.update(writer._killed_run_account(account, len(earlier), games))
        earlier.append({"games": games, **account})
        manifest.update(_fresh_account())
        writer._run = len(earlier)
        writer._write_manifest()
        (directory / CLAIMS).unlink(missing_ok=True)  # the account it kept is in earlier_runs now
        return writer

    def _killed_run_account(self, account: dict, run: int, games: int) -> dict:
        """What the claims file of run ``run``, left by a kill, adds to the
        account of its last manifest: the games it claimed (those it
        delivered among them) and whatever of its account it noted after
        that manifest was written; and the games lost: claimed, and neither
        delivered nor abandoned."""
        merged: dict = {}
        claims = _read_claims(self.dir)
        if claims is not None and claims.get("run") == run:
            noted = claims["account"]
            for f in ("abandoned_games", "replayed_games", "failures", "recoveries"):
                # Both only grow while a run lasts: the later is the larger.
                kept, later = account[f], noted.get(f)
                if type(later) is type(kept):
                    merged[f] = later if (len(later) > len(kept) if isinstance(kept, list) else later > kept) else kept
            delivered = set().union(*self._shard_numbers[claims["first_shard"] :])
            merged["claimed_games"] = len(_numbers_of(claims.get("claimed", [])) | delivered)
        claimed = merged.get("claimed_games", account["claimed_games"])
        abandoned = merged.get("abandoned_games", account["abandoned_games"])
        if all(isinstance(v, int) for v in (claimed, abandoned, account["lost_games"])):
            merged["lost_games"] = max(account["lost_games"], claimed - games - abandoned)
        return merged

    def _setup(self, directory: Path, manifest: dict, games_per_shard: int, flush_seconds: float, clock) -> None:
        self.dir = directory
        self.manifest = manifest
        self.dim = manifest["settings"]["dim"]
        self.rep = manifest["settings"]["rep"]
        self.games_per_shard = games_per_shard
        self.flush_seconds = flush_seconds
        self._clock = clock
        self._buffer: list = []
        self._oldest = None  # when the oldest buffered game arrived
        self._held = False
        self._stored: set = set()  # the numbers of the games in the shards and the buffer
        self._shard_numbers: list = []  # of the games of each listed shard
        self._free = 0  # no number below it is free
        # This run's claims: the games it has handed out to be played, as
        # the claims file keeps them; the account that file last noted; the
        # run's index in earlier_runs once another continues it; its first shard.
        self._claimed: set = set()
        self._claim_runs: list = []  # the claims noted, as the file keeps them
        self._claimed_max = -1
        self._claims_noted: tuple | None = None
        self._run = len(manifest.get("earlier_runs", []))
        self._first_shard = len(manifest["shards"])

    def _read_stored_numbers(self) -> None:
        """The numbers of the games in the listed shards, each game's own
        (the one its seed derives from)."""
        for entry in self.manifest["shards"]:
            try:
                numbers = np.unique(read_game_numbers(self.dir / entry["file"]))
            except Exception as exc:
                raise ResumeRefused(f"cannot resume {self.dir}: cannot read {entry.get('file')}: {exc}") from None
            if len(numbers) != entry.get("games") or self._stored.intersection(numbers.tolist()):
                raise ResumeRefused(f"cannot resume {self.dir}: {entry['file']} does not hold the games listed")
            self._stored.update(numbers.tolist())
            self._shard_numbers.append(set(numbers.tolist()))

    def _adopt_unlisted_shards(self) -> None:
        manifest = self.manifest
        listed = {s["file"] for s in manifest["shards"]}
        unlisted = sorted(p.name for p in self.dir.glob("shard_*.npz") if p.name not in listed)
        for name in unlisted:
            expected = _shard_name(len(manifest["shards"]))
            try:
                games = read_game_numbers(self.dir / name)
            except Exception:
                games = None
            numbers = None if games is None else np.unique(games).tolist()
            if name != expected or not numbers or self._stored.intersection(numbers) or min(numbers) < 0:
                raise ResumeRefused(f"cannot resume {self.dir}: {name} is not in the manifest; move it away first")
            entry = {"file": name, "games": len(numbers), "positions": len(games)}
            manifest["shards"].append(entry)
            manifest["games"] += entry["games"]
            manifest["positions"] += entry["positions"]
            self._stored.update(numbers)
            self._shard_numbers.append(set(numbers))
        self._first_shard = len(manifest["shards"])

    def missing_numbers(self) -> list:
        """The numbers of the games asked for that the data set lacks, in
        order: what a resumed run plays, on one machine or on a cluster."""
        requested = self.manifest["requested_games"] or 0
        return [n for n in range(requested) if n not in self._stored]

    def _lowest_free(self) -> int:
        # The numbers stored only grow, so the lowest free one never goes down.
        while self._free in self._stored:
            self._free += 1
        return self._free

    @property
    def games(self) -> int:
        return self.manifest["games"] + len(self._buffer)

    @property
    def positions(self) -> int:
        return self.manifest["positions"] + sum(len(a["tile"]) for a in self._buffer)

    @property
    def requested_games(self) -> int | None:
        return self.manifest["requested_games"]

    @property
    def settings(self) -> dict:
        return self.manifest["settings"]

    def add(self, history, policies, payoff, network: int = 0, number: int | None = None) -> int:
        """Converts the record of game ``number`` (None: the lowest number
        not yet in the data set), played by network version ``network``;
        returns its number of positions, 0 for a game already in the data
        set, which is kept once. Writes a shard when one is due (WriteFailed
        if that fails; the games stay buffered)."""
        if number is None:
            number = self._lowest_free()
        requested = self.manifest["requested_games"]
        if number < 0 or (requested is not None and number >= requested):
            raise ValueError(f"game {number} is not one of the {requested} games asked for")
        if number in self._stored:
            return 0
        arrays = record_arrays(history, policies, payoff, self.dim, self.rep)
        self._stored.add(number)
        self._claimed.add(number)  # a game delivered was claimed, whether or not its claim was noted
        self._claimed_max = max(self._claimed_max, number)
        self.manifest["claimed_games"] = len(self._claimed)
        arrays["game"] = np.full(len(arrays["tile"]), number, dtype=np.int32)
        arrays["network"] = np.full(len(arrays["tile"]), network, dtype=np.int32)
        self._buffer.append(arrays)
        if self._oldest is None:
            self._oldest = self._clock()
        if self.flush_due():
            self.flush()
        return len(arrays["tile"])

    def flush_due(self) -> bool:
        if self._held or not self._buffer:
            return False
        return len(self._buffer) >= self.games_per_shard or self._clock() - self._oldest >= self.flush_seconds

    def flush_if_due(self) -> None:
        if self.flush_due():
            self.flush()

    def hold(self) -> None:
        """Writes nothing more until ``close`` (after a write error, so that
        the run is not slowed by one failing write per game)."""
        self._held = True

    def flush(self) -> None:
        """Writes the buffered games as one shard, then the manifest."""
        if not self._buffer or self._held:
            return
        # Any: savez_compressed's stub would check each array against its allow_pickle keyword.
        arrays: dict[str, Any] = {name: np.concatenate([a[name] for a in self._buffer]) for name in WRITTEN_ARRAYS}
        name = _shard_name(len(self.manifest["shards"]))
        _write_atomically(self.dir / name, lambda f: np.savez_compressed(f, **arrays))
        entry = {"file": name, "games": len(self._buffer), "positions": len(arrays["tile"])}
        self.manifest["shards"].append(entry)
        self.manifest["games"] += entry["games"]
        self.manifest["positions"] += entry["positions"]
        self._buffer = []
        self._oldest = None
        self._write_manifest()

    def note_abandoned(self, count: int = 1) -> None:
        self.manifest["abandoned_games"] += count

    def note_claims(self, numbers) -> None:
        """Records that the games ``numbers`` are handed out to be played
        (before they are), with the run's account as ``note_run`` last
        gave it: the claims file is rewritten, synced, at once, whenever
        either changed. WriteFailed if it cannot be."""
        requested = self.manifest["requested_games"] or 0
        new = set(numbers) - self._claimed
        if any(not 0 <= n < requested for n in new):
            raise ValueError(f"claims outside the {requested} games asked for")
        account = {f: self.manifest[f] for f in RUN_FIELDS if f not in ("claimed_games", "lost_games")}
        noted = (len(self._claimed) + len(new), json.dumps(account))
        if noted == self._claims_noted:
            return
        if new and min(new) < self._claimed_max:
            runs = _runs_of(self._claimed | new)
        else:  # the usual case, claims in increasing order: only the new ones
            runs = [list(run) for run in self._claim_runs]
            for first, count in _runs_of(new):
                if runs and runs[-1][0] + runs[-1][1] == first:
                    runs[-1][1] += count
                else:
                    runs.append([first, count])
        claims = {"run": self._run, "first_shard": self._first_shard, "claimed": runs, "account": account}
        text = json.dumps(claims) + "\n"
        _write_atomically(self.dir / CLAIMS, lambda f: f.write(text.encode()))
        self._claimed |= new
        self._claimed_max = max(self._claimed_max, *new, -1)
        self._claim_runs, self._claims_noted = runs, noted
        self.manifest["claimed_games"] = len(self._claimed)

    def note_run(self, abandoned: int, lost: int, failures, replayed: int = 0, recoveries=()) -> None:
        """The account of this run so far, for the next manifest:
        ``replayed`` games were lost with the process or machine that played
        them and played again, ``recoveries`` says what happened, one line
        each."""
        self.manifest.update(
            abandoned_games=abandoned,
            lost_games=lost,
            failures=list(failures),
            replayed_games=replayed,
            recoveries=list(recoveries),
        )

    def close(self, complete: bool = True) -> None:
        """Writes what is buffered and the final manifest. It says complete
        only if ``complete`` holds, nothing failed and every game asked for
        is in. On a write error the failure goes into the manifest and
        WriteFailed is raised."""
        self._held = False
        error = None
        try:
            self.flush()
        except WriteFailed as exc:
            error = exc
            if str(exc) not in self.manifest["failures"]:
                self.manifest["failures"].append(str(exc))
        self.manifest["complete"] = bool(complete and not self.manifest["failures"] and not self.missing_numbers())
        try:
            self._write_manifest()
            (self.dir / CLAIMS).unlink(missing_ok=True)  # the manifest holds the run's whole account now
        finally:
            self.release()
        if error is not None:
            raise error

    def release(self) -> None:
        """Lets another run have the data set (after ``close``, or when
        this one ends early)."""
        self._lock.release()

    def discard(self) -> None:
        """Removes a data set that holds no game, with the directories made
        for it, so that the same command can run again."""
        assert self.manifest["games"] == 0 and not self.resumed
        for path in (self.dir / MANIFEST, self.dir / CLAIMS, *self.dir.glob(".*.tmp")):
            path.unlink(missing_ok=True)
        self.release()
        _remove_directories(self._created)

    def _write_manifest(self) -> None:
        text = json.dumps(self.manifest, indent=2) + "\n"
        _write_atomically(self.dir / MANIFEST, lambda f: f.write(text.encode()))


def _resumable_manifest(directory: Path) -> dict:
    """The manifest of a data set that a run can continue; ResumeRefused
    says why not."""
    try:
        manifest = read_manifest(directory)
    except (OSError, ValueError) as exc:
        raise ResumeRefused(f"cannot resume {directory}: {exc}") from None
    settings = manifest.get("settings")
    if not isinstance(settings, dict) or not all(isinstance(settings.get(k), int) for k in ("dim", "rep")):
        raise ResumeRefused(f"cannot resume {directory}: its manifest holds no settings")
    requested = manifest.get("requested_games")
    if not isinstance(requested, int) or isinstance(requested, bool) or requested < 0:
        raise ResumeRefused(f"cannot resume {directory}: its manifest does not say how many games were asked for")
    if manifest.get("complete"):
        raise ResumeRefused(f"{directory} is complete: it holds all {requested} games asked for")
    return manifest


def _runs_of(numbers) -> list:
    """Distinct numbers as [first, count] runs, in increasing order."""
    return [list(run) for run in GameNumbers.of(numbers).runs]


def _numbers_of(runs) -> set:
    return {n for first, count in runs for n in range(first, first + count)}


def _read_claims(directory: Path) -> dict | None:
    """The claims file a killed run left, or None (none, or unreadable: a
    kill cannot leave it half written, but a hand may)."""
    try:
        claims = json.loads((directory / CLAIMS).read_text())
    except (OSError, ValueError):
        return None
    if not isinstance(claims, dict):
        return None
    try:
        _numbers_of(claims.get("claimed", []))
        claims["first_shard"] = int(claims.get("first_shard", 0))
    except (TypeError, ValueError):
        return None
    if not isinstance(claims.get("account"), dict):
        claims["account"] = {}
    return claims


def _lock(directory: Path) -> FileLock:
    """The data set's lock, held; DatasetInUse names the run that has it."""
    lock = FileLock(directory / LOCK, remove=True)
    try:
        lock.acquire()
    except LockHeld as exc:
        raise DatasetInUse(f"{directory} is in use by another self-play run{exc.by_whom()}") from None
    except OSError as exc:
        raise OutputNotWritable(f"cannot write to {directory}: {exc.strerror or exc}") from None
    return lock


def _remove_directories(created) -> None:
    for directory in created:  # deepest first
        try:
            directory.rmdir()
        except OSError:
            return  # not empty: something else lives there


def read_manifest(data_dir) -> dict:
    with open(Path(data_dir) / MANIFEST) as f:
        manifest = json.load(f)
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise ValueError(f"{data_dir}: not a polycorn self-play data set")
    return manifest


def read_shard(path) -> dict:
    with np.load(path, allow_pickle=False) as shard:
        return {name: shard[name] for name in shard.files}


def read_game_numbers(path):
    """The ``game`` column of one shard, reading nothing else."""
    with np.load(path, allow_pickle=False) as shard:
        return shard["game"]


def read_dataset(data_dir) -> tuple[dict, dict]:
    """(manifest, arrays of all shards concatenated in manifest order;
    ``network`` only when every shard has it)."""
    manifest = read_manifest(data_dir)
    shards = [read_shard(Path(data_dir) / s["file"]) for s in manifest["shards"]]
    if not shards:
        dim, rep = manifest["settings"]["dim"], manifest["settings"]["rep"]
        empty = record_arrays([], [], [0.0] * 4, dim, rep)
        empty["game"] = empty["network"] = np.zeros(0, dtype=np.int32)
        return manifest, empty
    names = [name for name in WRITTEN_ARRAYS if name in ARRAYS or all(name in s for s in shards)]
    return manifest, {name: np.concatenate([s[name] for s in shards]) for name in names}
