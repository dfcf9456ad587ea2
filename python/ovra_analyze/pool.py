"""Worker processes for a tree. Each worker answers for the files handed to
it, one message per file, in the order given. A worker that dies (killed, out
of memory) loses the file it was on and the files queued behind it: the
queued ones go back to the queue, the one it was on is retried once in a
fresh worker, and a file that kills two workers gets the "worker died"
failure record. On an interrupt the workers are terminated at once.

Workers are forked and talk over two pipes each: tasks in, answers out, every
message a length and a pickle. The command's end of a worker's task pipe is
the only one, so a worker reads an end of file when the command goes away."""
import collections
import fcntl
import gc
import os
import pickle
import select
import signal
import struct
import sys
import time

from ovra_analyze import _native
from ovra_analyze.output import write_all
from ovra_analyze.work import COLLECT_EVERY, died, run, shared_reads

CHUNKS_AHEAD = 2  # chunks a worker holds, so it never waits for the next one
STOP_GRACE = 2.0  # seconds a finished worker has to exit before it is killed
PIPE_SIZE = 1 << 20  # answers are records of up to a few megabytes: fewer wake-ups
READ_SIZE = 1 << 16  # the buffer of sizes and pickles
MIN_READ = 1 << 12  # room a read always has in it
HEADER = struct.Struct("<QQ")  # the sizes of the pickle and of the text after it


def send(fd, message, text=b""):
    """Writes one message, a pickle and the bytes `text` as they are (a
    record's text is never copied into the pickle), to the pipe `fd`;
    OSError when its reader is gone."""
    data = pickle.dumps(message, pickle.HIGHEST_PROTOCOL)
    write_all(fd, [HEADER.pack(len(data), len(text)), data, text])


class Messages:
    """The messages arriving on the pipe `fd`. Sizes and pickles are read
    through a small buffer, kept from read to read; a message's text is read
    into a bytearray of its own, never copied from buffer to buffer."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = bytearray(READ_SIZE)
        self.start = 0  # what is unread is buffer[start:filled]
        self.filled = 0
        self.ended = False

    def fill(self):
        """Reads what the pipe holds (blocking until some data or its end
        comes); False at the end, which sets `ended`."""
        if self.start == self.filled:
            self.start = self.filled = 0
        elif len(self.buffer) - self.filled < MIN_READ:
            self.buffer[:self.filled - self.start] = self.buffer[self.start:self.filled]
            self.filled -= self.start
            self.start = 0
        try:
            count = os.readv(self.fd, [memoryview(self.buffer)[self.filled:]])
        except OSError:
            count = 0
        if not count:
            self.ended = True  # a message cut short is lost with its worker
            return False
        self.filled += count
        return True

    def receive(self):
        """The (message, text) pairs that have come: at least one, unless the
        pipe ends first (`ended`); a message begun is read to its end."""
        messages = []
        while True:
            unread = self.filled - self.start
            if unread >= HEADER.size:
                size, text_size = HEADER.unpack_from(self.buffer, self.start)
                if size > len(self.buffer) - HEADER.size:  # a pickle larger than the buffer
                    self.buffer.extend(bytes(size + HEADER.size - len(self.buffer)))
                if unread >= HEADER.size + size:
                    body = self.start + HEADER.size
                    with memoryview(self.buffer) as view:
                        message = pickle.loads(view[body:body + size])
                    self.start = body + size
                    text = self.text(text_size)
                    if text is None:
                        return messages
                    messages.append((message, text))
                    continue
            if messages or not self.fill():
                return messages

    def text(self, size):
        """The `size` bytes after a message's pickle: what the buffer holds of
        them, then the rest read from the pipe into place; None if it ends first."""
        text = bytearray(size)
        have = min(size, self.filled - self.start)
        text[:have] = memoryview(self.buffer)[self.start:self.start + have]
        self.start += have
        with memoryview(text) as view:
            while have < size:
                try:
                    count = os.readv(self.fd, [view[have:]])
                except OSError:
                    count = 0
                if not count:
                    self.ended = True
                    return None
                have += count
        return text


def serve(tasks, answers, job):
    """A worker's loop: a list of (index, path) in, one (index, outcome) out per file."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the command's to handle
    # What the fork brought is never collected here, so no pass touches (and
    # copies) it; records hold no cycles, so the collector runs only now and then.
    gc.freeze()
    gc.disable()
    with shared_reads(job):
        serve_tasks(tasks, answers, job)


def serve_tasks(tasks, answers, job):
    incoming = Messages(tasks)
    count = 0
    while True:
        for task, _ in incoming.receive():
            if task is None:
                return
            for index, path in task:
                outcome = run(job, path)
                text, outcome.text = outcome.text, b""
                send(answers, (index, outcome), text)
                count += 1
                if count % COLLECT_EVERY == 0:
                    gc.collect(1)
        if incoming.ended:
            return  # the command is gone: nobody waits for answers


def widen(fd):
    try:
        fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
    except (OSError, AttributeError):
        pass  # the default size works, with more wake-ups


