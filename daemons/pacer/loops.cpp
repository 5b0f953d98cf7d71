// The master tick sender, the master election and the slave loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "MyTimer.h"
#include "board_dev.h"
#include "gpio_using.h"
#include "outside_log.h"
#include "pacer.h"
#include "phase_lock.h"
#include "send_delay.h"
#include "udpsocket.h"

namespace {

// Runs the two roles of a node that shares frame timing over multicast. The master reads each
// frame interrupt and sends its data with the current DAC code as a tick; the slave feeds every
// tick, with its own latest interrupt data, to PhaseLock and carries out the result on the DAC and
// in shared memory. The election thread listens to the same kind of traffic and tells surplus
// masters to become slaves. Role changes are not made here but requested by a setPacer command to
// a node's control port.
const char kTickInterface[] = "eth0";
constexpr int kMaxSendFailures = 100;

int64_t TimeOfDayUs() {
    // The seconds are widened before the multiplication, as microseconds since 1970 do not fit in
    // 32 bits.
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Sends the full fixed-size command, whatever the length of the module name. It uses the caller's
// socket, so the node's answer arrives among the datagrams the caller receives.
void SendSetPacer(UDPSocket& sock, const char* ip, const char* module) {
    char cmd[kSetPacerSize];
    MakeSetPacer(module, cmd);
    sock.SendTo(ip, kControlPort, cmd, sizeof cmd);
}

}  // namespace

// ---- master ----------------------------------------------------------------

int UdpMulticastClient(const char* mucip, unsigned port) {
    PACER_LOG("MASTER MODEL");
    UDPSocket sock;
    sock.CreateUDPClient(mucip, port, false, false);
    sock.BindLocalAddr(kTickInterface, 0, true);
    sock.SetMulticastTTL(64);
    sock.SetRevBuf(32);

    const int fd = board_open(kInterruptDevice, O_RDONLY);
    if (fd < 0) {
        perror("open /dev/interrupt error.");
        return -1;
    }
    SetVCXO(l_rate);
    MyTimer timer;
    int failures = 0;
    for (;;) {
        // Written again for every frame, so a changed l_rate reaches the DAC with the next one.
        SetVCXO(l_rate);
        KoData ko;
        if (board_read(fd, &ko, sizeof ko) != static_cast<ssize_t>(sizeof ko)) {
            perror("read interrupt:");
            continue;
        }
        MASTER_DATA tick;
        tick.master_rate = l_rate;
        tick.ko_date = ko;
        if (l_isDebug)
            printf("[master]rate: %d; kodata: %d, %ld.%ld\n", tick.master_rate, ko.frame_num,
                   static_cast<long>(ko.sec), static_cast<long>(ko.usec));
        // A negative l_senddelay means that the tick is sent without a wait.
        if (l_senddelay >= 0)
            WaitSendDelay(timer, l_senddelay);
        if (sock.SendTo(&tick, sizeof tick) < 1) {
            ++failures;
            printf("multicast send error: %s!\n", strerror(errno));
        } else {
            failures = 0;
        }
        // Only failures in a row count, since one successful send resets the counter. After 100 of
        // them the function returns.
        if (failures >= kMaxSendFailures)
            break;
    }
    board_close(fd);
    return 0;
}

void* MasterAutoElection(void* arg) {
    // Copied at once, so the thread does not use the caller's structure afterwards.
    const MULTICAST_INFO info = *static_cast<const MULTICAST_INFO*>(arg);
    UDPSocket sock;
    sock.CreateUDPServer(info.port, false, true);
    sock.AddMemberShip(info.ip, kTickInterface, false, 0);
    // The one-second limit lets the loop reach the timer check even when nothing arrives.
    if (!sock.SetTimeOut(1, 0))
        perror("socket time out set failed\n");
    MyTimer timer;
    timer.Start();
    MasterList masters;
    for (;;) {
        char buf[1024];
        memset(buf, 0, sizeof buf);
        const int n = sock.RecvFrom(buf, sizeof buf);
        if (n > 0) {
            // A node's acknowledgement of setPacer comes back here.
            if (memmem(buf, static_cast<size_t>(n), "ACK", 3))
                continue;
            l_isOnlyMaster = false;
            masters.Add(ntohl(sock.GetClientSockaddr().sin_addr.s_addr));
        }
        timer.Stop();
        // Senders are gathered for at least 500 ms before a round is judged. The timer is
        // restarted only at the end of a round, so time keeps adding up over the passes.
        if (timer.stCostTime.sec == 0 && timer.stCostTime.msec < 500)
            continue;
        // The lowest address stays master and each of the others is told to become a slave.
        if (masters.Size() > 1) {
            printf("master min ip: %s\n", MasterList::Text(masters.Lowest()).c_str());
            for (uint32_t ip : masters.Others()) {
                const std::string text = MasterList::Text(ip);
                printf("master ip: %s\n", text.c_str());
                SendSetPacer(sock, text.c_str(), "slave");
            }
        }
        // Every round starts empty, so a master that has gone silent no longer counts.
        masters.Clear();
        timer.Reset();
        timer.Start();
    }
    return nullptr;
}

// ---- slave -------------------------------------------------------------------

int UdpMulticastServer(const char* mucip, unsigned port) {
    PACER_LOG("SLAVE MODEL");
    UDPSocket sock;
    sock.CreateUDPServer(port, false, true);
    sock.AddMemberShip(mucip, kTickInterface, false, 0);
    sock.SetRevBuf(20);
    const bool timeout_set = sock.SetTimeOut(1, 0);
    if (!timeout_set)
        perror("socket time out set failed\n");

    // Non-blocking, so that a tick is handled at once even when no new local interrupt is waiting.
    const int fd = board_open(kInterruptDevice, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        printf("open (%s) error: %s\n", kInterruptDevice, strerror(errno));
        return -1;
    }
    // Creates the segment or attaches to the one already there, so it does not matter whether this
    // process or a reader starts first.
    const int shmid = shmget(kFrameSyncShmKey, kFrameSyncShmSize, IPC_CREAT | 0664);
    if (shmid < 0) {
        perror("shmget error");
        board_close(fd);
        return -1;
    }
    void* shm = shmat(shmid, nullptr, 0);
    if (shm == reinterpret_cast<void*>(-1)) {
        perror("shmat error");
        board_close(fd);
        return -1;
    }

    MyTimer timer;
    timer.Start();
    PhaseLock lock;
    KoData local{};
    for (;;) {
        // Larger than a tick, so a longer datagram shows its different length below and is not cut
        // down to a matching one.
        char buf[1024];
        MASTER_DATA tick;
        memset(buf, 0, sizeof buf);
        memset(&tick, 0, sizeof tick);
        const int n = sock.RecvFrom(buf, sizeof buf);
        if (n < 0) {
            // No tick within the time limit. In automatic mode the node asks its own control port
            // for the master role, but not in the first 30 seconds of uptime, and repeats this at
            // each further timeout.
            if (l_isAutoModel && UptimeSeconds() > 30) {
                PACER_LOG("No master node information was received");
                SendSetPacer(sock, "127.0.0.1", "master");
            }
            continue;
        }
        // Only a datagram of exactly the tick's size is a tick: the node's
        // text answer to setPacer comes back to this socket as well.
        if (n != static_cast<int>(sizeof tick)) {
            // Any host may send to the group's port: at most a line a
            // second per sender.
            OutsidePrintf("tick of wrong length", MasterList::Text(ntohl(sock.GetClientSockaddr().sin_addr.s_addr)),
                          "receive datalen error!");
            continue;
        }
        memcpy(&tick, buf, sizeof tick);
        // Taken before the device read and the calculation, so their run time does not enter the
        // arrival time.
        const int64_t now = TimeOfDayUs();
        // If no complete record is ready, local keeps the previous one and the step works with
        // that.
        KoData latest;
        if (board_read(fd, &latest, sizeof latest) == static_cast<ssize_t>(sizeof latest))
            local = latest;
        timer.Stop();
        const PhaseLock::Result r = lock.Step(tick, local, now, timer.stCostTime.sec);
        if (!r.used)
            continue;
        // A negative code means that the DAC keeps its present value.
        if (r.dac_code >= 0)
            SetVCXO(r.dac_code);
        // The seconds passed to Step count from the last restart, and Step itself decides when a
        // new count begins.
        if (r.restart_timer) {
            timer.Reset();
            timer.Start();
        }
        if (l_isDebug)
            printf("[M:%s L:%s] %2d | D: %+3d | L: %2d M: %2d | m1:%d m2:%d | (%+4d) LOCK: %+d\n",
                   lock.master_is60fps ? "60fps" : "30fps", lock.local_is60fps ? "60fps" : "30fps",
                   r.shown_delta_count, lock.delta, local.frame_num, tick.ko_date.frame_num, lock.m1, lock.m2,
                   lock.adjust_offset, lock.w_locked);
        if (l_isDebug && r.restart_timer) {
            // Indexed by the numeric value of lock.mode, so the names must follow the order of
            // that enum, and a new mode needs an entry here.
            static const char* const kModes[] = {"measure", "travel", "land", "hold"};
            printf("[slave] %s: phase %+.0f us, centre %.1f, gain %.3f us/s per code, swing %d, early ticks' transit "
                   "%+.0f us\n",
                   kModes[static_cast<int>(lock.mode)], lock.phase, lock.centre, lock.gain, lock.w_locked,
                   lock.reference);
        }
        if (r.publish)
            PublishTransMit(shm, r.record);
    }
    return 0;
}
