#!/bin/sh
# Makes the media the real-peer tests push: 4 s of H.264 and H.265 Annex-B
# video (640x360, 25 fps, an IDR every second, access unit delimiters, no
# B-frames) and of ADTS AAC (48 and 44.1 kHz stereo), G.711 A-law and mu-law and G.726
# at 32 kbit/s (8 kHz mono).
# With a BITRATE, only the H.264 video (at that rate) and the AAC are made.
# Usage: make_fixtures.sh OUTDIR [WIDTHxHEIGHT] [SECONDS] [BITRATE]
set -e
out=$1
size=${2:-640x360}
secs=${3:-4}
rate=${4:-}
mkdir -p "$out"
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"
vsrc="-f lavfi -i testsrc2=size=$size:rate=25 -t $secs -pix_fmt yuv420p -g 25"
asrc="-f lavfi -i sine=frequency=440:sample_rate"
if [ -n "$rate" ]; then
    $ff $vsrc -c:v libx264 -preset veryfast -bf 0 -b:v "$rate" -maxrate "$rate" -bufsize "$rate" \
        -x264-params aud=1 -f h264 "$out/video.h264"
    $ff $asrc=48000 -t "$secs" -ac 2 -c:a aac -b:a 128k -f adts "$out/audio.aac"
    exit 0
fi
$ff $vsrc -c:v libx264 -preset ultrafast -bf 0 -x264-params aud=1 -f h264 "$out/video.h264"
$ff $vsrc -c:v libx265 -preset ultrafast \
    -x265-params aud=1:bframes=0:repeat-headers=1:log-level=error -f hevc "$out/video.h265"
$ff $asrc=48000 -t "$secs" -ac 2 -c:a aac -b:a 128k -f adts "$out/audio.aac"
$ff $asrc=44100 -t "$secs" -ac 2 -c:a aac -b:a 128k -f adts "$out/audio44.aac"
$ff $asrc=8000 -t "$secs" -ac 1 -f alaw "$out/audio.alaw"
$ff $asrc=8000 -t "$secs" -ac 1 -f mulaw "$out/audio.mulaw"
$ff $asrc=8000 -t "$secs" -ac 1 -c:a g726le -b:a 32k -f g726le "$out/audio.g726"
