// The control receive thread of capnode: reads the control queue (key
// ftok(".", 'a'), type 1 records), makes each record's sender the reply
// address (gClientIP, gClientPort) and hands every named item of the JSON
// text, in document order, to CommandMap::ProcessCmd; a text that is not
// JSON is reported ("Illegal format of JSON") and dropped. The lines that
// bad texts cause (not JSON, a key or Function refused) are written at most
// once a second per sender and cause, then with the count of those left
// out; the outside bytes they show are escaped.
#pragma once

#include <cstddef>
#include <string>

#include "cJSON.h"

namespace capnode {

// Holds the parsed tree of the text being handled and walks it.
class JsonParse {
public:
    cJSON* root_ = nullptr;
    // The sender of the text being walked (its address): the key of its
    // refusal lines.
    std::string sender_;

    // Every named child goes to CommandMap::ProcessCmd (a refused one is
    // reported); unnamed children (array elements) are walked the same way.
    void ParsingJson(cJSON* item);
};

// Handles one command text from sender (the record's address text; the
// steps after the record was read): the receive lines (debug level), then
// the walk, or the lines of a text that is not JSON.
void HandleControlText(const char* text, JsonParse& json, const std::string& sender);

extern int c_mainmsgid;

// Thread entry; the argument is not read.
void* recvMessageProc(void* arg);

}  // namespace capnode
