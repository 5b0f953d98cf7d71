#!/usr/bin/python3
# Keeps docs/commands.md true, inside the sandbox:
#  1. every name of the command tables (avnode's JSON Function table, its
#     Pelox header table, capnode's JSON Function table, read from their
#     sources) has its entry in the section of its protocol, no entry names
#     a command the tables do not hold, and every entry has an example;
#  2. every example (a fenced block "```ctl": the line "$ tools/ctl ADDRESS
#     'TEXT'" and the answers tools/ctl prints) is sent, in the order of the
#     document, to the node of its address, and must get exactly the answers
#     shown; a block "```ctl not-compared" is sent and its answers are not
#     compared (times, addresses, versions).
# The nodes: capnode on board 1 (10.77.0.11), avnode with the Pelox protocol
# on board 2 (10.77.0.12), avnode with the JSON protocol on board 3
# (10.77.0.13), each with its own control front-end; the examples are sent
# from the sandbox's own address. Behind every example goes a probe, a
# command of known answer: the answers before the probe's are the example's
# (a node handles its control queue in order), so no fixed wait decides that
# nothing more comes.
#
# Usage: commands_check.py TOP BUILD_DIR [--show] [--keep]
#   --show  print every example's answers as they came (to write the document)
#   --keep  leave the nodes up after the examples, until SIGINT or SIGTERM
import glob
import importlib.machinery
import importlib.util
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(sys.argv[1])
BUILD = os.path.abspath(sys.argv[2])
SHOW = "--show" in sys.argv[3:]
KEEP = "--keep" in sys.argv[3:]
DOC = os.path.join(TOP, "docs", "commands.md")
SANDBOX_BOARD = os.path.join(TOP, "tools", "sandbox-board")

loader = importlib.machinery.SourceFileLoader("ctl", os.path.join(TOP, "tools", "ctl"))
spec = importlib.util.spec_from_loader("ctl", loader)
ctl = importlib.util.module_from_spec(spec)
loader.exec_module(ctl)


def scale():
    s = os.environ.get("NODE_TEST_TIMEOUT_SCALE")
    if s and s.isdigit() and int(s) > 0:
        return int(s)
    n = os.cpu_count() or 1
    return 1 if n >= 8 else 2 if n >= 4 else 4


SCALE = scale()

# The three tables as their sources hold them: (section heading, source, pattern).
TABLES = [
    ("avnode: JSON commands", "avnode/json/commandmap.cpp", r'\{"(\w+)", &CommandMap::\w+, (?:true|false)\}'),
    ("avnode: Pelox commands", "avnode/pelox/commandmap_pelox.cpp", r'\{"(\w+)", \{\d+, &CommandMap_Pelox::'),
    ("capnode: JSON commands", "capnode/commandmap.cpp", r'm_functionMap\["(\w+)"\]'),
]

# The nodes by address: board, program, probe and the probe's answer.
# (a file no node has: its section is the same on every run; no example
# may show that answer, or the probe would be taken for it).
AV_PROBE = '{"Type":"Config","Function":"getLog","Value":{"get_bin_log":"echo"}}'
AV_PROBE_ANSWER = '[bin_log]\nnull\n'
CAP_PROBE = AV_PROBE
CAP_PROBE_ANSWER = '[bin_log]\n'
NODES = {
    "10.77.0.11": (1, "capnode", CAP_PROBE, CAP_PROBE_ANSWER),
    "10.77.0.12": (2, "avnode-pelox", AV_PROBE, AV_PROBE_ANSWER),
    "10.77.0.13": (3, "avnode-json", AV_PROBE, AV_PROBE_ANSWER),
}

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def sections(doc):
    """{section heading: [entry names]} of the document's "## " and "### `name`" lines."""
    out, current = {}, None
    for line in doc.splitlines():
        if line.startswith("## "):
            current = line[3:].strip()
            out.setdefault(current, [])
        elif line.startswith("### ") and current is not None:
            m = re.match(r"### `([^`]+)`", line)
            if m:
                out[current].append(m.group(1))
    return out


def check_entries(doc):
    found = sections(doc)
    total = 0
    for heading, source, pattern in TABLES:
        with open(os.path.join(TOP, source)) as f:
            names = re.findall(pattern, f.read())
        if not names:
            fail("%s: no command names found (the pattern no longer matches)" % source)
            continue
        entries = found.get(heading)
        if entries is None:
            fail("docs/commands.md has no section \"## %s\"" % heading)
            continue
        for name in names:
            if name not in entries:
                fail("%s: %s has no entry in docs/commands.md (section \"%s\")" % (source, name, heading))
        for name in entries:
            if name not in names:
                fail("docs/commands.md, section \"%s\": %s is not in %s" % (heading, name, source))
        total += len(names)
    # Every entry shows at least one example.
    parts = re.split(r"^### `([^`]+)`", doc, flags=re.M)
    for i in range(1, len(parts), 2):
        if not re.search(r"^```ctl", parts[i + 1].split("\n## ")[0], flags=re.M):
            fail("docs/commands.md: the entry %s has no example" % parts[i])
    print("entries: %d names of %d tables checked" % (total, len(TABLES)), flush=True)