class Worker:
    def __init__(self, job, others):
        """Forks a worker for `job`; `others` are the workers running, whose
        pipes the new one must not hold."""
        task_read, task_write = os.pipe()
        answer_read, answer_write = os.pipe()
        widen(answer_write)
        # A forked process writes out what the standard streams buffer when it
        # ends: nothing of the command's may be waiting in them.
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(task_write)
                os.close(answer_read)
                for other in others:
                    other.close()
                serve(task_read, answer_write, job)
                status = 0
            finally:
                os._exit(status)
        os.close(task_read)
        os.close(answer_write)
        self.pid = pid
        self.tasks = task_write
        self.answers = Messages(answer_read)
        self.assigned = collections.deque()  # indices sent and not answered, in order
        self.exited = False
        self.closed = False  # its descriptors: their numbers may be another file's after

    @property
    def ended(self):
        return self.answers.ended

    def give(self, indices, files):
        self.hand([(i, files[i]) for i in indices])

    def hand(self, tasks):
        """Hands the worker (index, path) tasks."""
        self.assigned.extend(index for index, _ in tasks)
        try:
            send(self.tasks, tasks)
        except OSError:
            pass  # the worker has died: its end of file on the answers tells

    def stop(self):
        if self.closed:
            return
        try:
            send(self.tasks, None)
        except OSError:
            pass

    def close(self):
        if self.closed:
            return
        self.closed = True
        for fd in (self.tasks, self.answers.fd):
            try:
                os.close(fd)
            except OSError:
                pass

    def reap(self, timeout=None):
        """Waits for the process to exit, at most `timeout` seconds (None: as
        long as it takes); whether it has. The end of file on its answers
        comes when the process has let go of everything: it is exiting."""
        if not self.exited and timeout is not None and not self.ended and not self.closed:
            poller = select.poll()
            poller.register(self.answers.fd, select.POLLIN)
            deadline = time.monotonic() + timeout
            while True:
                left = deadline - time.monotonic()
                if left <= 0 or not poller.poll(left * 1000):
                    return False
                try:
                    if not os.read(self.answers.fd, READ_SIZE):
                        break  # answers after a stop are of no use
                except OSError:
                    break
        if not self.exited:
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass
            self.exited = True
        return True

    def signal(self, number):
        if not self.exited:
            try:
                os.kill(self.pid, number)
            except ProcessLookupError:
                pass


def chunk_size(remaining, workers):
    # Smaller as the queue empties, so the workers finish together.
    return max(1, min(16, remaining // (workers * 4)))


def dispatch_order(files):
    """The indices of `files` in the order they are handed out: the few much
    larger than the rest first (a large file last would leave one worker
    busy while the others wait), then all others in path order, so records
    can be written as they come."""
    sizes = [stamp[0] if stamp is not None else 0 for stamp in _native.file_stamps(files)]
    large = 4 * sum(sizes) / max(1, len(sizes))
    first = sorted((i for i, size in enumerate(sizes) if size > large), key=lambda i: -sizes[i])
    first = first[:max(1, len(files) // 10)]
    chosen = set(first)
    return first + [i for i in range(len(files)) if i not in chosen]


def dismiss(workers):
    """Asks the workers to stop and gives them STOP_GRACE seconds to, then
    terminates those still running; nothing is asked of a worker closed already."""
    for worker in workers:
        worker.stop()
    for worker in workers:
        worker.reap(STOP_GRACE)
    terminate(workers)


def terminate(workers):
    """Ends the workers at once (those that exited are only reaped) and closes them."""
    for worker in workers:
        worker.signal(signal.SIGTERM)
    for worker in workers:
        if not worker.reap(0.5):
            worker.signal(signal.SIGKILL)
            worker.reap()
        worker.close()


def outcomes(job, files, workers):
    """The outcome of each file, in the order of `files`, from `workers`
    processes; each is yielded as soon as it and those before it are known."""
    queue = collections.deque()  # indices not yet sent
    retries = collections.deque()  # indices lost once, each for a fresh worker
    lost = set()
    done = {}
    pool = []
    poller = select.poll()
    by_fd = {}  # the workers by the descriptor of their answers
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
        poller.unregister(worker.answers.fd)
        del by_fd[worker.answers.fd]
        worker.close()
        worker.reap()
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
        queue.extend(dispatch_order(files))
        while following < len(files):
            while (retries or queue) and len(pool) < workers:
                fresh = Worker(job, pool)
                pool.append(fresh)
                by_fd[fresh.answers.fd] = fresh
                poller.register(fresh.answers.fd, select.POLLIN)
                if retries:
                    fresh.give([retries.popleft()], files)
                feed(fresh)
            for fd, _ in poller.poll():
                worker = by_fd[fd]
                for (_, outcome), text in worker.answers.receive():
                    outcome.text = text
                    done[worker.assigned.popleft()] = outcome  # answers come in the order given
                if worker.ended:
                    bury(worker)
                else:
                    feed(worker)
            while following in done:
                yield done.pop(following)
                following += 1
        dismiss(pool)
    finally:
        terminate(pool)  # at once on an interrupt
