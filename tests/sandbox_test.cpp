// The sandbox's promises that every other test relies on: board paths are
// private tmpfs, eth0 exists with the sandbox's address, multicast joined on
// eth0 loops back, board tools are recording fakes, a second board is reached
// over the sandbox bridge, and nothing routes to the host's network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "sandbox_env.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

std::string Eth0Address() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    std::string out;
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
        out = inet_ntoa(reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr);
    }
    close(fd);
    return out;
}

TEST(Sandbox, BoardPathsArePrivateTmpfs) {
    for (const char* path : {"/data", "/version", "/uuid", "/home/public", "/font", "/tmp"}) {
        struct statfs st {};
        ASSERT_EQ(statfs(path, &st), 0) << path;
        EXPECT_EQ(static_cast<long>(st.f_type), kTmpfsMagic) << path;
    }
    std::ifstream hw("/version/hardware_info");
    std::string text((std::istreambuf_iterator<char>(hw)), {});
    EXPECT_NE(text.find("\"board\":\"BRD-"), std::string::npos) << text;
    EXPECT_EQ(access("/font/font.ttc", R_OK), 0);
}

TEST(Sandbox, Eth0HasTheSandboxAddressAndNoWayOut) {
    EXPECT_EQ(Eth0Address(), nodetest::SandboxEth0Address());
    std::string links = nodetest::ShellOutput("ip -o link show | awk -F': ' '{sub(/@.*/, \"\", $2); print $2}'");
    // Only loopback and the veth end named eth0 live in the sandbox's namespace.
    EXPECT_EQ(links, "lo\neth0\n") << links;
    std::string hub = nodetest::ShellOutput("ip -n hub -o link show | wc -l");
    EXPECT_GE(std::stoi(hub), 3);
}

TEST(Sandbox, MulticastJoinedOnEth0LoopsBack) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(19997);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr("224.168.2.0");
    mreq.imr_interface.s_addr = inet_addr(Eth0Address().c_str());
    ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    timeval tv{2, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = addr;
    to.sin_addr.s_addr = inet_addr("224.168.2.0");
    ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    char buf[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
    EXPECT_EQ(std::string(inet_ntoa(from.sin_addr)), nodetest::SandboxEth0Address());
    close(tx);
    close(rx);
}

TEST(Sandbox, BoardToolsAreRecordingFakes) {
    // What the fakes recorded during this case (a case before may have
    // called them too).
    auto recorded = [] {
        std::ifstream log(std::getenv("NODE_SANDBOX_FAKE_LOG"));
        return std::string((std::istreambuf_iterator<char>(log)), {});
    };
    const size_t before = recorded().size();
    ASSERT_EQ(nodetest::RunShell("reboot && ifconfig eth0 10.0.0.9 && /home/public/gpio 3 1"), 0);
    EXPECT_EQ(recorded().substr(before), "reboot \nifconfig eth0 10.0.0.9\ngpio 3 1\n");
}

TEST(Sandbox, SecondBoardIsReachedOverTheBridge) {
    // Board 1 has its own eth0 address, board number and /data.
    std::string out = nodetest::ShellOutput(
        "sandbox-board 1 /bin/sh -c 'ip -4 -o addr show eth0 | awk \"{print \\$4}\"; "
        "echo $NODE_SANDBOX_BOARD_NUM; ls /data'");
    EXPECT_EQ(out, "10.77.0.11/24\n1\nlog\n");
}

// The programs of one board share its message queues, whichever command
// started them; another board and the sandbox itself have their own.
TEST(Sandbox, CommandsOnOneBoardShareItsQueues) {
    const std::string ns = "readlink /proc/self/ns/ipc";
    const std::string first = nodetest::ShellOutput("sandbox-board 3 " + ns);
    const std::string second = nodetest::ShellOutput("sandbox-board 3 " + ns);
    const std::string other = nodetest::ShellOutput("sandbox-board 4 " + ns);
    const std::string own = nodetest::ShellOutput(ns);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    EXPECT_NE(first, own);
    // A queue made by one command is seen by the next on the board (and
    // taken away by it), not by another board.
    const std::string id = nodetest::ShellOutput("sandbox-board 3 ipcmk -Q | awk '{printf \"%s\", $NF}'");
    ASSERT_FALSE(id.empty());
    const std::string seen = nodetest::ShellOutput("sandbox-board 4 ipcs -q | awk '$2 == " + id +
                                                   " {print \"on-4\"}'; sandbox-board 3 ipcrm -q " + id +
                                                   " && echo removed-on-3");
    EXPECT_EQ(seen, "removed-on-3\n");
}

}  // namespace
