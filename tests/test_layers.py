"""The folders of src/ form the layers the README names: a folder includes
only folders of lower layers."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)

def layers(readme_text):
    """{folder: rank} from the README's line "a, b < c < ..."."""
    line = next(l.strip() for l in readme_text.splitlines() if l.strip().startswith("host") and "<" in l)
    return {folder.strip(): rank for rank, layer in enumerate(line.split("<")) for folder in layer.split(",")}


def upward_includes(src, ranks):
    """(file, included folder) for each include of a folder not below the file's own."""
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        own = relative.split("/")[0]
        for folder in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if folder != own and ranks.get(folder, len(ranks)) >= ranks.get(own, -1):
                found.append((relative, folder))
    return found


RANKS = layers((ROOT / "README.md").read_text(encoding="utf-8"))


def test_every_source_folder_has_a_layer():
    folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    assert folders == set(RANKS)


def test_no_folder_includes_a_higher_one():
    assert upward_includes(ROOT / "src", RANKS) == []


@pytest.mark.parametrize("file, include, upward", [
    ("common/x.hpp", "analysis/driver.hpp", True),    # the bottom reaching up
    ("frameworks/x.cpp", "types/types.hpp", True),    # same layer
    ("host/x.cpp", "crash/client.hpp", True),         # same layer, bottom
    ("classes/x.cpp", "unknown/y.hpp", True),         # a folder with no layer
    ("analysis/x.cpp", "classes/class_record.hpp", False),
    ("common/x.cpp", "common/y.hpp", False),
    ("module/x.cpp", "host/py.hpp", False),
])
def test_a_planted_include_is_found(tmp_path, file, include, upward):
    path = tmp_path / file
    path.parent.mkdir(parents=True)
    path.write_text(f'#include <vector>\n#include "{include}"\n')
    assert upward_includes(tmp_path, RANKS) == ([(file, include.split("/")[0])] if upward else [])
