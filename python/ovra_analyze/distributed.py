"""Analyses on a Dask distributed cluster.

For users who run Dask already, `analyse(client, items)` maps files to their
records on the cluster. The command line (`--scheduler`) sends its per-file
work through `outcomes`, which gives the same outcomes as the local pool, in
path order, as they arrive. A file whose task fails for good (its workers kept
dying, beyond the scheduler's retries) gets the "worker died" record.

Every worker must run the same build of the module and the command, on the
same interpreter version: `check_workers` refuses otherwise. Workers read the
files from a file system they share with the caller (by absolute path), or,
with `ship_sources`, get each file's bytes with its task."""
from __future__ import annotations

import collections
import contextlib
import copy
import os
import signal
import stat
import tempfile
import threading
from typing import TYPE_CHECKING

from ovra_analyze import cache
from ovra_analyze.work import WORKER_DIED, died, run

if TYPE_CHECKING:
    from collections.abc import Iterable

    from distributed import Client

    from ovra_python import ModuleRecord

WAIT_FOR_WORKERS = 60  # seconds a run waits for a cluster's first worker
WINDOW = 512  # tasks submitted ahead of the next record to write (bounds what the sources take)
LEAVE_WAIT = 5  # seconds an interrupted run waits for the cluster to take back its work
INTERRUPT_POLL = 0.25  # seconds between looks at a Ctrl-C while a result is awaited
PROBE_WAIT = 5  # seconds a first connection to a TCP scheduler may take


class ClusterError(Exception):
    """The cluster cannot run this command's work."""


def probe(address):
    """Raises ClusterError when nothing listens at a TCP scheduler's address
    (Dask's client would retry a refused connection until its timeout);
    another kind of address is left to Dask."""
    import socket
    from urllib.parse import urlsplit

    scheme, _, rest = address.rpartition("://")
    if scheme not in ("", "tcp"):
        return
    try:
        where = urlsplit("//" + rest)
        host, port = where.hostname, where.port
    except ValueError:
        return
    if not host or port is None:
        return
    try:
        socket.create_connection((host, port), timeout=PROBE_WAIT).close()
    except OSError as error:
        reason = "timed out" if isinstance(error, TimeoutError) else error.strerror or str(error)
        raise ClusterError(f"cannot reach the scheduler {address}: {reason}") from None


def identity():
    """What must be the same on every worker as here."""
    return {"build": cache.build_identifier(), "python": cache.interpreter()}


def check_workers(client):
    """Raises ClusterError unless every worker of the client's cluster runs
    this build on this interpreter version."""
    try:
        client.wait_for_workers(1, timeout=WAIT_FOR_WORKERS)
    except Exception as error:  # noqa: BLE001 - a timeout, or the cluster went away
        raise ClusterError(f"no worker joined the cluster ({type(error).__name__}: {error})") from None
    try:
        found = client.run(identity)
    except Exception as error:  # noqa: BLE001 - a worker without the module cannot even run this
        raise ClusterError(f"the workers cannot run ovra-analyze ({type(error).__name__}: {error})") from None
    here = identity()
    for worker, theirs in sorted(found.items()):
        for what, label in (("build", "build of ovra-python"), ("python", "Python")):
            if theirs.get(what) != here[what]:
                raise ClusterError(f"worker {worker} runs another {label} ({theirs.get(what)!r}) than this command "
                                   f"({here[what]!r}); install the same on every worker")


