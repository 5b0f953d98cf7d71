// GStreamer's RTSP server (tests/gst_rtsp_server.py run with
// /usr/bin/python3) as a child process of a test; it ends when its
// standard input closes.
#ifndef STREAMIN_GST_SERVER_H
#define STREAMIN_GST_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kit {

class GstServer {
public:
    GstServer() = default;
    ~GstServer();
    GstServer(const GstServer&) = delete;
    GstServer& operator=(const GstServer&) = delete;
    // Runs the script with the arguments and waits until it listens.
    bool start(const std::string& script, const std::vector<std::string>& args);

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

}  // namespace kit

#endif  // STREAMIN_GST_SERVER_H
