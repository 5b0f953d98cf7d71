// One window of the output and the window tables: the hand-off between the
// command maps and the display. Each command component (JSON and Pelox)
// keeps a window table; the display never reads those, nor the command maps
// themselves: whoever changed a table raises its "windows changed" here,
// copies the table whole into the hand-off's table (l_wndinfomap, kept
// under its lock l_mutlock in wnd_info.cpp) and sets is_newcmd, and the
// display thread takes the flags and a private copy of the table under the
// same lock when it refreshes its layering.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "mpp.h"

struct WND_INFO_S {
    int32_t s32Format = 0;  // 0 in every table; a visible piece's copy format in the layering
    int32_t s32Layer = 0;   // the window's layer number as the command gave it
    int32_t s32VdChn = 0;   // decoder channel of the source shown (0 to 15)
    std::string strName;    // label of the source ("predec" in it: decoded, not shown)
    std::string strUrl;     // source URL (Pelox window command)
    hiRECT_S stCrop{};      // part of the picture, in a 1920 x 1080 reference frame
    hiRECT_S stDest{};      // where the window lies on the output, in output pixels
};

// Output channel -> window, in ascending output channel (a higher key lies above).
typedef std::map<uint32_t, WND_INFO_S> WND_INFO_MAP;

// Set to 1 by every writer of the hand-off's table after its copy; the
// display thread clears it when it takes the copy.
extern std::atomic<int> is_newcmd;

// Replaces the hand-off's table (l_wndinfomap) by a copy of the table,
// under l_mutlock.
void CopyWindowTable(const WND_INFO_MAP& table);
// A copy of the hand-off's table taken under l_mutlock.
WND_INFO_MAP TakeWindowTable();

// ---- Flags of the hand-off ----
// The writers of the window table, one "windows changed" each.
enum WndWriter { kWndJson = 0, kWndPelox = 1, kWndWriters = 2 };

// A flag of the hand-off as a command map holds it: the map's member reads
// and sets the flag the display takes here. Made with the start value the
// map's own flag had (a new command map starts with it).
class HandOffFlag {
public:
    HandOffFlag(std::atomic<bool>& flag, bool start) : flag_(&flag) { flag_->store(start); }
    HandOffFlag(const HandOffFlag&) = delete;
    HandOffFlag& operator=(const HandOffFlag&) = delete;
    HandOffFlag& operator=(bool raised) {
        flag_->store(raised);
        return *this;
    }
    operator bool() const { return flag_->load(); }

private:
    std::atomic<bool>* flag_;
};

// "Windows changed" of one writer: raised whenever its table changed (up at
// start), lowered by the display when it takes the hand-off's table.
std::atomic<bool>& WindowsChanged(WndWriter writer);
// "Subtitle start": raised when the subtitle settings are to be loaded anew
// (the subtitle command, the display's set-up), lowered by the display when
// it loads them.
std::atomic<bool>& SubtitleStart();
// The display's take: false unless some writer raised "windows changed" and
// is_newcmd is set; then both are lowered.
bool TakeWindowsChanged();
