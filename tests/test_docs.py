"""The README and docs/ stay true: their examples run.

Every ```python block runs; the blocks of one page run in order in one namespace, as a
reader would paste them. Every ```json, ```yaml and ```toml block is a definition and must
load. A block preceded by the line `<!-- not run -->` is skipped (kept for the few that
cannot run here, e.g. ones that need files or a network).
"""

import re
from pathlib import Path

import pytest

import quorlen

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SKIP_MARK = "<!-- not run -->"
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```\s*$", re.MULTILINE | re.DOTALL)
LOADERS = {"json": quorlen.Prompt.from_json, "yaml": quorlen.Prompt.from_yaml,
           "toml": quorlen.Prompt.from_toml}


def blocks(page, languages):
    """(language, first line number, code) of each block to run, in page order."""
    text = page.read_text(encoding="utf-8")
    found = []
    for match in FENCE.finditer(text):
        language = match.group(1)
        if language not in languages:
            continue
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        if before.strip() == SKIP_MARK:
            continue
        first_line = text.count("\n", 0, match.start(2)) + 1
        found.append((language, first_line, match.group(2)))
    return found


def page_id(page):
    return str(page.relative_to(ROOT))


def test_the_block_finder_reads_fences_and_skip_marks(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("Intro\n\n```python\nx = 1\n```\n\n<!-- not run -->\n```python\nnope()\n```\n"
                    "```sh\nmake\n```\n```yaml\nname: a\n```\n")
    assert blocks(page, {"python"}) == [("python", 4, "x = 1\n")]
    assert blocks(page, {"yaml"}) == [("yaml", 15, "name: a\n")]


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_python_blocks_run(page, capsys):
    namespace = {"__name__": "__doc_example__"}
    for _, first_line, code in blocks(page, {"python"}):
        # Padding keeps the page's line numbers in a traceback.
        compiled = compile("\n" * (first_line - 1) + code, str(page), "exec")
        exec(compiled, namespace)


DEFINITION_BLOCKS = [(page, block) for page in PAGES for block in blocks(page, set(LOADERS))]


@pytest.mark.parametrize("page, block", DEFINITION_BLOCKS,
                         ids=[f"{page_id(p)}:{b[1]}" for p, b in DEFINITION_BLOCKS])
def test_definition_blocks_load(page, block):
    language, _, text = block
    prompt = LOADERS[language](text, validators=DeclaresEverything)
    assert prompt.name


class DeclaresEverything:
    """Validators that declare every name, so that a page may mark variables
    `validation_required` without showing its model."""

    class _AllNames:
        def __contains__(self, name):
            return True

    model_fields = _AllNames()

