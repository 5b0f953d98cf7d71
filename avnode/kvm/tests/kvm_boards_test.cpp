// Two desks and a node of neither, each on a simulated board of its own:
// avnode runs as the console of desk A on board 1 (10.77.0.11) and of desk B
// on board 2 (10.77.0.12); board 3 (10.77.0.13) is in no desk; board 4
// (10.77.0.14) is the source node, whose hidbridge is a UDP peer here. The
// hidsender of each desk (keys, mouse, OSD start) is a peer on the desk's own
// board. A switch shows at the source as the desk's link request
// ("connect|<cell>-<user>|..."), made by a hot key only while the desk is
// unlocked for a user with the source's group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "kvm.h"
#include "kvm_atlas.h"
#include "slow_machine.h"
#include "tests/kvm_test_util.h"  // the kvmio test kit: peers and programs on other boards

namespace {

const char* const kDeskA = "10.77.0.11";
const char* const kDeskB = "10.77.0.12";
const char* const kOutsider = "10.77.0.13";
const char* const kSource = "10.77.0.14";

// kvm.txt of a desk of one screen: both desks, two sources with hot keys
// F10 and F11, user 0 "op" (level 9, announced on login) who may work at
// both desks, user 1 "low" (level 1) only at desk B.
std::string KvmTxt(const std::string& own, const std::string& user_list) {
    const std::vector<std::string> lines = {
        "Local{", "Scale=1x1", "NodeIP=0,0," + own, "UserList=" + user_list, "}",
        "InNodes{", std::string(kSource) + "-0,rtsp://10.77.0.14/0,rtsp://10.77.0.14/1,239.1.9.1:5000,F10",
        std::string(kSource) + "-1,rtsp://10.77.0.14/2,rtsp://10.77.0.14/3,239.1.9.2:5000,F11", "}",
        "SignalGroup{", "SignalID=10.77.0.14-0,10.77.0.14-1", "}",
        "KVM{", "Scale=1x1", "Level=3", std::string("NodeIP=0,0,") + kDeskA, "}",
        "KVM{", "Scale=1x1", "Level=3", std::string("NodeIP=0,0,") + kDeskB, "}",
        "User{", "Name=op", "Password=k", "Level=9", "Share=0", "GroupList=0", "KVMList=0,1", "}",
        "User{", "Name=low", "Password=l", "Level=1", "Share=0", "GroupList=0", "KVMList=0,1", "}"};
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

std::string Frame(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// A hot-key frame as hidsender sends it (no modifier, one key).
std::string HotKey(int usage) { return Frame({0x57, 0xAB, 0x01, 0, 0, usage, 0, 0, 0, 0, 0, 0}); }
constexpr int kF10 = 0x43, kF11 = 0x44;

int Ms(int ms) { return nodetest::Scaled(ms); }

// One desk: its console program and its hidsender's socket on its board.
struct Desk {
    int board;
    std::string ip;
    std::unique_ptr<kvmtest::Program> frontend, program;
    std::unique_ptr<kvmtest::UdpPeer> hidsender;
    int marks = 0;

    Desk(int n, const std::string& user_list) : board(n), ip("10.77.0." + std::to_string(10 + n)) {
        kvmtest::BringUpBoard(n);
        const std::string data = "/run/node-sandbox/boards/" + std::to_string(n) + "/data";
        kvmtest::WriteFile(data + "/net.ini", "kEth0Ip=" + ip + "\n");
        kvmtest::WriteFile(data + "/software.ini", "kEnKvmOSD=1\nkVideoWallID=100\n");  // the wall id of a desk's cells
        mkdir((data + "/server_data").c_str(), 0755);
        mkdir((data + "/server_data/storage").c_str(), 0755);
        kvmtest::WriteFile(data + "/server_data/storage/kvm.txt", KvmTxt(ip, user_list));
        // The build's OSD atlas, whose names fit this kvm.txt: the desk's
        // pages have their words.
        EXPECT_TRUE(kvmtest::InstallAtlas(data + "/server_data/storage")) << AVNODE_KVM_ATLAS;
        const std::string dir = "/tmp/desk" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        const std::vector<std::string> on_board = {"sandbox-board", std::to_string(n), "--"};
        frontend = std::make_unique<kvmtest::Program>(FRONTEND_BIN, dir, on_board);
        program = std::make_unique<kvmtest::Program>(AVNODE_BIN, dir, on_board);
        hidsender = std::make_unique<kvmtest::UdpPeer>(0, ip, n);
    }
    // The console starts with the first window layout the node gets (none:
    // "{SetWindows;100}", as a desk sends it to its cells), through the
    // control front-end.
    bool Up() const {
        const int64_t end = kvmtest::NowMs() + Ms(60000);
        do {
            hidsender->Send(ip, PELOX_PORT, "{SetWindows;100}");
            if (program->WaitOutput("41237 start rcv data", 500)) return true;
        } while (kvmtest::NowMs() < end);
        return false;
    }
    bool Printed(const std::string& line) const { return program->WaitOutput(line, Ms(20000)); }
    // Sends a text from `from` until the console thread has read it (it
    // prints every text with its sender, once a second per sender, so the
    // text goes again until its line shows): all sent before it by the
    // same socket has been handled.
    bool Settled(kvmtest::UdpPeer& from, const std::string& from_ip) {
        const std::string mark = "settle-" + std::to_string(++marks);
        const int64_t end = kvmtest::NowMs() + Ms(20000);
        do {
            from.Send(ip, KVM_PORT, mark);
            if (program->WaitOutput(mark + " from " + from_ip + "\n", 300)) return true;
        } while (kvmtest::NowMs() < end);
        return false;
    }
    // The console's trace lines of the texts of a sender (its lines "TEXT
    // from IP" and their count lines, not the refusals).
    size_t TraceLines(const std::string& from_ip) const {
        size_t n = 0;
        const std::string out = program->Output();
        for (size_t at = 0, end; at < out.size(); at = end + 1) {
            end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(at, end - at);
            if (line.find(" from " + from_ip) != std::string::npos && line.find("not a peer") == std::string::npos) ++n;
        }
        return n;
    }
    // Logs a user in as the operator does: the OSD opened, name, TAB,
    // password, ENTER typed on the keyboard.
    bool LogIn(const std::string& name, const std::string& password) {
        hidsender->Send(ip, KVM_PORT, "OSDSTART");
        if (!Printed("KVM start: ")) return false;
        std::vector<std::string> keys;
        for (char c : name) keys.push_back(std::string(1, c));
        keys.push_back("TAB");
        for (char c : password) keys.push_back(std::string(1, c));
        keys.push_back("ENTER");
        for (const std::string& k : keys) hidsender->Send(ip, KVM_OSD_PORT, k);
        return Printed("sel  group:");
    }
};

class Boards : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_unique<kvmtest::UdpPeer>(HIDBRIDGE_PORT, kSource, 4);
        outsider = std::make_unique<kvmtest::UdpPeer>(0, kOutsider, 3);
        a = std::make_unique<Desk>(1, "0");
        b = std::make_unique<Desk>(2, "0,1");
        ASSERT_TRUE(a->Up()) << a->program->Output();
        ASSERT_TRUE(b->Up()) << b->program->Output();
        // Both have released their links at start; from now on the source
        // hears only switches.
        ASSERT_TRUE(a->Settled(*a->hidsender, kDeskA)) << a->program->Output();
        ASSERT_TRUE(b->Settled(*b->hidsender, kDeskB)) << b->program->Output();
        Links();
    }
    void TearDown() override {
        // Whatever came, neither console reported a fault (sanitizer build).
        for (Desk* d : {a.get(), b.get()}) {
            if (!d) continue;
            const std::string out = d->program->Output();
            EXPECT_EQ(out.find("runtime error:"), std::string::npos) << d->ip;
            EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << d->ip;
        }
        if (HasFailure()) {
            if (a) std::cerr << "desk A:\n" << a->program->Output();
            if (b) std::cerr << "desk B:\n" << b->program->Output();
        }
    }
    // The link requests the source node got since the last call.
    std::vector<std::string> Links() {
        std::vector<std::string> got;
        for (const kvmtest::Datagram& d : source->Drain(Ms(300)))
            if (d.data.rfind("connect|", 0) == 0) got.push_back(d.data);
        return got;
    }
    // A hot key pressed at desk d; the link requests that followed.
    std::vector<std::string> Press(Desk& d, int usage) {
        d.hidsender->Send(d.ip, KVM_PORT, HotKey(usage));
        EXPECT_TRUE(d.Settled(*d.hidsender, d.ip));
        return Links();
    }
    // Every link request names the desk's cell for the user and the desk as the master.
    static bool AllFrom(const std::vector<std::string>& links, const std::string& desk, int user) {
        if (links.empty()) return false;
        const std::string head = "connect|" + desk + "-" + std::to_string(user) + "|" + desk + "|";
        for (const std::string& l : links)
            if (l.rfind(head, 0) != 0) return false;
        return true;
    }

    std::unique_ptr<kvmtest::UdpPeer> source, outsider;
    std::unique_ptr<Desk> a, b;
};

}  // namespace

