// Selection of the driven input, the link query that learns each source's
// screen size and mouse mode, and the crossing to neighbouring inputs and
// outputs.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "hidsender.h"
#include "inputevent.h"
#include "kvm_shared.h"
#include "outside_log.h"

namespace hidsender {

// Takes the number after the first '-' as the port offset: a name ending in "-2" gives 2. A name
// without '-' leaves the old offset, so GetCurInip sets it to 0 first.
void get_in_port(const char* name) {
    const char* dash = strchr(name, '-');
    if (dash)
        Selection().port_add = atoi(dash + 1);
}

// Gives the last part of the address as the index into vi_info; 0 means no slot. Addresses that
// differ only in their first three parts share a slot, so a reader must compare the stored address
// as well, as GetCurInip does.
int GetViNum(const char* ip) {
    std::vector<std::string> parts;
    SplitString(ip ? ip : "", parts, ".");
    if (parts.size() != 4)
        return 0;
    const int n = str2int(parts[3]);
    return n >= 1 && n <= 254 ? n : 0;
}

int GetCurInip(uint32_t key, char* ip) {
    memset(Selection().curOutIp, 0, sizeof Selection().curOutIp);
    auto it = KvmLayout().currentInfo.inputs.find(key);
    if (it == KvmLayout().currentInfo.inputs.end()) {
        kvmio::CopyText(Selection().curOutIp, sizeof Selection().curOutIp, "127.0.0.1");
        Selection().rel_enable = 0;
        kvmio::Line("not find curIp");
        return 0;
    }
    GetIpFromName(KvmLayout().currentInfo.out_name, Selection().curOutIp);
    kvmio::CopyText(Selection().curName, sizeof Selection().curName, it->second.ip);
    Selection().port_add = 0;
    if (strchr(Selection().curName, '-'))
        get_in_port(Selection().curName);
    GetIpFromName(it->second.ip, ip);
    if (strcmp(ip, "0.0.0.0") != 0) {
        Selection().is_user_ip = 0;
        for (int i = 0; i < Inputs().user_n; ++i) {
            if (strcmp(ip, Inputs().user_ip[i]) == 0) {
                Selection().is_user_ip = 1;
                kvmio::Line("this is user ip :%s", EscapeOutside(ip).c_str());
                break;
            }
        }
        const int n = GetViNum(ip);
        // The size is taken only from a slot filled for this very address. Otherwise the size of
        // the input before stays in force until a link answer brings the new one, and Rescale then
        // uses it as the old size.
        if (n != 0 && strcmp(Inputs().vi_info[n].ip, ip) == 0) {
            Selection().XRIGHT = Inputs().vi_info[n].width;
            Selection().YDOWN = Inputs().vi_info[n].height;
            Selection().rel_enable = Inputs().vi_info[n].rel;
            kvmio::Line("--->get vi info (%d,%d),rel:%d<---", Selection().XRIGHT, Selection().YDOWN,
                        Selection().rel_enable);
        }
    } else {
        Selection().rel_enable = 0;
    }
    // User inputs get a fixed size, over anything stored: Announce and MouseTo do not ask them for
    // theirs, and TimegetChipVersion drops their answers.
    if (Selection().is_user_ip) {
        Selection().XRIGHT = 1920;
        Selection().YDOWN = 1080;
    }
    return 1;
}

namespace {

// One value of the link answer: up to 4 characters after the key, before
// '&'. long_value is set when a fifth character is not '&'.
bool AnswerValue(const char* answer, const char* key, int* value, bool* long_value) {
    // Without the key, neither value nor long_value is written, so the caller's starting values
    // hold. From "vi_w=1920&vi_h=1080" the key "vi_w=" gives 1920, and long_value stays false
    // because the fifth character is '&'; "vi_w=19200" gives 1920 with long_value true.
    const char* p = strstr(answer, key);
    if (!p)
        return false;
    p += strlen(key);
    // One byte more than the four characters copied, so atoi finds a terminator.
    char digits[5] = {};
    int n = 0;
    while (n < 4 && p[n] && p[n] != '&') {
        digits[n] = p[n];
        ++n;
    }
    *long_value = n == 4 && p[4] && p[4] != '&';
    *value = atoi(digits);
    return true;
}

// An accepted size becomes the divisor of the next Rescale, so zero must not get through.
bool PlausibleSize(int w, int h) {
    return w > 0 && h > 0 && w <= 8192 && h <= 8192;
}

// Keeps the pointer at the same relative place when the size changes: from 1280 to 1920 the factor
// is 1.5, and a pointer at 640 moves to 960. The factors need the old size, so XRIGHT and YDOWN
// are replaced last, and neither may be 0 on entry.
void Rescale(int width, int height) {
    const float xpre = static_cast<float>(width) / static_cast<float>(Selection().XRIGHT);
    const float ypre = static_cast<float>(height) / static_cast<float>(Selection().YDOWN);
    kvmio::Line("xpre=%f", xpre);
    kvmio::Line("ypre=%f", ypre);
    KvmLayout().currentInfo.mouse_x = static_cast<int>(static_cast<float>(KvmLayout().currentInfo.mouse_x) * xpre);
    KvmLayout().currentInfo.mouse_y = static_cast<int>(static_cast<float>(KvmLayout().currentInfo.mouse_y) * ypre);
    Selection().XRIGHT = width;
    Selection().YDOWN = height;
}

// The answer to "link" from the source at ip (link port 80 + port offset),
// when it came from it.
bool AskLink(UDPSocket& s, const char* ip, int offset, char* answer, size_t size, bool timed) {
    // Answers still waiting from an earlier query are thrown away first, or one of them would be
    // read as the answer to this one.
    s.readEmptySocket();
    SendText(s, ip, kLinkQueryPort + static_cast<unsigned>(offset), "link", 4);
    // The zeros serve twice: with at most size - 1 bytes received the answer is a terminated text,
    // and getChipVersion tells "nothing came" from "wrong sender" by the first byte.
    memset(answer, 0, size);
    const int n = s.RecvFrom(answer, static_cast<long>(size - 1));
    if (n <= 0)
        return false;
    const sockaddr_in from = s.GetClientSockaddr();
    const std::string sender = kvmio::AddressText(&from);
    // Addresses are compared as text and the port is not checked; timed only chooses the wording
    // of the log line.
    if (sender != ip) {
        if (timed)
            kvmio::Line("now input ip %s get error Ip %s", ip, sender.c_str());
        else
            kvmio::Line("now input ip %s port %d get error Ip %s port %d", ip, Selection().inputPort + offset,
                        sender.c_str(), ntohs(from.sin_port));
        return false;
    }
    return true;
}

}  // namespace

// Asks the input just selected for its size and mouse mode, and waits for the answer in the
// caller's thread. Announce and MouseTo call it after a change of input; the later refreshes come
// from TimegetChipVersion.
void getChipVersion() {
    char answer[65];
    const bool got =
        AskLink(Sockets().InputSocket, Selection().curIp, Selection().port_add, answer, sizeof answer, false);
    if (!got) {
        // A wrong sender ends the query without its closing line.
        if (answer[0] == 0)
            kvmio::Line("end get input info");
        return;
    }
    const sockaddr_in from = Sockets().InputSocket.GetClientSockaddr();
    kvmio::Line("get ip:%s port:%d input echo:%s", EscapeOutside(Selection().curIp).c_str(), ntohs(from.sin_port),
                EscapeOutside(answer).c_str());
    int width = 0, height = 0;
    bool long_w = false, long_h = false;
    if (AnswerValue(answer, "vi_w=", &width, &long_w)) {
        const bool has_h = AnswerValue(answer, "vi_h=", &height, &long_h);
        if (long_w || long_h) {
            Selection().XRIGHT = 1920;
            Selection().YDOWN = 1080;
        }
        if (has_h)
            kvmio::Line("get vi w=%d,h=%d and cur x:%d y:%d", width, height, KvmLayout().currentInfo.mouse_x,
                        KvmLayout().currentInfo.mouse_y);
        // Without "vi_h=" the height is still 0 here, so such an answer is refused and neither the
        // size nor the mouse mode is taken from it.
        if (!PlausibleSize(width, height)) {
            kvmio::Line("link answer with size %dx%d ignored", width, height);
        } else {
            // The pointer is scaled only on a real change; the slot is then filled so that
            // GetCurInip finds the size at once when this input is selected again.
            if (width != Selection().XRIGHT || height != Selection().YDOWN)
                Rescale(width, height);
            const int n = GetViNum(Selection().curIp);
            if (n != 0) {
                kvmio::CopyText(Inputs().vi_info[n].ip, sizeof Inputs().vi_info[n].ip, Selection().curIp);
                Inputs().vi_info[n].width = width;
                Inputs().vi_info[n].height = height;
                printf("save vi %s (%d,%d)", Selection().curIp, width, height);
            }
            if (const char* kvm = strstr(answer, "kvm=")) {
                kvm += 4;
                // Runs only on the change from absolute to relative, not on each answer that says
                // "rel". The pointer is shifted by 5 and reported while rel_enable is still 0; the
                // flag is set after that report.
                if (strncmp(kvm, "rel", 3) == 0 && Selection().rel_enable == 0) {
                    kvmio::Line("this input chip relation");
                    Selection().rel_enable = 0;
                    KvmLayout().currentInfo.mouse_x += 5;
                    KvmLayout().currentInfo.mouse_y += 5;
                    char frame[10] = {};
                    Input()->operationEvent(kPointerReport, Selection().curIp, nullptr, frame);
                    Selection().rel_enable = 1;
                } else if (strncmp(kvm, "abs", 3) == 0 && Selection().rel_enable == 1) {
                    kvmio::Line("this input chip abslation");
                    Selection().rel_enable = 0;
                }
                // An address without a slot lands in entry 0, which GetCurInip does not read.
                Inputs().vi_info[n].rel = Selection().rel_enable;
                printf("save %s vi rel :%d", Selection().curIp, Selection().rel_enable);
            }
        }
    }
    kvmio::Line("end get input info");
}

// The periodic query, called by viThr. It works on a copy of the address and port offset taken
// under the lock, and takes the lock again to apply the answer.
void TimegetChipVersion() {
    // The question and the wait for its answer go without the state lock:
    // the input thread forwards meanwhile (it waited for the round trip
    // every 5 s). The answer counts only for the input it was asked of.
    char ip[sizeof Selection().curIp];
    int offset;
    {
        std::lock_guard<std::recursive_mutex> g(StateLock());
        if (NoInput(Selection().curIp) || strncmp(Selection().curIp, "0.0.0.0", 7) == 0)
            return;
        kvmio::CopyText(ip, sizeof ip, Selection().curIp);
        offset = Selection().port_add;
    }
    char answer[65];
    if (!AskLink(Sockets().InputViSocket, ip, offset, answer, sizeof answer, true))
        return;
    std::lock_guard<std::recursive_mutex> g(StateLock());
    // The selection may have changed during the wait. The port offset is compared too, since two
    // inputs can share an address and differ only in the offset.
    if (strcmp(ip, Selection().curIp) != 0 || offset != Selection().port_add || Selection().is_user_ip)
        return;
    // The height starts from the current one, so an answer without "vi_h=" changes only the width;
    // getChipVersion refuses such an answer.
    int width = 0, height = Selection().YDOWN;
    bool long_w = false, long_h = false;
    if (!AnswerValue(answer, "vi_w=", &width, &long_w))
        return;
    AnswerValue(answer, "vi_h=", &height, &long_h);
    if (!PlausibleSize(width, height)) {
        kvmio::Line("link answer with size %dx%d ignored", width, height);
        return;
    }
    if (width != Selection().XRIGHT || height != Selection().YDOWN)
        Rescale(width, height);
    const int n = GetViNum(Selection().curIp);
    // The slot is written and logged only when something differs, so an unchanged source does not
    // add a line at each round.
    if (Inputs().vi_info[n].width != width || Inputs().vi_info[n].height != height) {
        kvmio::CopyText(Inputs().vi_info[n].ip, sizeof Inputs().vi_info[n].ip, Selection().curIp);
        Inputs().vi_info[n].width = width;
        Inputs().vi_info[n].height = height;
        kvmio::Line("get vi w=%d,h=%d and cur x:%d y:%d", width, height, KvmLayout().currentInfo.mouse_x,
                    KvmLayout().currentInfo.mouse_y);
    }
    if (const char* kvm = strstr(answer, "kvm=")) {
        kvm += 4;
        // Same order as in getChipVersion: shift, report with rel_enable still 0, then set the
        // flag.
        if (strncmp(kvm, "rel", 3) == 0 && Selection().rel_enable == 0) {
            KvmLayout().currentInfo.mouse_x += 5;
            KvmLayout().currentInfo.mouse_y += 5;
            char frame[10] = {};
            Input()->operationEvent(kPointerReport, Selection().curIp, nullptr, frame);
            Selection().rel_enable = 1;
        } else if (strncmp(kvm, "abs", 3) == 0) {
            Selection().rel_enable = 0;
        }
        if (Inputs().vi_info[n].rel != Selection().rel_enable) {
            Inputs().vi_info[n].rel = Selection().rel_enable;
            kvmio::CopyText(Inputs().vi_info[n].ip, sizeof Inputs().vi_info[n].ip, Selection().curIp);
            kvmio::Line("get %s vi rel :%d", Selection().curIp, Selection().rel_enable);
        }
    }
}

namespace {

// An output with no columns, or with more than 1023 of them, makes a divisor 0 in getCurrentInfo_;
// the result is then 0 instead of a crash.
uint32_t Div(uint32_t a, uint32_t b) {
    return b ? a / b : 0;
}

// With a divisor of 0 the whole value is the remainder, which agrees with Div giving 0.
uint32_t Mod(uint32_t a, uint32_t b) {
    return b ? a % b : a;
}

}  // namespace

// Makes the output at this key the current one. With fill it starts at the output's first input;
// without it the move counts as a crossing, and the input and pointer position are worked out from
// where the pointer left. The key holds the column in its upper 16 bits and the row in the lower
// ones: 0x00010002 is column 1, row 2. An unknown key returns false and changes nothing.
bool getCurrentInfo_(uint32_t key, bool fill) {
    kvmio::Line("current out location(%d,%d) out key %d", KvmLayout().currentInfo.out_x, KvmLayout().currentInfo.out_y,
                key);
    auto it = KvmLayout().outInfo_.outputs.find(key);
    if (it == KvmLayout().outInfo_.outputs.end()) {
        kvmio::Line("the mouse in the output boundary");
        return false;
    }
    const OutInfo& o = it->second;
    kvmio::Line("input 0,x:0x%x,y:0x%x,int x:%d, y:%d", key >> 16, key & 0xFFFF, o.in_cols, o.in_rows);
    if (fill) {
        CopyOutput(o, key);
        KvmLayout().currentInfo.single_screen = o.single_screen;
        KvmLayout().currentInfo.in_x = KvmLayout().currentInfo.in_y = 0;
        kvmio::Line("input 0,x:0x%x,y:0x%x,int x:%d, y:%d", key >> 16, key & 0xFFFF, o.in_cols, o.in_rows);
        return true;
    }
    // Names ending in 2 belong to the output being entered, the plain ones to the output being
    // left. l and t are the shares of one input when 1023 is split over the columns: two columns
    // give 511.
    const uint32_t c2 = o.in_cols, r2 = o.in_rows;
    const bool s2 = c2 == 1 && r2 == 1;
    const uint32_t l = s2 ? 1023 : Div(1023, c2);
    const bool s = KvmLayout().currentInfo.single_screen != 0;
    const uint32_t c = KvmLayout().currentInfo.in_cols, r = KvmLayout().currentInfo.in_rows;
    const uint32_t t = s ? 1023 : Div(1023, c);
    // The sums below are unsigned, so a pointer that has run past the left or top border counts as
    // 0; -3 would otherwise become a number above four thousand million.
    const uint32_t X = KvmLayout().currentInfo.mouse_x > 0 ? static_cast<uint32_t>(KvmLayout().currentInfo.mouse_x) : 0;
    const uint32_t Y = KvmLayout().currentInfo.mouse_y > 0 ? static_cast<uint32_t>(KvmLayout().currentInfo.mouse_y) : 0;
    const uint32_t nx = key >> 16, ny = key & 0xFFFF, cx = KvmLayout().currentInfo.out_x,
                   cy = KvmLayout().currentInfo.out_y;
    uint32_t col = 0, row = 0;
    int x = KvmLayout().currentInfo.mouse_x, y = KvmLayout().currentInfo.mouse_y;
    // A move counts as a crossing only within the same column or row, though not only to the next
    // output: MouseTo can jump further. A diagonal move, or one to the same output, goes to input
    // 0,0 and keeps the pointer.
    const bool up = nx == cx && ny < cy, down = nx == cx && ny > cy;
    const bool left = ny == cy && nx < cx, right = ny == cy && nx > cx;
    // Along the edge that is crossed: the input index and the pointer
    // coordinate on the new output (P the pointer along it, n the inputs
    // along it now, idx the current input, n2 the new output's).
    auto along = [&](uint32_t P, uint32_t n, uint32_t idx, uint32_t n2, uint32_t* new_idx, int* pos) {
        // Traced for a move up or down with P = 800. From two columns, idx 1, to a single screen:
        // 800 / 2 + 511 * 1 = 911 on input 0. From a single screen to two columns: 800 / 511 gives
        // input 1, and 2 * 289 = 578 is the position on it. Between two single screens, or two
        // split outputs, P stays as it is.
        if (s2) {
            *new_idx = 0;
            *pos = static_cast<int>(s ? P : Div(P, n) + t * idx);
        } else if (s) {
            *new_idx = Div(P, l);
            *pos = static_cast<int>(n2 * Mod(P, l));
        } else {
            *new_idx = idx;
            *pos = static_cast<int>(P);
        }
    };
    if (up || down) {
        // Moving up enters at the bottom, so the pointer goes to the lower border and the row is
        // the last one; moving down enters at the top of row 0. YDOWN is still that of the input
        // being left, as the new one is not selected yet.
        y = up ? Selection().YDOWN : 0;
        // The inner test keeps an output without rows from giving row 4294967295.
        row = s2 ? 0 : (up ? (r2 ? r2 - 1 : 0) : 0);
        along(X, c, KvmLayout().currentInfo.in_x, c2, &col, &x);
    } else if (left || right) {
        // The same for the sides: moving left enters at the right border of the last column,
        // moving right at the left border of column 0.
        x = left ? Selection().XRIGHT : 0;
        col = s2 ? 0 : (left ? (c2 ? c2 - 1 : 0) : 0);
        along(Y, r, KvmLayout().currentInfo.in_y, r2, &row, &y);
    } else {
        kvmio::Line("output 0,input 0");
    }
    kvmio::Line("start cp");
    // currentInfo is overwritten only from here on, because the steps above still read the old
    // output's grid and input position from it.
    CopyOutput(o, key);
    KvmLayout().currentInfo.single_screen = s2 ? 1 : 0;
    KvmLayout().currentInfo.in_x = col;
    KvmLayout().currentInfo.in_y = row;
    KvmLayout().currentInfo.mouse_x = x;
    KvmLayout().currentInfo.mouse_y = y;
    kvmio::Line("end cp");
    return true;
}

namespace {

// The values index the kInside and kOutput texts in Slide, so the order must stay the same in all
// three.
enum class Step { kLeft, kRight, kUp, kDown };

// After the selection moved: LED and size sync with a real hidbridge, and
// the "TO:" message to the console of the output.
void Announce() {
    // An empty place has nobody to ask, and user inputs work with their fixed size, so both skip
    // the sync; the message to the console goes out in every case.
    if (!NoInput(Selection().curIp) && !Selection().is_user_ip) {
        Input()->syncLed(true);
        getChipVersion();
    }
    char to[64];
    // The output's name, then the input's column and row: "TO:name,1,0" is the second input of the
    // first row.
    snprintf(to, sizeof to, "TO:%.*s,%d,%d", static_cast<int>(kNameSize - 1), KvmLayout().currentInfo.out_name,
             KvmLayout().currentInfo.in_x, KvmLayout().currentInfo.in_y);
    char console[kNameSize] = {};
    // With qtFlag set the console is reached on this board's loopback address; otherwise its
    // address comes from the output's name.
    if (Console().qtFlag)
        kvmio::CopyText(console, sizeof console, "127.0.0.1");
    else
        GetIpFromName(KvmLayout().currentInfo.out_name, console);
    SendText(Sockets().KvmSetSocket, console, kConsolePort, to, strlen(to));
}

bool SelectAt(uint32_t x, uint32_t y) {
    // Cleared first because GetCurInip leaves the address alone when nothing is there; a failed
    // selection thus ends with an empty address and not with the old one.
    memset(Selection().curIp, 0, sizeof Selection().curIp);
    return GetCurInip(GridKey(x, y), Selection().curIp) == 1;
}

// Moves one input in the given direction. Inside the output only the input position changes; at
// its border the neighbouring output is entered through getCurrentInfo_; at the border of the
// whole wall the pointer is held there and the selection stays. In the first two cases the new
// input is then selected, announced and given its pointer position.
void Slide(Step step) {
    currentCtl& c = KvmLayout().currentInfo;
    const bool horizontal = step == Step::kLeft || step == Step::kRight;
    bool inside;
    // Adding 1 on the left instead of subtracting 1 on the right keeps the test right for a grid
    // of 0 columns or rows, where the subtraction would wrap.
    if (step == Step::kLeft ? c.in_x > 0
        : step == Step::kRight ? c.in_x + 1 < c.in_cols
        : step == Step::kUp ? c.in_y > 0
                            : c.in_y + 1 < c.in_rows) {
        static const char* const kInside[] = {"------left input\n------", "------right input------",
                                              "------up input\n------", "------down input\n------"};
        kvmio::Line("%s", kInside[static_cast<int>(step)]);
        // Must come before SelectAt, which overwrites curIp: the release has to reach the input
        // being left.
        Input()->releaseInput(Selection().curIp);
        if (horizontal)
            c.in_x += step == Step::kLeft ? -1 : 1;
        else
            c.in_y += step == Step::kUp ? -1 : 1;
        inside = true;
    } else {
        // At the edge of the output: the neighbouring output, or the edge of the wall.
        const bool edge = step == Step::kLeft    ? c.out_x == 0
                          : step == Step::kRight ? c.out_x + 1 >= KvmLayout().outInfo_.out_cols
                          : step == Step::kUp    ? c.out_y == 0
                                                 : c.out_y + 1 >= KvmLayout().outInfo_.out_rows;
        // With three output columns, out_x 2 is the edge, as 2 + 1 >= 3. This returns before
        // anything is released, since the input does not change.
        if (edge) {
            switch (step) {
            case Step::kLeft:
                kvmio::Line("in outmap left MAX");
                c.mouse_x = 0;
                break;
            case Step::kRight:
                kvmio::Line("mouse in max right location");
                c.mouse_x = Selection().XRIGHT;
                break;
            case Step::kUp:
                kvmio::Line("in outmap UP MAX");
                c.mouse_y = 0;
                break;
            case Step::kDown:
                kvmio::Line("in outmap DOWN MAX-->%d-->outMax-->%d", c.out_y, KvmLayout().outInfo_.out_rows);
                c.mouse_y = Selection().YDOWN;
                break;
            }
            return;
        }
        static const char* const kOutput[] = {"------left output\n------", "------right output------",
                                              "------up output\n------", "------down output\n------"};
        kvmio::Line("%s", kOutput[static_cast<int>(step)]);
        Input()->releaseInput(Selection().curIp);
        // The edge test above has ruled out column or row 0 for left and up, so the subtraction
        // cannot wrap into another key.
        const uint32_t key = step == Step::kLeft    ? GridKey(c.out_x - 1, c.out_y)
                             : step == Step::kRight ? GridKey(c.out_x + 1, c.out_y)
                             : step == Step::kUp    ? GridKey(c.out_x, c.out_y - 1)
                                                    : GridKey(c.out_x, c.out_y + 1);
        // Sets in_x and in_y for the new output, and SelectAt below reads them. It also carries
        // over the coordinate along the edge, which the end of this method leaves alone.
        getCurrentInfo_(key, false);
        if (step == Step::kRight)
            kvmio::Line("start inkey:%d", GridKey(c.in_x, c.in_y));
        inside = false;
    }
    // Where the pointer ends on the new input (and when no input is there).
    const int end_x = step == Step::kLeft ? Selection().XRIGHT : 0;
    // Like end_x, taken before SelectAt and the link answer, both of which can change XRIGHT and
    // YDOWN.
    const int end_y = step == Step::kUp ? Selection().YDOWN : 0;
    // The new position holds no input: the pointer is still placed at the side it entered by, but
    // nothing is announced or asked.
    if (!SelectAt(c.in_x, c.in_y)) {
        kvmio::Line("%s", step == Step::kRight && !inside ? "not get new inIp" : "error can not get input ip");
        if (horizontal)
            c.mouse_x = step == Step::kLeft ? Selection().XRIGHT : 0;
        else
            c.mouse_y = step == Step::kUp ? Selection().YDOWN : 0;
        return;
    }
    Announce();
    if (step == Step::kRight && inside)
        kvmio::Line("get(0x%x,0x%x) output location:%d,%d-->%s   input locationt:%d,%d--->%s", c.mouse_x, c.mouse_y,
                    c.out_x, c.out_y, EscapeOutside(c.out_name).c_str(), c.in_x, c.in_y,
                    EscapeOutside(Selection().curIp).c_str());
    else if (step == Step::kDown && inside)
        kvmio::Line("get new (%d,%d)%s in %d,%d->Ip:%s", c.out_x, c.out_y, EscapeOutside(c.out_name).c_str(), c.in_x,
                    c.in_y, EscapeOutside(Selection().curIp).c_str());
    else
        kvmio::Line("get new in %d,%d->Ip:%s", c.in_x, c.in_y, EscapeOutside(Selection().curIp).c_str());
    // Set after Announce, because the link query in there may rescale or shift the pointer. Only
    // the coordinate across the edge is set; the one along it keeps any rescaling.
    if (horizontal)
        c.mouse_x = end_x;
    else
        c.mouse_y = end_y;
}

}  // namespace

void slideScreenLeft() {
    Slide(Step::kLeft);
}

void slideScreenRight() {
    Slide(Step::kRight);
}

void slideScreenUp() {
    Slide(Step::kUp);
}

void slideScreenDown() {
    Slide(Step::kDown);
}

// Jumps to the output at column x, row y. It returns 0 only for a place outside the grid; a place
// without an input is logged and still gives 1. Unlike Slide it sends no "TO:" message.
int MouseTo(int x, int y) {
    Input()->releaseInput(Selection().curIp);
    // The signs are tested before the casts, since a negative number would turn into a huge
    // unsigned one. With three columns, x = 2 passes (3 <= 3) and x = 3 does not.
    if (x >= 0 && y >= 0 && static_cast<uint32_t>(x) + 1 <= KvmLayout().outInfo_.out_cols &&
        static_cast<uint32_t>(y) + 1 <= KvmLayout().outInfo_.out_rows) {
        getCurrentInfo_(GridKey(static_cast<uint32_t>(x), static_cast<uint32_t>(y)), false);
        if (!SelectAt(KvmLayout().currentInfo.in_x, KvmLayout().currentInfo.in_y))
            kvmio::Line("error can not get input ip");
        else if (!NoInput(Selection().curIp) && !Selection().is_user_ip) {
            Input()->syncLed(true);
            getChipVersion();
        }
        // Set last, so the position worked out by getCurrentInfo_ and any rescaling from the link
        // answer are replaced by this fixed point.
        KvmLayout().currentInfo.mouse_x = 100;
        KvmLayout().currentInfo.mouse_y = 100;
        return 1;
    }
    kvmio::Line("mouset to location error->(%d,%d)", x, y);
    return 0;
}

}  // namespace hidsender
