"""Training data: shards and their manifest, reading them back, resuming, augmentation."""
