// Shared by the parts of the console compositor (frame procedure, OSD page,
// marking canvas); display thread only.
#pragma once

#include <string>

#include "display_console.h"
#include "kvm.h"

class UDPSocket;

namespace kvmc {

// Roles of the frame pool while the console composes.
constexpr int kFrmOut = 0;    // output frame (shown by the video output)
constexpr int kFrmOsd = 1;    // OSD canvas (kvm_size)
constexpr int kFrmBack = 2;   // background picture
constexpr int kFrmBox = 3;    // box layer (DrawOSD)
constexpr int kFrmComp = 4;   // composition canvas
constexpr int kFrmSheet = 5;  // OSD picture sheet (glyphs, labels, buttons)

constexpr size_t kLoginTextMax = 99;   // characters shown in a login field
constexpr size_t kLoginFieldMax = 255;  // characters kept in a login field
constexpr size_t kSceneTitleMax = 63;   // characters of a scene title typed on the OSD

constexpr unsigned kAstServicePort = 51235; // extender service (EnterOSD, Connect)
constexpr unsigned kMarkPort = 12346;       // mark server of the encoder nodes

struct Box {
    int x, y, w, h;
};

// What a window shows in this frame.
struct Choice {
    enum Kind { kKeep, kNew, kWait } kind = kKeep;
    int slot = -1;  // ring slot of a new picture
};

struct FrameState {
    Choice choice[kDispWndMax];
    bool redrawn = false;  // DrawOSD ran in this frame
};

extern FrameState g_frame;

// The console's texts as copies, and their replacement.
inline std::string ConsoleText(const SharedText& t) { return t.get(); }
inline const std::string& ConsoleText(const std::string& s) { return s; }
inline void SetConsoleText(SharedText& t, const std::string& v) { t.set(v); }

HI_U32 Rgb(HI_U8 r, HI_U8 g, HI_U8 b);
HI_U32 Rgb(const COLOR_RGB_S& c);
VIDEO_FRAME_INFO_S& Pool(int slot);
void Fill(const VIDEO_FRAME_INFO_S& f, int x, int y, int w, int h, HI_U32 rgb);
void Copy(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int sx, int sy, int w, int h);
void Blend(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& s1, const VIDEO_FRAME_INFO_S& s2, int dx, int dy,
           int s1x, int s1y, int s2x, int s2y, int w, int h, int pct);
void Scale(const VIDEO_FRAME_INFO_S& dst, const VIDEO_FRAME_INFO_S& src, int dx, int dy, int dw, int dh, int sx, int sy,
           int sw, int sh);
Box Cut(const Box& a, const Box& b);
Box BoxOf(const hiRECT_S& r);
// The wait spinner over a box (nothing for an empty box).
void Spin(int slot, const Box& b);
int ConsoleW();
int ConsoleH();
bool MultiScreen();
bool HoldsPicture(int window, int slot);
// Gives back every window picture held and clears the counts (tests, restart).
void ResetRings();
// Gets and gives back every picture waiting on the first count preview decoders.
void DiscardPreviews(int count);

// Panel page, window move or resize in progress: the selected window (its
// multi-window block) follows the pointer; true when its rectangles changed.
bool FollowPointer();
// Its frame with "(x,y),wxh" in wall pixels, drawn into the composition canvas.
void DraggedWindowFrame();

// OSD page of ui_mode (after the OSD display step).
void ComposePage(UDPSocket* sock);
// Marking canvas of the console page.
void MarkCanvas(UDPSocket* sock);

}  // namespace kvmc
