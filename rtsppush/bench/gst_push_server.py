#!/usr/bin/python3
"""GStreamer's RTSP server (gst-rtsp-server) fed the benchmark's H.264 and AAC
frames through two appsrc elements, in real time (video 25 fps, audio 1024
samples a frame), one shared media for every client: the reference that the
push server's benchmark measures itself against.

Usage: gst_push_server.py VIDEO AUDIO PORT WARMUP_S MEASURE_S [feed-only]
VIDEO: H.264 access units (Annex B), AUDIO: ADTS AAC frames, each frame
behind its length (32 bits, big-endian), as the benchmark writes them.
Prints "ready" once it listens, then, after WARMUP_S + MEASURE_S, the video
frames pushed and the CPU seconds of this process in the measured window:
"frames N cpu S". With "feed-only" the same frames go to fakesinks instead
(no RTSP), which measures what feeding alone costs."""
import resource
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


def frames(path):
    """The frames of a file in which each stands behind its 32-bit length."""
    data, out, i = open(path, "rb").read(), [], 0
    while i + 4 <= len(data):
        n = int.from_bytes(data[i:i + 4], "big")
        out.append(data[i + 4:i + 4 + n])
        i += 4 + n
    return out


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


VIDEO_CAPS = "video/x-h264,stream-format=byte-stream,alignment=au"


def main():
    vpath, apath, port = sys.argv[1], sys.argv[2], sys.argv[3]
    warmup, measure = float(sys.argv[4]), float(sys.argv[5])
    feed_only = len(sys.argv) > 6 and sys.argv[6] == "feed-only"
    Gst.init(None)
    video, audio = frames(vpath), frames(apath)
    rate = RATES[(audio[0][2] >> 2) & 0x0F]
    channels = ((audio[0][2] & 1) << 2) | (audio[0][3] >> 6)
    audio_caps = "audio/mpeg,mpegversion=4,stream-format=adts,rate=%d,channels=%d" % (rate, channels)
    srcs = {}
    loop = GLib.MainLoop()
    if feed_only:
        pipe = Gst.parse_launch(
            "appsrc name=vsrc is-live=true format=time do-timestamp=true caps=%s ! fakesink sync=false async=false "
            "appsrc name=asrc is-live=true format=time do-timestamp=true caps=%s ! fakesink sync=false async=false"
            % (VIDEO_CAPS, audio_caps))
        srcs["v"], srcs["a"] = pipe.get_by_name("vsrc"), pipe.get_by_name("asrc")
        pipe.set_state(Gst.State.PLAYING)
    else:
        server = GstRtspServer.RTSPServer()
        server.set_service(port)
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(
            "( appsrc name=vsrc is-live=true format=time do-timestamp=true caps=%s "
            "! rtph264pay name=pay0 pt=96 "
            "appsrc name=asrc is-live=true format=time do-timestamp=true caps=%s "
            "! aacparse ! rtpmp4gpay name=pay1 pt=97 )" % (VIDEO_CAPS, audio_caps))
        factory.set_shared(True)

        def configure(_factory, media):
            element = media.get_element()
            srcs["v"], srcs["a"] = element.get_by_name("vsrc"), element.get_by_name("asrc")

        factory.connect("media-configure", configure)
        server.get_mount_points().add_factory("/bench", factory)
        server.attach(None)
    marks = {}
    state = {"frames": 0}
    t0 = time.monotonic()
    audio_s = 1024.0 / rate

    def feeder():
        nv = na = 0
        while True:
            due_v, due_a = t0 + nv * 0.04, t0 + na * audio_s
            due = min(due_v, due_a)
            time.sleep(max(0.0, due - time.monotonic()))
            now = time.monotonic() - t0
            if "start" not in marks and now >= warmup:
                marks["start"] = (cpu(), state["frames"])
            if now >= warmup + measure:
                marks["end"] = (cpu(), state["frames"])
                GLib.idle_add(loop.quit)
                return
            if due_v <= due_a:
                if "v" in srcs:
                    srcs["v"].emit("push-buffer", Gst.Buffer.new_wrapped(video[nv % len(video)]))
                    state["frames"] += 1
                nv += 1
            else:
                if "a" in srcs:
                    srcs["a"].emit("push-buffer", Gst.Buffer.new_wrapped(audio[na % len(audio)]))
                na += 1

    threading.Thread(target=feeder, daemon=True).start()
    print("ready", flush=True)
    loop.run()
    used = marks["end"][0] - marks["start"][0]
    print("frames %d cpu %.4f" % (marks["end"][1] - marks["start"][1], used), flush=True)


if __name__ == "__main__":
    main()
