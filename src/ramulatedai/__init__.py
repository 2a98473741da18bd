"""Tools for choosing where a PyTorch model grows dendrites and for preparing
a trained model for inference.

``ramulatedai.configure_ramulatedai`` is the interactive configuration step;
``ramulatedai.clean_ramulatedai`` converts a trained model's layers.
"""
