// Fallbacks of the console-side and display services that the compositor and
// the OSD key thread call, for the tests of those two. Each is a weak
// definition: where the program's own service is linked in, it takes the
// place of the fallback. A fallback keeps to the outward contract the tests
// look at (the datagrams sent, the pixels touched), so the tests hold with
// either.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hi35xx_comm_fun.h"
#include "hi_lowlatency.h"
#include "kvm.h"
#include "kvm_service_fallbacks.h"
#include "udpsocket.h"

#define WEAK __attribute__((weak))

namespace fallback {
int draw_osd_calls = 0;
int start_kvm_calls = 0;
int end_kvm_calls = 0;
int lock_screen_calls = 0;
int hangup_calls = 0;
int read_scenes_calls = 0;
int previews_started = 0;
std::vector<std::string> connects;
std::vector<std::string> saved_scenes;
std::vector<int> audios;
std::vector<bool> switches;
}  // namespace fallback

// ---- display ----

WEAK int ShowSmallString(VIDEO_FRAME_INFO_S* pstFrame, VIDEO_FRAME_INFO_S*, const std::string& text, hiPOINT_S p,
                         int, int align) {
    const int w = static_cast<int>(text.size()) * 12;
    const int x = align == 1 ? p.s32X - w / 2 : align == 2 ? p.s32X - w : p.s32X;
    if (w > 0) HI35xx_SetYUV420FrameRGB(*pstFrame, RECT_S{x & ~1, p.s32Y & ~1, static_cast<HI_U32>(w), 24}, 0xFFFFFF);
    return 0;
}

WEAK int ShowWait(VIDEO_FRAME_INFO_S* pstFrame, hiRECT_S r, int) {
    HI35xx_SetYUV420FrameRGB(*pstFrame, r, 0);
    return 0;
}

// ---- console side ----

WEAK void DrawOSD() { ++fallback::draw_osd_calls; }

WEAK void DrawMouse(const hiVIDEO_FRAME_INFO_S& frame, unsigned x, unsigned y) {
    HI35xx_SetYUV420FrameRGB(frame, RECT_S{static_cast<HI_S32>(x & ~1u), static_cast<HI_S32>(y & ~1u), 32, 16},
                             0xFFFFFF);
}

// "QUITMODE3" or "QUITMODE3:%d" to every console position of the grid.
WEAK void QuitMode3(UDPSocket* sock) {
    char text[32];
    if (mouse_here == 0)
        std::snprintf(text, sizeof text, "QUITMODE3");
    else
        std::snprintf(text, sizeof text, "QUITMODE3:%d", push_num);
    for (int r = 0; r < KVM_GRID_ROWS; ++r)
        for (int c = 0; c < KVM_GRID_COLS; ++c) {
            const std::string ip = local_kvm.ip[r][c].get();
            if (ip.empty() || ip == "0.0.0.0") continue;
            sock->SendTo(ip.c_str(), KVM_PORT, text, static_cast<long>(std::strlen(text)));
        }
}

// Key names of the keyboard usages the tests type.
WEAK void KeyToStr(const unsigned char* frame, std::string& out, int caps) {
    const unsigned mod = frame[3];
    const unsigned u = frame[5];
    const bool shift = (mod & 0x22) != 0;
    out.clear();
    if (u == 0) {
        if (mod == 1) out = "CTRL";
        if (mod == 4) out = "ALT";
        return;
    }
    if (u >= 0x04 && u <= 0x1d) {
        const bool upper = (caps != 0) != shift;
        out = std::string(1, static_cast<char>((upper ? 'A' : 'a') + (u - 0x04)));
    } else if (u >= 0x1e && u <= 0x27) {
        out = std::string(1, u == 0x27 ? '0' : static_cast<char>('1' + (u - 0x1e)));
    } else if (u == 0x28) {
        out = "ENTER";
    } else if (u == 0x29) {
        out = "ESC";
    } else if (u == 0x2a) {
        out = "BACKSPACE";
    } else if (u == 0x2b) {
        out = "TAB";
    } else if (u >= 0x3a && u <= 0x45) {
        out = "F" + std::to_string(u - 0x3a + 1);
    } else if (u == 0x4a) {
        out = "HOME";
    } else if (u == 0x58) {
        out = "KPENTER";
    } else if (u >= 0x59 && u <= 0x61) {
        out = "KP" + std::to_string(u - 0x59 + 1);
    } else if (u == 0x62) {
        out = "KP0";
    }
    if (!out.empty() && (mod & 1) && out != "CTRL") out = "ctrl+" + out;
}

WEAK void StartKVMMode(UDPSocket*) {
    ++fallback::start_kvm_calls;
    kvm_osd_mode = 1;
}
WEAK void EndKVMMode(UDPSocket*) {
    ++fallback::end_kvm_calls;
    kvm_osd_mode = 0;
    ui_mode = -1;
}
WEAK void ConnectInToKVM(UDPSocket*, int code, int row, int col, bool hotkey) {
    fallback::connects.push_back(std::to_string(code) + "," + std::to_string(row) + "," + std::to_string(col) + "," +
                                 (hotkey ? "1" : "0"));
}
WEAK void LockScreen(UDPSocket*) { ++fallback::lock_screen_calls; }
WEAK void HangupAll(UDPSocket*) { ++fallback::hangup_calls; }
WEAK void ShareMouse(UDPSocket*, int, int, int) {}
WEAK void SetAudios(UDPSocket*, int source) { fallback::audios.push_back(source); }
WEAK void GetSceneNames(UDPSocket*, int) {}
WEAK void SaveSelfSences(UDPSocket*, const std::string& name) { fallback::saved_scenes.push_back(name); }
WEAK int ReadSelfScenes(UDPSocket*) {
    ++fallback::read_scenes_calls;
    return 1;
}
WEAK bool set_ui_true() {
    update_ui = 1;
    return true;
}
WEAK int astSwitch(bool to_extender) {
    fallback::switches.push_back(to_extender);
    return 1;
}
WEAK void* RecvJpegAndShow(void*) {
    __atomic_add_fetch(&fallback::previews_started, 1, __ATOMIC_SEQ_CST);
    return nullptr;
}
