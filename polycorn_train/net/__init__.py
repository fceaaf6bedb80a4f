"""The policy-value network, its checkpoints and batched inference."""
