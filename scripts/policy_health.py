"""Does the policy head learn? For each network given, on the held-out
positions of the data sets (the games the trainer never reads): its policy
loss against that of a uniform prior over the legal tiles and the targets'
own entropy (the floor), how often it gives every legal tile the same logit,
the spread of its legal logits, and the share of cells at which every
channel of the policy head's hidden layer is zero after its ReLU.

    .venv/bin/python scripts/policy_health.py --data RUN/gen_0004/data ... --models default RUN/gen_0004/candidate.pt
"""

from __future__ import annotations

import argparse

import torch
import torch.nn.functional as F

from polycorn_train.data.stream import load_window, open_datasets
from polycorn_train.net.network import load_network
from polycorn_train.train.training import legal_mask


def held_out(data, positions: int):
    window = load_window(open_datasets(data), 10**9)
    rows = window.validation_rows()[-positions:]
    return window, rows


def uniform_loss(planes: torch.Tensor, policy: torch.Tensor, rep: int) -> tuple:
    """(uniform prior's policy loss, the targets' entropy), each a mean."""
    legal = legal_mask(planes, rep)
    uniform = torch.log(legal.sum(dim=1).float()) * policy.sum(dim=1)
    entropy = -torch.where(policy > 0, policy * torch.log(policy.clamp_min(1e-30)), torch.zeros_like(policy)).sum(1)
    return uniform.mean().item(), entropy.mean().item()


def measure(net, planes: torch.Tensor, policy: torch.Tensor) -> dict:
    net.eval()
    hidden: dict[str, torch.Tensor] = {}
    relu = next(m for m in net.policy_head if isinstance(m, torch.nn.ReLU))
    handle = relu.register_forward_hook(lambda module, args, out: hidden.setdefault("h", out))
    with torch.inference_mode():
        logits, _ = net(planes)
    handle.remove()
    legal = legal_mask(planes, net.rep)
    log_prior = F.log_softmax(logits.masked_fill(~legal, float("-inf")), dim=1)
    loss = -torch.where(legal, policy * log_prior, torch.zeros_like(log_prior)).sum(1).mean().item()
    masked = logits.masked_fill(~legal, float("nan"))
    spread = torch.nan_to_num(masked, nan=-float("inf")).amax(1) - torch.nan_to_num(masked, nan=float("inf")).amin(1)
    several = legal.sum(1) > 1
    dead = (hidden["h"] == 0).all(dim=1).float().mean().item()
    return {
        "loss": loss,
        "flat": (spread[several] < 1e-5).float().mean().item(),
        "spread": spread[several].median().item(),
        "dead": dead,
    }


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", nargs="+", required=True, help="data sets, oldest first")
    p.add_argument("--models", nargs="+", default=["default"], help='checkpoints, or "default"')
    p.add_argument("--positions", type=int, default=20000, help="held-out positions, the newest (20000)")
    args = p.parse_args()
    window, rows = held_out(args.data, args.positions)
    planes = torch.from_numpy(window.planes[rows])
    policy = torch.from_numpy(window.policy[rows])
    uniform, entropy = uniform_loss(planes, policy, window.rep)
    print(f"{len(rows)} held-out positions; uniform prior {uniform:.4f}; targets' entropy {entropy:.4f}")
    print(f"{'network':<50} {'loss':>7} {'/unif':>6} {'flat':>6} {'spread':>7} {'dead':>6}")
    for name in args.models:
        r = measure(load_network(name, window.rep), planes, policy)
        print(
            f"{name[-50:]:<50} {r['loss']:7.4f} {r['loss'] / uniform:6.3f} {r['flat']:6.1%} "
            f"{r['spread']:7.3f} {r['dead']:6.1%}"
        )


if __name__ == "__main__":
    main()