TEST_F(Boards, AnOutsiderChangesNothingOnEitherDesk) {
    // Every family that unlocks, logs in, points, clicks, sounds or drags,
    // sent to both desks by the node outside them.
    const std::vector<std::string> texts = {
        "UploadFile",     "UserLogin=0,0",  "UserLogin=1,0",     "OSDSTART",       "MOUSE:120,72,1",
        "MOUSE:120,72,2", "MOUSE:120,72,4", "Volume=-10",        "DragSignal=0",   "MOUSEIN",
        "ENTERMODE3",     "LockState=0,-1", "LockState=0,1",    "LockState=0,0"};
    for (Desk* d : {a.get(), b.get()}) {
        const int64_t start = kvmtest::NowMs();
        for (const std::string& t : texts) outsider->Send(d->ip, KVM_PORT, t);
        outsider->Send(d->ip, KVM_PORT, HotKey(kF10));
        for (const char* k : {"o", "p", "TAB", "k", "ENTER"}) outsider->Send(d->ip, KVM_OSD_PORT, k);
        ASSERT_TRUE(d->Settled(*outsider, kOutsider));
        EXPECT_TRUE(d->Printed(" from 10.77.0.13 dropped: not a peer of this console"));
        // A flood of them prints a few lines: the trace once a second, and
        // its count line.
        for (int i = 0; i < 3000; ++i) outsider->Send(d->ip, KVM_PORT, texts[i % texts.size()]);
        ASSERT_TRUE(d->Settled(*outsider, kOutsider));
        const size_t periods = static_cast<size_t>((kvmtest::NowMs() - start) / 1000) + 2;
        EXPECT_LE(d->TraceLines(kOutsider), 2 * periods) << d->program->Output().substr(0, 4000);
        EXPECT_EQ(d->program->Output().find("ao_volume = "), std::string::npos) << "the volume was taken";
    }
    EXPECT_EQ(Links(), std::vector<std::string>{});
    // Both still locked: the operator's hot key switches nothing.
    EXPECT_EQ(Press(*a, kF10), std::vector<std::string>{});
    EXPECT_EQ(Press(*b, kF10), std::vector<std::string>{});

    // The desk works for its own operator ...
    ASSERT_TRUE(a->LogIn("op", "k"));
    Links();
    EXPECT_TRUE(AllFrom(Press(*a, kF10), kDeskA, 0));
    // ... and the outsider can neither lock nor log it out nor reload it.
    for (const char* t : {"LockState=1,-1", "UserLogin=1,0", "UploadFile", "OSDQUIT"})
        outsider->Send(kDeskA, KVM_PORT, t);
    outsider->Send(kDeskA, KVM_OSD_PORT, "HOME");
    ASSERT_TRUE(a->Settled(*outsider, kOutsider));
    EXPECT_TRUE(AllFrom(Press(*a, kF11), kDeskA, 0));
}

