// The url of a received stream taken apart once, for the players that read
// its parts: "<scheme>://<host>:<port>[@<payload length>]" (a multicast
// group, or "@" for the RTP player's local port). The RTSP client takes the
// url as text.
#pragma once

#include <cstddef>
#include <string>

struct StreamUrl {
    std::string text;    // the url as given
    std::string scheme;  // up to the first ':' or '/'
    std::string host;    // between "://" and the next ':'
    int port = 0;        // after that ':' (0 when not given)
    long length = 0;     // after '@' behind the port (0 when not given)

    // Read from the start of the url, part after part, as far as it has
    // the form: the parts behind the first one that does not fit stay empty
    // or 0 (an empty scheme or host ends the reading too; a number is read
    // as a decimal, signed, after optional blanks).
    static StreamUrl Parse(const std::string& url);
    // The url as a reader with text fields of at most these lengths takes
    // it: a longer scheme or host is cut to its length and ends the reading
    // there (the parts behind it stay empty or 0).
    StreamUrl Within(size_t scheme_max, size_t host_max) const;
};
