#include "fake_chips.h"

#include <chrono>
#include <cstdio>

namespace kvmtest {

uint8_t Sum(const std::vector<uint8_t>& bytes, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n && i < bytes.size(); ++i)
        s += bytes[i];
    return static_cast<uint8_t>(s & 0xFF);
}

std::vector<uint8_t> Vec(std::initializer_list<int> bytes) {
    std::vector<uint8_t> v;
    for (int b : bytes)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (uint8_t c : bytes) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

void FakePc::Key(uint8_t usage) {
    if (attached && usage != last_usage) {
        if (usage == 0x39)
            leds ^= 0x02;
        if (usage == 0x53)
            leds ^= 0x01;
    }
    last_usage = usage;
}

FakeChip::FakeChip(int uart, const std::string& board_dir) : port_(uart, board_dir) {}

FakeChip::~FakeChip() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void FakeChip::Start() {
    thread_ = std::thread([this] { Run(); });
}

void FakeChip::Run() {
    while (!stop_) {
        std::vector<uint8_t> bytes = port_.Read(512, 20);
        if (bytes.empty())
            continue;
        std::lock_guard<std::mutex> g(m_);
        received_.insert(received_.end(), bytes.begin(), bytes.end());
        Take(bytes);
        cv_.notify_all();
    }
}

void FakeChip::Answer(const std::vector<uint8_t>& bytes) {
    port_.Write(bytes);
}

std::vector<uint8_t> FakeChip::Received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
}

void FakeChip::ClearReceived() {
    std::lock_guard<std::mutex> g(m_);
    received_.clear();
}

bool FakeChip::WaitReceived(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

void FakeChip::SetLeds(uint8_t leds) {
    std::lock_guard<std::mutex> g(m_);
    pc_.leds = leds;
}

uint8_t FakeChip::Leds() {
    std::lock_guard<std::mutex> g(m_);
    return pc_.leds;
}

void FakeChip::SetPcAttached(bool attached) {
    std::lock_guard<std::mutex> g(m_);
    pc_.attached = attached;
}

// ---- CH9329 ---------------------------------------------------------------------------

namespace {

std::vector<uint8_t> Command(uint8_t cmd, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f = {0x57, 0xAB, 0x00, cmd, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(Sum(f, f.size()));
    return f;
}

void PutRate(std::vector<uint8_t>& para, unsigned rate) {
    para[8] = static_cast<uint8_t>(rate >> 24);
    para[9] = static_cast<uint8_t>(rate >> 16);
    para[10] = static_cast<uint8_t>(rate >> 8);
    para[11] = static_cast<uint8_t>(rate);
}

unsigned RateOf(const std::vector<uint8_t>& para) {
    return static_cast<unsigned>(para[8]) << 24 | static_cast<unsigned>(para[9]) << 16 |
           static_cast<unsigned>(para[10]) << 8 | para[11];
}

}  // namespace

FakeCh9329::FakeCh9329(int uart, unsigned speed, const std::string& board_dir)
    : FakeChip(uart, board_dir), para_(56, 0), speed_(speed) {
    const uint8_t head[] = {0x57, 0xAB, 0x00, 0x88, 0x32, 0x80, 0x80};
    std::copy(head, head + sizeof head, para_.begin());
    para_[12] = 0x08;
    PutRate(para_, speed);
    Start();
}

FakeCh9329::~FakeCh9329() = default;

void FakeCh9329::Take(const std::vector<uint8_t>& bytes) {
    if (Port().BaudRate() != speed_) {
        ++garbled_;  // at another speed the chip sees noise
        pending_.clear();
        return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
        while (!pending_.empty() && pending_[0] != 0x57)
            pending_.erase(pending_.begin());
        if (pending_.size() < 6)
            return;
        const size_t len = 6u + pending_[4];
        if (pending_.size() < len)
            return;
        std::vector<uint8_t> raw(pending_.begin(), pending_.begin() + static_cast<long>(len));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len));
        if (raw[1] != 0xAB || Sum(raw, len - 1) != raw[len - 1]) {
            ++bad_sums_;
            continue;
        }
        Frame f{raw[3], std::vector<uint8_t>(raw.begin() + 5, raw.end() - 1), raw};
        frames_.push_back(f);
        if (silent_)
            continue;
        switch (f.cmd) {
        case 0x01:
            Answer(Command(0x81, {0x30, static_cast<uint8_t>(pc_.attached ? 1 : 0), pc_.leds, 0, 0, 0, 0, 0}));
            break;
        case 0x02:
            if (f.data.size() == 8)
                pc_.Key(f.data[2]);
            Answer(Command(0x82, {0x00}));
            break;
        case 0x04:
        case 0x05:
            Answer(Command(static_cast<uint8_t>(f.cmd | 0x80), {0x00}));
            break;
        case 0x08: {
            std::vector<uint8_t> a = para_;
            a[55] = Sum(a, 55);
            Answer(a);
            break;
        }
        case 0x09:
            if (raw.size() == 56) {
                para_ = raw;
                para_[3] = 0x88;
            }
            Answer(Command(0x89, {0x00}));
            break;
        case 0x0F:
            Answer(Command(0x8F, {0x00}));
            break;
        default:
            break;
        }
    }
}

