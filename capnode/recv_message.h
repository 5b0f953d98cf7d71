// The control receive thread of capnode: reads the control queue (key
// ftok(".", 'a'), type 1 records), makes each record's sender the reply
// address (gClientIP, gClientPort) and hands every named item of the JSON
// text, in document order, to CommandMap::ProcessCmd; a text that is not
// JSON is reported ("Illegal format of JSON") and dropped.
#pragma once

#include <cstddef>

#include "cJSON.h"

namespace capnode {

// Holds the parsed tree of the text being handled and walks it.
class JsonParse {
public:
    cJSON* root_ = nullptr;

    // Every named child goes to CommandMap::ProcessCmd (a refused one is
    // reported); unnamed children (array elements) are walked the same way.
    void ParsingJson(cJSON* item);
};

// Handles one command text (the steps after the record was read).
void HandleControlText(const char* text, JsonParse& json);

extern int c_mainmsgid;

// Thread entry; the argument is not read.
void* recvMessageProc(void* arg);

}  // namespace capnode
