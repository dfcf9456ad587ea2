"""Records on standard output: one record, JSON Lines, or one JSON object
keyed by path. Records come as compact JSON text; indentation is applied here."""
import contextlib
import functools
import os
import stat
import sys

from ovra_analyze import _native

CLOSING = {b"{": b"}", b"[": b"]"}


@functools.cache
def _tokens():
    """A token of compact JSON text: a string, a bracket or separator, or a scalar."""
    import re  # only indented output needs it

    return re.compile(rb'"(?:[^"\\]|\\.)*"|[][{},:]|[^][{},:"]+')


def indented(text, indent):
    """Compact JSON text laid out as the writer lays it out with `indent`
    spaces: one member or element a line, empty containers as {} and []."""
    tokens = _tokens().findall(text)
    out = []
    depth = 0
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token in CLOSING:
            if i + 1 < len(tokens) and tokens[i + 1] == CLOSING[token]:
                out.append(token + tokens[i + 1])
                i += 2
                continue
            depth += 1
            out.append(token + b"\n" + b" " * (indent * depth))
        elif token == b"}" or token == b"]":
            depth -= 1
            out.append(b"\n" + b" " * (indent * depth) + token)
        elif token == b",":
            out.append(b",\n" + b" " * (indent * depth))
        elif token == b":":
            out.append(b": ")
        else:
            out.append(token)
        i += 1
    return b"".join(out)


@functools.cache
def _surrogate():
    import re

    return re.compile("[\ud800-\udfff]")


def json_key(path):
    """The JSON text of a path. Bytes of a file name that are not UTF-8 come
    as lone surrogates (U+DC80..U+DCFF): they are written as the \\udcXX
    escapes that `json` writes, so os.fsencode(json.loads(key)) is the name."""
    if path.isascii() or not _surrogate().search(path):
        return _native.to_json(path).encode("utf-8")
    import json  # only for such names: a run does without it

    text = json.dumps(path, ensure_ascii=False)
    return _surrogate().sub(lambda m: f"\\u{ord(m.group()):04x}", text).encode("utf-8")


class OutputError(Exception):
    """Standard output could not be written (a full disk, a file size limit)."""


def output_name():
    """Standard output as a message names it: with the path of its file, when it has one."""
    try:
        target = os.readlink(f"/proc/self/fd/{sys.stdout.fileno()}")
    except (AttributeError, OSError, ValueError):
        return "standard output"
    return f"standard output ({target})" if target.startswith("/") else "standard output"


@contextlib.contextmanager
def writing():
    """Turns a failed write to standard output into OutputError, which names
    the output and the error; a reader gone away (BrokenPipeError) stays itself."""
    try:
        yield
    except BrokenPipeError:
        raise
    except OSError as error:
        raise OutputError(f"cannot write to {output_name()}: {error.strerror or error}") from None


def writes(method):
    """A method that writes to standard output: see writing()."""
    @functools.wraps(method)
    def wrapped(*args, **kwargs):
        with writing():
            return method(*args, **kwargs)
    return wrapped


def regular_file(fd):
    try:
        return stat.S_ISREG(os.fstat(fd).st_mode)
    except OSError:
        return False


def write_all(fd, parts):
    """Writes the buffers `parts` to the descriptor `fd` in one writev, with
    no copy; a write cut short (a signal) is finished in order."""
    written = os.writev(fd, parts)
    if written < sum(map(len, parts)):
        rest = memoryview(b"".join(parts))[written:]
        while rest:
            rest = rest[os.write(fd, rest):]


class Records:
    """Writes records to standard output as they come: `layout` is "single"
    (the record alone), "jsonl", "json" (an object keyed by path) or "lines"
    (records that are JSON Lines of their own, written as they are). A record
    goes to the file descriptor with its framing in one writev, not copied
    into a buffer first; into a regular file (which no reader follows as it
    grows) the records of about a megabyte go in one."""

    GATHERED = 1 << 20  # bytes gathered for one write into a regular file
    PARTS = 512  # buffers of one writev, below the system's limit

    def __init__(self, layout, indent):
        self.out = sys.stdout.buffer
        self.layout = layout
        self.indent = indent
        self.count = 0
        try:
            self.fd = self.out.fileno()
        except (AttributeError, OSError, ValueError):  # a stream without a descriptor
            self.fd = None
        self.gathering = self.fd is not None and regular_file(self.fd)
        self.gathered = []
        self.gathered_size = 0
        self.line_open = False  # what was written last ends within a line
        with writing():
            sys.stdout.flush()

    @writes
    def emit(self, *parts):
        self.line_open = not parts[-1].endswith(b"\n")
        if self.fd is None:
            self.out.write(b"".join(parts))
        elif not self.gathering:
            write_all(self.fd, parts)
        else:
            self.gathered += parts
            self.gathered_size += sum(map(len, parts))
            if self.gathered_size >= self.GATHERED or len(self.gathered) >= self.PARTS:
                self.flush()

    @writes
    def flush(self, failing=False):
        """Writes what was gathered; with `failing` (an error is on its way),
        a write that fails is not raised over it."""
        parts, self.gathered, self.gathered_size = self.gathered, [], 0
        if parts:
            try:
                write_all(self.fd, parts)
            except OSError:
                if not failing:
                    raise

    def write(self, path, text):
        if self.layout == "lines":  # the record's own lines, none for a file without any
            if text:
                self.emit(text)
            self.count += 1
            return
        if self.indent >= 0:
            text = indented(text, self.indent)
        if self.layout == "single":
            self.emit(text, b"\n")
        elif self.layout == "json" and self.indent >= 0:
            margin = b"\n" + b" " * self.indent
            self.emit((b"," if self.count else b"{") + margin + json_key(path) + b": " + text.replace(b"\n", margin))
        else:
            self.emit(self.head(path, self.count), text, self.tail)
        self.count += 1

    def head(self, path, index):
        """What goes before the compact record of `path`, the index-th written; `tail` after it."""
        if self.layout == "jsonl":
            return b'{"path":' + json_key(path) + b',"record":'
        return (b"," if index else b"{") + json_key(path) + b":"

    @property
    def tail(self):
        return b"}\n" if self.layout == "jsonl" else b""

    @writes
    def write_packed(self, items):
        """Writes the records of `items`, (path, packed text) pairs, in order;
        how many it wrote: all, or those before the first whose packed text is
        damaged. Compact records are unpacked and written a chunk at a time."""
        if len(items) > 1 and self.fd is not None and self.indent < 0 and self.layout not in ("single", "lines"):
            self.flush()
            heads = [self.head(path, self.count + i) for i, (path, _) in enumerate(items)]
            written = _native.write_packed(self.fd, heads, [packed for _, packed in items], self.tail)
            self.count += written
            if written:
                self.line_open = not self.tail.endswith(b"\n")
            return written
        for index, (path, packed) in enumerate(items):
            try:
                text = _native.unpack(packed)
            except ValueError:
                return index
            self.write(path, text)
        return len(items)

    @writes
    def close(self):
        if self.layout == "json":
            self.emit(b"{}\n" if not self.count else b"\n}\n" if self.indent >= 0 else b"}\n")
        self.flush()
        if self.fd is None:
            self.out.flush()
