#include "tiny_rtsp_request.h"

#include <vector>

#include "tiny_util.h"

bool tiny_rtsp_request::load(const std::string& text) {
    bool first = true;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        rm_lrln(line);
        if (first) {
            first = false;
            std::vector<std::string> parts;
            splite(line, " ", parts);
            if (parts.size() != 3) return false;
            method_ = parts[0];
            url_ = parts[1];
            version_ = parts[2];
            continue;
        }
        std::string name, value;
        splite_attribute(line, name, value);
        fields_.insert(name, value);
    }
    return !first;
}

std::string tiny_rtsp_request::get_param(const std::string& name) {
    std::string value;
    fields_.find(name, value);
    return value;
}
