"""The network as an ONNX graph, run by ONNX Runtime on the CPU.

``export_graph`` turns a network into the bytes of an ONNX model whose
batch and board side are free, so that one export serves every batch size
and every board; the host exports once per network and run, and hands the
bytes to every process that evaluates. ``OnnxRunner`` runs such a graph on
float32 planes in the planes-first layout (n, 5, dim, dim) and returns the
policy and value logits as NumPy arrays.

ONNX Runtime keeps its buffers in an arena of its own that it reuses from
one pass to the next, so a process that also runs the engine does not see
the network's buffers scattered through its heap.
"""

from __future__ import annotations

import io
import warnings

INPUT = "planes"
OUTPUTS = ("policy", "value")
# Opset of the exported graph: old enough for every ONNX Runtime of recent
# years, new enough for everything the network uses.
OPSET = 17


class OnnxUnavailable(RuntimeError):
    """The ONNX path cannot be set up here; the text says why."""


def _runtime():
    try:
        import onnxruntime  # type: ignore[import-untyped]
    except ImportError:
        raise OnnxUnavailable("onnxruntime is not installed") from None
    return onnxruntime


def export_graph(core, example) -> bytes:
    """The ONNX model of ``core`` (a network in eval mode that takes
    float planes first), traced on ``example``, with the batch and the board
    side left free."""
    import torch

    buffer = io.BytesIO()
    axes = {
        INPUT: {0: "batch", 2: "rows", 3: "columns"},
        OUTPUTS[0]: {0: "batch", 1: "cells"},
        OUTPUTS[1]: {0: "batch"},
    }
    with torch.no_grad(), warnings.catch_warnings():
        # The TorchScript-based exporter: deprecated in favour of the
        # torch.export-based one, which needs more packages and takes many
        # times as long for the same graph.
        warnings.simplefilter("ignore")
        torch.onnx.export(
            core,
            (example,),
            buffer,  # type: ignore[arg-type]
            input_names=[INPUT],
            output_names=list(OUTPUTS),
            dynamic_axes=axes,
            opset_version=OPSET,
            dynamo=False,
        )
    return buffer.getvalue()


class OnnxRunner:
    """An ONNX Runtime session of ``graph`` on the CPU with ``threads``
    intra-op threads (the pool of one pass) and no inter-op parallelism:
    the network is one chain of layers."""

    def __init__(self, graph: bytes, threads: int):
        ort = _runtime()
        options = ort.SessionOptions()
        options.intra_op_num_threads = max(1, threads)
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.log_severity_level = 3  # errors only: its notes go to stderr otherwise
        self.threads = options.intra_op_num_threads
        self._session = ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])

    def run(self, planes):
        """(policy logits (n, dim * dim), value logits (n, 4)) for float32
        planes (n, 5, dim, dim), C-contiguous."""
        policy, value = self._session.run(list(OUTPUTS), {INPUT: planes})
        return policy, value
