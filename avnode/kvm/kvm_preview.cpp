// Source previews of the OSD: which source each of the ten preview slots
// shows and where (SetPreview), and the receiver thread of one slot that
// collects the source's JPEG snapshots, reassembles them and feeds them to
// the slot's JPEG decoder channel (RecvJpegAndShow).
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display_console.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "kvm.h"
#include "kvm_internal.h"
#include "kvm_osd_internal.h"
#include "outside_log.h"
#include "udpsocket.h"

namespace {

constexpr int kStreamRequestPort = 19997;  // stream requests of the encoders
constexpr int kEncoderControlPort = 12345; // JSON control of the encoders
constexpr int kDatagramMax = 12040;
constexpr int kMaxPackets = 400;
constexpr size_t kPictureMax = 483200;     // 400 chunks of 1208 bytes
// Above kMaxPackets, so no accepted packet count equals it and Assemble keeps collecting until a
// header has given the real number.
constexpr int kNoCount = 10000;            // expected packets before a header says
constexpr int kRepeatSeconds = 10;

// The source node's address and the encoder channel of a source name
// ("ip-channel"); a name without "-" is both.
std::string SourceIp(const std::string& id) { return kvm::Before(id, '-'); }
std::string SourceChannel(const std::string& id) {
    const size_t dash = id.find('-');
    return dash == std::string::npos ? id : id.substr(dash + 1);
}

using kvm::SourceOfId;

// The upper bounds are both needed: the count in use and the size of the array. -1, the mark for
// no source, fails the first test.
bool ValidSource(int s) { return s >= 0 && s < Records().in_signal_num && s < KVM_MAX_SIGNALS; }

void SetSlot(int slot, int signal, const hiRECT_S& rect) {
    Records().jpeg_info[slot].signal = signal;
    Records().jpeg_info[slot].rect = rect;
}

// The sizes are unsigned, so they are changed as int and cast back; a negative dw such as -4 turns
// 200 into 196.
hiRECT_S Moved(const hiRECT_S& r, int dx, int dy, int dw, int dh) {
    return hiRECT_S{r.s32X + dx, r.s32Y + dy, static_cast<HI_U32>(static_cast<int>(r.u32Width) + dw),
                    static_cast<HI_U32>(static_cast<int>(r.u32Height) + dh)};
}

// The first cell of a multi-window source that names a known source.
int FirstCell(int multi) {
    const MultiSignal& m = Records().multi_signals[multi];
    // Searched row by row, so the window furthest up and then furthest left stands for the whole
    // multi-window source. -1 is an empty cell.
    for (int r = 0; r < m.rows && r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < m.columns && c < KVM_GRID_COLS; ++c)
            if (m.cell[r][c] != -1 && m.cell[r][c] < Records().in_signal_num) return m.cell[r][c];
    return -1;
}

// Fills slots 0 to 7 from sel_signal_start, signals first and multi-window sources after them.
// With 10 signals and a start of 8, slots 0 and 1 show signals 8 and 9, and slot 2 shows
// multi_list[0].
void StripSlots() {
    const bool grouped = ConsoleState().sel_group >= 0 && ConsoleState().sel_group < KVM_MAX_GROUPS;
    for (int i = 0; i < 8; ++i) {
        // Without a group only the sources are cleared; the rectangles stay as they were.
        if (!grouped) {
            Records().jpeg_info[i].signal = -1;
            continue;
        }
        const SignalGroup& g = Records().in_groups[ConsoleState().sel_group];
        const int n = ConsoleState().sel_signal_start + i;
        const int m = g.signal_count;
        int signal = -1;
        if (n >= 0 && n < m && n < KVM_MAX_SIGNALS) {
            signal = g.signal_list[n];
        } else if (n >= m && n < m + g.multi_count && n - m < KVM_MAX_MULTI) {
            const int k = g.multi_list[n - m];
            if (k >= 0 && k < Records().multi_signal_num && k < KVM_MAX_MULTI) signal = FirstCell(k);
        }
        // Slots lie 240 pixels apart and are 200 wide, so slot 7 covers 1700 to 1900. A position
        // without a source gets its rectangle too, with -1 as signal.
        SetSlot(i, signal, hiRECT_S{20 + 240 * i, 24, 200, 96});
    }
}

void CellSlot() {
    const int r = Records().local_kvm.cell_y, c = Records().local_kvm.cell_x;
    if (r < 0 || r >= KVM_GRID_ROWS || c < 0 || c >= KVM_GRID_COLS) {
        Records().jpeg_info[8].signal = -1;
        return;
    }
    // The rectangles are stored four to a row: row 1, column 2 is entry 6. An unknown target gives
    // -1, which empties the slot.
    SetSlot(8, SourceOfId(Records().local_kvm.target[r][c].get()), Moved(OsdLayout().kvm_rect[4 * r + c], 2, 24, -4, -26));
}

// Slot 9 on the panel page: the selected window's source, asking its encoder
// for snapshots of a size fit for the window.
void WindowSlot(UDPSocket* sock) {
    // Cleared first, so that every early return below leaves the slot without a source.
    Records().jpeg_info[9].signal = -1;
    if (ConsoleState().ui_mode != 1 || ConsoleState().sel_window == -1 || ConsoleState().sel_panel < 0 || ConsoleState().sel_panel >= Records().panel_num) return;
    const Panel& p = Records().panels[ConsoleState().sel_panel];
    if (ConsoleState().sel_window < 0 || ConsoleState().sel_window >= p.window_count || ConsoleState().sel_window >= KVM_MAX_WINDOWS) return;
    const int k = SourceOfId(p.window_source[ConsoleState().sel_window].get());
    if (k < 0) return;
    SetSlot(9, k, Moved(p.window_osd_rect[ConsoleState().sel_window], 2, 2, -4, -4));
    char cmd[200];
    std::snprintf(cmd, sizeof cmd,
                  "{\"Type\":\"System\",\"Function\":\"setSnap\",\"Value\":{\"channel\":\"chn%s\",\"snap_w\":640,"
                  "\"snap_h\":360,\"snap_quality\":75}}",
                  SourceChannel(Records().in_signals[k].id).c_str());
    kvm::SendText(sock, SourceIp(Records().in_signals[k].id), kEncoderControlPort, cmd);
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// Seconds of a steady clock, good only for differences: a change of the system time cannot disturb
// the request cycle.
long NowSeconds() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void FlushDecoder(VDEC_CHN chn) {
    // Takes out the decoded frames without waiting until none is left. Each frame taken must be
    // released, or the channel runs out of frame buffers.
    VIDEO_FRAME_INFO_S f;
    while (HI_MPI_VDEC_GetImage(chn, &f, 0) == HI_SUCCESS) HI_MPI_VDEC_ReleaseImage(chn, &f);
}

// One slot's receiver: its socket, buffers and reassembly counters.
class Receiver {
public:
    // The preview slots use the decoder channels after the regular ones: with gVdecChnMax at 16,
    // slot 3 has channel 19.
    explicit Receiver(int slot)
        : slot_(slot), j_(Records().jpeg_info[slot]), chn_(Settings().gVdecChnMax + slot), dgram_(kDatagramMax), pic_(kPictureMax) {}

    // Waits for a source, tunes to it, then alternates Assemble and Deliver until Running() turns
    // false. RecvJpegAndShow must already have set the slot's state to 1, or this returns at once.
    void Run() {
        if (!SharedDisplay().is_finishthd) WaitForSource();
        FlushDecoder(chn_);
        if (!Running()) return;
        j_.wait_frames = 1;
        int s = j_.signal;
        // The source is read again after the wait and may have been withdrawn by then, hence the
        // second check.
        if (!ValidSource(s)) s = WaitForSource();
        if (s < 0) return;
        Tune(s);
        j_.cur_signal = s;
        received_ = 0;
        last_request_ = NowSeconds();
        while (Running()) {
            if (NowSeconds() - last_request_ >= kRepeatSeconds) {
                Request();
                last_request_ = NowSeconds();
            }
            // Each picture starts without a known packet count. received_ is not touched here, as
            // the packet with index 0 sets it to 1.
            expected_ = kNoCount;
            length_ = 0;
            largest_ = 0;
            if (!Assemble()) break;
            Deliver();
        }
    }

    ~Receiver() {
        FlushDecoder(chn_);
        sock_.CloseUDPSocket();
    }

private:
    // Three ways to stop a receiver: program shutdown, a slot state of 0 or less, and the end of
    // OSD mode.
    bool Running() const { return !SharedDisplay().is_finishthd && j_.state > 0 && ConsoleState().kvm_osd_mode != 0; }

    // Waits while the slot has no source; the source, or -1 when the
    // receiver is to leave.
    int WaitForSource() {
        for (;;) {
            if (!Running()) return -1;
            // Read once into a local, so that the number returned is the one that was checked even
            // if SetPreview changes the slot meanwhile.
            const int s = j_.signal;
            if (ValidSource(s)) return s;
            Pause();
        }
    }

    void Tune(int s) {
        // A copy, so requests and the sender check keep using the source tuned to even if its
        // record changes. The caller must have checked s with ValidSource.
        source_ = Records().in_signals[s];
        // The one socket serves every source in turn, so the old binding has to go before the new
        // port is opened. The request is sent last, when the socket is ready for the pictures.
        sock_.CloseUDPSocket();
        sock_.CreateUDPServer(static_cast<unsigned>(source_.preview_port), false, true);
        std::printf("vd:%d port:%d\n", slot_, source_.preview_port);
        sock_.SetTimeOut(0, 20000);
        sock_.AddMemberShip(source_.preview_group.c_str(), Settings().gSysEthUser.c_str(), false, 9);
        Request();
    }

    void Request() {
        char req[64];
        const std::string ip = SourceIp(source_.id);
        const int n = std::snprintf(req, sizeof req, "udp://%s:%d/s", ip.c_str(), source_.preview_port);
        // snprintf returns the length the full text would have had, so the minimum keeps SendTo
        // within the 63 characters really in the buffer.
        sock_.SendTo(ip.c_str(), kStreamRequestPort, req, std::min(n, static_cast<int>(sizeof req) - 1));
    }

    // Collects the packets of one picture; false when the receiver is to
    // leave.
    bool Assemble() {
        for (;;) {
            if (!Running()) return false;
            if (received_ == expected_) return true;
            const int n = sock_.RecvFrom(dgram_.data(), kDatagramMax);
            // The first 8 bytes are the packet count and the index; a datagram without anything
            // after them holds no picture data.
            if (n > 8) Take(n);
            if (!Running()) return false;
            const int s = j_.signal;
            // Only another source causes a switch. At -1 the receiver stays tuned, and Take drops
            // what still arrives.
            if (s != j_.cur_signal && s != -1 && !Switch()) return false;
        }
    }

    void Take(int n) {
        largest_ = std::max(largest_, n);
        if (j_.signal == -1) return;
        if (!FromSource()) return;
        uint32_t count = 0, index = 0;
        std::memcpy(&count, dgram_.data(), 4);
        std::memcpy(&index, dgram_.data() + 4, 4);
        // Limited before the cast, so that a huge count cannot turn into a negative int:
        // 0xFFFFFFFF becomes 10001.
        expected_ = static_cast<int>(std::min<uint32_t>(count, kNoCount + 1));
        // A count of 0 fails here for every index. It leaves expected_ and received_ both 0, so
        // Assemble returns, and Deliver drops the picture for its zero length.
        if (count > kMaxPackets || index >= count) {
            OutsidePrintf("preview packet", SenderIp(), "Huge pic!!! M:%d, T:%d, C:%d", kMaxPackets,
                          static_cast<int>(count), static_cast<int>(index));
            received_ = 0;
            length_ = 0;
            return;
        }
        // Index 0 starts the count again, which discards what was left of a picture that never
        // became complete.
        if (index == 0) {
            received_ = 1;
            length_ = 0;
        } else {
            ++received_;
        }
        const size_t chunk = static_cast<size_t>(n - 8);
        // Each packet is placed by the largest size seen, because the last one is usually shorter.
        // With datagrams of 1216 bytes the stride is 1208, and index 3 goes to offset 3624.
        const size_t offset = static_cast<size_t>(index) * static_cast<size_t>(largest_ - 8);
        length_ += chunk;
        if (offset + chunk > kPictureMax) {
            // Does not fit the picture buffer: the picture is given up.
            received_ = 0;
            length_ = 0;
            return;
        }
        std::memcpy(pic_.data() + offset, dgram_.data() + 8, chunk);
    }

    // The sender of the last datagram.
    std::string SenderIp() const {
        const sockaddr_in from = sock_.GetClientSockaddr();
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        return ip;
    }

    bool FromSource() const {
        if (source_.id.find("IPC") != std::string::npos) return true;
        return SourceIp(source_.id) == SenderIp();
    }

    // Checks a completed picture and hands it to the decoder.
    void Deliver() {
        if (length_ < 6 || length_ > kPictureMax) return;
        const uint8_t* p = pic_.data();
        // A JPEG starts with FF D8 and ends with FF D9. Here four more bytes follow the end mark:
        // in 1000 received bytes it lies at 994 and 995.
        if (p[0] != 0xFF || p[1] != 0xD8 || p[length_ - 6] != 0xFF || p[length_ - 5] != 0xD9) return;
        unsigned w = 0, h = 0;
        for (size_t i = 1; i < length_ - 6; ++i) {
            // FF C0 is the baseline frame header: after the mark come two length bytes and the
            // precision, then height and width, high byte first. 04 38 reads as 1080.
            if (p[i] == 0xFF && p[i + 1] == 0xC0 && i + 8 < kPictureMax) {
                h = static_cast<unsigned>(p[i + 5]) << 8 | p[i + 6];
                w = static_cast<unsigned>(p[i + 7]) << 8 | p[i + 8];
                break;
            }
        }
        // Slot 9's channel keeps its full-size set-up; a picture without a
        // size (no baseline frame header) leaves the channel as it is.
        if (slot_ < 9 && w && h &&
            (static_cast<int>(w) != j_.width || static_cast<int>(h) != j_.height)) {
            // The size is remembered in the slot's record, so the channel is set up again only
            // when a picture of another size arrives.
            j_.width = static_cast<int>(w);
            j_.height = static_cast<int>(h);
            FlushDecoder(chn_);
            HI35xx_COMM_VDEC_Resize(chn_, w, h);
        }
        VDEC_STREAM_S st;
        std::memset(&st, 0, sizeof st);
        st.pu8Addr = pic_.data();
        // Leaves off the four bytes behind the end mark, so the decoder gets the JPEG alone.
        st.u32Len = static_cast<HI_U32>(length_ - 4);
        // A timeout of 0 means that a full channel does not hold up reception; that picture is
        // lost and the next one follows.
        HI_MPI_VDEC_SendStream(chn_, &st, 0);
    }

    // Re-tunes to the slot's new source; false when the receiver is to leave.
    bool Switch() {
        // Closed before the wait, so that nothing from the old source is collected while the slot
        // has no valid one.
        sock_.CloseUDPSocket();
        const int s = WaitForSource();
        if (s < 0) return false;
        const long keep = last_request_;
        Tune(s);
        last_request_ = keep;
        // Takes out frames of the previous source that are still in the channel, so they are not
        // shown in its place.
        FlushDecoder(chn_);
        received_ = 0;
        j_.cur_signal = s;
        j_.wait_frames = 1;
        expected_ = kNoCount;
        length_ = 0;
        return true;
    }

    const int slot_;
    // Shared with the rest of the program: SetPreview writes signal and rect here while this
    // receiver runs, and the receiver picks up the change between datagrams.
    JpegInfo& j_;
    const VDEC_CHN chn_;
    UDPSocket sock_;
    InSignal source_;
    std::vector<uint8_t> dgram_;
    std::vector<uint8_t> pic_;
    int expected_ = kNoCount;
    int received_ = 0;
    size_t length_ = 0;
    int largest_ = 0;
    long last_request_ = 0;
};

}  // namespace

// The index of the first record with this name, or -1. Callers use -1 directly as an empty slot.
int kvm::SourceOfId(const std::string& id) {
    for (int i = 0; i < Records().in_signal_num && i < KVM_MAX_SIGNALS; ++i)
        if (Records().in_signals[i].id == id) return i;
    return -1;
}

void SetPreview(UDPSocket* sock) {
    // In mode 3 the push list takes slots 0 to 8; otherwise the strip fills 0 to 7, and slot 8 is
    // set only in modes 1 and 2.
    if (ConsoleState().ui_mode == 3) {
        for (int i = 0; i < 9; ++i) {
            if (i < Records().push_num && i < KVM_MAX_PUSH) {
                const hiRECT_S& r = Records().push_list[i].rect;
                SetSlot(i, Records().push_list[i].source,
                        hiRECT_S{r.s32X + 20, r.s32Y + 24, static_cast<HI_U32>(OsdLayout().list_w - 20),
                                 static_cast<HI_U32>(static_cast<int>(r.u32Height) - 32)});
            } else {
                Records().jpeg_info[i].signal = -1;
            }
        }
        // Place for the dragged source near the bottom edge: with a screen height of 1080 and a
        // drag_rect 300 high, y is 800. WindowSlot below clears the slot's source in this mode,
        // and OnDragSignal sets it.
        Records().jpeg_info[9].rect = hiRECT_S{2, static_cast<HI_S32>(Pipeline().gVoSize.u32Height) + 20 - static_cast<int>(OsdLayout().drag_rect.u32Height),
                                     OsdLayout().drag_rect.u32Width - 4, OsdLayout().drag_rect.u32Height - 26};
    } else {
        StripSlots();
    }
    if (ConsoleState().ui_mode == 1 || ConsoleState().ui_mode == 2) CellSlot();
    WindowSlot(sock);
}

void* RecvJpegAndShow(void* arg) {
    // The thread argument is the slot number itself, carried in the pointer, not the address of
    // one.
    const intptr_t slot = reinterpret_cast<intptr_t>(arg);
    if (slot < 0 || slot >= KVM_JPEG_SLOTS) return nullptr;
    JpegInfo& j = Records().jpeg_info[slot];
    // Test and set in one step, so that two starters cannot both run a
    // receiver for the slot.
    int idle = 0;
    if (!__atomic_compare_exchange_n(&j.state, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return nullptr;
    {
        // The inner block destroys the receiver, which flushes the channel and closes the socket,
        // before the state goes back to 0. Otherwise a new receiver could start on a channel and
        // port still in use.
        Receiver r(static_cast<int>(slot));
        r.Run();
    }
    j.state = 0;
    return nullptr;
}
