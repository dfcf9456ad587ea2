"""The record cache of the ovra-analyze command: the output is the same bytes
with and without it, whatever happens to the database."""
import io
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import zlib

import pytest

from ovra_analyze import _native, cache as record_cache
from ovra_analyze.output import Records, indented
from test_cli import GOOD, lines, project  # noqa: F401 - project is a fixture

import ovra_python


def run(*args, cwd=None, env=None, prefix=(), preexec_fn=None):
    """Runs the command; stdout and stderr as text."""
    environment = dict(os.environ, PYTHONHASHSEED="0", **(env or {}))
    environment.pop("OVRA_CACHE_DIR", None)
    return subprocess.run([*prefix, sys.executable, "-m", "ovra_analyze", *args], capture_output=True, text=True,
                          cwd=cwd, env=environment, preexec_fn=preexec_fn)


def without_cache_count(text):
    return re.sub(r"  From the cache: \d+", "", text)


def snapshot(root):
    """Every file of a tree with its bytes and times."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = (f.read(), os.stat(path).st_mtime_ns)
    return found


@pytest.fixture
def cache(tmp_path):
    return tmp_path / "cache"


@pytest.mark.parametrize("mode", [[], ["--json"], ["--no-source"], ["--summary"], ["--count-tests"],
                                  ["--method", "m"], ["--methods"]])
@pytest.mark.parametrize("jobs", ["1", "2"])
def test_the_output_is_the_same_with_and_without_the_cache_cold_and_warm(project, cache, mode, jobs):
    before = snapshot(project)
    reference = run("--no-cache", "--jobs", jobs, *mode, str(project))
    cold = run("--cache-dir", str(cache), "--jobs", jobs, *mode, str(project))
    warm = run("--cache-dir", str(cache), "--jobs", jobs, *mode, str(project))
    assert "(0 from the cache)" in cold.stderr
    # gone.py, a broken link, is never kept; the other four are.
    assert "(4 from the cache)" in warm.stderr
    for result in (cold, warm):
        assert without_cache_count(result.stdout) == reference.stdout
        assert result.returncode == reference.returncode
    if mode == ["--summary"]:
        assert "  From the cache: 4\n" in warm.stdout
    assert snapshot(project) == before  # the cache is the only thing written
    assert sorted(os.listdir(cache)) == [".gitignore", "CACHEDIR.TAG", "records.sqlite3"]
    assert (cache / ".gitignore").read_text() == "*\n"
    assert (cache / "CACHEDIR.TAG").read_text().startswith("Signature: 8a477f597d28d172789f06886806bc55")


def test_the_default_cache_is_in_the_working_directory_and_the_walk_never_enters_it(project):
    (project / "records").mkdir()
    (project / "records" / "stray.py").write_text("x = 1\n")
    run(".", cwd=project)
    assert (project / ".ovra_cache" / "records.sqlite3").exists()
    # The path as given is part of the key: "." again finds the rows.
    assert "(5 from the cache)" in run(".", cwd=project).stderr
    assert "(0 from the cache)" in run(str(project), cwd=project).stderr
    # A cache directory inside the tree, hidden or not, is never analysed.
    result = run("--cache-dir", "records", ".", cwd=project)
    assert lines(result.stdout) == [r for r in lines(run("--no-cache", ".", cwd=project).stdout)
                                    if not r["path"].startswith("./records/")]


@pytest.mark.parametrize("change", ["grown", "same size and times"])
def test_a_changed_file_alone_is_analysed_again(project, cache, change):
    path = project / "a.py"
    # A time ahead of the row's: the times alone are not trusted (racy).
    future = time.time_ns() + 10 * 10**9
    os.utime(path, ns=(future, future))
    run("--cache-dir", str(cache), str(project))
    text = path.read_text()
    if change == "grown":
        path.write_text(text + "\n\ndef added():\n    return 1\n")
    else:
        path.write_text(text.replace("return 1", "return 7"))
        os.utime(path, ns=(future, future))
    result = run("--cache-dir", str(cache), str(project))
    assert "(3 from the cache)" in result.stderr
    assert result.stdout == run("--no-cache", str(project)).stdout
    record = {r["path"]: r["record"] for r in lines(result.stdout)}[str(path)]
    assert record["metadata"]["original_code"] == path.read_text()
    assert "(4 from the cache)" in run("--cache-dir", str(cache), str(project)).stderr


def test_files_added_and_removed_since_the_last_run(project, cache):
    run("--cache-dir", str(cache), str(project))
    (project / "a.py").unlink()
    (project / "new.py").write_text("def fresh():\n    return 2\n")
    result = run("--cache-dir", str(cache), str(project))
    assert result.stdout == run("--no-cache", str(project)).stdout
    assert "(3 from the cache)" in result.stderr
    assert "(4 from the cache)" in run("--cache-dir", str(cache), str(project)).stderr


def test_a_file_with_new_times_and_the_same_bytes_comes_from_the_cache(project, cache):
    run("--cache-dir", str(cache), str(project))
    os.utime(project / "a.py", ns=(10**18, 10**18))
    result = run("--cache-dir", str(cache), str(project))
    assert "(4 from the cache)" in result.stderr
    assert result.stdout == run("--no-cache", str(project)).stdout


@pytest.mark.parametrize("first,second", [
    ([], ["--no-source"]),
    (["--no-source"], []),
    (["--method", "m"], ["--method", "test_a"]),
    (["--count-tests"], ["--methods"]),
    ([], ["--summary"]),
])
def test_options_that_change_a_record_have_rows_of_their_own(project, cache, first, second):
    run("--cache-dir", str(cache), *first, str(project))
    result = run("--cache-dir", str(cache), *second, str(project))
    assert "(0 from the cache)" in result.stderr
    assert without_cache_count(result.stdout) == run("--no-cache", *second, str(project)).stdout


def test_every_option_of_a_job_but_how_records_are_kept_has_rows_of_its_own():
    from collections import namedtuple

    from ovra_analyze.work import Job

    base = Job("method", "m", False, False, cached=True)
    assert record_cache.options_of(base._replace(cached=False)) == record_cache.options_of(base)
    changed = [base._replace(**{name: other}) for name, other in
               (("mode", "analyze"), ("method", "n"), ("no_source", True), ("qualified", True))]
    assert len({record_cache.options_of(job) for job in [base, *changed]}) == 5
    assert set(Job._fields) == {"mode", "method", "no_source", "qualified", "cached"}  # each field tried above
    # An option added to the job changes the key with no edit of the cache.
    Wider = namedtuple("Wider", [*Job._fields, "added"])
    assert record_cache.options_of(Wider(*base, added=1)) != record_cache.options_of(Wider(*base, added=2))


def test_two_runs_at_once_on_the_same_cache(make_tree, tmp_path, cache):
    root = make_tree({f"m{i:03d}.py": GOOD.replace("test_a", f"test_{i}") for i in range(60)}, tmp_path / "tree")
    reference = run("--no-cache", str(root)).stdout
    command = [sys.executable, "-m", "ovra_analyze", "--cache-dir", str(cache), "--jobs", "2", str(root)]
    processes = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
    results = [p.communicate(timeout=300) for p in processes]
    for stdout, stderr in results:
        assert stdout.decode() == reference
        assert b"cache:" not in stderr, stderr
    assert "(60 from the cache)" in run("--cache-dir", str(cache), str(root)).stderr


# Loaded into the command: the second write of the cache dies in the middle of
# its transaction (SIGKILL: no clean-up runs), one row a transaction.
KILLED_WRITER = """\
import os, signal
from ovra_analyze import cache

