"""Hostile inputs end in a clear error within bounded time and memory, whatever path they take:
definition text, dicts, models, overlays, render and composition data and the templates themselves.

Each case runs in a fresh interpreter, so a crash fails one case instead of the whole run and the
child's peak memory measures that case alone."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

# A hang guard, not a speed check: every case ends within a few seconds here, but the suites
# also run under sanitizers and on loaded machines.
HANG_SECONDS = 180
# Peak growth while the hostile call runs, over what the child held just before it.
MEGABYTES = 700

PRELUDE = textwrap.dedent("""
    import json, resource, sys, typing
    import pydantic, quorlen
    sys.setrecursionlimit(1_000_000)
    HEAD = {"name": "g", "role": "user"}
    class Any(pydantic.BaseModel):
        x: typing.Any = None
    def body(text, **variables):
        return quorlen.Prompt({**HEAD, "body": text,
                               "variables": {k: {"type": v, "trusted": True}
                                             for k, v in variables.items()}})
    def nested(depth, leaf=0):
        for _ in range(depth):
            leaf = [leaf]
        return leaf
    def deep_dict(depth):
        d = {}
        for _ in range(depth):
            d = {"k": d}
        return d
    def on_small_stack(call):
        # A thread started with a small stack, as servers and thread pools may use.
        import threading
        threading.stack_size(512 * 1024)
        raised = []
        def run():
            try:
                call()
            except BaseException as e:
                raised.append(e)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        if raised:
            raise raised[0]
""")

RUN = textwrap.dedent("""
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    before = peak()
    try:
        call()
        outcome = "ok"
    except quorlen.QuorlenError as e:
        outcome = type(e).__name__ + ": " + str(e)
    except Exception as e:
        outcome = "other " + type(e).__name__ + ": " + str(e)
    print(json.dumps({"outcome": outcome[:500], "grown": peak() - before}))
