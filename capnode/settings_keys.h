// The settings of capnode: number, key text and built-in default of each of
// the 243 values. Ids 0 to 5 live in net.ini, 6 to 242 in venc.ini. The key
// texts, the defaults and the numbering are the stored format: files
// written by earlier versions are read with them.
//
// X(id, key, default) for every setting, in id order.
#pragma once

#define CAPNODE_ENCODER_FIELDS(X, tag, base, w, h, same, type, gop, br, iqp, pqp, bqp, dst, stat) \
    X(base + 0, kChn0_##tag##_VENC_W, w)                                                           \
    X(base + 1, kChn0_##tag##_VENC_H, h)                                                           \
    X(base + 2, kChn0_##tag##_VENC_SAME_INPUT, same)                                               \
    X(base + 3, kChn0_##tag##_VENC_Type, type)                                                     \
    X(base + 4, kChn0_##tag##_Gop, gop)                                                            \
    X(base + 5, kChn0_##tag##_RcMode, "0")                                                         \
    X(base + 6, kChn0_##tag##_Profile, "2")                                                        \
    X(base + 7, kChn0_##tag##_BitRate, br)                                                         \
    X(base + 8, kChn0_##tag##_MIN_QP, "10")                                                        \
    X(base + 9, kChn0_##tag##_MAX_QP, "51")                                                        \
    X(base + 10, kChn0_##tag##_MINI_PROP, "1")                                                     \
    X(base + 11, kChn0_##tag##_MAXI_PROP, "20")                                                    \
    X(base + 12, kChn0_##tag##_MinI_Qp, "10")                                                      \
    X(base + 13, kChn0_##tag##_I_QP, iqp)                                                          \
    X(base + 14, kChn0_##tag##_P_QP, pqp)                                                          \
    X(base + 15, kChn0_##tag##_B_QP, bqp)                                                          \
    X(base + 16, kChn0_##tag##_DstFrmRate, dst)                                                    \
    X(base + 17, kChn0_##tag##_StatTime, stat)

#define CAPNODE_UVC_FIELDS(X, tag, base, w, h, same, br, iqp, pqp, bqp, dst, stat) \
    X(base + 0, kUVC_##tag##_VENC_En, "0")                                          \
    X(base + 1, kUVC_##tag##_VENC_W, w)                                             \
    X(base + 2, kUVC_##tag##_VENC_H, h)                                             \
    X(base + 3, kUVC_##tag##_VENC_SAME_INPUT, same)                                 \
    X(base + 4, kUVC_##tag##_VENC_Type, "265")                                      \
    X(base + 5, kUVC_##tag##_Gop, "10")                                             \
    X(base + 6, kUVC_##tag##_RcMode, "0")                                           \
    X(base + 7, kUVC_##tag##_Profile, "2")                                          \
    X(base + 8, kUVC_##tag##_BitRate, br)                                           \
    X(base + 9, kUVC_##tag##_MIN_QP, "10")                                          \
    X(base + 10, kUVC_##tag##_MAX_QP, "51")                                         \
    X(base + 11, kUVC_##tag##_MINI_PROP, "1")                                       \
    X(base + 12, kUVC_##tag##_MAXI_PROP, "20")                                      \
    X(base + 13, kUVC_##tag##_MinI_Qp, "10")                                        \
    X(base + 14, kUVC_##tag##_I_QP, iqp)                                            \
    X(base + 15, kUVC_##tag##_P_QP, pqp)                                            \
    X(base + 16, kUVC_##tag##_B_QP, bqp)                                            \
    X(base + 17, kUVC_##tag##_DstFrmRate, dst)                                      \
    X(base + 18, kUVC_##tag##_StatTime, stat)

#define CAPNODE_MCAST_FIELDS(X, tag, base, ip)    \
    X(base + 0, kChn0_##tag##_McastEnable, "0")   \
    X(base + 1, kChn0_##tag##_McastIp, ip)        \
    X(base + 2, kChn0_##tag##_McastPort, "0")     \
    X(base + 3, kChn0_##tag##_McastLen, "0")      \
    X(base + 4, kChn0_##tag##_McastDelay, "0")    \
    X(base + 5, kChn0_##tag##_McastNum, "1")

#define CAPNODE_SETTINGS(X)                                                                            \
    /* network and system */                                                                           \
    X(0, kEth0Ip, "0.0.0.0")                                                                           \
    X(1, kEth0Mask, "0.0.0.0")                                                                         \
    X(2, kEth0Gateway, "0.0.0.0")                                                                      \
    X(3, kEth0Dns, "0.0.0.0")                                                                          \
    X(4, kEth0Mac, "00:00:00:00:00:00")                                                                \
    X(5, kNodeName, "null")                                                                            \
    X(6, kEth1Ip, "0.0.0.0")                                                                           \
    X(7, kEth1Mask, "0.0.0.0")                                                                         \
    X(8, kEth1Gateway, "0.0.0.0")                                                                      \
    X(9, kEth1Dns, "0.0.0.0")                                                                          \
    X(10, kEth1Mac, "00:00:00:00:00:00")                                                               \
    X(11, kSysEthUser, "eth0")                                                                         \
    X(12, kWebPort, "80")                                                                              \
    X(13, kUdpSvPort, "12345")                                                                         \
    X(14, kSysTTL, "1")                                                                                \
    X(15, kHdmiGain, "0")                                                                              \
    X(16, kMcastLevel, "-1")                                                                           \
    X(17, kRtspPWEnable, "0")                                                                          \
    X(18, kRtspPort, "554")                                                                            \
    X(19, kRtspUser, "admin")                                                                          \
    X(20, kRtspPasswd, "x7TqWm4RbN2kPd8sVe5hLw==")                                                     \
    X(21, kBGMode, "1")                                                                                \
    X(22, kSysFixMac, "0")                                                                             \
    X(23, kOled, "1")                                                                                  \
    X(24, kViInputModel, "HDMI")                                                                       \
    X(25, kAutoSave, "0")                                                                              \
    /* audio */                                                                                        \
    X(26, kAiSampleRate, "48000")                                                                      \
    X(27, kChn0_AiCoderFormat, "0")                                                                    \
    X(28, kAiBitRate, "128000")                                                                        \
    X(29, kChn0_AiDev, "3.5mm")                                                                        \
    X(30, kChn0_Ai_Volume, "16")                                                                       \
    X(31, kChn0_Ao_Volume, "0")                                                                        \
    X(32, kChn0_Ao_OutModel, "3.5mm")                                                                  \
    X(33, kHdmi0_Au_McastEnable, "0")                                                                  \
    X(34, kHdmi0_Au_McastIp, "0")                                                                      \
    X(35, kHdmi0_Au_McastPort, "0")                                                                    \
    X(36, kAnalog_Au_McastEnable, "0")                                                                 \
    X(37, kAnalog_Au_McastIp, "0")                                                                     \
    X(38, kAnalog_Au_McastPort, "0")                                                                   \
    X(39, kI2s_Au_McastEnable, "0")                                                                    \
    X(40, kI2s_Au_McastIp, "0")                                                                        \
    X(41, kI2s_Au_McastPort, "0")                                                                      \
    /* input */                                                                                        \
    X(42, kChn0_VI_Crop_Enable, "0")                                                                   \
    X(43, kChn0_VI_X, "0")                                                                             \
    X(44, kChn0_VI_Y, "0")                                                                             \
    X(45, kChn0_VI_Width, "0")                                                                         \
    X(46, kChn0_VI_Height, "0")                                                                        \
    X(47, kChn0_VI_W, "1920")                                                                          \
    X(48, kChn0_VI_H, "1080")                                                                          \
    X(49, kChn0_SrcFrmRate, "60")                                                                      \
    X(50, kEdid, "0")                                                                                  \
    X(51, kEdid_From, "0")                                                                             \
    X(52, kChn0_VI_Module, "0")                                                                        \
    X(53, kChn0_VI_InputScanMode, "0")                                                                 \
    X(54, kChn0_VI_ICapSel, "0")                                                                       \
    /* stream multicast, audio read-back */                                                            \
    CAPNODE_MCAST_FIELDS(X, M, 55, "0.0.0.0")                                                          \
    CAPNODE_MCAST_FIELDS(X, S0, 61, "0.0.0.0")                                                         \
    CAPNODE_MCAST_FIELDS(X, S1, 67, "0")                                                               \
    X(73, kChn0_A_RBackEnable, "0")                                                                    \
    X(74, kChn0_A_RBackIp, "0.0.0.0")                                                                  \
    X(75, kChn0_A_RBackPort, "0")                                                                      \
    X(76, kChn0_A_RBackFreq, "0")                                                                      \
    /* encoders */                                                                                     \
    CAPNODE_ENCODER_FIELDS(X, M, 77, "1920", "1080", "1", "265", "10", "15000", "25", "28", "21", "60", "1") \
    CAPNODE_ENCODER_FIELDS(X, S0, 95, "960", "540", "0", "265", "10", "4000", "20", "23", "23", "30", "60") \
    X(113, kChn0_S1_VENC_En, "1")                                                                      \
    CAPNODE_ENCODER_FIELDS(X, S1, 114, "480", "270", "0", "96", "30", "1000", "20", "23", "23", "30", "60") \
    /* snapshots */                                                                                    \
    X(132, kChn0_SnapEnable, "1")                                                                      \
    X(133, kChn0_SnapPort, "54321")                                                                    \
    X(134, kChn0_SnapLen, "1200")                                                                      \
    X(135, kChn0_Snap_Delay, "0")                                                                      \
    X(136, kChn0_Snap_CropEn, "0")                                                                     \
    X(137, kChn0_Snap_X, "0")                                                                          \
    X(138, kChn0_Snap_Y, "0")                                                                          \
    X(139, kChn0_Snap_W, "320")                                                                        \
    X(140, kChn0_Snap_H, "180")                                                                        \
    X(141, kChn0_Snap_Quality, "50")                                                                   \
    X(142, kChn0_Snap_McastEnable, "0")                                                                \
    X(143, kChn0_Snap_McastIp, "0.0.0.0")                                                              \
    X(144, kChn0_Snap_McastPort, "0")                                                                  \
    X(145, kChn0_Snap_McastFreq, "20")                                                                 \
    X(146, kChn0_Snap_McastLevel, "-1")                                                                \
    /* output and picture, text overlay */                                                             \
    X(147, kVoOutputModel, "HDMI")                                                                     \
    X(148, kForceOutput, "1")                                                                          \
    X(149, kHW_Loop_Enable, "0")                                                                       \
    X(150, kOut_SameIn, "0")                                                                           \
    X(151, kLuma, "50")                                                                                \
    X(152, kContrast, "50")                                                                            \
    X(153, kHue, "50")                                                                                 \
    X(154, kSaturation, "50")                                                                          \
    X(155, kChn0_Osd_Enable, "0")                                                                      \
    X(156, kChn0_Osd_Name, "OSD TEST")                                                                 \
    X(157, kChn0_Osd_Color, "#DC1437")                                                                 \
    X(158, kChn0_Osd_X, "50")                                                                          \
    X(159, kChn0_Osd_Y, "50")                                                                          \
    X(160, kChn0_Osd_Mode, "0")                                                                        \
    X(161, kChn0_Osd_High, "250")                                                                      \
    X(162, kChn0_Osd_Size, "60")                                                                       \
    X(163, kChn0_Osd_Transparent, "1")                                                                 \
    X(164, kChn0_Osd_BGColor, "0")                                                                     \
    /* frame-sync tick */                                                                              \
    X(165, kTickAuto, "0")                                                                             \
    X(166, kTickModule, "slave")                                                                       \
    X(167, kTickRate, "512")                                                                           \
    X(168, kTickOffset, "80")                                                                          \
    X(169, kTickMDelay, "-1")                                                                          \
    X(170, kTickServerIp, "-1")                                                                        \
    X(171, kTickServerPort, "-1")                                                                      \
    X(172, kViTickAuto, "0")                                                                           \
    X(173, kViTickModule, "master")                                                                    \
    X(174, kViTickRate, "512")                                                                         \
    X(175, kViTickOffset, "80")                                                                        \
    X(176, kViTickMDelay, "-1")                                                                        \
    X(177, kViTickServerIp, "-1")                                                                      \
    X(178, kViTickServerPort, "-1")                                                                    \
    /* input sync */                                                                                   \
    X(179, kViSyncEnable, "0")                                                                         \
    X(180, kTovarRtsp, "0")                                                                            \
    X(181, kViSyncModule, "master")                                                                    \
    X(182, kViSyncMasterIp, "127.0.0.1")                                                               \
    X(183, kViSyncTime, "1")                                                                           \
    X(184, kViSyncIpMap, "127.0.0.1")                                                                  \
    /* USB camera (stored only) */                                                                     \
    X(185, kUVC_En, "0")                                                                               \
    X(186, kUVC_W, "1920")                                                                             \
    X(187, kUVC_H, "1080")                                                                             \
    X(188, kUVC_FrmRate, "60")                                                                         \
    CAPNODE_UVC_FIELDS(X, M, 189, "1920", "1080", "1", "15000", "25", "28", "21", "60", "1")           \
    CAPNODE_UVC_FIELDS(X, S0, 208, "960", "540", "0", "4000", "20", "23", "23", "30", "60")            \
    X(227, kUVC_M_McastEnable, "0")                                                                    \
    X(228, kUVC_M_McastIpAddr, "0.0.0.0")                                                              \
    X(229, kUVC_M_McastPort, "0")                                                                      \
    X(230, kUVC_S0_McastEnable, "0")                                                                   \
    X(231, kUVC_S0_McastIpAddr, "0.0.0.0")                                                             \
    X(232, kUVC_S0_McastPort, "0")                                                                     \
    X(233, kUVC_SnapEnable, "0")                                                                       \
    X(234, kUVC_SnapWidth, "320")                                                                      \
    X(235, kUVC_SnapHeight, "180")                                                                     \
    X(236, kUVC_SnapFrmRate, "20")                                                                     \
    X(237, kUVC_SnapQuality, "50")                                                                     \
    X(238, kUVC_SnapPackLen, "1200")                                                                   \
    X(239, kUVC_SnapPackInterval, "0")                                                                 \
    X(240, kUVC_SnapMcastEnable, "0")                                                                  \
    X(241, kUVC_SnapMcastIpAddr, "0.0.0.0")                                                            \
    X(242, kUVC_SnapMcastPort, "0")
