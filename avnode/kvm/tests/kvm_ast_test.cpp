// The extender link and the HDMI switch: "AST:" link requests against a
// telnet peer, and the switch thread's GPIO line and serial commands on the
// board's register file and UART stand-ins.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ast_telnet.h"
#include "board_sim.h"
#include "display_console.h"
#include "global.h"
#include "kvm_test_util.h"
#include "serial_sim.h"
#include "slow_machine.h"
#include "udpsocket.h"

using kvmtest::Peer;
using kvmtest::SetGrid;
using kvmtest::Text;
using Bytes = std::vector<uint8_t>;

namespace {

// The cases drive the console dispatcher and the switch functions directly, then read the outcome
// from shared global state, the encoder peer, the telnet peer, the UART and the register file. A
// link request sets the link id and the is_connect flag, and a later extender-side switch uses
// that flag to send the re-link before it moves the line. Bit 0x10 of this register shows the
// side: set for the own side, clear for the extender.
constexpr uint32_t kData = 0x12150040;

// The extender receiver's telnet service on 10.77.0.2:24: a login prompt,
// then it records every line it is sent.
class Telnet {
public:
    // The socket listens before the constructor returns, so a case can log in at once; accept and
    // all reading happen on the thread.
    Telnet() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(24);
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lfd_, 1);
        th_ = std::thread([this] {
            int c = accept(lfd_, nullptr, nullptr);
            send(c, "login: ", 7, MSG_NOSIGNAL);
            bool answered = false;
            while (!stop_) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                char buf[512];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    got_.append(buf, n);
                }
                // Only the first data received, the login name, gets the shell prompt; later
                // commands are recorded without an answer.
                if (!answered) send(c, "# ", 2, MSG_NOSIGNAL);
                answered = true;
            }
            close(c);
        });
    }
    ~Telnet() {
        // Set before the shutdown, so that a thread woken from accept without a client finds the
        // flag and skips its loop. Without the shutdown, join would hang if no client ever
        // connected.
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        th_.join();
        close(lfd_);
    }
    // Returns everything received so far even when the text never came, so a timeout shows up as a
    // failed expectation in the caller. The lock is released between polls, or the reader thread
    // could not append.
    std::string Got(const std::string& until) {
        nodetest::WaitFor(
            [&] {
                std::lock_guard<std::mutex> g(mu_);
                return got_.find(until) != std::string::npos;
            },
            1000);
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }

private:
    int lfd_;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string got_;
};

struct Extender : ::testing::Test {
    UDPSocket sock;
    Peer encoder{"127.0.0.4", 12345};
    void SetUp() override {
        ASSERT_GE(sock.CreateUDPServer(KVM_PORT, false, true), 0);
        SetGrid({"10.77.0.2"});
        // The target names the encoder peer's address, so what the dispatcher sends to the encoder
        // arrives at that peer.
        Records().local_kvm.target[0][0] = "127.0.0.4-1";
        Records().local_kvm.ast_output = true;
        Records().local_kvm.ast_output_ip = "10.77.0.2";
        Pipeline().gVoSize = {1920, 1080};
    }
    void TearDown() override {
        // Deleting null is harmless for cases that made no handle; the reset keeps the next case
        // from finding a freed one.
        delete Handles().ast;
        Handles().ast = nullptr;
    }
    void Known(int w, int h) {
        Records().local_kvm.input_known[0][0] = true;
        Records().local_kvm.input_size[0][0] = {w, h};
    }
};

TEST_F(Extender, LinkRequestWhileTheLinkIsDown) {
    Records().local_kvm.ast_link_id = "10.0.1.5";
    Known(1920, 1080);
    kvm::ConsoleDispatch(&sock, Text("AST:10.0.1.7", "10.77.0.2"));
    EXPECT_NE(encoder.Recv().find("\"SEQ\""), std::string::npos);
    EXPECT_FALSE(Records().local_kvm.input_known[0][0]);
    EXPECT_EQ(Records().local_kvm.input_size[0][0].width, 0);
    EXPECT_EQ(Records().local_kvm.ast_link_id, "10.0.1.5");
    EXPECT_EQ(Board().is_connect, 0);
    kvm::ConsoleDispatch(&sock, Text("AST:10.0.1.5", "10.77.0.2"));  // the linked id: nothing
    EXPECT_EQ(encoder.Recv(100), "");
    Records().local_kvm.ast_output = false;  // not an extender output: not taken
    kvm::ConsoleDispatch(&sock, Text("AST:10.0.1.9", "10.77.0.2"));
    EXPECT_EQ(encoder.Recv(100), "");
}