def examples(doc):
    """[(line number, compared, address, texts, expected output, port)] of the ```ctl blocks."""
    out = []
    lines = doc.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        m = re.match(r"```ctl( not-compared)?\s*$", lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        body = lines[start:j]
        i = j + 1
        if not body or not body[0].startswith("$ tools/ctl "):
            fail("docs/commands.md:%d: an example starts with \"$ tools/ctl ADDRESS 'TEXT'\"" % start)
            continue
        try:
            args = ctl.parser().parse_args(shlex.split(body[0][2:])[1:])
        except (SystemExit, ValueError):
            args = None
        if args is None or args.address not in NODES or not args.text:
            fail("docs/commands.md:%d: no node at that address, or no text: %s" % (start, body[0].strip()))
            continue
        expected = "".join(body[1:])
        if NODES[args.address][3] in expected:
            fail("docs/commands.md:%d: the example shows the probe's answer %r" % (start, NODES[args.address][3]))
            continue
        out.append((start, m.group(1) is None, args.address, args.text, expected, args.port))
    return out


class Node:
    def __init__(self, address, board, kind):
        self.address = address
        self.log = os.path.join(OUT, "%s.log" % kind)
        d = "/run/node-sandbox/boards/%d" % board
        subprocess.run([SANDBOX_BOARD, str(board), "--", "true"], check=True)
        bindir = BUILD
        if kind == "capnode":
            work = "/tmp"
            prog = "%s/capnode/capnode" % bindir
        else:
            work = "/tmp/av"
            prog = "%s/avnode/avnode" % bindir
            os.makedirs(d + work, exist_ok=True)
            if kind == "avnode-json":
                with open(d + "/data/software.ini", "w") as f:
                    f.write("kMCtrlProtocol=json\n")
        script = ("cd %s && %s/platform/frontend/frontend -C %s > %s.frontend 2>&1 & cd %s && exec %s i"
                  % (work, bindir, work, shlex.quote(self.log), work, prog))
        self.proc = subprocess.Popen([SANDBOX_BOARD, str(board), "--", "sh", "-c", script],
                                     stdin=subprocess.DEVNULL, stdout=open(self.log, "wb"), stderr=subprocess.STDOUT)


def until_probe(answer):
    return lambda data: data.decode("utf-8", "replace") == answer


def exchange(address, texts, bound, port=ctl.DEFAULT_PORT):
    """The answers to the texts, up to the probe's answer (None when it did not come within the bound)."""
    _, _, probe, probe_answer = NODES[address]
    got = ctl.exchange(address, texts + [probe], port=port, timeout=bound, stop=until_probe(probe_answer))
    if not got or got[-1].decode("utf-8", "replace") != probe_answer:
        return None
    return "".join(ctl.show(d) for d in got[:-1])


def wait_ready(address):
    """Probes the node until it answers (its front-end and its command map are up)."""
    _, _, probe, probe_answer = NODES[address]
    end = time.time() + 60 * SCALE
    while time.time() < end:
        got = ctl.exchange(address, [probe], timeout=0.5, stop=until_probe(probe_answer))
        if got and got[-1].decode("utf-8", "replace") == probe_answer:
            return True
    return False


def check_cli(todo):
    """tools/ctl itself, a text as argument and on the standard input, on
    the GetNodes example (it changes nothing)."""
    hits = [e for e in todo if e[1] and e[3] == ["{GetNodes}"]]
    if not hits:
        fail("docs/commands.md has no compared example {GetNodes}")
        return
    _, _, address, texts, expected, _ = hits[0]
    tool = os.path.join(TOP, "tools", "ctl")
    for argv, stdin in (([address] + texts, None), ([address], texts[0] + "\n")):
        r = subprocess.run([tool, "-n", "1", "-t", str(10 * SCALE)] + argv, input=stdin, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL if stdin is None else None)
        if (r.returncode, r.stdout, r.stderr) != (0, expected, "(1 answer)\n"):
            fail("tools/ctl %s (stdin %r): status %d, output %r, %r" % (" ".join(argv), stdin, r.returncode,
                                                                         r.stdout, r.stderr))


def main():
    global OUT
    with open(DOC) as f:
        doc = f.read()
    check_entries(doc)
    todo = examples(doc)
    OUT = os.path.join(BUILD, "commands_check")
    os.makedirs(OUT, exist_ok=True)
    for old in glob.glob(os.path.join(OUT, "*.log*")):
        os.unlink(old)
    nodes = [Node(a, b, k) for a, (b, k, _, _) in sorted(NODES.items())]
    ready = True
    for n in nodes:
        if not wait_ready(n.address):
            fail("%s does not answer its probe (log: %s)" % (n.address, n.log))
            ready = False
    compared = 0
    if ready:
        for line, compare, address, texts, expected, port in todo:
            got = exchange(address, texts, 10 * SCALE, port)
            if SHOW:
                print("docs/commands.md:%d %s %s\n%s" % (line, address, texts[0], got), flush=True)
            if got is None:
                fail("docs/commands.md:%d: the probe behind the example was not answered within %d s"
                     % (line, 10 * SCALE))
            elif compare and got != expected:
                fail("docs/commands.md:%d: %s %s\n  expected: %r\n  got:      %r"
                     % (line, address, texts[0], expected, got))
            compared += 1 if compare else 0
    print("examples: %d sent, %d compared" % (len(todo), compared), flush=True)
    if ready:
        check_cli(todo)
    for n in nodes:
        if n.proc.poll() is not None:
            fail("%s ended during the examples (log: %s)" % (n.address, n.log))
    if KEEP:
        stopped = threading.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, lambda *_: stopped.set())
        print("the nodes stay up until Ctrl-C", flush=True)
        while not stopped.wait(1):
            pass
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
