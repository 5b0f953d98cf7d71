// One RTSP request: the request line and the header fields, as received.
#pragma once

#include <string>

#include "sync_map.h"

class tiny_rtsp_request {
public:
    // Loads the header text (request line, header lines, empty line); false
    // when the request line does not have exactly three parts (the header
    // fields are read all the same, so that a refusal can carry the CSeq).
    bool load(const std::string& text);
    std::string get_cmd() const { return method_; }
    std::string get_url() const { return url_; }
    std::string get_version() const { return version_; }
    // The value of a header, or "". Names match in any case; the value is
    // what follows the colon and any spaces or tabs after it.
    std::string get_param(const std::string& name);

private:
    std::string method_;
    std::string url_;
    std::string version_;
    sync_map<std::string, std::string> fields_;
};
