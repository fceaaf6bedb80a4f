"""Mean and confidence interval of match results."""

from __future__ import annotations

import math
from statistics import NormalDist

# Two-sided 95 % quantiles of Student's t distribution, 1 to 30 degrees of freedom.
_T975 = (
    12.706,
    4.303,
    3.182,
    2.776,
    2.571,
    2.447,
    2.365,
    2.306,
    2.262,
    2.228,
    2.201,
    2.179,
    2.160,
    2.145,
    2.131,
    2.120,
    2.110,
    2.101,
    2.093,
    2.086,
    2.080,
    2.074,
    2.069,
    2.064,
    2.060,
    2.056,
    2.052,
    2.048,
    2.045,
    2.042,
)
_Z975 = 1.959963984540054


def t975(df: int) -> float:
    """The 97.5 % quantile of Student's t with ``df`` degrees of freedom."""
    if df < 1:
        raise ValueError("at least one degree of freedom is needed")
    if df <= len(_T975):
        return _T975[df - 1]
    z = _Z975
    # Cornish-Fisher expansion, within 1e-3 of the exact quantile beyond 30.
    return z + (z**3 + z) / (4 * df) + (5 * z**5 + 16 * z**3 + 3 * z) / (96 * df**2)


def mean_confidence(values) -> tuple[float, float]:
    """(mean, half width of its 95 % confidence interval). The half width is
    infinite for fewer than two values; the mean is NaN for none."""
    values = list(values)
    n = len(values)
    if n == 0:
        return math.nan, math.inf
    mean = math.fsum(values) / n
    if n == 1:
        return mean, math.inf
    variance = math.fsum((v - mean) ** 2 for v in values) / (n - 1)
    return mean, t975(n - 1) * math.sqrt(variance / n)


def t_quantile(p: float, df: int) -> float:
    """The ``p`` quantile of Student's t with ``df`` degrees of freedom (p
    from 0.5 to 1). Cornish-Fisher expansion around the normal quantile:
    within 2e-3 of the exact value from 5 degrees of freedom on at p 0.95,
    and closer as either grows."""
    if df < 1:
        raise ValueError("at least one degree of freedom is needed")
    if not 0.5 <= p < 1.0:
        raise ValueError(f"quantile must be from 0.5 to 1, not {p}")
    if p == 0.975:
        return t975(df)
    z = NormalDist().inv_cdf(p)
    return (
        z
        + (z**3 + z) / (4 * df)
        + (5 * z**5 + 16 * z**3 + 3 * z) / (96 * df**2)
        + (3 * z**7 + 19 * z**5 + 17 * z**3 - 15 * z) / (384 * df**3)
    )


def lower_bound(values, confidence: float) -> float:
    """The lower end of the one-sided ``confidence`` interval of the mean:
    the mean is above it with that confidence. Minus infinity for fewer
    than two values."""
    values = list(values)
    n = len(values)
    if n < 2:
        return -math.inf
    mean = math.fsum(values) / n
    variance = math.fsum((v - mean) ** 2 for v in values) / (n - 1)
    return mean - t_quantile(confidence, n - 1) * math.sqrt(variance / n)
