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

const char kNoMac[] = "00:00:00:00:00:00";

// The network keys of one interface: ip, mask, gateway, dns, mac.
struct NetKeys {
    const char* name;
    int ids[5];
};
const NetKeys kNetKeys[] = {
    {"eth0", {Cfg::kEth0Ip, Cfg::kEth0Mask, Cfg::kEth0Gateway, Cfg::kEth0Dns, Cfg::kEth0Mac}},
    {"eth1", {Cfg::kEth1Ip, Cfg::kEth1Mask, Cfg::kEth1Gateway, Cfg::kEth1Dns, Cfg::kEth1Mac}},
};
const char* const kNetFields[5] = {"ip", "mask", "gateway", "dns", "mac"};

std::string MacOf(const char* ifname) {
    NetworkInfo info;
    char mac[32] = {};
    if (info.GetNetworkInfo(ifname, NetworkInfo::IF_HWADDR, mac) != 1) {
        CMD_LOG(ELOG_LVL_WARN, "Get mac failed!");
        return kNoMac;
    }
    return mac;
}

// The files removeFile may remove, all in /data.
const char* const kRemovable[] = {"media.json", "software.ini", "net.ini", "node_name", "remserial.ini", "venc.ini"};

}  // namespace

bool CommandMap::SetNetHandler(cJSON* value) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cJSON* el = nullptr;
    for (el = value ? value->child : nullptr; el != nullptr; el = el->next) {
        cJSON* name = cmd::Str(el, "name");
        const NetKeys* keys = nullptr;
        for (const NetKeys& k : kNetKeys)
            if (name && std::strcmp(name->valuestring, k.name) == 0)
                keys = &k;
        if (!keys) {
            CAPNODE_PRT("set net->name Invalid format\n");
            continue;
        }
        for (int f = 0; f < 5; ++f)
            cmd::StoreStr(el, kNetFields[f], keys->ids[f]);
        if (keys == &kNetKeys[0]) {
            if (cJSON* speed = cmd::Num(el, "speed")) {
                char line[80];
                std::snprintf(line, sizeof line, "ethtool -s eth0 autoneg off speed %d\n", speed->valueint);
                cmd::Shell(line);
            }
        }
    }
    cfg->SaveNetConfig();
    cmd::Shell("cp /data/net.ini /data/net_old.ini\n");
    AckOk();
    return true;
}

