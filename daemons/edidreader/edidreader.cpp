// Request check, board id and switch line of the EDID daemon.
#include "edidreader.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common.h"

// When the value is no string, or the key is missing, out is left untouched, so the caller must
// have initialised it.
int GetJsonValue(const char* json, const char* key, char* out, size_t size) {
    cJSON* root = cJSON_Parse(json);
    if (!root) {
        const char* where = cJSON_GetErrorPtr();
        EDID_LOG("Error before: %s", where ? where : "");
        return 0;
    }
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    int found = 0;
    if (item) {
        found = 1;
        if (cJSON_IsString(item) && item->valuestring && size > 0)
            snprintf(out, size, "%s", item->valuestring);
    }
    // The item and its string belong to the tree, so the copy has to be made before this.
    cJSON_Delete(root);
    return found;
}

// out is printed even when the lookup fails, so it must already hold a terminated string; main
// passes a zeroed buffer and then gets an empty line.
void get_hw_version(char* out) {
    const std::string text = ReadSthFile("/version/hardware_info", true);
    if (!GetJsonValue(text.c_str(), "board", out, kBoardIdSize))
        EDID_LOG("GetJsonValue() from file-hardware_info failed!\n");
    printf("%s\n", out);
}

const char* switch_gpio_command(const char* board) {
    struct Entry {
        const char* board;
        const char* command;
    };
    static const Entry kSwitch[] = {
        {"BRD-27", "/home/public/gpio 5_6 out high"}, {"BRD-08", "/home/public/gpio 12_2 out high"},
        {"BRD-12", "/home/public/gpio 12_2 out high"}, {"BRD-13", "/home/public/gpio 12_2 out high"},
        {"BRD-39", "/home/public/gpio 12_2 out high"}, {"BRD-43", "/home/public/gpio 12_2 out high"},
        {"BRD-18", "/home/public/gpio 2_6 out high"}, {"BRD-30", "/home/public/gpio 0_1 out low"},
    };
    for (const Entry& e : kSwitch) {
        if (strcmp(board, e.board) == 0)
            return e.command;
    }
    // A board outside the table ends here, and set_switch_gpio then runs nothing.
    return nullptr;
}

void set_switch_gpio(const char* board) {
    // Fixed command texts only; nothing of the request reaches the shell.
    if (const char* cmd = switch_gpio_command(board)) {
        // -1 reports that no child could be started or waited for; the command's own exit status
        // is not looked at.
        if (system(cmd) == -1)
            perror("system");
    }
}

bool IsEdidRequest(const char* data, size_t len) {
    static const char kRequest[] = "GET_EDID";
    // Bounded by len, so data needs no terminator. "GET_EDID" plus a newline has 9 characters and
    // is refused.
    const size_t text = strnlen(data, len);
    return text == sizeof kRequest - 1 && memcmp(data, kRequest, text) == 0;
}
