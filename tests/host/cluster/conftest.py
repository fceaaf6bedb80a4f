"""The Ray cluster the cluster tests play on, and how those tests share it.

A cluster is two nodes of one CPU each on this machine, every service on the
loopback address, started once per module in each pytest worker that runs a
test of it. The tests that need one are dealt round-robin into a few xdist
groups; each group runs in one worker, one test after another (a test may
fill, shrink or grow its cluster), and the groups run side by side, each
on a cluster of its own.

Each cluster lives in a temporary folder of its own (TMPDIR of its nodes):
Ray's session files and the actors' checkpoint folders are then out of
reach of every other cluster, test run or cleaner on the machine.
"""

import os
import shutil
import tempfile
import time

import pytest

ray = pytest.importorskip("ray", reason="Ray is not installed (the ray extra)")

from ray.cluster_utils import Cluster  # noqa: E402

from polycorn_train.cluster.driver import connect  # noqa: E402

LOOPBACK = {"node_ip_address": "127.0.0.1", "num_cpus": 1}
# A node that is gone is noticed within about a second; and an actor is not
# stopped because other programs fill the machine's memory.
SYSTEM_CONFIG = {"health_check_period_ms": 200, "health_check_failure_threshold": 3, "memory_monitor_refresh_ms": 0}
# Clusters that may run at once, one per group of tests.
GROUPS = 3


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # Before xdist reads the groups off the markers. The order of the items
    # is the same in every worker, so every worker deals the same groups.
    here = os.path.dirname(__file__)
    dealt = 0
    for item in items:
        if "cluster" in getattr(item, "fixturenames", ()) and str(item.path).startswith(here):
            item.add_marker(pytest.mark.xdist_group(f"ray-{dealt % GROUPS}"))
            dealt += 1


@pytest.fixture(scope="module")
def _two_nodes():
    """Two nodes of one CPU each; the driver (this process) joins them.
    Also hands back the node that is not the head."""
    # Short, under /tmp: Ray's socket paths inside it must stay under the
    # length a Unix socket's address allows.
    folder = tempfile.mkdtemp(prefix="polycorn-ray-", dir="/tmp")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TMPDIR", folder)  # read by the nodes' processes as they start
        nodes = None
        try:
            nodes = Cluster(
                initialize_head=True,
                head_node_args={**LOOPBACK, "include_dashboard": False, "_system_config": SYSTEM_CONFIG},
            )
            second = nodes.add_node(**LOOPBACK)
            connect(nodes.address)
            yield nodes, second
        finally:
            ray.shutdown()
            if nodes is not None:
                nodes.shutdown()
            shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def cluster(_two_nodes):
    """The module's cluster, as every test finds it: its two nodes, and
    both CPUs free. A test that adds a node or holds a CPU, and fails
    before it gives them back, leaves the next test nothing of it."""
    nodes, second = _two_nodes
    yield nodes
    for node in nodes.list_all_nodes():
        if node is not nodes.head_node and node is not second:
            nodes.remove_node(node)
    deadline = time.monotonic() + 60
    while ray.available_resources().get("CPU", 0) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
