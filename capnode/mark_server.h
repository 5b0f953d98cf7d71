// The annotation mark server of capnode: mark commands from the consoles
// on UDP 12346 ("{StartMark;m,s}", "{StartPt;n;x,y,thickness,colour}",
// "{ToPt;n;x,y}", "{ToFrame;n;x,y,w,h}", "{ToClear;n;x,y,w,h}",
// "{ClearMark;n}", "{EndMark;m}", and the queries "{GetMark;ip,port}" and
// "{GetVISize;any;ip,port}") drawn into the two overlay frames that the
// capture thread blends into every picture while marking is on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "mpp.h"

namespace capnode {

class HimppMaster;

// The text after the first '{' up to the next '}' (or the end), then after
// the next '[' up to the next ']' (or the end); empty when not found. 0.
int GetInfo(const std::string& text, std::string& first, std::string& second);

class MarkServer {
public:
    using Reply = std::function<void(const std::string& ip, int port, const std::string& text)>;

    // st0: the overlay (neutral 0), st1: the mask (neutral 255), work: the
    // frame narrow erasures go through; master: for ClearMark (may be null).
    MarkServer(HimppMaster* master, const VIDEO_FRAME_INFO_S& st0, const VIDEO_FRAME_INFO_S& st1,
               const VIDEO_FRAME_INFO_S& work, Reply reply);

    // One datagram from sender (its address). Its receive line ("recv udp
    // data: ", the text escaped) is written for every command taken; for
    // one that is not (no command, a stale number, fields missing, too
    // long) at most once a second per sender.
    void Handle(const char* data, size_t len, const std::string& sender);

    int MarkNumber() const { return mark_; }
    int Lowest() const { return lowest_; }

    // A point of a command (1920 x 1080) in the capture rectangle.
    static void MapPoint(int x, int y, int* ox, int* oy);
    static void MapSize(int w, int h, int* ow, int* oh);

private:
    enum class Pending { kNone, kLine, kFrame, kErase };
    // What a taken command leaves to do once its receive line is written.
    struct Effects {
        Pending pending = Pending::kNone;
        bool clear = false;
        int x = 0, y = 0, w = 0, h = 0;  // the point or rectangle, mapped
        std::string reply_ip, reply;
        int reply_port = 0;
    };

    // The command of a body: false when it is not taken; the state it
    // sets is set, what it draws or answers is left in e.
    bool Interpret(const std::string& body, Effects* e);

    HimppMaster* master_;
    VIDEO_FRAME_INFO_S st0_, st1_, work_;
    Reply reply_;
    int mark_ = 0;
    int lowest_ = 0;
    int start_x_ = 0, start_y_ = 0;
    int thick_ = 0;
    unsigned colour_ = 0;
};

// Thread entry; the argument points to the port (12346).
void* VGSLineServerProc(void* arg);

}  // namespace capnode
