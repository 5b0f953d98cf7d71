/*
 * Plays the far end of a UART: decodes the frames a program writes, keeps the keyboard, mouse and
 * LED state a PC would then have, and sends back the chip's answers. A reader thread feeds bytes
 * to the chip's Take(), which cuts out frames, updates the PC state and may call Answer(). With
 * wire time on, a second thread delivers queued answers once the line would have carried them.
 * Both threads and the test's accessors share state under one mutex, so Take(), Taken(), Answer()
 * and the timing helpers expect it to be held already.
 */
#include "fake_chips.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "slow_machine.h"

namespace kvmtest {

// Adds the first n bytes modulo 256. Callers pass n without the checksum byte itself; an n beyond
// the end is cut to the vector's size.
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

namespace {

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Takes one report of six usage slots. A 0x01 in any slot is the roll-over state: the modifiers
// still change, but the held keys, press counts and LEDs stay as they were. Otherwise the non-zero
// slots replace the held keys.
void FakePc::Keyboard(uint8_t mods, const uint8_t* usages) {
    ++keyboard_reports;
    modifiers = mods;
    phantom = std::find(usages, usages + 6, 0x01) != usages + 6;
    if (phantom)
        return;
    std::vector<uint8_t> now;
    for (int i = 0; i < 6; ++i) {
        if (usages[i])
            now.push_back(usages[i]);
    }
    // A press counts only if the previous true report lacked the usage: 04 then 04 05 gives one
    // press each. This must run before keys is replaced, or nothing would look new.
    for (uint8_t u : now) {
        if (std::find(keys.begin(), keys.end(), u) == keys.end())
            ++presses[u];
    }
    keys = now;
    Key(usages[0]);
}

// Lock keys flip their LED on the change to them, not on repeats: first slots 39, 39, 00, 39 flip
// bit 1 twice. last_usage is kept up even while detached, so a key held across attaching does not
// flip anything.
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
    Stop();
}

// May run twice, since the derived destructors call it before the base one does; joinable() makes
// the second call harmless. The flag is set under the mutex so that the answer thread cannot miss
// the wake-up between its check and its wait.
void FakeChip::Stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    answer_cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (answer_thread_.joinable())
        answer_thread_.join();
}

// Called at the end of the derived constructors, because the reader calls Take(), which needs the
// derived members to be built.
void FakeChip::Start() {
    thread_ = std::thread([this] { Run(); });
    answer_thread_ = std::thread([this] { RunAnswers(); });
}

void FakeChip::Run() {
    while (!stop_) {
        std::vector<uint8_t> bytes = port_.Read(512, 20);
        if (bytes.empty())
            continue;
        // Taken before waiting for the mutex, so that a test holding it does not make the bytes
        // look later than they were.
        const int64_t read_us = NowUs();
        std::lock_guard<std::mutex> g(m_);
        received_.insert(received_.end(), bytes.begin(), bytes.end());
        if (!wire_) {
            now_us_ = read_us;
            Take(bytes);
        } else {
            // One byte after the other at the line's speed, from when the
            // program wrote them (or from when the line became free).
            const double byte_us = WireUs(1);
            for (uint8_t b : bytes) {
                const int64_t written_us = writes_ ? WriteTimeOfNextByte(read_us) : read_us;
                // At 115200 baud a byte takes 86 us after truncation, so three bytes written at
                // 1000 on an idle line end at 1086, 1172 and 1258. Nothing sleeps here: the PC
                // state changes at once, and only time stamps and answers follow the simulated
                // clock.
                line_free_us_ = std::max(line_free_us_, written_us) + static_cast<int64_t>(byte_us);
                now_us_ = line_free_us_;
                Take({b});
            }
        }
        cv_.notify_all();
    }
}

void FakeChip::RunAnswers() {
    std::unique_lock<std::mutex> g(m_);
    while (!stop_) {
        if (answers_.empty()) {
            answer_cv_.wait_for(g, std::chrono::milliseconds(50));
            continue;
        }
        // The wait may end early, for a new answer or for Stop(), so the loop checks the time
        // again instead of writing straight away. Answers still queued at Stop() are dropped.
        const int64_t left = answers_.front().first - NowUs();
        if (left > 0) {
            answer_cv_.wait_for(g, std::chrono::microseconds(left));
            continue;
        }
        const std::vector<uint8_t> bytes = answers_.front().second;
        answers_.erase(answers_.begin());
        // The write happens without the mutex, so the reader and the tests can go on meanwhile;
        // the bytes were copied and removed from the queue first.
        g.unlock();
        port_.Write(bytes);
        g.lock();
    }
}

void FakeChip::Answer(const std::vector<uint8_t>& bytes) {
    if (!wire_) {
        port_.Write(bytes);
        return;
    }
    // An answer starts when the request's last byte is in and the previous answer is out. These
    // end times never go backwards, so the queue stays sorted and its front is the next one due.
    answer_free_us_ = std::max(answer_free_us_, now_us_) + static_cast<int64_t>(WireUs(bytes.size()));
    answers_.emplace_back(answer_free_us_, bytes);
    answer_cv_.notify_all();
}