cache.BATCH = 1
calls = []
original = cache.Cache.flush


def flush(self):
    calls.append(1)
    if len(calls) == 2 and self.active:
        self.connection.execute("BEGIN IMMEDIATE")
        self.connection.executemany(
            "INSERT OR REPLACE INTO records VALUES (" + ", ".join("?" * len(self.pending[0])) + ")",
            [(row[0], *row[1:]) for row in self.pending])
        os.kill(os.getpid(), signal.SIGKILL)
    original(self)


cache.Cache.flush = flush
"""


def test_a_writer_killed_in_the_middle_of_a_write(project, cache, tmp_path):
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(KILLED_WRITER)
    killed = run("--cache-dir", str(cache), "--jobs", "1", str(project), env={"PYTHONPATH": str(hooks)})
    assert killed.returncode == -signal.SIGKILL
    reference = run("--no-cache", str(project))
    after = run("--cache-dir", str(cache), str(project))
    assert after.stdout == reference.stdout
    assert "cache:" not in after.stderr
    assert "(4 from the cache)" in run("--cache-dir", str(cache), str(project)).stderr


def truncated(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def garbage(path):
    path.write_bytes(b"this is not a database\n" * 400)


def other_schema(path):
    with sqlite3.connect(path) as connection:
        connection.execute("DROP TABLE records")
        connection.execute("CREATE TABLE records (key TEXT)")


@pytest.mark.parametrize("damage", [truncated, other_schema])
def test_a_damaged_database_is_rebuilt_with_one_warning(make_tree, tmp_path, cache, damage):
    root = make_tree({f"m{i:03d}.py": GOOD for i in range(40)}, tmp_path / "tree")
    run("--cache-dir", str(cache), str(root))
    damage(cache / "records.sqlite3")
    reference = run("--no-cache", str(root))
    result = run("--cache-dir", str(cache), str(root))
    assert result.stdout == reference.stdout
    assert result.returncode == reference.returncode == 0
    warnings = [line for line in result.stderr.splitlines() if line.startswith("ovra-analyze: cache:")]
    assert len(warnings) <= 1
    assert all("rebuilt" in line for line in warnings)
    assert "(40 from the cache)" in run("--cache-dir", str(cache), str(root)).stderr


def flip_a_byte(data):
    return data[:40] + bytes([data[40] ^ 0x20]) + data[41:]


@pytest.mark.parametrize("damage", [
    flip_a_byte,
    lambda data: data[:len(data) // 2],
    lambda data: b"",
    lambda data: zlib.compress(_native.unpack(data)),
])
def test_a_damaged_record_is_analysed_again_with_one_warning(make_tree, tmp_path, cache, damage):
    """SQLite's own checks pass: the row itself holds other bytes."""
    root = make_tree({f"m{i:03d}.py": GOOD.replace("test_a", f"test_{i}") for i in range(6)}, tmp_path / "tree")
    run("--cache-dir", str(cache), str(root))
    with sqlite3.connect(cache / "records.sqlite3") as connection:
        rows = connection.execute("SELECT key, data FROM records").fetchall()
        assert len(rows) == 6
        for key, data in rows[1:4]:
            connection.execute("UPDATE records SET data = ? WHERE key = ?", (damage(data), key))
    result = run("--cache-dir", str(cache), str(root))
    assert result.stdout == run("--no-cache", str(root)).stdout
    assert "(3 from the cache)" in result.stderr
    warnings = [line for line in result.stderr.splitlines() if "cache:" in line]
    assert len(warnings) == 1 and "damaged records" in warnings[0], result.stderr
    again = run("--cache-dir", str(cache), str(root))  # the rows were written afresh
    assert "(6 from the cache)" in again.stderr and "cache:" not in again.stderr


