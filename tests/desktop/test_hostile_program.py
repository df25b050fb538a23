#!/usr/bin/env python3
"""The real program against a hostile directory: korvane with its back end and page on a private
Xvfb display, korvane-sim on loopback with its /_sim/hostile switches.

    test_hostile_program.py --korvane PATH --sim PATH --artifacts DIR

Bad text, a record with a text id and a huge name arrive in the hub's first batch; the list
keeps every other record, repairs and caps the text, and says nothing is wrong. A frame header
announcing 2^50 bytes and a message that never ends each fail their session at once with a read
error on the status line, and the list loads once the hub behaves; a hub that churns ids never
grows the list. The back end's and the web
process's memory stay under a ceiling.

Exit code 0 on success, 1 on failure, 77 when the machine has no Xvfb.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvdesktop  # noqa: E402
from kvdesktop import WebDriver, check, status_kib, wait_for, web_processes  # noqa: E402
from test_program import Sim, env_for  # noqa: E402

SERVERS = 600
CHURN = 200  # servers with fresh ids per tick
CHURN_TICKS = 15
HUGE_NAME = 4_000_000  # bytes: a batch with it stays under the client's 8 MiB message limit
# Peak resident memory (VmHWM), KiB. The back end holds a few hundred servers; the web process
# draws them. Without the caps a 4 MB name alone cost the page hundreds of MB.
BACK_END_CEILING_KIB = 400 * 1024
PAGE_CEILING_KIB = 700 * 1024


# Set from --sanitized: the back end runs under a sanitizer, whose shadow memory and
# quarantine triple what it holds (the unbounded growth this guards against is gigabytes).
BACK_END_FACTOR = 1


def check_memory(pid, when):
    back_end = status_kib(pid, "VmHWM")
    check(back_end < BACK_END_CEILING_KIB * BACK_END_FACTOR,
          f"{when}: back end peaked at {back_end} KiB")
    pages = web_processes(pid)
    check(pages, "no web process found")
    for p in pages:
        page = status_kib(p, "VmHWM")
        check(page < PAGE_CEILING_KIB, f"{when}: web process peaked at {page} KiB")
    print(f"{when}: back end VmHWM {back_end} KiB, VmRSS {status_kib(pid, 'VmRSS')} KiB; "
          f"web process VmHWM {[status_kib(p, 'VmHWM') for p in pages]} KiB", flush=True)


def status_line(wd):
    return wd.execute("return document.getElementById('status-text').textContent;")


def settled(wd, count):
    """The state once the hub's list of `count` servers has fully arrived."""
    def ready():
        st = wd.call("GetInitialState")["ok"]
        done = st["count"] == count and not st["hub_warming"] and st["hub_connected"]
        return st if done else None
    return ready


def case_hostile(args, d):
    sim = Sim(args.sim, "--servers", str(SERVERS), "--delta-interval-ms", "0")
    count_rows = "return document.querySelectorAll('#list-body .server-row').length;"
    try:
        sim.get(f"/_sim/hostile?bad_text=1&bad_record=1&huge_name={HUGE_NAME}")
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            pid = wd.pid_of_browser()

            # One bad record costs only itself: the three hostile records that decode stay.
            state = wait_for("the list with the hostile records", settled(wd, SERVERS + 3),
                             timeout=90)
            check(state["error"] == "", f"error shown: {state['error']}")
            names = {r["id"]: r["name"] for r in state["servers"]}
            check(names.get(4000000001) == "cut \ufffd", repr(names.get(4000000001)))
            check(names.get(4000000002) == "raw \ufffd\ufffd bytes \ufffd",
                  repr(names.get(4000000002)))
            huge = names.get(4000000003, "")
            check(0 < len(huge) <= 256 and huge.endswith("\u2026"), f"{len(huge)} characters")
            status = status_line(wd)
            check(" \u2014 " not in status, f"a problem on the status line: {status}")
            crash_log = os.path.join(d.root, "home", ".local", "state", "Korvane", "crash.log")
            wait_for("the skipped record in the crash log", lambda: os.path.exists(crash_log)
                     and "hub batch: skipped 1 of" in open(crash_log).read(), timeout=10)
            wait_for("rows in the page", lambda: wd.execute(count_rows) > 0, timeout=60)
            check_memory(pid, "after the hostile records")
            check(os.path.exists(f"/proc/{pid}"), "the program ended")
    finally:
        sim.close()


