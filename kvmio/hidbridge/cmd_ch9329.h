// The CH9329 side of hidbridge: reports built from KVM HID frames, the
// chip's answers, the PC's lock LEDs and the USB link probe; the CH9329
// set-up and baud rate; and the CH9350 writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ch9329_cm.h"

namespace hidbridge {

// Absolute mouse (10 bytes) or keyboard (11 bytes) report, then one read
// of the chip's answer; false ("error data") for another length.
bool SendData(const uint8_t* frame, int len);
// Relative mouse (7 bytes) or keyboard (11 bytes) report.
bool sendRelData(const uint8_t* frame, int len);
// The report of SendData (relative: of sendRelData) without waiting for the
// chip's answer (answers that came are dropped before the write); the
// HID frame server paces its writes by the line's wire time instead.
bool SendReportNoWait(const uint8_t* frame, int len, bool relative);
// Bytes on the line of the report of a frame (0: no report).
int ReportBytes(int len, bool relative);
// Report bytes 7..10 from the frame's x and y in video-input pixels (0 ..
// 4095 of the chip).
void getNewLocation(const uint8_t* frame, uint8_t* report);
// Collecting read: reads of up to max_len bytes (t_us a read, 0 = 60 ms)
// until the line is quiet; stores at most `capacity` bytes and drops the
// rest. True when something came.
bool cntRead(uint8_t* buf, int* count, int max_len, int t_us, int capacity);
void debugPrint(const uint8_t* bytes, int count);
// The PC's Caps, Num and Scroll Lock LEDs through the chip (all off when
// it does not answer); true when it answered.
bool queryKeyLock(bool* caps, bool* num, bool* scroll);
// The get-info answer of n bytes: true when it is one (command 0x81), with
// the LED bits of byte 7 (a byte above 7 leaves the flags as they were).
bool LockAnswer(const uint8_t* ans, int n, bool* caps, bool* num, bool* scroll);
// The PC's LEDs in the CH9350 state answer of n bytes (byte 7; 0 when shorter).
uint8_t Ch9350LedByte(const uint8_t* ans, int n);
// True when a PC follows the chip's Num Lock presses; clears query_link.
bool query_usb_link();
bool cmd_get_info();

// CH9329 set-up (start-up on CH9329 boards): finds the chip's speed and
// sets it to 115200. Gives up after max_rounds probes without an answer
// (the port then stays open at 115200).
bool setCh9329(int max_rounds = 10);
bool ch9329Rata(uint8_t* answer);
// The rate of a parameter answer (bytes 8..11); 0 when it is shorter.
long getRate(const uint8_t* answer, int len);
bool setBaudRate(uint8_t* answer, int len);
bool resetCH9329();
bool getKvmBaudRate();
bool timeSetCH9329BaudRate();
void ch9329Ini(uint8_t* buf);

// CH9350: frames as received, absolute coordinates scaled to 0 .. 1023.
void serialcontrol(uint8_t* frame, int len, int delay);
bool setCH9350Rel();
int serialRead(uint8_t* buf);

}  // namespace hidbridge
