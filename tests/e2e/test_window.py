"""End-to-end tests of the real window under Xvfb, driven through WebKitWebDriver.

usage: test_window.py BINARY [unittest arguments]
"""

import hashlib
import json
import os
import pwd
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_support as e2e  # noqa: E402

BINARY = None
ENV = None
SCREENSHOT = os.environ.get("TARNVALE_E2E_SCREENSHOT", "/tmp/tarnvale-e2e-window.png")
EXIT_TIMEOUT = 20.0
PAGE_TIMEOUT = 30.0


def setUpModule():
    global ENV
    ENV = e2e.Environment(BINARY, keep=bool(os.environ.get("TARNVALE_E2E_KEEP"))).start()


def tearDownModule():
    if ENV:
        ENV.stop()


class WindowSession:
    """One WebDriver session on a program the driver starts (the capability's binary)."""

    def __init__(self, data_home, name, **env):
        self.log = os.path.join(ENV.tmp, f"{name}-driver.log")
        self.driver = e2e.WebDriver({**ENV.env(data_home), **env}, self.log)

    def __enter__(self):
        self.driver.start()
        try:
            self.driver.new_session({"binary": BINARY, "args": ["--automation"]})
            self.driver.set_script_timeout(e2e.SCRIPT_TIMEOUT_MS)
            wait_for_page(self.driver)
        except BaseException:
            self.driver.stop()
            raise
        return self.driver

    def __exit__(self, *exc):
        self.driver.stop()


def wait_for_page(driver):
    def loaded():
        state = driver.execute("return [document.readyState, document.title, !!window.__TARNVALE_IPC__]")
        return state if state[0] == "complete" and state[2] else None
    return e2e.wait_until(loaded, PAGE_TIMEOUT, "the page and its bridge")


def invoke(driver, cmd, args=None):
    return driver.execute_async(e2e.INVOKE_SCRIPT, cmd, {} if args is None else args)


