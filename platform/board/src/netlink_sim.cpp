// Simulated netlink multicast of the board's drivers. A program's socket is
// a datagram socket bound at <board dir>/netlink/p<protocol>-g<groups>-<pid>-<n>;
// a driver model sends each message to every socket of its protocol whose
// groups it addresses.
#include <dirent.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_netlink.h"
#include "hdmirx_sim.h"
#include "sim_devices.h"

namespace board {
// Returns how many sockets took the message, or 0 if the sending socket cannot be made. The
// directory itself is the list of receivers: protocol and groups are read from each file name, so
// sender and receivers can be separate processes.
int NetlinkMulticast(int protocol, unsigned groups, const void* payload, size_t len, const std::string& board_dir) {
    const std::string dir = detail::BoardSubdir(board_dir, "netlink");
    std::vector<uint8_t> msg(NLMSG_HDRLEN + len);
    nlmsghdr h;
    memset(&h, 0, sizeof h);
    h.nlmsg_len = static_cast<uint32_t>(msg.size());
    h.nlmsg_type = NLMSG_MIN_TYPE;
    memcpy(msg.data(), &h, sizeof h);
    // An empty message may come with a null payload, which must not reach memcpy.
    if (len)
        memcpy(msg.data() + NLMSG_HDRLEN, payload, len);

    int out = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0)
        return 0;
    int reached = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            int proto = -1;
            unsigned g = 0;
            // The mask is hexadecimal and one shared bit is enough: "p21-g3-500-0" matches
            // protocol 21 with groups 1, 2 or 3, but not 4. Entries such as "." and ".." fail the
            // scan.
            if (sscanf(e->d_name, "p%d-g%x-", &proto, &g) != 2 || proto != protocol || !(g & groups))
                continue;
            const std::string path = dir + "/" + e->d_name;
            sockaddr_un a;
            if (!detail::UnixAddress(path, &a))
                continue;
            // Does not block: a receiver whose queue is full misses this message and is not
            // counted, and the others still get theirs.
            if (sendto(out, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                       sizeof a) >= 0)
                ++reached;
            else if (errno == ECONNREFUSED)
                unlink(path.c_str());  // its program has closed it
        }
        closedir(d);
    }
    close(out);
    return reached;
}

int HdmiRxReport(int width, int height, int freq, const std::string& board_dir) {
    HdmiRxTiming t;
    // Clears any padding as well, since the struct is sent as raw bytes.
    memset(&t, 0, sizeof t);
    t.video_width = width;
    t.video_height = height;
    // A zero width or height means no signal, so both frequencies are reported as 0 whatever freq
    // says.
    t.video_freq = width && height ? freq : 0;
    t.audio_freq = width && height ? 48000 : 0;
    return NetlinkMulticast(kHdmiRxNetlinkProtocol, 1u << (kHdmiRxNetlinkGroup - 1), &t, sizeof t, board_dir);
}

}  // namespace board

extern "C" int board_netlink_socket(int protocol, unsigned int groups) {
    // Together with the process id, this keeps names distinct when one program opens several
    // sockets with the same protocol and groups.
    static std::atomic<unsigned> count{0};
    const std::string dir = board::detail::BoardSubdir("", "netlink");
    char name[96];
    snprintf(name, sizeof name, "/p%d-g%x-%d-%u", protocol, groups, static_cast<int>(getpid()), count++);
    const std::string path = dir + name;
    sockaddr_un a;
    if (!board::detail::UnixAddress(path, &a)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A file left by an earlier process with the same id would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved because close may overwrite the error that the caller should see.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