def read_source(path):
    """The bytes of a regular file, or None when it cannot be read here (its
    analysis then happens here, to give the failure record it gives locally)."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def analyse_file(job, path, source, absolute):
    """A task: the outcome for `path`, read from the worker's file system as
    `absolute` (the path made absolute where the command runs), or from
    `source`, its bytes, put in a file of the same name in a temporary directory."""
    if source is None:
        return run(job, path, read_from=absolute)
    with tempfile.TemporaryDirectory(prefix="ovra-") as directory:
        copy_path = os.path.join(directory, os.path.basename(path) or "source.py")
        with open(copy_path, "wb") as f:
            f.write(source)
        outcome = run(job, path, read_from=copy_path)
    outcome.stamped = None  # the copy's times mean nothing here
    return outcome


@contextlib.contextmanager
def noted_interrupts():
    """A list that gets an item at each Ctrl-C while the block runs (in the
    main thread, with Python's own handler in place). The interrupt is raised
    as ever; but one that comes while the interpreter runs a finalizer (the
    client's threads finish asyncio futures) is swallowed there, and the
    note lets a wait raise it again."""
    noted = []
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield noted
        return

    def handler(number, frame):
        noted.append(number)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    try:
        yield noted
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def result(future, interrupts):
    """The future's result, waited for in short steps so that a Ctrl-C noted
    in `interrupts` is raised even when its first raising was swallowed."""
    while True:
        try:
            return future.result(timeout=INTERRUPT_POLL)
        except TimeoutError:
            if future.done():
                raise  # the task's own failure
            if interrupts:
                raise KeyboardInterrupt from None


def outcomes(client, job, files, ship_sources=False):
    """The outcome of each file, in the order of `files`, computed on the
    client's cluster; each is yielded as soon as it and those before it are
    known. Closing the generator (Ctrl-C) cancels the work left."""
    with noted_interrupts() as interrupts:
        yield from awaited(client, job, files, ship_sources, interrupts)


def awaited(client, job, files, ship_sources, interrupts):
    pending = collections.deque()  # (future or None, digest of the bytes shipped), in file order
    submitted = 0
    try:
        for index, path in enumerate(files):
            while submitted < len(files) and submitted <= index + WINDOW:
                ahead = files[submitted]
                source = read_source(ahead) if ship_sources else None
                if ship_sources and source is None:
                    pending.append((None, None))  # unreadable here: analysed here
                else:
                    future = client.submit(analyse_file, job, ahead, source, os.path.abspath(ahead), pure=False)
                    pending.append((future, cache.digest(source) if source is not None and job.cached else None))
                submitted += 1
            future, shipped = pending.popleft()
            if future is None:
                yield run(job, path)
                continue
            try:
                outcome = result(future, interrupts)
            except Exception:  # noqa: BLE001 - killed workers beyond the retries, or a lost task
                outcome = died(job, path)
            if shipped is not None:
                # Kept only while the file still holds the bytes that were analysed.
                stamped = cache.read_stamped(path)
                if stamped is not None and stamped[1] == shipped:
                    outcome.stamped = stamped
            yield outcome
    finally:
        left = [future for future, _ in pending if future is not None]
        if left:
            bounded(client.cancel, left)


def bounded(call, *args, **kwargs):
    """Runs a call to the cluster, waiting for it at most LEAVE_WAIT seconds:
    an interrupted command must not hang on a busy or vanished scheduler."""
    def attempt():
        try:
            call(*args, **kwargs)
        except Exception:  # noqa: BLE001 - the cluster is left as it is
            pass

    helper = threading.Thread(target=attempt, daemon=True)
    helper.start()
    helper.join(LEAVE_WAIT)


def record_of(item: str | tuple[str, str | bytes]) -> ModuleRecord:
    """A task of `analyse`: the record of a path, or of a (name, source) pair."""
    import ovra_python

    if not isinstance(item, tuple):
        return ovra_python.analyze_python_file(item)
    name, source = item
    if isinstance(source, str):
        return ovra_python.analyze_python_code(source, name)
    with tempfile.TemporaryDirectory(prefix="ovra-") as directory:
        copy_path = os.path.join(directory, os.path.basename(name) or "source.py")
        with open(copy_path, "wb") as f:
            f.write(source)
        record = ovra_python.analyze_python_file(copy_path)
    metadata = record.get("metadata")
    if isinstance(metadata, dict) and "file_path" in metadata:
        metadata["file_path"] = name
    return record


def analyse(client: Client,
            items: Iterable[str | os.PathLike[str] | tuple[str, str | bytes]]) -> list[ModuleRecord]:
    """The records of `items`, in their order, computed on `client`'s
    cluster: a path is read by the worker (which must see it), a (name,
    source) pair is analysed as source text (str) or as the bytes of a file
    (bytes) named `name`. A file whose task failed for good gets
    {"error": "Worker died while analysing this file", "success": False}."""
    from distributed import KilledWorker

    check_workers(client)
    listed = [os.fspath(item) if not isinstance(item, tuple) else item for item in items]
    futures = client.map(record_of, listed, pure=False)
    try:
        records = []
        for future in futures:
            try:
                records.append(future.result())
            except KilledWorker:
                records.append(copy.deepcopy(WORKER_DIED))
        return records
    finally:
        client.cancel(futures)
