"""docs/architecture.md is the map of the source tree for a new engineer: it must name every folder
of src/ and of src/engine/, and every file it names by path must exist, so a folder added or a
file moved without the page failing here cannot leave the map wrong. The functions the walks name
must still be in src/, so a step renamed or split cannot leave a walk naming what is gone."""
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


# A name in backticks that may be a function: identifiers joined by "::", the last one snake case
# (a function) or upper case (a macro). Types (CamelCase), constants (kName), the standard
# library's names, paths, Python calls and operators are left out.
FUNCTION_NAME = re.compile(r"(?:[A-Za-z_][A-Za-z0-9_]*::)*([a-z_][a-z0-9_]*|[A-Z][A-Z0-9]*_[A-Z0-9_]*)")


def named_functions(text):
    return sorted({m.group(1) for span in re.findall(r"`([^`\n]+)`", text)
                   if not span.startswith("std::") and (m := FUNCTION_NAME.fullmatch(span))})


def test_every_function_the_walks_and_failures_name_is_in_the_source():
    # From the failures section on: the walks and the failure path name the functions a call
    # passes. Each must still be declared, defined or called as "name(" somewhere in src/.
    text = page_text()
    names = named_functions(text[text.index("## Failures on their way to Python"):])
    for expected in ("run_pipeline", "add_documents", "rrf_ranked", "check_query_vector", "NYVALO_METHOD"):
        assert expected in names
    source = "\n".join(p.read_text(encoding="utf-8") for p in SRC.rglob("*")
                       if p.suffix in (".h", ".cpp"))
    missing = [name for name in names if not re.search(rf"\b{re.escape(name)}\s*\(", source)]
    assert not missing, f"docs/architecture.md names functions that are not in src/: {missing}"


def test_the_readme_layout_links_the_page():
    assert "docs/architecture.md" in (ROOT / "README.md").read_text(encoding="utf-8")
