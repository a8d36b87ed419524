"""The program with a corrupt asset table stops before any window: status 101, one line on
standard error.  usage: context_failure_test.py BINARY"""
import os
import subprocess
import sys
import tempfile

binary = sys.argv[1]
with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, XDG_DATA_HOME=tmp, XDG_CACHE_HOME=tmp, HOME=tmp)
    env.pop("DISPLAY", None)  # nothing may reach the display
    proc = subprocess.run([binary], env=env, capture_output=True, timeout=60)
    lines = proc.stderr.decode(errors="replace").splitlines()
    ok = proc.returncode == 101 and len(lines) == 1 and "generated context failed during creation" in lines[0]
    print(f"status {proc.returncode}, stderr {lines!r}")
    sys.exit(0 if ok else 1)
