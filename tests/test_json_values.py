"""Python values to JSON, as job payloads write them."""
import collections
import datetime
import decimal
import fractions
import json
import pathlib
import subprocess
import sys

import pytest

from ovra_analyze import _native


def to_json(value):
    return _native.to_json(value)


class Raises:
    def __str__(self):
        raise ValueError("no str")

    def __repr__(self):
        raise ValueError("no repr")


class Indexable:
    def __init__(self, value=7):
        self.value = value

    def __index__(self):
        return self.value


class FloatLike:
    def __float__(self):
        return 2.5


class BadFloat:
    def __float__(self):
        raise RuntimeError("no float")

    def __repr__(self):
        return "BadFloat()"


class DateLike:
    year = month = day = 1

    def isoformat(self):
        return "someday"


class DateLikeWithoutIso:
    year = month = day = 1

    def __repr__(self):
        return "DateLikeWithoutIso()"


class Decimal:
    """Only the type's name counts."""

    def __str__(self):
        return "12.5 units"


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Text({self.text!r})"


@pytest.mark.parametrize("value,expected", [
    (None, 'null'),
    (True, 'true'),
    (False, 'false'),
    (0, '0'),
    (-2**63, '-9223372036854775808'),
    (Indexable(), '7'),
    (1.5, '1.5'),
    (4.0, '4.0'),
    (FloatLike(), '2.5'),
    # Unsigned 64-bit integers stay integers; beyond them, doubles.
    (2**63, '9223372036854775808'),
    (10457469594374023035, '10457469594374023035'),
    (2**64 - 1, '18446744073709551615'),
    (Indexable(2**64 - 1), '18446744073709551615'),
    (2**64, '1.8446744073709552e+19'),
    (-2**63 - 1, '-9.223372036854776e+18'),
    (2**70, '1.1805916207174113e+21'),
    (float("nan"), '"nan"'),
    (float("inf"), '"inf"'),
    (float("-inf"), '"-inf"'),
    ("text", '"text"'),
    ("é\u20ac\U0001f600", '"é\u20ac\U0001f600"'),
    ('quote " back \\ nl \n', '"quote \\" back \\\\ nl \\n"'),
    ({"b": 1, "a": (1, 2)}, '{"a":[1,2],"b":1}'),
    ({1: "x", None: 2}, '{"1":"x","None":2}'),
    ({Raises(): 1}, '{"<key>":1}'),
    ({1: "int", "1": "str"}, '{"1":"str"}'),
    ({"é": 1, "z": 2, "Z": 3}, '{"Z":3,"z":2,"é":1}'),
    ([], '[]'),
    ({3}, '[3]'),
    (collections.OrderedDict(b=1, a=2), '{"a":2,"b":1}'),
    (collections.namedtuple("P", "x y")(1, 2), '[1,2]'),
    (frozenset(), '"frozenset()"'),
    (b"\x00\xff", '{"__type__":"bytes","data":"AP8="}'),
    (b"", '{"__type__":"bytes","data":""}'),
    (bytearray(b"ab"), '{"__type__":"bytearray","data":"YWI="}'),
    (10**400, '{"__type__":"large_int","value":"1' + "0" * 400 + '"}'),
    (Text("-99999999999999999999"), '{"__type__":"large_int","value":"-99999999999999999999"}'),
    (Text("+99999999999999999999"), '{"__type__":"large_int","value":"+99999999999999999999"}'),
    (decimal.Decimal("1.5"), '1.5'),
    (decimal.Decimal("NaN"), '{"__type__":"decimal","value":"NaN"}'),
    (decimal.Decimal("Infinity"), '{"__type__":"decimal","value":"Infinity"}'),
    (Decimal(), '{"__type__":"decimal","value":"12.5 units"}'),
    (fractions.Fraction(1, 4), '0.25'),
    (datetime.datetime(2024, 1, 2, 3, 4, 5), '{"__type__":"datetime","value":"2024-01-02T03:04:05"}'),
    (datetime.time(3, 4), '"datetime.time(3, 4)"'),
    (DateLike(), '{"__type__":"datetime","value":"someday"}'),
    (DateLikeWithoutIso(), '"DateLikeWithoutIso()"'),
    (1 + 2j, '{"__type__":"complex","value":"(1+2j)"}'),
    (2j, '{"__type__":"complex","value":"2j"}'),
    (complex(-0.0, -1.5e-07), '{"__type__":"complex","value":"(-0-1.5e-07j)"}'),
    (complex(float("nan"), float("inf")), '{"__type__":"complex","value":"(nan+infj)"}'),
    (BadFloat(), '"BadFloat()"'),
    (Raises(), '"<unserializable>"'),
])
def test_values(value, expected):
    assert to_json(value) == expected


