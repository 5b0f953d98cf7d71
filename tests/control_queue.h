// For the whole-system tests: one control text into a node program's control
// queue (the queue of its working directory), as the control front-end puts
// it there.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "main_msg.h"

namespace systest {

inline void PutControl(const char* dir, const std::string& text) {
    std::vector<char> storage(sizeof(MAIN_MSG_S), 0);
    MAIN_MSG_S* rec = reinterpret_cast<MAIN_MSG_S*>(storage.data());
    rec->msgtype = kMainMsgType;
    rec->clientport = 41000;
    std::strcpy(rec->clientip, "127.0.0.1");
    ASSERT_LT(text.size(), sizeof(rec->msgtext));
    std::memcpy(rec->msgtext, text.c_str(), text.size() + 1);
    const int q = msgget(ftok(dir, kMainMsgProjId), IPC_CREAT | 0777);
    ASSERT_GE(q, 0);
    ASSERT_EQ(msgsnd(q, rec, kMainMsgBodyHeader + text.size() + 1, 0), 0) << std::strerror(errno);
}

}  // namespace systest
