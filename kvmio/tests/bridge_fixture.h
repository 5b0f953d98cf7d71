// Common set-up of the hidbridge tests in one process: the settings file
// in /tmp, this board's address, and a UART opened on a fake chip.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hidbridge.h"
#include "kvm_shared.h"

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        hidbridge::Config()->SetPath("/tmp/hidbridge.ini");
        kvmio::CopyText(hidbridge::curLocalIp, sizeof hidbridge::curLocalIp, "10.77.0.2");
        hidbridge::vi_w = 1920;
        hidbridge::vi_h = 1080;
    }
    void TearDown() override { hidbridge::Serial()->close_port(); }

    // Opens /dev/ttyAMA<uart> at the rate through the settings.
    void OpenUart(int uart, const std::string& rate) {
        auto cfg = hidbridge::Config();
        cfg->SetConfig(hidbridge::SoftwareConfig::kComPort, "COM" + std::to_string(uart));
        cfg->SetConfig(hidbridge::SoftwareConfig::kBaudRate, rate);
        hidbridge::openPort();
    }
};
