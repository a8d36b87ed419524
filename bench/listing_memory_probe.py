#!/usr/bin/python3
"""Where the memory of a shown N-entry remote folder goes, step by step, in the real window.

Under Xvfb, driven by WebKitWebDriver, with JavaScriptCore's test object exposed (JSC_useDollarVM)
so that each step can run a full collection in the web process first: what is left after it is
live, what goes with it was collector slack. Steps, each read as RSS/PSS of both processes:
  idle; the listing command's reply parsed and dropped; kept; the reply's text alone; the store's
  listing shown in the pane; scrolled to the end; another folder shown (the big listing dropped).

With "rounds" it runs the benchmark's three rounds (listing and scroll to the end) and reads the
memory every 20 s after them; "lists" the same without the scrolls; "plain" scrolls a tall element
that draws no rows instead.

usage: bench/listing_memory_probe.py BINARY [entries=100000] [steps|rounds|lists|plain]
"""

import os
import pwd
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402
from browser_window_bench import SCROLL, make_folder, memory_kib, mib, open_files_view, program_processes  # noqa: E402

SETTLE_S = 4

RAW = r"""
const [id, dir, keep, done] = arguments;
window.__TARNVALE_IPC__.invoke('sftp_list_remote', {sessionId: id, path: dir})
  .then(r => { if (keep) window.__probeKept = r; done({n: r[1].length}); }, e => done({error: String(e)}));
"""

LIST = r"""
const [id, dir, done] = arguments;
const sftp = document.querySelector('#__nuxt').__vue_app__.config.globalProperties.$pinia._s.get('sftp');
sftp.fetchRemoteDir(id, dir, {force: true}).then(() => requestAnimationFrame(() => requestAnimationFrame(() =>
  done({n: sftp.remoteFiles.length}))));
"""


def main():
    binary = os.path.abspath(sys.argv[1])
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    mode = sys.argv[3] if len(sys.argv) > 3 else "steps"
    os.environ["JSC_useDollarVM"] = "1"
    env = e2e.Environment(binary, keep=bool(os.environ.get("TARNVALE_E2E_KEEP"))).start()
    print(f"folder: {env.tmp}")
    try:
        sshd = e2e.Sshd(os.path.join(env.tmp, "sshd")).start()
        folder, _ = make_folder(env.tmp, entries)
        user = pwd.getpwuid(os.getuid()).pw_name
        driver = e2e.WebDriver(env.env(env.data_home("probe")), os.path.join(env.tmp, "driver.log")).start()
        try:
            opened = open_files_view(driver, binary, sshd, user)
            backend, web = program_processes(driver.proc.pid, binary)
            has_gc = driver.execute("return typeof $vm !== 'undefined' && typeof $vm.gc === 'function'")
            print(f"full collection in the web process available: {has_gc}")
            rows = []

            def step(label, collect=True):
                time.sleep(1)
                if collect and has_gc:
                    driver.execute("$vm.gc()")
                time.sleep(SETTLE_S)
                if collect and has_gc:
                    driver.execute("$vm.gc()")
                    time.sleep(1)
                b, w = memory_kib(backend), memory_kib(web)
                rows.append((label, b, w))
                print(f"{label:58s} back end RSS {mib(b[0]):6.0f} PSS {mib(b[1]):6.0f} | "
                      f"web RSS {mib(w[0]):6.0f} PSS {mib(w[1]):6.0f} MiB", flush=True)

            if mode == "plain":
                # Scrolling a tall element with nothing in it re-rendered: what the drawing keeps.
                step("idle, remote home shown", collect=False)
                driver.execute("""const o = document.createElement('div'); o.id = 'probe-scroll';
                  o.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:99999;background:#123';
                  const c = document.createElement('div'); c.style.height = '2400000px';
                  c.style.background = 'repeating-linear-gradient(#234 0 12px, #345 12px 24px)';
                  o.appendChild(c); document.body.appendChild(o);""")
                for _ in range(3):
                    driver.execute_async(SCROLL.replace('[data-scroll="remote"]', '#probe-scroll')
                                         .replace("document.querySelector('#remote-row-' + (last))", "true"),
                                         4000, 0)
                step("after three scrolls of a plain tall element", collect=False)
                time.sleep(15)
                step("  20 s later", collect=False)
                return
            if mode != "steps":
                # The benchmark's rounds (with or without the scroll), then the memory as time passes.
                step("idle, remote home shown", collect=False)
                for _ in range(3):
                    driver.execute_async(LIST, opened["id"], "/")
                    driver.execute_async(LIST, opened["id"], folder)
                    if mode == "rounds":
                        driver.execute_async(SCROLL, 4000, entries - 1)
                        driver.execute("document.querySelector('[data-scroll=\"remote\"]').scrollTop = 0")
                step("after the rounds", collect=False)
                for _ in range(4):
                    time.sleep(15)
                    step("  20 s later", collect=False)
                return
            step("idle, remote home shown, no collection", collect=False)
            step("idle, after a full collection")
            driver.execute_async(RAW, opened["id"], folder, False)
            step("listing command answered, value dropped, no collection", collect=False)
            step("  the same after a full collection")
            driver.execute_async(RAW, opened["id"], folder, True)
            step("listing command answered, parsed value kept")
            driver.execute("window.__probeText = JSON.stringify(window.__probeKept); window.__probeKept = null")
            step("only the reply's text kept (JSON.stringify of it)")
            driver.execute("window.__probeText = null")
            step("nothing kept")
            driver.execute_async(LIST, opened["id"], folder)
            step("store listing shown, no collection", collect=False)
            step("  the same after a full collection")
            driver.execute_async(SCROLL, 4000, entries - 1)
            step("scrolled to the end, no collection", collect=False)
            driver.execute("document.querySelector('[data-scroll=\"remote\"]').scrollTop = 0")
            step("back at the top", collect=False)
            time.sleep(20)
            step("back at the top, 25 s later", collect=False)
            driver.execute_async(LIST, opened["id"], "/")
            step("another folder shown, after a full collection")
        finally:
            driver.stop()
            sshd.stop()
            if os.environ.get("JSC_logGC"):
                print_collections(os.path.join(env.tmp, "driver.log"))
    finally:
        env.stop()


def print_collections(log_path):
    """JavaScriptCore's own figures with JSC_logGC=1: heap size before and after each collection."""
    start = re.compile(r"GC<(0x[0-9a-f]+)>: START M (\d+)kb => (\w+)")
    end = re.compile(r"=> (\d+)kb, p=")
    pending = {}
    with open(log_path, errors="replace") as f:
        for line in f:
            m = start.search(line)
            if m:
                pending = {"heap": m.group(1), "before": int(m.group(2)), "kind": m.group(3)}
            e = end.search(line)
            if e and pending:
                print(f"collection ({pending['heap']}): {pending['kind']:15s} {pending['before'] / 1024:7.1f} MiB "
                      f"-> {int(e.group(1)) / 1024:7.1f} MiB")
                pending = {}


if __name__ == "__main__":
    main()
