"""The wheel `make wheel` builds installs and works where nothing of ours is installed.

Built once per session; installed into a fresh Python 3.13 venv holding only pydantic, it
must import and render there, give its types to mypy, need nothing from the system but
libc, and export nothing but its entry point. Deselect with `-m "not wheel"` (the sanitizer run does).
"""

import glob
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.wheel

ROOT = Path(__file__).resolve().parent.parent
# What a manylinux wheel may take from the system: the C library and its parts.
SYSTEM_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                    "ld-linux-x86-64.so.2"}


def clean_env():
    # Nothing of this interpreter's set-up (a sanitizer preload, a source-tree path) may
    # reach the build or the fresh venv.
    env = {k: v for k, v in os.environ.items()
           if k not in {"LD_PRELOAD", "PYTHONPATH", "PYTHONMALLOC", "PYTHONHOME",
                        "ASAN_OPTIONS", "UBSAN_OPTIONS", "VIRTUAL_ENV"}}
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                  if not p.startswith(str(ROOT)))
    return env


def python313():
    # pyenv's shims exist even where they cannot run, so try each candidate.
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = sorted(glob.glob(os.path.join(root, "versions", "3.13*", "bin", "python3.13")))
    candidates += [p for p in [shutil.which("python3.13")] if p]
    for candidate in candidates:
        probe = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2])"],
                               capture_output=True, text=True)
        if probe.returncode == 0 and probe.stdout.strip() == "(3, 13)":
            return candidate
    return None


@pytest.fixture(scope="session")
def wheel():
    build = subprocess.run(["make", "wheel"], cwd=ROOT, env=clean_env(),
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-4000:] + build.stderr[-4000:]
    (built,) = (ROOT / "dist").glob("quorlen-*.whl")
    return built


@pytest.fixture(scope="session")
def venv313(wheel, tmp_path_factory):
    py313 = python313()
    if not py313:
        pytest.skip("no python3.13 on this machine (pyenv versions/3.13*)")
    venv = tmp_path_factory.mktemp("wheel") / "venv313"
    env = clean_env()
    subprocess.run([py313, "-m", "venv", str(venv)], check=True, env=env)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    str(wheel), "pydantic", "mypy"], check=True, env=env)
    return python


def installed_module(venv_python):
    out = subprocess.run([str(venv_python), "-c", "import quorlen; print(quorlen.__file__)"],
                         cwd=venv_python.parent, capture_output=True, text=True, check=True,
                         env=clean_env())
    return Path(out.stdout.strip())


def test_wheel_is_tagged_for_any_linux_and_every_python_from_3_12(wheel):
    tags = re.fullmatch(r"quorlen-[0-9.]+-cp312-abi3-(.+)\.whl", wheel.name)
    assert tags, wheel.name
    # auditwheel tags the wheel with the oldest glibc the module's symbol versions allow: a
    # newer one means a library or a call now needs a C library some systems lack.
    glibc = [int(minor) for minor in re.findall(r"manylinux_2_(\d+)_x86_64", tags.group(1))]
    assert glibc and min(glibc) <= 28, wheel.name


