"""Text the command shows to a person: control characters and undecodable
bytes of paths, error texts and server replies are escaped, so what a file
name or a server sends can never drive the terminal."""
import functools
import sys

PROG = "ovra-analyze"
_SHORT = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


@functools.cache
def _unprintable():  # compiled when first needed: most runs print only plain text
    import re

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
