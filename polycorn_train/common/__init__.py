"""Utilities every layer uses: game settings, interrupts, statistics, process channels."""
