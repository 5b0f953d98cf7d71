#!/usr/bin/python3
"""Plays an RTSP URL with GStreamer's rtspsrc and decodes every stream into a
fakesink that ends after a number of buffers. Prints one line per stream
("stream <caps name> <buffers>") and "EOS" when the pipeline ended normally;
exits 1 on an error or when the time runs out.

Usage: gst_client.py URL tcp|udp BUFFERS TIMEOUT_S"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    url, protocols, buffers, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    Gst.init(None)
    pipeline = Gst.Pipeline.new("client")
    src = Gst.ElementFactory.make("rtspsrc")
    src.set_property("location", url)
    src.set_property("protocols", protocols)
    src.set_property("latency", 200)
    pipeline.add(src)
    counts = {}

    def on_pad(_src, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_value("media")
        dec = Gst.ElementFactory.make("decodebin")
        sink = Gst.ElementFactory.make("fakesink")
        sink.set_property("num-buffers", buffers)
        sink.set_property("sync", False)
        sink.set_property("signal-handoffs", True)
        counts[media] = 0

        def handoff(*_args):
            counts[media] += 1

        sink.connect("handoff", handoff)

        def on_dec_pad(_dec, dpad):
            dpad.link(sink.get_static_pad("sink"))

        dec.connect("pad-added", on_dec_pad)
        pipeline.add(dec)
        pipeline.add(sink)
        dec.sync_state_with_parent()
        sink.sync_state_with_parent()
        pad.link(dec.get_static_pad("sink"))

    src.connect("pad-added", on_pad)
    loop = GLib.MainLoop()
    result = {"ok": False}

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.EOS:
            result["ok"] = True
            loop.quit()
        elif msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            print("error:", err.message, dbg)
            loop.quit()

    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    GLib.timeout_add_seconds(timeout, lambda: (print("timeout"), loop.quit()))
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    for media in sorted(counts):
        print("stream", media, counts[media])
    if result["ok"]:
        print("EOS")
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
