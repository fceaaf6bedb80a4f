"""The trainer of the network on a window of self-play data."""
