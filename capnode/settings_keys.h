// The settings of capnode: number, key text, built-in default and rule of
// each of the 243 values, one row per setting. Ids 0 to 5 live in net.ini,
// 6 to 242 in venc.ini. The key texts, the defaults and the numbering are
// the stored format: files written by earlier versions are read with them.
//
// X(id, key, default, rule) for every setting, in id order. The rule is
// what the value may hold (settings_rules.h): ANY text, R(lo, hi) a number
// within [lo, hi], ONE(set) one of a set of numbers; the number is the one
// the readers take from the text.
#pragma once

namespace capnode {
namespace setting_bounds {

// The highest number a 16-bit port can hold, and the top of the port rows that carry a range. The
// low end differs with the use: the rows for kRtspPort (18) and kChn0_SnapPort (133) begin at 1,
// so port 0 is refused there, while the multicast and read-back ports begin at 0 because their own
// default is "0" and has to pass. With R(0, kPortMax) the value 65535 is accepted and 65536 is
// refused. A few port rows, such as kWebPort and kTickServerPort, are ANY and do not use this
// bound; kTickServerPort has the default "-1", which a port range would refuse.
constexpr int kPortMax = 65535;
// The encoders' largest picture; the main stream is further held to the
// capture size by the pipeline, so its own bound is the platform's.
constexpr int kEncMaxW = 1920, kEncMaxH = 1200, kPlatformMax = 4096;
// The largest text size of the overlay and the repeat count of a stream
// packet.
constexpr int kOsdSizeMax = 200;
constexpr int kMcastNumMax = 8;
// A set and not a range, because the numbers between the two mean nothing here: R(96, 265) would
// let 97 through, ONE(kPayloads) refuses it. It is the rule of the five encoder type rows, ids 80,
// 98 and 117 in the kChn0 blocks and 193 and 212 in the kUVC blocks, whose defaults are "265"
// except for "96" at 117. ONE takes the array by reference and reads its length from the type, so
// a new entry needs no count beside it. As an inline variable the array is one object for the
// whole program, however many files include this header.
inline constexpr int kPayloads[] = {96, 265};  // H.264, H.265
// The rule of one row, kAiSampleRate (26), whose default "48000" has to stay in the list because
// start-up falls back to it without a further check. Only exact members pass: 44100 is accepted,
// while 44000 is refused although it lies between two entries. Taking a rate out also affects
// devices already in use, since a stored value that is no longer listed is replaced by "48000" at
// the next read of the files. The rule looks at this one value alone; kAiBitRate (28) has its own
// row with ANY and is not compared with the rate.
inline constexpr int kSampleRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// Used by kViSyncTime (183), default "1". For whole numbers the set accepts the same values as
// R(1, 2) would, but the kind of rule makes a difference to callers: SettingRange gives limits
// only for a ranged setting, so a command that clamps gets none here, and a 3 is refused and not
// pulled down to 2. A 0 is refused too, so an accepted setting asks for at least one send. A third
// choice is added by extending this list alone, because the row and the check both take the set
// from here.
inline constexpr int kSyncTimes[] = {1, 2};  // sends of each VI-sync message

}  // namespace setting_bounds
}  // namespace capnode

