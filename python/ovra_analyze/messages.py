"""Text the command shows to a person: control characters and undecodable
bytes of paths, error texts and server replies are escaped, so what a file
name or a server sends can never drive the terminal."""
import argparse
import functools
import os
import re
import sys

PROG = "ovra-analyze"
_SHORT = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


@functools.cache
def _unprintable():  # compiled when first needed: most runs print only plain text
    return re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff]")


def _escape(match):
    char = match.group()
    code = ord(char)
    return _SHORT.get(char) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def printable(text):
    """`text` with control characters (C0, DEL, C1) written as Python escapes
    (\\n, \\x1b, ...), and lone surrogates (undecodable bytes of a file name) as \\udcXX.
    Text that is all printable has none of them."""
    text = str(text)
    return text if text.isprintable() else _unprintable().sub(_escape, text)


def warn(message):
    """One line on standard error, after the program's name."""
    print(f"{PROG}: {printable(message)}", file=sys.stderr)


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
