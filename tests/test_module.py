"""The module frame: namespace, classes' common properties, argument binding, abi3."""

import inspect
import os
import shutil
import subprocess
import sys
import weakref
from pathlib import Path

import pytest

import quorlen

NAMESPACE = [
    "core_version",
    "FieldError",
    "QuorlenError",
    "PromptValidationError",
    "PromptRenderError",
    "LoadError",
    "PromptLoadError",
    "make_prompt_load_error",
    "RenderResult",
    "GuardConfig",
    "CheckReport",
    "Finding",
    "Composition",
    "Message",
    "Prompt",
    "MergeStrategy",
]
CLASSES = ["FieldError", "RenderResult", "GuardConfig", "CheckReport", "Finding", "Composition",
           "Message", "Prompt", "MergeStrategy"]
NOT_CONSTRUCTIBLE = ["FieldError", "RenderResult", "CheckReport", "Finding", "Message",
                     "MergeStrategy"]
ROOT = Path(__file__).resolve().parent.parent

# Child interpreters run the way this one does: without `site` under the sanitizer run, so they
# import the same build of the module.
PYTHON = [sys.executable, *(["-S"] if sys.flags.no_site else [])]


def present(names):
    return [n for n in names if hasattr(quorlen, n)]


def test_all_lists_the_namespace_in_registration_order():
    assert quorlen.__all__ == present(NAMESPACE)
    public = {n for n in vars(quorlen) if not n.startswith("_")}
    assert public == set(quorlen.__all__)
    assert quorlen.__all__[:8] == NAMESPACE[:8]


def test_version_is_the_installed_package_version():
    import importlib.metadata
    assert quorlen.__version__ == importlib.metadata.version("quorlen")
    assert "__version__" not in quorlen.__all__


def test_core_version():
    assert quorlen.core_version() == "0.5.0"
    assert str(inspect.signature(quorlen.core_version)) == "()"


@pytest.mark.parametrize("call", [
    lambda: quorlen.core_version(1),
    lambda: quorlen.core_version(x=1),
    lambda: quorlen.make_prompt_load_error("a", "b", "c"),
    lambda: quorlen.make_prompt_load_error("a"),
    lambda: quorlen.make_prompt_load_error("a", "b", extra=1),
    lambda: quorlen.make_prompt_load_error("a", "b", error_code="c"),
    lambda: quorlen.make_prompt_load_error(**{"message": "m", 1: 2}),
], ids=["positional-to-noargs", "keyword-to-noargs", "too-many", "missing", "unexpected-kw",
        "twice", "non-str-keyword"])
def test_arity_and_keyword_mismatches_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call, wording", [
    (lambda: quorlen.core_version(1), "takes no arguments (1 given)"),
    (lambda: quorlen.make_prompt_load_error("a"),
     "make_prompt_load_error() missing required argument 'message' (pos 2)"),
    (lambda: quorlen.make_prompt_load_error("a", "b", x=1),
     "make_prompt_load_error() got an unexpected keyword argument 'x'"),
    (lambda: quorlen.make_prompt_load_error("a", "b", "c"),
     "make_prompt_load_error() takes exactly 2 positional arguments (3 given)"),
    (lambda: quorlen.make_prompt_load_error("a", "b", error_code="c"),
     "argument for make_prompt_load_error() given by name ('error_code') and position (1)"),
])
def test_mismatch_wording_follows_the_interpreter(call, wording):
    with pytest.raises(TypeError) as info:
        call()
    assert wording in str(info.value)


@pytest.mark.parametrize("name", present(CLASSES))
def test_classes_share_the_frame_properties(name):
    cls = getattr(quorlen, name)
    assert cls.__module__ == "quorlen"
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


@pytest.mark.parametrize("name", present(NOT_CONSTRUCTIBLE))
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(quorlen, name)()


@pytest.mark.parametrize("name", present(CLASSES))
def test_no_instance_without_its_payload(name):
    # object.__new__ would make an instance whose C++ value was never built.
    with pytest.raises(TypeError):
        object.__new__(getattr(quorlen, name))


def test_instances_take_no_attributes_or_weak_references():
    row = quorlen.make_prompt_load_error("c", "m").errors[0]
    with pytest.raises(AttributeError):
        row.field = "x"
    with pytest.raises(AttributeError):
        row.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(row)


