// Common set-up of the hidbridge tests in one process: the settings file
// in /tmp, this board's address, and a UART opened on a fake chip. Every
// case starts from hidbridge's start-up state (settings at their defaults,
// no link, no mode flag, nothing queued for the chip) and leaves it so.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hidbridge.h"
#include "myupdata.h"
#include "kvm_shared.h"

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fresh();
        hidbridge::Config()->SetPath("/tmp/hidbridge.ini");
        kvmio::CopyText(hidbridge::Board().curLocalIp, sizeof hidbridge::Board().curLocalIp, "10.77.0.2");
    }
    void TearDown() override {
        hidbridge::Serial()->close_port();
        Fresh();
    }

    // Opens /dev/ttyAMA<uart> at the rate through the settings.
    void OpenUart(int uart, const std::string& rate) {
        auto cfg = hidbridge::Config();
        cfg->SetConfig(hidbridge::SoftwareConfig::kComPort, "COM" + std::to_string(uart));
        cfg->SetConfig(hidbridge::SoftwareConfig::kBaudRate, rate);
        hidbridge::openPort();
    }

private:
    static void Fresh() {
        hidbridge::SoftwareConfig defaults;
        auto cfg = hidbridge::Config();
        for (int id = 0; id < hidbridge::SoftwareConfig::kSoftWareConfigIDMax; ++id)
            cfg->SetConfig(id, defaults.GetConfig(id));
        cfg->SetPath("./hidbridge.ini");
        remove("/tmp/hidbridge.ini");
        // The sockets stay: the cases that make one delete it.
        hidbridge::Board() = {};
        hidbridge::Modes() = {};
        hidbridge::VideoInput() = {};
        hidbridge::Links() = {};
        hidbridge::Upload() = {};
        hidbridge::ResetHidServer();
    }
};