class WindowTest(unittest.TestCase):
    def test_page_bridge_policy_and_storage(self):
        data_home = ENV.data_home("data-window")
        probe = "probe-" + uuid.uuid4().hex
        with WindowSession(data_home, "first") as d:
            # The window: 1440 x 900, centred on the 1920 x 1080 screen, never below 420 x 320.
            self.assertEqual(d.window_rect(), {"x": 240, "y": 90, "width": 1440, "height": 900})
            small = d.set_window_rect(width=200, height=100)
            self.assertEqual((small["width"], small["height"]), (420, 320))
            d.set_window_rect(width=1440, height=900)

            # The page shell from the embedded table, on our scheme.
            self.assertEqual(d.title(), "Tarnvale")
            self.assertTrue(d.url().startswith("tarnvale://localhost/"), d.url())
            self.assertTrue(d.execute("return !!document.getElementById('__nuxt')"))
            self.assertEqual(d.execute("return window.__TARNVALE_IPC__.appVersion()"), "1.0.5")
            # The page's scripts are all in the policy it was served with (hashed in the page, which
            # also shows WebCrypto is there: a secure context), and the module ran.
            policy = d.execute_async("""
                const done = arguments[0];
                const hash = async text => {
                  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
                  return "'sha256-" + btoa(String.fromCharCode(...new Uint8Array(d))) + "'";
                };
                (async () => {
                  const r = await fetch('/index.html');
                  const csp = r.headers.get('Content-Security-Policy') || '';
                  const scriptSrc = (csp.split('; ').find(x => x.startsWith('script-src ')) || '').split(' ');
                  const doc = new DOMParser().parseFromString(await r.text(), 'text/html');
                  const missing = [];
                  for (const s of doc.querySelectorAll('script')) {
                    const text = s.src ? await (await fetch(s.getAttribute('src'))).text() : s.textContent;
                    if (!scriptSrc.includes(await hash(text))) missing.push(s.src || s.textContent.slice(0, 40));
                  }
                  const placeholder = document.getElementById('placeholder-status');
                  const ran = placeholder ? placeholder.dataset.bridge === 'ready' && !!window.__TARNVALE_PLACEHOLDER__
                                          : !!document.querySelector('[data-v-app]');
                  done({missing, ran, directives: csp.split('; ').map(x => x.split(' ')[0])});
                })().catch(e => done({error: String(e)}));""")
            self.assertEqual(policy.get("missing"), [], policy)
            self.assertTrue(policy["ran"], policy)
            self.assertEqual(policy["directives"], [
                "default-src", "script-src", "style-src", "img-src", "media-src", "frame-src", "font-src",
                "connect-src", "worker-src", "object-src", "base-uri"])

            # Commands: a task command, an immediate command, a rejection, an unknown name.
            fonts = invoke(d, "get_system_fonts")
            self.assertIn("ok", fonts, fonts)
            self.assertIsInstance(fonts["ok"], list)
            self.assertGreater(len(fonts["ok"]), 0)
            self.assertEqual(invoke(d, "sftp_cancel_transfer", {"transferId": "e2e"}), {"ok": None})
            missing = invoke(d, "sftp_cancel_transfer", {})
            self.assertEqual(missing.get("type"), "string", missing)
            self.assertIn("missing required key transferId", missing["err"])
            self.assertEqual(invoke(d, "nope"), {"err": "Command nope not found", "type": "string"})
            # Arguments that are not an object are refused cleanly.
            self.assertIn("err", invoke(d, "sftp_cancel_transfer", [1, 2, 3]))

            # Many calls at once all come back, each with its own answer.
            many = d.execute_async("""
                const done = arguments[0];
                const ipc = window.__TARNVALE_IPC__;
                Promise.all(Array.from({length: 50}, (_, i) =>
                    ipc.invoke(i % 2 ? 'nope' + i : 'sftp_cancel_transfer', {transferId: 't' + i})
                       .then(v => v, e => e)))
                  .then(done);""")
            for i, answer in enumerate(many):
                self.assertEqual(answer, f"Command nope{i} not found" if i % 2 else None)

            # Messages that do not come from the bridge are refused without harm: no token, a wrong
            # token, no JSON, not a string.
            raw = d.execute_async("""
                const done = arguments[0];
                const port = window.webkit.messageHandlers.tarnvale;
                const send = m => Promise.resolve().then(() => port.postMessage(m)).then(v => 'ok:' + v, e => String(e));
                Promise.all([
                  send(JSON.stringify({kind: 'invoke', cmd: 'exit_app', args: {}})),
                  send(JSON.stringify({kind: 'invoke', cmd: 'exit_app', args: {}, token: 'guess'})),
                  send('{"kind": "invoke", '),
                  send(42),
                  send(JSON.stringify([1, 2])),
                ]).then(done);""")
            self.assertEqual(len(raw), 5)
            for answer in raw[:2]:
                self.assertIn("Command refused", answer)
            for answer in raw[2:]:
                self.assertIn("Malformed message", answer)
            self.assertEqual(invoke(d, "sftp_cancel_transfer", {"transferId": "still-alive"}), {"ok": None})

            # JSON nested deeper than 512 levels is refused before it is parsed, whatever the command;
            # 512 levels (the message, its arguments and 510 arrays) still pass.
            deep = d.execute_async("""
                const done = arguments[0];
                const ipc = window.__TARNVALE_IPC__;
                const port = window.webkit.messageHandlers.tarnvale;
                const nest = n => { let v = []; for (let i = 1; i < n; i++) v = [v]; return v; };
                const text = p => p.then(v => 'ok:' + JSON.stringify(v), e => String(e));
                Promise.all([
                  text(ipc.invoke('sftp_cancel_transfer', {transferId: 'deep', pad: nest(511)})),
                  text(ipc.invoke('nope', {pad: nest(511)})),
                  text(ipc.invoke('sftp_cancel_transfer', {transferId: 'deep', pad: nest(510)})),
                  text(Promise.resolve().then(() => port.postMessage(
                    '{"kind": "invoke", "cmd": "nope", "args": ' + '['.repeat(100000) + ']'.repeat(100000) + '}'))),
                ]).then(done);""")
            for answer in deep[:2] + deep[3:]:
                self.assertIn("JSON nested deeper than 512 levels", answer)
            self.assertEqual(deep[2], "ok:null")
            self.assertEqual(invoke(d, "sftp_cancel_transfer", {"transferId": "after-deep"}), {"ok": None})

            # Window operations.
            self.assertEqual(d.execute_async(
                "const done = arguments[0]; window.__TARNVALE_IPC__.window('isMaximized').then(done, e => done('E:' + e))"),
                False)
            self.assertEqual(d.execute_async(
                "const done = arguments[0]; window.__TARNVALE_IPC__.window('spin').then(done, e => done('E:' + e))"),
                "E:Unknown window operation: spin")

            ops = d.execute_async("""
                const done = arguments[0];
                const w = (op, arg) => window.__TARNVALE_IPC__.window(op, arg).then(v => v, e => 'E:' + e);
                Promise.all([w('startDragging'), w('startResizeDragging', 'SouthEast'),
                             w('startResizeDragging', 'Up')]).then(done);""")
            self.assertEqual(ops, [None, None, 'E:Unknown resize direction: "Up"'])

            # window:resized follows a size change.
            d.execute("""window.__resized = [];
                         window.__TARNVALE_IPC__.listen('window:resized', p => window.__resized.push(p));""")
            d.set_window_rect(width=1000, height=700)
            sizes = e2e.wait_until(lambda: d.execute("return window.__resized"), 10, "window:resized")
            self.assertTrue(all(set(s) == {"width", "height"} for s in sizes), sizes)
            d.set_window_rect(width=1440, height=900)

            # Every page path gives the page shell; unknown paths are 404.
            pages = d.execute_async("""
                const done = arguments[0];
                Promise.all(['/index.html', '/200.html', '/404.html', '/'].map(p => fetch(p).then(r => r.text())))
                  .then(t => fetch('/no/such/file.js').then(r => done({same: t.every(x => x === t[0]),
                                                                       len: t[0].length, missing: r.status})))
                  .catch(e => done({error: String(e)}));""")
            self.assertEqual(pages, {"same": True, "len": pages.get("len"), "missing": 404})
            self.assertGreater(pages["len"], 0)

            # The policy: an inline script that is not shipped does not run; an object is refused.
            blocked = d.execute_async("""
                const done = arguments[0];
                window.__cspProbe = 'blocked';
                const s = document.createElement('script');
                s.textContent = "window.__cspProbe = 'ran'";
                document.head.appendChild(s);
                setTimeout(() => done(window.__cspProbe), 200);""")
            self.assertEqual(blocked, "blocked")

            # Navigation away from our scheme and new windows are refused.
            self.assertIsNone(d.execute("return window.open('https://example.com/')"))
            for target in ("https://example.invalid/", "file:///etc/hostname", "about:blank", "data:text/html,x"):
                d.execute("location.href = arguments[0]", target)
                time.sleep(0.5)
                self.assertTrue(d.url().startswith("tarnvale://localhost/"), d.url())
                self.assertTrue(d.execute("return !!window.__TARNVALE_IPC__"))
            log = os.path.join(data_home, "com.tarnvale.desktop", "logs", "tarnvale.log")
            with open(log, encoding="utf-8", errors="replace") as f:
                self.assertIn("refused navigation to https://example.invalid/", f.read())

            # A look at the window: wait for a paint, then take one screenshot.
            d.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)))")
            d.screenshot(SCREENSHOT)
            self.assertGreater(os.path.getsize(SCREENSHOT), 1000)

            d.execute("localStorage.setItem('tarnvale_e2e_probe', arguments[0])", probe)

        # Local storage persists across a restart with the same data folder.
        folder = os.path.join(data_home, "com.tarnvale.desktop")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        with WindowSession(data_home, "second") as d:
            self.assertEqual(d.execute("return localStorage.getItem('tarnvale_e2e_probe')"), probe)
        # A different data folder starts empty.
        with WindowSession(ENV.data_home("data-other"), "other") as d:
            self.assertIsNone(d.execute("return localStorage.getItem('tarnvale_e2e_probe')"))

    def test_large_replies_arrive_whole(self):
        # A listing and a byte read of more than 1 MiB each: names with accents, emoji, quotes, a
        # backslash, control characters and the line separators; every byte value in the file.
        folder = os.path.join(ENV.tmp, "large-listing")
        os.makedirs(folder)
        names = [f"\u00fcber-{i:05d}-{'x' * 150}-\U0001F600.txt" for i in range(4000)]
        names += ['say "hi"', "back\\slash", "line\nbreak\ttab\x01", "sep\u2028para\u2029end", "__proto__"]
        for name in names:
            open(os.path.join(folder, name), "w").close()
        # The folder's git status is an object keyed by those names: "__proto__" must stay a key.
        subprocess.run(["git", "init", "-q", folder], check=True, env={**os.environ, "HOME": ENV.home})
        names.append(".git")
        blob = os.path.join(ENV.tmp, "large.bin")
        data = bytes(range(256)) * (3 * 4096) + b"\x00\xff\x80"
        with open(blob, "wb") as f:
            f.write(data)
        with WindowSession(ENV.data_home("data-large"), "large") as d:
            result = d.execute_async("""
                const [dir, file, done] = arguments;
                const ipc = window.__TARNVALE_IPC__;
                const hex = b => [...new Uint8Array(b)].map(x => x.toString(16).padStart(2, '0')).join('');
                (async () => {
                  const [[canonical, entries], bytes, small, git] = await Promise.all([
                    ipc.invoke('sftp_list_local', {dirPath: dir}),
                    ipc.invoke('sftp_read_local_file_binary', {path: file}),
                    ipc.invoke('sftp_cancel_transfer', {transferId: 'beside-large'}),
                    ipc.invoke('sftp_get_git_status', {path: dir}),
                  ]);
                  const files = git.files;
                  const status = {size: JSON.stringify(git).length, plain: Object.getPrototypeOf(files) === Object.prototype,
                                  own: Object.prototype.hasOwnProperty.call(files, '__proto__'),
                                  word: Object.getOwnPropertyDescriptor(files, '__proto__')?.value};
                  const missing = await ipc.invoke('sftp_read_local_file_binary', {path: dir + '/none'}).then(() => 'read', e => String(e));
                  // Large bytes are fetched in pieces from the page scheme: reads at once stay apart,
                  // and an address the program did not hand out serves nothing.
                  const again = await Promise.all([0, 1, 2].map(() => ipc.invoke('sftp_read_local_file_binary', {path: file})));
                  const digests = await Promise.all(again.map(async b => hex(await crypto.subtle.digest('SHA-256', b))));
                  const refetched = await Promise.all(['/.answer/0/0', '/.answer/', '/.answer/x'].map(u => fetch(u).then(r => r.status, e => String(e))));
                  done({canonical, names: entries.map(e => e.name), isBytes: bytes instanceof Uint8Array,
                        digest: hex(await crypto.subtle.digest('SHA-256', bytes)), small, missing, status,
                        digests, refetched});
                })().catch(e => done({error: String(e)}));""", folder, blob)
        self.assertNotIn("error", result, result)
        self.assertEqual(result["canonical"], folder)
        self.assertEqual(sorted(result["names"]), sorted(names))
        self.assertTrue(result["isBytes"])
        self.assertEqual(result["digest"], hashlib.sha256(data).hexdigest())
        self.assertEqual(result["digests"], [hashlib.sha256(data).hexdigest()] * 3)
        self.assertEqual(result["refetched"], [404] * 3)
        self.assertIsNone(result["small"])
        self.assertNotEqual(result["missing"], "read")
        self.assertGreater(result["status"]["size"], 1 << 20)
        self.assertEqual({k: result["status"][k] for k in ("plain", "own", "word")},
                         {"plain": True, "own": True, "word": "untracked"})


    def test_style_sheets_name_only_generic_or_installed_fonts(self):
        # Each family of a font list that the machine lacks costs the engine a font lookup for every
        # new text size and weight (the queue's first rows held the page over 100 ms for them).
        with WindowSession(ENV.data_home("data-fonts"), "fonts") as d:
            lists = d.execute("""
                const probe = document.createElement('div');
                document.querySelector('#__nuxt').appendChild(probe);
                const out = new Set();
                const walk = (rules) => {
                  for (const r of rules) {
                    if (r.cssRules) walk(r.cssRules);
                    const v = r.style && r.style.getPropertyValue('font-family');
                    if (!v) continue;
                    probe.style.fontFamily = v;  // custom properties resolved as the page resolves them
                    out.add(getComputedStyle(probe).fontFamily);
                  }
                };
                for (const sheet of document.styleSheets) walk(sheet.cssRules);
                probe.remove();
                return [...out];""")
        installed = set()
        for line in subprocess.run(["fc-list", ":", "family"], capture_output=True, text=True, check=True).stdout.splitlines():
            installed.update(name.strip().lower() for name in line.split(","))
        generic = {"serif", "sans-serif", "monospace", "cursive", "fantasy", "inherit", "initial", "unset"}
        self.assertTrue(lists)
        for value in lists:
            for family in value.split(","):
                name = family.strip().strip('"\'').lower()
                self.assertTrue(name in generic or name in installed, f"{family!r} in {value!r}")

    def test_events_arrive_in_order_before_the_answer_behind_them(self):
        # A local walk sends its records as a stream of batch events and then answers: every batch
        # reaches the page, in order, before the answer, and only the listeners of that event hear it.
        folder = os.path.join(ENV.tmp, "event-stream")
        os.makedirs(folder)
        for i in range(1500):
            open(os.path.join(folder, f"f{i:04d}.txt"), "w").close()
        with WindowSession(ENV.data_home("data-events"), "events") as d:
            result = d.execute_async("""
                const [folder, done] = arguments;
                const ipc = window.__TARNVALE_IPC__;
                const heard = {all: [], once: 0, other: 0, answered: null, late: 0};
                const walk = (id) => ipc.invoke('sftp_crawl_local_paths', {paths: [folder], targetRemoteDir: '/r', crawlId: id});
                (async () => {
                  const all = ipc.listen('sftp:crawl:local_batch', (b) => {
                    if (heard.answered !== null) heard.late++;
                    heard.all.push([b.crawl_id, b.files.map(f => f.file_name), b.total_files]);
                  });
                  const once = ipc.listen('sftp:crawl:local_batch', () => { heard.once++; ipc.unlisten(once); });
                  ipc.listen('sftp:crawl:remote_batch', () => { heard.other++; });
                  ipc.unlisten(987654321);
                  const answer = await walk('first');
                  heard.answered = answer.files.map(f => f.file_name);
                  ipc.unlisten(all);
                  ipc.unlisten(all);
                  await walk('second');
                  done(heard);
                })().catch(e => done({error: String(e)}));""", folder)
        self.assertNotIn("error", result, result)
        names = [f"f{i:04d}.txt" for i in range(1500)]
        self.assertEqual(sorted(result["answered"]), names)
        batches = result["all"]
        self.assertGreater(len(batches), 2)
        self.assertEqual({b[0] for b in batches}, {"first"})
        self.assertEqual([n for b in batches for n in b[1]], result["answered"])
        self.assertEqual([b[2] for b in batches], sorted(b[2] for b in batches))
        self.assertEqual((result["late"], result["once"], result["other"]), (0, 1, 0))

    # Byte answers from 256 KiB up go through the web process extension, or without it
    # the page scheme's pieces of about 2 MiB (at most 8); smaller ones travel as base64.
    EDGE_SIZES = [0, 1, (256 << 10) - 1, 256 << 10, (256 << 10) + 1, (2 << 20) + 1, (16 << 20) + 9]

    def read_sizes(self, d, folder):
        return d.execute_async("""
            const [folder, sizes, done] = arguments;
            const ipc = window.__TARNVALE_IPC__;
            const hex = b => [...new Uint8Array(b)].map(x => x.toString(16).padStart(2, '0')).join('');
            (async () => {
              const out = [];
              for (const n of sizes) {
                const b = await ipc.invoke('sftp_read_local_file_binary', {path: folder + '/' + n + '.bin'});
                out.push([b instanceof Uint8Array, b.length, hex(await crypto.subtle.digest('SHA-256', b))]);
              }
              const missing = await ipc.invoke('sftp_read_local_file_binary', {path: folder + '/none'})
                .then(b => 'bytes ' + b.length, e => String(e));
              done({out, missing});
            })().catch(e => done({error: String(e)}));""", folder, self.EDGE_SIZES)

    def test_byte_answers_arrive_exact_on_every_road(self):
        folder = os.path.join(ENV.tmp, "edge-sizes")
        os.makedirs(folder)
        want = []
        for n in self.EDGE_SIZES:
            data = os.urandom(n)
            with open(os.path.join(folder, f"{n}.bin"), "wb") as f:
                f.write(data)
            want.append([True, n, hashlib.sha256(data).hexdigest()])
        # Without a runtime folder the extension cannot be written: the page fetches instead.
        no_extension = "the web process extension could not be written"
        for name, env, fetched in (("extension", {}, False), ("fetched", {"XDG_RUNTIME_DIR": "/dev/null"}, True)):
            session = WindowSession(ENV.data_home(f"data-edge-{name}"), f"edge-{name}", **env)
            with self.subTest(road=name), session as d:
                result = self.read_sizes(d, folder)
                self.assertNotIn("error", result, result)
                self.assertEqual(result["out"], want)
                self.assertIn("Failed to open local file", result["missing"])
                with open(session.log, errors="replace") as f:
                    self.assertEqual(no_extension in f.read(), fetched)

    def test_an_answer_after_a_reload_reaches_no_page(self):
        # Each read waits on a named pipe until the test writes it: the first is asked by the page
        # before a reload and answered after it, while the new page waits for its own. The old
        # call's handlers still run, against the same window object, and see only a refusal.
        read = ("const [path, name] = arguments; window[name] = 'waiting';"
                "window.__TARNVALE_IPC__.invoke('sftp_read_local_file_binary', {path})"
                ".then(async b => { window[name] = [...new Uint8Array(await crypto.subtle.digest('SHA-256', b))]"
                ".map(x => x.toString(16).padStart(2, '0')).join(''); }, e => { window[name] = 'error ' + e; })")
        refusals = {"extension": "The answer could not be handed to the page: no call of the page waits for this answer",
                    "fetched": "The page that asked for this answer has gone"}
        for road, env in (("extension", {}), ("fetched", {"XDG_RUNTIME_DIR": "/dev/null"})):
            fifos = [os.path.join(ENV.tmp, f"reload-{road}-{i}.fifo") for i in range(2)]
            for fifo in fifos:
                os.mkfifo(fifo)
                self.addCleanup(os.unlink, fifo)
            late, own = os.urandom(300 << 10), os.urandom(400 << 10)
            with self.subTest(road=road), WindowSession(ENV.data_home(f"data-reload-{road}"), f"reload-{road}", **env) as d:
                d.execute(read, fifos[0], "__old")
                d.execute("location.reload()")
                e2e.wait_until(lambda: d.execute("return document.readyState === 'complete' && !!window.__TARNVALE_IPC__ "
                                                 "&& window.__old === undefined"), PAGE_TIMEOUT, "the page loaded again")
                d.execute(read, fifos[1], "__new")
                with open(fifos[0], "wb") as f:
                    f.write(late)
                old = e2e.wait_until(lambda: d.execute("return window.__old === undefined ? null : [window.__old]"),
                                     PAGE_TIMEOUT, "the late answer dealt with")
                self.assertEqual(old, ["error " + refusals[road]])
                with open(fifos[1], "wb") as f:
                    f.write(own)
                got = e2e.wait_until(lambda: d.execute("return window.__new === 'waiting' ? null : [window.__new]"),
                                     PAGE_TIMEOUT, "the new page's own answer")
                self.assertEqual(got, [hashlib.sha256(own).hexdigest()])

    def test_confirm_is_the_applications_own_titled_box(self):
        x = e2e.X11(ENV.xvfb.display)
        self.addCleanup(x.close)
        with WindowSession(ENV.data_home("data-confirm"), "confirm") as d:
            main = {w for w, t in x.titles().items() if t == "Tarnvale"}
            for key, want in (("Escape", False), ("Return", True)):
                # No driver call while the box is open: the driver would answer it itself.
                d.execute("window.__answer = 'none'; setTimeout(() => { window.__answer = confirm('Discard the changes?') }, 0)")
                box = e2e.wait_until(
                    lambda: next((w for w, t in x.titles().items() if t == "Tarnvale" and w not in main), None),
                    PAGE_TIMEOUT, "the confirmation box")
                self.assertFalse([t for t in x.titles().values() if t.startswith("JavaScript")])
                x.focus(box)
                x.key(key)
                e2e.wait_until(lambda: box not in x.titles(), PAGE_TIMEOUT, "the box closed")
                answer = e2e.wait_until(lambda: d.execute("return window.__answer === 'none' ? null : [window.__answer]"),
                                        PAGE_TIMEOUT, "the answer")
                self.assertEqual(answer, [want], key)


