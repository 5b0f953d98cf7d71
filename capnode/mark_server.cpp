/*
 * Takes text commands from UDP datagrams and turns them into drawing on two video frames, an
 * overlay and its mask. The thread entry prepares the frames and the socket, then passes each
 * datagram to MarkServer::Handle. Handle cuts out the body between braces and lets Interpret check
 * it, update the numbering and pen state, and note the remaining work in an Effects value. Handle
 * then logs the command, sends any reply and draws. Pen state lasts from one command to the next,
 * so a line depends on the points sent before it.
 */
#include "mark_server.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "cap_log.h"
#include "common.h"
#include "global.h"
#include "hi35xx_comm_fun.h"
#include "himpp_master.h"
#include "singleton.h"
#include "udpsocket.h"

namespace capnode {

namespace {

constexpr size_t kBodyMax = 127;  // the command body buffer holds 128 bytes
// These are neutral fill values for the overlay and the mask, with all three components equal, and
// not YUV black and white.
constexpr YUV_COLOR_S kBlack = {0, 0, 0};
constexpr YUV_COLOR_S kWhite = {255, 255, 255};

std::vector<std::string> Split(const std::string& text, const char* sep) {
    std::vector<std::string> parts;
    SplitString(text, parts, sep);
    return parts;
}

}  // namespace

// The search for '[' starts after the closing '}', so "{a[b]}[c]" gives "a[b]" and "c". With no
// '}' the first part takes the rest of the text and the second stays empty.
int GetInfo(const std::string& text, std::string& first, std::string& second) {
    first.clear();
    second.clear();
    size_t at = text.find('{');
    size_t pos = 0;
    if (at != std::string::npos) {
        const size_t end = text.find('}', at + 1);
        first = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    at = text.find('[', pos);
    if (at != std::string::npos) {
        const size_t end = text.find(']', at + 1);
        second = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    return 0;
}

// The frame descriptors are copied, but the picture memory they point to is not, so drawing
// through the members changes the frames the caller set up.
MarkServer::MarkServer(HimppMaster* master, const VIDEO_FRAME_INFO_S& st0, const VIDEO_FRAME_INFO_S& st1,
                       const VIDEO_FRAME_INFO_S& work, Reply reply)
    : master_(master), st0_(st0), st1_(st1), work_(work), reply_(std::move(reply)) {}

// Scales from 1920x1080 to the capture rectangle, adds its origin and clears the lowest bit, since
// 4:2:0 chroma covers pixel pairs. With s32CapX 0 and s32CapW 1280, x = 101 gives 129280 / 1920 =
// 67, then 66.
void MarkServer::MapPoint(int x, int y, int* ox, int* oy) {
    const unsigned cw = static_cast<unsigned>(viParam.s32CapW), ch = static_cast<unsigned>(viParam.s32CapH);
    *ox = static_cast<int>((static_cast<unsigned>(viParam.s32CapX) + static_cast<unsigned>(x) * cw / 1920u) & ~1u);
    *oy = static_cast<int>((static_cast<unsigned>(viParam.s32CapY) + static_cast<unsigned>(y) * ch / 1080u) & ~1u);
}

// Scales like MapPoint but without the origin, because a size has no position. Small sizes can
// round down to 0: with s32CapW 1280, a width of 2 becomes 1 and then 0.
void MarkServer::MapSize(int w, int h, int* ow, int* oh) {
    const unsigned cw = static_cast<unsigned>(viParam.s32CapW), ch = static_cast<unsigned>(viParam.s32CapH);
    *ow = static_cast<int>((static_cast<unsigned>(w) * cw / 1920u) & ~1u);
    *oh = static_cast<int>((static_cast<unsigned>(h) * ch / 1080u) & ~1u);
}

// Each branch finishes its checks before it changes a member, so a refused command leaves the
// numbering and the pen as they were. Keep that order when adding a command.
bool MarkServer::Interpret(const std::string& body, Effects* e) {
    const std::vector<std::string> f = Split(body, ";");
    if (f.empty())
        return false;
    const std::string& name = f[0];
    // Every command but the queries needs its number field.
    const bool query = name == "GetMark" || name == "GetVISize";
    // The branches below read f[1] without checking, so this test must stay ahead of them. The
    // queries check their own field counts.
    if (!query && f.size() < 2)
        return false;
    const int n = query ? 0 : str2int(f[1]);

    if (name == "StartMark") {
        const std::vector<std::string> v = Split(f[1], ",");
        // A number below the current mark is stale. An equal one is accepted, so a repeated
        // StartMark can still move lowest_.
        if (n < mark_ || v.size() < 2)
            return false;
        mark_ = n;
        lowest_ = str2int(v[1]);
        start_mark_flag = 1;
        return true;
    }
    if (name == "EndMark") {
        if (n < mark_)
            return false;
        // Going back to 0 lets the next StartMark begin with a low number again; otherwise it
        // would be refused as stale.
        mark_ = 0;
        lowest_ = 0;
        start_mark_flag = 0;
        return true;
    }
    if (name == "StartPt" || name == "ToPt" || name == "ToFrame" || name == "ToClear") {
        // lowest_ is the smallest number still accepted for drawing: when it is 8, a command
        // numbered 7 is dropped and 8 is taken.
        if (n < lowest_ || f.size() < 3)
            return false;
        const std::vector<std::string> v = Split(f[2], ",");
        // ToPt carries just x and y. StartPt adds thickness and colour, and the rectangle commands
        // add width and height.
        const size_t need = name == "ToPt" ? 2 : 4;
        if (v.size() < need)
            return false;
        MapPoint(str2int(v[0]), str2int(v[1]), &e->x, &e->y);
        // StartPt draws nothing itself. It sets the point the next line begins at, and the
        // thickness and colour that lines and frames use until the next StartPt.
        if (name == "StartPt") {
            start_x_ = e->x;
            start_y_ = e->y;
            thick_ = str2int(v[2]);
            colour_ = static_cast<unsigned>(str2int(v[3]));
        } else if (name == "ToPt") {
            e->pending = Pending::kLine;
        } else {
            MapSize(str2int(v[2]), str2int(v[3]), &e->w, &e->h);
            e->pending = name == "ToFrame" ? Pending::kFrame : Pending::kErase;
        }
        return true;
    }
    if (name == "ClearMark") {
        if (n < lowest_)
            return false;
        e->clear = true;
        return true;
    }
    if (name == "GetMark") {
        const std::vector<std::string> v = f.size() >= 2 ? Split(f[1], ",") : std::vector<std::string>();
        if (v.size() < 2)
            return false;
        e->reply_ip = v[0];
        e->reply_port = str2int(v[1]);
        e->reply = "{GetMark;" + std::to_string(mark_) + "," + std::to_string(lowest_) + "}";
        return true;
    }
    if (name == "GetVISize") {
        // The address is in the third field here, not the second as in GetMark; the second field
        // is not looked at.
        const std::vector<std::string> v = f.size() >= 3 ? Split(f[2], ",") : std::vector<std::string>();
        if (v.size() < 2)
            return false;
        const int cw = master_ ? static_cast<int>(master_->CapWidth()) : viParam.s32CapW;
        const int ch = master_ ? static_cast<int>(master_->CapHeight()) : viParam.s32CapH;
        e->reply_ip = v[0];
        e->reply_port = str2int(v[1]);
        e->reply = "{GetVISize;0;" + std::to_string(cw) + "," + std::to_string(ch) + "}";
        return true;
    }
    return false;
}

void MarkServer::Handle(const char* data, size_t len, const std::string& sender) {
    if (len <= 4)
        return;
    // The text ends at the first zero byte, so padding after a command does not reach the parser
    // or the log.
    const std::string text(data, strnlen(data, len));
    const std::string shown = EscapeOutside(text);
    // Any console may send marks, so every line a datagram causes is
    // bounded per cause and sender (a line a second, then the count left
    // out): a console drawing a stroke sends many commands a second.
    const auto received = [&](const char* cause, const char* why) {
        const OutsideLines::Pass pass = OutsideLog().Take(cause, sender);
        if (!pass)
            return;
        CAPNODE_PRT_AS("VGSLineServerProc", "recv udp data: %s\n", shown.c_str());
        if (why != nullptr)
            CAPNODE_PRT_AS("VGSLineServerProc", "%s\n", why);
        if (pass.dropped != 0)
            printf("%s\n", pass.DroppedText().c_str());
    };
    // The message itself serves as the cause, so the same failure on both frames counts against
    // one limit.
    const auto failed = [&](const char* line) {
        const OutsideLines::Pass pass = OutsideLog().Take(line, sender);
        if (!pass)
            return;
        CAPNODE_LOG(ELOG_LVL_ERROR, "%s", line);
        if (pass.dropped != 0)
            printf("%s\n", pass.DroppedText().c_str());
    };
    // This uses the same cause text as a command that Interpret refuses, so both kinds share one
    // log limit per sender.
    if (text.find('{') == std::string::npos) {
        received("mark command not taken", nullptr);
        return;
    }
    std::string body, extra;
    GetInfo(text, body, extra);
    if (body.size() > kBodyMax || extra.size() > kBodyMax) {
        const std::string why = "mark command longer than " + std::to_string(kBodyMax) + " characters dropped";
        received("mark command too long", why.c_str());
        return;
    }
    Effects e;
    if (!Interpret(body, &e)) {
        received("mark command not taken", nullptr);
        return;
    }
    received("mark command", nullptr);

    // The callback is tested because calling an empty std::function throws.
    if (!e.reply.empty() && reply_)
        reply_(e.reply_ip, e.reply_port, e.reply);
    // Both frames return to their neutral fill, which removes all marks. The numbering and the pen
    // stay, so a ToPt that follows still continues from the last point.
    if (e.clear) {
        if (master_)
            master_->ReSetUserPic();
        HI35xx_PaddingYUV420FrameYUV(&st0_, 0, 0, st0_.stVFrame.u32Width, st0_.stVFrame.u32Height, kBlack);
        HI35xx_PaddingYUV420FrameYUV(&st1_, 0, 0, st1_.stVFrame.u32Width, st1_.stVFrame.u32Height, kWhite);
    }
    switch (e.pending) {
    case Pending::kLine:
        // Each shape goes into the mask and the overlay with the same geometry, so that the two
        // keep matching. A failure on one does not stop the other.
        if (!Hi35xx_VGS_Line(&st1_, start_x_, start_y_, e.x, e.y, static_cast<HI_U32>(thick_), colour_))
            failed("Hi35xx_VGS_Line failed!");
        if (!Hi35xx_VGS_Line(&st0_, start_x_, start_y_, e.x, e.y, static_cast<HI_U32>(thick_), colour_))
            failed("Hi35xx_VGS_Line failed!");
        // The end point becomes the next start, so StartPt A, ToPt B, ToPt C draws A to B and then
        // B to C. This happens even when drawing failed.
        start_x_ = e.x;
        start_y_ = e.y;
        break;
    case Pending::kFrame:
        if (!Hi35xx_VGS_Frame(&st1_, e.x, e.y, e.w, e.h, static_cast<HI_U32>(thick_), colour_))
            failed("Hi35xx_VGS_Frame failed!");
        if (!Hi35xx_VGS_Frame(&st0_, e.x, e.y, e.w, e.h, static_cast<HI_U32>(thick_), colour_))
            failed("Hi35xx_VGS_Frame failed!");
        break;
    case Pending::kErase:
        // Erasing fills the rectangle with each frame's own neutral value. Both calls use work_,
        // so they must run one after the other.
        DrawFill(&st0_, &work_, kBlack, e.x, e.y, e.w, e.h, HI_FALSE);
        DrawFill(&st1_, &work_, kWhite, e.x, e.y, e.w, e.h, HI_TRUE);
        break;
    case Pending::kNone:
        break;
    }
}

void* VGSLineServerProc(void* arg) {
    const int port = *static_cast<int*>(arg);
    CAPNODE_PRT("starting udp server at port: %d\n", port);
    auto master = Singleton<HimppMaster>::getInstance();
    UDPSocket sock;
    sock.CreateUDPServer(static_cast<unsigned>(port), false, true);
    VIDEO_FRAME_INFO_S st0, st1, work;
    HI35xx_StructureVFrmInfo(&st0, 0, master->MaxWidth(), master->MaxHeight());
    HI35xx_StructureVFrmInfo(&st1, 1, master->MaxWidth(), master->MaxHeight());
    HI35xx_StructureVFrmInfo(&work, 4, master->MaxWidth(), master->MaxHeight());
    // The callback holds a reference to sock, which is declared before server and therefore
    // outlives it.
    MarkServer server(master.get(), st0, st1, work, [&sock](const std::string& ip, int to, const std::string& text) {
        sock.SendTo(ip.c_str(), static_cast<unsigned>(to), text.data(), static_cast<long>(text.size()));
    });
    // One byte more than the largest receive, so a zero always follows the data.
    std::vector<char> buf((1 << 20) + 1);
    size_t used = buf.size();
    // The flag is tested between receives, so clearing it ends the thread only once RecvFrom has
    // returned.
    while (g_vgsline_running) {
        // Only the bytes the last datagram wrote are cleared (not the
        // whole buffer for every datagram).
        std::fill(buf.begin(), buf.begin() + static_cast<long>(used), 0);
        const int n = sock.RecvFrom(buf.data(), 1 << 20);
        used = n > 0 ? static_cast<size_t>(n) : 0;
        if (n <= 4)
            continue;
        char from[INET_ADDRSTRLEN] = {};
        const sockaddr_in peer = sock.GetClientSockaddr();
        inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
        server.Handle(buf.data(), static_cast<size_t>(n), from);
    }
    sock.CloseUDPSocket();
    return nullptr;
}

}  // namespace capnode
