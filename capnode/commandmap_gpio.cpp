// setGpioReg: reads or drives one GPIO pin of the media processor. The pin
// is named "gpio<group>_<bit>" and looked up in the chip's pin tables, or
// given as three register values ("mux offset|mux value|data address"),
// whose multiplexer write must be one of the pin tables' and whose data
// address must lie in a GPIO group.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "commandmap.h"
#include "commandmap_util.h"
#include "hi35xx_comm_fun.h"

namespace capnode {

namespace {

// Turns a pin request into a short chain of register accesses: multiplexer, then direction, then
// data. SetSysGPIOHandler fills a Pin from the table or from the given addresses, and both ways
// meet in the same checks of mode and pin. Those checks come before the first register access, so
// a refused request leaves the hardware as it was. An input request sends the level it read as a
// JSON message of its own ahead of the acknowledgement.
constexpr HI_U32 kMuxBase = 0x120F0000;
constexpr HI_U32 kGpioBase = 0x12150000;
constexpr HI_U32 kGpioStep = 0x10000;
constexpr int kGroups = 25;
constexpr HI_U32 kNoGpio = 0xFFFF;

struct Mux {
    HI_U16 offset;
    HI_U8 value;
};
#define NO {0xFFFF, 0}
#define NO8 NO, NO, NO, NO, NO, NO, NO, NO
// Offset and GPIO-function value of each pin (0xFFFF: no GPIO function;
// offset 0: a JTAG pin, no multiplexer write).
const Mux kPinMux[kGroups][8] = {
    {{0x1D4, 0}, {0x1D8, 0}, {0x1DC, 0}, {0x1E0, 0}, {0x1E4, 0}, {0x1E8, 0}, {0x1EC, 0}, {0x1F0, 0}},
    {{0x004, 1}, {0x008, 1}, {0x00C, 1}, {0x010, 1}, {0x014, 1}, {0x018, 1}, {0x01C, 1}, {0x020, 1}},
    {{0x028, 1}, {0x02C, 1}, {0x030, 1}, {0x034, 1}, {0x038, 1}, {0x03C, 1}, {0x040, 1}, {0x044, 1}},
    {{0x050, 1}, {0x054, 1}, {0x058, 1}, {0x05C, 1}, {0x060, 1}, {0x064, 1}, {0x068, 1}, {0x06C, 1}},
    {{0x074, 1}, {0x078, 1}, {0x07C, 1}, {0x080, 1}, {0x084, 1}, {0x088, 1}, {0x08C, 1}, {0x090, 1}},
    {{0x09C, 1}, {0x0A0, 1}, {0x0A4, 1}, {0x0A8, 1}, {0x0AC, 1}, {0x0B0, 1}, {0x0B4, 1}, {0x0B8, 1}},
    {{0x0C0, 1}, {0x0C4, 1}, {0x0C8, 1}, {0x0CC, 1}, {0x0D0, 1}, {0x0D4, 1}, {0x0D8, 1}, {0x0DC, 1}},
    {{0x0E8, 1}, {0x0EC, 1}, {0x0F0, 1}, {0x0F4, 1}, {0x0F8, 1}, {0x0FC, 1}, {0x100, 1}, {0x104, 1}},
    {{0x10C, 1}, {0x110, 1}, {0x114, 1}, {0x118, 1}, {0x11C, 1}, {0x120, 1}, {0x124, 1}, {0x128, 1}},
    {{0x158, 0}, {0x15C, 0}, {0x160, 0}, {0x164, 0}, {0x168, 0}, {0x16C, 0}, {0x170, 0}, {0x174, 0}},
    {NO8},
    {NO8},
    {NO8},
    {{0x148, 0}, {0x14C, 3}, {0x150, 0}, {0x2C0, 0}, {0x2C4, 0}, {0x2C8, 0}, {0x2CC, 0}, {0x1F4, 0}},
    {NO, NO, NO, NO, NO, {0x2E8, 0}, NO, NO},
    {NO8},
    {NO8},
    {NO8},
    {NO8},
    {NO8},
    {{0x000, 0}, {0x000, 0}, {0x000, 0}, {0x000, 0}, {0x000, 0}, {0x270, 0}, {0x12C, 0}, {0x154, 0}},
    {{0x000, 1}, {0x024, 1}, {0x048, 0}, {0x04C, 1}, {0x070, 1}, {0x094, 0}, {0x098, 1}, {0x0BC, 1}},
    {NO8},
    {{0x2D0, 0}, {0x2B0, 0}, {0x2B4, 0}, {0x2B8, 0}, {0x2BC, 0}, {0x26C, 0}, {0x218, 0}, {0x21C, 0}},
    {NO, {0x1A8, 0}, NO, NO, NO, NO, NO, NO},
};
#undef NO8
#undef NO

// The defaults stand for an unresolved pin: the handler refuses base 0 before bit, still -1, can
// reach a shift.
struct Pin {
    int group = -1;
    int bit = -1;
    HI_U32 mux_offset = 0;
    HI_U32 mux_value = 0;
    HI_U32 base = 0;
};

// Whether a multiplexer write is one of the pin table's: any other offset
// or value would give some other pin (or function) a new meaning.
bool IsTablePair(HI_U32 offset, HI_U32 value) {
    // Cells without a GPIO function are skipped, so the pair 0xFFFF and 0 is refused although the
    // table holds it. Offset 0 can match through the JTAG cells.
    for (const auto& group : kPinMux)
        for (const Mux& m : group)
            if (m.offset != kNoGpio && m.offset == offset && m.value == value)
                return true;
    return false;
}

// Accepts the start of a group's block, from 0x12150000 for group 0 to 0x122D0000 for group 24.
bool IsGroupBase(HI_U32 base) {
    return base >= kGpioBase && base <= kGpioBase + (kGroups - 1) * kGpioStep && (base - kGpioBase) % kGpioStep == 0;
}

}  // namespace

bool CommandMap::SetSysGPIOHandler(cJSON* value) {
    const char* fn = m_function.c_str();
    const members::Command& rows = cmd::Rows("setGpioReg");
    // Every refusal answers with the code of the pin's rows.
    auto refuse = [&](const char* fmt) {
        CMD_LOG(ELOG_LVL_ERROR, fmt, fn);
        cmd::Refuse(members::Row(rows, "io_name"));
        AckOk();
        return false;
    };
    Pin pin;
    cJSON* name = members::Take(value, members::Row(rows, "io_name"));
    cJSON* reg = members::Take(value, members::Row(rows, "io_reg"));
    // The name wins when both members are present. With neither, or with a name lacking the "gpio"
    // prefix, pin keeps its defaults and fails the base test below.
    if (name) {
        if (std::strncmp(name->valuestring, "gpio", 4) == 0) {
            std::vector<std::string> parts;
            SplitString(name->valuestring + 4, parts, "_");
            if (parts.size() != 2)
                return refuse("%s->io_name Invalid format");
            pin.group = str2int(parts[0]);
            pin.bit = str2int(parts[1]);
            // The casts fold both ends of the range into one comparison: -1 becomes 4294967295 and
            // fails just as 25 does. This must precede the table lookup, which has no bounds
            // check.
            if (static_cast<unsigned>(pin.group) > 24 || static_cast<unsigned>(pin.bit) > 7)
                return refuse("%s->gpio_group or gpio Invalid format");
            pin.mux_offset = kPinMux[pin.group][pin.bit].offset;
            pin.mux_value = kPinMux[pin.group][pin.bit].value;
            // For "gpio5_6" the table gives offset 0x0B4 and value 1, and the base is 0x12150000 +
            // 5 * 0x10000 = 0x121A0000.
            pin.base = kGpioBase + static_cast<HI_U32>(pin.group) * kGpioStep;
        }
    } else if (reg) {
        std::vector<std::string> parts;
        SplitString(reg->valuestring, parts, "|");
        if (parts.size() != 3)
            return refuse("%s->io_reg Invalid format");
        pin.mux_offset = static_cast<HI_U32>(std::strtoul(parts[0].c_str(), nullptr, 16));
        pin.mux_value = static_cast<HI_U32>(std::strtoul(parts[1].c_str(), nullptr, 16));
        const HI_U32 addr = static_cast<HI_U32>(std::strtoul(parts[2].c_str(), nullptr, 16));
        // Inverts the data_reg computation further down: the address offset is the pin's mask
        // shifted left by two. 0x121A0100 gives 0x100 >> 2 = 0x40, which is bit 6.
        const HI_U32 sel = (addr >> 2) & 0x3FFF;
        // log2 of 0 is minus infinity, which no int can hold, so a zero mask has to leave here.
        if (sel == 0)
            return refuse("%s->gpio_group or gpio Invalid format");
        // The cast truncates, so the highest set bit decides. Offset 0x400, the direction
        // register, gives 0x100 and so bit 8, which is refused.
        pin.bit = static_cast<int>(std::log2(static_cast<double>(sel)));
        if (pin.bit > 7)
            return refuse("%s->gpio_group or gpio Invalid format");
        pin.base = addr & 0xFFFF0000u;
        if (!IsGroupBase(pin.base) || pin.mux_offset >= 0x10000 || !IsTablePair(pin.mux_offset, pin.mux_value))
            return refuse("%s->io_reg Invalid format");
    }
    CMD_LOG(ELOG_LVL_DEBUG, "gpio_group: %d, gpio: %d, muxctrl_reg: 0x%04x, muxctrl_val: 0x%02x, gpio_base_reg: 0x%04x",
            pin.group, pin.bit, pin.mux_offset, pin.mux_value, pin.base);

    const members::Member& mode_row = members::Row(rows, "io_mode");
    cJSON* mode = members::Take(value, mode_row);
    if (!mode)
        return refuse("%s->io_mode is missing");
    const int mode_index = members::TextIndex(mode_row, mode->valuestring);  // 0 in, 1 out
    if (mode_index < 0)
        return refuse("%s->io_mode Invalid format");
    const bool in = mode_index == 0;
    cJSON* write = members::Take(value, members::Row(rows, "io_write"));
    const int level = write ? write->valueint : 0;
    // Catches table pins without a GPIO function, such as "gpio10_0", and requests that resolved
    // to no pin. Past this point bit lies in 0 to 7, as the shifts below need.
    if (pin.mux_offset == kNoGpio || pin.base == 0)
        return refuse("%s->io_name or io_reg Invalid format");

    if (pin.mux_offset != 0) {
        Hi_SetReg(kMuxBase | pin.mux_offset, pin.mux_value);
        CMD_LOG(ELOG_LVL_DEBUG, "muxctrl_reg: 0x%x, val: 0x%x", kMuxBase | pin.mux_offset, pin.mux_value);
    } else {
        CMD_LOG(ELOG_LVL_DEBUG, "muxctrl is JTAG_EN");
    }
    const HI_U32 mask = 1u << pin.bit;
    const HI_U32 dir_reg = pin.base + 0x400;
    // The address itself carries the pin mask: bit 6 gives 0x40 << 2 = 0x100 above the base. The
    // output branch relies on this and writes the register without reading it first.
    const HI_U32 data_reg = pin.base + (mask << 2);
    HI_U32 dir = 0;
    Hi_GetReg(dir_reg, &dir);
    if (in) {
        // A cleared bit means input. The other pins of the group keep their direction: 0x4F with
        // bit 6 becomes 0x0F.
        const HI_U32 next = (dir & ~mask) & 0xFF;
        Hi_SetReg(dir_reg, next);
        CMD_LOG(ELOG_LVL_DEBUG, "gpio_dir_reg: 0x%x, val: 0x%x -> 0x%x", dir_reg, dir, next);
        HI_U32 data = 0;
        Hi_GetReg(data_reg, &data);
        const int bit = static_cast<int>((data >> pin.bit) & 1);
        CMD_LOG(ELOG_LVL_DEBUG, "gpio_data_reg: 0x%x, value: %d", data_reg, bit);
        char io_name[32];
        std::snprintf(io_name, sizeof io_name, "gpio%d_%d", pin.group, pin.bit);
        cJSON* root = cJSON_CreateObject();
        cJSON_AddStringToObject(root, "Type", m_type.c_str());
        cJSON_AddStringToObject(root, "Function", m_function.c_str());
        cJSON* v = cJSON_AddObjectToObject(root, "Value");
        cJSON_AddStringToObject(v, "io_name", io_name);
        cJSON_AddNumberToObject(v, "io_value", bit);
        SendJson(root);
    } else {
        const HI_U32 next = dir | mask;
        Hi_SetReg(dir_reg, next);
        CMD_LOG(ELOG_LVL_DEBUG, "gpio_reg: 0x%x, val: 0x%x -> 0x%x", dir_reg, dir, next);
        // The level sits at the pin's own bit position, so 1 on bit 6 is written as 0x40. Without
        // io_write the level is 0 and the pin is driven low.
        const HI_U32 out = static_cast<HI_U32>(level) << pin.bit;
        Hi_SetReg(data_reg, out);
        CMD_LOG(ELOG_LVL_DEBUG, "gpio_data_reg: 0x%x, val: 0x%x", data_reg, out);
    }
    AckOk();
    return true;
}

}  // namespace capnode
