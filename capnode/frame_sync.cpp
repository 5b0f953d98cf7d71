/*
 * Turns interrupt counts into frame positions held in board registers, by two separate routes. In
 * the first, GetTimeTick reads an interrupt record, TickOnce updates the lock state in TickState
 * from the shared-memory record, and FrameSlot yields the slot for glFrameID and its register. In
 * the second, ViMulticastClient sends the capture frame number to the peers, and ViMulticastServer
 * writes an accepted one into another register. The loops run until their global run flags clear.
 * The sync file mirrors lock changes, and its absence also ends a lock.
 */
#include "frame_sync.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_dev.h"
#include "cap_log.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "udpsocket.h"

namespace capnode {

int sync_port = 49067;
const char* g_sync_path = "/tmp/sync";

namespace {

void WriteSync(const char* text) {
    FILE* fp = std::fopen(g_sync_path, "w");
    if (!fp)
        return;
    std::fputs(text, fp);
    std::fclose(fp);
}

bool SyncFileExists() {
    struct stat st;
    return stat(g_sync_path, &st) == 0;
}

// Reads one interrupt record; without the device the loop is paced at 60
// turns a second instead of spinning.
bool ReadKo(int fd, KoData* ko) {
    if (fd < 0) {
        usleep(1000000 / 60);
        return false;
    }
    const ssize_t n = board_read(fd, ko, sizeof *ko);
    // A short or failed read is paced as well, so a device that returns at once does not turn the
    // loop into a busy one.
    if (n != static_cast<ssize_t>(sizeof *ko)) {
        usleep(1000000 / 60);
        return false;
    }
    return true;
}

}  // namespace

bool SynStateDetect(bool lock, int count, int32_t swing) {
    // A swing that stood still for 1200 readings is taken as a record nobody updates, so this test
    // comes first and drops the lock however good the value looks.
    if (count >= kUnchangedLimit) {
        WriteSync("0");
        return false;
    }
    // Entering a lock needs a swing of -199 to 199 and leaving it needs one below -15360 or above
    // 15330, so a swing of 5000 keeps a lock but does not start one.
    if (!lock && swing > -kLockValue && swing < kLockValue) {
        WriteSync("1");
        return true;
    }
    if (lock && (swing < -15360 || swing > 15330)) {
        WriteSync("0");
        return false;
    }
    // With no change due the old state stands, unless the file was removed: then the lock ends
    // here, and a later swing near zero takes it again and rewrites the file.
    if (!SyncFileExists())
        return false;
    return lock;
}

int FrameSlot(uint32_t frame_num, int32_t delta, uint32_t m1, uint32_t m2) {
    if (m1 == 0)
        m1 = 1;
    // Adding 60 lifts a small negative delta above zero before the unsigned remainder: frame 3
    // with delta -5 and both factors 1 gives slot 58. Frame 125 with delta -5, m1 2 and m2 1 gives
    // 62 - 5 + 60 = 117, slot 57.
    return static_cast<int>((m2 * (frame_num / m1 + static_cast<uint32_t>(delta) + 60u)) % 60u);
}

int TickOnce(TickState& st, uint32_t frame_num, const TransMit* shm) {
    if (gb_master) {
        st.lock = true;
        st.delta = 0;
        st.m1 = 1;
        st.m2 = 1;
    } else {
        // One local copy serves the whole tick; without shared memory it stays zero, so the swing
        // counts as unchanged.
        TransMit rec = {0, 0, 0, 0};
        if (shm)
            std::memcpy(&rec, shm, sizeof rec);
        if (rec.clock_swing_sum == st.last_swing) {
            if (st.unchanged < kUnchangedLimit)
                ++st.unchanged;
        } else {
            st.unchanged = 0;
        }
        st.last_swing = rec.clock_swing_sum;
        st.lock = SynStateDetect(st.lock, st.unchanged, rec.clock_swing_sum);
        // Without a lock the slot goes on with the last parameters, and a zero m1 or m2 in the
        // record keeps the old one.
        if (st.lock) {
            st.delta = rec.tick_delta;
            if (rec.m1 != 0)
                st.m1 = rec.m1;
            if (rec.m2 != 0)
                st.m2 = rec.m2;
        }
    }
    return FrameSlot(frame_num, st.delta, st.m1, st.m2);
}

void* GetTimeTick(void*) {
    std::remove(g_sync_path);
    sleep(1);
    char path[32];
    std::snprintf(path, sizeof path, "/dev/interrupt%d", 2);
    const int fd = board_open(path, O_RDONLY);
    if (fd < 0)
        CAPNODE_PRT("open %s error: %s.\n", path, std::strerror(errno));
    TransMit* shm = nullptr;
    const int id = shmget(kFrameSyncShmKey, kFrameSyncShmSize, IPC_CREAT | 0664);
    if (id < 0) {
        perror("shmget errnr");
    } else {
        void* p = shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            perror("shmat error");
        } else {
            shm = static_cast<TransMit*>(p);
            const TransMit start = {50000, 0, 1, 1};
            // Overwrites what an earlier run left in the segment, so the first ticks do not work
            // from an old record.
            std::memcpy(shm, &start, sizeof start);
        }
    }
    TickState st;
    while (g_tickrunning) {
        // Zeroed first because a read that delivers nothing still leads to a tick, which then uses
        // frame number 0.
        KoData ko = {0, 0, 0};
        ReadKo(fd, &ko);
        const int slot = TickOnce(st, ko.frame_num, shm);
        glFrameID = slot;
        Hi_SetReg(kRegFrameSlot, static_cast<HI_U32>(slot));
    }
    if (fd >= 0)
        board_close(fd);
    if (shm)
        shmdt(shm);
    return reinterpret_cast<void*>(1);
}

