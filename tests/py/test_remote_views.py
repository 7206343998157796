"""A remote board's stream whose kept views hold its whole ring: the rest
of the run is lost as "recorder", as on a local board, and the iteration ends."""

import threading

import numpy as np

import kavrix
import test_remote
from conftest import counter_ok
from test_remote import nats_url, publish  # noqa: F401  (fixtures and helpers)

# Skipped, or failed under KAVRIX_REQUIRE_ALL, as the other remote tests are.
pytestmark = test_remote.pytestmark
if hasattr(test_remote, "_everything_required"):
    from test_remote import _everything_required  # noqa: F401


def test_views_kept_past_the_ring_lose_the_rest_of_a_run_as_recorder(nats_url, serial):
    span = 6000
    publish(nats_url, serial, "--samples", str(span))
    with kavrix.remote(nats_url) as r, r.open(serial) as b:
        s = b.stream(block=50, ring_seconds=0.05)  # a ring of 500
        kept = []
        t = threading.Thread(target=lambda: kept.extend(s), daemon=True)  # keeps every block
        t.start()
        t.join(60)
        stuck = t.is_alive()
        if stuck:
            s.close()
        assert not stuck, "the stream waited for views that were never freed"
        with_rows = [blk for blk in kept if len(blk.data)]
        assert sum(len(blk.data) for blk in with_rows) == s.ring_size == s.ring_held
        for blk in with_rows:
            assert counter_ok(blk.data[:, 0], np.arange(blk.index, blk.index + len(blk.data)))
        holes = [h for blk in kept for h in blk.lost]
        assert {h.cause for h in holes} == {"recorder"}
        expect = s.first_index
        for blk in kept:
            for h in blk.lost:
                assert h.first == expect
                expect += h.count
            assert blk.index == expect
            expect += len(blk.data)
        assert expect == s.first_index + span
