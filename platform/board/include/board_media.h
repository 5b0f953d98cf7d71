// Back door of the board's media devices, for tests and host tools only:
// the audio timer, the TLV320AIC31 audio codecs, the HDMI receiver's
// input-timing reports and the USB camera behind /dev/video0.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace board {

// ---- Audio timer (/dev/audiotimer) ------------------------------------------
// Each 4-byte read returns at the next tick (the tick count); a reader that
// is late gets the latest tick at once. One tick per 1024 samples at
// 48 kHz by default.
void SetAudioTimerPeriodUs(uint32_t period_us);
uint32_t AudioTimerPeriodUs();

// ---- TLV320AIC31 codecs (/dev/tlv320aic31, /dev/tlv320aic31b) --------------
// Every control request the codec drivers were given: the path, the request
// number and the 12-byte control record as it was at that request.
struct TlvRequest {
    std::string path;
    unsigned long request;
    uint32_t word[3];
};
std::vector<TlvRequest> TlvRequests();
void ClearTlvRequests();
// The next `times` requests `request` on `path` fail with `err`.
void FailTlvRequest(const std::string& path, unsigned long request, int err, int times = 1);
// Opens of a codec device fail (ENOENT) while it is absent.
void SetTlvPresent(const std::string& path, bool present);

// ---- HDMI receiver (netlink input-timing reports) ---------------------------
// The driver's report: 24 bytes in host order behind the 16-byte netlink
// message header, multicast to `group` (5; 6 on the board that uses
// protocol 22). Returns false when it could not be sent.
struct InputTiming {
    int32_t width = 0;
    int32_t height = 0;
    int32_t freq = 0;
    int32_t interlaced = 0;
    int32_t hdcp = 0;
    int32_t audio_freq = 0;
};
bool ReportInputTiming(const InputTiming& timing, int group = 5);
// The last report sent on this board (kept beside the board's state, as
// the receiver keeps the input it reports): false when none was sent.
bool LatestInputTiming(InputTiming* timing);
// The report forgotten: the receiver has reported nothing (a test puts the
// board back as it found it).
void ClearInputTiming();
// The netlink protocol of the receiver socket last opened in this process
// (board_socket; 0: none yet).
int LastReceiverProtocol();

// ---- USB camera (/dev/video0, V4L2, MJPEG, memory-mapped buffers) -----------
// What the camera offers: its frame sizes (a requested size it does not
// offer becomes the largest offered one not above it, else the smallest),
// its highest frame rate, the most buffers its driver grants, and whether it
// is plugged in (opens fail with ENOENT while it is not; a streaming
// camera that goes away fails its next dequeue with ENODEV) or stalled
// (streams, but delivers no frame). Every frame is an MJPEG picture of the
// test pattern of the media platform's capture (a 16-bit frame counter in
// the top band, colour bars). The environment variable NODE_BOARD_CAMERA
// ("none", or sizes and a rate such as "640x480,320x240@30") sets it for a
// process at its first open.
struct CameraConfig {
    bool present = true;
    bool stalled = false;
    std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1920, 1080}, {1280, 720}, {640, 480}, {320, 240}};
    uint32_t max_rate = 30;
    uint32_t max_buffers = 4;
    int quality = 85;
};
void SetCamera(const CameraConfig& config);
CameraConfig Camera();
// Frames the camera has delivered into buffers since the process started.
uint64_t CameraFrames();

}  // namespace board
