"""Games and matches played on the engine."""