class DialogTest(unittest.TestCase):
    """Native file dialogs, answered by keys typed into them through XTest."""

    def wait_answer(self, d, name):
        return e2e.wait_until(lambda: d.execute(f"return window.{name}"), 15, f"the answer in {name}")

    def start_call(self, d, name, cmd, args):
        d.execute(f"""window.{name} = null;
            window.__TARNVALE_IPC__.invoke(arguments[0], arguments[1])
              .then(v => window.{name} = {{ok: v}}, e => window.{name} = {{err: e}});""", cmd, args)

    def test_dialogs_block_only_their_own_call(self):
        x = e2e.X11(ENV.xvfb.display)
        self.addCleanup(x.close)
        with WindowSession(ENV.data_home("data-dialog"), "dialog") as d:
            self.start_call(d, "__pick", "pick_key_file", {})
            dialog = e2e.wait_until(lambda: x.find("Select Private Key File (OpenSSH / PuTTY)"), 15, "the dialog")
            # The page and other commands go on while the dialog waits.
            self.assertEqual(invoke(d, "sftp_cancel_transfer", {"transferId": "during-dialog"}), {"ok": None})
            self.assertIsNone(d.execute("return window.__pick"))
            x.focus(dialog)
            x.key("Escape")
            self.assertEqual(self.wait_answer(d, "__pick"), {"ok": None})
            e2e.wait_until(lambda: x.find("Select Private Key File (OpenSSH / PuTTY)") is None, 10, "the dialog to go")

            # A save dialog with its suggested name, accepted with Enter.
            self.start_call(d, "__save", "save_file_dialog", {"content": "saved by e2e", "defaultName": "e2e-out.txt"})
            dialog = e2e.wait_until(lambda: x.find("Save File"), 15, "the save dialog")
            time.sleep(0.5)
            x.focus(dialog)
            x.key("Return")
            answer = self.wait_answer(d, "__save")
            self.assertIn("ok", answer, answer)
            self.assertEqual(os.path.basename(answer["ok"]), "e2e-out.txt")
            self.assertTrue(answer["ok"].startswith(ENV.home), answer)
            with open(answer["ok"], encoding="utf-8") as f:
                self.assertEqual(f.read(), "saved by e2e")


