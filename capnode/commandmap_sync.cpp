// Sync commands: setPacer (options of the frame-sync daemons, stopped so
// that their launcher starts them again; this node's own frame-sync role)
// and setViSync (VI-sync master, peers and repeat count).
#include "commandmap.h"
#include "commandmap_util.h"

namespace capnode {

namespace {

using cmd::Cfg;

// The settings of one daemon, in the order auto, module, rate, offset,
// master_delay, master_ip, master_port.
struct PacerIds {
    int id[7];
};
const PacerIds kVoPacer = {{Cfg::kTickAuto, Cfg::kTickModule, Cfg::kTickRate, Cfg::kTickOffset, Cfg::kTickMDelay,
                            Cfg::kTickServerIp, Cfg::kTickServerPort}};
const PacerIds kViPacer = {{Cfg::kViTickAuto, Cfg::kViTickModule, Cfg::kViTickRate, Cfg::kViTickOffset,
                            Cfg::kViTickMDelay, Cfg::kViTickServerIp, Cfg::kViTickServerPort}};

// A number member within [lo, hi]; prints the line (when given) for one outside.
cJSON* Ranged(cJSON* value, const char* key, int lo, int hi, const char* invalid) {
    cJSON* it = cmd::Num(value, key);
    if (!it)
        return nullptr;
    if (it->valueint < lo || it->valueint > hi) {
        if (invalid)
            CAPNODE_PRT("%s\n", invalid);
        return nullptr;
    }
    return it;
}

void StorePacer(cJSON* value, const PacerIds& ids) {
    if (cJSON* a = cmd::Bool(value, "auto"))
        cmd::Store(ids.id[0], cJSON_IsTrue(a) ? "1" : "0", "set pacer->auto set failed");
    if (cJSON* m = cmd::Str(value, "module")) {
        if (std::strcmp(m->valuestring, "master") == 0 || std::strcmp(m->valuestring, "slave") == 0)
            cmd::Store(ids.id[1], m->valuestring, "set pacer->module set failed");
        else
            CAPNODE_PRT("pacer->module Invalid format\n");
    }
    if (cJSON* r = Ranged(value, "rate", 1, 1023, "pacer->rate Invalid format"))
        cmd::Store(ids.id[2], r->valueint, "set pacer->rate set failed");
    if (cJSON* o = Ranged(value, "offset", -899, 899, "pacer->offset Invalid format"))
        cmd::Store(ids.id[3], o->valueint, "set pacer->offset set failed");
    if (cJSON* d = Ranged(value, "master_delay", -1, 16699, nullptr))
        cmd::Store(ids.id[4], d->valueint, "set pacer->master_delay set failed");
    cmd::StoreStr(value, "master_ip", ids.id[5], "set pacer->master ip set failed");
    cmd::StoreNum(value, "master_port", ids.id[6], "set pacer->master port set failed");
}

}  // namespace

bool CommandMap::SetPacerHandler(cJSON* value) {
    cJSON* name = cmd::Str(value, "name");
    if (name && std::strcmp(name->valuestring, "vi") == 0) {
        StorePacer(value, kViPacer);
        cmd::Shell("killall vi_pacer");
    } else if (name && std::strcmp(name->valuestring, "vo") == 0) {
        StorePacer(value, kVoPacer);
    }
    cmd::Save();
    // pacer is stopped only when the stored VO role no longer matches ours.
    const bool master = IsMasterRole(cmd::StoredText(Cfg::kTickModule));
    if (master && gb_master == 0) {
        cmd::Shell("killall pacer");
        gb_master = 1;
    } else if (!master && gb_master == 1) {
        cmd::Shell("killall pacer");
        gb_master = 0;
    }
    AckOk();
    return true;
}

bool CommandMap::SetViSyncHandler(cJSON* value) {
    if (cJSON* t = cmd::Num(value, "tovar_rtsp")) {
        cmd::Store(Cfg::kTovarRtsp, t->valueint, "set vi enable port set failed");
        tovar_rtsp = t->valueint;
    }
    cmd::StoreNum(value, "vi_sync", Cfg::kViSyncEnable, "set vi enable port set failed");
    if (cJSON* ip = cmd::Str(value, "master_ip")) {
        cmd::Store(Cfg::kViSyncMasterIp, ip->valuestring, "set vi master ip set failed");
        const bool master = NamesThisNode(ip->valuestring);
        cmd::Store(Cfg::kViSyncModule, master ? "master" : "slave", "set vi master ip set failed");
        vi_master = master ? 1 : 0;
        if (master)
            CAPNODE_PRT("1111111111111 master mode\n");
    }
    if (cJSON* times = cmd::Num(value, "times")) {
        if (times->valueint == 1 || times->valueint == 2)
            cmd::Store(Cfg::kViSyncTime, times->valueint, "set vi master times set failed");
        else
            CAPNODE_PRT("vimaster->times Invalid format\n");
    }
    cmd::StoreStr(value, "ip_table", Cfg::kViSyncIpMap, "set vi master map set failed");
    cmd::Save();
    LoadViSyncTable();
    AckOk();
    return true;
}

}  // namespace capnode
