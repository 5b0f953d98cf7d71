/*
 * Finds the key template for stored settings and uses it to turn one enciphered setting back into
 * text. Nothing is cached, so each decryption works from the template its caller passes in.
 */
#include "setting_cipher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "AES.h"
#include "Base64.h"
#include "common.h"

namespace nodecore {

std::string KeyTemplate(const char* env_name, const char* fallback) {
    const char* env = env_name ? std::getenv(env_name) : nullptr;
    if (env != nullptr && env[0] != '\0') return env;
    std::string text = ReadSthFile("/data/key_template");
    if (text != "null") {
        // Only the first line counts; an empty one falls through to the fallback.
        text = text.substr(0, text.find_first_of("\r\n"));
        if (!text.empty()) return text;
    }
    return fallback ? fallback : "";
}

bool DecryptSetting(const std::string& stored, const std::string& tag, const std::string& key_template,
                    std::string* out, std::string* why) {
    out->clear();
    why->clear();
    std::string data = base64_decode(stored);
    // The reason stays empty here, unlike for a bad length such as 24 bytes.
    if (data.empty()) return false;
    if (data.size() % 16 != 0) {
        *why = "an enciphered setting of " + std::to_string(data.size()) +
               " bytes is not whole 16-byte blocks: ignored";
        return false;
    }
    unsigned char key[32] = {0};
    std::string text = tag + key_template;
    // Copying at most 31 bytes keeps the last key byte zero.
    std::memcpy(key, text.data(), std::min<size_t>(text.size(), 31));
    // The extra zero byte ends the text even when the plaintext fills its last block.
    std::vector<unsigned char> plain(data.size() + 1, 0);
    AES aes;
    aes.MakeKey(reinterpret_cast<const char*>(key), nullptr, 32, 16);
    aes.Decrypt(data.data(), reinterpret_cast<char*>(plain.data()), data.size(), 0);
    std::fill(std::begin(key), std::end(key), 0);
    std::fill(text.begin(), text.end(), '\0');
    out->assign(reinterpret_cast<const char*>(plain.data()));
    std::fill(plain.begin(), plain.end(), 0);
    std::fill(data.begin(), data.end(), '\0');
    return true;
}

}  // namespace nodecore