std::vector<FakeCh9329::Frame> FakeCh9329::Frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}

bool FakeCh9329::WaitFrames(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
}

int FakeCh9329::BadSums() {
    std::lock_guard<std::mutex> g(m_);
    return bad_sums_;
}

int FakeCh9329::Garbled() {
    std::lock_guard<std::mutex> g(m_);
    return garbled_;
}

unsigned FakeCh9329::Speed() {
    std::lock_guard<std::mutex> g(m_);
    return speed_;
}

unsigned FakeCh9329::StoredSpeed() {
    std::lock_guard<std::mutex> g(m_);
    return RateOf(para_);
}

void FakeCh9329::Restart() {
    std::lock_guard<std::mutex> g(m_);
    speed_ = RateOf(para_);
}

void FakeCh9329::SetSilent(bool silent) {
    std::lock_guard<std::mutex> g(m_);
    silent_ = silent;
}

// ---- CH9350 ---------------------------------------------------------------------------

FakeCh9350::FakeCh9350(int uart, const std::string& board_dir) : FakeChip(uart, board_dir) {
    Start();
}

FakeCh9350::~FakeCh9350() = default;

void FakeCh9350::Take(const std::vector<uint8_t>& bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    for (;;) {
        while (!pending_.empty() && pending_[0] != 0x57)
            pending_.erase(pending_.begin());
        if (pending_.size() < 4)
            return;
        size_t len = 0;
        switch (pending_[2]) {
        case 0x01:
            len = 11;
            break;
        case 0x02:
            len = 7;
            break;
        case 0x04:
            len = 10;
            break;
        case 0x40:
        case 0x80:
            len = 4;
            break;
        default:
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < len)
            return;
        std::vector<uint8_t> f(pending_.begin(), pending_.begin() + static_cast<long>(len));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len));
        frames_.push_back(f);
        if (f[2] == 0x01)
            pc_.Key(f[5]);
        else if (f[2] == 0x40 && f[3] == 0x02)
            relative_ = true;
        else if (f[2] == 0x80 && f[3] == 0x40)
            Answer(Vec({0x57, 0xAB, 0x80, 0x40, 0x01, 0x00, 0x00, pc_.leds, 0x00, 0x00, 0x00}));
    }
}

std::vector<std::vector<uint8_t>> FakeCh9350::Frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}

bool FakeCh9350::WaitFrames(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
}

bool FakeCh9350::RelativeMode() {
    std::lock_guard<std::mutex> g(m_);
    return relative_;
}

}  // namespace kvmtest