def wait_for_quietly(predicate, timeout):
    """wait_for, giving False instead of failing, so the caller can say what it saw."""
    try:
        return wait_for("", predicate, timeout=timeout)
    except AssertionError:
        return False


def hub_failure(wd, text):
    """The state once the hub session has failed with `text`, shown on the status line."""
    def failed():
        st = wd.call("GetInitialState")["ok"]
        if st["hub_connected"] or text not in st["error"]:
            return None
        return st if text in status_line(wd) else None
    return failed


def case_frame_faults(args, d):
    """A hub that sends a frame header announcing 2^50 bytes, then one whose message never ends:
    each session fails at once with a read error on the status line, memory stays bounded, and
    once the hub behaves the next reconnect loads the list. Then a hub that churns ids: the list
    keeps the directory's size."""
    sim = Sim(args.sim, "--servers", str(SERVERS), "--delta-interval-ms", "0")
    too_big = "hub read: message larger than the limit"
    try:
        sim.get("/_sim/hostile?huge_frame=1")
        with WebDriver(d, args.korvane, env=env_for(sim)) as wd:
            wd.wait_page(timeout=60)
            pid = wd.pid_of_browser()
            # Refused at the frame header, well before the 20 s that a hub which never sends
            # a message is given (the limit this case ran into before).
            wait_for("the huge frame refused", hub_failure(wd, too_big), timeout=15)

            # Every session that starts after the switch gets the endless message; the start of
            # the second one shows that the first has ended. The endless message keeps the
            # connection busy, so no idle limit can end that session: only the message limit.
            sim.get("/_sim/hostile?endless=1")
            before = sim.get("/_sim/stats")["hub_connects"]
            wait_for("a reconnect after an endless message",
                     lambda: sim.get("/_sim/stats")["hub_connects"] > before + 1, timeout=70)
            wait_for("the endless message refused", hub_failure(wd, too_big), timeout=15)
            check_memory(pid, "after the frame faults")
            endless_at = sim.get("/_sim/stats")["hub_connects"]

            sim.get("/_sim/reset")
            state = wait_for("the list after the hub recovered", settled(wd, SERVERS), timeout=60)
            check(state["error"] == "", f"error still shown: {state['error']}")
            check(sim.get("/_sim/stats")["hub_connects"] > endless_at, "no reconnect after reset")
            wait_for("the status line without the failure",
                     lambda: too_big not in status_line(wd), timeout=10)

            # A hub that churns ids: every tick brings CHURN new servers and removes the last
            # tick's. The list follows the directory instead of keeping every id it ever saw.
            original = {r["id"] for r in state["servers"]}
            sim.get(f"/_sim/hostile?id_churn={CHURN}")
            for _ in range(CHURN_TICKS):
                sim.get("/_sim/tick")

            def churned():
                st = wd.call("GetInitialState")["ok"]
                ids = {r["id"] for r in st["servers"]}
                new = ids - original
                return st if len(ids) == SERVERS + CHURN and len(new) == CHURN else None
            wait_for("the list after the churn", churned, timeout=30)
            # The page counts what it was given ("shown / total" while a filter hides some):
            # the directory's list, not every id it ever sent.
            total = f"{SERVERS + CHURN:,} servers"
            shown = []

            def page_count():
                shown.append(wd.execute(
                    "return document.getElementById('server-count').textContent;"))
                return shown[-1] == total or shown[-1].endswith(" / " + total)
            if not wait_for_quietly(page_count, timeout=15):
                check(False, f"the page counts {shown[-1]!r}, expected {total!r}")
            check_memory(pid, "after the id churn")
            check(os.path.exists(f"/proc/{pid}"), "the program ended")
            print(f"hub sessions: {sim.get('/_sim/stats')['hub_connects']}", flush=True)
    finally:
        sim.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvane", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("--sanitized", action="store_true")
    args = ap.parse_args()
    if args.sanitized:
        global BACK_END_FACTOR
        BACK_END_FACTOR = 3

    def both(d):
        case_hostile(args, d)
        case_frame_faults(args, d)
    return kvdesktop.run_case(args.artifacts, "program-hostile", both)


if __name__ == "__main__":
    sys.exit(main())
