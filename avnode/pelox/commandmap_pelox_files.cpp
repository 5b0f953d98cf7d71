// Pelox file transfer and subtitle relay: UploadFile, DownloadFile,
// DeleteFiles (the storage directory) and SubtitleOsd.
#include <errno.h>
#include <sys/stat.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "Pelox.h"
#include "cJSON.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "reply_peer.h"
#include "udpsocket.h"

using namespace pelox_detail;

namespace {

// Bytes in front of the data of every file piece: piece count, piece index.
constexpr int kPieceHead = 8;
// The largest datagram an upload takes (the largest UDP payload).
constexpr int kMaxPackLength = 65507;
// At most this many entries of a resend list are used.
constexpr size_t kMaxResend = 65536;

// Only a plain name in the storage directory may be read or written.
bool PlainFileName(const std::string& name) {
    // Without a slash the name adds no further directory to the storage path. "." and ".." hold no
    // slash but name directories, so they need their own tests.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Writes the lowest byte first whatever the byte order of the machine: 258 becomes 2, 1, 0, 0. The
// shifts work on an unsigned copy, which keeps them well defined for negative values.
void PutLe32(unsigned char* at, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reverse of PutLe32. Each byte is widened to uint32_t before the shift, as a byte of 128 or more
// moved up by 24 would not fit an int.
int32_t GetLe32(const unsigned char* at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// Monotonic time does not jump when the system clock is set, so the transfer deadlines keep their
// length.
int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Sleeps `pause_us` microseconds (never spins).
void Pause(int64_t pause_us) {
    if (pause_us <= 0) return;
    // tv_nsec must stay below one second, hence the split: 1500000 us becomes 1 s and 500000000
    // ns.
    timespec ts{static_cast<time_t>(pause_us / 1000000), static_cast<long>(pause_us % 1000000) * 1000};
    // When a signal interrupts the sleep, nanosleep writes the time left into ts, and the next
    // round sleeps just that remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The longest pause between two pieces of a download.
constexpr int64_t kMaxPauseUs = 1000000;

}  // namespace

// A transfer that runs longer is ended (an upload then fails).
int CommandMap_Pelox::transfer_limit_s_ = 120;
// An upload of more bytes is refused (a file of the storage is a picture, a
// configuration or a font, never near it).
long long CommandMap_Pelox::upload_limit_bytes_ = 16 * 1024 * 1024;

// Jobs still waiting are dropped. A running one is not cut off: it has to notice stop_ and return,
// and the join waits for that. The lock is released before the join because Run needs it again
// after its job.
TransferQueue::~TransferQueue() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_ != 0) pthread_join(thread_, nullptr);
}

// The thread is started with the first job. False means that kMaxQueued jobs already wait or that
// the thread could not be created; the job is then not kept. A running job has left the queue and
// does not count towards the limit.
bool TransferQueue::Add(Job job) {
    std::lock_guard<std::mutex> g(lock_);
    if (jobs_.size() >= kMaxQueued) return false;
    if (thread_ == 0) {
        // Created while the lock is held, so the new thread cannot look at the queue before the
        // job below is in it.
        thread_ = CreateThread(&TransferQueue::Run, 0, SCHED_OTHER, false, this);
        if (thread_ == 0) return false;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_all();
    return true;
}

// running_ covers the job that was taken off the queue but has not finished; the queue alone would
// look empty then.
bool TransferQueue::Busy() const {
    std::lock_guard<std::mutex> g(lock_);
    return running_ || !jobs_.empty();
}

// Runs the jobs one at a time in the order they were added, so a long transfer delays the ones
// behind it.
void* TransferQueue::Run(void* arg) {
    TransferQueue* self = static_cast<TransferQueue*>(arg);
    std::unique_lock<std::mutex> g(self->lock_);
    for (;;) {
        // The condition is tested before sleeping and after every wake, so a notify sent earlier
        // is not missed and a spurious wake does nothing.
        self->wake_.wait(g, [self] { return self->stop_ || !self->jobs_.empty(); });
        if (self->stop_) break;
        Job job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
        self->running_ = true;
        // The lock is given up for the length of the job; otherwise Add, Busy and the destructor
        // would block until the transfer ended.
        g.unlock();
        // The job receives a reference to the flag, not its present value, and can therefore see a
        // stop that comes while it runs.
        job(self->stop_);
        g.lock();
        self->running_ = false;
    }
    return nullptr;
}

// A request without its file name or its receive item: nothing is
// received, and the upload is answered as failed.
bool CommandMap_Pelox::UploadFileShort(std::vector<std::string> items) {
    std::string line;
    m_pelox->AddItem(line, items[0]);
    m_pelox->AddItem(line, m_videoWallId);
    // Result 1 reports failure, as in the reply of UploadFileHandler, where 0 is success.
    m_pelox->AddItem(line, static_cast<int32_t>(1));
    m_pelox->CreatePeloxStr(line);
    ACK(line, items, static_cast<uint32_t>(items.size()));  // to the sender: the line names no address
    return true;
}

// Checks the request here and leaves receiving to the transfer thread. items[2] is the file name,
// items[3] holds group, port and packet length, and the reply target is taken from item 4 on. If
// there is a reply target, it hears 1 at once for a refused request, or the result when the job
// ends.
bool CommandMap_Pelox::UploadFileHandler(std::vector<std::string> items) {
    std::vector<std::string> values;
    int pack_len = 0, port = 0;
    std::string reply_ip;
    int reply_port = 0;
    bool ok = false;
    // The order of these tests matters: `values` is filled and counted before its elements are
    // read. The port is converted only when the packet length has passed.
    if (!PlainFileName(items[2])) {
        elog_e(kTag, "Pelox CMD Format Error!");
    } else if (!m_pelox->isArray(items[3]) || (values = m_pelox->GetPeloxValues(items[3])).size() != 3 ||
               (pack_len = str2int(values[2])) < kPieceHead || pack_len > kMaxPackLength) {
        elog_e(kTag, "Pelox CMD Format Error!");
    } else if ((port = str2int(values[1])) < 1 || port > 65535) {
        elog_e(kTag, "UploadFile: port %s outside 1-65535", values[1].c_str());
    } else {
        ok = true;
    }
    const std::string header = items[0];
    const std::string wall = m_videoWallId;
    // Holds copies of the header and wall id, since the job calls it after this handler has
    // returned. It also holds `this`, so the transfers must have ended before the object goes.
    auto reply = [this, header, wall](int result, const std::string& ip, int to_port) {
        std::string line;
        m_pelox->AddItem(line, header);
        m_pelox->AddItem(line, wall);
        m_pelox->AddItem(line, static_cast<int32_t>(result));
        m_pelox->CreatePeloxStr(line);
        LetMeTellYou(line, ip, to_port);
    };
    // Worked out ahead of the check below, so that a refused request can be answered too.
    const bool have_target = ReplyTarget(items, 4, reply_ip, reply_port);
    if (!ok) {
        if (have_target) reply(1, reply_ip, reply_port);
        return true;
    }

    const std::string path = m_storageDir + "/" + items[2];
    const std::string group = values[0];
    // Everything the job needs is captured by value, as the handler's locals are gone when it
    // runs. `result` starts as failure and turns 0 only at the last missing piece, so every other
    // way out of the loop reports 1.
    auto job = [reply, have_target, reply_ip, reply_port, path, group, port, pack_len](const std::atomic<bool>& stop) {
        int result = 1;
        UDPSocket sock;
        sock.CreateUDPServer(static_cast<unsigned>(port), false, true);
        if (group != "0" && group != "0.0.0.0") sock.AddMemberShip(group.c_str(), "eth0", true, 0);
        // One second bounds the silence between pieces and also how long a stop can go unnoticed
        // inside RecvFrom.
        sock.SetTimeOut(1, 0);

        // Keyed by piece index: pieces may arrive in any order, and the map hands them back
        // ascending when the file is written.
        std::map<int32_t, std::string> pieces;
        std::vector<unsigned char> buf(static_cast<size_t>(pack_len));
        int32_t total = 0, index = 0;
        int64_t bytes = 0;
        // The receive timeout alone would not end an upload whose pieces keep trickling in, and
        // the queue behind it would wait.
        const int64_t deadline = MonotonicNs() + static_cast<int64_t>(transfer_limit_s_) * 1000000000;
        for (;;) {
            if (stop.load()) break;
            if (MonotonicNs() > deadline) {
                elog_e(kTag, "UploadFile: %s not complete after %d s: ended", path.c_str(), transfer_limit_s_);
                break;
            }
            int n = sock.RecvFrom(buf.data(), pack_len);
            if (n <= 0) break;  // a second without a piece, or a receive error
            if (n < kPieceHead) continue;
            total = GetLe32(&buf[0]);
            index = GetLe32(&buf[4]);
            if (total < 1 || index < 0 || index >= total) continue;  // no piece of any file
            // A new index creates an empty entry, so its old size counts as 0 in the next line.
            std::string& piece = pieces[index];
            // Counts the bytes held, not the bytes received: a repeated piece of 1000 bytes adds
            // 0, and one that comes again with 600 lowers the sum by 400.
            bytes += (n - kPieceHead) - static_cast<int64_t>(piece.size());
            // Tested before the data is copied, so the map does not grow past the limit. After
            // clear() the reference `piece` is dead and the loop must be left.
            if (bytes > upload_limit_bytes_) {
                elog_e(kTag, "UploadFile: %s larger than %lld bytes: refused", path.c_str(), upload_limit_bytes_);
                pieces.clear();
                break;
            }
            piece.assign(reinterpret_cast<const char*>(&buf[kPieceHead]), static_cast<size_t>(n - kPieceHead));
            // The keys are distinct and lie below total, so with a steady total as many entries as
            // total means that none is missing: for 3, the indexes 0, 2, 1 complete the file.
            if (static_cast<uint32_t>(pieces.size()) >= static_cast<uint32_t>(total)) {
                result = 0;
                break;
            }
        }
        sock.CloseUDPSocket();
        elog_d(kTag, "T:%02d | C:%02d | cnt:%02d", total, index, static_cast<int>(pieces.size()));
        // The file is opened only for a complete upload; a failed one leaves an existing file of
        // that name untouched.
        if (result == 0) {
            elog_d(kTag, "%s", path.c_str());
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr) {
                elog_e(kTag, "Write Error!(%s)", path.c_str());
            } else {
                for (const auto& piece : pieces) fwrite(piece.second.data(), 1, piece.second.size(), f);
                fclose(f);
            }
        }
        if (have_target) reply(result, reply_ip, reply_port);
    };
    // A refused job will never run and so cannot answer, which is why the failure is sent from
    // here.
    if (!m_transfers->Add(job)) {
        elog_e(kTag, "UploadFile: %zu transfers already wait: refused", TransferQueue::kMaxQueued);
        if (have_target) reply(1, reply_ip, reply_port);
    }
    return true;
}

// Checks the request and queues the sending. items[3] holds address, port, datagram length and
// optionally a pause in microseconds; items[4], if given, lists the pieces to send again. A
// request that fails a check returns false before anything is queued.
bool CommandMap_Pelox::DownloadFileHandler(std::vector<std::string> items) {
    const std::string path = m_storageDir + "/" + items[2];
    elog_d(kTag, "filename: %s", path.c_str());
    if (!PlainFileName(items[2])) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    std::vector<std::string> values;
    if (!m_pelox->isArray(items[3]) || (values = m_pelox->GetPeloxValues(items[3])).size() < 3 || values.size() > 4) {
        elog_e(kTag, "Pelox CMD Format Error!");
        return false;
    }
    const int port = str2int(values[1]);
    // The file goes to an address named in the request, so it has to pass the same test as the
    // target of the level reports.
    if (!ReplyTargetAllowed(values[0], port)) {
        elog_e(kTag, "DownloadFile: %s:%s is neither the sender nor on the node's networks: refused",
               values[0].c_str(), values[1].c_str());
        return false;
    }
    const int64_t send_len = str2num<int64_t>(values[2]);
    // A length of 8 would leave no room for data, and the piece count below divides by piece_data.
    // The smallest accepted length, 9, carries one byte per piece.
    if (send_len <= kPieceHead) {
        elog_e(kTag, "The send_len must not be <= 8");
        return false;
    }
    if (send_len > kMaxPackLength) {
        elog_e(kTag, "DownloadFile: send_len %lld above %d: refused", static_cast<long long>(send_len),
               kMaxPackLength);
        return false;
    }
    const int piece_data = static_cast<int>(send_len) - kPieceHead;
    // Without a fourth value the pause is 10 us, which passes the range test, so the error text
    // reads values[3] only when it exists.
    const int64_t pause_us = values.size() == 4 ? str2num<int64_t>(values[3]) : 10;
    if (pause_us < 0 || pause_us > kMaxPauseUs) {
        elog_e(kTag, "DownloadFile: pause %s us outside 0-%lld: refused", values[3].c_str(),
               static_cast<long long>(kMaxPauseUs));
        return false;
    }
    std::vector<uint16_t> resend;
    if (items.size() == 5) {
        for (const std::string& v : m_pelox->GetPeloxValues(items[4])) {
            if (resend.size() >= kMaxResend) break;
            resend.push_back(static_cast<uint16_t>(str2int(v)));
        }
    }

    const std::string ip = values[0];
    auto job = [path, ip, port, piece_data, pause_us, resend](const std::atomic<bool>& stop) {
        UDPSocket sock;
        sock.CreateUDPClient(ip.c_str(), static_cast<unsigned>(port), true, false);
        sock.SetRevBuf(32);
        // Only a regular file is read (a directory of the storage would make the read throw).
        struct stat st;
        // A path that stat cannot find still goes to ReadSthFile. An existing path of another kind
        // yields empty data, hence no pieces.
        const bool regular = stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
        const std::string data = regular ? ReadSthFile(path, false) : std::string();
        elog_d(kTag, "file len: %d", static_cast<int>(data.size()));
        const int64_t length = static_cast<int64_t>(data.size());
        // Rounds up: 2500 bytes in pieces of 1000 give (2500 + 999) / 1000 = 3, and an empty file
        // gives 0.
        const int32_t count = static_cast<int32_t>((length + piece_data - 1) / piece_data);
        std::vector<unsigned char> piece(static_cast<size_t>(piece_data) + kPieceHead);
        const int64_t deadline = MonotonicNs() + static_cast<int64_t>(transfer_limit_s_) * 1000000000;
        // Sends piece `index`; true when the datagram went out.
        auto send_piece = [&](int32_t index) {
            // Needs index < count, or the length would come out negative. For 2500 bytes in pieces
            // of 1000, index 2 starts at 2000 and carries the last 500.
            const int64_t offset = static_cast<int64_t>(index) * piece_data;
            const size_t n = static_cast<size_t>(std::min<int64_t>(piece_data, length - offset));
            PutLe32(&piece[0], count);
            PutLe32(&piece[4], index);
            memcpy(&piece[kPieceHead], data.data() + offset, n);
            return sock.SendTo(piece.data(), static_cast<long>(n + kPieceHead)) >= 1;
        };
        // Asked before each piece, so a stop or the deadline takes effect between two datagrams.
        // Only the deadline is logged.
        auto go_on = [&] {
            if (stop.load()) return false;
            if (MonotonicNs() <= deadline) return true;
            elog_e(kTag, "DownloadFile: %s not sent after %d s: ended", path.c_str(), transfer_limit_s_);
            return false;
        };

        int32_t index = 0;
        // No resend list means the whole file from piece 0; the first failed send ends it.
        if (resend.empty()) {
            while (index < count && go_on()) {
                if (!send_piece(index)) break;
                ++index;
                Pause(pause_us);
            }
        } else {
            // index only moves forward, so the list must ascend: 2, 5 sends both, while after 5 a
            // 2 is no longer found and ends the job.
            for (uint16_t wanted : resend) {
                while (index < count && index != wanted) ++index;
                if (index >= count || !go_on()) break;
                // A piece that could not be sent is passed over without a pause, and the job goes
                // on with the next number.
                if (send_piece(index)) {
                    ++index;
                    Pause(pause_us);
                }
            }
        }
        elog_d(kTag, "T:%02d | C:%02d | N:%02d", count, index, static_cast<int>(resend.size()));
    };
    if (!m_transfers->Add(job)) {
        elog_e(kTag, "DownloadFile: %zu transfers already wait: refused", TransferQueue::kMaxQueued);
        return false;
    }
    return true;
}

// Empties the storage directory, subdirectories with their contents included, but keeps the
// directory itself and entries whose name starts with a dot.
bool CommandMap_Pelox::DeleteFilesHandler(std::vector<std::string> /*items*/) {
    std::error_code ec;
    // The error_code forms do not throw on file system errors; a missing directory just ends the
    // loop.
    for (std::filesystem::directory_iterator it(m_storageDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        // A separate error code, because a failed removal put into `ec` would end the loop before
        // the remaining entries.
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
    return true;
}

// Turns the command into a JSON array of three commands and sends it to the control port on this
// host. Two items switch the subtitle off, using the defaults below; four items give place and
// look and switch it on. A wrong number of values is refused, while a single value out of range is
// replaced and logged.
bool CommandMap_Pelox::SubtitleOsdHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    std::string colour = "#000000", direction = "left";
    bool enable = false, transparent = false;
    int x = 0, y = 0, height = 0, cycle = 0;
    if (items.size() != 2) {
        std::vector<std::string> place, look;
        if (items.size() != 4 || !m_pelox->isArray(items[2]) || (place = m_pelox->GetPeloxValues(items[2])).size() != 3) {
            elog_e(kTag, "Pelox CMD Format Error!");
            return false;
        }
        x = str2int(place[0]);
        y = str2int(place[1]);
        height = str2int(place[2]);
        if (x < 0 || static_cast<int64_t>(x) > static_cast<int64_t>(m_wallW)) {
            elog_w(kTag, "subtitle osd \"osd_start_x\" overflow.");
            x = 0;
        }
        // Settled before y, whose limit depends on it. A negative height also becomes the maximum.
        if (height < 0 || height > Settings().gOsdMaxHeight) {
            elog_w(kTag, "subtitle osd \"osd_high\" overflow.");
            height = Settings().gOsdMaxHeight;
        }
        // The subtitle must fit on the node: with a node height of 1080 and a subtitle height of
        // 100, y may reach 980; beyond that it becomes 0.
        if (y < 0 || static_cast<int64_t>(y) > static_cast<int64_t>(m_nodeH) - height) {
            elog_w(kTag, "subtitle osd \"osd_start_y\" overflow.");
            y = 0;
        }
        if (!m_pelox->isArray(items[3]) || (look = m_pelox->GetPeloxValues(items[3])).size() != 4) {
            elog_e(kTag, "Pelox CMD Format Error!");
            return false;
        }
        transparent = str2int(look[0]) != 0;
        colour = look[1];
        cycle = str2int(look[2]);
        direction = look[3];
        if (colour.size() != 7 || colour[0] != '#') {
            elog_w(kTag, "subtitle osd \"background_color\" overflow.");
            colour = "#000000";
        }
        if (direction != "left" && direction != "right") {
            elog_w(kTag, "subtitle osd \"direction\" overflow.");
            direction = "left";
        }
        enable = true;
    }

    // The subtitle renderer reads its pictures from the working directory.
    for (const char* name : {"osd1.yuv", "osd2.yuv"}) {
        const std::string link = std::string("./") + name;
        // symlink fails if the name exists, so the old link goes first. That there may be none to
        // remove does not matter.
        unlink(link.c_str());
        if (symlink((std::string("/data/server_data/storage/") + name).c_str(), link.c_str()) != 0)
            elog_w(kTag, "link %s failed: %s", link.c_str(), strerror(errno));
    }

    cJSON* root = cJSON_CreateArray();
    // Appends a command to the array and returns its Value object for filling. The array owns that
    // object, so callers must not delete it.
    auto command = [root](const char* type, const char* function) {
        cJSON* cmd = cJSON_CreateObject();
        cJSON_AddStringToObject(cmd, "Type", type);
        cJSON_AddStringToObject(cmd, "Function", function);
        cJSON* value = cJSON_AddObjectToObject(cmd, "Value");
        cJSON_AddItemToArray(root, cmd);
        return value;
    };
    cJSON_AddBoolToObject(command("System", "setAdvancedConfig"), "en_title_osd", true);
    // Sent for switching off too, then with the default place and look; the command after it
    // carries the on/off state.
    cJSON* osd = command("OSD", "setSubtitleOSD");
    cJSON_AddBoolToObject(osd, "transparent", transparent);
    cJSON_AddStringToObject(osd, "videowall_id", m_videoWallId.c_str());
    // The length is that of the whole wall and pos_x is the node's place in it, whereas y was
    // checked against the height of this node.
    cJSON_AddNumberToObject(osd, "total_length", m_wallW);
    cJSON_AddNumberToObject(osd, "pos_x", m_nodeX);
    cJSON_AddNumberToObject(osd, "pos_y", y);
    cJSON_AddNumberToObject(osd, "osd_high", height);
    cJSON_AddStringToObject(osd, "background_color", colour.c_str());
    cJSON_AddNumberToObject(osd, "cycle", cycle);
    cJSON_AddStringToObject(osd, "direction", direction.c_str());
    cJSON* ctrl = command("OSD", "ctrlSubtitleOSD");
    cJSON_AddBoolToObject(ctrl, "enable", enable);
    cJSON_AddNumberToObject(ctrl, "text_x_start", x);
    // A cycle of 0 or less gives a subtitle that stands still.
    cJSON_AddBoolToObject(ctrl, "move", cycle >= 1);
    // Null when the text could not be allocated: nothing is sent then, but the tree is still
    // deleted below. The text is separate from the tree and needs its own free.
    char* text = cJSON_PrintUnformatted(root);
    if (text != nullptr) {
        UDPSocket sock;
        sock.CreateUDPClient(kLocalHost, static_cast<unsigned>(kControlPort), true, false);
        sock.SetRevBuf(32);
        sock.SendTo(text, static_cast<long>(strlen(text)));
        cJSON_free(text);
    }
    cJSON_Delete(root);
    return true;
}