@pytest.mark.parametrize("value,expected", [
    # A date is not a large integer: its text holds digits and "-" only, but is no signed number.
    (datetime.date(2024, 1, 2), '{"__type__":"datetime","value":"2024-01-02"}'),
    (Text("2024-01-02"), '"Text(\'2024-01-02\')"'),
    (Text("--5"), '"Text(\'--5\')"'),
    (Text("-"), '"Text(\'-\')"'),
    (Text(""), '"Text(\'\')"'),
    # A "j" in a text does not make it complex; only a complex literal does.
    (pathlib.PurePosixPath("/home/jo/proj"), '"PurePosixPath(\'/home/jo/proj\')"'),
    (Text("just"), '"Text(\'just\')"'),
    (Text("1j2"), '"Text(\'1j2\')"'),
    (Text("(1+2J)"), '{"__type__":"complex","value":"(1+2J)"}'),
    (Text("1e+20j"), '{"__type__":"complex","value":"1e+20j"}'),
    (Text("(-infj)"), '{"__type__":"complex","value":"(-infj)"}'),
])
def test_text_tags_need_the_whole_literal(value, expected):
    assert to_json(value) == expected


def test_lone_surrogates_become_replacement_characters():
    value = {"k\udc80": ["v\ud800", "\udfff"], "k\ufffd0": 1}
    text = to_json(value)
    assert json.loads(text) == {"k\ufffd": ["v\ufffd", "\ufffd"], "k\ufffd0": 1}
    # Keys are ordered by the bytes of the replaced text.
    assert text.index('"k\ufffd"') < text.index('"k\ufffd0"')


def test_containers_inside_themselves_end_as_their_repr():
    items = [1]
    items.append(items)
    mapping = {}
    mapping["self"] = mapping
    assert json.loads(to_json(items)) == [1, "[1, [...]]"]
    assert json.loads(to_json(mapping)) == {"self": "{'self': {...}}"}


def test_deep_nesting_never_fails():
    deep = []
    for _ in range(100_000):
        deep = [deep]
    text = to_json(deep)
    assert text.startswith("[[[[") and '"' in text


def test_shared_values_are_written_each_time():
    shared = {"x": 1}
    assert to_json([shared, shared]) == '[{"x":1},{"x":1}]'


def test_values_changing_while_converted():
    class Mutating:
        def __init__(self, target):
            self.target = target

        def __repr__(self):
            self.target.clear()
            return "M"

    items = [1, 2, 3]
    items.insert(1, Mutating(items))
    mapping = {"a": 1}
    mapping["b"] = Mutating(mapping)
    assert to_json(items) == '[1,"M"]'
    assert json.loads(to_json(mapping))["b"] == "M"


def test_conversion_leaves_no_error_set():
    class Noisy:
        def __index__(self):
            raise KeyError("index")

        def __float__(self):
            raise KeyError("float")

        def __str__(self):
            raise KeyError("str")

        def __getattr__(self, name):
            raise KeyError(name)

        def __repr__(self):
            return "noisy"

    assert to_json([Noisy()]) == '["noisy"]'


@pytest.mark.parametrize("value", [2**63 - 1, 2**63, 2**64 - 1, 2**64, -2**63, -2**63 - 1])
def test_the_ordered_writer_writes_integers_as_the_payload_does(value):
    record = {"n": value, "in": [value]}
    assert json.loads(_native.to_ordered_json(record, -1)) == json.loads(to_json(record))
    assert _native.to_ordered_json(value, -1) == to_json(value)


def ordered_layouts(value):
    """The ordered writer's texts of `value`: compact as str and as bytes,
    and indented by 2."""
    return (_native.to_ordered_json(value, -1), _native.to_ordered_json(value, -1, as_bytes=True),
            _native.to_ordered_json(value, 2))


