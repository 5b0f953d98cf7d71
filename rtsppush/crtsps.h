/* The RTSP push server built into the node programs: an encoder thread
 * hands each encoded frame to crtsps_pushvideo / crtsps_pushaudio, which
 * packetise it and send it to every client playing the stream before they
 * return.
 *
 * Order: crtsps_start once; then crtsps_openstream, pushes and
 * crtsps_closestream in any number from any threads; crtsps_stop at the
 * end. crtsps_start may be called again after crtsps_stop. */
#ifndef RTSPPUSH_CRTSPS_H
#define RTSPPUSH_CRTSPS_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of stream slots; the stream handles are 0 to MAXSTREAMNUM - 1. */
#define MAXSTREAMNUM 12

typedef enum video_type { VIDEO_TYPE_H264 = 1, VIDEO_TYPE_H265 = 2 } video_type;
/* AAC comes in ADTS frames; G.711 A-law in blocks of samples. */
typedef enum audio_type { AUDIO_NULL = 0, AUDIO_TYPE_AAC = 1, AUDIO_TYPE_G711A = 2 } audio_type;
typedef enum stream_type { STREAM_TYPE_VIDEO = 0, STREAM_TYPE_AUDIO = 1 } stream_type;

/* Starts the server thread on the TCP port; Digest authentication for the
 * one user when user and password are both given. The texts need to live
 * only during the call. Returns once the server listens: 0; -1 when it
 * cannot listen (port in use: "Failed to create RTSP server: ..." on
 * standard error), when the thread cannot be created or when a server is
 * running already. */
int crtsps_start(short port, char* user, char* password);
/* Asks the server thread to end and drops every stream; always 0. */
int crtsps_stop(void);
/* A stream named path (one leading "/" dropped) with an H.264 or H.265
 * track and an AAC, G.711 A-law or no audio track; param points to 32-bit
 * ints of which the second is the audio sample rate in Hz. A stream of the
 * same name is replaced. The slot 0 to 11, or -1. */
int crtsps_openstream(video_type vtype, audio_type atype, char const* path, void* param);
/* 0 when the slot held a stream (its clients are closed), else -1. */
int crtsps_closestream(int slot);
/* One Annex-B access unit (beginning with 00 00 00 01) and its capture time
 * in milliseconds. keyframe is not used; ptsflag true makes the RTP
 * timestamps 90 x pts instead of a random base plus that. 0 when the frame
 * was handed to the stream (also with no client), else -1. */
int crtsps_pushvideo(int slot, void* data, int len, bool keyframe, unsigned int pts, bool ptsflag);
/* One ADTS AAC frame or one block of A-law bytes; 0 or -1 as above (-1
 * also for a stream without audio). */
int crtsps_pushaudio(int slot, void* data, int len, unsigned int pts);

/* The build time of the server as 14 digits (yyyymmddhhmmss). */
const char* GetCompileTime(void);

#ifdef __cplusplus
}
#endif

#endif
