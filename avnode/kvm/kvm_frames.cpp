// Frame-pool work of the console's loaders: the OSD list pictures (frame
// slots 5 to 8) and the no-signal picture of the OSD canvas (slot 3). The
// pool and the picture loader belong to the display.
#include <sys/stat.h>

#include "common.h"
#include "display_console.h"
#include "hi35xx_comm_fun.h"
#include "kvm_internal.h"
#include "singleton.h"
#include "software_config.h"

namespace kvm {

void LoadListPictures() {
    static const char* const kFiles[4] = {
        "/data/server_data/storage/kvm_list.jpg", "/data/server_data/storage/kvm_list_1.jpg",
        "/data/server_data/storage/kvm_list_2.jpg", "/data/server_data/storage/kvm_list_3.jpg"};
    hiRECT_S all = {0, 0, OsdLayout().kvm_size.u32Width, OsdLayout().kvm_size.u32Height};
    for (int i = 0; i < 4; ++i) {
        struct stat st;
        if (i > 0 && stat(kFiles[i], &st) != 0) continue;
        ShowJpegImageFromFile(kFiles[i], static_cast<VIDEO_FRAME_INDEX_E>(5 + i), all, Records().local_kvm.list_pic[i]);
    }
}

void PaintNoSignal() {
    const std::string text = Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kNoSignalColor);
    // The setting is written red first (0xRRGGBB), as every colour setting.
    hiRECT_S all = {0, 0, OsdLayout().kvm_size.u32Width, OsdLayout().kvm_size.u32Height};
    HI35xx_SetYUV420FrameRGB(SharedDisplay().stVoFrmInfo[3], all, HI35xx_RgbOfText(text.c_str()));
    NoteComposeWrite();  // the no-signal picture
}

}  // namespace kvm