// The fields of one encoder block; maxw and maxh bound its picture size.
#define CAPNODE_ENCODER_FIELDS(X, tag, base, maxw, maxh, w, h, same, type, gop, br, iqp, pqp, bqp, dst, stat) \
    X(base + 0, kChn0_##tag##_VENC_W, w, R(64, maxw))                                                        \
    X(base + 1, kChn0_##tag##_VENC_H, h, R(64, maxh))                                                        \
    X(base + 2, kChn0_##tag##_VENC_SAME_INPUT, same, ANY)                                                    \
    X(base + 3, kChn0_##tag##_VENC_Type, type, ONE(kPayloads))                                               \
    X(base + 4, kChn0_##tag##_Gop, gop, R(1, 65535))                                                         \
    X(base + 5, kChn0_##tag##_RcMode, "0", R(0, 3))                                                          \
    X(base + 6, kChn0_##tag##_Profile, "2", ANY)                                                             \
    X(base + 7, kChn0_##tag##_BitRate, br, R(1, 1000000))                                                    \
    X(base + 8, kChn0_##tag##_MIN_QP, "10", R(0, 51))                                                        \
    X(base + 9, kChn0_##tag##_MAX_QP, "51", R(0, 51))                                                        \
    X(base + 10, kChn0_##tag##_MINI_PROP, "1", ANY)                                                          \
    X(base + 11, kChn0_##tag##_MAXI_PROP, "20", ANY)                                                         \
    X(base + 12, kChn0_##tag##_MinI_Qp, "10", R(0, 51))                                                      \
    X(base + 13, kChn0_##tag##_I_QP, iqp, R(0, 51))                                                          \
    X(base + 14, kChn0_##tag##_P_QP, pqp, R(0, 51))                                                          \
    X(base + 15, kChn0_##tag##_B_QP, bqp, ANY)                                                               \
    X(base + 16, kChn0_##tag##_DstFrmRate, dst, R(1, 240))                                                   \
    X(base + 17, kChn0_##tag##_StatTime, stat, R(1, 60))

// One USB camera encoder block of 19 ids. It follows CAPNODE_ENCODER_FIELDS, but the enable flag
// sits at offset 0 and pushes each later field up by one: the width is base + 1 here and base + 0
// there. Type and Gop are fixed at "265" and "10", so the macro has no parameters for them. Base
// 189 fills 189 to 207 and base 208 fills 208 to 226, which is why the next plain row is 227. The
// id reaches X as an unbracketed sum such as 189 + 17, so an X that computes with it must bracket
// it first.
#define CAPNODE_UVC_FIELDS(X, tag, base, maxw, maxh, w, h, same, br, iqp, pqp, bqp, dst, stat) \
    X(base + 0, kUVC_##tag##_VENC_En, "0", ANY)                                               \
    X(base + 1, kUVC_##tag##_VENC_W, w, R(64, maxw))                                          \
    X(base + 2, kUVC_##tag##_VENC_H, h, R(64, maxh))                                          \
    X(base + 3, kUVC_##tag##_VENC_SAME_INPUT, same, ANY)                                      \
    X(base + 4, kUVC_##tag##_VENC_Type, "265", ONE(kPayloads))                                \
    X(base + 5, kUVC_##tag##_Gop, "10", R(1, 65535))                                          \
    X(base + 6, kUVC_##tag##_RcMode, "0", R(0, 3))                                            \
    X(base + 7, kUVC_##tag##_Profile, "2", ANY)                                               \
    X(base + 8, kUVC_##tag##_BitRate, br, R(1, 1000000))                                      \
    X(base + 9, kUVC_##tag##_MIN_QP, "10", R(0, 51))                                          \
    X(base + 10, kUVC_##tag##_MAX_QP, "51", R(0, 51))                                         \
    X(base + 11, kUVC_##tag##_MINI_PROP, "1", ANY)                                            \
    X(base + 12, kUVC_##tag##_MAXI_PROP, "20", ANY)                                           \
    X(base + 13, kUVC_##tag##_MinI_Qp, "10", R(0, 51))                                        \
    X(base + 14, kUVC_##tag##_I_QP, iqp, R(0, 51))                                            \
    X(base + 15, kUVC_##tag##_P_QP, pqp, R(0, 51))                                            \
    X(base + 16, kUVC_##tag##_B_QP, bqp, ANY)                                                 \
    X(base + 17, kUVC_##tag##_DstFrmRate, dst, R(1, 240))                                     \
    X(base + 18, kUVC_##tag##_StatTime, stat, R(1, 60))

#define CAPNODE_MCAST_FIELDS(X, tag, base, ip)                 \
    X(base + 0, kChn0_##tag##_McastEnable, "0", ANY)           \
    X(base + 1, kChn0_##tag##_McastIp, ip, ANY)                \
    X(base + 2, kChn0_##tag##_McastPort, "0", R(0, kPortMax))  \
    X(base + 3, kChn0_##tag##_McastLen, "0", ANY)              \
    X(base + 4, kChn0_##tag##_McastDelay, "0", ANY)            \
    X(base + 5, kChn0_##tag##_McastNum, "1", R(0, kMcastNumMax))

// A new row goes at the end with the next id, and the count in SoftwareConfig has to grow with it;
// settings_rules.cpp stops the build on a gap, a repeat or a wrong total. Blocks take a run of ids
// from their base: 77 plus 18 fields leads to 95, and 114 plus 18 leads to 132. Each default must
// satisfy its own rule, since it is the fallback for a bad stored value. The snapshot corner stops
// at 1920 - 64 = 1856, which leaves room for the smallest width. Remarks between rows need the
// block form, because a // would swallow all rows after it.
#define CAPNODE_SETTINGS(X)                                                                            \
    /* network and system */                                                                           \
    X(0, kEth0Ip, "0.0.0.0", ANY)                                                                    \
    X(1, kEth0Mask, "0.0.0.0", ANY)                                                                  \
    X(2, kEth0Gateway, "0.0.0.0", ANY)                                                               \
    X(3, kEth0Dns, "0.0.0.0", ANY)                                                                   \
    X(4, kEth0Mac, "00:00:00:00:00:00", ANY)                                                         \
    X(5, kNodeName, "null", ANY)                                                                     \
    X(6, kEth1Ip, "0.0.0.0", ANY)                                                                    \
    X(7, kEth1Mask, "0.0.0.0", ANY)                                                                  \
    X(8, kEth1Gateway, "0.0.0.0", ANY)                                                               \
    X(9, kEth1Dns, "0.0.0.0", ANY)                                                                   \
    X(10, kEth1Mac, "00:00:00:00:00:00", ANY)                                                        \
    X(11, kSysEthUser, "eth0", ANY)                                                                  \
    X(12, kWebPort, "80", ANY)                                                                       \
    X(13, kUdpSvPort, "12345", ANY)                                                                  \
    X(14, kSysTTL, "1", R(0, 255))                                                                   \
    X(15, kHdmiGain, "0", ANY)                                                                       \
    X(16, kMcastLevel, "-1", R(-1, 255))                                                             \
    X(17, kRtspPWEnable, "0", ANY)                                                                   \
    X(18, kRtspPort, "554", R(1, kPortMax))                                                          \
    X(19, kRtspUser, "admin", ANY)                                                                   \
    X(20, kRtspPasswd, "x7TwZc6BsX7bRz3hJp9wFo==", ANY)                                              \
    X(21, kBGMode, "1", ANY)                                                                         \
    X(22, kSysFixMac, "0", ANY)                                                                      \
    X(23, kOled, "1", ANY)                                                                           \
    X(24, kViInputModel, "HDMI", ANY)                                                                \
    X(25, kAutoSave, "0", ANY)                                                                       \
    /* audio */                                                                                        \
    X(26, kAiSampleRate, "48000", ONE(kSampleRates))                                                 \
    X(27, kChn0_AiCoderFormat, "0", ANY)                                                             \
    X(28, kAiBitRate, "128000", ANY)                                                                 \
    X(29, kChn0_AiDev, "3.5mm", ANY)                                                                 \
    X(30, kChn0_Ai_Volume, "16", ANY)                                                                \
    X(31, kChn0_Ao_Volume, "0", ANY)                                                                 \
    X(32, kChn0_Ao_OutModel, "3.5mm", ANY)                                                           \
    X(33, kHdmi0_Au_McastEnable, "0", ANY)                                                           \
    X(34, kHdmi0_Au_McastIp, "0", ANY)                                                               \
    X(35, kHdmi0_Au_McastPort, "0", R(0, kPortMax))                                                  \
    X(36, kAnalog_Au_McastEnable, "0", ANY)                                                          \
    X(37, kAnalog_Au_McastIp, "0", ANY)                                                              \
    X(38, kAnalog_Au_McastPort, "0", R(0, kPortMax))                                                 \
    X(39, kI2s_Au_McastEnable, "0", ANY)                                                             \
    X(40, kI2s_Au_McastIp, "0", ANY)                                                                 \
    X(41, kI2s_Au_McastPort, "0", R(0, kPortMax))                                                    \
    /* input */                                                                                        \
    X(42, kChn0_VI_Crop_Enable, "0", ANY)                                                            \
    X(43, kChn0_VI_X, "0", R(0, 65534))                                                              \
    X(44, kChn0_VI_Y, "0", R(0, 65534))                                                              \
    X(45, kChn0_VI_Width, "0", R(0, 65534))                                                          \
    X(46, kChn0_VI_Height, "0", R(0, 65534))                                                         \
    X(47, kChn0_VI_W, "1920", R(64, kPlatformMax))                                                   \
    X(48, kChn0_VI_H, "1080", R(64, kPlatformMax))                                                   \
    X(49, kChn0_SrcFrmRate, "60", R(1, 240))                                                         \
    X(50, kEdid, "0", ANY)                                                                           \
    X(51, kEdid_From, "0", ANY)                                                                      \
    X(52, kChn0_VI_Module, "0", ANY)                                                                 \
    X(53, kChn0_VI_InputScanMode, "0", ANY)                                                          \
    X(54, kChn0_VI_ICapSel, "0", ANY)                                                                \
    /* stream multicast, audio read-back */                                                            \
    CAPNODE_MCAST_FIELDS(X, M, 55, "0.0.0.0")                                                          \
    CAPNODE_MCAST_FIELDS(X, S0, 61, "0.0.0.0")                                                         \
    CAPNODE_MCAST_FIELDS(X, S1, 67, "0")                                                               \
    X(73, kChn0_A_RBackEnable, "0", ANY)                                                             \
    X(74, kChn0_A_RBackIp, "0.0.0.0", ANY)                                                           \
    X(75, kChn0_A_RBackPort, "0", R(0, kPortMax))                                                    \
    X(76, kChn0_A_RBackFreq, "0", R(0, 3600000))                                                     \
    /* encoders */                                                                                     \
    CAPNODE_ENCODER_FIELDS(X, M, 77, kPlatformMax, kPlatformMax, "1920", "1080", "1", "265", "10", "15000", "25", "28", "21", "60", "1") \
    CAPNODE_ENCODER_FIELDS(X, S0, 95, kEncMaxW, kEncMaxH, "960", "540", "0", "265", "10", "4000", "20", "23", "23", "30", "60") \
    X(113, kChn0_S1_VENC_En, "1", ANY)                                                               \
    CAPNODE_ENCODER_FIELDS(X, S1, 114, kEncMaxW, kEncMaxH, "480", "270", "0", "96", "30", "1000", "20", "23", "23", "30", "60") \
    /* snapshots */                                                                                    \
    X(132, kChn0_SnapEnable, "1", ANY)                                                               \
    X(133, kChn0_SnapPort, "54321", R(1, kPortMax))                                                  \
    X(134, kChn0_SnapLen, "1200", R(1, 65536))                                                       \
    X(135, kChn0_Snap_Delay, "0", R(0, 999999))                                                      \
    X(136, kChn0_Snap_CropEn, "0", ANY)                                                              \
    X(137, kChn0_Snap_X, "0", R(0, kEncMaxW - 64))                                                   \
    X(138, kChn0_Snap_Y, "0", R(0, kEncMaxH - 64))                                                   \
    X(139, kChn0_Snap_W, "320", R(64, kEncMaxW))                                                     \
    X(140, kChn0_Snap_H, "180", R(64, kEncMaxH))                                                     \
    X(141, kChn0_Snap_Quality, "50", R(1, 99))                                                       \
    X(142, kChn0_Snap_McastEnable, "0", ANY)                                                         \
    X(143, kChn0_Snap_McastIp, "0.0.0.0", ANY)                                                       \
    X(144, kChn0_Snap_McastPort, "0", R(0, kPortMax))                                                \
    X(145, kChn0_Snap_McastFreq, "20", R(1, 240))                                                    \
    X(146, kChn0_Snap_McastLevel, "-1", R(-1, 255))                                                  \
    /* output and picture, text overlay */                                                             \
    X(147, kVoOutputModel, "HDMI", ANY)                                                              \
    X(148, kForceOutput, "1", ANY)                                                                   \
    X(149, kHW_Loop_Enable, "0", ANY)                                                                \
    X(150, kOut_SameIn, "0", ANY)                                                                    \
    X(151, kLuma, "50", R(0, 100))                                                                   \
    X(152, kContrast, "50", R(0, 100))                                                               \
    X(153, kHue, "50", R(0, 100))                                                                    \
    X(154, kSaturation, "50", R(0, 100))                                                             \
    X(155, kChn0_Osd_Enable, "0", ANY)                                                               \
    X(156, kChn0_Osd_Name, "OSD TEST", ANY)                                                          \
    X(157, kChn0_Osd_Color, "#DC1437", ANY)                                                          \
    X(158, kChn0_Osd_X, "50", R(0, kPlatformMax))                                                    \
    X(159, kChn0_Osd_Y, "50", R(0, kPlatformMax))                                                    \
    X(160, kChn0_Osd_Mode, "0", ANY)                                                                 \
    X(161, kChn0_Osd_High, "250", R(0, kPlatformMax))                                                \
    X(162, kChn0_Osd_Size, "60", R(1, kOsdSizeMax))                                                  \
    X(163, kChn0_Osd_Transparent, "1", ANY)                                                          \
    X(164, kChn0_Osd_BGColor, "0", ANY)                                                              \
    /* frame-sync tick */                                                                              \
    X(165, kTickAuto, "0", ANY)                                                                      \
    X(166, kTickModule, "slave", ANY)                                                                \
    X(167, kTickRate, "512", R(1, 1023))                                                             \
    X(168, kTickOffset, "80", R(-899, 899))                                                          \
    X(169, kTickMDelay, "-1", R(-1, 16699))                                                          \
    X(170, kTickServerIp, "-1", ANY)                                                                 \
    X(171, kTickServerPort, "-1", ANY)                                                               \
    X(172, kViTickAuto, "0", ANY)                                                                    \
    X(173, kViTickModule, "master", ANY)                                                             \
    X(174, kViTickRate, "512", R(1, 1023))                                                           \
    X(175, kViTickOffset, "80", R(-899, 899))                                                        \
    X(176, kViTickMDelay, "-1", R(-1, 16699))                                                        \
    X(177, kViTickServerIp, "-1", ANY)                                                               \
    X(178, kViTickServerPort, "-1", ANY)                                                             \
    /* input sync */                                                                                   \
    X(179, kViSyncEnable, "0", ANY)                                                                  \
    X(180, kTovarRtsp, "0", ANY)                                                                     \
    X(181, kViSyncModule, "master", ANY)                                                             \
    X(182, kViSyncMasterIp, "127.0.0.1", ANY)                                                        \
    X(183, kViSyncTime, "1", ONE(kSyncTimes))                                                        \
    X(184, kViSyncIpMap, "127.0.0.1", ANY)                                                           \
    /* USB camera (stored only) */                                                                     \
    X(185, kUVC_En, "0", ANY)                                                                        \
    X(186, kUVC_W, "1920", ANY)                                                                      \
    X(187, kUVC_H, "1080", ANY)                                                                      \
    X(188, kUVC_FrmRate, "60", ANY)                                                                  \
    CAPNODE_UVC_FIELDS(X, M, 189, kPlatformMax, kPlatformMax, "1920", "1080", "1", "15000", "25", "28", "21", "60", "1")           \
    CAPNODE_UVC_FIELDS(X, S0, 208, kEncMaxW, kEncMaxH, "960", "540", "0", "4000", "20", "23", "23", "30", "60")            \
    X(227, kUVC_M_McastEnable, "0", ANY)                                                             \
    X(228, kUVC_M_McastIpAddr, "0.0.0.0", ANY)                                                       \
    X(229, kUVC_M_McastPort, "0", R(0, kPortMax))                                                    \
    X(230, kUVC_S0_McastEnable, "0", ANY)                                                            \
    X(231, kUVC_S0_McastIpAddr, "0.0.0.0", ANY)                                                      \
    X(232, kUVC_S0_McastPort, "0", R(0, kPortMax))                                                   \
    X(233, kUVC_SnapEnable, "0", ANY)                                                                \
    X(234, kUVC_SnapWidth, "320", R(64, kEncMaxW))                                                   \
    X(235, kUVC_SnapHeight, "180", R(64, kEncMaxH))                                                  \
    X(236, kUVC_SnapFrmRate, "20", ANY)                                                              \
    X(237, kUVC_SnapQuality, "50", R(1, 99))                                                         \
    X(238, kUVC_SnapPackLen, "1200", R(1, 65536))                                                    \
    X(239, kUVC_SnapPackInterval, "0", ANY)                                                          \
    X(240, kUVC_SnapMcastEnable, "0", ANY)                                                           \
    X(241, kUVC_SnapMcastIpAddr, "0.0.0.0", ANY)                                                     \
    X(242, kUVC_SnapMcastPort, "0", R(0, kPortMax))
