// Pelox audio: SetAudios, GetAudios, SetAoMixWeight, GetAoMixWeight,
// SaveAoMixWeight, GetAoData and the level report thread AutoReplyAoData.
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Pelox.h"
#include "board_dev.h"
#include "commandmap_pelox.h"
#include "commandmap_pelox_internal.h"
#include "common.h"
#include "elog.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "himpp_master.h"
#include "mpp.h"
#include "reply_peer.h"
#include "signalsource.h"
#include "singleton.h"
#include "udpsocket.h"

using namespace pelox_detail;

namespace {

// The handlers and the report thread share a small state: the slot and on/off flag of every
// source, the mixer weights, m_volume and the m_report fields. SetAudiosHandler withdraws the
// current assignments and rebuilds them from the command, and the stored line later answers
// GetAudiosHandler. Weights and volume go in through SetAoMixWeightHandler and come out through
// MixWeightLine, for a reply or for the saved file. GetAoDataHandler starts AutoReplyAoData, which
// sends the scaled level at intervals until StopReportThread lowers m_reportRun and joins it.
const char kLevelIrqPath[] = "/dev/interrupt3";
constexpr int kMixSlots = HI35XX_AUDIO_MIX_SLOTS;
constexpr int kVolumeMin = -121;
constexpr int kVolumeMax = 6;

// Slot -1 means no slot in the mix. SetAudiosHandler uses this for m_signals entries that had
// audio; it resets the m_audioSources entries by itself and leaves their m_unmuteOnce alone.
void AudioOff(SignalSource* src) {
    src->m_mixSlot = -1;
    src->m_audioOn = false;
    src->m_unmuteOnce = true;
}

// A text that starts with a number as str2int and str2num read it: a digit,
// or a minus sign and a digit.
bool StartsWithNumber(const std::string& text) {
    // "-5" moves the test to index 1 and passes. "-" alone fails the size test, as does an empty
    // text, and ".5" fails because it has no leading digit.
    const size_t digit = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > digit && text[digit] >= '0' && text[digit] <= '9';
}

// The mixer weights exist for every slot (1.0 until set).
void EnsureWeights() {
    // The vector only grows here, so weights already set keep their values and just the added
    // slots get 1.0.
    if (AudioMixer().g_vAudioMixWeight.size() < static_cast<size_t>(kMixSlots)) AudioMixer().g_vAudioMixWeight.resize(kMixSlots, 1.0f);
}

}  // namespace

// Takes the complete new mix, not a change to it: a source missing from the list loses its audio.
// A command of two items carries no list and clears everything. A command for another wall changes
// nothing and still returns true.
bool CommandMap_Pelox::SetAudiosHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    // The total stays -1 while slots are being reassigned and gets its real value after the list
    // is done. The two-item command leaves it at -1.
    AudioMixer().g_s32TotalAudioMixChn = -1;
    for (auto& entry : m_signals) {
        if (entry.second->m_audioOn) AudioOff(entry.second);
    }
    if (items.size() == 2) {
        for (SignalSource* src : m_audioSources) delete src;
        m_audioSources.clear();
        HI35xx_AUDIO_ClearMix(-1);
    } else {
        // First half of a mark and sweep: every flag is cleared, listed sources raise theirs
        // again, and those still off are deleted below. A source that stays in the list is
        // therefore not restarted.
        for (SignalSource* src : m_audioSources) {
            src->m_mixSlot = -1;
            src->m_audioOn = false;
        }
        int n = 0;
        for (const std::string& value : m_pelox->GetPeloxValues(items[2])) {
            std::vector<std::string> parts;
            SplitString(value, parts, "|");
            if (parts.size() != 2) {
                elog_e(kTag, "Pelox CMD Format Error!");
                continue;
            }
            // Each value reads slot|url, so "2|" followed by a URL puts that URL in slot 2. An
            // entry without exactly two parts was skipped above and is not counted in n.
            const int slot = str2int(parts[0]);
            const std::string& url = parts[1];
            bool found = false;
            // There is no break, because several signals may carry the same URL and each of them
            // gets the slot.
            for (auto& entry : m_signals) {
                if (entry.second->m_url != url) continue;
                entry.second->m_mixSlot = slot;
                entry.second->m_audioOn = true;
                found = true;
                elog_d(kTag, "found it in the ss! id[%d]: [%s]", slot, Masked(url).c_str());
            }
            // A signal with this URL takes precedence. An audio-only source of the same URL then
            // stays unmarked and goes in the sweep below.
            if (!found) {
                auto as = std::find_if(m_audioSources.begin(), m_audioSources.end(),
                                       [&url](const SignalSource* s) { return s->m_url == url; });
                if (as != m_audioSources.end()) {
                    (*as)->m_audioOn = true;
                    (*as)->m_mixSlot = slot;
                    found = true;
                    elog_d(kTag, "found it in the as! id[%d]: [%s]", slot, Masked(url).c_str());
                }
            }
            if (!found) {
                // m_audioSources owns this object, and the delete calls of this handler end it.
                // The slot also serves as the constructor argument.
                SignalSource* src = new SignalSource(static_cast<unsigned>(slot));
                m_audioSources.push_back(src);
                src->m_mixSlot = slot;
                src->m_audioOn = true;
                src->Play(url);
                elog_d(kTag, "create new one in the as! id[%d]: [%s]", slot, Masked(url).c_str());
            }
            // Counts accepted entries, not distinct sources: a URL listed twice adds 2, though
            // only its last slot remains.
            ++n;
        }
        // erase returns the next element, so the iterator is advanced by hand only for a source
        // that is kept.
        for (auto it = m_audioSources.begin(); it != m_audioSources.end();) {
            if ((*it)->m_audioOn) {
                ++it;
                continue;
            }
            elog_d(kTag, "Close AS URL: %s\n", Masked((*it)->m_url).c_str());
            delete *it;
            it = m_audioSources.erase(it);
        }
        AudioMixer().g_s32TotalAudioMixChn = std::min(n, kMixSlots);
    }

    // An empty line is stored for the cleared mix, so that GetAudiosHandler does not report the
    // former list.
    const std::string line = items.size() == 2 ? std::string() : JoinLine(items);
    StoreMediaLine(1, m_curAudios, line);
    DebugPrint("SetAudiosHandler", __LINE__);
    return true;
}

