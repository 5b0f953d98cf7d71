// The control queue and its record. A front-end process receives the
// control datagrams and puts each one into a System V message queue as one
// MAIN_MSG_S record; avnode's control receive thread reads them.
//
// The record is laid out for the 32-bit board: message type (4 bytes),
// client port, client address text, command text from byte 32. The message
// type is the System V "long" of the platform, so on a 64-bit host it is 8
// bytes and every later field moves by 4; the fields after it are
// fixed-width, so the part that msgsnd/msgrcv count (everything after the
// type) has the same layout everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

// Key of the queue: ftok(kMainMsgPath, kMainMsgProjId). "." is the working
// directory, so the writer must run in the same directory as avnode.
constexpr const char* kMainMsgPath = ".";
constexpr int kMainMsgProjId = 'a';
constexpr long kMainMsgType = 1;
// The queue's byte limit (msg_qbytes).
constexpr unsigned long kMainMsgQueueBytes = 0x500000;
// Bytes after the type field that a reader asks for.
constexpr size_t kMainMsgBodyMax = 0x100000;
// Client port and address that precede the command text in the body.
constexpr size_t kMainMsgBodyHeader = 28;
// Longest command text (its NUL included).
constexpr size_t kMainMsgTextMax = kMainMsgBodyMax - kMainMsgBodyHeader;

struct MAIN_MSG_S {
    long msgtype;        // System V message type: 1
    int32_t clientport;  // UDP port of the sender
    char clientip[24];   // sender's IPv4 address as dotted text, NUL-terminated
    char msgtext[kMainMsgTextMax];  // command text, NUL-terminated
};

static_assert(offsetof(MAIN_MSG_S, clientport) == sizeof(long), "port follows the type");
static_assert(offsetof(MAIN_MSG_S, clientip) == sizeof(long) + 4, "address follows the port");
static_assert(offsetof(MAIN_MSG_S, msgtext) == sizeof(long) + kMainMsgBodyHeader,
              "text follows the address");
static_assert(sizeof(MAIN_MSG_S) == sizeof(long) + kMainMsgBodyMax, "body is the reader's size");
// On the 32-bit board (4-byte long) these are the record's fixed offsets.
static_assert(sizeof(long) != 4 || offsetof(MAIN_MSG_S, msgtext) == 32, "board layout: text at 32");
static_assert(sizeof(long) != 4 || offsetof(MAIN_MSG_S, clientip) == 8, "board layout: address at 8");