""")

DEEP = 100_000
LAUGHS = "a: &a [x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{c}: &{c} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n"
    for p, c in zip("abcdefgh", "bcdefghi"))

# Each case: setup code building the input (not measured), the hostile call, and what the
# outcome must start with ("ok" where the input is large but legitimate).
LOAD = "LoadError: failed to load prompt definition: "
RENDER = "PromptRenderError: render failed (1 error(s)); template: "
HEAD_JSON = '{"name":"g","role":"user","body":"Hi","metadata":{"m":'
HEAD_YAML = "name: g\\nrole: user\\nbody: Hi\\nmetadata:\\n  m: "
HEAD_TOML = 'name = \"g\"\\nrole = \"user\"\\nbody = \"Hi\"\\n[metadata]\\nm = '
FLAT = "[' + '0,' * 1_500_000 + '0]"
SHARED = "x = 0\nfor _ in range(26): x = [x, x]\n"
# Render data passes through pydantic's JSON-mode dump first, which expands shared objects
# itself: four million values there, which the conversion then refuses at once.
SHARED_DUMPED = "x = 0\nfor _ in range(21): x = [x, x]\n"
TOO_MANY = "too many keys and values"
LOOP = "{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}"

CASES = {
    # Definition text.
    "yaml-billion-laughs": (f"text = {LAUGHS!r} + 'name: g\\nrole: user\\nbody: Hi\\n'",
                            "quorlen.Prompt.from_yaml(text)", LOAD + "repetition limit exceeded"),
    "json-deep-text": (f"text = '{HEAD_JSON}' + '[' * {DEEP}", "quorlen.Prompt.from_json(text)",
                       LOAD + "recursion limit exceeded"),
    "yaml-deep-text": (f"text = '{HEAD_YAML}' + '[' * {DEEP}", "quorlen.Prompt.from_yaml(text)",
                       LOAD + "recursion limit exceeded"),
    "toml-deep-text": (f"text = '{HEAD_TOML}' + '[' * {DEEP}", "quorlen.Prompt.from_toml(text)",
                       LOAD + "TOML parse error"),
    "json-flat": (f"text = '{HEAD_JSON}{FLAT}}}}}'", "quorlen.Prompt.from_json(text)",
                  LOAD + "too many keys and values"),
    "yaml-flat": (f"text = '{HEAD_YAML}{FLAT}'", "quorlen.Prompt.from_yaml(text)",
                  LOAD + "too many keys and values"),
    "toml-flat": (f"text = '{HEAD_TOML}{FLAT}'", "quorlen.Prompt.from_toml(text)",
                  LOAD + "TOML parse error"),
    # Output linear in the input renders, however long.
    "json-100mb-body": ("text = json.dumps({**HEAD, 'body': 'x' * 100_000_000})",
                        "quorlen.Prompt.from_json(text).render(Any, data={})", "ok"),
    "yaml-100mb-string": (f"text = '{HEAD_YAML}' + repr('x' * 100_000_000)",
                          "quorlen.Prompt.from_yaml(text).metadata", "ok"),
    "toml-100mb-string": (f"text = '{HEAD_TOML}' + repr('x' * 100_000_000)",
                          "quorlen.Prompt.from_toml(text).metadata", "ok"),
    # Dicts, models and render data.
    "dict-deep-metadata": (f"shape = {{**HEAD, 'body': 'Hi', 'metadata': deep_dict({DEEP})}}",
                           "quorlen.Prompt(shape)", LOAD + "recursion limit exceeded"),
    "data-deep-list": ("p = body('{{ x }}', x='array'); data = {'x': nested(150)}",
                       "p.render(Any, data=data)", LOAD + "could not marshal Python value: recursion limit exceeded"),
    "model-deep-list": ("p = body('{{ x }}', x='array'); m = Any(x=nested(150))",
                        "p.render(m)", LOAD + "could not marshal Python value: recursion limit exceeded"),
    "overlay-deep-metadata": (f"p = body('Hi'); overlay = {{'metadata': deep_dict({DEEP})}}",
                              "p.derive(overlay, strategy=quorlen.MergeStrategy.MERGE)",
                              LOAD + "recursion limit exceeded"),
    "composition-deep-vars": ("p = body('{{ x }}', x='array'); m = Any(x=nested(150))",
                              "quorlen.Composition.from_messages([(p, m)])",
                              LOAD + "could not marshal Python value: recursion limit exceeded"),
    # A few hundred bytes of lists holding one another twice: 2**26 leaves once expanded.
    "dict-shared-metadata": (f"{SHARED}shape = {{**HEAD, 'body': 'Hi', 'metadata': {{'k': x}}}}",
                             "quorlen.Prompt(shape)", LOAD + TOO_MANY),
    "overlay-shared-metadata": (f"{SHARED}p = body('Hi')", "p.derive({'metadata': {'k': x}})",
                                LOAD + TOO_MANY),
    "data-shared-list": (f"{SHARED_DUMPED}p = body('{{{{ x|length }}}}', x='array')",
                         "p.render(Any, data={'x': x})",
                         LOAD + "could not marshal Python value: " + TOO_MANY),
    "composition-shared-vars": (f"{SHARED_DUMPED}p = body('{{{{ x|length }}}}', x='array')",
                                "quorlen.Composition.from_messages([(p, Any(x=x))])",
                                LOAD + "could not marshal Python value: " + TOO_MANY),
    # The bound still admits a list of a million items.
    "data-million-items": ("p = body('{{ x|length }}', x='array'); x = list(range(1_000_000))",
                           "p.render(Any, data={'x': x})", "ok"),
    # Deeper than pydantic itself serializes: its own error passes through unchanged.
    "data-deeper-than-pydantic": (f"p = body('{{{{ x }}}}', x='array'); data = {{'x': nested({DEEP})}}",
                                  "p.render(Any, data=data)",
                                  "other ValueError: Maximum serialization depth exceeded"),
    "data-9mb-document": ("p = body('Summarise:\\n{{ x }}', x='string'); data = {'x': 'y' * 9_000_000}",
                          "assert len(p.render(Any, data=data).text) == 9_000_011", "ok"),
    # Amplified past four times the input (and the 64 MiB floor): refused.
    "data-amplified": ("p = body('{{ x * 8 }}', x='string'); data = {'x': 'y' * 9_000_000}",
                       "p.render(Any, data=data)", RENDER),
    # A value printed whole, or not at all.
    "data-list-printed-whole": ("p = body('{{ ([x, x, x]|string)|length }}', x='string'); "
                                "data = {'x': 'b' * 5_000_000}",
                                "assert p.render(Any, data=data).text == '15000012'", "ok"),
    "data-list-printed-past-bound": ("p = body('{{ ([x] * 20)|string|length }}', x='string'); "
                                     "data = {'x': 'b' * 5_000_000}", "p.render(Any, data=data)", RENDER),
    "data-100mb-string": ("p = body('{{ x|length }}', x='string'); data = {'x': 'y' * 100_000_000}",
                          "p.render(Any, data=data)", "ok"),
    # Templates.
    "range-1e9": ("", "body('{% for i in range(10**9) %}{% endfor %}').render(Any, data={})", RENDER),
    "nested-loops": ("", "body('{% for a in range(100000) %}{% for b in range(100000) %}x"
                     "{% endfor %}{% endfor %}').render(Any, data={})", RENDER),
    "recursive-macro": ("", "body('{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}')",
                        RENDER + "template uses an excluded feature"),
    "recursive-loop": ("", "body('{% for i in [1] recursive %}{{ loop([1]) }}{% endfor %}')"
                       ".render(Any, data={})", RENDER),
    # Case mapping and escaping may lengthen a text several times: bounded like any string.
    "upper-within-bound": ("", "assert body('{{ (\"ΐ\" * 4000000)|upper|length }}').render(Any, data={}).text "
                           "== '12000000'", "ok"),
    "upper-past-bound": ("", "body('{{ (\"ΐ\" * 30000000)|upper|length }}').render(Any, data={})", RENDER),
    "escape-past-bound": ("", "body('{{ (\"\\'\" * 30000000)|e|length }}').render(Any, data={})", RENDER),
    "string-repetition": ("", "body('{{ \"x\" * 10**10 }}').render(Any, data={})", RENDER),
    "repeated-repetition": ("", "body('{% set s = \"x\" * 1000000 %}{{ s * 10000 }}')"
                            ".render(Any, data={})", RENDER),
    "concat-doubling": ("", "body('{% set ns = namespace(s=\"x\") %}{% for i in range(64) %}"
                        "{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ns.s|length }}')"
                        ".render(Any, data={})", RENDER),
    "repeated-large-scans": ("", "body('{% set s = \"x\" * 8000000 %}{% for i in range(100000) %}"
                             "{% if \"y\" in s %}{% endif %}{% endfor %}').render(Any, data={})", RENDER),
    "sorting-characters": ("", "body('{{ (\"ab\" * 600000)|sort|length }}').render(Any, data={})",
                           RENDER),
    "deep-template-text": (f"text = '{{{{ ' + '(' * {DEEP} + '1' + ')' * {DEEP} + ' }}}}'",
                           "body(text)", RENDER + "template parse error"),
    # Text that is not text: a surrogate half has no UTF-8 form.
    "surrogate-by-printf": ("", "body(\"{{ '%c'|format(55296) }}\").render(Any, data={}).text", RENDER),
    "surrogate-by-format": ("", "body(\"{{ '{:c}'.format(55296) }}\").render(Any, data={}).text", RENDER),
    "deep-value-printed": ("", f"body('{LOOP}{{{{ ns.x }}}}').render(Any, data={{}})", RENDER),
    "deep-value-length": ("", f"body('{LOOP}{{{{ ns.x|length }}}}').render(Any, data={{}})", RENDER),
    "deep-value-dropped": ("", f"body('{LOOP}').render(Any, data={{}})", RENDER),
}


# Every recursive path of the engine on a thread with a 512 KiB stack: each case either renders
# or fails cleanly, at any nesting, instead of running off the end of the stack.
NEST = 20_000
SMALL_STACK = {
    "conditional-chain": f"'{{{{ ' + '1 if 1 else ' * {NEST} + '1 }}}}'",
    "set-bracketed-target": f"'{{% set ' + '(' * {NEST} + 'a' + ')' * {NEST} + ' = 1 %}}'",
    "for-bracketed-target": f"'{{% for ' + '(' * {NEST} + 'a' + ')' * {NEST} + ' in [1] %}}{{% endfor %}}'",
    "with-bracketed-target": f"'{{% with ' + '(' * {NEST} + 'a' + ')' * {NEST} + ' = 1 %}}{{% endwith %}}'",
    "brackets": f"'{{{{ ' + '(' * {NEST} + '1' + ')' * {NEST} + ' }}}}'",
    "blocks": f"'{{% if 1 %}}' * {NEST} + '{{% endif %}}' * {NEST}",
    "operator-chain": f"'{{{{ 1' + ' ~ 1' * {NEST} + ' }}}}'",
    "endless-recursive-loop": "'{% for i in [1] recursive %}{{ loop([1]) }}{% endfor %}'",
    "deep-value-printed-and-compared": f"'{LOOP}{{{{ ns.x }}}}{{{{ ns.x == ns.x }}}}{{{{ ns.x|tojson }}}}'",
}
# Deep, but within every bound: these must render on the small stack.
SMALL_STACK_OK = {
    "elif-chain": f"'{{% if 0 %}}' + '{{% elif 0 %}}' * {NEST} + '{{% else %}}y{{% endif %}}'",
    "nesting-within-bound": "'{{ ' + '(' * 60 + '1' + ')' * 60 + ' }}' + '{% if 1 %}' * 60 + '{% endif %}' * 60",
    "recursive-loop-ten-deep": "'{% for i in [10] recursive %}{{ i }}{% if i %}{{ loop([i - 1]) }}{% endif %}"
                               "{% endfor %}'",
}

# The sanitizer run preloads its runtime into the interpreter.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("case", sorted(SMALL_STACK) + sorted(SMALL_STACK_OK))
def test_deep_templates_on_a_small_stack(case):
    text = SMALL_STACK.get(case) or SMALL_STACK_OK[case]
    call = "on_small_stack(lambda: body(text).render(Any, data={}))"
    outcome = run_case(f"text = {text}", call)["outcome"]
    if case in SMALL_STACK_OK and UNDER_SANITIZER:
        # The instrumented engine spends several times the stack per call, so a deep but
        # allowed template may end in a clean error there; it still must not crash.
        assert outcome == "ok" or outcome.startswith(RENDER), outcome
    elif case in SMALL_STACK_OK:
        assert outcome == "ok"
    else:
        assert outcome.startswith(RENDER), outcome


def run_case(setup, call, **env):
    code = PRELUDE + setup + "\ndef call():\n    " + call + "\n" + RUN
    # The same interpreter the same way (without `site` under the sanitizer run).
    flags = ["-S"] if sys.flags.no_site else []
    done = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          timeout=HANG_SECONDS, env={**os.environ, **env})
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_input_is_a_clear_bounded_error(case):
    setup, call, expected = CASES[case]
    result = run_case(setup, call)
    outcome = result["outcome"]
    assert outcome.startswith(expected), outcome
    assert result["grown"] < MEGABYTES, result


# OpenSSL configured with only its null provider offers no algorithm through its providers.
# The digests do not go through them (a render hashes with SHA-256's own functions), so the
# render still hands out the true digest, not a failure and not a made-up one.
NULL_PROVIDER = """openssl_conf = init
[init]
providers = providers
[providers]
null = null
[null]
activate = 1
"""


def test_digests_do_not_depend_on_the_provider_configuration(tmp_path):
    conf = tmp_path / "openssl.cnf"
    conf.write_text(NULL_PROVIDER)
    expected = hashlib.sha256(b"Hi").hexdigest()
    call = f"assert body('Hi').render(Any, data={{}}).render_hash == {expected!r}"
    assert run_case("", call, OPENSSL_CONF=str(conf))["outcome"] == "ok"


# Ten million loop steps: seconds of work that end in the iteration bound unless something
# stops them first.
LONG_RENDER = ("{% for i in range(100000) %}{% for j in range(100) %}{% set x = j * 2 %}"
               "{% endfor %}{% endfor %}")
INTERRUPT = textwrap.dedent("""
    import signal
    class Stop(Exception):
        pass
    def stop(*_):
        raise ERROR("alarm")
    signal.signal(signal.SIGALRM, stop)
    p = body(LONG)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        CALL
        outcome = "returned"
    except ERROR as e:
        # The handler's own exception, neither wrapped nor chained.
        outcome = f"stopped: {type(e).__name__}({e}) context={e.__context__!r}"
    except quorlen.QuorlenError as e:
        outcome = "ran to its bound: " + str(e)
    signal.setitimer(signal.ITIMER_REAL, 0)
    after = body("{{ x }}", x="string").render(Any, data={"x": "still fine"}).text
    print(json.dumps({"outcome": outcome, "after": after}))
""")


@pytest.mark.parametrize("error", ["Stop", "KeyboardInterrupt"])
@pytest.mark.parametrize("call", ["p.render(Any, data={})",
                                  "quorlen.Composition.from_messages([(p, Any())]).resolve()"])
def test_a_signal_handler_that_raises_stops_a_long_render(call, error):
    code = PRELUDE + INTERRUPT.replace("LONG", repr(LONG_RENDER)).replace("CALL", call).replace(
        "ERROR", error)
    flags = ["-S"] if sys.flags.no_site else []
    done = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          timeout=HANG_SECONDS)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.splitlines()[-1])
    assert result == {"outcome": f"stopped: {error}(alarm) context=None", "after": "still fine"}
