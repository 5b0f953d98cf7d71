// pacer: start-up, options and the branch into the master or slave loop.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "MyTimer.h"
#include "common.h"
#include "gpio_using.h"
#include "pacer.h"
#include "spi.h"
#include "udpsocket.h"

namespace {

// Async-signal-safe output: the handler may run while the interrupted code
// holds the stdio lock.
void SafeWrite(const char* text) {
    size_t len = strlen(text);
    while (len > 0) {
        const ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

#define PACER_STR2(x) #x
#define PACER_STR(x) PACER_STR2(x)

// Ends the program from a signal with async-signal-safe calls only: the
// SPI device is released by the exit itself (the kernel closes every
// descriptor), and no exit handlers or destructors run while another
// thread may be inside them.
void HandleSig(int) {
    if (dac.isSPI)
        SafeWrite("spi_destroy\n");
    SafeWrite("[HandleSig]-" PACER_STR(__LINE__) ": exit pacer\n");
    _exit(1);
}

void Leave() {
    if (dac.isSPI) {
        spi_destroy();
        PACER_LOG_AS("main", "spi_destroy");
    }
    PACER_LOG_AS("main", "normal exit pacer");
}

// A master in automatic election mode waits until it knows whether another
// master is already sending.
void StartupWait() {
    if (UptimeSeconds() > 30) {
        MyTimer timer;
        timer.Start();
        for (;;) {
            timer.Stop();
            if (timer.stCostTime.sec > 1 || !l_isOnlyMaster)
                break;
            usleep(10000);
        }
        return;
    }
    while (l_isOnlyMaster) {
        if (UptimeSeconds() > 30)
            break;
        sleep(1);
    }
}

void HandOver() {
    PACER_LOG_AS("main", "The master node already exists!");
    UDPSocket sock;
    sock.CreateUDPClient(nullptr, 0, true, false);
    sock.SetRevBuf(32);
    char cmd[kSetPacerSize];
    MakeSetPacer("slave", cmd);
    sock.SendTo("127.0.0.1", kControlPort, cmd, sizeof cmd);
    sock.CloseUDPSocket();
    sleep(50);
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line, also when the console is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int sig : {SIGHUP, SIGFPE, SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGABRT, SIGSEGV})
        signal(sig, HandleSig);
    InitGPIO();

    unsigned port = 10101;
    char multicast_addr[24] = "224.168.0.0";
    ParseOptions(argc, argv, multicast_addr, port);
    PACER_LOG("\nenModel: %s\ndebug: %d\nmaster_rate: %d\nmaster_send_delay: %d\nslave_offset: %d\n"
              "multicast_addr: %s\nmulticast_port: %d\nisAutoModel: %d\nisFine: %d\n",
              l_enModel == kmaster ? "master" : "slave", l_isDebug, l_rate, l_senddelay, l_offset, multicast_addr,
              port, l_isAutoModel, l_isFine);

    if (l_enModel == kslave) {
        PACER_LOG("run as slave");
        UdpMulticastServer(multicast_addr, port);
        Leave();
        return 0;
    }

    PACER_LOG("run as master");
    if (l_isAutoModel) {
        static MULTICAST_INFO info;
        info.port = port;
        snprintf(info.ip, sizeof info.ip, "%s", multicast_addr);
        if (CreateThread(MasterAutoElection, 0, SCHED_OTHER, true, &info, "pacer-elect") == 0)
            PACER_LOG("create election thread failed");
        StartupWait();
    }
    if (!l_isOnlyMaster) {
        HandOver();
        Leave();
        return 0;
    }
    UdpMulticastClient(multicast_addr, port);
    Leave();
    return 0;
}
