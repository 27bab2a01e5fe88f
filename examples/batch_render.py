"""Render one prompt over many rows in worker processes.

The prompt is built once and pickled into each worker (as its definition and a reference
to its validators model, so it is checked again on arrival); every worker validates and
renders its share of the rows. The result, in row order, is the same as rendering every row here:
texts and render hashes are checked against a serial run.

    python examples/batch_render.py --rows 100000 --workers 2
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import time
from collections.abc import Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor
from typing import Any

import pydantic

import quorlen

DEFINITION = """\
name: ticket_triage
role: system
body: |
  Triage ticket {{ ticket_id }} from {{ customer | title }} ({{ plan }} plan).
  {% for line in lines -%}
  - {{ line | trim }}
  {% endfor -%}
  Answer with one of: {{ labels | join(", ") }}.
variables:
  ticket_id: {type: integer, trusted: true}
  customer: {type: string, trusted: false}
  plan: {type: string, trusted: true}
  lines: {type: array, trusted: false}
  labels: {type: array, trusted: true}
"""


class Ticket(pydantic.BaseModel):
    ticket_id: int
    customer: str
    plan: str
    lines: list[str]
    labels: list[str]


# (text, render_hash) of one row.
Rendered = tuple[str, str]


def make_prompt() -> quorlen.Prompt:
    return quorlen.Prompt.from_yaml(DEFINITION, validators=Ticket)


def make_row(i: int) -> dict[str, Any]:
    return {"ticket_id": i,
            "customer": f"customer number {i}",
            "plan": ("free", "team", "enterprise")[i % 3],
            "lines": [f"  line {k} of ticket {i}  " for k in range(i % 4 + 1)],
            "labels": ["billing", "bug", "question"]}


def make_rows(count: int) -> list[dict[str, Any]]:
    return [make_row(i) for i in range(count)]


def render_rows(prompt: quorlen.Prompt, rows: Sequence[dict[str, Any]]) -> list[Rendered]:
    results = (prompt.render(data=row) for row in rows)
    return [(result.text, result.render_hash) for result in results]


# Each worker process holds the prompt it was given at start-up.
_worker_prompt: quorlen.Prompt | None = None


def _start_worker(prompt: quorlen.Prompt) -> None:
    global _worker_prompt
    _worker_prompt = prompt


def _render_chunk(rows: Sequence[dict[str, Any]]) -> list[Rendered]:
    assert _worker_prompt is not None, "worker started without its prompt"
    return render_rows(_worker_prompt, rows)


def chunks(rows: Sequence[dict[str, Any]], size: int) -> Iterator[Sequence[dict[str, Any]]]:
    for start in range(0, len(rows), size):
        yield rows[start:start + size]


def render_parallel(prompt: quorlen.Prompt, rows: Sequence[dict[str, Any]], workers: int,
                    chunk_size: int = 1000) -> list[Rendered]:
    # Rows travel in chunks: a task per row would cost more in messaging than the render.
    # "spawn" starts clean interpreters, as any platform would, so everything a worker
    # needs travels explicitly.
    with ProcessPoolExecutor(max_workers=workers,
                             mp_context=multiprocessing.get_context("spawn"),
                             initializer=_start_worker, initargs=(prompt,)) as pool:
        rendered: list[Rendered] = []
        for part in pool.map(_render_chunk, chunks(rows, chunk_size)):
            rendered.extend(part)
        return rendered


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    prompt = make_prompt()
    rows = make_rows(args.rows)
    start = time.perf_counter()
    serial = render_rows(prompt, rows)
    serial_seconds = time.perf_counter() - start

    start = time.perf_counter()
    parallel = render_parallel(prompt, rows, args.workers)
    parallel_seconds = time.perf_counter() - start

    if parallel != serial:
        raise SystemExit("parallel results differ from the serial run")
    print(f"{args.rows} rows: serial {args.rows / serial_seconds:,.0f} rows/s, "
          f"{args.workers} processes {args.rows / parallel_seconds:,.0f} rows/s "
          f"(pool start-up included); results identical")


if __name__ == "__main__":
    main()
