// The settings cipher both nodes use: a stored secret comes back whole, and
// what is no such secret (no Base64, not whole 16-byte blocks, another key)
// gives no secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "AES.h"
#include "Base64.h"
#include "setting_cipher.h"

namespace {

// Builds the stored form for the tests: zero-padded text, enciphered one 16-byte block at a time
// under a 32-byte key, then Base64.
std::string Encipher(const std::string& plain, const std::string& key_text) {
    unsigned char key[32] = {0};
    // At most 31 bytes are copied, so the last key byte stays zero; a 44-character key text loses
    // its last 13.
    std::memcpy(key, key_text.data(), std::min<size_t>(key_text.size(), 31));
    // Adds 1 to 16 zero bytes: the 9-byte "s3cret-pw" gets 7 and fills one block, while a text of
    // exactly 16 would gain a whole block.
    const std::string data = plain + std::string(16 - plain.size() % 16, '\0');
    AES aes;
    aes.MakeKey(reinterpret_cast<const char*>(key), nullptr, 32, 16);
    std::string out(data.size(), '\0');
    for (size_t i = 0; i < data.size(); i += 16) aes.EncryptBlock(&data[i], &out[i]);
    return base64_encode(reinterpret_cast<const unsigned char*>(out.data()), out.size());
}

TEST(SettingCipher, StoredSecretsAndWhatIsNone) {
    const std::string good = Encipher("s3cret-pw", "RTSPtemplate");
    // Takes the first 20 of the 24 Base64 characters that one block gives, so decoding yields 20
    // bytes.
    const std::string cut = base64_encode(reinterpret_cast<const unsigned char*>(good.data()), 20);
    const struct {
        const char* name;
        std::string stored;
        const char* key_template;
        bool ok;
        const char* plain;
        const char* why;
    } cases[] = {
        {"secret", good, "template", true, "s3cret-pw", ""},
        {"long template cut at 31", Encipher("pw", std::string("RTSP") + std::string(40, 'k')),
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", true, "pw", ""},
        {"empty", "", "template", false, "", ""},
        {"no base64", "not//base64!", "template", false, "",
         "an enciphered setting of 8 bytes is not whole 16-byte blocks: ignored"},
        {"not whole blocks", cut, "template", false, "",
         "an enciphered setting of 20 bytes is not whole 16-byte blocks: ignored"},
    };
    for (const auto& c : cases) {
        // Preset so that a call leaving either string untouched fails the comparisons, also where
        // no secret is expected.
        std::string out = "stale", why = "stale";
        EXPECT_EQ(nodecore::DecryptSetting(c.stored, "RTSP", c.key_template, &out, &why), c.ok) << c.name;
        EXPECT_EQ(out, c.plain) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    // Another key gives other bytes, never the secret.
    std::string out, why;
    // The result is not checked, since the ciphertext is still one whole block and its length
    // cannot reveal the wrong key.
    nodecore::DecryptSetting(good, "RTSP", "other", &out, &why);
    EXPECT_NE(out, "s3cret-pw");
}

TEST(SettingCipher, KeyTemplateFromTheDeploymentFirst) {
    unsetenv("NODE_TEST_KEY_TEMPLATE");
    std::remove("/data/key_template");
    EXPECT_EQ(nodecore::KeyTemplate("NODE_TEST_KEY_TEMPLATE", "built-in"), "built-in");
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // next call.
    std::ofstream("/data/key_template") << "from-the-file\nsecond line\n";
    EXPECT_EQ(nodecore::KeyTemplate("NODE_TEST_KEY_TEMPLATE", "built-in"), "from-the-file");
    // The file is still there, which shows that the environment wins over it.
    setenv("NODE_TEST_KEY_TEMPLATE", "from-the-environment", 1);
    EXPECT_EQ(nodecore::KeyTemplate("NODE_TEST_KEY_TEMPLATE", "built-in"), "from-the-environment");
    unsetenv("NODE_TEST_KEY_TEMPLATE");
    std::remove("/data/key_template");
}

}  // namespace