TEST_F(Extender, LinkAndStopOverTheTelnetLink) {
    Telnet telnet;
    Handles().ast = new ast_telnet();
    ASSERT_TRUE(Handles().ast->login_ast("10.77.0.2"));
    kvm::ConsoleDispatch(&sock, Text("AST:10.0.1.23", "10.77.0.2"));
    EXPECT_EQ(Records().local_kvm.ast_link_id, "10.0.1.23");
    EXPECT_EQ(Board().is_connect, 1);
    EXPECT_EQ(Handles().ast->connect_number(), 123);
    // The next extender-side switch sends the re-link and waits for the settle time.
    Known(1920, 1080);
    // Needs its own thread: the switch does not return until is_delay is cleared, which this case
    // does in place of the display thread.
    std::thread sw([] { pth_Switch(reinterpret_cast<void*>(1)); });
    EXPECT_NE(telnet.Got("e_reconnect").find("e e_reconnect::123\n"), std::string::npos);
    EXPECT_TRUE(nodetest::WaitFor([] { return Board().is_delay == 1; }, 1000));
    EXPECT_EQ(Board().is_in_ast, 0);
    Board().is_delay = 0;  // the display thread ends the settle time
    sw.join();
    EXPECT_EQ(Board().is_in_ast, 1);
    // The pending re-link is used up by this switch.
    EXPECT_EQ(Board().is_connect, 0);

    kvm::ConsoleDispatch(&sock, Text("AST:0", "10.77.0.2"));
    EXPECT_EQ(Records().local_kvm.ast_link_id, "0.0.0.0");
}

TEST_F(Extender, SwitchCommandsAndLine) {
    board::SimSerialPort uart(1);
    Handles().ast = new ast_telnet();
    ASSERT_EQ(Handles().ast->open_hdmi_port("com1"), 1);
    Handles().ast->set_opt(115200, 8, 1, 'N', 3, 10);
    initSwitch();
    EXPECT_TRUE(board::ReadRegister(0x12150400) & 0x10);

    struct {
        unsigned w, h;
        bool ext;
        uint8_t size_byte;
    } cases[] = {{1920, 1080, false, 0x0B}, {3840, 2160, true, 0x10}, {1280, 720, false, 0x36}};
    Records().local_kvm.ast_link_id = "10.0.1.23";
    Known(1920, 1080);
    for (auto& c : cases) {
        // The size byte follows the output size, not the input, which stays 1920x1080 for all
        // rows. The 3840x2160 extender row gives C0 30 C0 31 10 00 and a clear line bit; the
        // 1920x1080 own-side row ends in 0B 01 with the bit set.
        Pipeline().gVoSize = {c.w, c.h};
        pth_Switch(c.ext ? reinterpret_cast<void*>(1) : nullptr);
        Bytes got = uart.ReadExactly(6, 1000);
        EXPECT_EQ(got, (Bytes{0xC0, 0x30, 0xC0, 0x31, c.size_byte, static_cast<uint8_t>(c.ext ? 0 : 1)})) << c.w;
        EXPECT_EQ((board::ReadRegister(kData) & 0x10) != 0, !c.ext) << c.w;
        EXPECT_EQ(Board().is_in_ast, c.ext ? 1 : 0);
        EXPECT_EQ(Board().is_in_switch, 0);
    }
}

TEST_F(Extender, ExtenderSideNeedsALinkAndAnInputSize) {
    board::SimSerialPort uart(1);
    Handles().ast = new ast_telnet();
    Handles().ast->open_hdmi_port("com1");
    // Starts on the own side's level, so an unwanted switch to the extender would show as a
    // cleared bit.
    board::WriteRegister(kData, 0x10);
    // Each row breaks one condition: the first two the link id, the third the known flag, the last
    // two the width or the height.
    struct {
        const char* link;
        bool known;
        int w, h;
    } cases[] = {{"0.0.0.0", true, 1920, 1080}, {"", true, 1920, 1080}, {"10.0.1.23", false, 1920, 1080},
                 {"10.0.1.23", true, 0, 1080}, {"10.0.1.23", true, 1920, 0}};
    for (auto& c : cases) {
        Records().local_kvm.ast_link_id = c.link;
        Records().local_kvm.input_known[0][0] = c.known;
        Records().local_kvm.input_size[0][0] = {c.w, c.h};
        pth_Switch(reinterpret_cast<void*>(1));
        EXPECT_TRUE(uart.Read(16, 100).empty()) << c.link << " " << c.w << "x" << c.h;
        EXPECT_EQ(board::ReadRegister(kData), 0x10u);
        // A refused switch must clear the flag too, or later extender requests would be dropped.
        EXPECT_EQ(Board().is_in_switch, 0);
        EXPECT_EQ(Board().is_in_ast, 0);
    }
}

TEST_F(Extender, ExtenderRequestDroppedWhileSwitching) {
    // Set by hand to stand for a switch in progress.
    Board().is_in_switch = 1;
    EXPECT_EQ(astSwitch(true), 0);
    EXPECT_EQ(astSwitch(false), 1);  // the own side always starts a switch
    // The switch runs on its own thread, so the line may be read only once the flag has dropped.
    EXPECT_TRUE(nodetest::WaitFor([] { return Board().is_in_switch == 0; }, 1000));
    EXPECT_TRUE(board::ReadRegister(kData) & 0x10);
}

TEST_F(Extender, NoExtenderOutputAddressSkipsTheLink) {
    Handles().ast = new ast_telnet();
    for (const char* ip : {"", "0.0.0.0"}) {
        Records().local_kvm.ast_output_ip = ip;
        // The result is 1 although no link is made, so it does not tell whether the handle is
        // connected.
        EXPECT_EQ(astCmd(), 1);
        EXPECT_FALSE(Handles().ast->get_is_connect());
    }
}

}  // namespace