def without_overriding_permissions():
    """A prefix that runs the command as root without its power to write anywhere."""
    if os.geteuid() != 0:
        return ()
    if shutil.which("setpriv") is None:
        pytest.skip("root ignores permissions and setpriv is missing")
    return ("setpriv", "--bounding-set", "-dac_override,-dac_read_search")


@pytest.mark.parametrize("filled", [False, True])
def test_a_read_only_cache_directory_is_bypassed_with_one_warning(project, cache, filled):
    if filled:
        run("--cache-dir", str(cache), str(project))
    cache.mkdir(exist_ok=True)
    for path in cache.iterdir():
        path.chmod(0o444)
    cache.chmod(0o555)
    try:
        result = run("--cache-dir", str(cache), str(project), prefix=without_overriding_permissions())
    finally:
        cache.chmod(0o755)
    assert result.stdout == run("--no-cache", str(project)).stdout
    warnings = [line for line in result.stderr.splitlines() if "cache:" in line]
    assert len(warnings) == 1 and "going on without it" in warnings[0], result.stderr


def test_a_full_disk_is_bypassed_with_one_warning(make_tree, tmp_path, cache):
    root = make_tree({f"m{i:03d}.py": GOOD.replace("test_a", f"test_{i}") for i in range(60)}, tmp_path / "tree")

    def small_disk():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

    result = run("--cache-dir", str(cache), "--jobs", "2", str(root), preexec_fn=small_disk)
    assert result.stdout == run("--no-cache", str(root)).stdout
    warnings = [line for line in result.stderr.splitlines() if "cache:" in line]
    assert len(warnings) == 1 and "going on without it" in warnings[0], result.stderr


