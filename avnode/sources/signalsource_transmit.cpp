// Re-multicast of RTSP and RTP sources: the source's frames go out as
// stream packets to m_transmit so that every node of a wall can receive the
// source the same way as an encoder's stream.
#include <algorithm>
#include <cstring>

#include "global.h"
#include "signalsource.h"
#include "signalsource_log.h"
#include "stream_packet.h"
#include "udpsocket.h"

// Calling this again while transmission is on only logs a warning and returns true. A socket that
// already exists is kept rather than rebuilt.
bool SignalSource::InitTransmit() {
    if (m_transmitOn) {
        SS_W("[vdchn:%d] InitTransmit() has been run.", static_cast<int>(m_vdchn));
        return true;
    }
    // The audio and video paths hold this same lock while they send, so the socket pointer never
    // changes under a running send.
    std::lock_guard<std::mutex> lock(m_transmitLock);
    if (m_transmitSock == nullptr) {
        // Failures of these calls show up as failed sends, frame by frame.
        m_transmitSock = new UDPSocket();
        m_transmitSock->CreateUDPClient(m_transmit.ip, m_transmit.port, false, false);
        m_transmitSock->AddMemberShip(m_transmit.ip, Settings().gSysEthUser.c_str(), true, 0);
        m_transmitSock->BindLocalAddr(Settings().gSysEthUser.c_str(), 0, true);
        m_transmitSock->SetRevBuf(32);
        m_transmitSock->SetMulticastTTL(Settings().gMltTTL);
    }
    // Set last: on_audio and on_video test this flag before they take the lock, so they start to
    // send only once the socket has been set up.
    m_transmitOn = true;
    return true;
}

bool SignalSource::DeleteTransmit() {
    if (!m_transmitOn) {
        SS_W("[vdchn:%d] DeleteTransmit() has been run.", static_cast<int>(m_vdchn));
        return true;
    }
    // Cleared before the lock is taken, so new frames stop choosing the transmit branch. A frame
    // already past that test either finishes its send before the delete or finds a null socket,
    // for which SendPackets returns 0.
    m_transmitOn = false;
    m_transmitUrl.clear();
    {
        std::lock_guard<std::mutex> lock(m_transmitLock);
        if (m_transmitSock != nullptr) {
            m_transmitSock->DropMemberShip();
            delete m_transmitSock;
            m_transmitSock = nullptr;
        }
    }
    SS_D("[vdchn:%d] DeleteTransmit() SUCCEED", static_cast<int>(m_vdchn));
    return true;
}

namespace {

// Sends prefix (p bytes) and frame (l bytes) as consecutive 1300-byte
// payloads behind head; the packet index counts up from 0. 0 without a
// socket.
int SendPackets(UDPSocket* sock, STREAM_PACKET_HEAD_S head, const uint8_t* prefix, unsigned p,
                const uint8_t* frame, unsigned l) {
    uint8_t pkt[kStreamPacketMax];
    const unsigned total = p + l;
    unsigned sent = 0;  // bytes of prefix + frame already sent
    uint16_t index = 0;
    while (sent < total) {
        if (sock == nullptr) return 0;
        const unsigned n = std::min<unsigned>(kStreamPayloadMax, total - sent);
        // head is this function's own copy; only the index differs between the packets of one
        // frame.
        head.packet_index = index++;
        memcpy(pkt, &head, sizeof(head));
        unsigned off = 0;
        if (sent < p) {
            const unsigned fromPrefix = std::min(n, p - sent);
            memcpy(pkt + sizeof(head), prefix + sent, fromPrefix);
            off = fromPrefix;
        }
        // The rest of the packet comes from the frame, whose offset is the bytes sent so far less
        // the prefix. With p = 50 and l = 2000, the first packet takes 50 prefix and 1250 frame
        // bytes, and the second takes 750 from frame + 1250.
        if (off < n) memcpy(pkt + sizeof(head) + off, frame + (sent + off - p), n - off);
        sock->SendTo(pkt, static_cast<long>(sizeof(head) + n));
        sent += n;
    }
    return 1;
}

STREAM_PACKET_HEAD_S NewHead(int counter, unsigned total) {
    STREAM_PACKET_HEAD_S h;
    memset(&h, 0, sizeof(h));
    h.magic[0] = 'Q';
    h.magic[1] = 'Z';
    h.frame_cnt = static_cast<uint8_t>(counter);
    // Rounded up so that a partly filled last packet counts: 2600 bytes give 2 packets, 2601 give
    // 3. The total must include the prefix, or the count would not match the indexes SendPackets
    // writes.
    h.packet_count = static_cast<uint16_t>((total + kStreamPayloadMax - 1) / kStreamPayloadMax);
    return h;
}

}  // namespace

int SignalSource::TransmitVideo(int codec, int width, int height, const void* data, unsigned length, int slot,
                                int rate, int counter) {
    // The waiting parameter sets go out ahead of the picture as part of the same frame; on_video
    // empties the prefix after this call.
    const unsigned p = m_prefixLen > 0 ? static_cast<unsigned>(m_prefixLen) : 0;
    STREAM_PACKET_HEAD_S h = NewHead(counter, p + length);
    h.frame_slot = static_cast<uint8_t>(slot);
    h.flags = static_cast<uint8_t>((m_keyFrame ? kStreamFlagKey : 0) | (codec == VIDEO_H265 ? kStreamFlagH265 : 0));
    h.frame_rate = static_cast<uint8_t>(rate);
    h.width = static_cast<uint16_t>(width > 0 ? width : 1920);
    h.height = static_cast<uint16_t>(height > 0 ? height : 1080);
    h.media = kStreamMediaVideo;
    return SendPackets(m_transmitSock, h, m_prefix, p, static_cast<const uint8_t*>(data), length);
}

int SignalSource::TransmitAudio(int codec, int sample_rate, int /*channels*/, const void* data, unsigned length,
                                unsigned /*pts_low*/, unsigned /*pts_high*/, int counter) {
    STREAM_PACKET_HEAD_S h = NewHead(counter, length);
    h.flags = codec == AUDIO_PCMA ? kStreamAudioG711A : (codec == AUDIO_AAC ? kStreamAudioAac : kStreamAudioPcm);
    // Audio packets carry the sample rate in the width field; channel count and time are not sent.
    h.width = static_cast<uint16_t>(sample_rate);
    h.media = kStreamMediaAudio;
    return SendPackets(m_transmitSock, h, nullptr, 0, static_cast<const uint8_t*>(data), length);
}