void FakeChip::Taken(const std::vector<uint8_t>& bytes) {
    reports_.push_back({bytes, now_us_});
}

FakePc FakeChip::Pc() {
    std::lock_guard<std::mutex> g(m_);
    return pc_;
}

void FakeChip::EmulateWireTime(bool on) {
    std::lock_guard<std::mutex> g(m_);
    wire_ = on;
}

std::vector<TakenReport> FakeChip::Reports() {
    std::lock_guard<std::mutex> g(m_);
    return reports_;
}

// Ten bits per byte (start, eight data, stop) in microseconds: 7 bytes at 115200 baud take about
// 608. A rate of 0 counts as 9600, which avoids dividing by zero.
double FakeChip::WireUs(size_t n) {
    const unsigned baud = port_.BaudRate();
    return static_cast<double>(n) * 10e6 / (baud ? baud : 9600);
}

// Skips the writes already logged and begins with the next one. The pointer is kept, so the log
// must outlive its use by the reader thread.
void FakeChip::StartBytesAtWrites(const UartWriteLog* log) {
    std::lock_guard<std::mutex> g(m_);
    writes_ = log;
    write_next_ = __atomic_load_n(&log->count, __ATOMIC_ACQUIRE);
    write_left_ = write_debt_ = 0;
}

// Matches the bytes read with the logged writes, in order. A byte can arrive before its log entry
// is readable; it then gets its read time and adds to the debt, which the next entries pay off.
// With a debt of 3, an entry of 8 bytes leaves 5 to be stamped with its write time. Once the log
// is full, read times are used.
int64_t FakeChip::WriteTimeOfNextByte(int64_t read_us) {
    while (write_left_ == 0 && write_next_ < std::min<uint64_t>(__atomic_load_n(&writes_->count, __ATOMIC_ACQUIRE),
                                                                UART_WRITE_LOG_MAX)) {
        const UartWrite& w = writes_->entry[write_next_];
        const int64_t us = __atomic_load_n(&w.us, __ATOMIC_ACQUIRE);
        if (us == 0)
            break;  // being filled
        ++write_next_;
        write_us_ = us;
        write_left_ = w.bytes;
        const uint64_t skip = std::min(write_left_, write_debt_);  // bytes already taken by their read time
        write_left_ -= skip;
        write_debt_ -= skip;
    }
    if (write_left_ == 0) {
        ++write_debt_;
        return read_us;
    }
    --write_left_;
    // A byte cannot have been written after it was read, so the earlier time wins.
    return std::min(write_us_, read_us);
}

// Needs both threads running. False means the system refused, typically for lack of privilege; if
// the reader is refused, the answer thread is not tried.
bool FakeChip::RealTime(int priority) {
    sched_param p{};
    p.sched_priority = priority;
    return pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &p) == 0 &&
           pthread_setschedparam(answer_thread_.native_handle(), SCHED_FIFO, &p) == 0;
}

std::vector<uint8_t> FakeChip::Received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
}

void FakeChip::ClearReceived() {
    std::lock_guard<std::mutex> g(m_);
    received_.clear();
}

// Counts bytes since the last ClearReceived(), not since the call, so it returns at once if enough
// have already come.
bool FakeChip::WaitReceived(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(nodetest::Scaled(timeout_ms)), [&] { return received_.size() >= n; });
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

// Builds header, command, length, data and sum. Command(0x82, {0x00}) gives 57 AB 00 82 01 00 85.
// The length is one byte, so data must stay within 255 bytes.
std::vector<uint8_t> Command(uint8_t cmd, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f = {0x57, 0xAB, 0x00, cmd, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(Sum(f, f.size()));
    return f;
}

// The rate lies in bytes 8 to 11, highest first: 115200 becomes 00 01 C2 00.
void PutRate(std::vector<uint8_t>& para, unsigned rate) {
    para[8] = static_cast<uint8_t>(rate >> 24);
    para[9] = static_cast<uint8_t>(rate >> 16);
    para[10] = static_cast<uint8_t>(rate >> 8);
    para[11] = static_cast<uint8_t>(rate);
}

unsigned RateOf(const std::vector<uint8_t>& para) {
    // The casts come before the shifts because a byte promoted to int could overflow when shifted
    // by 24.
    return static_cast<unsigned>(para[8]) << 24 | static_cast<unsigned>(para[9]) << 16 |
           static_cast<unsigned>(para[10]) << 8 | para[11];
}

}  // namespace

FakeCh9329::FakeCh9329(int uart, unsigned speed, const std::string& board_dir)
    : FakeChip(uart, board_dir), para_(56, 0), speed_(speed) {
    // The parameters are stored as a ready answer frame: 5 header bytes, 0x32 = 50 data bytes and
    // the sum, 56 in all. The sum is filled in when the frame is sent.
    const uint8_t head[] = {0x57, 0xAB, 0x00, 0x88, 0x32, 0x80, 0x80};
    std::copy(head, head + sizeof head, para_.begin());
    para_[12] = 0x08;
    PutRate(para_, speed);
    Start();
}