// Answers from the line that SetAudiosHandler stored, not from the state of the sources.
bool CommandMap_Pelox::GetAudiosHandler(std::vector<std::string> items) {
    if (!IsMyWall(items)) return true;
    ACK(StoredLineReply(m_curAudios, "SetAudios", items[0]), items, 2);
    return true;
}

// Each value reads index:number. Index -1 sets the volume, 0 to kMixSlots - 1 a weight, and other
// indexes are passed over. Values are applied one by one, so a refused one does not undo or stop
// the others.
bool CommandMap_Pelox::SetAoMixWeightHandler(std::vector<std::string> items) {
    EnsureWeights();
    for (const std::string& value : m_pelox->GetPeloxValues(items[1])) {
        std::vector<std::string> parts;
        SplitString(value, parts, ":");
        if (parts.size() != 2) continue;
        const int index = str2int(parts[0]);
        if ((index == -1 || (index >= 0 && index < kMixSlots)) && !StartsWithNumber(parts[1])) {
            // A weight or volume that is no number would read as -1.
            elog_e(kTag, "SetAoMixWeight %d:%s: no number, refused", index, Masked(parts[1]).c_str());
            continue;
        }
        if (index >= 0 && index < kMixSlots) {
            const double w = str2num<double>(parts[1]);
            // A weight outside 0 to 1 is clamped, not refused: 1.7 becomes 1.0 and -0.5 becomes 0.
            const float weight = w < 0.0 ? 0.0f : w > 1.0 ? 1.0f : static_cast<float>(w);
            AudioMixer().g_vAudioMixWeight[static_cast<size_t>(index)] = weight;
            elog_raw("[%d] %f | ", index, static_cast<double>(weight));
        } else if (index == -1) {
            const int v = str2int(parts[1]);
            // Unlike a weight, a volume out of range is refused: 7 leaves m_volume as it was.
            if (v >= kVolumeMin && v <= kVolumeMax) {
                // Kept besides being passed to the output, since MixWeightLine and the report
                // thread read it from here.
                m_volume = v;
                elog_raw("[%d] %d | ", -1, v);
                Singleton<HimppMaster>::getInstance()->SetAudioVolume(v);
            } else {
                elog_e(kTag, "audio volume Invalid params.Volume:[-121, 6]");
            }
        }
    }
    elog_raw("\n");
    return true;
}

// The result has the form of a SetAoMixWeight command, volume first as index -1 and then one
// index:weight value per slot. The reply and the saved file both use it, so its format must stay
// readable for SetAoMixWeightHandler.
std::string CommandMap_Pelox::MixWeightLine() const {
    EnsureWeights();
    std::string line, values;
    m_pelox->AddItem(line, "SetAoMixWeight");
    m_pelox->AddValueToItem(values, "-1:" + Pelox::NumText(static_cast<int32_t>(m_volume.load())));
    for (size_t i = 0; i < AudioMixer().g_vAudioMixWeight.size() && i < static_cast<size_t>(kMixSlots); ++i)
        m_pelox->AddValueToItem(values, Pelox::NumText(static_cast<int32_t>(i)) + ":" +
                                            Pelox::NumText(static_cast<double>(AudioMixer().g_vAudioMixWeight[i])));
    m_pelox->AddItem(line, values);
    m_pelox->CreatePeloxStr(line);
    return line;
}

bool CommandMap_Pelox::GetAoMixWeightHandler(std::vector<std::string> items) {
    ACK(MixWeightLine(), items, 1);
    return true;
}

bool CommandMap_Pelox::SaveAoMixWeightHandler(std::vector<std::string> /*items*/) {
    // A failed write is only logged; the handler returns true in both cases.
    if (!WriteSthFileSafe(m_mixWeightPath, MixWeightLine())) elog_e(kTag, "Write Error!(%s)", m_mixWeightPath.c_str());
    return true;
}

