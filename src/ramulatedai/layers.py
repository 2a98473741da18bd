"""Stand-in for the toolkit's trained layers.

The toolkit builds an ``NRVLayer`` around every module that grew dendrites
during training. The clean-up module converts these layers for inference and
relies only on their members: ``layer_array`` (the dendrite modules, then the
main module), ``processor_array`` (one entry per module: ``None`` or an object
with ``pre`` and ``post``), an optional ``skip_weights``, and the tensors
``node_index``, ``num_cycles`` and ``view_tuple``.

This stand-in builds such a layer from plain modules and evaluates it the way
the toolkit does at the end of training, so that a model can be run before and
after its conversion.
"""

import torch
from torch import nn

from . import globals_ramulatedai as GNR


class DendriteOutputProcessor:
    """Processor for a dendrite module that returns a tuple (such as a
    recurrent layer's ``(output, hidden)``): the inputs pass unchanged and
    only the first item of the output is kept."""

    def pre(self, *args, **kwargs):
        return args, kwargs

    def post(self, output):
        return output[0]


class FinalOutputProcessor:
    """Processor for a main module that returns a tuple: its first item is
    the layer's output, to which the dendrite outputs are added."""

    def pre(self, output):
        return output[0]

    def post(self, output):
        return output


class ScaledInputProcessor:
    """Processor for a dendrite module that sees its first input scaled."""

    def __init__(self, scale):
        self.scale = scale

    def pre(self, *args, **kwargs):
        return (args[0] * self.scale,) + tuple(args[1:]), kwargs

    def post(self, output):
        return output


class NRVLayer(nn.Module):
    """A trained module together with the dendrite modules it grew.

    Parameters
    ----------
    main_module : nn.Module
        The original module; the last entry of ``layer_array``.
    dendrite_modules : sequence of nn.Module
        The dendrite modules, each giving an output of the main module's shape.
    processors : sequence, optional
        One entry per module (dendrites first): ``None`` or a processor.
    view_shape : sequence of int, optional
        The shape into which one row of skip weights is viewed to multiply an
        output, e.g. ``[1, channels]`` for ``(batch, channels)`` outputs. With
        ``None`` the layer has no skip weights.
    node_index : int
        The layer's index among the model's layers.
    """

    def __init__(self, main_module, dendrite_modules=(), processors=None, view_shape=None, node_index=0):
        super().__init__()
        modules = list(dendrite_modules) + [main_module]
        self.layer_array = nn.ModuleList(modules)
        if processors is None:
            processors = [None] * len(modules)
        if len(processors) != len(modules):
            raise ValueError("one processor entry is needed per module")
        self.processor_array = list(processors)
        if view_shape is not None:
            channels = 1
            for size in view_shape:
                channels *= size
            # Entry k weights the earlier outputs 0 .. k-1 in output k; entry 0 is empty.
            self.skip_weights = nn.ParameterList(
                [nn.Parameter(torch.randn(k, channels) * 0.5) for k in range(len(modules))]
            )
        self.register_buffer("node_index", torch.tensor(node_index))
        self.register_buffer("num_cycles", torch.tensor(2 * len(modules) - 1))
        self.register_buffer("view_tuple", torch.tensor(list(view_shape) if view_shape is not None else [1]))

    def forward(self, *args, **kwargs):
        count = len(self.layer_array)
        forward_function = GNR.nvc.get_nrv_forward_function()
        shape = self.view_tuple.tolist()
        outputs = []
        for index, module in enumerate(self.layer_array):
            processor = self.processor_array[index]
            last = index == count - 1
            if last:
                value = module.forward(*args, **kwargs)
                if processor is not None:
                    value = processor.pre(value)
            else:
                layer_args, layer_kwargs = args, kwargs
                if processor is not None:
                    layer_args, layer_kwargs = processor.pre(*args, **kwargs)
                value = module(*layer_args, **layer_kwargs)
                if processor is not None:
                    value = processor.post(value)
            if index > 0 and hasattr(self, "skip_weights"):
                for earlier in range(index):
                    weight = self.skip_weights[index][earlier].view(shape)
                    value = value + weight.to(value.device) * outputs[earlier]
            if not last:
                value = forward_function(value)
            outputs.append(value)
        result = outputs[-1]
        processor = self.processor_array[-1]
        if processor is not None:
            result = processor.post(result)
        return result