uint32_t ViSyncFrameNumber(uint32_t frame_num, int in_rate, int enc_rate) {
    if (in_rate != 0 && enc_rate != 0 && in_rate != enc_rate && in_rate % enc_rate == 0) {
        const uint32_t step = static_cast<uint32_t>(in_rate / enc_rate);
        // With 60 in and 30 encoded the step is 2: frame 7 becomes 255 and frame 8 goes out as 8.
        // Equal, zero or non-multiple rates pass the number through.
        if (step != 0 && frame_num % step != 0)
            return 255;
    }
    return frame_num;
}

bool AcceptViSync(const char* sender, const char* data, size_t len, const char* master_ip) {
    const bool from_master = std::strstr(master_ip, sender) != nullptr || std::strstr(master_ip, "127.0.0.1") != nullptr;
    const std::string head(data, strnlen(data, len));
    return from_master && head.find("tovar") != std::string::npos;
}

void* ViMulticastClient(void*) {
    CAPNODE_PRT("MASTER MODEL\n");
    UDPSocket sock;
    sock.CreateUDPClient(nullptr, 0, false, false);
    sock.BindLocalAddr("eth0", 0, true);
    const int fd = board_open("/dev/viinterrupt", O_RDONLY);
    if (fd < 0)
        perror("open /dev/viinterrupt error.");
    while (g_viMulticastsync_running) {
        KoData ko;
        if (fd < 0) {
            usleep(1000000 / 60);  // nothing to send without the device
            continue;
        }
        if (board_read(fd, &ko, sizeof ko) != static_cast<ssize_t>(sizeof ko)) {
            perror("read viinterrupt:");
            usleep(1000000 / 60);
            continue;
        }
        ViSyncMessage msg;
        std::memset(&msg, 0, sizeof msg);
        std::memcpy(msg.tag, "tovar", 6);
        msg.frame_num = ViSyncFrameNumber(ko.frame_num, viParam.u32ViFrmRate, viParam.s32DstFrmRate[0]);
        msg.sec = ko.sec;
        msg.usec = ko.usec;
        // Tested after the read, so a node that is not master is still paced by the device and can
        // become master while running.
        if (!vi_master)
            continue;
        const int times = vi_sync_time;
        const int peers = ip_num;
        for (int t = 0; t < times; ++t)
            for (int p = 0; p < peers && p < 20; ++p)
                sock.SendTo(ip_map[p], static_cast<unsigned>(sync_port), &msg, sizeof msg);
    }
    if (fd >= 0)
        board_close(fd);
    sock.CloseUDPSocket();
    return nullptr;
}

void* ViMulticastServer(void*) {
    CAPNODE_PRT("SLAVE MODEL\n");
    UDPSocket sock;
    sock.CreateUDPServer(static_cast<unsigned>(sync_port), false, true);
    if (!sock.SetTimeOut(1, 0))
        perror("socket time out set failed\n");
    std::vector<char> buf(1 << 20);
    while (g_viMulticastsync_running) {
        std::fill(buf.begin(), buf.end(), 0);
        const int n = sock.RecvFrom(buf.data(), static_cast<long>(buf.size()));
        if (n <= 0)
            continue;
        const sockaddr_in from = sock.GetClientSockaddr();
        char sender[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        char master[20];
        std::memcpy(master, masterIP, sizeof master);
        master[19] = '\0';
        if (!AcceptViSync(sender, buf.data(), static_cast<size_t>(n), master))
            continue;
        uint32_t frame = 0;
        // The number sits at offset 8, after six tag bytes and two reserved ones, so 12 bytes are
        // needed; a shorter accepted datagram puts 0 into the register.
        if (n >= 12)
            std::memcpy(&frame, buf.data() + 8, sizeof frame);
        Hi_SetReg(kRegViSyncFrame, frame);
    }
    sock.CloseUDPSocket();
    return nullptr;
}

}  // namespace capnode
