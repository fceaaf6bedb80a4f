"""The one-machine backend: worker processes, inference servers, the session, local runs."""
