"""`ovra-analyze submit`: send one method of a file as a job and print the job id."""
import argparse
import json
import os
import sys

from ovra_analyze.arguments import Parser
from ovra_analyze.messages import printable


# The errors of the file itself (its reading, parsing, or the method it lacks).
FILE_ERRORS = ("Failed to read file: ", "Parse error: ", "Method '")


def header(text):
    name, colon, value = text.partition(":")
    if not colon or not name.strip():
        raise argparse.ArgumentTypeError(f"expected 'Name: value', got {text!r}")
    return name.strip(), value.strip()


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as error:
        raise argparse.ArgumentTypeError(f"cannot read {path}: {getattr(error, 'strerror', None) or error}")


def config(text):
    """JSON text, or @FILE for the JSON text of a file."""
    if text.startswith("@"):
        text = read_text(text[1:])
    try:
        return json.loads(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not valid JSON: {error}")


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


def dependencies(path):
    return read_text(path), os.path.basename(path)


def parser(prog):
    p = Parser(
        prog=prog, description="Send one method of a Python file, with its context, as a job to a job server; "
                               "prints the job id (exit status 0) or the error (exit status 1).")
    p.add_argument("--url", required=True, help="the job server's submit URL")
    p.add_argument("--header", type=header, action="append", default=[], metavar="'NAME: VALUE'",
                   help="an HTTP header of the request (repeatable)")
    p.add_argument("--config", type=config, metavar="JSON|@FILE", help="the job's configuration, a JSON value")
    p.add_argument("--deps", type=dependencies, metavar="FILE", help="a dependency file sent with the job")
    p.add_argument("--timeout", type=seconds, default=300.0, metavar="SECONDS",
                   help="give up when the server has not answered by then (default: 300)")
    p.add_argument("file", metavar="FILE", help="the Python file")
    p.add_argument("method", metavar="METHOD", help="the function or method to send (also Class.method)")
    return p


def submit(prog, argv):
    import ovra_python

    args = parser(prog).parse_args(argv)
    content, filename = args.deps or (None, None)
    result = ovra_python.send_async_job_request(args.url, "", dict(args.header), args.file, args.method, args.config,
                                                content, filename, None, timeout=args.timeout)
    if result.get("success") is True:
        print(result.get("job_id"))
        return 0
    error = str(result.get("error"))
    if error.startswith(FILE_ERRORS):  # what the file gave, not the server: the file is named
        error = f"{args.file}: {error}"
    print(f"{prog}: {printable(error)}", file=sys.stderr)
    return 1
