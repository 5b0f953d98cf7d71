#!/usr/bin/env python3
"""Makes the EDID fixtures of the EDID reader's tests (run once, the .bin
files are kept): displays with 128, 256, 384 and 512 bytes of EDID, and
faulty ones. Every block carries a correct checksum."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def mfg(code):
    v = 0
    for c in code:
        v = v << 5 | (ord(c) - ord('A') + 1)
    return struct.pack('>H', v)


def checksum(block):
    block = bytearray(block[:127])
    block.append((-sum(block)) & 0xFF)
    return bytes(block)


def dtd(clock_10khz, ha, hb, va, vb, hso, hsw, vso, vsw, hmm, vmm, flags=0x1E):
    return bytes([
        clock_10khz & 0xFF, clock_10khz >> 8,
        ha & 0xFF, hb & 0xFF, (ha >> 8) << 4 | (hb >> 8),
        va & 0xFF, vb & 0xFF, (va >> 8) << 4 | (vb >> 8),
        hso & 0xFF, hsw & 0xFF, (vso & 0xF) << 4 | (vsw & 0xF),
        (hso >> 8) << 6 | (hsw >> 8) << 4 | (vso >> 4) << 2 | (vsw >> 4),
        hmm & 0xFF, vmm & 0xFF, (hmm >> 8) << 4 | (vmm >> 8), 0, 0, flags])


def text_desc(tag, text):
    t = text.encode()[:13]
    if len(t) < 13:
        t += b'\n' + b' ' * (12 - len(t))
    return bytes([0, 0, 0, tag, 0]) + t


def range_desc(vmin, vmax, hmin, hmax, clock_10mhz, kind=0):
    # kind 0: default GTF (EDID 1.3), 1: range limits only (EDID 1.4)
    return bytes([0, 0, 0, 0xFD, 0, vmin, vmax, hmin, hmax, clock_10mhz, kind, 0x0A]) + b' ' * 6


DTD_1080P60 = dtd(14850, 1920, 280, 1080, 45, 88, 44, 4, 5, 531, 299)
DTD_720P60 = dtd(7425, 1280, 370, 720, 30, 110, 40, 5, 5, 531, 299)
DTD_1080I60 = dtd(7425, 1920, 280, 540, 22, 88, 44, 2, 5, 531, 299, 0x9E)
DTD_SXGA60 = dtd(10800, 1280, 408, 1024, 42, 48, 112, 1, 3, 376, 301)
CHROMA = bytes([0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54])


def base(version, features, video_input, name, dtd1, ranges, ext, std, product, hsize, vsize):
    b = bytes([0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0])
    b += mfg('NOD') + struct.pack('<HI', product, 0)  # the serial is in its descriptor
    b += bytes([12, 2019 - 1990, 1, version, video_input, hsize, vsize, 120, features])
    b += CHROMA + bytes([0x21, 0x08, 0x00])
    stds = list(std) + [(0x01, 0x01)] * (8 - len(std))
    for a, c in stds:
        b += bytes([a, c])
    b += dtd1 + range_desc(*ranges, kind=0 if version == 3 else 1) + text_desc(0xFC, name) + text_desc(0xFF, 'SN%06d' % product)
    b += bytes([ext, 0])
    assert len(b) == 128
    return checksum(b)


def cta(data_blocks, dtds, flags):
    body = b''.join(data_blocks)
    d = 4 + len(body)
    b = bytes([0x02, 0x03, d, flags]) + body + b''.join(dtds)
    b += bytes(128 - len(b))
    return checksum(b)


def block(tag, payload):
    return bytes([tag << 5 | len(payload)]) + payload


VDB_TV = block(2, bytes([0x10, 0x04, 0x03, 0x05, 0x1F, 0x13, 0x01]))
VDB_4K = block(2, bytes([0x10, 0x04, 0x1F, 0x22, 0x5F, 0x01]))
ADB = block(1, bytes([0x09, 0x07, 0x07]))
SADB = block(4, bytes([0x01, 0x00, 0x00]))
HDMI_VSDB = block(3, bytes([0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x2D]))
HDMI_VSDB_4K = block(3, bytes([0x03, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x3C]))
VCDB = block(7, bytes([0x00, 0x40]))
CTA_TV = cta([VDB_TV, ADB, SADB, VCDB, HDMI_VSDB], [DTD_720P60, DTD_1080I60], 0xF1)
CTA_4K = cta([VDB_4K, ADB, SADB, VCDB, HDMI_VSDB_4K], [DTD_720P60], 0xF1)
# Blocks of a DisplayPort monitor with more than one extension (EDID 1.4,
# no HDMI block): data blocks once, later blocks only timings.
CTA_DP = cta([VDB_TV, ADB, SADB, VCDB], [DTD_720P60], 0xF1)
CTA_MORE = cta([], [DTD_1080I60, DTD_SXGA60], 0xF1)

STD_FHD = [(0xD1, 0xC0), (0x81, 0xC0), (0x81, 0x80)]

MONITOR = base(3, 0x0E, 0x80, 'NODE MON', DTD_1080P60, (56, 76, 30, 83, 17), 0, STD_FHD, 0x1001, 53, 30)
SXGA = base(4, 0x0E, 0xA5, 'NODE SXGA', DTD_SXGA60, (56, 76, 30, 81, 14), 0, [(0x81, 0x80)], 0x1002, 38, 30)
TV = base(3, 0x0E, 0x80, 'NODE TV', DTD_1080P60, (23, 76, 15, 83, 17), 1, STD_FHD, 0x2001, 53, 30)
DP = base(4, 0x0E, 0xA5, 'NODE DP MON', DTD_1080P60, (56, 76, 30, 83, 17), 0, STD_FHD, 0x3001, 53, 30)
TV4K = base(3, 0x0E, 0x80, 'NODE 4K TV', DTD_1080P60, (23, 76, 15, 83, 30), 1, STD_FHD, 0x2002, 53, 30)


def with_ext_count(b, n):
    b = bytearray(b)
    b[126] = n
    return checksum(bytes(b))


FIXTURES = {
    'monitor_1080p.bin': MONITOR,
    'monitor_sxga_v14.bin': SXGA,
    'tv_hdmi_1080p.bin': TV + CTA_TV,
    'tv_hdmi_4k.bin': TV4K + CTA_4K,
    'three_blocks_v14.bin': with_ext_count(DP, 2) + CTA_DP + CTA_MORE,
    'four_blocks_v14.bin': with_ext_count(DP, 3) + CTA_DP + CTA_MORE + CTA_MORE,
    # Faulty displays.
    'five_blocks.bin': with_ext_count(DP, 4) + CTA_DP + CTA_MORE + CTA_MORE,
    'bad_header.bin': checksum(MONITOR[:1] + b'\xfe' + MONITOR[2:]),
    'header_byte7.bin': checksum(MONITOR[:7] + b'\x01' + MONITOR[8:]),
}

if __name__ == '__main__':
    for name, data in FIXTURES.items():
        with open(os.path.join(HERE, name), 'wb') as f:
            f.write(data)
