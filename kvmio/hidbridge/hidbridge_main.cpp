// hidbridge start-up, board set-up, the USB power pin and the exit.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cmd_ch9329.h"
#include "common.h"
#include "hidbridge.h"
#include "hi_mpp.h"
#include "kvm_shared.h"
#include "link_rights.h"

namespace hidbridge {

std::shared_ptr<SoftwareConfig> Config() {
    return Singleton<SoftwareConfig>::getInstance();
}

std::shared_ptr<MySerial> Serial() {
    return Singleton<MySerial>::getInstance();
}

// The mutex is allocated at the first call and never freed, because ExitOnSignal calls exit()
// while other threads may still run. A plain static object would be destroyed then, under a thread
// that could still want to lock it.
std::recursive_mutex& ChipLock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

void SleepMs(int ms) {
    usleep(static_cast<useconds_t>(ms) * 1000);
}

// The stream skips leading spaces and stops at the first character that cannot belong to the
// number, so "8N1" gives 8. Empty text and text without a leading number give 0, and a number too
// big for an int gives the nearest int limit.
int str2int(const std::string& text) {
    std::istringstream is(text);
    int value = 0;
    is >> value;
    return value;
}

// Picks the registers by board family, and both families that have them fill all four variables.
// Another family returns true before a register is touched, so the result does not tell whether a
// pin was switched.
bool set_usb_power(bool power_en, HDINFO hd) {
    uint32_t mux, dir, data, bit;
    if (hd == KHD_7000) {
        mux = 0x120F0170;
        dir = 0x12220400;
        data = 0x12220020;
        bit = 0x08;
    } else if (hd == KHD_700) {
        mux = 0x120F02D8;
        dir = 0x12230400;
        data = 0x12230008;
        bit = 0x02;
    } else {
        return true;
    }
    // Switching on writes the mux register alone. Switching off writes 0 there first, then sets
    // the bit in the direction register and clears the same bit in the data register.
    if (power_en) {
        kvmio::Hi_SetReg(mux, 1);
    } else {
        kvmio::Hi_SetReg(mux, 0);
        kvmio::Hi_SetBits(dir, bit);
        kvmio::Hi_ClearBits(data, bit);
    }
    return true;
}

// The position in kNames doubles as the ComPort value: "COM2" matches at i = 2 and opens port 2.
// The line options are read from the settings at each call, so a changed setting must be stored
// before this runs.
bool openPort() {
    auto cfg = Config();
    auto serial = Serial();
    const std::string com = cfg->GetConfig(SoftwareConfig::kComPort);
    static const char* const kNames[] = {"COM0", "COM1", "COM2", "COM3"};
    for (int i = 0; i < 4; ++i) {
        if (com == kNames[i]) {
            serial->open_port(static_cast<MySerial::ComPort>(i));
            if (i == 2)
                printf("uart2 open\n");
            if (i == 3)
                printf("uart3 open\n");
            break;
        }
    }
    // Only the first character of the parity setting counts, and an empty setting is passed on as
    // '\0'. The other options go through str2int, so a setting that is not a number arrives as 0.
    const std::string parity = cfg->GetConfig(SoftwareConfig::kParity);
    serial->set_opt(str2int(cfg->GetConfig(SoftwareConfig::kBaudRate)),
                    str2int(cfg->GetConfig(SoftwareConfig::kDataBits)),
                    str2int(cfg->GetConfig(SoftwareConfig::kStopBits)), parity.empty() ? '\0' : parity[0],
                    str2int(cfg->GetConfig(SoftwareConfig::kVTime)), str2int(cfg->GetConfig(SoftwareConfig::kVMin)));
    printf("[%s]-%d: ", __func__, __LINE__);
    printf("serial buad rate using %s\n", cfg->GetConfig(SoftwareConfig::kBaudRate).c_str());
    return true;
}

namespace {

// Main takes a board named here as carrying a CH9329 and a board not named here as carrying a
// CH9350. The boards for which BoardSetUp stores a serial port are all listed, so the CH9350
// branch, which stores COM3, does not replace their port.
const char* const kCh9329Boards[] = {"BRD-12", "BRD-26", "BRD-14", "BRD-03", "BRD-13", "BRD-08", "BRD-18",
                                     "BRD-27", "BRD-04", "BRD-32", "BRD-22", "BRD-43", "BRD-37", "BRD-39"};

bool OnList(const char* board) {
    for (const char* b : kCh9329Boards) {
        if (kvmio::BoardIs(board, b))
            return true;
    }
    return false;
}

void StoreComPort(const char* port) {
    auto cfg = Config();
    cfg->SetConfig(SoftwareConfig::kComPort, port);
    cfg->SaveConfig();
}

// Must run before Main chooses the chip, since it leaves the serial port in the settings and the
// family in Board().hd_info.
void BoardSetUp(const char* board) {
    using kvmio::Hi_SetBits;
    using kvmio::Hi_SetReg;
    // This is a separate test, not part of the chain below: BRD-37 gets these three writes and
    // then the common ones of its group as well.
    if (kvmio::BoardIs(board, "BRD-37")) {
        Hi_SetReg(0x120F006C, 0);
        Hi_SetBits(0x12180400, 0x80);
        Hi_SetBits(0x12180200, 0x80);
    }
    if (kvmio::BoardIs(board, "BRD-37") || kvmio::BoardIs(board, "BRD-26") || kvmio::BoardIs(board, "BRD-03") ||
        kvmio::BoardIs(board, "BRD-27")) {
        Hi_SetReg(0x120F0100, 1);
        Hi_SetReg(0x120F0104, 1);
        StoreComPort("COM2");
        Board().hd_info = KHD_7000;
        set_usb_power(false, KHD_7000);
    } else if (kvmio::BoardIs(board, "BRD-04")) {
        Hi_SetReg(0x120F00F8, 1);
        Hi_SetReg(0x120F00FC, 1);
        Hi_SetBits(0x121D0400, 0x20);
        Hi_SetBits(0x121D0080, 0x20);
        StoreComPort("COM1");
        Board().hd_info = KHD_7000;
    } else if (kvmio::BoardIs(board, "BRD-32")) {
        Hi_SetReg(0x120F0100, 1);
        Hi_SetReg(0x120F0104, 1);
        Hi_SetReg(0x120F00F8, 1);
        Hi_SetReg(0x120F00FC, 1);
        StoreComPort("COM1");
        Board().hd_info = KHD_7000;
    } else if (kvmio::BoardIs(board, "BRD-22")) {
        StoreComPort("COM1");
        Board().hd_info = KHD_31DV200;
    } else {
        // A board without a branch of its own, such as BRD-12, counts as KHD_700 and keeps the
        // serial port already in the settings.
        Board().hd_info = KHD_700;
        set_usb_power(false, KHD_700);
    }
}

void CloseFlagged(UDPSocket* s, const SharedValue<bool>& flag) {
    if (flag && s)
        s->CloseUDPSocket();
}

// The exit sequence, run by a thread of its own when SIGHUP, SIGINT or
// SIGTERM arrives (not inside a signal handler).
void* ExitOnSignal(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    int sig = 0;
    // sigwait returns a nonzero value on an error, and then the wait starts again. It can receive
    // these signals because Main blocked them before it made a thread; otherwise their default
    // action would end the process.
    while (sigwait(set, &sig) != 0) {
    }
    printf("program exit--->0x%x\n", sig);
    VideoInput().pthread_vi_get = false;
    // The pause gives the monitor time to see its cleared run switch before the serial port and
    // the sockets are closed.
    sleep(2);
    Serial()->close_port();
    CloseFlagged(Sockets().applySocket, Sockets().enApplySocket);
    CloseFlagged(Sockets().htBeatSocket, Sockets().enHtBeatSocket);
    CloseFlagged(Sockets().udpsocket, Sockets().enUdpSocket);
    CloseFlagged(Sockets().osdSocket, Sockets().enOsdSocket);
    exit(-1);
}

// A crash cannot run the exit sequence safely: it says so and ends.
void OnCrash(int) {
    // Only write and _exit are used because both may be called inside a signal handler, while
    // printf and exit may not. The text is fixed because this handler is installed for SIGSEGV
    // alone, whose number 11 is 0xb.
    static const char text[] = "program exit--->0xb\n";
    ssize_t r = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)r;
    _exit(255);
}

// A thread that cannot be made is reported and start-up goes on without it.
void Threads(const char* fail, void* (*fn)(void*), void* arg, const char* name) {
    if (!CreateThread(fn, 0, SCHED_FIFO, true, arg, name)) {
        printf("[%s]-%d: ", "main", __LINE__);
        printf("%s", fail);
    }
}

}  // namespace

