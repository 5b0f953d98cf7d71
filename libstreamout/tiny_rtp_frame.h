// The RTP packets of one pushed frame of one medium, laid out once as
// interleaved frames ('$', channel, 16-bit length, packet): every client, over
// UDP or TCP, is sent from these same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class tiny_rtp_frame {
public:
    void clear() {
        bytes_.clear();
        starts_.clear();
        channel_ = 0;
    }
    // Room for the packets of a pushed buffer of this many bytes, so that
    // collecting them does not grow the block step by step.
    void reserve(size_t length) {
        size_t packets = length / 1000 + 4;
        bytes_.reserve(length + packets * 20);
        starts_.reserve(packets);
    }
    // Appends one packet behind its interleaved header.
    void add(const void* packet, unsigned length) {
        const unsigned char* p = static_cast<const unsigned char*>(packet);
        starts_.push_back(static_cast<uint32_t>(bytes_.size()));
        unsigned char head[4] = {0x24, channel_, static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length)};
        bytes_.insert(bytes_.end(), head, head + 4);
        bytes_.insert(bytes_.end(), p, p + length);
    }
    // Writes the channel into every header (before the frame is shared).
    void set_channel(unsigned char channel) {
        channel_ = channel;
        for (uint32_t s : starts_) bytes_[s + 1] = channel;
    }
    unsigned char channel() const { return channel_; }
    size_t count() const { return starts_.size(); }
    const unsigned char* packet(size_t i) const { return bytes_.data() + starts_[i] + 4; }
    unsigned length(size_t i) const {
        const unsigned char* h = bytes_.data() + starts_[i];
        return (static_cast<unsigned>(h[2]) << 8) | h[3];
    }
    // The header of packet i.
    const unsigned char* header(size_t i) const { return bytes_.data() + starts_[i]; }
    // All packets with their headers, one after the other.
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
    std::vector<uint32_t> starts_;
    unsigned char channel_ = 0;
};

typedef std::shared_ptr<tiny_rtp_frame> rtp_frame_ptr;
