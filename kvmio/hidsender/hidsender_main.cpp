// hidsender start-up and the device watch.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_dev.h"
#include "common.h"
#include "device_watch.h"
#include "hidsender.h"
#include "inputevent.h"
#include "hi_mpp.h"
#include "kvm_shared.h"

namespace hidsender {

namespace {

// Brings the process up and then keeps the input devices current. Start-up pulses the board's
// registers, loads users, configuration, layout and hot keys, opens the sockets and starts the
// command and link threads; the device watch then runs on the calling thread. Each second the
// watch compares the kernel's handler lines with the last ones. On a change it stops the input
// thread, closes the devices, classifies the listing anew, copies the result into the shared input
// object and starts a new thread.
void SleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

const char kDevices[] = "/proc/bus/input/devices";

// "event" and its number, from where the word begins.
std::string EventWord(const std::string& text, size_t from) {
    // From "H: Handlers=kbd event3 leds" this gives "event3". Only the first "event" is tried: if
    // no digit follows it, the result is empty.
    const size_t at = text.find("event", from);
    if (at == std::string::npos)
        return "";
    size_t end = at + 5;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end > at + 5 ? text.substr(at, end - at) : "";
}

void AddName(std::vector<std::string>& list, const std::string& name) {
    if (name.empty() || name.size() > 15) {
        printf("device %s left out\n", name.c_str());
        return;
    }
    // Names past the eighth are dropped without a message, which keeps the lists within the size
    // the header promises.
    if (list.size() < 8)
        list.push_back(name);
}

}  // namespace

std::string HandlerLines(const std::string& listing) {
    std::string out;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        const std::string line = listing.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a line feed gets one here, so the watch's text comparison doesn't
        // depend on how the listing ends.
        if (line.find("Handlers") != std::string::npos)
            out += line + "\n";
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out;
}

InputClass Classify(const std::string& listing, bool hotplug) {
    InputClass c;
    std::vector<std::string> table;  // events the touch panel table named
    struct Row {
        const char* name;
        int model, x, y;
    };
    // The row index also picks the switch case below, and rows[2] is used by number, so a new row
    // needs the loop bound and the cases adjusted with it. The size ranges of the last row differ
    // between start-up and hot-plug.
    const Row rows[] = {{"ILITEK ILITEK-TP", 0, 16384, 16384},
                        {"ILITEK Multi-Touch-V3000", 1, 16384, 9600},
                        {"ILITEK Multi-Touch-V5000", 1, 16384, 9600},
                        {"Melfas LGDisplay", 2, 4080, 4080},
                        {"Siliconworks", 3, hotplug ? 32446 : 32627, hotplug ? 32173 : 32475}};
    bool named = false;
    int row = -1;
    size_t at = std::string::npos;
    for (int i = 0; i < 5 && row < 0; ++i) {
        // The pattern has no closing quote, so it matches every device name that begins with the
        // row's text. Rows are tried in table order: a panel of row 0 wins even if one of row 3
        // stands earlier in the listing.
        at = listing.find(std::string("Name=\"") + rows[i].name);
        if (at != std::string::npos)
            row = i;
    }
    if (row < 0) {
        // Zero makes Apply clear the flag; a found panel other than row 0 leaves -1, and Apply
        // then keeps the old value.
        c.touch_named = 0;
        printf(hotplug ? "not get newTouch\n" : "not Touch\n");
    } else {
        c.panel = true;
        c.touch_model = rows[row].model;
        c.touch_x_range = rows[row].x;
        c.touch_y_range = rows[row].y;
        const std::string ev = EventWord(listing, at);
        const size_t ev_at = listing.find(ev, at);
        // Remembered even where the case below doesn't add it to the touch list, because the mouse
        // pass must skip this event.
        table.push_back(ev);
        switch (row) {
        case 0:
            c.touches.push_back(ev);
            c.touch_named = 1;
            c.no_long_press = listing.find("V06.00.00.00", ev_at) != std::string::npos;
            named = true;
            printf("get new touch event-->%s\n", ev.c_str());
            break;
        // No touch entry is made here. The list stays empty, so the last pass below can still pick
        // the event up from a handler line with "js" after "mouse".
        case 1:
            printf(hotplug ? "get new systerm old touch event-->%s\n" : "get new V3000 systerm old touch event-->%s\n",
                   ev.c_str());
            break;
        case 2: {
            c.touches.push_back(ev);
            printf("get new V5000 systerm old touch event-->%s\n", ev.c_str());
            // This panel may be listed twice. Searching from the first one's event word, past its
            // name, finds the second device instead of the same one again.
            const size_t again = listing.find(std::string("Name=\"") + rows[2].name, ev_at);
            if (again != std::string::npos) {
                const std::string ev2 = EventWord(listing, again);
                table.push_back(ev2);
                c.touches.push_back(ev2);
                printf("get new V5000 systerm old touch event-->%s\n", ev2.c_str());
            }
            break;
        }
        case 3:
            c.touches.push_back(ev);
            named = true;
            printf("get LG systerm old touch event-->%s\n", ev.c_str());
            break;
        default:
            c.touches.push_back(ev);
            named = true;
            printf("get Siw systerm  touch event-->%s\n", ev.c_str());
            break;
        }
    }
    const std::string handlers = HandlerLines(listing);
    std::vector<std::string> lines;
    SplitString(handlers, lines, "\n");
    for (const std::string& line : lines) {
        const size_t m = line.find("mouse");
        // "mouse0 event3" is a mouse, while "mouse1 event4 js0" is left for the touch pass. The
        // "js" counts only when it comes after "mouse".
        if (m == std::string::npos || line.find("js", m) != std::string::npos)
            continue;
        const std::string ev = EventWord(line, 0);
        bool touch = false;
        for (const std::string& t : table)
            touch = touch || (!ev.empty() && ev == t);
        if (touch) {
            printf("this is touch event\n");
            continue;
        }
        AddName(c.mice, ev);
        printf("get mouse event-->%s\n", ev.c_str());
    }
    for (const std::string& line : lines) {
        const size_t k = line.find("kbd");
        // A line with "mouse" after "kbd" is no keyboard here; the mouse pass has already looked
        // at it.
        if (k == std::string::npos || line.find("mouse", k) != std::string::npos)
            continue;
        const std::string ev = EventWord(line, 0);
        AddName(c.keyboards, ev);
        printf("get key event-->%s\n", ev.c_str());
    }
    // Fallback for when the panel table gave no touch event: handler lines with "js" after "mouse"
    // are then taken as touch devices.
    if (!named && c.touches.empty()) {
        for (const std::string& line : lines) {
            const size_t m = line.find("mouse");
            if (m == std::string::npos || line.find("js", m) == std::string::npos)
                continue;
            const std::string ev = EventWord(line, 0);
            AddName(c.touches, ev);
            printf("get touch event-->%s\n", ev.c_str());
        }
    }
    return c;
}

bool ReadDeviceListing(std::string* text) {
    text->clear();
    const int fd = board_open(kDevices, O_RDONLY);
    if (fd < 0)
        return false;
    char buf[4096];
    ssize_t r;
    // One read may return only part of the text, so reading goes on until nothing more comes. The
    // size is tested before each read, so the text can pass 65536 by up to one buffer less a byte.
    // A read error ends the loop too, and what had arrived counts as the listing.
    while (text->size() < 65536 && (r = board_read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<size_t>(r));
    board_close(fd);
    return true;
}

// Drives the lines to 0, waits and sets them to 1 again, blocking the caller meanwhile. BRD-39 is
// left untouched, and a board matching none of the ids takes the himm commands, about 0.8 s of
// waiting in all.
void BoardRegisterPulse(const char* id) {
    if (kvmio::BoardIs(id, "BRD-26")) {
        kvmio::Hi_SetReg(0x120F0170, 0);
        kvmio::Hi_SetBits(0x12220400, 0x08);
        kvmio::Hi_ClearBits(0x12220020, 0x08);
        sleep(1);
        kvmio::Hi_SetReg(0x120F0170, 1);
    } else if (kvmio::BoardIs(id, "BRD-39")) {
    } else if (kvmio::BoardIs(id, "BRD-19")) {
        kvmio::Hi_SetReg(0x120F00FC, 0);
        kvmio::Hi_SetReg(0x120F0104, 0);
        SleepMs(100);
        kvmio::Hi_SetReg(0x120F00FC, 1);
        kvmio::Hi_SetReg(0x120F0104, 1);
    } else {
        static const char* const kSteps[] = {"himm 0x120F02D8     0x0", "himm 0x120F02D8     0x1",
                                             "himm 0x120F02E0     0x0", "himm 0x120F02E0     0x1"};
        for (const char* cmd : kSteps) {
            if (system(cmd) != 0)
                printf("%s failed\n", cmd);
            SleepMs(200);
        }
    }
}

namespace {

// Body of the input thread. It opens the devices by the names in the input object, so Apply must
// have filled them before the thread starts.
void* inputCtrl(void*) {
    auto in = Input();
    in->openInputFd();
    printf("open event ok\n");
    in->check_input_event();
    if (in->listenInputFd() == 0)
        printf("hot input event\n");
    return nullptr;
}

// Copies a classification into the shared input object. The watch calls it only before the first
// start or after Cancel, so the input loop isn't reading the names while they change.
void Apply(const InputClass& c) {
    auto in = Input();
    auto fill = [](DeviceGroup& g, const std::vector<std::string>& names) {
        // Clearing the whole table first keeps names of a longer earlier list from staying behind
        // the new ones.
        memset(g.name, 0, sizeof g.name);
        g.count = static_cast<uint32_t>(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            kvmio::CopyText(g.name[i], sizeof g.name[i], names[i]);
    };
    fill(in->keyboards, c.keyboards);
    fill(in->mice, c.mice);
    fill(in->touch_panels, c.touches);
    // Without a table panel the model and ranges keep their earlier values.
    if (c.panel) {
        in->touch_model = c.touch_model;
        in->touch_x_range = c.touch_x_range;
        in->touch_y_range = c.touch_y_range;
    }
    if (c.touch_named >= 0)
        in->touch_named = static_cast<uint8_t>(c.touch_named);
    if (c.touch_named == 1)
        in->no_long_press = c.no_long_press ? 1 : 0;
}

// Owns the handle of the one input thread; zero means there is none to join.
class InputThread {
public:
    bool Start() {
        // Must come before the thread is created, or the stop request left by the last Cancel
        // would still stand for the new loop.
        Input()->ClearStop();
        thread_ = CreateThread(inputCtrl, 0, SCHED_FIFO, false, nullptr, "input-ctrl");
        if (!thread_) {
            printf("thread create error\n");
            return false;
        }
        return true;
    }

    // Ends the running loop (it stops at its next wait) and takes its thread.
    void Cancel() {
        // Lets the watch call Cancel without knowing whether a thread was started or has already
        // been taken.
        if (!thread_)
            return;
        // The request has to precede the join, which otherwise would wait for a loop nobody told
        // to end.
        Input()->RequestStop();
        if (pthread_join(thread_, nullptr) == 0)
            printf("input thread cancel\n");
        else
            printf("input thread cancel error\n");
        thread_ = 0;
    }

    bool Running() const { return thread_ != 0; }

private:
    pthread_t thread_ = 0;
};

void CloseAll() {
    Input()->closeInputFd(true, true, true);
}

}  // namespace

void TimeCheckKeyEvent() {
    auto in = Input();
    std::string prev;
    bool first = true;
    InputThread thread;
    memset(in->act_key_event, 0, sizeof in->act_key_event);
    for (;;) {
        std::string listing;
        if (!ReadDeviceListing(&listing)) {
            printf("Open %s failed!\n", kDevices);
            sleep(1);
            continue;
        }
        const std::string handlers = HandlerLines(listing);
        // All devices are gone. Emptying prev makes the next listing with handlers count as a
        // change, so it goes through the hot-plug path, where Cancel finds no thread and does
        // nothing.
        if (handlers.empty()) {
            prev.clear();
            if (!first && thread.Running()) {
                thread.Cancel();
                CloseAll();
            }
            sleep(1);
            continue;
        }
        if (first) {
            if (listing.empty()) {
                printf("no input device\n");
                sleep(1);
                continue;
            }
            Apply(Classify(listing, false));
            prev = handlers;
            thread.Start();
            sleep(1);
            first = false;
            continue;
        }
        // Unchanged handler lines alone don't suffice: if the input object is no longer listening,
        // the devices are set up again and a new thread is started.
        if (handlers == prev && in->listening) {
            sleep(1);
            continue;
        }
        printf("------------hot event \n %s----------\n", handlers.c_str());
        {
            // The lock covers only this reset and is released before Cancel below. The input
            // thread takes it for each event, so joining that thread with the lock held could
            // block both for ever.
            std::lock_guard<std::recursive_mutex> g(StateLock());
            memset(in->act_key_event, 0, sizeof in->act_key_event);
            // No keyboard is known until one delivers a key again.
            in->act_fd = -1;
        }
        Config()->SetConfig(SoftwareConfig::kActKeyEvent, "");
        Config()->SaveConfig();
        // The order matters: the loop ends before its descriptors are closed, and the new names
        // are in place before the next thread opens them.
        thread.Cancel();
        CloseAll();
        Apply(Classify(listing, true));
        prev = handlers;
        thread.Start();
        sleep(1);
    }
}

int Main() {
    // Line buffering brings each log line out at its line feed, even when the output goes to a
    // pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("===this hidsender version:%s===\n", kVersion);
    char board_id[64] = {};
    memset(Inputs().vi_info, 0, sizeof Inputs().vi_info);
    kvmio::readHdVersion(board_id, sizeof board_id);
    printf("version:%s\n", board_id);
    BoardRegisterPulse(board_id);

    if (access("./lib", F_OK) == 0 || access("/home/QT_LIB/lib", F_OK) == 0) {
        printf("this kvm use osd\n");
        Console().qtFlag = 1;
        // Only this hot key is set here; the shift and alt ones keep their start value 0. In the
        // other branch all three are armed.
        Console().ctrl_3_flag = 1;
    } else {
        printf("this kvm use dma\n");
        Console().qtFlag = 0;
        Console().shift_3_flag = Console().ctrl_3_flag = Console().alt_3_flag = 1;
    }

    if (access("./ip.txt", F_OK) == 0) {
        Inputs().user_n = 0;
        FILE* f = fopen("./ip.txt", "rb");
        if (!f) {
            printf("fopen ip.txt error\n");
        } else {
            struct stat st;
            // A file over 2048 bytes is refused as a whole, not cut, and the user list stays
            // empty.
            if (fstat(fileno(f), &st) != 0 || st.st_size > 2048) {
                printf("ip.txt error\n");
            } else {
                std::string text(static_cast<size_t>(st.st_size), '\0');
                // Shrinks the text to the bytes really read, so a short read leaves no zero bytes
                // for the parser.
                text.resize(fread(&text[0], 1, text.size(), f));
                ParseUsers(text);
            }
            fclose(f);
        }
    }

    if (system("ifconfig lo 127.0.0.1") != 0)
        printf("ifconfig lo failed\n");
    Console().localip = kvmio::GetLocalIp();
    kvmio::SetOwnAddress(Console().localip);
    printf("locak Ip=%s\n", Console().localip.c_str());

    auto cfg = Config();
    cfg->ReadConfig();
    cfg->PrintConfig();
    cfg->SaveConfig();
    Selection().inputPort = str2int(cfg->GetConfig(SoftwareConfig::kUdpServerPort));
    // For example, a configured 70000 or 0 is replaced by 80, so later code can rely on a port
    // from 1 to 65535.
    if (Selection().inputPort <= 0 || Selection().inputPort > 65535) {
        printf("kUdpServerPort %s is not a port, 80 is used\n", cfg->GetConfig(SoftwareConfig::kUdpServerPort).c_str());
        Selection().inputPort = 80;
    }

    Sockets().InputSocket.CreateUDPServer(kInputSocketPort, true, true, true);
    // This text is what NoInput recognises as no selection; the output starts as the console's own
    // address.
    kvmio::CopyText(Selection().curIp, sizeof Selection().curIp, "0.0.0.0");
    kvmio::CopyText(Selection().curName, sizeof Selection().curName, "0.0.0.0");
    kvmio::CopyText(Selection().curOutIp, sizeof Selection().curOutIp, Console().localip);

    const int out_num = str2int(cfg->GetConfig(SoftwareConfig::kOutNum));
    printf("out number-->%d\n", out_num);
    if (out_num != 0) {
        // Restores the saved layout. The number only switches this on; the loop itself runs to the
        // first empty entry, so entries behind a gap aren't loaded.
        for (int id = SoftwareConfig::kOutIpmap0; id < SoftwareConfig::kSoftWareConfigIDMax; ++id) {
            const std::string value = cfg->GetConfig(id);
            if (value.empty())
                break;
            printf("result-->%s\n", value.c_str());
            CreatOutIpMap(value.c_str());
            // With a restored entry, the next "details" list no longer counts as the first of a
            // layout.
            Console().startFlag = 0;
        }
    }
    getCurrentInfo(nullptr, Console().localip.c_str());

    std::string hotkeys = cfg->GetConfig(SoftwareConfig::kHotkeymap);
    // Passes a local, writable copy, so the stored configuration value isn't the buffer handed
    // over.
    createHotKey(&hotkeys[0], false);

    Sockets().KvmSetSocket.CreateUDPServer(kCommandPort, false, false, true);
    Sockets().KvmSetSocket.SetMulticastTTL(64);
    // Up to ten tries follow each other without a pause, ending at the first success; start-up
    // goes on either way.
    for (int i = 0; i < 10; ++i) {
        if (Sockets().KvmSetSocket.AddMemberShip(kControlGroup, "eth0")) {
            printf("add mlt:%s\n", kControlGroup);
            break;
        }
    }

    // Both threads start only now because the modes, own address, selection, layout and sockets
    // they use must be set first.
    pthread_t t = CreateThread(kvmSet, 0, 1, false, nullptr, "kvm-set");
    if (t)
        printf("thread tid-->%lu\n", static_cast<unsigned long>(t));
    else
        printf("thread create error\n");
    t = CreateThread(viThr, 0, 1, false, nullptr, "vi-thread");
    if (t)
        printf("vi width and heigth thread create success\n");
    else
        printf("vi width and heigth thread create error");

    // The watch loop has no exit, so this call keeps the process alive and doesn't return.
    TimeCheckKeyEvent();
    return 0;
}

}  // namespace hidsender
