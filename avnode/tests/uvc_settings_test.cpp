// The USB camera's settings as avnode hands them over: every kUVC_ setting
// lands in its field, the RTSP login and the multicast TTL come from the
// process-wide state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "global.h"
#include "singleton.h"
#include "software_config.h"
#include "uvc_settings.h"

namespace {

// Drives the conversion from stored camera settings to a HiUVC::Settings value and checks the
// result field by field. A table pairs each numeric key with a text value and a getter, and is
// walked twice: first to store the texts in the shared SoftwareConfig, then to compare what came
// out. The multicast addresses, the RTSP login and the TTL don't fit the table and are set and
// checked one by one. All the stores have to come before the single call to
// UvcSettingsFromConfig(), because the checks read only the value it returned.
typedef SoftwareConfig C;
typedef HiUVC::Settings S;

// One row of the table. The text is both the input and the expected result, so it has to be a
// plain decimal number: std::stoul throws on text without leading digits and would read "0x10" as
// 0.
struct Field {
    int key;
    const char* value;
    // Reads the one field the key should reach; std::function gives the rows' different lambdas a
    // common type.
    std::function<uint32_t(const S&)> get;
};

TEST(UvcSettings, EverySettingLandsInItsField) {
    // kUVC_M_ keys belong to stream[0], kUVC_S0_ keys to stream[1] and kUVC_Snap keys to snap. The
    // twelve QP values all differ, so a mix-up shows: a minimum QP of 11 in stream[0] instead of
    // 12 would be the other stream's.
    const Field fields[] = {
        {C::kUVC_M_VENC_En, "0", [](const S& s) { return s.stream[0].u32Enable; }},
        {C::kUVC_M_VENC_SAME_INPUT, "0", [](const S& s) { return s.stream[0].u32SameInput; }},
        {C::kUVC_M_McastEnable, "1", [](const S& s) { return s.stream[0].u32McastEnable; }},
        {C::kUVC_M_VENC_Type, "265", [](const S& s) { return s.stream[0].u32Payload; }},
        {C::kUVC_M_RcMode, "1", [](const S& s) { return s.stream[0].u32RcMode; }},
        {C::kUVC_M_McastPort, "5000", [](const S& s) { return s.stream[0].u32McastPort; }},
        {C::kUVC_M_Gop, "25", [](const S& s) { return s.stream[0].u32Gop; }},
        {C::kUVC_M_BitRate, "8000", [](const S& s) { return s.stream[0].u32BitRate; }},
        {C::kUVC_M_DstFrmRate, "50", [](const S& s) { return s.stream[0].u32DstFrmRate; }},
        {C::kUVC_M_Profile, "1", [](const S& s) { return s.stream[0].u32Profile; }},
        {C::kUVC_M_MIN_QP, "12", [](const S& s) { return s.stream[0].u32MinQp; }},
        {C::kUVC_M_MAX_QP, "48", [](const S& s) { return s.stream[0].u32MaxQp; }},
        {C::kUVC_M_MinI_Qp, "14", [](const S& s) { return s.stream[0].u32MinIQp; }},
        {C::kUVC_M_I_QP, "26", [](const S& s) { return s.stream[0].u32IQp; }},
        {C::kUVC_M_P_QP, "29", [](const S& s) { return s.stream[0].u32PQp; }},
        {C::kUVC_M_B_QP, "30", [](const S& s) { return s.stream[0].u32BQp; }},
        {C::kUVC_M_VENC_W, "1280", [](const S& s) { return s.stream[0].u32Width; }},
        {C::kUVC_M_VENC_H, "720", [](const S& s) { return s.stream[0].u32Height; }},
        {C::kUVC_S0_VENC_En, "0", [](const S& s) { return s.stream[1].u32Enable; }},
        {C::kUVC_S0_VENC_SAME_INPUT, "1", [](const S& s) { return s.stream[1].u32SameInput; }},
        {C::kUVC_S0_McastEnable, "1", [](const S& s) { return s.stream[1].u32McastEnable; }},
        {C::kUVC_S0_VENC_Type, "265", [](const S& s) { return s.stream[1].u32Payload; }},
        {C::kUVC_S0_RcMode, "2", [](const S& s) { return s.stream[1].u32RcMode; }},
        {C::kUVC_S0_McastPort, "5002", [](const S& s) { return s.stream[1].u32McastPort; }},
        {C::kUVC_S0_Gop, "30", [](const S& s) { return s.stream[1].u32Gop; }},
        {C::kUVC_S0_BitRate, "2000", [](const S& s) { return s.stream[1].u32BitRate; }},
        {C::kUVC_S0_DstFrmRate, "15", [](const S& s) { return s.stream[1].u32DstFrmRate; }},
        {C::kUVC_S0_Profile, "0", [](const S& s) { return s.stream[1].u32Profile; }},
        {C::kUVC_S0_MIN_QP, "11", [](const S& s) { return s.stream[1].u32MinQp; }},
        {C::kUVC_S0_MAX_QP, "45", [](const S& s) { return s.stream[1].u32MaxQp; }},
        {C::kUVC_S0_MinI_Qp, "13", [](const S& s) { return s.stream[1].u32MinIQp; }},
        {C::kUVC_S0_I_QP, "21", [](const S& s) { return s.stream[1].u32IQp; }},
        {C::kUVC_S0_P_QP, "24", [](const S& s) { return s.stream[1].u32PQp; }},
        {C::kUVC_S0_B_QP, "27", [](const S& s) { return s.stream[1].u32BQp; }},
        {C::kUVC_S0_VENC_W, "640", [](const S& s) { return s.stream[1].u32Width; }},
        {C::kUVC_S0_VENC_H, "360", [](const S& s) { return s.stream[1].u32Height; }},
        {C::kUVC_SnapEnable, "0", [](const S& s) { return s.snap.u32Enable; }},
        {C::kUVC_SnapMcastEnable, "1", [](const S& s) { return s.snap.u32McastEnable; }},
        {C::kUVC_SnapMcastPort, "5004", [](const S& s) { return s.snap.u32McastPort; }},
        {C::kUVC_SnapWidth, "640", [](const S& s) { return s.snap.u32Width; }},
        {C::kUVC_SnapHeight, "360", [](const S& s) { return s.snap.u32Height; }},
        {C::kUVC_SnapFrmRate, "10", [](const S& s) { return s.snap.u32FrmRate; }},
        {C::kUVC_SnapQuality, "80", [](const S& s) { return s.snap.u32Quality; }},
        {C::kUVC_SnapPackLen, "1000", [](const S& s) { return s.snap.u32PackLen; }},
        {C::kUVC_SnapPackInterval, "500", [](const S& s) { return s.snap.u32PackInterval; }},
    };
    auto cfg = Singleton<SoftwareConfig>::getInstance();
    // A refused key ends the test here, named in the message, before any comparison could run on a
    // value that was not stored.
    for (const Field& f : fields)
        ASSERT_TRUE(cfg->SetConfig(f.key, f.value)) << C::KeyName(f.key);
    // Addresses are text and the getters return numbers, so these stay outside the table. The last
    // octet tells the three apart.
    ASSERT_TRUE(cfg->SetConfig(C::kUVC_M_McastIpAddr, "239.10.0.1"));
    ASSERT_TRUE(cfg->SetConfig(C::kUVC_S0_McastIpAddr, "239.10.0.2"));
    ASSERT_TRUE(cfg->SetConfig(C::kUVC_SnapMcastIpAddr, "239.10.0.3"));
    // These four go into the process-wide Settings(), not into SoftwareConfig, and must also be in
    // place before the conversion.
    Settings().gbRtspPWEnable = 1;
    Settings().gRtspUser = "admin";
    Settings().gRtspPasswd = "Pa55-w0rd";
    Settings().gMltTTL = 8;

    const S s = UvcSettingsFromConfig();
    // EXPECT lets one run report every wrong field. For example, "1280" stored under kUVC_M_VENC_W
    // is parsed to 1280 and compared with stream[0].u32Width.
    for (const Field& f : fields)
        EXPECT_EQ(f.get(s), std::stoul(f.value)) << C::KeyName(f.key);
    // STREQ compares the characters; EXPECT_EQ on C strings would compare addresses.
    EXPECT_STREQ(s.stream[0].szMcastIp, "239.10.0.1");
    EXPECT_STREQ(s.stream[1].szMcastIp, "239.10.0.2");
    EXPECT_STREQ(s.snap.szMcastIp, "239.10.0.3");
    EXPECT_TRUE(s.rtsp_auth);
    EXPECT_EQ(s.rtsp_user, "admin");
    EXPECT_EQ(s.rtsp_password, "Pa55-w0rd");
    EXPECT_EQ(s.mcast_ttl, 8);
}

}  // namespace
