"""The record cache: each file's record as the command writes it (compact
JSON, compressed) in an SQLite database, reused while the file is unchanged.

A row is found by a key made of the build identifier, the interpreter's
version, the options that change a record and the path as given. It is
reused when it names the path looked up and the file's size, modification
and status change times and inode are those stored, both times at least
RACY_NS older than the row (a file changed in the same instant as it was
analysed is not trusted by its times), or else when the BLAKE2b digest of the
file's bytes is the one stored. A row that fails any check is analysed afresh
and replaced. Any trouble with the database (corrupt, read-only, locked for
long, disk full) costs one warning line: a damaged database of ours is
rebuilt, otherwise the run goes on without it, and the output is the same
either way. A stored record whose bytes fail their checks is analysed again,
with one warning line too.

Only a database that carries our application id is opened (or an empty one,
which gets it): another application's file at the cache path, or a cache
directory or database that is a symbolic link, is left as it is and the run
goes on without the cache.

The build identifier is kept in the database under the stamps of the files
it digests, so a run reads it back rather than hashing the modules anew."""
import functools
import os
import stat
import sys
import time

from ovra_analyze import _native
from ovra_analyze.messages import PROG, warn

try:
    import _sqlite3 as sqlite3  # what sqlite3 is made of, without the datetime adapters it registers
except ImportError:
    import sqlite3

try:
    from _blake2 import blake2b  # what hashlib gives, without loading its OpenSSL binding
except ImportError:
    from hashlib import blake2b

DIRECTORY = ".ovra_cache"
DATABASE = "records.sqlite3"
ENVIRONMENT = "OVRA_CACHE_DIR"
SCHEMA = "3"  # 3: rows name their path and keep the status change time
APPLICATION_ID = 0x6F767261  # "ovra", in the database header: the mark of our files
SQLITE_MAGIC = b"SQLite format 3\0"
RACY_NS = 2_000_000_000
BUSY_MS = 10_000  # how long a write waits for another run's
BATCH = 256  # rows written per transaction
LOOKUP_CHUNK = 500  # keys asked for in one query
MAP_BYTES = 1 << 28
TAG = ("Signature: 8a477f597d28d172789f06886806bc55\n"
       "# This file is a cache directory tag created by ovra-analyze.\n"
       "# For information about cache directory tags, see https://bford.info/cachedir/\n")


def directory(option=None):
    """--cache-dir, else $OVRA_CACHE_DIR, else .ovra_cache here."""
    return option or os.environ.get(ENVIRONMENT) or DIRECTORY


KEY_SIZE = 16


def digest(data):
    return blake2b(data, digest_size=KEY_SIZE).digest()


def build_files():
    """The files of the code that makes and writes records: the extension
    modules and the command's own sources."""
    from importlib.util import find_spec  # the files, without initialising the modules

    package = os.path.dirname(os.path.abspath(__file__))
    paths = [find_spec("ovra_python").origin, find_spec("ovra_analyze._native").origin]
    return paths + sorted(os.path.join(package, name) for name in os.listdir(package) if name.endswith(".py"))


@functools.cache
def build_identifier():
    """A digest of the build files. The version text stays the same across
    changes; this does not."""
    h = blake2b(digest_size=16)
    for path in build_files():
        with open(path, "rb") as f:
            h.update(digest(f.read()))
    return h.hexdigest()


def known_build(connection):
    """The build identifier as stored in the database for the build files'
    stamps, when they are at least RACY_NS older than that row; otherwise
    computed, and stored while the files stay as they were."""
    paths = build_files()

    def stamps():
        return [stamp(os.stat(path)) for path in paths]

    before = stamps()
    name = "build " + digest(repr(list(zip(paths, before))).encode("utf-8", "surrogateescape")).hex()
    row = connection.execute("SELECT value FROM meta WHERE name = ?", (name,)).fetchone()
    if row is not None and isinstance(row[0], str):
        identifier, _, written = row[0].partition(" ")
        if written.isdigit() and max(changed(s) for s in before) <= int(written) - RACY_NS:
            return identifier
    identifier = build_identifier()
    if stamps() == before:
        connection.execute("INSERT OR REPLACE INTO meta (name, value) VALUES (?, ?)",
                           (name, f"{identifier} {time.time_ns()}"))
    return identifier