def json_layouts(value):
    compact = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return compact, compact.encode(), json.dumps(value, ensure_ascii=False, indent=2)


@pytest.mark.parametrize("char", ['"', "\\", "\n", "\t", "\b", "\f", "\r", "\x00", "\x1f", "\x7f", "/", "\x80", "é",
                                  "\u2028", "€", "😀"])
def test_the_ordered_writer_escapes_text_as_json_does(char):
    # The character at every position of texts of 1 to 40 characters, across
    # the words and blocks the writer scans at once; as keys and as values.
    texts = [prefix * at + char + "y" * (length - at - 1)
             for prefix in ("x", "\u0101") for length in range(1, 41) for at in range(length)]
    record = {text: [text, {"k": text}] for text in texts}
    assert ordered_layouts(record) == json_layouts(record)


@pytest.mark.parametrize("text,written", [
    ("\ud800", "\ufffd"),
    ("a\udfffb\n", "a\ufffdb\n"),
    ("é\udc80\"", "é\ufffd\""),
    ("😀\ud83d", "😀\ufffd"),
])
def test_the_ordered_writer_replaces_lone_surrogates(text, written):
    assert ordered_layouts({text: text}) == json_layouts({written: written})


def test_the_ordered_writer_writes_long_texts_whole():
    record = {"lines": [f"line {i} \"quoted\"\n" for i in range(20_000)],
              "source": "é" * 100_000 + "x" * 100_000 + "😀", "n": list(range(10_000))}
    assert ordered_layouts(record) == json_layouts(record)


class CountedRepr:
    """A value converted by its repr alone, which counts the calls."""

    def __init__(self):
        self.calls = 0

    def __str__(self):
        raise ValueError("no str")

    def __repr__(self):
        self.calls += 1
        return f"repr {self.calls}"


@pytest.mark.parametrize("make,expected", [
    # A key that is not a str makes the whole dict converted, its keys
    # sorted, even when it comes after values that are converted.
    (lambda value: {"b": value, 1: 2}, '{"1":2,"b":"repr 1"}'),
    (lambda value: {"b": {"x": [1, {"y": value}]}, "a": 1, None: 2}, '{"None":2,"a":1,"b":{"x":[1,{"y":"repr 1"}]}}'),
    (lambda value: {"a": {"x": value, 1: 2}, "b": value}, '{"a":{"1":2,"x":"repr 1"},"b":"repr 2"}'),
    (lambda value: [{"a": [value]}, {"b": 1, 2.5: value}], '[{"a":["repr 1"]},{"2.5":"repr 2","b":1}]'),
    (lambda value: {"s": {"only"}, "v": value, (1,): 2}, '{"(1,)":2,"s":["only"],"v":"repr 1"}'),
])
def test_dicts_with_other_keys_are_converted_whole_and_each_value_once(make, expected):
    value = CountedRepr()
    assert _native.to_ordered_json(make(value), -1, sort_sets=True) == expected
    assert value.calls == expected.count("repr")


def test_keys_added_while_a_dict_is_written_are_written_when_they_are_str():
    record = {"a": 1}

    class Adds:
        def __repr__(self):
            record[2] = "int key"
            record["c"] = "str key"
            return "adds"

    record["b"] = Adds()
    assert _native.to_ordered_json(record, -1) == '{"a":1,"b":"adds","c":"str key"}'


# Converts a list nested 100,000 deep on a thread with a small stack, in a
# child process so that a crash fails the test instead of ending pytest.
DEEP_ON_A_SMALL_STACK = """
import sys, threading
from ovra_analyze import _native
deep = []
for _ in range(100_000):
    deep = [deep]
threading.stack_size(int(sys.argv[1]) * 1024)
texts = []
thread = threading.Thread(target=lambda: texts.extend(
    [_native.to_json(deep), _native.to_ordered_json({"a": deep}, 2), _native.to_json({"k": [deep, 1]})]))
thread.start()
thread.join()
print(len(texts))
"""


@pytest.mark.parametrize("stack_kib", [64, 256])
def test_deep_nesting_on_a_small_thread_stack(stack_kib):
    child = subprocess.run([sys.executable, "-c", DEEP_ON_A_SMALL_STACK, str(stack_kib)], capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "3\n"), child.stderr
