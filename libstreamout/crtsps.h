/* libstreamout: an RTSP server for pushed live audio and video.
 *
 * Call order: crtsps_start, crtsps_openstream for each stream, pushes for as
 * long as the encoder runs, then crtsps_closestream and crtsps_stop.
 * crtsps_start and crtsps_stop are called on one thread, with no other call
 * running; streams are opened one at a time; each stream is pushed by one
 * thread at a time per medium. */
#ifndef CRTSPS_H
#define CRTSPS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Video types: 1 H.264, 2 H.265, 3 MPEG-4 Visual, other: none.
 * Audio types: 1 AAC (ADTS frames), 2 G.711 A-law, 3 G.711 mu-law, 4 G.726,
 * other: none. Types 2 to 4 read the audio parameter block: three ints, the
 * channel count, the sample rate in Hz and the G.726 bit rate in kbit/s. */

/* Writes "v1.00" (at least 6 bytes); returns 0. */
int crtsps_version(char* buffer);
/* 0 when listening on the TCP port, -1 when the listener could not be set
 * up, 1 when a server exists already. */
int crtsps_start(short port);
/* 0, or -1 when there is no server. */
int crtsps_stop(void);
/* The new stream id (1, 2, ...); -1 without a server, when an online stream
 * has the path, or when the path is longer than 255 characters. A null path
 * gives "/<id>". */
int crtsps_openstream(int video_type, int audio_type, const char* path, void* audio_params);
/* 0, or -1 without a server or such a stream. */
int crtsps_closestream(int stream_id);
/* One Annex-B access unit; 0, or -1 without a server, such a stream or video. */
int crtsps_pushvideo(int stream_id, void* data, int length, char key, unsigned pts_ms);
/* One audio frame; 0, -1 without a server, -2 without such a stream, -3 when
 * the stream has no audio. */
int crtsps_pushaudio(int stream_id, void* data, int length, unsigned pts_ms);
/* The number of sessions playing the stream, the online flag written; -1
 * without a server or such a stream. */
int crtsps_status(int stream_id, int* online);

#ifdef __cplusplus
}
#endif

#endif
