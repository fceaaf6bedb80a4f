import os

from polycorn_train.cluster.node_dirs import PREFIX, NodeDir, remove_abandoned


def test_only_the_folders_of_gone_actors_are_swept(tmp_path):
    live = NodeDir(str(tmp_path))
    gone = NodeDir(str(tmp_path))
    gone_path = gone.path
    os.close(gone._fd)  # its actor died: the lock went with it
    gone._fd = None
    unlocked = tmp_path / (PREFIX + "made-without-a-lock")  # an actor that keeps no lock file
    unlocked.mkdir()
    (unlocked / "network_0_0.pt").write_bytes(b"in use")

    assert remove_abandoned(str(tmp_path)) == [gone_path]
    assert os.path.isdir(live.path) and unlocked.is_dir() and not os.path.exists(gone_path)
    live.remove()
    assert not os.path.exists(live.path)