TEST_F(Boards, TheDesksWorkWithEachOtherAndBCannotUnlockA) {
    // The low user works at desk B ...
    ASSERT_TRUE(b->LogIn("low", "l"));
    Links();
    EXPECT_TRUE(AllFrom(Press(*b, kF11), kDeskB, 1));
    // ... but desk B's node, naming its own user or one of desk A, does not
    // unlock desk A: only desk A's own screens may.
    kvmtest::UdpPeer b_node(0, kDeskB, 2);
    for (const char* t : {"LockState=0,1", "LockState=0,0", "MOUSE:120,72,4"}) b_node.Send(kDeskA, KVM_PORT, t);
    ASSERT_TRUE(a->Settled(b_node, kDeskB));
    EXPECT_EQ(Press(*a, kF10), std::vector<std::string>{});

    // op at desk A switches beside desk B.
    ASSERT_TRUE(a->LogIn("op", "k"));
    Links();
    EXPECT_TRUE(AllFrom(Press(*a, kF10), kDeskA, 0));
    EXPECT_TRUE(AllFrom(Press(*b, kF10), kDeskB, 1));
    EXPECT_TRUE(AllFrom(Press(*a, kF11), kDeskA, 0));

    // op logs in at desk B as well (HOME: back to the login box): desk B
    // announces it to the control group, desk A logs op out.
    for (const char* k : {"HOME", "o", "p", "TAB", "k", "ENTER"}) b->hidsender->Send(kDeskB, KVM_OSD_PORT, k);
    // (desk B's node last spoke to A over a second ago, the drains of
    // Links() above alone take that: its trace line is printed)
    ASSERT_TRUE(a->Printed("UserLogin=1,0 from 10.77.0.12\n"));
    ASSERT_TRUE(a->Settled(*a->hidsender, kDeskA));
    EXPECT_EQ(Press(*a, kF10), std::vector<std::string>{});
    EXPECT_TRUE(AllFrom(Press(*b, kF11), kDeskB, 0));
}
