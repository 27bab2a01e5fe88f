"""Every operation of a render is charged at the work it really does, so no template, however
it combines operations, keeps a render running for long: a substring search is linear, comparing
two strings costs their common prefix, case folding costs the text folded, a sum appends in place.

Each case renders in a fresh interpreter whose address space is capped, with long strings bound
as data (as a caller would hand them in) or built inside the template. It either gives the right
answer or fails with a clear error row; a case that ran for minutes or hours before is caught by
the hang guard, one that materialised gigabytes by the cap."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

# A hang guard, not a speed check: each case ends within a few seconds here, but the suites also
# run under sanitizers and on loaded machines.
HANG_SECONDS = 300
ADDRESS_SPACE = 3 << 30

PRELUDE = textwrap.dedent("""
    import json, typing
    import pydantic, quorlen
    BOUND = {
        "h": "a" * 8_000_000,            # a haystack of one letter
        "n": "a" * 50_000 + "b",         # a needle that nearly matches it everywhere
        "b": "x" * 8_000_000,            # two long strings that differ at their last byte
        "c": "x" * 7_999_999 + "y",
        "t": "b" * 8_000_000 + "a",      # a long set of characters to strip
        "p": "q" * 8_000_000,            # a long attribute path
    }
    Model = pydantic.create_model("Model", **{k: (str, None) for k in BOUND})
    def render(text):
        prompt = quorlen.Prompt({"name": "g", "role": "user", "body": text, "variables": {
            k: {"type": "string", "trusted": True} for k in BOUND}})
        return prompt.render(Model(**BOUND), unsafe_reveal_render_detail=True).text
    try:
        outcome = "ok " + render(SOURCE)
    except quorlen.QuorlenError as e:
        outcome = type(e).__name__ + ": " + str(e)
    except Exception as e:
        outcome = "other " + type(e).__name__ + ": " + str(e)
    print(json.dumps(outcome[:300]))
""")

FAILED = "PromptRenderError: render failed (1 error(s)); template: limit exceeded: "
WORK = FAILED + "the render does too much work"
LOOP = "{% for i in range(100000) %}{0}{% endfor %}"

CASES = {
    # Substring search, whatever the needle.
    "in-near-miss": ("{{ n in h }}", "ok False"),
    "replace-near-miss": ("{{ h|replace(n, '')|length }}", "ok 8000000"),
    "split-near-miss": ("{{ h.split(n)|length }}", "ok 1"),
    "in-test-near-miss": ("{{ [n, n]|select('in', h)|list|length }}", "ok 0"),
    # Comparisons cost the common prefix, even between many references to one long string.
    "unique-of-one-string": ("{{ ([b] * 1000)|unique|length }}", "ok 1"),
    "unique-of-two-strings": ("{{ ([b, c] * 500)|unique|length }}", WORK),
    "max-of-long-strings": ("{{ ([b, c] * 5000)|max|length }}", WORK),
    "min-of-long-strings": ("{{ ([b, c] * 5000)|min|length }}", WORK),
    "sort-of-long-strings": ("{{ ([b, c] * 500)|sort|length }}", WORK),
    "groupby-long-keys": ("{{ ([{'k': b}, {'k': c}] * 500)|groupby('k')|length }}", WORK),
    "in-list-of-long-strings": ("{{ c in [b] * 100000 }}", WORK),
    "index-of-long-string": ("{{ ([b] * 100000).index(c) }}", WORK),
    "eq-test-long-strings": ("{{ ([b] * 100000)|select('eq', c)|list|length }}", WORK),
    "sameas-long-strings": ("{{ ([b] * 100000)|select('sameas', c)|list|length }}", WORK),
    "startswith-many-long": ("{{ c.startswith([b] * 100000) }}", WORK),
    "map-lookup-long-key": ("{% set m = {b: 1} %}" + LOOP.replace("{0}", "{% set x = m[c] %}"), WORK),
    "map-literal-long-keys": (LOOP.replace("{0}", "{% set m = {b: 1, c: 2} %}"), WORK),
    "changed-long-values": (LOOP.replace("{0}", "{{ loop.changed(b if i % 2 else c) }}"), WORK),
    # Case changes and folding cost the text they read.
    "map-lower": ("{{ ([b] * 1000)|map('lower')|list|length }}", WORK),
    "map-title": ("{{ ([b] * 1000)|map('title')|list|length }}", WORK),
    "sort-folding-long": ("{{ ([b, b|upper] * 500)|sort|length }}", WORK),
    # Sums append in place.
    "sum-of-lists": ("{{ ([[0]] * 40000)|sum(start=[])|length }}", "ok 40000"),
    "sum-of-characters": ("{{ ('x' * 1000000)|list|sum(start='')|length }}", "ok 1000000"),
    # Work that each call does beyond the value it is given.
    "strip-long-set": ("{{ h|trim(t)|length }}{{ h.strip(t)|length }}", "ok 00"),
    "strip-long-set-in-a-loop": (LOOP.replace("{0}", "{{ 'a'|trim(t) }}"), WORK),
    "long-attribute-path": ("{{ ([1] * 1000000)|map(attribute=p)|list|length }}", WORK),
    "repetition-in-a-loop": (LOOP.replace("{0}", "{% set r = 'x' * 1000000 %}"), WORK),
    "slice-in-a-loop": (LOOP.replace("{0}", "{% set r = b[:] %}"), WORK),
    "range-in-a-loop": (LOOP.replace("{0}", "{% set r = range(100000) %}"), WORK),
    "batch-filler-in-a-loop": (LOOP.replace("{0}", "{% set r = [1]|batch(1000000, 0) %}"), WORK),
    "startingwith-printed-list": ("{% set l = [0] * 1000000 %}"
                                  + LOOP.replace("{0}", "{% if [l] is startingwith 'x' %}{% endif %}"),
                                  WORK),
    # Printing a list stops at the render's bound, not at the largest bound any render has.
    "print-shared-long-strings": ("{{ ([b] * 100000) }}", FAILED + "output is too long"),
    "string-of-shared-long-strings": ("{{ ([b] * 100000)|string|length }}",
                                      FAILED + "string is too long"),
    "pprint-shared-lists": ("{% set l = [0] * 1000000 %}{{ ([l] * 1000000)|pprint|length }}",
                            FAILED + "string is too long"),
}


def cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def run_case(source):
    code = f"SOURCE = {source!r}\n" + PRELUDE
    # The same interpreter the same way (without `site` under the sanitizer run). A sanitizer
    # reserves terabytes of address space for its shadow memory: no cap there.
    flags = ["-S"] if sys.flags.no_site else []
    sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
    done = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                          timeout=HANG_SECONDS, preexec_fn=None if sanitized else cap_address_space)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_work_is_charged_at_its_cost(case):
    source, expected = CASES[case]
    assert run_case(source).startswith(expected)
