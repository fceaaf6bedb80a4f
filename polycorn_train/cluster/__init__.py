"""The Ray backend: the connection, one actor per node, runs on the cluster."""