// Returns after the thread has left, so its m_report fields may then be rewritten. Without a
// thread there is no join, and a second call does no harm. The period is zeroed so that a later
// request with the old target and period is not taken for one already in force.
void CommandMap_Pelox::StopReportThread() {
    m_reportPeriod = 0;
    m_reportRun = false;
    if (m_reportThread != 0) pthread_join(m_reportThread, nullptr);
    m_reportThread = 0;
}

// "0" stops the reports. Another number is the period in milliseconds, and an optional third item
// of two values names the address and port to report to; without it they go to the control client.
bool CommandMap_Pelox::GetAoDataHandler(std::vector<std::string> items) {
    if (items[1] == "0") {
        StopReportThread();
        return true;
    }
    const int period = str2int(items[1]);
    std::string ip = ControlPeer().gClientIP;
    int port = ControlPeer().gClientPort;
    if (items.size() == 3 && m_pelox->isArray(items[2])) {
        std::vector<std::string> v = m_pelox->GetPeloxValues(items[2]);
        if (v.size() == 2) {
            // Cut to what m_reportIp can hold, so that the comparison with the stored address
            // below sees the same text.
            ip = v[0].substr(0, sizeof m_reportIp - 1);
            port = str2int(v[1]);
        }
    }
    // Tested before the running thread is stopped, so a refused request leaves the present reports
    // going.
    if (!ReplyTargetAllowed(ip, port)) {
        elog_e(kTag, "GetAoData: reports to %s:%d refused: neither the sender nor on the node's networks",
               Masked(ip).c_str(), port);
        return false;
    }
    if (ip == m_reportIp && port == m_reportPort && period == m_reportPeriod) return true;
    // The old thread reads these fields without a lock, so it must be joined before they are
    // overwritten.
    StopReportThread();
    snprintf(m_reportIp, sizeof m_reportIp, "%s", ip.c_str());
    m_reportPort = port;
    m_reportPeriod = period;
    // Raised before the start, so that a stop right after it is never lost.
    m_reportRun = true;
    m_reportThread = CreateThread(AutoReplyAoData, 99, 1, false, this, "pelox-ao-rep");
    if (m_reportThread == 0) m_reportRun = false;
    return true;
}

// Paces itself by the device: it reads `step` records, then sends one level line. It ends when
// m_reportRun falls or a read fails.
void* CommandMap_Pelox::AutoReplyAoData(void* arg) {
    CommandMap_Pelox* self = static_cast<CommandMap_Pelox*>(arg);
    UDPSocket sock;
    sock.CreateUDPClient(self->m_reportIp, static_cast<unsigned>(self->m_reportPort), true, false);
    sock.SetRevBuf(32);
    sock.BindLocalAddr(Settings().gSysEthUser.c_str(), 0, true);
    sock.SetMulticastTTL(Settings().gMltTTL);

    // The configured rate is the starting value and stands if the call below writes none; the
    // call's result is not looked at.
    HI_U32 rate = static_cast<HI_U32>(Pipeline().gDispFrmRt);
    HI_MPI_VO_GetDevFrameRate(0, &rate);
    // Milliseconds per frame: 16.7 for a rate of 45 or more, otherwise 33.3.
    const double interval = rate >= 45 ? 50.0 / 3 : 100.0 / 3;
    // A period of 40 at 60 frames gives 40 / 16.7 + 1 = 3.4, so one report per 3 reads.
    const double steps = self->m_reportPeriod / interval + 1.0;
    // A negative double must not be cast to unsigned. With step 0 the loop below still reads once
    // per report.
    const unsigned step = steps < 0 ? 0 : static_cast<unsigned>(steps);
    elog_d(kTag, "%s@%d - reply_step: %d", self->m_reportIp, self->m_reportPort, static_cast<int>(step));

    int fd = board_open(kLevelIrqPath, O_RDONLY);
    if (fd < 0) {
        elog_e(kTag, "open %s error: %s.", kLevelIrqPath, strerror(errno));
        return nullptr;
    }
    bool running = true;
    while (running) {
        unsigned reads = 0;
        do {
            KoData ko;
            if (board_read(fd, &ko, sizeof ko) != static_cast<ssize_t>(sizeof ko)) {
                // A device that does not block would make this loop spin.
                elog_e(kTag, "read %s error: %s.", kLevelIrqPath, strerror(errno));
                running = false;
            }
            // Looked at after every read, so a stop waits for the current read at most and not for
            // a whole report period.
            if (!self->m_reportRun) running = false;
        } while (running && ++reads < step);
        if (!running) break;
        const int32_t sample = Audio().gAoData;
        // Volume -121 gives factor 0 and silences the level. At volume 0 a sample of -6400 gives
        // 121 * (12800 >> 7) = 121 * 100 = 12100, sent as {GetAoData;12100}.
        const int32_t level = (self->m_volume.load() + 121) * (std::abs(2 * sample) >> 7);
        const std::string text = "{GetAoData;" + std::to_string(level) + "}";
        sock.SendTo(text.data(), static_cast<long>(text.size()));
    }
    board_close(fd);
    elog_d(kTag, "Stop AutoReplyAoData!");
    return nullptr;
}
