"""Render one prompt over many rows on a Dask cluster.

A local cluster of worker processes stands in for a real one. The rows form a partitioned
bag whose partitions are made where they are rendered (as rows read from storage would
be), each partition is rendered by one worker, and the results come back in row order,
identical (texts and render hashes) to a serial run.

    python examples/dask_render.py --rows 100000 --workers 2
"""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Iterable

import dask.bag
from distributed import Client, LocalCluster

import quorlen
from batch_render import Rendered, make_prompt, make_row, make_rows, render_rows


def render_partition(row_numbers: Iterable[int], prompt: quorlen.Prompt) -> list[Rendered]:
    return render_rows(prompt, [make_row(i) for i in row_numbers])


def render_on_cluster(client: Client, prompt: quorlen.Prompt, rows: int,
                      partitions: int) -> list[Rendered]:
    # The prompt travels pickled with the tasks: its definition and a reference to its
    # validators model, checked again where it arrives.
    bag = dask.bag.from_sequence(range(rows), npartitions=partitions)  # type: ignore[no-untyped-call]
    rendered = bag.map_partitions(render_partition, prompt)
    result: list[Rendered] = client.compute(rendered).result()  # type: ignore[no-untyped-call]
    return result


def start_cluster(workers: int) -> LocalCluster:
    # One single-threaded process per worker: a render holds the interpreter lock
    # throughout, so threads within one process would only take turns.
    return LocalCluster(n_workers=workers, threads_per_worker=1,  # type: ignore[no-untyped-call]
                        processes=True, dashboard_address=None)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--partitions", type=int, default=0, help="default: four per worker")
    args = parser.parse_args()
    partitions = args.partitions or 4 * args.workers

    prompt = make_prompt()
    start = time.perf_counter()
    serial = render_rows(prompt, make_rows(args.rows))
    serial_seconds = time.perf_counter() - start

    with start_cluster(args.workers) as cluster, \
            Client(cluster) as client:  # type: ignore[no-untyped-call]
        client.wait_for_workers(args.workers)
        start = time.perf_counter()
        distributed = render_on_cluster(client, prompt, args.rows, partitions)
        cluster_seconds = time.perf_counter() - start

    if distributed != serial:
        raise SystemExit("cluster results differ from the serial run")
    print(f"{args.rows} rows: serial {args.rows / serial_seconds:,.0f} rows/s, "
          f"Dask with {args.workers} worker processes {args.rows / cluster_seconds:,.0f} rows/s "
          f"(results gathered to the client included); results identical")


if __name__ == "__main__":
    main()