def test_cache_info_and_clear(project, cache, tmp_path):
    run("--cache-dir", str(cache), str(project))
    info = run("cache", "info", "--cache-dir", str(cache))
    assert info.returncode == 0
    assert f"cache: {cache}/records.sqlite3\nrecords: 4\n" in info.stdout
    clear = run("cache", "clear", "--cache-dir", str(cache))
    assert (clear.returncode, clear.stdout) == (0, f"removed {cache}/records.sqlite3\n")
    assert "records: 0" in run("cache", "info", "--cache-dir", str(cache)).stdout
    assert "(0 from the cache)" in run("--cache-dir", str(cache), str(project)).stderr
    assert run("cache", "frobnicate").returncode == 2


@pytest.mark.parametrize("what,says", [
    ("a file", "not a directory"),
    ("a directory of sources", "holds no records.sqlite3"),
    ("another application's database", "is not a cache of ovra-analyze"),
])
@pytest.mark.parametrize("action", ["info", "clear"])
def test_cache_info_and_clear_on_a_path_that_is_no_cache_say_so(project, tmp_path, what, says, action):
    if what == "a file":
        target = project / "a.py"
    elif what == "a directory of sources":
        target = project
    else:
        target = foreign(tmp_path / "theirs", another_applications)
    before = snapshot(target) if target.is_dir() else target.read_bytes()
    result = run("cache", action, "--cache-dir", str(target))
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith(f"ovra-analyze: cache: {target} is not a cache: ") and says in result.stderr
    assert (snapshot(target) if target.is_dir() else target.read_bytes()) == before


def test_a_directory_named_cache_is_analysed(make_tree, tmp_path):
    make_tree({"cache/a.py": "x = 1\n"}, tmp_path / "here")
    result = run("--no-cache", "./cache", cwd=tmp_path / "here")
    assert [r["path"] for r in lines(result.stdout)] == ["./cache/a.py"]


def nested(depth):
    value = {"k": [1, {}]}
    for _ in range(depth):
        value = {"v": [value, []]}
    return value


@pytest.mark.parametrize("value", [
    {}, [], "text", 1, [{}, [], {"": []}],
    {"a": "b,c:d{e}[f]", "q": 'say "hi" \\ {x}', "n": None, "t": True, "f": 1.5, "e": "é\n"},
    nested(30),
    {"set": {"x", "y"}, "bytes": b"\x00{}", "tuple": (1, [2, {}])},
])
def test_indentation_is_applied_to_compact_text_as_the_writer_applies_it(value):
    compact = _native.to_ordered_json(value, -1, sort_sets=True).encode()
    for indent in (2, 4):
        assert indented(compact, indent) == _native.to_ordered_json(value, indent, sort_sets=True).encode()


def test_indentation_of_a_whole_record(project):
    record = ovra_python.analyze_python_file(str(project / "a.py"))
    compact = _native.to_ordered_json(record, -1, sort_sets=True).encode()
    assert indented(compact, 2) == _native.to_ordered_json(record, 2, sort_sets=True).encode()


@pytest.mark.parametrize("data", [b"", b"{}", "é\n".encode() * 50_000, bytes(range(256)) * 1000, os.urandom(70_000)])
def test_packed_records_unpack_to_their_bytes(data):
    packed = _native.pack(data)
    assert _native.unpack(packed) == data
    assert _native.unpack(memoryview(packed)) == data


DAMAGES = [
    flip_a_byte,
    lambda data: data[:-1],
    lambda data: data[:7],
    lambda data: data + b"\0",
    lambda data: b"",
    lambda data: zlib.compress(b"{}" * 5000),
    # A header that claims far more bytes than such a frame can hold.
    lambda data: data[:6] + (2**40).to_bytes(8, "little") + data[14:],
]


