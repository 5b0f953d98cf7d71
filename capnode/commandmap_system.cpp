// System and file commands: setNet, setBasicConfig, setHardwareName,
// removeFile, deleteConfig and SEQ (settings read back by key name).
#include <unistd.h>

#include <cstdio>

#include "commandmap.h"
#include "common.h"
#include "commandmap_util.h"
#include "networkinfo.h"

namespace capnode {

namespace {

using cmd::Cfg;

// Serves twice: MacOf returns it when the lookup fails, and the fix_mac step of
// SetBasicConfigHandler takes a stored eth0 address equal to it as not yet filled in.
const char kNoMac[] = "00:00:00:00:00:00";

std::string MacOf(const char* ifname) {
    NetworkInfo info;
    char mac[32] = {};
    if (info.GetNetworkInfo(ifname, NetworkInfo::IF_HWADDR, mac) != 1) {
        CMD_LOG(ELOG_LVL_WARN, "Get mac failed!");
        return kNoMac;
    }
    return mac;
}

}  // namespace

// Walks the children of the value, one per interface; the name picks the column its members are
// stored under. An element with an unknown name is logged and skipped while the others still
// apply. A null or empty value runs no turn of the loop, yet the net settings are saved and
// acknowledged all the same.
bool CommandMap::SetNetHandler(cJSON* value) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    const members::Command& rows = cmd::Rows("setNet");
    const members::Member& name_row = members::Row(rows, "name");
    cJSON* el = nullptr;
    for (el = value ? value->child : nullptr; el != nullptr; el = el->next) {
        cJSON* name = members::Take(el, name_row);
        const int col = name ? members::TextIndex(name_row, name->valuestring) : -1;  // 0 eth0, 1 eth1
        if (col < 0) {
            CAPNODE_PRT("%s\n", name_row.log);
            continue;
        }
        for (int i = 0; i < rows.nmembers; ++i)
            cmd::StoreMember(el, rows.members[i], col);
        // For eth0 the link is also switched here; for eth1 the speed is only stored.
        if (col == 0) {
            if (cJSON* speed = members::Take(el, members::Row(rows, "speed"))) {
                char line[80];
                std::snprintf(line, sizeof line, "ethtool -s eth0 autoneg off speed %d\n", speed->valueint);
                cmd::Shell(line);
            }
        }
    }
    // The copy comes after the save and once per request, so it follows the changes of all
    // elements.
    cfg->SaveNetConfig();
    cmd::Shell("cp /data/net.ini /data/net_old.ini\n");
    AckOk();
    return true;
}

// Each member is optional and handled by itself: an absent one, or one of another type, leaves its
// setting alone. Refusals are counted on the way, so one bad member does not stop the later ones
// but does change the form of the final answer.
bool CommandMap::SetBasicConfigHandler(cJSON* value) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    const members::Command& rows = cmd::Rows("setBasicConfig");
    auto row = [&](const char* key) -> const members::Member& { return members::Row(rows, key); };
    // A name with a line break would add lines to the name file and to
    // net.ini: its row refuses it whole (the answer says so).
    if (cJSON* name = cmd::Take(value, row("node_name"))) {
        if (FILE* fp = std::fopen(kNodeNameFile, "w")) {
            std::fprintf(fp, "%s\n", name->valuestring);
            std::fclose(fp);
        }
        // StoreMember takes the name through the same row again. Calling it only inside this
        // branch means a refused name is counted and logged once, by the Take above.
        cmd::StoreMember(value, row("node_name"), 0);
        cfg->SaveNetConfig();
    }
    if (cJSON* edid = members::Take(value, row("edid"))) {
        // Value 2 also moves the uploaded file to /home/public, from a directory that depends on
        // the board; other values are only stored.
        if (edid->valueint == 2) {
            if (cmd::IsBoard("BRD-29") || cmd::IsBoard("BRD-30") || cmd::IsBoard("BRD-31"))
                cmd::Shell("mv /home/processor/custom_edid.bin /home/public");
            else
                cmd::Shell("mv /home/input/custom_edid.bin /home/public");
        }
        cmd::StoreMember(value, row("edid"), 0);
    }
    cmd::StoreMember(value, row("edid_from"), 0);
    cmd::StoreMember(value, row("gain"), 0);
    // The running value is read back from the store, not from the request, because StoreMember may
    // have fitted or replaced the number. When nothing was stored the running value stays as it
    // was; ttl below follows the same rule.
    if (cmd::StoreMember(value, row("mcast_level"), 0))
        MultCastCtrl_num = cmd::Stored(Cfg::kMcastLevel);
    if (cmd::StoreMember(value, row("mlt_ttl"), 0))
        ttl = cmd::Stored(Cfg::kSysTTL);
    if (cJSON* restart = members::Take(value, row("force_restart"))) {
        if (cJSON_IsTrue(restart)) {
            cmd::Shell("sync\n");
            cmd::Shell("sync\n");
            cmd::Shell("reboot - f\n");
            return true;
        }
        CMD_LOG(ELOG_LVL_ERROR, "%s", row("force_restart").log);
    }
    if (cJSON* fix = members::Take(value, row("fix_mac"))) {
        cmd::StoreMember(value, row("fix_mac"), 0);
        if (fix->valueint != 0) {
            const std::string mac0 = MacOf("eth0"), mac1 = MacOf("eth1");
            CMD_LOG(ELOG_LVL_DEBUG, "mac[0]: %s mac[1]: %s", mac0.c_str(), mac1.c_str());
            // Only an address still at kNoMac is filled in, so repeating fix_mac keeps the first
            // one. If the lookup failed, mac0 is kNoMac itself and a later request can try again.
            // The eth1 address is only logged.
            if (cmd::StoredText(Cfg::kEth0Mac) == kNoMac) {
                cmd::Store(Cfg::kEth0Mac, mac0);
                cfg->SaveNetConfig();
            }
        }
    }
    cmd::StoreMember(value, row("eth_user"), 0);
    cJSON* tftpd = members::Take(value, row("tftpd"));
    // Both tests are false for a null item, so a request without tftpd neither stops nor starts
    // the server.
    if (cJSON_IsFalse(tftpd))
        cmd::Shell("killall -9 udpsvd");
    else if (cJSON_IsTrue(tftpd))
        cmd::Shell("udpsvd -vE 0 69 tftpd -c " + CurrentDir() + " &");
    // "mcast_diff" is read by nothing.
    for (const char* key : {"vi_module", "i_capsel", "rtsp_encrypt", "rtsp_port", "rtsp_user", "rtsp_passwd",
                            "bg_mode", "oled_en"})
        cmd::StoreMember(value, row(key), 0);  // rtsp_passwd: kept in its encrypted form
    // On other boards the member is passed over without counting as a refusal.
    if (cmd::IsBoard(row("vi_input_model").board))
        cmd::StoreMember(value, row("vi_input_model"), 0);
    cmd::StoreMember(value, row("auto_save"), 0);
    cmd::Save();
    AckOk();
    return true;
}

