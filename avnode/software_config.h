// The settings store of avnode: every setting is a text addressed by number
// (SW_CFG_ID_E). The number fixes the key text, the default and the file:
// ids 0 to 10 live in net.ini, 11 to 202 in software.ini (key=value lines,
// written in id order). Values are converted where they are used.
//
// The store is shared by the start-up, the command handlers (control
// receive thread) and every thread that reads a setting, so all values are
// guarded by one lock; GetConfig hands out copies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class SoftwareConfig {
public:
    enum SW_CFG_ID_E {
        kEth0Ip = 0,
        kEth0Mask = 1,
        kEth0Gateway = 2,
        kEth0Dns = 3,
        kEth0Mac = 4,
        kEth1Ip = 5,
        kEth1Mask = 6,
        kEth1Gateway = 7,
        kEth1Dns = 8,
        kEth1Mac = 9,
        kNodeName = 10,
        kLuma = 11,
        kContrast = 12,
        kHue = 13,
        kSaturation = 14,
        kVdecWidth = 15,
        kVdecHeight = 16,
        kVdecChnMax = 17,
        kVdecMode = 18,
        kVoIntfSync = 19,
        kVoChnMax = 20,
        kVoHact = 21,
        kVoHbb = 22,
        kVoHtotal = 23,
        kVoVact = 24,
        kVoVbb = 25,
        kVoVtotal = 26,
        kVoRefreshRate = 27,
        kVoBackGround = 28,
        kVoOutputModel = 29,
        kForceOutput = 30,
        kOutColorSpace = 31,
        kEdid = 32,
        kEnEncode = 33,
        kChn0_M_VENC_W = 34,
        kChn0_M_VENC_H = 35,
        kChn0_M_DstFrmRate = 36,
        kChn0_M_VENC_SAME_INPUT = 37,
        kChn0_M_VENC_Type = 38,
        kChn0_M_Gop = 39,
        kChn0_M_StreamQuality = 40,
        kChn0_S0_VENC_W = 41,
        kChn0_S0_VENC_H = 42,
        kChn0_S0_DstFrmRate = 43,
        kChn0_S0_VENC_SAME_INPUT = 44,
        kChn0_S0_VENC_Type = 45,
        kChn0_S0_Gop = 46,
        kChn0_S0_StreamQuality = 47,
        kChn0_M_McastEnable = 48,
        kChn0_M_McastIp = 49,
        kChn0_M_McastPort = 50,
        kChn0_S0_McastEnable = 51,
        kChn0_S0_McastIp = 52,
        kChn0_S0_McastPort = 53,
        kChn0_Snap_W = 54,
        kChn0_Snap_H = 55,
        kChn0_Snap_Quality = 56,
        kChn0_Snap_McastEnable = 57,
        kChn0_Snap_McastIp = 58,
        kChn0_Snap_McastPort = 59,
        kChn0_Snap_McastFreq = 60,
        kAu_McastEnable = 61,
        kAu_McastIp = 62,
        kAu_McastPort = 63,
        kSnapEnable = 64,
        kSnapType = 65,
        kSnapGop = 66,
        kSnapIpAddr = 67,
        kSnapPort = 68,
        kSnapFrmRate = 69,
        kSnapWidth = 70,
        kSnapHeight = 71,
        kSnapCropWidth = 72,
        kSnapCropHeight = 73,
        kSnapQuality = 74,
        kSnapPackInterval = 75,
        kUVC_En = 76,
        kUVC_M_VENC_En = 77,
        kUVC_M_VENC_W = 78,
        kUVC_M_VENC_H = 79,
        kUVC_M_DstFrmRate = 80,
        kUVC_M_VENC_SAME_INPUT = 81,
        kUVC_M_VENC_Type = 82,
        kUVC_M_Gop = 83,
        kUVC_M_RcMode = 84,
        kUVC_M_Profile = 85,
        kUVC_M_BitRate = 86,
        kUVC_M_MIN_QP = 87,
        kUVC_M_MAX_QP = 88,
        kUVC_M_MINI_PROP = 89,
        kUVC_M_MAXI_PROP = 90,
        kUVC_M_MinI_Qp = 91,
        kUVC_M_I_QP = 92,
        kUVC_M_P_QP = 93,
        kUVC_M_B_QP = 94,
        kUVC_M_McastEnable = 95,
        kUVC_M_McastIpAddr = 96,
        kUVC_M_McastPort = 97,
        kUVC_S0_VENC_En = 98,
        kUVC_S0_VENC_W = 99,
        kUVC_S0_VENC_H = 100,
        kUVC_S0_DstFrmRate = 101,
        kUVC_S0_VENC_SAME_INPUT = 102,
        kUVC_S0_VENC_Type = 103,
        kUVC_S0_Gop = 104,
        kUVC_S0_RcMode = 105,
        kUVC_S0_Profile = 106,
        kUVC_S0_BitRate = 107,
        kUVC_S0_MIN_QP = 108,
        kUVC_S0_MAX_QP = 109,
        kUVC_S0_MINI_PROP = 110,
        kUVC_S0_MAXI_PROP = 111,
        kUVC_S0_MinI_Qp = 112,
        kUVC_S0_I_QP = 113,
        kUVC_S0_P_QP = 114,
        kUVC_S0_B_QP = 115,
        kUVC_S0_McastEnable = 116,
        kUVC_S0_McastIpAddr = 117,
        kUVC_S0_McastPort = 118,
        kUVC_SnapEnable = 119,
        kUVC_SnapMcastIpAddr = 120,
        kUVC_SnapMcastPort = 121,
        kUVC_SnapFrmRate = 122,
        kUVC_SnapWidth = 123,
        kUVC_SnapHeight = 124,
        kUVC_SnapQuality = 125,
        kUVC_SnapMcastEnable = 126,
        kUVC_SnapPackLen = 127,
        kUVC_SnapPackInterval = 128,
        kAiDev = 129,
        kAoDev = 130,
        kAoSampleRate = 131,
        kAoVolume = 132,
        kAoDelay = 133,
        kAoAdjust = 134,
        kAiWorkMode = 135,
        kAoWorkMode = 136,
        kAudioLoop = 137,
        kAudioMute = 138,
        kBaseMapModel = 139,
        kBackgroundColour = 140,
        kPicturePath = 141,
        kPictureSize_x = 142,
        kPictureSize_y = 143,
        kPictureSize_w = 144,
        kPictureSize_h = 145,
        kPictureCrop_x = 146,
        kPictureCrop_y = 147,
        kPictureCrop_w = 148,
        kPictureCrop_h = 149,
        kVideoWallID = 150,
        kOsdMaxWidth = 151,
        kOsdMaxHeight = 152,
        kOSDTotalLength = 153,
        kOsdPosX = 154,
        kOsdPosY = 155,
        kOsdHigh = 156,
        kOsdText = 157,
        kOSDBGTransparent = 158,
        kOsdBGColor = 159,
        kOsdFontColor = 160,
        kOsdFontSize = 161,
        kOsdMoveCycle = 162,
        kOsdMoveDirection = 163,
        kOsdEnable = 164,
        kOsdMoveEnable = 165,
        kOsdTextXstart = 166,
        kSysSyncCompensation = 167,
        kSysRotate = 168,
        kSysEthUser = 169,
        kSysEthNum = 170,
        kSysFixMac = 171,
        kSysTTL = 172,
        kNoSignalColor = 173,
        kNoInputColor = 174,
        kSyncCntDown = 175,
        kBaseLockedFrame = 176,
        kTickAuto = 177,
        kTickModule = 178,
        kTickRate = 179,
        kTickFine = 180,
        kTickOffset = 181,
        kTickMDelay = 182,
        kTickServerIp = 183,
        kTickServerPort = 184,
        kVoTth = 185,
        kOsdDebug = 186,
        kIgmpReply = 188,
        kIgmpSendInterval = 189,
        kRtspPWEnable = 190,
        kRtspUser = 191,
        kRtspPasswd = 192,
        kASPSvIp = 193,
        kASPSvPort = 194,
        kSdvoeEnable = 195,
        kEnBootLogo = 196,
        kEnTitleOSD = 197,
        kEnKvmOSD = 198,
        kEnLoopOut = 199,
        kMCtrlProtocol = 200,
        kAstUser = 201,
        kAstPasswd = 202,
    };

    // Highest setting number; 187 is not assigned.
    static constexpr int kCfgIdMax = kAstPasswd;
    static constexpr int kCfgIdNum = kCfgIdMax + 1;
    // The last number kept in net.ini.
    static constexpr int kNetCfgLast = kNodeName;
    // Lines longer than this are not settings; they are skipped with a warning.
    static constexpr size_t kMaxLineLen = 4095;

    SoftwareConfig();
    ~SoftwareConfig();
    SoftwareConfig(const SoftwareConfig&) = delete;
    SoftwareConfig& operator=(const SoftwareConfig&) = delete;

    // Reads net.ini and software.ini (and /data/node_name) into the values; a
    // value that breaks its key's rule is logged and replaced by the
    // default; 1.
    int ReadConfig();
    // Writes net.ini and, unless net_only, software.ini; 1 on success, 0 on failure.
    int SaveConfig(bool net_only);
    // One raw log line per setting (key text and value); secrets are masked.
    void PrintConfig();

    // Copy of the value text; "error" for a number outside 0 to kCfgIdMax.
    std::string GetConfig(int id) const;
    // Store a value (memory only; SaveConfig keeps it). False for a number
    // outside the table, the unassigned number, or a text holding CR or LF.
    // A value that breaks the key's rule (settings_rules.h) is refused too.
    bool SetConfig(int id, const std::string& value);
    bool SetConfig(int id, int value);
    // Every value back to its default, as the store starts (memory only:
    // the files stay as they are).
    void ResetToDefaults();
    // The number its readers take from the value (str2int of the text).
    int GetInt(int id) const;

    // The platform value of a setting's text (see the tables in the source);
    // -1 for a number that has no table.
    int translate_params(int id, std::string text);

    // Applies the network settings with ifconfig and route.
    void SetNetwork();
    void do_set_net(const std::string& ip, const std::string& mask, const std::string& gateway,
                    const std::string& dns, const std::string& iface);
    void do_set_mac(const std::string& mac, const std::string& iface);

    // Base64 text of an AES-256/ECB cipher text -> the plain text up to its first NUL.
    void AesDecrypt(const std::string& stored, const std::string& tag, std::string& out);

    // Copies the often-read settings into the process-wide globals; 1.
    int LoadConfigToGlobal();

    // Key name of a setting ("kEth0Ip"); "" for a number outside the table.
    static const char* KeyName(int id);
    static const char* DefaultValue(int id);
    // True when the number names a setting of the table.
    static bool IsAssigned(int id);

    const char* SoftwareIniPath() const { return software_path_; }
    const char* NetIniPath() const { return net_path_; }

private:
    void ReadFile(const char* path, int first, int last);
    bool WriteFile(const char* path, int first, int last, const std::vector<std::string>& values);

    // Locking order: save_lock_, then lock_ (a save copies the values under
    // it and writes the files without it), then the logger's output lock (a
    // value outside its range is logged under lock_). Nothing else is taken
    // under either.
    mutable std::mutex lock_;      // guards values_
    std::mutex save_lock_;         // one writer of the files at a time
    std::vector<std::string> values_;
    char software_path_[36];
    char net_path_[36];
    char keys_[kCfgIdNum][56];
};