class TerminalTest(unittest.TestCase):
    """Events, a raw-bytes answer and a byte channel, through a real SSH session."""

    def test_host_key_prompt_shell_output_on_a_channel(self):
        sshd = e2e.Sshd(os.path.join(ENV.tmp, "sshd")).start()
        self.addCleanup(sshd.stop)
        user = pwd.getpwuid(os.getuid()).pw_name
        # Every byte value, up then down: a byte answer must arrive unchanged.
        all_bytes = os.path.join(ENV.tmp, "all-bytes.bin")
        with open(all_bytes, "wb") as f:
            f.write(bytes(range(256)) + bytes(reversed(range(256))))
        with WindowSession(ENV.data_home("data-terminal"), "terminal") as d:
            # A login shell can take many seconds to reach its prompt on a loaded machine.
            d.set_script_timeout(max(e2e.SCRIPT_TIMEOUT_MS, 60000))
            result = d.execute_async("""
                const [port, user, key, allBytes, done] = arguments;
                const ipc = window.__TARNVALE_IPC__;
                const prompts = [];
                let text = '';
                const decoder = new TextDecoder();
                const channelId = ipc.createChannel(bytes => {
                  if (!(bytes instanceof Uint8Array)) text += '<not bytes>';
                  text += decoder.decode(bytes, {stream: true});
                });
                const promptListener = ipc.listen('ssh:host_key_prompt', p => {
                  prompts.push(p);
                  ipc.invoke('ssh_host_key_respond', {requestId: p.request_id, accept: true});
                });
                const config = {host: '127.0.0.1', port, username: user,
                                auth: {type: 'KeyFile', value: {path: key}}, cols: 80, rows: 24, term: 'xterm-256color'};
                const waitFor = (test, ms) => new Promise((resolve, reject) => {
                  const start = Date.now();
                  const tick = () => test() ? resolve() : Date.now() - start > ms ? reject('timed out: ' + text)
                                                                                     : setTimeout(tick, 50);
                  tick();
                });
                (async () => {
                  const id = await ipc.invoke('ssh_connect', {config});
                  const history = await ipc.invoke('ssh_attach_stdout', {sessionId: id, onData: {__channel: channelId}});
                  // Start-up files of a login shell may read and drop what is typed before its prompt:
                  // type the line again until the shell answers. The page's own start-up lists the
                  // sessions once and attaches its terminal to each, which takes the output from this
                  // channel when it comes after the attach above: attach again before each retry.
                  const seen = () => text.includes('tarnvale_e2e_42');
                  for (let i = 0; i < 15 && !seen(); i++) {
                    if (i > 0) await ipc.invoke('ssh_attach_stdout', {sessionId: id, onData: {__channel: channelId}});
                    await ipc.invoke('ssh_write_stdin', {sessionId: id, data: 'echo tarnvale_e2e_$((6*7))\\n'});
                    await waitFor(seen, 3000).catch(() => {});
                  }
                  await waitFor(seen, 0);
                  ipc.dropChannel(channelId);
                  ipc.unlisten(promptListener);
                  const differences = b => {
                    if (!(b instanceof Uint8Array)) return 'not bytes: ' + Object.prototype.toString.call(b);
                    if (b.length !== 512) return 'length ' + b.length;
                    const wrong = [];
                    for (let i = 0; i < 512; i++) if (b[i] !== (i < 256 ? i : 511 - i)) wrong.push(i);
                    return wrong.length ? 'differ at ' + wrong.slice(0, 8).join(',') : 'same';
                  };
                  const binary = {
                    remote: differences(await ipc.invoke('sftp_read_file_binary', {sessionId: id, path: allBytes})),
                    local: differences(await ipc.invoke('sftp_read_local_file_binary', {path: allBytes})),
                  };
                  await ipc.invoke('ssh_disconnect', {sessionId: id});
                  done({prompts: prompts.length, historyIsBytes: history instanceof Uint8Array, seen: true, binary});
                })().catch(e => done({error: String(e), text}));""", sshd.port, user, sshd.user_key, all_bytes)
        self.maxDiff = None
        self.assertEqual(result, {"prompts": 1, "historyIsBytes": True, "seen": True,
                                  "binary": {"remote": "same", "local": "same"}})


