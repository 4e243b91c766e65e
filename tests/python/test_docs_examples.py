"""Every ```python block of the README and of the guides in docs/ runs against the module, so the
guide a new user follows cannot drift from what the module does.

Each block runs in a fresh temporary folder (its working directory) with a fresh namespace. A block
whose first line is the comment "# continued" goes on from the block before it instead: same
folder, same namespace, so a walk-through can be split by prose and still run as written."""
import linecache
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDES = ["README.md", "docs/search.md", "docs/sql.md"]
CONTINUED = "# continued"

FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def python_blocks(text):
    """(line number, source) of every ```python block, in order."""
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in FENCE.finditer(text)]


def walks(guide):
    """The guide's blocks grouped into walks: a walk is a block and the blocks that continue it."""
    groups = []
    for line, source in python_blocks((ROOT / guide).read_text(encoding="utf-8")):
        if source.lstrip().startswith(CONTINUED) and groups:
            groups[-1].append((line, source))
        else:
            groups.append([(line, source)])
    return groups


def cases():
    for guide in GUIDES:
        for blocks in walks(guide):
            yield pytest.param(guide, blocks, id=f"{guide}:{blocks[0][0]}")


@pytest.mark.parametrize("guide, blocks", list(cases()))
def test_guide_block_runs_as_written(guide, blocks, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = str(ROOT / guide)
    # Failures point at the guide's own lines: the code keeps its line numbers in the file.
    linecache.updatecache(path)
    namespace = {"__name__": "__guide__"}
    for line, source in blocks:
        code = compile("\n" * (line - 1) + source, path, "exec")
        exec(code, namespace)
    # Drop the objects the walk made (the database among them) before the folder goes.
    namespace.clear()


@pytest.mark.parametrize("guide", GUIDES)
def test_guide_has_examples_and_none_continues_nothing(guide):
    text = (ROOT / guide).read_text(encoding="utf-8")
    blocks = python_blocks(text)
    assert blocks, f"{guide} has no python example"
    assert not blocks[0][1].lstrip().startswith(CONTINUED), f"{guide}: the first block continues nothing"
    # A fence the extractor would miss (a typo in the language word) hides an example from the test.
    fences = re.findall(r"^```(\S*)", text, re.M)
    assert all(word in ("python", "sql", "text", "") for word in fences), fences


def test_extractor_reads_blocks_and_walks():
    text = "a\n```python\nx = 1\n```\nb\n```python\n# continued\ny = x\n```\n```python\nz = 2\n```\n"
    blocks = python_blocks(text)
    assert [source for _, source in blocks] == ["x = 1\n", "# continued\ny = x\n", "z = 2\n"]
    assert [line for line, _ in blocks] == [3, 7, 11]
