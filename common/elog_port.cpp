// The logger's port layer: the output lock, the time, process and thread
// texts, the console output and the UDP log server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "elog.h"

namespace {

// Statically initialised, so the lock is in force before start-up too.
pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

// Rewritten for each line under the output lock.
char cur_system_time[34];
char cur_process_info[10];
char cur_thread_info[10];

// The log server: an empty address means none. Written and read only under
// the output lock, so a line in flight never sees a half-written address.
char l_serverip[24];
unsigned int l_serverport = 0;
int l_logsocket = -1;

const char kGreeting[] = "Welcome back, debugger!\n";

void SendToServer(const char* data, size_t size) {
    if (l_serverip[0] == '\0' || l_logsocket < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(l_serverport & 0xffff));
    if (inet_pton(AF_INET, l_serverip, &to.sin_addr) != 1) return;
    // A datagram that cannot go out (no route, full buffer) is dropped.
    (void)sendto(l_logsocket, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

extern "C" {

int elog_port_init(void) {
    if (l_logsocket >= 0) return 0;  // already set up by an earlier start-up
    l_logsocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (l_logsocket < 0) {
        perror("can't create socket file");
        return 1;
    }
    const int flags = fcntl(l_logsocket, F_GETFL, 0);
    if (flags < 0 || fcntl(l_logsocket, F_SETFL, flags | O_NONBLOCK) < 0) {
        perror("setnonblock error");
        return 1;
    }
    return 0;
}

void elog_port_output(const char* log, size_t size) {
    SendToServer(log, size);
    printf("%.*s", static_cast<int>(size), log);
}

void elog_port_output_lock(void) { pthread_mutex_lock(&output_lock); }
void elog_port_output_unlock(void) { pthread_mutex_unlock(&output_lock); }

const char* elog_port_get_time(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char hms[34];
    strftime(hms, sizeof hms, "%H:%M:%S", &local);
    // Longer texts are cut to the buffer, as intended.
    if (snprintf(cur_system_time, sizeof cur_system_time, "%s.%06ld", hms,
                 static_cast<long>(tv.tv_usec)) < 0) {
        cur_system_time[0] = '\0';
    }
    return cur_system_time;
}

const char* elog_port_get_p_info(void) {
    // At most five digits are kept.
    if (snprintf(cur_process_info, sizeof cur_process_info, "pid:%04ld",
                 static_cast<long>(getpid())) < 0) {
        cur_process_info[0] = '\0';
    }
    return cur_process_info;
}

const char* elog_port_get_t_info(void) {
    // A long thread id is cut to its first five digits.
    if (snprintf(cur_thread_info, sizeof cur_thread_info, "tid:%04lu",
                 static_cast<unsigned long>(pthread_self())) < 0) {
        cur_thread_info[0] = '\0';
    }
    return cur_thread_info;
}

int elog_set_logserver_ip(const char* ip, unsigned int port) {
    if (ip == nullptr) {
        elog_output_lock();
        std::memset(l_serverip, 0, sizeof l_serverip);
        elog_output_unlock();
        return 1;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, ip, &addr) != 1) {
        elog_output(ELOG_LVL_ERROR, "elog", __FILE__, __func__, __LINE__,
                    "set udp server ip(%s) is Invalid!", ip);
        return 0;
    }
    elog_output_lock();
    l_serverport = port;
    std::memset(l_serverip, 0, sizeof l_serverip);
    std::strncpy(l_serverip, ip, sizeof l_serverip - 1);
    SendToServer(kGreeting, sizeof kGreeting - 1);
    elog_output_unlock();
    return 1;
}

}  // extern "C"