def interpreter():
    return sys.version


def options_of(job):
    """What of a job changes its records, as text for the rows' key: every
    field of it but `cached` (how the records are kept)."""
    return tuple(f"{name}={value!r}" for name, value in zip(job._fields, job) if name != "cached")


def stamp(info):
    """What the times rule compares: size, modification time (ns), inode,
    status change time (ns): a time put back by hand leaves the last changed."""
    return info.st_size, info.st_mtime_ns, info.st_ino, info.st_ctime_ns


def changed(stamped):
    """The later of a stamp's two times."""
    return max(stamped[1], stamped[3])


def read_stamped(path):
    """(stamp, digest) of a regular file as it is read now; None otherwise."""
    try:
        before = os.stat(path)
        if not stat.S_ISREG(before.st_mode):
            return None
        with open(path, "rb") as f:
            data = f.read()
        return stamp(before), digest(data)
    except OSError:
        return None


def unchanged(path, stamped):
    """Whether the file still has the stamp it had when read."""
    try:
        return stamp(os.stat(path)) == stamped
    except OSError:
        return False


class Cache:
    """One run's use of the database. Every method is safe to call after a
    failure: the cache is then off for the rest of the run."""

    def __init__(self, where, job):
        self.where = where
        self.path = os.path.join(where, DATABASE)
        self.connection = None
        self.pending = []
        self.hits = 0
        self.options = (interpreter(), *options_of(job))
        self.prefix = b""
        self.rebuilt = False
        self.damaged_rows = 0
        # By path, more of what a row depends on than the file (bytes), when a
        # record reads more than its file.
        self.depends = None
        try:
            self.connection = self.connect()
        except NotOurs as refused:
            warn(f"cache: {refused}; left as it is, going on without the cache")
        except (sqlite3.Error, OSError) as error:
            self.trouble(error)

    def connect(self):
        refuse_foreign(self.where, self.path)
        os.makedirs(self.where, exist_ok=True)
        # A database two runs create at once can answer "locked" at once,
        # without waiting (the switch to WAL): tried again until BUSY_MS.
        deadline = time.monotonic() + BUSY_MS / 1000
        while True:
            try:
                return self.opened()
            except sqlite3.OperationalError as error:
                if getattr(error, "sqlite_errorcode", 0) & 0xFF not in (5, 6) or time.monotonic() >= deadline:
                    raise  # 5, 6: SQLITE_BUSY, SQLITE_LOCKED
                time.sleep(0.02)

    def opened(self):
        connection = sqlite3.connect(self.path, timeout=BUSY_MS / 1000, isolation_level=None)
        try:
            claim(connection, self.path)
            prepare(self.where)  # only once the database is known to be ours
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=NORMAL")
            connection.execute(f"PRAGMA mmap_size={MAP_BYTES}")  # rows read in place: no read call per page
            create(connection)
            connection.execute("SELECT count(*) FROM records WHERE key = x''").fetchone()
            build = known_build(connection)
        except BaseException:
            connection.close()
            raise
        self.prefix = "\0".join((build, *self.options)).encode("utf-8", "surrogateescape")
        return connection

    def remove(self):
        for suffix in ("", "-wal", "-shm", "-journal"):
            try:
                os.remove(self.path + suffix)
            except FileNotFoundError:
                pass
            except OSError:
                pass

    def trouble(self, error):
        """A damaged database is rebuilt (once a run); any other trouble turns
        the cache off for the rest of the run. Either way, one warning line."""
        self.close_connection()
        self.pending = []
        if isinstance(error, sqlite3.DatabaseError) and damaged(error) and not self.rebuilt and marked(self.path):
            self.rebuilt = True
            self.remove()
            try:
                self.connection = self.connect()
                warn(f"cache: {self.path} was damaged ({error}); rebuilt it")
                return
            except (sqlite3.Error, OSError, NotOurs) as again:
                error = again
                self.close_connection()
        warn(f"cache: {self.path} cannot be used ({error}); going on without it")

    def close_connection(self):
        if self.connection is not None:
            try:
                self.connection.close()
            except sqlite3.Error:
                pass
        self.connection = None

    @property
    def active(self):
        return self.connection is not None

    def key(self, path):
        if self.depends is not None:
            return digest(self.prefix + os.fsencode(path) + b"\0" + self.depends.get(path, b""))
        return digest(self.prefix + os.fsencode(path))

    def rows_of(self, keys):
        """The stored rows of `keys` (those there are), by key."""
        rows = {}
        for start in range(0, len(keys), LOOKUP_CHUNK):
            chunk = keys[start:start + LOOKUP_CHUNK]
            rows.update((row[0], row[1:]) for row in self.connection.execute(
                f"SELECT {', '.join(COLUMNS)} FROM records"
                f" WHERE key IN ({','.join('?' * len(chunk))})", chunk))
        return rows

    def lookup(self, paths):
        """For each path, the stored (failed, tests, packed text) when the
        file is still as it was, else None."""
        if not self.active:
            return [None] * len(paths)
        keys = [self.key(path) for path in paths]
        stamps = _native.file_stamps(paths)
        try:
            rows = self.rows_of(keys)
        except sqlite3.Error as error:
            self.trouble(error)
            return [None] * len(paths)
        return [self.reusable(path, key, rows.get(key), now) for path, key, now in zip(paths, keys, stamps)]

    def reusable(self, path, key, row, now):
        """The stored (failed, tests, data) of `row` when `now`, the file's
        stamp (None: no regular file), says it is still as it was."""
        if row is None or now is None:
            return None
        if not sound(row, os.fsencode(path)):
            return None  # analysed afresh, and the row replaced
        named, size, mtime_ns, inode, ctime_ns, stored_digest, written_ns, failed, tests, data = row
        if now == (size, mtime_ns, inode, ctime_ns) and changed(now) <= written_ns - RACY_NS:
            self.hits += 1
            return bool(failed), tests, data
        if now[0] != size:
            return None
        stamped = read_stamped(path)
        if stamped is None or stamped[1] != stored_digest:
            return None
        # Same bytes under new times (a fresh checkout, a touch): keep the new times.
        self.pending.append((key, named, *stamped[0], stored_digest, time.time_ns(), failed, tests, data))
        self.hits += 1
        return bool(failed), tests, data

    def damaged_record(self):
        """A stored record failed its checks: it is analysed again (one warning a run)."""
        self.hits -= 1
        self.damaged_rows += 1
        if self.damaged_rows == 1:
            warn(f"cache: {self.path} holds damaged records; analysing their files again")

    def store(self, path, stamped, failed, tests, data):
        if not self.active or stamped is None:
            return
        self.pending.append((self.key(path), os.fsencode(path), *stamped[0], stamped[1], time.time_ns(), int(failed),
                             tests, data))
        if len(self.pending) >= BATCH:
            self.flush()

    def flush(self):
        if not self.active or not self.pending:
            return
        rows, self.pending = self.pending, []
        try:
            with self.connection:
                self.connection.execute("BEGIN IMMEDIATE")
                self.connection.executemany(
                    f"INSERT OR REPLACE INTO records ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})",
                    rows)
        except sqlite3.Error as error:
            self.trouble(error)

    def close(self):
        self.flush()
        self.close_connection()


