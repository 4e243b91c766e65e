"""The type stub shipped with the module matches the module: the same functions, classes, methods
and attributes, every parameter with the name, kind and default of the module's text signatures,
and every parameter and answer typed with names that resolve."""
import ast
import inspect
import pathlib
import typing

import pytest

import _nyvalo_sdk

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "sdk" / "_nyvalo_sdk.pyi"
# Classes of the stub that the module does not export (reached only through other objects).
NOT_EXPORTED = {"IndexBuildStatusPy"}


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def public(nodes):
    named = [n for n in nodes if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    return [n for n in named if not n.name.startswith("_") or n.name == "__new__"]


def stub_functions(body):
    return {n.name: n for n in public(body) if isinstance(n, ast.FunctionDef) and not is_property(n)}


def stub_properties(body):
    return {n.name: n for n in body if isinstance(n, ast.FunctionDef) and is_property(n)}


def stub_classes():
    return {n.name: n for n in public(stub_tree().body) if isinstance(n, ast.ClassDef)}


def is_property(node):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)


def stub_parameters(node):
    """(name, kind, default) of a stub function, in order."""
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg
    defaults = [inspect.Parameter.empty] * (len(args.args) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    return [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, d) for a, d in zip(args.args, defaults)]


def module_parameters(obj):
    # "$self" in a text signature makes self positional-only; a stub writes it plainly.
    kinds = {"self": inspect.Parameter.POSITIONAL_OR_KEYWORD}
    return [(p.name, kinds.get(p.name, p.kind), p.default) for p in inspect.signature(obj).parameters.values()]


def status_object(tmp_path):
    """An IndexBuildStatusPy: the class is not exported, so one is made by a bulk load."""
    pa = pytest.importorskip("pyarrow")
    db = _nyvalo_sdk.local(str(tmp_path / "db"))
    db.begin_bulk_ingest("docs")
    db.table("docs").add_arrow(pa.table({"text": ["one document"]}))
    db.finish_bulk_ingest("docs")
    status = db.index_build_status("docs")
    assert status is not None
    return status


def test_module_exports_what_the_stub_declares():
    names = set(stub_functions(stub_tree().body)) | set(stub_classes())
    exported = {n for n in dir(_nyvalo_sdk) if not n.startswith("_")}
    assert exported == names - NOT_EXPORTED


@pytest.mark.parametrize("name", sorted(stub_functions(stub_tree().body)))
def test_module_function_signature(name):
    node = stub_functions(stub_tree().body)[name]
    assert module_parameters(getattr(_nyvalo_sdk, name)) == stub_parameters(node)


def classes_in_module(tmp_path):
    classes = {name: getattr(_nyvalo_sdk, name) for name in stub_classes() if name not in NOT_EXPORTED}
    classes["IndexBuildStatusPy"] = type(status_object(tmp_path))
    return classes


def test_every_class_has_the_stub_methods_and_attributes(tmp_path):
    for name, cls in classes_in_module(tmp_path).items():
        node = stub_classes()[name]
        assert cls.__name__ == name
        members = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
        methods = {k for k, v in members.items() if callable(v)}
        attributes = {k for k, v in members.items() if inspect.isgetsetdescriptor(v)}
        assert methods == set(stub_functions(node.body)) - {"__new__"}, name
        assert attributes == set(stub_properties(node.body)), name
        for method in methods:
            assert module_parameters(getattr(cls, method)) == stub_parameters(
                stub_functions(node.body)[method]
            ), f"{name}.{method}"


def test_database_constructor_signature():
    new = stub_functions(stub_classes()["Database"].body)["__new__"]
    assert module_parameters(_nyvalo_sdk.Database) == stub_parameters(new)[1:]


def test_every_parameter_and_answer_is_typed_with_names_that_resolve(monkeypatch):
    # Run the stub as code (annotations kept as text) and resolve every annotation. The decorator
    # type_check_only exists for type checkers only: a no-op stands in for it.
    monkeypatch.setattr(typing, "type_check_only", lambda cls: cls, raising=False)
    namespace = {}
    source = "from __future__ import annotations\n" + STUB.read_text(encoding="utf-8")
    exec(compile(source, str(STUB), "exec"), namespace)
    functions = [namespace[n] for n in stub_functions(stub_tree().body)]
    for name in stub_classes():
        for member in vars(namespace[name]).values():
            functions.append(member.fget if isinstance(member, property) else member)
    for function in filter(inspect.isfunction, functions):
        hints = typing.get_type_hints(function, namespace)
        wanted = [p for p in inspect.signature(function).parameters if p not in ("self", "cls")] + ["return"]
        assert [p for p in wanted if p not in hints] == [], function.__qualname__


def test_installed_module_carries_the_stub_and_the_typed_marker():
    folder = pathlib.Path(_nyvalo_sdk.__file__).parent
    if not {"site-packages", "dist-packages"} & set(folder.parts):
        pytest.skip("the module runs from a build tree, not from an installation")
    assert (folder / "_nyvalo_sdk.pyi").read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")
    assert (folder / "py.typed").exists()
