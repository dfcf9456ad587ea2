"""Command-line companion of the ovra_python extension module."""
