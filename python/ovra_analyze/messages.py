"""Text the command shows to a person: control characters and undecodable
bytes of paths, error texts and server replies are escaped, so what a file
name or a server sends can never drive the terminal."""
import argparse
import re
import sys

PROG = "ovra-analyze"
_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff]")
_SHORT = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match):
    char = match.group()
    code = ord(char)
    return _SHORT.get(char) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def printable(text):
    """`text` with control characters (C0, DEL, C1) written as Python escapes
    (\\n, \\x1b, ...), and lone surrogates (undecodable bytes of a file name) as \\udcXX."""
    return _UNPRINTABLE.sub(_escape, str(text))


def warn(message):
    """One line on standard error, after the program's name."""
    print(f"{PROG}: {printable(message)}", file=sys.stderr)


class Parser(argparse.ArgumentParser):
    """Argument errors quote what was typed: its control characters are escaped."""

    def error(self, message):
        super().error(printable(message))
