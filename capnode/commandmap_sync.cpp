// Sync commands: setPacer (options of the frame-sync daemons, stopped so
// that their launcher starts them again; this node's own frame-sync role)
// and setViSync (VI-sync master, peers and repeat count).
#include "commandmap.h"
#include "commandmap_util.h"

namespace capnode {

using cmd::Cfg;

bool CommandMap::SetPacerHandler(cJSON* value) {
    const members::Command& rows = cmd::Rows("setPacer");
    const members::Member& name_row = members::Row(rows, "name");
    cJSON* name = members::Take(value, name_row);
    const int col = name ? members::TextIndex(name_row, name->valuestring) : -1;  // 0 vo, 1 vi
    // Each option after its check, in row order (a value outside its
    // range or values is logged and left).
    if (col >= 0)
        for (int i = 0; i < rows.nmembers; ++i)
            cmd::StoreMember(value, rows.members[i], col);
    if (col == 1)
        cmd::Shell("killall vi_pacer");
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
    const members::Command& rows = cmd::Rows("setViSync");
    if (cmd::StoreMember(value, members::Row(rows, "tovar_rtsp"), 0))
        tovar_rtsp = cmd::Stored(Cfg::kTovarRtsp);
    cmd::StoreMember(value, members::Row(rows, "vi_sync"), 0);
    const members::Member& master_row = members::Row(rows, "master_ip");
    cJSON* ip = members::Take(value, master_row);
    // The role follows a master address that was stored, not a refused one.
    if (ip && cmd::StoreMember(value, master_row, 0)) {
        const bool master = NamesThisNode(ip->valuestring);
        cmd::Store(Cfg::kViSyncModule, master ? "master" : "slave", "set vi master ip set failed");
        vi_master = master ? 1 : 0;
        if (master)
            CAPNODE_PRT("1111111111111 master mode\n");
    }
    cmd::StoreMember(value, members::Row(rows, "times"), 0);
    cmd::StoreMember(value, members::Row(rows, "ip_table"), 0);
    cmd::Save();
    LoadViSyncTable();
    AckOk();
    return true;
}

}  // namespace capnode