// The threads must end here, while the members Take() uses still exist; the base destructor would
// be too late.
FakeCh9329::~FakeCh9329() {
    Stop();
}

// Collects bytes until a whole frame is there, so a frame may come in pieces or several at once.
// Frames with a good sum are recorded and applied to the PC even when the chip is silent; silence
// only holds back the answer.
void FakeCh9329::Take(const std::vector<uint8_t>& bytes) {
    if (Port().BaudRate() != speed_) {
        // Counts calls, not bytes: with wire time on that is one per byte, otherwise one per read.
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
        // Six bytes of framing plus the data: a keyboard report with 8 data bytes is 14 long.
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
        Taken(raw);
        if (f.cmd == 0x02 && f.data.size() == 8) {
            pc_.Keyboard(f.data[0], &f.data[2]);
        } else if (f.cmd == 0x04 && f.data.size() == 7) {
            pc_.buttons = f.data[1] & 0x07;
            // Absolute positions come low byte first: 34 12 is 0x1234. The relative report below
            // adds signed bytes instead, so FF moves by -1.
            pc_.x = f.data[2] | f.data[3] << 8;
            pc_.y = f.data[4] | f.data[5] << 8;
        } else if (f.cmd == 0x05 && f.data.size() == 5) {
            pc_.buttons = f.data[1] & 0x07;
            pc_.x += static_cast<int8_t>(f.data[2]);
            pc_.y += static_cast<int8_t>(f.data[3]);
        }
        if (silent_)
            continue;
        switch (f.cmd) {
        case 0x01:
            Answer(Command(0x81, {0x30, static_cast<uint8_t>(pc_.attached ? 1 : 0), pc_.leds, 0, 0, 0, 0, 0}));
            break;
        case 0x02:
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
                // The frame is kept as the future answer to 0x08, hence the changed command byte.
                // speed_ stays as it is: the stored rate takes effect only with Restart().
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
    return cv_.wait_for(g, std::chrono::milliseconds(nodetest::Scaled(timeout_ms)), [&] { return frames_.size() >= n; });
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

// Makes the stored rate the one the chip listens at; until the program's port uses it too, its
// bytes count as garbled.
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

FakeCh9350::~FakeCh9350() {
    Stop();
}

// These frames carry no length byte, so the type in byte 2 decides: type 0x01 has 11 bytes, with
// modifiers in byte 3 and the six usages in bytes 5 to 10.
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
            // Dropping just the 0x57 lets the search go on at the next byte, so a real frame start
            // shortly after a stray one is still found.
            pending_.erase(pending_.begin());
            continue;
        }
        if (pending_.size() < len)
            return;
        std::vector<uint8_t> f(pending_.begin(), pending_.begin() + static_cast<long>(len));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len));
        frames_.push_back(f);
        Taken(f);
        if (f[2] == 0x01) {
            pc_.Keyboard(f[3], &f[5]);
        } else if (f[2] == 0x02) {
            pc_.buttons = f[3] & 0x07;
            pc_.x += static_cast<int8_t>(f[4]);
            pc_.y += static_cast<int8_t>(f[5]);
        } else if (f[2] == 0x04) {
            pc_.buttons = f[4] & 0x07;
            pc_.x = f[5] | f[6] << 8;
            pc_.y = f[7] | f[8] << 8;
        } else if (f[2] == 0x40 && f[3] == 0x02)
            relative_ = true;
        else if (f[2] == 0x80 && f[3] == 0x40) {
            // The answer to this request has already gone out through AnswerStateAhead(), so one
            // request passes without a second answer.
            if (answered_ahead_)
                answered_ahead_ = false;
            else
                Answer(StateAnswer());
        }
    }
}

// Reads the LEDs as they are when the answer is built, so the mutex must be held; a later change
// does not reach an answer already queued.
std::vector<uint8_t> FakeCh9350::StateAnswer() const {
    return Vec({0x57, 0xAB, 0x80, 0x40, 0x01, 0x00, 0x00, pc_.leds, 0x00, 0x00, 0x00});
}

// Sends the state answer before the program asks. The mark is a flag, not a count: two calls in a
// row send two answers but use up only one request.
void FakeCh9350::AnswerStateAhead() {
    std::lock_guard<std::mutex> g(m_);
    Answer(StateAnswer());
    answered_ahead_ = true;
}

std::vector<std::vector<uint8_t>> FakeCh9350::Frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
}

bool FakeCh9350::WaitFrames(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(nodetest::Scaled(timeout_ms)), [&] { return frames_.size() >= n; });
}

bool FakeCh9350::RelativeMode() {
    std::lock_guard<std::mutex> g(m_);
    return relative_;
}

}  // namespace kvmtest