class NotOurs(Exception):
    """The cache path holds what this command did not make: it is left alone."""


def header(path):
    """The first 100 bytes of a file (its SQLite header), read without
    following a link; None when there is no such file."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return b"-"  # no regular file: never ours
        return os.read(fd, 100)
    finally:
        os.close(fd)


def marked(path):
    """Whether the file at `path` is a database carrying our application id."""
    data = header(path)
    return (data is not None and data.startswith(SQLITE_MAGIC) and len(data) >= 72
            and int.from_bytes(data[68:72], "big") == APPLICATION_ID)


def refuse_foreign(where, path):
    """Raises NotOurs when the cache directory, or the database or one of its
    companion files, is a symbolic link (it is not followed for writing), or
    when the file at `path` is no database of ours: not a database, or one
    carrying another application's id. (An unmarked database is looked into
    by claim().)"""
    for link in (where.rstrip(os.sep) or where, *(path + suffix for suffix in ("", "-wal", "-shm", "-journal"))):
        if os.path.islink(link):
            raise NotOurs(f"{link} is a symbolic link")
    data = header(path)
    if not data:
        return  # none yet, or empty: ours to make
    if not data.startswith(SQLITE_MAGIC) or len(data) < 72:
        raise NotOurs(f"{path} is not a cache of {PROG}")
    if int.from_bytes(data[68:72], "big") not in (0, APPLICATION_ID):
        raise NotOurs(f"{path} is another application's database")


def claim(connection, path):
    """Checks that the database is ours before anything is written to it:
    it carries our application id, or is empty (it gets the id now), or is
    one of our caches from before the id (it gets it too). NotOurs otherwise."""
    if connection.execute("PRAGMA application_id").fetchone()[0] == APPLICATION_ID:
        return
    with connection:
        connection.execute("BEGIN IMMEDIATE")  # another run may be claiming it too
        found = connection.execute("PRAGMA application_id").fetchone()[0]
        if found == APPLICATION_ID:
            return
        tables = {row[0] for row in connection.execute("SELECT name FROM sqlite_master")}
        if found != 0 or (tables and not earlier_cache(connection, tables)):
            raise NotOurs(f"{path} is not a cache of {PROG}")
        connection.execute(f"PRAGMA application_id={APPLICATION_ID}")


def earlier_cache(connection, tables):
    """Whether an unmarked database holds our meta table as earlier versions wrote it."""
    if "meta" not in tables:
        return False
    try:
        names = [row[0] for row in connection.execute("SELECT name FROM meta")]
    except sqlite3.Error:
        return False
    return "schema" in names and any(isinstance(name, str) and name.startswith("build ") for name in names)


def sound(row, path):
    """Whether a records row has the types it is written with and names `path`."""
    named, size, mtime_ns, inode, ctime_ns, stored_digest, written_ns, failed, tests, data = row
    return (named == path
            and all(type(value) is int for value in (size, mtime_ns, inode, ctime_ns, written_ns, failed, tests))
            and type(stored_digest) is bytes and len(stored_digest) == KEY_SIZE and type(data) is bytes)


def damaged(error):
    """Whether SQLite found the file is no database, or a broken one."""
    code = getattr(error, "sqlite_errorcode", None)
    if code is not None:
        return code & 0xFF in (sqlite3.SQLITE_CORRUPT, sqlite3.SQLITE_NOTADB)
    text = str(error).lower()
    return "malformed" in text or "not a database" in text


def prepare(where):
    """The cache directory with its tag and a .gitignore that keeps it out of
    git; a name there already (a link too) is left as it is."""
    os.makedirs(where, exist_ok=True)
    for name, text in (("CACHEDIR.TAG", TAG), (".gitignore", "*\n")):
        try:
            fd = os.open(os.path.join(where, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        except FileExistsError:
            continue
        with open(fd, "w", encoding="utf-8") as f:
            f.write(text)


COLUMNS = ("key", "path", "size", "mtime_ns", "inode", "ctime_ns", "digest", "written_ns", "failed", "tests", "data")


def create(connection):
    """The tables, made afresh when they are not those of this schema."""
    connection.execute("CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)")
    row = connection.execute("SELECT value FROM meta WHERE name = 'schema'").fetchone()
    columns = tuple(r[1] for r in connection.execute("PRAGMA table_info(records)"))
    if row is not None and row[0] == SCHEMA and columns == COLUMNS:
        return
    with connection:
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("DROP TABLE IF EXISTS records")
        # A rowid table and its index of keys: a table keyed by the key itself
        # keeps whole rows in its inner pages, and a lookup reads twice as many.
        connection.execute(
            "CREATE TABLE records (key BLOB NOT NULL UNIQUE, path BLOB NOT NULL, size INTEGER NOT NULL,"
            " mtime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, digest BLOB NOT NULL,"
            " written_ns INTEGER NOT NULL, failed INTEGER NOT NULL, tests INTEGER NOT NULL, data BLOB NOT NULL)")
        connection.execute("INSERT OR REPLACE INTO meta (name, value) VALUES ('schema', ?)", (SCHEMA,))


def not_a_cache(where, path):
    """Why `where` is no cache of ours (None when it is one): it is no
    directory, or its database is another's, or it holds neither a database
    nor our tag."""
    if not os.path.isdir(where):
        return "no such directory" if not os.path.lexists(where) else "not a directory"
    try:
        refuse_foreign(where, path)
    except NotOurs as refused:
        return str(refused)
    if header(path):
        try:
            connection = sqlite3.connect(f"file:{quote(path)}?mode=ro", uri=True, timeout=BUSY_MS / 1000)
            try:
                if connection.execute("PRAGMA application_id").fetchone()[0] != APPLICATION_ID and not earlier_cache(
                        connection, {row[0] for row in connection.execute("SELECT name FROM sqlite_master")}):
                    return f"{path} is not a cache of {PROG}"
            finally:
                connection.close()
        except sqlite3.Error as error:
            return f"{path} cannot be read ({error})"
        return None
    try:
        with open(os.path.join(where, "CACHEDIR.TAG"), encoding="utf-8") as f:
            tagged = f.read(len(TAG)) == TAG
    except (OSError, UnicodeDecodeError):
        tagged = False
    return None if tagged else f"it holds no {DATABASE} and no tag of {PROG}"


def quote(path):
    from urllib.parse import quote as escaped

    return escaped(os.path.abspath(path))


def command(prog, argv):
    """`cache info` and `cache clear`: each refuses, with exit status 1, a
    path that is no cache of ours."""
    from ovra_analyze.arguments import Parser

    p = Parser(prog=prog, description="Show or remove the record cache.")
    p.add_argument("action", choices=("info", "clear"))
    p.add_argument("--cache-dir", metavar="DIR", help=f"the cache directory (default: ${ENVIRONMENT}, else {DIRECTORY})")
    args = p.parse_args(argv)
    where = directory(args.cache_dir)
    path = os.path.join(where, DATABASE)
    reason = not_a_cache(where, path) if os.path.lexists(where) else None
    if reason is not None:
        warn(f"cache: {where} is not a cache: {reason}; left as it is")
        return 1
    if args.action == "clear":
        existed = os.path.exists(path)
        for suffix in ("", "-wal", "-shm", "-journal"):
            try:
                os.remove(path + suffix)
            except FileNotFoundError:
                pass
            except OSError as error:
                warn(f"cache: cannot remove {path + suffix}: {error.strerror or error}")
                return 1
        print(f"{'removed' if existed else 'no cache at'} {path}")
        return 0
    if not os.path.exists(path):
        print(f"cache: {path}\nrecords: 0")
        return 0
    try:
        connection = sqlite3.connect(f"file:{quote(path)}?mode=ro", uri=True, timeout=BUSY_MS / 1000)
        try:
            records, size = connection.execute("SELECT count(*), coalesce(sum(length(data)), 0) FROM records").fetchone()
        finally:
            connection.close()
    except sqlite3.Error as error:
        warn(f"cache: {path} cannot be read ({error})")
        return 1
    on_disk = sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))
    print(f"cache: {path}\nrecords: {records}\nrecord data: {size} bytes (compressed)\non disk: {on_disk} bytes")
    return 0