def test_reimport_shares_the_classes():
    import importlib.util
    spec = importlib.util.find_spec("quorlen")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not quorlen
    assert again.__all__ == quorlen.__all__
    for name in quorlen.__all__:
        if isinstance(getattr(quorlen, name), type):
            assert getattr(again, name) is getattr(quorlen, name)


def test_import_is_refused_in_a_sub_interpreter(tmp_path):
    testcapi = pytest.importorskip("_testcapi")
    out = tmp_path / "out.txt"
    code = (
        "import importlib.util\n"
        f"spec = importlib.util.find_spec('quorlen')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "try:\n"
        "    spec.loader.exec_module(m); msg = 'imported'\n"
        "except ImportError as e:\n"
        "    msg = 'ImportError: ' + str(e)\n"
        f"open({str(out)!r}, 'w').write(msg)\n"
    )
    assert testcapi.run_in_subinterp(code) == 0
    assert out.read_text().startswith("ImportError")


# An application as a user writes it; each checker must accept it, and must reject the same
# with one wrong annotation, which shows that it reads quorlen's types and not Any.
TYPED_APP = """\
import copy
import pickle

import quorlen

prompt = quorlen.Prompt({"name": "n", "role": "user", "body": "Hi"})
saved: str = prompt.to_json()
fields: dict[str, object] = prompt.to_dict()
again: bool = quorlen.Prompt.from_json(saved) == copy.deepcopy(prompt)
try:
    prompt.get_source(variant="nope")
except quorlen.QuorlenError as exc:
    rows: list[quorlen.FieldError] = exc.errors
    print([(row.field, row.code) for row in rows], hash(rows[0]))
strategy: quorlen.MergeStrategy = pickle.loads(pickle.dumps(quorlen.MergeStrategy.MERGE))
print(saved, fields, again, strategy, quorlen.LoadError("x").errors)
"""
MISTYPED = "count: int = quorlen.Prompt({}).to_json()\n"


def _checkers():
    checkers = []
    if subprocess.run([*PYTHON, "-c", "import mypy"], capture_output=True).returncode == 0:
        checkers.append(("mypy", [*PYTHON, "-m", "mypy", "--strict", "--no-incremental"]))
    pyright = shutil.which("pyright", path=os.path.dirname(sys.executable))
    if pyright and subprocess.run([pyright, "--version"], capture_output=True).returncode == 0:
        checkers.append(("pyright", [pyright, "--pythonpath", sys.executable]))
    return checkers


def _outside_the_checkout(tmp_path):
    # No MYPYPATH and a working directory away from the checkout's own quorlen.pyi: the
    # checkers can only find the stub package that the install put into site-packages.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    if sys.flags.no_site:
        env["PYTHONPATH"] = os.environ.get("PYTHONPATH", "")
    return {"cwd": tmp_path, "env": env, "capture_output": True, "text": True}


def test_stub_matches_the_installed_module(tmp_path):
    pytest.importorskip("mypy")
    run = _outside_the_checkout(tmp_path)
    stubtest = subprocess.run([*PYTHON, "-m", "mypy.stubtest", "quorlen"], **run)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr


@pytest.mark.parametrize("checker", _checkers(), ids=lambda c: c[0])
def test_checkers_find_the_installed_stub(checker, tmp_path):
    _, command = checker
    run = _outside_the_checkout(tmp_path)
    (tmp_path / "app.py").write_text(TYPED_APP)
    (tmp_path / "mistyped.py").write_text("import quorlen\n" + MISTYPED)
    good = subprocess.run([*command, "app.py"], **run)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = subprocess.run([*command, "mistyped.py"], **run)
    assert bad.returncode != 0 and "mistyped.py:2" in bad.stdout, bad.stdout + bad.stderr


def test_examples_type_check():
    pytest.importorskip("mypy")
    strict = subprocess.run([*PYTHON, "-m", "mypy", "--strict", "examples/"],
                            capture_output=True, text=True, cwd=ROOT)
    assert strict.returncode == 0, strict.stdout + strict.stderr


def test_quickstart_runs():
    out = subprocess.run([*PYTHON, str(ROOT / "examples" / "quickstart.py")],
                         capture_output=True, text=True, check=True)
    assert "<untrusted>" in out.stdout
    assert "quorlen.prompt.render_hash" in out.stdout
