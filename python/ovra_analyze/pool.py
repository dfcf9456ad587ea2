"""Worker processes for a tree. Each worker answers for the files handed to
it, one message per file, in the order given. A worker that dies (killed, out
of memory) loses the file it was on and the files queued behind it: the
queued ones go back to the queue, the one it was on is retried once in a
fresh worker, and a file that kills two workers gets the "worker died"
failure record. On an interrupt the workers are terminated at once."""
import collections
import gc
import multiprocessing
import os
import signal
import sys
from multiprocessing.connection import wait

from ovra_analyze.work import COLLECT_EVERY, died, run

CHUNKS_AHEAD = 2  # chunks a worker holds, so it never waits for the next one
STOP_GRACE = 2.0  # seconds a finished worker has to exit before it is killed
PARENT_CHECK = 1.0  # seconds between a waiting worker's checks that the command still runs


def serve(connection, job, parent):
    """A worker's loop: a list of (index, path) in, one (index, outcome) out per file."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the main process's to handle
    # What the fork brought is never collected here, so no pass touches (and
    # copies) it; records hold no cycles, so the collector runs only now and then.
    gc.freeze()
    gc.disable()
    count = 0
    while True:
        while not connection.poll(PARENT_CHECK):
            if os.getppid() != parent:
                return  # the command was killed: nobody waits for answers
        try:
            task = connection.recv()
        except EOFError:
            return
        if task is None:
            return
        for index, path in task:
            connection.send((index, run(job, path)))
            count += 1
            if count % COLLECT_EVERY == 0:
                gc.collect(1)


def context():
    # Forking is the quickest start, and the module is already loaded.
    return multiprocessing.get_context("fork" if "fork" in multiprocessing.get_all_start_methods() else None)


class Worker:
    def __init__(self, ctx, job):
        # A forked worker flushes the standard streams it inherits when it
        # ends: nothing of the command's may be waiting in them.
        sys.stdout.flush()
        sys.stderr.flush()
        self.connection, child = ctx.Pipe()
        self.process = ctx.Process(target=serve, args=(child, job, os.getpid()), daemon=True)
        self.process.start()
        child.close()  # only the worker holds its end: its death is an end of file here
        self.assigned = collections.deque()  # indices sent and not answered, in order
        self.ended = False

    def give(self, indices, files):
        self.assigned.extend(indices)
        self.connection.send([(i, files[i]) for i in indices])

    def receive(self):
        """The answers waiting on the connection; sets `ended` at its end."""
        answers = []
        try:
            while self.connection.poll():
                answers.append(self.connection.recv())
        except (EOFError, OSError):  # OSError: the worker died in the middle of a message
            self.ended = True
        return answers

    def stop(self):
        try:
            self.connection.send(None)
        except OSError:
            pass


def chunk_size(remaining, workers):
    # Smaller as the queue empties, so the workers finish together.
    return max(1, min(16, remaining // (workers * 4)))


def dispatch_order(files):
    """The indices of `files` in the order they are handed out: the few much
    larger than the rest first (a large file last would leave one worker
    busy while the others wait), then all others in path order, so records
    can be written as they come."""
    sizes = []
    for path in files:
        try:
            sizes.append(os.stat(path).st_size)
        except OSError:
            sizes.append(0)
    large = 4 * sum(sizes) / max(1, len(sizes))
    first = sorted((i for i, size in enumerate(sizes) if size > large), key=lambda i: -sizes[i])
    first = first[:max(1, len(files) // 10)]
    chosen = set(first)
    return first + [i for i in range(len(files)) if i not in chosen]


def outcomes(job, files, workers):
    """The outcome of each file, in the order of `files`, from `workers`
    processes; each is yielded as soon as it and those before it are known."""
    ctx = context()
    queue = collections.deque(dispatch_order(files))  # indices not yet sent
    retries = collections.deque()  # indices lost once, each for a fresh worker
    lost = set()
    done = {}
    pool = []
    following = 0  # the next index to yield

    def feed(worker):
        while queue:
            chunk = chunk_size(len(queue), workers)
            if len(worker.assigned) >= chunk * CHUNKS_AHEAD:
                break
            worker.give([queue.popleft() for _ in range(min(chunk, len(queue)))], files)

    def bury(worker):
        """The worker has died: its answers are kept, its files requeued."""
        pool.remove(worker)
        worker.connection.close()
        worker.process.join()
        if not worker.assigned:
            return
        culprit = worker.assigned.popleft()  # the file it was on
        queue.extendleft(reversed(worker.assigned))
        if culprit in lost:
            done[culprit] = died(job, files[culprit])
        else:
            lost.add(culprit)
            retries.append(culprit)

    try:
        while following < len(files):
            while (retries or queue) and len(pool) < workers:
                fresh = Worker(ctx, job)
                pool.append(fresh)
                if retries:
                    fresh.give([retries.popleft()], files)
                feed(fresh)
            by_connection = {worker.connection: worker for worker in pool}
            for connection in wait(list(by_connection)):
                worker = by_connection[connection]
                for index, outcome in worker.receive():
                    worker.assigned.popleft()  # answers come in the order given
                    done[index] = outcome
                if worker.ended:
                    bury(worker)
                else:
                    feed(worker)
            while following in done:
                yield done.pop(following)
                following += 1
        for worker in pool:
            worker.stop()
        for worker in pool:
            worker.process.join(STOP_GRACE)
    finally:
        for worker in pool:
            if worker.process.is_alive():
                worker.process.terminate()
        for worker in pool:
            worker.process.join(0.5)
            if worker.process.is_alive():
                worker.process.kill()
                worker.process.join()
            worker.connection.close()
