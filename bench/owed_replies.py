"""What the serial line's owed replies cost and keep, on a pseudo-terminal whose far end plays the
hands (simulated_hand), several builds measured side by side in one interleaved run.

- "two hands": hands at 0x7E and 0x7F on one line, both answering the broadcast id (0x7E after
  2 ms, 0x7F after 30 ms), each its own id after 30 ms. `tavi3_auto_detect(scan_all=True)` must
  find both; then each is opened from its find and one register is read: each must give its own
  value. Prints how many runs found both and read both right, and the scan's wall time.
- "late probes": one hand at 0x7E that answers every presence probe (the broadcast one too, as
  itself) 150 ms late, past the probe's 100 ms attempt, and every other read after 5 ms; the scan
  without the identity read, then the user's connect and first read. The last reply still allowed
  is the last probe's, until 200 ms after that probe reached the hand; prints how long after that
  moment the first read reached the hand (at most 10 ms is the goal; below 0: the probe's own
  reply came and settled what the line owed), and whether it gave the hand's own value.

Each run is a child process of its own. Run from the checkout:
`python3 bench/owed_replies.py --module-dir build/<dir> [--module-dir <other>] [--rounds N]`.
"""

from __future__ import annotations

import asyncio
import statistics
import time

import case_rounds

OWN_VALUE = {0x7E: 3126, 0x7F: 3127}
PROTECT_CURRENT = 200


def two_hands() -> dict:
    import main_mod
    from simulated_hand.identity_hand import identity_hand
    from simulated_hand.multi_drop import MultiDropHands
    from simulated_hand.pty_server import FakeRtuPty

    hands = MultiDropHands({0x7E: 0.002, 0x7F: 0.03}, 0.03)
    for hand in OWN_VALUE:
        identity_hand(hand, hand=hands)
        hands.set_holding(hand, PROTECT_CURRENT, [OWN_VALUE[hand]])

    async def scan_and_read(port: str):
        start = time.monotonic()
        found = await main_mod.tavi3_auto_detect(port=port, scan_all=True,
                                                 protocol=main_mod.ZelkoProtocolType.Modbus)
        took = time.monotonic() - start
        values = {}
        for device in found:
            ctx = await main_mod.init_from_detected(device)
            try:
                values[device.slave_id] = await ctx.tavi3_get_global_protect_current(
                    device.slave_id)
            except RuntimeError:
                values[device.slave_id] = None
            finally:
                await ctx.close()
        return took, values

    with FakeRtuPty(hands) as server:
        took, values = asyncio.run(scan_and_read(server.port))
    return {"took": took, "found_both": sorted(values) == sorted(OWN_VALUE),
            "own": all(values.get(h) == v for h, v in OWN_VALUE.items())}


def late_probes() -> dict:
    import main_mod
    from simulated_hand import rtu_codec as rtu
    from simulated_hand.identity_hand import identity_hand
    from simulated_hand.multi_drop import MultiDropHands
    from simulated_hand.pty_server import FakeRtuPty

    class LateProbes(MultiDropHands):
        def serve_line(self, frame: bytes):
            request = rtu.decode_request(frame)
            probe = (request.function, request.address) == (rtu.READ_HOLDING, 108)
            self.read_time = 0.15 if probe else 0.005
            self.broadcast_times = {0x7E: 0.15 if probe else None}
            return super().serve_line(frame)

    hand = LateProbes({0x7E: 0.15})
    identity_hand(0x7E, hand=hand)
    hand.set_holding(0x7E, PROTECT_CURRENT, [OWN_VALUE[0x7E]])
    main_mod.tavi3_set_skip_device_info_query(True)

    async def scan_and_read(port: str):
        found = await main_mod.tavi3_auto_detect(port=port, broadcast=True,
                                                 protocol=main_mod.ZelkoProtocolType.Modbus)
        ctx = await main_mod.init_from_detected(found[0])
        try:
            return await ctx.tavi3_get_global_protect_current(0x7E)
        except RuntimeError:
            return None
        finally:
            await ctx.close()

    with FakeRtuPty(hand) as server:
        value = asyncio.run(scan_and_read(server.port))
    probes = [r.at for r in hand.requests if (r.kind, r.address) == ("read_holding", 108)]
    read = next(r.at for r in hand.requests if r.address == PROTECT_CURRENT)
    return {"past": read - (probes[-1] + 0.2), "own": value == OWN_VALUE[0x7E],
            "slip": server.slip}


CASES = {"two hands": two_hands, "late probes": late_probes}


def report(d: str, case: str, results: list[dict]) -> None:
    own = sum(r["own"] for r in results)
    if case == "two hands":
        took = [r["took"] for r in results]
        both = sum(r["found_both"] for r in results)
        print(f"{d} two hands, scan_all: found both in {both}/{len(results)}, each read its "
              f"own value in {own}/{len(results)}; scan wall median "
              f"{statistics.median(took):.3f} s, worst {max(took):.3f} s")
    else:
        past = [r["past"] * 1000 for r in results]
        print(f"{d} late probes, the first read after the scan: reached the hand "
              f"{statistics.median(past):.0f} ms (median), {max(past):.0f} ms (worst) after the "
              f"last allowed reply's end; its own value in {own}/{len(results)}; fake's worst "
              f"slip {max(r['slip'] for r in results) * 1000:.0f} ms")


if __name__ == "__main__":
    case_rounds.main(__file__, CASES, report)
