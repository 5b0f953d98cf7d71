// Frame-pool work of the console's loaders: the OSD list pictures (frame
// slots 5 to 8) and the no-signal picture of the OSD canvas (slot 3). The
// pool and the picture loader belong to the display; until the display is
// linked these steps do nothing.
#include <sys/stat.h>

#include "common.h"
#include "kvm_internal.h"
#include "singleton.h"
#include "software_config.h"

#if __has_include("hi_lowlatency.h")
#include "hi_lowlatency.h"
#include "hi35xx_comm_fun.h"
#define KVM_HAVE_DISPLAY 1
#endif

namespace kvm {

void LoadListPictures() {
#ifdef KVM_HAVE_DISPLAY
    static const char* const kFiles[4] = {
        "/data/server_data/storage/kvm_list.jpg", "/data/server_data/storage/kvm_list_1.jpg",
        "/data/server_data/storage/kvm_list_2.jpg", "/data/server_data/storage/kvm_list_3.jpg"};
    hiRECT_S all = {0, 0, OsdLayout().kvm_size.u32Width, OsdLayout().kvm_size.u32Height};
    for (int i = 0; i < 4; ++i) {
        struct stat st;
        if (i > 0 && stat(kFiles[i], &st) != 0) continue;
        ShowJpegImageFromFile(kFiles[i], static_cast<VIDEO_FRAME_INDEX_E>(5 + i), all, Records().local_kvm.list_pic[i]);
    }
#endif
}

void PaintNoSignal() {
    const std::string text = Singleton<SoftwareConfig>::getInstance()->GetConfig(SoftwareConfig::kNoSignalColor);
#ifdef KVM_HAVE_DISPLAY
    // The setting is written red first (0xRRGGBB), as every colour setting.
    hiRECT_S all = {0, 0, OsdLayout().kvm_size.u32Width, OsdLayout().kvm_size.u32Height};
    HI35xx_SetYUV420FrameRGB(stVoFrmInfo[3], all, HI35xx_RgbOfText(text.c_str()));
    NoteComposeWrite();  // the no-signal picture
#else
    (void)text;
#endif
}

}  // namespace kvm