int Main() {
    // Line buffering brings out each finished line at once, even when the output goes to a pipe or
    // a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Static because the exit thread keeps using the set through the pointer it is given.
    static sigset_t exit_signals;
    sigemptyset(&exit_signals);
    sigaddset(&exit_signals, SIGHUP);
    sigaddset(&exit_signals, SIGINT);
    sigaddset(&exit_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);  // every thread inherits the mask
    signal(SIGSEGV, OnCrash);
    CreateThread(ExitOnSignal, 0, 0, true, &exit_signals, "stop-signals");

    char board[128] = {};
    auto cfg = Config();
    Serial();
    cfg->ReadConfig();
    cfg->PrintConfig();
    cfg->SaveConfig();
    Board().localip = kvmio::GetLocalIp();
    // Needs the settings read above, from which it fills the link table. It also sets
    // Modes().rel_enable, which the CH9350 branch below tests.
    iniCurrentInfo();
    kvmio::CopyText(Board().curLocalIp, sizeof Board().curLocalIp, Board().localip);
    kvmio::SetOwnAddress(Board().localip);
    kvmio::readHdVersion(board, sizeof board);
    // On this board the process stays here without the servers and the command loop. The exit
    // thread already runs, so a stop signal still ends it.
    if (kvmio::BoardIs(board, "BRD-28")) {
        for (;;)
            sleep(10000);
    }
    Modes().per = str2int(cfg->GetConfig(SoftwareConfig::kPerEnable)) != 0;
    BoardSetUp(board);

    if (OnList(board)) {
        Board().version = true;
        cfg->SetConfig(SoftwareConfig::kChipVersion, "CH9329");
        setCh9329();
        printf("thi is  ch9329 chip\n");
        cfg->SetConfig(SoftwareConfig::kChipVersion, "CH9329");
        cfg->SaveConfig();
    } else {
        Board().version = false;
        printf("this is ch9350 chip\n");
        cfg->SetConfig(SoftwareConfig::kChipVersion, "CH9350");
        // Speed and port are forced to fixed values for this chip, whatever the settings held, and
        // must be stored before openPort reads them.
        cfg->SetConfig(SoftwareConfig::kBaudRate, "115200");
        cfg->SetConfig(SoftwareConfig::kComPort, "COM3");
        cfg->SaveConfig();
        openPort();
        if (Modes().rel_enable)
            setCH9350Rel();
    }

    // The server thread gets the address of this variable, so it has to outlive this block and is
    // filled before the thread starts.
    static int port = 80;
    port = str2int(cfg->GetConfig(SoftwareConfig::kUdpServerPort));
    Threads("pthread_create() failed: net udpServerProc", udpServerProc, &port, "udp-srv");
    if (!kvmio::BoardIs(board, "BRD-04"))
        Threads("pthread_create() failed: timeCheckVi", timeCheckVi, nullptr, "vi-time-check");

    // These sockets are ready before the heartbeat and the command loop start. Each pointer is
    // stored before its flag, so the exit thread never finds a set flag with the pointer still
    // null.
    Sockets().multiSocket = new UDPSocket;
    Sockets().multiSocket->CreateUDPServer(kMultiPort, 0, false, true);
    Sockets().enMultiSocket = true;
    Sockets().applySocket = new UDPSocket;
    Sockets().applySocket->CreateUDPServer(kApplyPort, 10, true, true);
    Sockets().enApplySocket = true;
    Sockets().osdSocket = new UDPSocket;
    Sockets().osdSocket->CreateUDPServer(kCommandPort, 0, false, true);
    Sockets().enOsdSocket = true;
    // Tries to join the group up to ten times without a pause and stops at the first success.
    // After ten failures start-up continues.
    for (int i = 0; i < 10; ++i) {
        if (Sockets().osdSocket->AddMemberShip(kControlGroup, "eth0", true)) {
            printf("add mut:%s\n", kControlGroup);
            break;
        }
    }
    if (Modes().per)
        Threads("pthread create failed: checkconnect\n", checkConnect, nullptr, "check-connect");
    cfg.reset();  // the settings live on in their holder until the process exits
    CommandLoop();
    return 0;
}

}  // namespace hidbridge
