"""The batch and Dask examples give, row for row, what a serial render gives."""

import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

import batch_render  # noqa: E402
import quorlen  # noqa: E402

ROWS = 150


@pytest.fixture(scope="module")
def prompt():
    return batch_render.make_prompt()


@pytest.fixture(scope="module")
def serial(prompt):
    rendered = batch_render.render_rows(prompt, batch_render.make_rows(ROWS))
    # The rows differ from one another, so a result out of place cannot pass unnoticed.
    assert len(set(rendered)) == ROWS
    return rendered


def test_process_pool_matches_a_serial_run(prompt, serial):
    # Chunks that do not divide the rows evenly: the last, short one must not be lost.
    parallel = batch_render.render_parallel(prompt, batch_render.make_rows(ROWS), workers=2,
                                            chunk_size=40)
    assert parallel == serial


def test_dask_cluster_matches_a_serial_run(prompt, serial):
    pytest.importorskip("distributed")
    import dask_render
    from distributed import Client

    with dask_render.start_cluster(2) as cluster, Client(cluster) as client:
        client.wait_for_workers(2)
        assert dask_render.render_on_cluster(client, prompt, ROWS, partitions=4) == serial


def test_a_row_failing_validation_in_a_worker_reaches_the_caller_as_such(prompt):
    rows = batch_render.make_rows(ROWS)
    rows[97]["ticket_id"] = "not a number"
    with pytest.raises(quorlen.PromptValidationError) as raised:
        batch_render.render_parallel(prompt, rows, workers=2, chunk_size=40)
    assert [(row.field, row.code) for row in raised.value.errors] == [("ticket_id", "validation")]
