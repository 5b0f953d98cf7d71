// The control receive thread: records from the queue (written by the
// front-end or directly), the sender kept for the replies, the routing of
// JSON and Pelox texts, the window-table hand-over and bad records.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_files.h"
#include "commandmap.h"
#include "commandmap_pelox.h"
#include "elog.h"
#include "frontend_launch.h"
#include "global.h"
#include "main_msg.h"
#include "node_test_util.h"
#include "outside_log.h"
#include "recv_message.h"
#include "sandbox_env.h"
#include "singleton.h"
#include "slow_machine.h"
#include "wnd_info.h"

// Each case finds the sandbox's files as a fresh sandbox has them.
static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using avtest::Contains;

namespace {

const std::string kAck = "{\"Type\":\"ACK\",\"Function\":\"setLogConfig\",\"Value\":0}";
const std::string kLogCmd = "{\"Type\":\"Config\",\"Function\":\"setLogConfig\",\"Value\":{\"set_lvl\":\"v\"}}";

int Queue() { return msgget(ftok(kMainMsgPath, kMainMsgProjId), IPC_CREAT | 0777); }

// Puts one record into the control queue: the body is the port, the
// address field (24 bytes, as given) and the text bytes as given.
void PutRecord(const std::string& ip_field, int port, const std::string& text_bytes, size_t body_len = 0) {
    std::vector<char> storage(sizeof(long) + kMainMsgBodyHeader + text_bytes.size() + 1, 0);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(storage.data());
    rec->msgtype = kMainMsgType;
    rec->clientport = port;
    std::memcpy(rec->clientip, ip_field.data(), std::min(ip_field.size(), sizeof rec->clientip));
    std::memcpy(rec->msgtext, text_bytes.data(), text_bytes.size());
    if (body_len == 0) body_len = kMainMsgBodyHeader + text_bytes.size();
    ASSERT_EQ(msgsnd(Queue(), rec, body_len, 0), 0) << std::strerror(errno);
}

void PutText(const std::string& text, int port) { PutRecord("127.0.0.1", port, text + '\0'); }

// Takes every record left in the control queue (the wake-up record of a
// case before, when its thread saw the stop flag before reading it).
void DrainQueue() {
    std::vector<char> storage(sizeof(long) + sizeof(MAIN_MSG_S), 0);
    while (msgrcv(Queue(), storage.data(), storage.size() - sizeof(long), 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

class ControlThreadTest : public ::testing::Test {
protected:
    // The command maps' window tables, their changed flags, the display's
    // table and the protocol as the program starts with them (a case
    // before may have changed them).
    void SetUp() override {
        for (auto* map : {&Singleton<CommandMap>::getInstance()->m_wndinfomap,
                          &Singleton<CommandMap_Pelox>::getInstance()->m_wndinfomap})
            map->clear();
        Singleton<CommandMap>::getInstance()->b_wnd_changed_ = true;
        Singleton<CommandMap_Pelox>::getInstance()->b_wnd_changed_ = true;
        CopyWindowTable(WND_INFO_MAP());
        is_newcmd = 0;
        Settings().gMCtrllProtocol = 0;
        OutsideLog().Forget();  // the lines of bad input as a program starts
        DrainQueue();
    }

    // Starts the thread (once the test has set the protocol and the tables).
    void Start() {
        thread_ = std::thread(recvMessageProc, nullptr);
    }

    // Ends the thread before the process exits: a thread still handling a
    // record would use the window tables while the exit handlers free them.
    void TearDown() override {
        elog_set_filter_lvl(ELOG_LVL_VERBOSE);  // the capture's level for the next case
        if (!thread_.joinable()) return;
        l_recvrunning = false;
        PutText("", peer_.port());  // wakes the thread from its wait
        thread_.join();
        l_recvrunning = true;
    }

    // Two setLogConfig records from the peer; true when both were
    // acknowledged. A record is answered before its window-table hand-over,
    // so the second answer shows that every record before the first one and
    // that one itself have been handled completely.
    bool Sync() {
        for (int round = 0; round < 2; ++round) {
            PutText(kLogCmd, peer_.port());
            std::string reply;
            bool acked = false;
            while (!acked && peer_.Receive(reply)) acked = reply == kAck;
            if (!acked) return false;
        }
        return true;
    }

    avtest::LogCapture log_;
    avtest::UdpPeer peer_;
    std::thread thread_;
};

struct Route {
    const char* name;
    const char* ip;
    int port;
};
void PrintTo(const Route& c, std::ostream* os) { *os << c.name; }

class EndToEndTest : public ControlThreadTest, public ::testing::WithParamInterface<Route> {};

TEST_P(EndToEndTest, DatagramThroughFrontEndIsAnsweredToItsSender) {
    frontendtest::Frontend fe;
    ASSERT_TRUE(fe.ready());
    Start();
    avtest::UdpPeer client(nodetest::SandboxEth0Address());
    ASSERT_TRUE(client.SendTo(GetParam().ip, GetParam().port, kLogCmd));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_EQ(reply, kAck);
    EXPECT_STREQ(ControlPeer().gClientIP, "10.77.0.2");
    EXPECT_EQ(ControlPeer().gClientPort, client.port());
    EXPECT_TRUE(Contains(log_.Take(), "client ip: 10.77.0.2, port: " + std::to_string(client.port()) +
                                          ". You recv message:"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, EndToEndTest,
                         ::testing::Values(Route{"ControlPort", "10.77.0.2", 41234},
                                           Route{"SecondPort", "10.77.0.2", 12345},
                                           Route{"ControlGroup", "224.168.1.1", 41234}),
                         [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

// Media commands through the queue: the windows they make reach the
// display's copy of the table, and they answer nothing.
TEST_F(ControlThreadTest, WindowCommandsReachTheDisplayTable) {
    Settings().gMCtrllProtocol = 0;
    Start();
    PutText("{\"Type\":\"Video\",\"Function\":\"setSignalList\",\"Value\":[{\"id\":3,\"url\":\"pte://a\","
            "\"protocol\":\"pte\"}]}",
            peer_.port());
    PutText("{\"Type\":\"Video\",\"Function\":\"setWindowList\",\"Value\":[{\"signal_id\":3,\"vochn\":1,"
            "\"size\":{\"x\":0,\"y\":0,\"w\":960,\"h\":540,\"pri\":0}}]}",
            peer_.port());
    ASSERT_TRUE(Sync());
    WND_INFO_MAP shown = TakeWindowTable();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.begin()->first, 1u);
    EXPECT_EQ(shown.begin()->second.s32VdChn, 3);
    EXPECT_EQ(shown.begin()->second.stDest.u32Width, 960u);
    EXPECT_EQ(is_newcmd.load(), 1);
    EXPECT_GE(Singleton<CommandMap>::getInstance()->AutoSaveChanges(), 1);
    Singleton<CommandMap>::getInstance()->ReleaseSignals();
}

TEST_F(ControlThreadTest, BadRecordsAreLoggedAndTheThreadGoesOn) {
    Start();
    PutRecord("127.0.0.1", peer_.port(), "", 10);                      // shorter than its header
    PutRecord(std::string(24, '7'), peer_.port(), "{\"Type\":\"x\"}");  // address without NUL
    PutRecord("127.0.0.1", peer_.port(), "no NUL here");                // text without NUL
    PutText("hello, node", peer_.port());                               // neither JSON nor Pelox
    ASSERT_TRUE(Sync());
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "control record of 10 bytes is shorter than its 28-byte header: dropped"));
    EXPECT_TRUE(Contains(logged, "client ip: " + std::string(23, '7') + ", port:"));
    EXPECT_TRUE(Contains(logged, "has no NUL behind its text: taken up to its end"));
    EXPECT_TRUE(Contains(logged, "no NUL here"));
    EXPECT_TRUE(Contains(logged, "Currently Unsupported Protocols"));
}

// Under Pelox a refused line gives one log line: a request short of its
// channel list is answered with no states, a line that breaks the quote
// rule is dropped.
TEST_F(ControlThreadTest, RefusedPeloxLinesAreLoggedOnce) {
    Settings().gMCtrllProtocol = 1;
    Start();
    PutText("{GetSignalsState;-1}", peer_.port());
    std::string reply;
    ASSERT_TRUE(peer_.Receive(reply));
    EXPECT_EQ(reply, "{GetSignalsState;-1;}");
    PutText("{Set;ab\"c\"d}", peer_.port());
    ASSERT_TRUE(Sync());
    const std::string logged = log_.Take();
    size_t lines = 0;
    for (size_t at = logged.find("Pelox CMD Format Error!"); at != std::string::npos;
         at = logged.find("Pelox CMD Format Error!", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << logged;
}

TEST_F(ControlThreadTest, RecordsAreHandledInOrder) {
    std::vector<std::unique_ptr<avtest::UdpPeer>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.emplace_back(new avtest::UdpPeer);
        PutText(kLogCmd, clients.back()->port());  // queued before the thread starts
    }
    Start();
    ASSERT_TRUE(Sync());
    std::string logged = log_.Take();
    size_t at = 0;
    for (auto& c : clients) {
        std::string reply;
        EXPECT_TRUE(c->Receive(reply, 0));
        EXPECT_EQ(reply, kAck);
        size_t next = logged.find("port: " + std::to_string(c->port()) + ".", at);
        ASSERT_NE(next, std::string::npos);
        at = next;
    }
}

TEST_F(ControlThreadTest, CommandTextIsLoggedWithoutSecrets) {
    Start();
    PutText("{\"Type\":\"Config\",\"Function\":\"setAdvancedConfig\",\"Value\":{\"rtsp_passwd\":\"c2VjcmV0\","
            "\"url\":\"rtsp://u:topsecret@10.0.0.1/0\"}}",
            peer_.port());
    ASSERT_TRUE(Sync());
    std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "\"rtsp_passwd\":\"***\""));
    EXPECT_TRUE(Contains(logged, "rtsp://u:***@10.0.0.1/0"));
    EXPECT_FALSE(Contains(logged, "c2VjcmV0"));
    EXPECT_FALSE(Contains(logged, "topsecret"));
}

TEST_F(ControlThreadTest, ReceiveFailureIsLogged) {
    Start();
    ASSERT_TRUE(Sync());
    msgctl(Queue(), IPC_RMID, nullptr);
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = Contains(log_.Take(), "msgrcv failed with errno: ");
    }
    EXPECT_TRUE(seen);
}

// ---- A flood of bad records from one sender ----

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Records that are no command, each with a line of its own: no JSON and no
// Pelox line, JSON cut short, JSON of no keyword, a Function without a
// handler, a Pelox line of no known header, one short of its items, one
// that breaks the quote rule; records cut short of their header or
// without a NUL behind their text.
struct BadRecord {
    std::string text;   // the text bytes as queued
    size_t body;        // the record's body length, 0: header and text
    const char* line;   // the line it gives
};
const std::vector<BadRecord>& BadRecords() {
    static const std::vector<BadRecord> kRecords = {
        {std::string("hello, node\x01") + '\0', 0, "Currently Unsupported Protocols"},
        {std::string("{\"Type\":\"Config\",\"Func") + '\0', 0, "Currently Unsupported Protocols"},
        {std::string("{\"junk\":1}") + '\0', 0, "First-level keyword - \"junk\" not found"},
        {std::string("{\"Type\":\"Config\",\"Function\":\"noSuchCommand\",\"Value\":{}}") + '\0', 0,
         "First-level keyword - \"Value\" not found"},
        {std::string("{NoSuchHeader;1}") + '\0', 0, "(NoSuchHeader)Invalid Pelox CMD Header!"},
        {std::string("{SetVideoWall;1}") + '\0', 0, "Pelox CMD Format Error!"},
        {std::string("{Set;ab\"c\"d}") + '\0', 0, "Pelox CMD Format Error!"},
        {"", 10, "shorter than its 28-byte header: dropped"},
        {"no NUL here", 0, "has no NUL behind its text: taken up to its end"},
    };
    return kRecords;
}
// The causes among them (the two Pelox format errors are two causes, the
// two unsupported texts one).
constexpr size_t kBadCauses = 8;

// A few thousand bad records from one sender under the Pelox protocol (so
// that every cause is met) at the program's start level: a handful of
// lines a second per cause, each with the count of those left out once a
// period is over, and the node still carries out and answers the good
// command behind them.
TEST_F(ControlThreadTest, AFloodOfBadRecordsLogsAFewLinesAndTheNextCommandIsCarriedOut) {
    Settings().gMCtrllProtocol = 1;
    elog_set_filter_lvl(ELOG_LVL_WARN);
    Start();
    const auto start = std::chrono::steady_clock::now();
    std::string logged;
    for (size_t i = 0; i < 400; ++i) {
        for (const BadRecord& r : BadRecords()) PutRecord("127.0.0.1", peer_.port(), r.text, r.body);
        if (i % 20 == 0) logged += log_.Take();  // none lost in the capture's buffer
    }
    PutText("{\"Type\":\"Config\",\"Function\":\"setLogConfig\",\"Value\":{\"set_lvl\":\"i\"}}", peer_.port());
    std::string reply;
    ASSERT_TRUE(peer_.Receive(reply, nodetest::Scaled(20000)));
    EXPECT_EQ(reply, kAck);
    EXPECT_EQ(elog_get_filter_lvl(), ELOG_LVL_INFO);  // carried out
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    logged += log_.Take();
    // Each cause: its line once a second (the first at once), and the count
    // line after it; the header refusal's list of headers is two lines more.
    const size_t bound = (kBadCauses + 2) * 2 * (static_cast<size_t>(seconds) + 2);
    EXPECT_LE(Count(logged, "\n"), bound) << seconds << " s of flood:\n" << logged.substr(0, 4000);
    for (const BadRecord& r : BadRecords()) EXPECT_TRUE(Contains(logged, r.line)) << r.line;

    // A period later the next one is written, with the count of the others.
    std::this_thread::sleep_for(OutsideLines::kPeriod + std::chrono::milliseconds(100));
    PutText("hello again", peer_.port());
    ASSERT_TRUE(Sync());
    const std::string later = log_.Take();
    EXPECT_TRUE(Contains(later, "Currently Unsupported Protocols")) << later;
    EXPECT_TRUE(Contains(later, " more from 127.0.0.1 dropped)")) << later;
}

// At info level every record's text is traced; a record that is no command
// is traced under its cause's bound, so a flood of them stays a few lines.
TEST_F(ControlThreadTest, AtInfoLevelAFloodOfTextsThatAreNoCommandStaysAFewLines) {
    Settings().gMCtrllProtocol = 1;
    elog_set_filter_lvl(ELOG_LVL_INFO);
    Start();
    const auto start = std::chrono::steady_clock::now();
    std::string logged;
    for (int i = 0; i < 1500; ++i) {
        PutText("garbage " + std::to_string(i), peer_.port());
        PutText("{Set;ab\"c\"d}", peer_.port());
        if (i % 20 == 0) logged += log_.Take();
    }
    PutText("{\"Type\":\"Config\",\"Function\":\"setLogConfig\",\"Value\":{}}", peer_.port());
    std::string reply;
    ASSERT_TRUE(peer_.Receive(reply, nodetest::Scaled(20000)));
    EXPECT_EQ(reply, kAck);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logged += log_.Take();
    // Per cause and period: the trace (two lines), the line, the count line;
    // the command behind them: its trace.
    const size_t bound = 2 * 4 * (static_cast<size_t>(seconds) + 2) + 2;
    EXPECT_LE(Count(logged, "\n"), bound) << seconds << " s of flood:\n" << logged.substr(0, 4000);
    EXPECT_TRUE(Contains(logged, "garbage 0\n"));
    EXPECT_TRUE(Contains(logged, "{Set;ab\"c\"d}\n"));
    EXPECT_TRUE(Contains(logged, "Pelox CMD Format Error!"));
}

// A text holding a line end and terminal escapes is one line of the log,
// its control bytes shown escaped: it cannot pass for a line of its own.
TEST_F(ControlThreadTest, ATextWithLineEndsAndEscapesIsOneEscapedLine) {
    elog_set_filter_lvl(ELOG_LVL_INFO);
    Start();
    PutText("ab\n[E/MAIN] forged\r\x1b[2J\x1b]0;t\x07 end", peer_.port());
    ASSERT_TRUE(Sync());
    const std::string logged = log_.Take();
    EXPECT_TRUE(Contains(logged, "ab\\n[E/MAIN] forged\\r\\x1b[2J\\x1b]0;t\\x07 end\n")) << logged;
    EXPECT_FALSE(Contains(logged, "\n[E/MAIN] forged")) << logged;
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
    EXPECT_TRUE(Contains(logged, "Currently Unsupported Protocols"));
}

// ---- Which command map a text reaches, and the window hand-over ----

struct RoutingCase {
    const char* name;
    int protocol;       // gMCtrllProtocol
    bool json_changed;  // the JSON command map's windows-changed flag
    const char* text;
    const char* logged;      // a line the text must give ("" for none)
    const char* not_logged;  // a line it must not give
    char table;              // l_wndinfomap afterwards: 'J' the JSON table, 'P' the Pelox one, '-' empty
    int newcmd;              // is_newcmd afterwards
};
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class RoutingTest : public ControlThreadTest, public ::testing::WithParamInterface<RoutingCase> {};

// The sync command that follows the text is JSON: under the JSON protocol
// it copies the JSON table too, under Pelox its flag is down and it changes
// nothing, so the state seen afterwards is the text's own.
TEST_P(RoutingTest, TextReachesItsCommandMap) {
    const RoutingCase& c = GetParam();
    Settings().gMCtrllProtocol = c.protocol;
    WND_INFO_S json_wnd, pelox_wnd;
    json_wnd.s32VdChn = 3;
    json_wnd.stDest = {0, 0, 960, 540};
    pelox_wnd.strUrl = "rtsp://10.0.0.7/1";
    pelox_wnd.s32VdChn = 5;
    std::shared_ptr<CommandMap> json = Singleton<CommandMap>::getInstance();
    json->m_wndinfomap[1] = json_wnd;
    json->b_wnd_changed_ = c.json_changed;
    Singleton<CommandMap_Pelox>::getInstance()->m_wndinfomap[2] = pelox_wnd;
    is_newcmd = 0;
    Start();
    PutText(c.text, peer_.port());
    ASSERT_TRUE(Sync());
    std::string logged = log_.Take();
    if (c.logged[0] != '\0') {
        EXPECT_TRUE(Contains(logged, c.logged)) << logged;
    }
    EXPECT_FALSE(Contains(logged, c.not_logged)) << logged;
    WND_INFO_MAP shown = TakeWindowTable();
    if (c.table == '-') {
        EXPECT_TRUE(shown.empty());
    } else {
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown.begin()->first, c.table == 'J' ? 1u : 2u);
        EXPECT_EQ(shown.begin()->second.s32VdChn, c.table == 'J' ? 3 : 5);
        EXPECT_EQ(shown.begin()->second.strUrl, c.table == 'J' ? "" : "rtsp://10.0.0.7/1");
    }
    EXPECT_EQ(is_newcmd.load(), c.newcmd);
    // The display takes what the text handed over.
    EXPECT_EQ(TakeWindowsChanged(), c.newcmd == 1);
}

// A JSON text whose Function has no handler: only the routing and the
// hand-over of the table it finds are seen.
const char kJsonWindows[] = "{\"Type\":\"Video\",\"Function\":\"noSuchCommand\",\"Value\":[]}";
const char kPeloxWindows[] = "{SetWindows;1;a,b,0,0,960,540}";

INSTANTIATE_TEST_SUITE_P(
    Texts, RoutingTest,
    ::testing::Values(
        RoutingCase{"JsonUnderJson", 0, true, kJsonWindows, "First-level keyword - \"Value\" not found",
                    "Unsupported", 'J', 1},
        RoutingCase{"JsonUnderPeloxIsStillJson", 1, true, kJsonWindows, "First-level keyword - \"Value\" not found",
                    "Unsupported", '-', 1},
        RoutingCase{"JsonWithoutWindowChange", 1, false, kJsonWindows, "", "Unsupported", '-', 0},
        RoutingCase{"NumberIsJson", 1, false, "123", "", "Unsupported", '-', 0},
        RoutingCase{"PeloxUnderJson", 0, true, kPeloxWindows, "Currently Unsupported Protocols", "Invalid Pelox",
                    'J', 1},
        RoutingCase{"PeloxUnderPelox", 1, false, "  {NoSuchWindows;1;a,b,0,0,960,540}\r\n",
                    "(NoSuchWindows)Invalid Pelox CMD Header!", "Unsupported", 'P', 1},
        RoutingCase{"PeloxBrokenQuotes", 1, false, "{Set;ab\"c\"d}", "Pelox CMD Format Error!", "Unsupported", '-',
                    0},
        RoutingCase{"PlainTextUnderPelox", 1, false, "SetWindows;1", "Currently Unsupported Protocols",
                    "Invalid Pelox", '-', 0}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) { return info.param.name; });

}  // namespace
