"""docs/architecture.md is the map of the source tree for a new engineer: it must name every folder
of src/ and of src/engine/, and every file it names by path must exist, so a folder added or a
file moved without the page failing here cannot leave the map wrong."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "architecture.md"
SRC = ROOT / "src"


def page_text():
    return PAGE.read_text(encoding="utf-8")


def test_the_page_names_every_folder_of_src_and_of_the_engine():
    text = page_text()
    folders = [p for p in SRC.iterdir() if p.is_dir()] + [p for p in (SRC / "engine").iterdir() if p.is_dir()]
    assert len(folders) > 9
    missing = [str(p.relative_to(ROOT)) for p in folders
               if f"`{p.relative_to(ROOT).as_posix()}`" not in text and p.name != "__pycache__"]
    assert not missing, f"docs/architecture.md does not name {missing}"


def test_every_file_the_page_names_by_path_exists():
    # A path is looked up from the repository, from src/ and from src/engine/ (the walks name
    # engine files from their room on, as search/rescore.cpp).
    named = set(re.findall(r"`((?:[a-z_]+/)+[a-z_]+\.(?:h|cpp|py|md))`", page_text()))
    assert len(named) > 20
    missing = [path for path in sorted(named)
               if not any((base / path).is_file() for base in (ROOT, SRC, SRC / "engine"))]
    assert not missing, f"docs/architecture.md names files that do not exist: {missing}"


def test_the_readme_layout_links_the_page():
    assert "docs/architecture.md" in (ROOT / "README.md").read_text(encoding="utf-8")
