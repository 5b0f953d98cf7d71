/*
 * Loads a .mot file into boards over the serial line and reports the result through a message
 * queue. uploadFile checks the file, asks for the board states and waits; initUploadANDloop must
 * meanwhile receive the answer on another thread, since each waits for the other. The handshake is
 * l_isupdata: kWait while the answer is due, kYse while the board list is valid, kNo when
 * finished. The list belongs to initUploadANDloop, which frees it once uploadFile has left kYse.
 */
#include "myupdata.h"

#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hidbridge.h"
#include "kvm_shared.h"

namespace hidbridge {

namespace {

constexpr int kAnswerWaitMs = 3000;  // a line's answer must be whole by then

void Report(const char* text) {
    // A failed send is only printed; the upload goes on or ends as it would have.
    if (!sendMessage(text, Upload().c_netmsgid, c_netmsgtype * 2 + 1))
        printf("send net msg failed!\n");
}

// Pieces read until the text starts with '(' and ends with ')', at most 64
// characters and kAnswerWaitMs.
std::string FramedAnswer() {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    while (std::chrono::steady_clock::now() < end && got.size() < 64) {
        char part[64] = {};
        // Each read asks for no more than is left of the 64 characters, and its short time-out
        // lets the loop check the deadline again.
        const int n = Serial()->nread(part, static_cast<int>(std::min<size_t>(sizeof part - 1, 64 - got.size())), 0);
        if (n > 0)
            got.append(part, static_cast<size_t>(n));
        // Pieces such as "(O" and "K)" are joined until both brackets are there. At the deadline
        // the incomplete text is returned, so the caller must compare it.
        if (!got.empty() && got.front() == '(' && got.back() == ')')
            break;
    }
    return got;
}

}  // namespace

bool MyUpdata::FileCheckOut() {
    const std::string name = filename_ ? filename_ : "";
    // The ending is looked for anywhere in the name, and only in these two spellings.
    if (name.find(".mot") == std::string::npos && name.find(".Mot") == std::string::npos) {
        if (name.find(".bin") != std::string::npos) {
            printf("The .bin file is not supported for the time being. For this system, the .bin file is EDID file.\n");
        } else if (name.find(".rar") != std::string::npos) {
            if (system("reboot") != 0)
                printf("reboot failed\n");
        } else {
            printf("The input file is not in the .mot or .bin or .rar format\n");
        }
        return false;
    }
    std::string text;
    if (!kvmio::ReadFileText(name, &text) || text.empty()) {
        printf("The input file is empty or non-existent\n");
        return false;
    }
    vlines_ = kvmio::SplitLines(text);
    // The marker is the last data byte of the line before the last S2 record.
    for (size_t i = vlines_.size(); i-- > 1;) {
        // The search runs from the end and stops at index 1, because the marker is taken from the
        // line before. The first S2 record found settles the result either way.
        const std::string& l = vlines_[i];
        if (l.size() < 2 || l[1] != '2')
            continue;
        const std::string& marker = vlines_[i - 1];
        // The last two characters are the checksum, so the marker is the pair before them: a line
        // ending in "02C7" has marker "02", which selects 'L'.
        if (marker.size() < 4 || marker[marker.size() - 4] != '0')
            return false;
        static const char kTypes[] = {'I', 'O', 'L', '2', '4'};
        const char m = marker[marker.size() - 3];
        if (m < '0' || m > '4')
            return false;
        type_ = kTypes[m - '0'];
        return true;
    }
    return false;
}

bool MyUpdata::UploadMotFile(unsigned board) {
    auto serial = Serial();
    // Types 'L' and 'B' send commands without a board number: board 3 with type 'I' is erased by
    // "(ERI3)", type 'B' by "(ERB)".
    const bool numbered = type_ != 'L' && type_ != 'B';
    char command[600];
    if (numbered)
        snprintf(command, sizeof command, "(ER%c%u)", type_, board);
    else
        snprintf(command, sizeof command, "(ER%c)", type_);
    printf("earse: %s\n", command);
    serial->nwrite(command, static_cast<int>(strlen(command)));
    char answer[65] = {};
    // At most 64 bytes go into 65, so the zeroed last byte ends the string for strcmp.
    const int n = serial->nread(answer, 64, 0);
    if (n <= 0 || strcmp(answer, "(OK)") != 0) {
        printf("earse .mot of muc failed!\n");
        return false;
    }
    printf("earse .mot of muc secceed!\n");
    for (size_t i = 0; i < vlines_.size(); ++i) {
        const std::string& l = vlines_[i];
        if (l.size() < 2 || l[1] != '2')
            continue;
        // Cuts off "S2" and sends the rest of the record, checksum included. Lines of other record
        // types are skipped above.
        const std::string rec = l.substr(2);
        printf("(%zu): %s\n", i, rec.c_str());
        if (numbered)
            snprintf(command, sizeof command, "(UD%c%u|%s)", type_, board, rec.c_str());
        else
            snprintf(command, sizeof command, "(UD%c|%s)", type_, rec.c_str());
        serial->nwrite(command, static_cast<int>(strlen(command)));
        // Each record must be acknowledged before the next is sent. The first other answer ends
        // this board's upload; records already sent are not taken back.
        if (FramedAnswer() != "(OK)") {
            printf("upload .mot file failed!\n");
            return false;
        }
    }
    return true;
}

bool uploadFile(const char* path) {
    MyUpdata up(path);
    auto serial = Serial();
    if (!up.FileCheckOut()) {
        Report("file error");
        Upload().l_isupdata = kNo;
        return false;
    }
    // Must be set before the query goes out, because initUploadANDloop discards an answer that
    // arrives in any other state.
    Upload().l_isupdata = kWait;
    const char* query = up.type_ == 'I' ? "(GETIA)" : up.type_ == 'O' ? "(GETOA)" : "(GETM)";
    serial->nwrite(query, static_cast<int>(strlen(query)));
    // Five waits of 500 ms give the answer about 2.5 s before the upload is given up.
    for (int step = 0; Upload().l_isupdata == kWait; ++step) {
        if (step == 5) {
            Report("timeout");
            Upload().l_isupdata = kNo;
            return false;
        }
        SleepMs(500);
    }
    // The state left kWait without reaching kYse: the answer was rejected for its length.
    if (Upload().l_isupdata != kYse) {
        Report("upload error");
        Upload().l_isupdata = kNo;
        return false;
    }
    std::vector<bool> present;
    // Here one command without a board number serves all, so the list has a single entry; types
    // '2' and '4' become 'B' to select that command form. In the other cases each board in the
    // list is handled by its number.
    if ((up.type_ == '2' && Upload().l_broadnum == 10) || (up.type_ == '4' && Upload().l_broadnum == 20) ||
        up.type_ == 'L') {
        if (up.type_ != 'L')
            up.type_ = 'B';
        present = {true};
    } else {
        for (unsigned i = 0; i < Upload().l_broadnum; ++i)
            present.push_back(Upload().l_broadstate && Upload().l_broadstate[i]);
    }
    std::string reply;
    for (unsigned i = 0; i < present.size(); ++i) {
        if (!present[i]) {
            reply += std::to_string(i) + ":N/A;";
            continue;
        }
        // A failed board does not stop the rest; the report reads like "0:OK;1:N/A;2:Failed;".
        reply += std::to_string(i) + (up.UploadMotFile(i) ? ":OK;" : ":Failed;");
        sleep(2);
    }
    if (up.type_ == 'B' || up.type_ == 'I' || up.type_ == 'O')
        serial->nwrite("[reset]", 7);
    printf("upload reply: %s\n", reply.c_str());
    Report(reply.c_str());
    // The file is removed even when boards failed, while the early returns above leave it in
    // place.
    unlink(path);
    // Releases initUploadANDloop, which then frees the board list, so this must come after the
    // last use of the list.
    Upload().l_isupdata = kNo;
    return true;
}

bool initUploadANDloop(const char* answer) {
    if (Upload().l_isupdata != kWait)
        return false;
    const size_t len = strlen(answer);
    // One leading character and three per board: 1 + 3 * 10 = 31 and 1 + 3 * 20 = 61. The length
    // alone tells the number of boards.
    if (len != 31 && len != 61) {
        Upload().l_isupdata = kNo;
        printf("init upload failed!\n");
        return false;
    }
    const unsigned count = len == 31 ? 10 : 20;
    bool* state = new bool[count];
    for (unsigned i = 0; i < count; ++i) {
        // A board counts as absent only when its first two characters are "NA".
        state[i] = !(answer[1 + 3 * i] == 'N' && answer[2 + 3 * i] == 'A');
        printf("l_broadstate[%u]:%d\n", i, state[i] ? 1 : 0);
    }
    // List and count are stored before kYse is set, since uploadFile reads them as soon as it sees
    // that state.
    Upload().l_broadstate = state;
    Upload().l_broadnum = count;
    printf("l_broadnum: %u\n", Upload().l_broadnum);
    Upload().l_isupdata = kYse;
    // Holds this thread until the upload is over, which keeps the list alive while uploadFile
    // reads it. The shared pointer is cleared before the memory is freed.
    while (Upload().l_isupdata == kYse)
        SleepMs(500);
    Upload().l_broadstate = nullptr;
    delete[] state;
    return true;
}

int mergeSerialMessage(std::string& dst, const std::string& src, const char* symbol1, const char* symbol2) {
    // Results: 2 means dst now ends a message, 1 means more is awaited, 3 means the piece belongs
    // to nothing and was dropped.
    if (!src.empty() && src.front() == symbol1[0] && src.back() == symbol2[0]) {
        dst += src;
        return 2;
    }
    const size_t s1 = src.find(symbol1);
    if (s1 != std::string::npos && src.find(symbol2, s1) == std::string::npos) {
        dst += src;
        return 1;
    }
    const size_t s2 = src.find(symbol2);
    if (s1 == std::string::npos && s2 == std::string::npos) {
        // Text without either symbol is a middle piece only if a message has been started.
        if (dst.empty())
            return 3;
        dst += src;
        return 1;
    }
    // The end symbol is present in all cases that get here. Text after it is dropped: "(O" and
    // then "K)yz" leave "(OK)" in dst.
    dst += src.substr(0, s2 + strlen(symbol2));
    return 2;
}

bool sendMessage(const char* text, int msgid, long type) {
    msg_st m;
    m.mtype = type;
    snprintf(m.mtext, sizeof m.mtext, "%s", text);
    // msgsnd counts the text without the type field. The terminator is not sent, so the receiver
    // must end the string itself. With flags 0 the call waits while the queue is full.
    if (msgsnd(msgid, &m, strlen(m.mtext), 0) != 0) {
        perror("msgsnd failed");
        return false;
    }
    return true;
}

void judgeNewUser(UDPSocket& s, int* userflag) {
    static const char* const kUsers[] = {"root", "admn", "user"};
    for (;;) {
        char buf[257] = {};
        // Errors and empty datagrams are passed over; the function returns only after a known word
        // has arrived.
        if (s.RecvFrom(buf, 256) <= 0)
            continue;
        for (int i = 0; i < 3; ++i) {
            // Four characters decide, so "user5" counts as "user" and stores index 2.
            if (strncmp(buf, kUsers[i], 4) == 0) {
                *userflag = i;
                return;
            }
        }
    }
}

void delaytime(unsigned) {}

}  // namespace hidbridge
