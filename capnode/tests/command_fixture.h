// Fixture of the control-protocol tests: capnode's control receive thread
// runs in the test's process (with the pipeline of the Pipeline fixture
// when a test starts it), the control front-end program turns the test's
// UDP datagrams into queue records, and the replies come back by UDP to
// the test's client socket. The fixed shell commands are recorded (and
// run, except moves of files outside the sandbox's own directories).
#pragma once

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commandmap.h"
#include "common.h"
#include "frontend_launch.h"
#include "main_msg.h"
#include "pipeline_fixture.h"
#include "recv_message.h"

namespace captest {

class ShellLog {
public:
    static ShellLog& Get() {
        static ShellLog log;
        return log;
    }
    static int Run(const char* cmd) {
        Get().Add(cmd);
        // Files outside the sandbox's own directories are not moved, and
        // GPIO files of the host are not written.
        if (std::strncmp(cmd, "mv ", 3) == 0 || std::strncmp(cmd, "echo ", 5) == 0)
            return 0;
        return std::system(cmd);
    }
    void Add(const std::string& cmd) {
        std::lock_guard<std::mutex> g(lock_);
        cmds_.push_back(cmd);
    }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> g(lock_);
        return cmds_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(lock_);
        cmds_.clear();
    }
    bool Has(const std::string& cmd) {
        for (const std::string& c : Commands())
            if (c == cmd)
                return true;
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> cmds_;
};

// The logger's lines (through its log-server output) as they come.
class LogCapture {
public:
    bool WaitFor(const std::string& part, int timeout_ms = 3000) {
        return WaitUntil([&] {
            all_ += cap_.Take();
            return Contains(all_, part);
        }, timeout_ms);
    }

private:
    avtest::LogCapture cap_;
    std::string all_;
};

class CommandTest : public Pipeline {
protected:
    static constexpr const char* kNode = "10.77.0.2";
    static constexpr const char* kSync = "{\"Type\":\"Sync\",\"Function\":\"SEQ\",\"Value\":[\"kSysEthUser\"]}";
    static constexpr const char* kSyncReply = "{\"Type\":\"Sync\",\"Function\":\"ACK\",\"Value\":{\"kSysEthUser\":";

    void SetUp() override {
        Pipeline::SetUp();
        ShellLog::Get().Clear();
    }
    void TearDown() override {
        StopControl();
        Pipeline::TearDown();
    }

    // The settings loaded (Pipeline::Configure) and the control path up.
    void Control(const std::string& extra = "", const char* board = "BRD-40") {
        Configure(extra, board);
        capnode::g_run_board_command = ShellLog::Run;
        capnode::l_recvrunning = true;
        recv_ = std::thread([] { capnode::recvMessageProc(nullptr); });
        frontend_ = std::make_unique<frontendtest::Frontend>(".");
        ASSERT_TRUE(frontend_->ready());
    }

    void StopControl() {
        if (!recv_.joinable())
            return;
        capnode::l_recvrunning = false;
        const int id = CreateMessageQueue(kMainMsgPath);
        std::vector<char> buf(sizeof(long) + kMainMsgBodyHeader + 3, 0);
        MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(buf.data());
        rec->msgtype = kMainMsgType;
        std::memcpy(rec->msgtext, "{}", 2);
        msgsnd(id, rec, buf.size() - sizeof(long), 0);
        recv_.join();
        frontend_.reset();
    }

    // One control datagram from the client to the front-end.
    void Send(const std::string& text) { ASSERT_TRUE(client_.SendTo(kNode, 41234, text)); }

    // The replies the node sent for the texts (in order), up to the reply
    // of a read-back sent behind them; the messages are handled in order,
    // so every reply of the texts has come by then.
    std::vector<std::string> RepliesTo(const std::vector<std::string>& texts, UdpPeer* peer = nullptr) {
        for (const std::string& t : texts)
            Send(t);
        Send(kSync);
        std::vector<std::string> got;
        std::string d;
        UdpPeer& rx = peer ? *peer : client_;
        while (rx.Receive(d, 15000)) {
            if (d.compare(0, std::strlen(kSyncReply), kSyncReply) == 0)
                return got;
            got.push_back(d);
        }
        ADD_FAILURE() << "no reply to the read-back";
        return got;
    }
    std::vector<std::string> RepliesTo(const std::string& text) { return RepliesTo(std::vector<std::string>{text}); }

    static std::string Ack(const std::string& function, int code = -1) {
        if (code < 0)
            return "{\"Type\":\"ACK\",\"Function\":\"" + function + "\",\"Value\":0}";
        char v[16];
        std::snprintf(v, sizeof v, "1%05d", code);
        return "{\"Type\":\"ACK\",\"Function\":\"" + function + "\",\"Value\":" + v + "}";
    }

    // A setting as the settings file holds it ("" when the key is absent).
    static std::string FileValue(const std::string& path, const std::string& key) {
        const std::string text = ReadFile(path);
        const std::string k = "\n" + key + "=";
        size_t at = ("\n" + text).find(k);
        if (at == std::string::npos)
            return "";
        at += k.size() - 1;
        return text.substr(at, text.find('\n', at) - at);
    }
    static std::string Stored(int id) { return Singleton<capnode::SoftwareConfig>::getInstance()->GetConfig(id); }

    UdpPeer client_{kNode};
    std::thread recv_;
    std::unique_ptr<frontendtest::Frontend> frontend_;
};

using Cfg = capnode::SoftwareConfig;

}  // namespace captest
