"""The training loop: its phases, its state on disk and its progress plot."""
