"""Reference host for the self-play module ``polycorn_self_play``.

A batched inference server owning the policy-value network, a pool of worker
processes that play games through the module, training data written as
compressed NumPy shards, evaluation matches, and the ``polycorn`` command.
"""