// The two Takes tell two failures apart. A missing name, or one of another type, returns false
// with no answer from here; a name that breaks the row's limits is counted as refused by
// cmd::Take, so AckOk sends the error form.
bool CommandMap::SetHardwareNameHandler(cJSON* value) {
    const members::Member& row = members::Row(cmd::Rows("setHardwareName"), "hardware_name");
    cJSON* name = members::Take(value, row);
    if (!name)
        return false;
    // The file is one line: the row refuses a name with a line break.
    if (!cmd::Take(value, row)) {
        AckOk();
        return false;
    }
    FILE* fp = std::fopen("/version/hardware_name", "w");
    if (!fp)
        return false;
    std::fprintf(fp, "%s\n", name->valuestring);
    std::fflush(fp);
    std::fclose(fp);
    AckOk();
    return true;
}

// The name must be one of the row's texts, so the path under /data comes from a fixed list. A
// refused name is escaped before it is printed, and Refuse has to run before AckOk to turn the
// answer into an error. The result of unlink is not looked at: a file that was already gone is
// acknowledged like a removed one.
bool CommandMap::RemoveFileHandler(cJSON* value) {
    const members::Member& row = members::Row(cmd::Rows("removeFile"), "filename");
    if (cJSON* name = members::Take(value, row)) {
        if (members::TextIndex(row, name->valuestring) < 0) {
            CAPNODE_PRT("Host want to remove [%s] was prevented.\n", EscapeOutside(name->valuestring).c_str());
            cmd::Refuse(row);
            AckOk();
            return true;
        }
        const std::string path = std::string("/data/") + name->valuestring;
        unlink(path.c_str());
        CAPNODE_PRT("Host want to remove [%s]\n", path.c_str());
    }
    AckOk();
    return true;
}

// Removes only the file: nothing here resets the settings held in memory, and no answer is sent
// from here.
bool CommandMap::DeleteConfigHandler(cJSON*) {
    std::remove(Singleton<SoftwareConfig>::getInstance()->FilePath().c_str());
    return true;
}

// Builds its own answer instead of calling AckOk, because the answer carries the values found.
// Unknown keys and elements that are not strings are left out, so with no usable key the Value is
// an empty object.
bool CommandMap::SeqHandler(cJSON* value) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cJSON* reply = cJSON_CreateObject();
    cJSON* keys = members::Take(value, members::Row(cmd::Rows("SEQ"), nullptr));
    cJSON* el = nullptr;
    for (el = keys ? keys->child : nullptr; el != nullptr; el = el->next) {
        if (!cJSON_IsString(el) || el->valuestring == nullptr)
            continue;
        std::string key = el->valuestring;
        // A key may be sent with its trailing equals sign: "abc=" is looked up as "abc", but the
        // answer names it "abc=" as it was asked.
        if (!key.empty() && key.back() == '=')
            key.pop_back();
        const int id = cfg->FindKey(key);
        if (id >= 0)
            cJSON_AddItemToObject(reply, el->valuestring, cJSON_CreateString(cfg->GetConfig(id).c_str()));
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "Type", m_type.c_str());
    cJSON_AddStringToObject(root, "Function", "ACK");
    // From here root owns reply, so reply must not be deleted separately.
    cJSON_AddItemToObject(root, "Value", reply);
    SendJson(root);
    return true;
}

}  // namespace capnode
