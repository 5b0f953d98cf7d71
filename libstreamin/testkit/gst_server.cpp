/*
 * Starts a Python script as a child process with pipes on its standard input and output and waits
 * for READY in its output. The destructor closes the input, gives the child time to end by itself,
 * and then sends SIGTERM.
 */
#include "gst_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kit {

bool GstServer::start(const std::string& script, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // A write end left open in the child would keep its own standard input from ever reaching
        // the end.
        close(in[1]);
        close(out[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("/usr/bin/python3"));
        argv.push_back(const_cast<char*>(script.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    std::string text;
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    // READY may arrive split over two reads, so the whole text is searched; the 15 s apply to each
    // wait.
    while (text.find("READY") == std::string::npos && poll(&p, 1, 15000) > 0) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    m_stdout = out[0];  // stays open: the server may still write to it
    return text.find("READY") != std::string::npos;
}

GstServer::~GstServer() {
    if (m_stdin >= 0) close(m_stdin);
    if (m_stdout >= 0) close(m_stdout);
    if (m_pid <= 0) return;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
        usleep(20000);
    }
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
}

}  // namespace kit