bool CommandMap::SetBasicConfigHandler(cJSON* value) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    if (cJSON* name = cmd::Str(value, "node_name")) {
        // A name with a line break would add lines to the name file and to
        // net.ini; it is refused whole (the answer says so).
        if (!IsOneLine(name->valuestring)) {
            CAPNODE_PRT("set sys->node_name with a line break refused\n");
            ++cmd::Refusals();
        } else {
            if (FILE* fp = std::fopen(kNodeNameFile, "w")) {
                std::fprintf(fp, "%s\n", name->valuestring);
                std::fclose(fp);
            }
            cmd::Store(Cfg::kNodeName, name->valuestring);
            cfg->SaveNetConfig();
        }
    }
    if (cJSON* edid = cmd::Num(value, "edid")) {
        if (edid->valueint == 2) {
            if (cmd::IsBoard("BRD-29") || cmd::IsBoard("BRD-30") || cmd::IsBoard("BRD-31"))
                cmd::Shell("mv /home/processor/custom_edid.bin /home/public");
            else
                cmd::Shell("mv /home/input/custom_edid.bin /home/public");
        }
        cmd::Store(Cfg::kEdid, edid->valueint);
    }
    cmd::StoreNum(value, "edid_from", Cfg::kEdid_From);
    cmd::StoreNum(value, "gain", Cfg::kHdmiGain);
    if (cJSON* level = cmd::Num(value, "mcast_level")) {
        cmd::Store(Cfg::kMcastLevel, level->valueint);
        MultCastCtrl_num = level->valueint;
    }
    if (cJSON* t = cmd::Num(value, "mlt_ttl")) {
        cmd::Store(Cfg::kSysTTL, t->valueint);
        ttl = t->valueint;
    }
    if (cJSON* restart = cJSON_GetObjectItemCaseSensitive(value, "force_restart")) {
        if (cJSON_IsTrue(restart)) {
            cmd::Shell("sync\n");
            cmd::Shell("sync\n");
            cmd::Shell("reboot - f\n");
            return true;
        }
        CMD_LOG(ELOG_LVL_ERROR, "set sys->force_restart Invalid format");
    }
    if (cJSON* fix = cmd::Num(value, "fix_mac")) {
        cmd::Store(Cfg::kSysFixMac, fix->valueint);
        if (fix->valueint != 0) {
            const std::string mac0 = MacOf("eth0"), mac1 = MacOf("eth1");
            CMD_LOG(ELOG_LVL_DEBUG, "mac[0]: %s mac[1]: %s", mac0.c_str(), mac1.c_str());
            if (cmd::StoredText(Cfg::kEth0Mac) == kNoMac) {
                cmd::Store(Cfg::kEth0Mac, mac0);
                cfg->SaveNetConfig();
            }
        }
    }
    cmd::StoreStr(value, "eth_user", Cfg::kSysEthUser);
    cJSON* tftpd = cmd::Bool(value, "tftpd");
    if (cJSON_IsFalse(tftpd))
        cmd::Shell("killall -9 udpsvd");
    else if (cJSON_IsTrue(tftpd))
        cmd::Shell("udpsvd -vE 0 69 tftpd -c " + CurrentDir() + " &");
    // "mcast_diff" is read by nothing.
    cmd::StoreNum(value, "vi_module", Cfg::kChn0_VI_Module);
    cmd::StoreNum(value, "i_capsel", Cfg::kChn0_VI_ICapSel);
    cmd::StoreNum(value, "rtsp_encrypt", Cfg::kRtspPWEnable);
    cmd::StoreNum(value, "rtsp_port", Cfg::kRtspPort);
    cmd::StoreStr(value, "rtsp_user", Cfg::kRtspUser);
    cmd::StoreStr(value, "rtsp_passwd", Cfg::kRtspPasswd);  // kept in its encrypted form
    cmd::StoreNum(value, "bg_mode", Cfg::kBGMode);
    cmd::StoreNum(value, "oled_en", Cfg::kOled);
    if (cmd::IsBoard("BRD-06"))
        cmd::StoreStr(value, "vi_input_model", Cfg::kViInputModel);
    cmd::StoreNum(value, "auto_save", Cfg::kAutoSave);
    cmd::Save();
    AckOk();
    return true;
}

bool CommandMap::SetHardwareNameHandler(cJSON* value) {
    cJSON* name = cmd::Str(value, "hardware_name");
    if (!name)
        return false;
    // The file is one line.
    if (!IsOneLine(name->valuestring)) {
        CAPNODE_PRT("set hardware_name with a line break refused\n");
        ACK(kAckErrFormat, kAckErrValue, m_function);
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

bool CommandMap::RemoveFileHandler(cJSON* value) {
    cJSON* name = cmd::Str(value, "filename");
    if (name) {
        bool allowed = false;
        for (const char* f : kRemovable)
            allowed = allowed || std::strcmp(name->valuestring, f) == 0;
        if (!allowed) {
            CAPNODE_PRT("Host want to remove [%s] was prevented.\n", EscapeOutside(name->valuestring).c_str());
            ACK(kAckErrFormat, kAckErrRemoveFile, m_function);
            return true;
        }
        const std::string path = std::string("/data/") + name->valuestring;
        unlink(path.c_str());
        CAPNODE_PRT("Host want to remove [%s]\n", path.c_str());
    }
    AckOk();
    return true;
}

bool CommandMap::DeleteConfigHandler(cJSON*) {
    std::remove(Singleton<SoftwareConfig>::getInstance()->FilePath().c_str());
    return true;
}

bool CommandMap::SeqHandler(cJSON* value) {
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    cJSON* reply = cJSON_CreateObject();
    cJSON* el = nullptr;
    for (el = value ? value->child : nullptr; el != nullptr; el = el->next) {
        if (!cJSON_IsString(el) || el->valuestring == nullptr)
            continue;
        std::string key = el->valuestring;
        if (!key.empty() && key.back() == '=')
            key.pop_back();
        const int id = cfg->FindKey(key);
        if (id >= 0)
            cJSON_AddItemToObject(reply, el->valuestring, cJSON_CreateString(cfg->GetConfig(id).c_str()));
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "Type", m_type.c_str());
    cJSON_AddStringToObject(root, "Function", "ACK");
    cJSON_AddItemToObject(root, "Value", reply);
    SendJson(root);
    return true;
}

}  // namespace capnode
