#!/usr/bin/python3
"""GStreamer's RTSP server (gst-rtsp-server) fed one H.264 Annex-B file
through appsrc at 25 frames per second, one shared media for all clients,
for comparison with libstreamout in the same benchmark run.

Usage: gst_bench_server.py FILE PORT WARMUP_S MEASURE_S
Prints "ready" once listening, then, after WARMUP_S + MEASURE_S, the frames
pushed and the CPU seconds of this process during the measured window:
"frames N cpu S"."""
import resource
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def access_units(data):
    """Cuts an Annex-B stream before each access unit delimiter (type 9)."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(data):
        if data[i + 3] & 0x1F == 9:
            starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b"\x00\x00\x01", i + 3)
    return [data[s:e] for s, e in zip(starts, starts[1:] + [len(data)])]


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    path, port, warmup, measure = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
    Gst.init(None)
    aus = access_units(open(path, "rb").read())
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( appsrc name=src is-live=true format=time do-timestamp=true "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au "
        "! rtph264pay name=pay0 pt=96 )")
    factory.set_shared(True)
    state = {"src": None, "n": 0}

    def configure(_factory, media):
        state["src"] = media.get_element().get_by_name("src")

    factory.connect("media-configure", configure)
    server.get_mount_points().add_factory("/bench", factory)
    server.attach(None)
    loop = GLib.MainLoop()
    marks = {}
    t0 = time.monotonic()

    def feeder():
        n = 0
        while not marks.get("done"):
            time.sleep(max(0.0, t0 + n * 0.04 - time.monotonic()))
            now = time.monotonic() - t0
            if "start" not in marks and now >= warmup:
                marks["start"] = (cpu(), state["n"])
            if now >= warmup + measure:
                marks["end"] = (cpu(), state["n"])
                marks["done"] = True
                GLib.idle_add(loop.quit)
                break
            src = state["src"]
            if src is not None:
                buf = Gst.Buffer.new_wrapped(aus[n % len(aus)])
                buf.duration = 40 * Gst.MSECOND
                src.emit("push-buffer", buf)
                state["n"] += 1
            n += 1

    threading.Thread(target=feeder, daemon=True).start()
    print("ready", flush=True)
    loop.run()
    c0, f0 = marks["start"]
    c1, f1 = marks["end"]
    print("frames %d cpu %.4f" % (f1 - f0, c1 - c0), flush=True)


if __name__ == "__main__":
    main()
