"""The ``polycorn`` command line."""
