// The display state shared by the display thread, the distribution threads,
// the console and the command handlers, and the display thread itself.
#include "hi_lowlatency.h"

WND_INFO_S in_layers[kDispWndMax + 1];
WND_INFO_S bk_in_layers[kDispWndMax + 1];
int layer_num = 0;
WND_INFO_S out_cuts[kDispCutsMax];
int cuts_num = 0;
int vdec_win_num[kDispVdecMax];
int vdec_vpss_map[kDispVdecMax][kDispWndMax];
hiRECT_S vpss_crop[kDispVdecMax][kDispWndMax];
hiRECT_S vpss_size[kDispVdecMax][kDispWndMax];
uint8_t vpss_update[kDispVdecMax];
int vpss_index[kDispWndMax];
hiPOINT_S dma_offset[kDispWndMax + 1];
VPSS_ATTACH_POOL_S vpss_attach_pool[kDispPoolMax];
VIDEO_FRAME_INFO_S stVpssFrmInfo[kDispWndMax][kDispRingSlots];
VIDEO_FRAME_INFO_S stVoFrmInfo[VFRM_BUTT];
int get_vpss[kDispWndMax];
KoData kodata;
int irqfd = -1;
int l_vdecFrame[kDispVdecMax] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int vdec_show_wait[kDispVdecMax];
uint32_t u32VoDevFrameRate = 60;
bool isUpdateBasemap = true;
bool last_bk_on = false;
bool kvm_hold = true;
int is_finishthd = 0;

void* LowLatencyShow(void*) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(LowLatencyShowRun()));
}

int LowLatencyShowRun() {
    return -1;
}
