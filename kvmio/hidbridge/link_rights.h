// Link rights of hidbridge: who holds the keyboard and mouse of the source
// computer, with which level and outputs; the heartbeat that lowers the
// holder's level when its outputs stop answering.
#pragma once

#include <string>

namespace hidbridge {

void iniCurrentInfo();
bool saveLinkInfo(unsigned num, bool userFlag);
void disconnectSaveInfo();
void changeChar(char* data);
void connectNew(const char* name, const char* ip, int per);
void perLowerCurnt(const char* name);
void disconnectUserConnectNew(const char* name, const char* ip, int per, bool useFlag);
// 1 granted, 0 refused, 2 no answer in 10 s, -1 an answer that is not "reply".
int applyUser(const char* linkName);
// How long applyUser waits for the holder's answer (10 s; the fuzz target
// shortens it).
void SetApplyWaitMs(int ms);
bool timeOutCheck(int i);

// The decisions of the command loop (permission mode).
void ConnectDecision(const std::string& name, const std::string& output, int level);
void ApplyDecision(const std::string& name, const std::string& output, int level);
void DisconnectDecision(const std::string& name);

// One heartbeat pass over the linked outputs (what checkConnect does every
// 30 s while a link is held).
void HeartbeatPass();

// The address part of a name: the text before its first '-' (at most 15
// characters).
std::string NameAddress(const std::string& name);

}  // namespace hidbridge
