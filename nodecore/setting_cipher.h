// The settings cipher of both node programs: a stored secret (the RTSP
// password) is Base64 of AES-256 blocks, keyed by a purpose tag and the
// deployment's key template.
#pragma once

#include <string>

namespace nodecore {

// The key template: the environment variable named (when set and not
// empty), else the first line of /data/key_template, else the build's
// default. Never logged.
std::string KeyTemplate(const char* env_name, const char* fallback);

// Deciphers a stored setting into *out. The 32-byte key is the tag, then the
// template, at most 31 characters in all, followed by zero bytes. False (out
// empty) for a text that holds no Base64 data, or data that is not whole
// 16-byte blocks, which is refused with *why set to a line for the log.
bool DecryptSetting(const std::string& stored, const std::string& tag, const std::string& key_template,
                    std::string* out, std::string* why);

}  // namespace nodecore
