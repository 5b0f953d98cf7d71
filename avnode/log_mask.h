// Keeps secrets out of log lines: passwords in URLs ("rtsp://user:pw@host"),
// password members of JSON command texts and the password settings.
#pragma once

#include <string>

// The text with the password of every "scheme://user:password@host" replaced
// by "***" (the user name stays, so the line still says who logs in).
std::string MaskUrlCredentials(const std::string& text);

// MaskUrlCredentials, and the string value of every JSON member whose name
// holds "passw" or "pwd" (any case) replaced by "***".
std::string MaskCommandText(const std::string& text);

// The value as a log line may show it: "***" for a non-empty password
// setting, otherwise the value with URL credentials masked.
std::string MaskSettingValue(int id, const std::string& value);
