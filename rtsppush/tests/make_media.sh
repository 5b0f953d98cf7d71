#!/bin/sh
# Makes the media that the push server's tests push: 4 s of 640x360 25 fps
# H.264 and H.265 Annex-B video (an IDR every second, access unit
# delimiters, no B-frames; H.264 without SEI, so that each access unit is
# exactly what an RTSP client hands back), ADTS AAC at 48 kHz stereo, at
# 44.1 kHz stereo and at 48 kHz mono, and G.711 A-law at 8 kHz mono.
# Usage: make_media.sh OUTDIR
set -e
out=$1
mkdir -p "$out"
ff="ffmpeg -nostdin -hide_banner -loglevel error -y"
src="-f lavfi -i testsrc2=size=640x360:rate=25 -t 4 -pix_fmt yuv420p -g 25"
$ff $src -c:v libx264 -preset ultrafast -bf 0 -x264-params aud=1 \
    -bsf:v filter_units=remove_types=6 -f h264 "$out/video.h264"
$ff $src -c:v libx265 -preset ultrafast \
    -x265-params aud=1:bframes=0:repeat-headers=1:log-level=error -f hevc "$out/video.h265"
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -ac 2 -c:a aac -b:a 128k -f adts "$out/audio.aac"
$ff -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 -ac 2 -c:a aac -b:a 128k -f adts "$out/audio44.aac"
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -ac 1 -c:a aac -b:a 64k -f adts "$out/audio_mono.aac"
$ff -f lavfi -i sine=frequency=440:sample_rate=8000 -t 4 -ac 1 -f alaw "$out/audio.alaw"