class ExitTest(unittest.TestCase):
    """The program is started here (so its exit status can be read) and the driver attaches to it."""

    def start_program(self, name, extra_args=()):
        inspector = f"127.0.0.1:{e2e.free_port()}"
        env = ENV.env(ENV.data_home(f"data-{name}"))
        env["WEBKIT_INSPECTOR_SERVER"] = inspector
        log = open(os.path.join(ENV.tmp, f"{name}-program.log"), "ab")
        self.addCleanup(log.close)
        proc = subprocess.Popen([BINARY, "--automation", *extra_args], env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(e2e.stop_process, proc)
        driver = e2e.WebDriver(env, os.path.join(ENV.tmp, f"{name}-driver.log"), target=inspector)
        self.addCleanup(driver.stop)
        driver.start()
        e2e.wait_until(lambda: self.try_session(driver), e2e.START_TIMEOUT, "a session on the running program")
        driver.set_script_timeout(e2e.SCRIPT_TIMEOUT_MS)
        wait_for_page(driver)
        return proc, driver

    @staticmethod
    def try_session(driver):
        try:
            driver.new_session({})
            return True
        except e2e.WebDriverError:
            return False

    def finish(self, proc, driver, script):
        try:
            driver.execute(script)
        except (e2e.WebDriverError, OSError):
            pass  # the answer may not arrive before the process ends
        status = proc.wait(timeout=EXIT_TIMEOUT)
        driver.session = None
        return status

    def test_exit_app_ends_with_status_zero(self):
        # --data-dir names the application data folder itself (in place of $XDG_DATA_HOME/<id>).
        folder = os.path.join(ENV.tmp, "explicit-data")
        proc, driver = self.start_program("exit-app", ["--data-dir", folder])
        self.assertIsNone(proc.poll())
        driver.execute("localStorage.setItem('tarnvale_exit_probe', 'kept')")
        status = self.finish(proc, driver, "window.__TARNVALE_IPC__.invoke('exit_app', {}); return 1")
        self.assertEqual(status, 0)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        with open(os.path.join(folder, "logs", "tarnvale.log"), encoding="utf-8", errors="replace") as f:
            text = f.read()
        self.assertIn("exit_app invoked. Cleaning up active watchers and exiting application.", text)
        self.assertIn("exiting with status 0", text)
        self.assertTrue(os.path.isdir(os.path.join(folder, "localstorage")))

    def test_closing_the_window_ends_with_status_zero(self):
        proc, driver = self.start_program("close")
        status = self.finish(proc, driver, "window.__TARNVALE_IPC__.window('close'); return 1")
        self.assertEqual(status, 0)


def main(doc):
    """Runs the calling script's tests on the binary its first argument names."""
    global BINARY
    if len(sys.argv) < 2:
        print(doc, file=sys.stderr)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main(__doc__)
