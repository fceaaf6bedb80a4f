"""The backends that play the games: one machine, or a Ray cluster; the one
place that chooses between them."""

from __future__ import annotations

from .cluster import ClusterBackend
from .interface import Backend
from .local import LocalBackend


def backend_for(ray: str | None) -> Backend:
    """The cluster at the address ``ray``, or this machine when it is None."""
    return LocalBackend() if ray is None else ClusterBackend(ray)