@pytest.mark.parametrize("damage", DAMAGES)
def test_damaged_packed_records_are_refused(damage):
    packed = _native.pack(b'{"a": [1, 2, 3]}' * 5000)
    with pytest.raises(ValueError, match="not a packed record"):
        _native.unpack(damage(packed))


def another_applications(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE records (id INTEGER PRIMARY KEY, title TEXT)")
        connection.execute("INSERT INTO records (title) VALUES ('keep me')")
    connection.close()


def another_applications_with_its_id(path):
    another_applications(path)
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA application_id = 1234")
    connection.close()


def foreign(cache_dir, make):
    """A cache directory holding another application's records.sqlite3, made by `make`."""
    cache_dir.mkdir(parents=True, exist_ok=True)
    make(cache_dir / "records.sqlite3")
    return cache_dir


@pytest.mark.parametrize("make", [another_applications, another_applications_with_its_id, garbage])
@pytest.mark.parametrize("how", ["--cache-dir", "environment", "link"])
def test_another_applications_database_at_the_cache_path_is_left_as_it_is(project, tmp_path, cache, make, how):
    theirs = foreign(tmp_path / "theirs", make)
    before = snapshot(theirs)
    if how == "--cache-dir":
        result = run("--cache-dir", str(theirs), str(project))
    elif how == "environment":
        result = run(str(project), prefix=("env", f"OVRA_CACHE_DIR={theirs}"))
    else:
        cache.mkdir()
        (cache / "records.sqlite3").symlink_to(theirs / "records.sqlite3")
        result = run("--cache-dir", str(cache), str(project))
    assert result.stdout == run("--no-cache", str(project)).stdout
    warnings = [line for line in result.stderr.splitlines() if "cache:" in line]
    assert len(warnings) == 1 and "going on without the cache" in warnings[0], result.stderr
    assert snapshot(theirs) == before
    for action in ("info", "clear"):
        refused = run("cache", action, "--cache-dir", str(theirs))
        assert refused.returncode == 1 and "is not a cache" in refused.stderr, refused.stderr
    assert snapshot(theirs) == before


def test_a_cache_directory_that_is_a_link_is_not_written_through(project, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (project.parent / "work").mkdir()
    (project.parent / "work" / ".ovra_cache").symlink_to(elsewhere)
    result = run(str(project), cwd=project.parent / "work")
    assert result.stdout == run("--no-cache", str(project)).stdout
    warnings = [line for line in result.stderr.splitlines() if "cache:" in line]
    assert len(warnings) == 1 and "symbolic link" in warnings[0], result.stderr
    assert os.listdir(elsewhere) == []


def test_a_cache_of_ours_without_the_mark_is_still_used(project, cache):
    # Made before the database carried its application id.
    run("--cache-dir", str(cache), str(project))
    with sqlite3.connect(cache / "records.sqlite3") as connection:
        connection.execute("PRAGMA application_id = 0")
    connection.close()
    result = run("--cache-dir", str(cache), str(project))
    assert "cache:" not in result.stderr and "(4 from the cache)" in result.stderr, result.stderr


@pytest.mark.parametrize("column,value", [
    ("data", "some text"), ("data", None), ("written_ns", "soon"), ("size", 1.5), ("digest", "abc"),
    ("digest", b"short"), ("tests", b"\x01"), ("path", "text, not bytes"), ("ctime_ns", None),
])
def test_a_row_of_the_wrong_type_is_analysed_afresh_and_replaced(project, cache, column, value):
    run("--cache-dir", str(cache), str(project))
    connection = sqlite3.connect(cache / "records.sqlite3")
    with connection:
        # The table as it was made, its types loose: what another writer may have left.
        connection.execute("PRAGMA writable_schema = OFF")
        columns = [row[1] for row in connection.execute("PRAGMA table_info(records)")]
        connection.execute("ALTER TABLE records RENAME TO strict_records")
        connection.execute(f"CREATE TABLE records ({', '.join(columns)}, UNIQUE (key))")
        connection.execute("INSERT INTO records SELECT * FROM strict_records")
        connection.execute("DROP TABLE strict_records")
        connection.execute(f"UPDATE records SET {column} = ?", (value,))
    connection.close()
    reference = run("--no-cache", str(project))
    for mode in ([], ["--summary"]):
        result = run("--cache-dir", str(cache), *mode, str(project))
        assert "Traceback" not in result.stderr, result.stderr
        assert without_cache_count(result.stdout) == run("--no-cache", *mode, str(project)).stdout
    assert result.returncode == reference.returncode
    assert "(4 from the cache)" in run("--cache-dir", str(cache), str(project)).stderr


def test_a_row_swapped_under_another_path_is_not_served(make_tree, tmp_path, cache):
    # Files of the same bytes (empty __init__.py files): b's row under a's key passes the digest rule.
    root = make_tree({"a/__init__.py": "", "b/__init__.py": "", "c.py": "x = 1\n"}, tmp_path / "tree")
    run("--cache-dir", str(cache), str(root))
    connection = sqlite3.connect(cache / "records.sqlite3")
    with connection:
        named = {json.loads(_native.unpack(data))["metadata"]["file_path"]: key
                 for key, data in connection.execute("SELECT key, data FROM records")}
        key_a, key_b = named[str(root / "a" / "__init__.py")], named[str(root / "b" / "__init__.py")]
        columns = [row[1] for row in connection.execute("PRAGMA table_info(records)")][1:]
        connection.execute("DELETE FROM records WHERE key = ?", (key_a,))
        connection.execute(f"INSERT INTO records (key, {', '.join(columns)}) SELECT ?, {', '.join(columns)}"
                           " FROM records WHERE key = ?", (key_a, key_b))
    connection.close()
    result = run("--cache-dir", str(cache), str(root))
    assert result.stdout == run("--no-cache", str(root)).stdout
    assert "(2 from the cache)" in result.stderr
    assert "(3 from the cache)" in run("--cache-dir", str(cache), str(root)).stderr


def test_a_same_size_edit_with_its_modification_time_put_back_is_seen(project, cache):
    path = project / "a.py"
    past = time.time_ns() - 100 * 10**9
    os.utime(path, ns=(past, past))
    run("--cache-dir", str(cache), str(project))
    assert "(4 from the cache)" in run("--cache-dir", str(cache), str(project)).stderr
    text = path.read_text()
    path.write_text(text.replace("return 1", "return 7"))
    os.utime(path, ns=(past, past))
    result = run("--cache-dir", str(cache), str(project))
    assert result.stdout == run("--no-cache", str(project)).stdout
    assert "(3 from the cache)" in result.stderr


def test_file_stamps_are_what_os_stat_gives(tmp_path):
    regular = tmp_path / "a.py"
    regular.write_text("x = 1\n")
    (tmp_path / "link.py").symlink_to(regular)
    (tmp_path / "dangling.py").symlink_to(tmp_path / "gone")
    os.mkfifo(tmp_path / "pipe.py")
    (tmp_path / "package").mkdir()
    times = {"future.py": 13_560_000_000 * 10**9 + 7, "past.py": -(10**18) - 3}  # past 64 bits of ns; before 1970
    for name, ns in times.items():
        (tmp_path / name).write_text("")
        os.utime(tmp_path / name, ns=(ns, ns))
    paths = [str(tmp_path / name) for name in
             ("a.py", "link.py", "dangling.py", "pipe.py", "package", "missing.py", *times)]
    paths.append(os.fsencode(paths[0]))

    def expected(path):
        try:
            info = os.stat(path)
        except OSError:
            return None
        return (info.st_size, info.st_mtime_ns, info.st_ino, info.st_ctime_ns) if stat.S_ISREG(info.st_mode) else None

    assert _native.file_stamps(paths) == [expected(path) for path in paths]
    assert _native.file_stamps(paths)[0] is not None


def test_the_build_identifier_is_read_back_while_its_files_keep_their_stamps(tmp_path, monkeypatch):
    files = [tmp_path / "module.so", tmp_path / "code.py"]
    for path in files:
        path.write_bytes(b"build one")
    old = time.time_ns() - 10 * 10**9
    for path in files:
        os.utime(path, ns=(old, old))
    # Putting a time back changes the status change time: both must be older than the row.
    monkeypatch.setattr(record_cache, "RACY_NS", 200_000_000)
    time.sleep(0.25)
    monkeypatch.setattr(record_cache, "build_files", lambda: [str(path) for path in files])
    computed = []

    def build_identifier():
        computed.append(1)
        return f"id{len(computed)}"

    monkeypatch.setattr(record_cache, "build_identifier", build_identifier)
    connection = sqlite3.connect(tmp_path / "db.sqlite3", isolation_level=None)
    record_cache.create(connection)
    assert record_cache.known_build(connection) == "id1"
    assert record_cache.known_build(connection) == "id1"
    assert len(computed) == 1
    files[1].write_bytes(b"build two!")  # new size and time
    assert record_cache.known_build(connection) == "id2"
    # Times too close to the row's are not trusted: computed each run.
    assert record_cache.known_build(connection) == "id3"
    os.utime(files[1], ns=(old, old))
    time.sleep(0.25)
    assert record_cache.known_build(connection) == "id4"
    assert record_cache.known_build(connection) == "id4"


@pytest.mark.parametrize("warm", [False, True])
def test_a_reader_that_goes_away_stops_the_run_quietly(make_tree, tmp_path, cache, warm):
    root = make_tree({f"m{i:03d}.py": GOOD * 40 for i in range(40)}, tmp_path / "tree")
    if warm:
        run("--cache-dir", str(cache), str(root))
    command = [sys.executable, "-m", "ovra_analyze", "--cache-dir", str(cache), str(root)]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline()
    process.stdout.close()  # like `| head -1`
    stderr = process.stderr.read()
    assert process.wait(timeout=120) == 1
    assert json.loads(first)["path"] == str(root / "m000.py")
    assert b"Traceback" not in stderr and b"cache:" not in stderr, stderr


@pytest.mark.parametrize("layout,indent,count", [
    ("single", -1, 1), ("single", 2, 1),
    *[(layout, indent, count) for layout, indent in (("jsonl", -1), ("json", -1), ("json", 2)) for count in (0, 1, 3)],
])
def test_records_are_the_same_bytes_on_a_descriptor_and_on_a_stream_without_one(tmp_path, monkeypatch, layout,
                                                                                indent, count):
    items = [(f"dir/f{i}.py", _native.to_ordered_json({"n": i, "l": [1, {}], "s": "é"}, -1, as_bytes=True))
             for i in range(count)]

    def written(stream):
        monkeypatch.setattr(sys, "stdout", stream)
        records = Records(layout, indent)
        for path, text in items:
            records.write(path, text)
        records.close()

    memory = io.TextIOWrapper(io.BytesIO())
    written(memory)
    with open(tmp_path / "out", "w") as f:
        written(f)
    assert (tmp_path / "out").read_bytes() == memory.buffer.getvalue()
    if layout == "json":
        expected = {path: json.loads(text) for path, text in items}
        assert memory.buffer.getvalue() == _native.to_ordered_json(expected, indent).encode() + b"\n"


@pytest.mark.parametrize("damage", [None] + DAMAGES)
def test_packed_records_are_written_in_order_up_to_the_first_damaged_one(tmp_path, damage):
    # Records across several chunks, one larger than a chunk; the damaged one (if any) in the middle.
    texts = [b'{"n": %d, "pad": "%s"}' % (i, b"x" * (i * 997 % 50_000)) for i in range(120)]
    texts[40] = b'{"big": "%s"}' % os.urandom(1_500_000).hex().encode()
    packed = [_native.pack(text) for text in texts]
    if damage is not None:
        packed[70] = damage(packed[70])
    heads = [b'{"path":"f%d","record":' % i for i in range(len(texts))]
    with open(tmp_path / "out", "wb") as out:
        written = _native.write_packed(out.fileno(), heads, packed, b"}\n")
    expected = len(texts) if damage is None else 70
    assert written == expected
    assert (tmp_path / "out").read_bytes() == b"".join(h + t + b"}\n" for h, t in list(zip(heads, texts))[:expected])


def test_packed_records_written_to_a_closed_pipe_raise_broken_pipe():
    read, write = os.pipe()
    os.close(read)
    try:
        with pytest.raises(BrokenPipeError):
            _native.write_packed(write, [b"a"] * 50, [_native.pack(b"x" * 100_000)] * 50, b"\n")
    finally:
        os.close(write)