def test_module_needs_nothing_but_libc_and_exports_only_its_entry(venv313):
    module = installed_module(venv313)
    assert module.is_relative_to(venv313.parent.parent), module
    # auditwheel would have copied any library the module still needed beside it.
    assert not list(module.parent.glob("quorlen.libs"))
    dynamic = subprocess.run(["readelf", "-d", str(module)], capture_output=True, text=True,
                             check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    assert needed and needed <= SYSTEM_LIBRARIES, needed
    exported = subprocess.run(["nm", "-D", "--defined-only", str(module)], capture_output=True,
                              text=True, check=True).stdout.split()
    assert [name for name in exported if not re.fullmatch(r"[0-9a-f]+|[A-Za-z]", name)] == \
        ["PyInit_quorlen"]


def test_installed_wheel_imports_and_renders(venv313):
    # hashlib loads the system's libcrypto first, so our own copy must live beside it.
    script = textwrap.dedent("""
        import hashlib, importlib.metadata, sys
        import pydantic, quorlen

        assert sys.version_info[:2] == (3, 13)
        assert quorlen.__version__ == importlib.metadata.version("quorlen")

        class Greeting(pydantic.BaseModel):
            who: str

        definition = {"name": "greet", "role": "user", "body": "Hello {{ who | title }}!",
                      "variables": {"who": {"type": "string", "trusted": False}}}
        prompts = [quorlen.Prompt(definition, validators=Greeting),
                   quorlen.Prompt.from_yaml("name: greet\\nrole: user\\n"
                                            "body: 'Hello {{ who | title }}!'\\nvariables:\\n"
                                            "  who: {type: string, trusted: false}\\n",
                                            validators=Greeting)]
        for prompt in prompts:
            result = prompt.render(data={"who": "grüße"})
            assert result.text == "Hello Grüße!", result.text
            assert result.render_hash == hashlib.sha256(result.text.encode()).hexdigest()
            guarded = prompt.render(data={"who": "a<b"}, guard=quorlen.GuardConfig(enabled=True))
            assert "<untrusted>" in guarded.text

        # The readers' error paths, the YAML reader's diagnostics among them, run inside the
        # module's own copies of the libraries.
        for load, text in [(quorlen.Prompt.from_toml, 'name = "greet"\\nbody = "Hi"\\n'),
                           (quorlen.Prompt.from_yaml, "name: greet\\nbody: [unclosed\\n"),
                           (quorlen.Prompt.from_yaml, "name: greet\\nbody: Hi\\n")]:
            try:
                load(text)
            except quorlen.LoadError as error:
                assert error.errors[0].message, error
            else:
                raise AssertionError("an incomplete definition loaded")
        print("ok")
    """)
    run = subprocess.run([str(venv313), "-c", script], cwd=venv313.parent, capture_output=True,
                         text=True, env=clean_env())
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stdout + run.stderr
    assert run.stderr == ""


def test_installed_wheel_types_an_application(venv313, tmp_path):
    app = tmp_path / "app.py"
    app.write_text(textwrap.dedent("""
        import quorlen

        prompt = quorlen.Prompt.from_json('{"name": "n", "role": "user", "body": "Hi"}')
        source: str = prompt.get_source()
        saved: str = prompt.to_json()
        rows: list[quorlen.FieldError] = quorlen.LoadError("x").errors
    """))
    mistyped = tmp_path / "mistyped.py"
    mistyped.write_text("import quorlen\ncount: int = quorlen.Prompt({}).body\n")
    checks = {"stubtest": ["-m", "mypy.stubtest", "quorlen"],
              "app": ["-m", "mypy", "--strict", str(app)],
              "mistyped": ["-m", "mypy", "--strict", str(mistyped)]}
    results = {name: subprocess.run([str(venv313), *args], cwd=tmp_path, capture_output=True,
                                    text=True, env=clean_env())
               for name, args in checks.items()}
    assert results["stubtest"].returncode == 0, results["stubtest"].stdout
    assert results["app"].returncode == 0, results["app"].stdout
    # Refused: so the checker read quorlen's types rather than taking everything as Any.
    assert "Incompatible types in assignment" in results["mistyped"].stdout


def test_installed_wheel_turns_memory_exhaustion_into_memory_error(venv313):
    # A C++ exception thrown and caught inside the module: the runtime linked into it must
    # unwind its own frames (its unwinder finds them through the C library).
    script = textwrap.dedent("""
        import resource, pydantic, quorlen

        class Text(pydantic.BaseModel):
            s: str

        prompt = quorlen.Prompt({"name": "n", "role": "user", "body": "{{ s ~ s ~ s ~ s }}",
                                 "variables": {"s": {"type": "string", "trusted": True}}},
                                validators=Text)
        data = {"s": "x" * 20_000_000}
        in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 60_000_000, resource.RLIM_INFINITY))
        try:
            prompt.render(data=data)
        except MemoryError:
            print("MemoryError")
    """)
    run = subprocess.run([str(venv313), "-c", script], cwd=venv313.parent, capture_output=True,
                         text=True, env=clean_env())
    assert (run.returncode, run.stdout.strip()) == (0, "MemoryError"), run.stdout + run.stderr
