// I2C master in software on two GPIO lines (the display data channel of
// the video output) and the EDID read into /home/public/custom_edid.bin.
#pragma once

#include <cstdint>

extern const char kEdidFile[];

// Set-up of the lines and one EDID read; always -1.
int get_custom_edid_from_out();
// Random read: 0 on success (also when the EDID header check fails), 30
// when an address byte is not acknowledged. A read with a good header
// replaces the EDID file.
int soft_i2c_read(uint8_t dev, uint8_t sub, uint8_t* buf, int len);
// The same read in a segment of an E-DDC display (the segment pointer at
// 0x60 written first), without the header check and file: 0, or 30 on a
// missing acknowledge.
int soft_i2c_read_segment(uint8_t segment, uint8_t dev, uint8_t sub, uint8_t* buf, int len);
// 0 on success, 10 when the device or sub-address is not acknowledged, 20
// when a data byte is not.
int soft_i2c_write(uint8_t dev, uint8_t sub, const uint8_t* buf, int len);

void soft_i2c_start();
void soft_i2c_stop();
void soft_i2c_ack_send();
void soft_i2c_nack_send();
int soft_i2c_ack_detect();         // 0 acknowledged, 1 not
int soft_i2c_write_byte(uint8_t b);  // 0 acknowledged, 1 not
uint8_t soft_i2c_read_byte(int ack);

// Busy waits on the monotonic clock.
void soft_delay_ns(int count);
void soft_delay_us(int count);
void soft_delay_ms(int count);

// Writes the EDID file for a buffer that passed the header check: 128,
// 256, 384 or 512 bytes by the extension count (byte 126). A count above 3
// leaves the stored file as it was. The file is replaced whole (a new file
// renamed over it), so a failed write keeps the old one. 0 when written.
int store_edid(const uint8_t* edid, int len);
