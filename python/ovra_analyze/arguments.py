"""The parser of the command's arguments and of its subcommands: argparse,
whose errors quote what was typed with its control characters escaped. It is
imported when a command line needs it (a plain one does without)."""
import argparse
import os
import sys

from ovra_analyze.messages import printable


def terminal_width():
    """The width help text is wrapped to, as argparse finds it (the columns
    of the terminal, less 2), without the shutil import argparse makes for it."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return (columns or 80) - 2


class Formatter(argparse.HelpFormatter):
    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        super().__init__(prog, indent_increment, max_help_position, terminal_width() if width is None else width)


class Parser(argparse.ArgumentParser):
    """Argument errors quote what was typed: its control characters are escaped."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", Formatter)
        super().__init__(*args, **kwargs)

    def error(self, message):
        super().error(printable(message))
