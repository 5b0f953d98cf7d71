// Every member row of every capnode command (command_members.h, the rows
// that docs/commands.md prints) sent at its edges: each edge of its
// setting's rule and one value past each, each of its texts and another
// text, a text with a line break or a character too many, a value of
// another JSON type and (where its absence does something) none. Each case
// must get the answer the row says, store what it says in the store and
// in the settings file the command writes, and a value not taken must leave
// every setting and both files as they were. One case per command, through
// the control front-end as a control system sends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "board_sim.h"
#include "case_files.h"
#include "command_fixture.h"
#include "command_members.h"
#include "settings_rules.h"

static const bool kFilesKept = nodetest::KeepFilesAroundEachCase();

using namespace captest;
namespace mb = capnode::members;

namespace {

const char kRefusalText[] = "[shell_cmd]\nrm/reboot/poweroff/halt/kill are not supported in this API\n";

// What a case must see.
enum class Outcome {
    kTaken,        // the command's answer (or the row's); the setting holds `stored`
    kUnchanged,    // the command's answer; nothing changed
    kRefused,      // the refusal answer; nothing changed
    kNoAnswer,     // no answer; nothing changed
    kNoSection,    // no section
    kRefusalText,  // the refusal text as the section
    kLeftOut,      // SEQ: an empty answer object
};

struct Case {
    std::string value;  // the member's JSON, "" for none
    Outcome outcome;
    std::string stored;  // kTaken with a setting
};

std::string Json(const std::string& text) {
    cJSON* s = cJSON_CreateString(text.c_str());
    char* p = cJSON_PrintUnformatted(s);
    std::string out = p;
    cJSON_free(p);
    cJSON_Delete(s);
    return out;
}

Outcome OfOther(mb::Other o) {
    switch (o) {
    case mb::Other::kRefused:
        return Outcome::kRefused;
    case mb::Other::kIgnored:
    case mb::Other::kNothing:
        return Outcome::kUnchanged;
    case mb::Other::kStored:
    case mb::Other::kReplaced:
        return Outcome::kTaken;
    case mb::Other::kNoSection:
        return Outcome::kNoSection;
    case mb::Other::kRefusalText:
        return Outcome::kRefusalText;
    case mb::Other::kLeftOut:
        return Outcome::kLeftOut;
    }
    return Outcome::kUnchanged;
}

Outcome OfAbsent(mb::Absent a) {
    switch (a) {
    case mb::Absent::kNoAnswer:
        return Outcome::kNoAnswer;
    case mb::Absent::kRefused:
        return Outcome::kRefused;
    default:
        return Outcome::kUnchanged;
    }
}

// The number the row's fit makes of v (the page's words, worked here
// again), for the setting's range lo..hi.
long Fit(const mb::Member& m, long v, int lo, int hi, bool ranged) {
    switch (m.fit) {
    case mb::Fit::kNone:
        return v;
    case mb::Fit::kEven:
        return v - (((v % 2) + 2) % 2);
    case mb::Fit::kFour:
        return v - (((v % 4) + 4) % 4);
    case mb::Fit::kCapHigh:
        return ranged && v > hi ? hi : v;
    case mb::Fit::kClamp:
        return !ranged ? v : v < lo ? lo : v > hi ? hi : v;
    case mb::Fit::kMaskEven:
        return v & 0xFFFE;
    case mb::Fit::kMaskEvenMin: {
        const long r = v & 0xFFFE;
        return r < m.fit_min ? m.fit_min : r;
    }
    }
    return v;
}

// A number case: taken when the fitted number keeps the setting's rule
// (stored as the fitted number), else as the row says.
Case NumberCase(const mb::Member& m, int id, long v) {
    int lo = 0, hi = 0;
    const bool ranged = capnode::SettingRange(id, &lo, &hi);
    const long f = Fit(m, v, lo, hi, ranged);
    const std::string text = std::to_string(v);
    if (id < 0)
        return {text, Outcome::kTaken, ""};
    if (f >= INT_MIN && f <= INT_MAX && capnode::SettingAllowed(id, std::to_string(f)))
        return {text, Outcome::kTaken, std::to_string(f)};
    if (m.other == mb::Other::kReplaced)
        return {text, Outcome::kTaken, std::to_string(m.replacement)};
    return {text, OfOther(m.other), ""};
}

// The cases of a row in a column (id: its setting there, -1 none).
std::vector<Case> CasesOf(const mb::Member& m, int id) {
    std::vector<Case> cases;
    const Outcome absent = OfAbsent(m.absent);
    switch (m.type) {
    case mb::Type::kNumber: {
        std::vector<long> values;
        const SettingRule& r = capnode::RuleOf(id);
        if (r.kind == SettingRule::kRange) {
            values = {r.lo, r.hi, static_cast<long>(r.lo) - 1, static_cast<long>(r.hi) + 1};
        } else if (r.kind == SettingRule::kOneOf) {
            for (int i = 0; i < r.n; ++i)
                values.push_back(r.set[i]);
            const long low = *std::min_element(r.set, r.set + r.n), high = *std::max_element(r.set, r.set + r.n);
            values.push_back(low - 1);
            values.push_back(high + 1);
            if (std::find(r.set, r.set + r.n, low + 1) == r.set + r.n)
                values.push_back(low + 1);
        } else {
            values = {0, 1, -1, 100000};
        }
        for (long v : values)
            cases.push_back(NumberCase(m, id, v));
        cases.push_back({"\"7\"", absent, ""});
        break;
    }
    case mb::Type::kText: {
        std::vector<std::string> taken;
        if (m.texts)
            taken.assign(m.texts, m.texts + m.ntexts);
        else if (m.max_len > 0)
            taken.push_back(std::string(static_cast<size_t>(m.max_len), '1'));
        if (!m.texts && !m.example)
            taken.push_back("ENC-1");
        for (const std::string& t : taken)
            cases.push_back({Json(t), Outcome::kTaken, t});
        if (m.example)
            cases.push_back({m.example, Outcome::kTaken, ""});
        if (m.texts || m.example)
            cases.push_back({"\"toaster\"", OfOther(m.other), m.other == mb::Other::kStored ? "toaster" : ""});
        if (m.max_len > 0)
            cases.push_back({Json(std::string(static_cast<size_t>(m.max_len) + 1, '1')), OfOther(m.other), ""});
        if ((id >= 0 && !m.texts) || m.one_line)
            cases.push_back({Json("ENC\n1"), Outcome::kRefused, ""});
        cases.push_back({"7", absent, ""});
        break;
    }
    case mb::Type::kBool:
        cases.push_back({"true", Outcome::kTaken, "1"});
        cases.push_back({"false", Outcome::kTaken, "0"});
        cases.push_back({"1", absent, ""});
        break;
    case mb::Type::kTrue:
        cases.push_back({"true", Outcome::kTaken, ""});
        cases.push_back({"false", OfOther(m.other), ""});
        cases.push_back({"\"yes\"", OfOther(m.other), ""});
        break;
    case mb::Type::kReplyWay:
        cases.push_back({"\"echo\"", Outcome::kTaken, ""});
        cases.push_back({"\"toaster\"", OfOther(m.other), ""});
        cases.push_back({"7", OfOther(m.other), ""});
        break;
    case mb::Type::kTextList:
        cases.push_back({m.example ? m.example : "[\"ENC-1\"]", Outcome::kTaken, ""});
        cases.push_back({"[\"toaster\",7]", OfOther(m.other), ""});
        cases.push_back({"5", OfOther(m.other), ""});
        break;
    }
    if (m.absent != mb::Absent::kLeft)
        cases.push_back({"", absent, ""});
    return cases;
}

// The usual value of a member that the others need beside them (the
// members without which the command does nothing or is refused).
std::string Usual(const mb::Member& m) {
    if (m.example)
        return m.example;
    if (m.type == mb::Type::kReplyWay)
        return "\"echo\"";
    if (m.texts)
        return Json(m.texts[m.ntexts - 1]);
    return m.type == mb::Type::kNumber ? "1" : "\"ENC-1\"";
}

class CommandMembers : public CommandTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Settings that let every member of a command act (a crop that fits
    // the input; G.711, which takes every sample rate).
    static std::string ExtraSettings(const std::string& f) {
        if (f == "setViCrop")
            return "kChn0_VI_Width=1280\nkChn0_VI_Height=720\n";
        if (f == "setAudio")
            return "kChn0_AiCoderFormat=1\n";
        return "";
    }

    std::vector<std::string> AllValues() {
        std::vector<std::string> v;
        for (int id = 0; id < Cfg::kConfigNum; ++id)
            v.push_back(Stored(id));
        return v;
    }

    // The Value of a case: the column's selectors, the members the command
    // needs, the member (its own value, or left out).
    std::string ValueOf(const mb::Command& c, int column, const mb::Member& m, const std::string& value) {
        cJSON* v = cJSON_Parse(("{" + std::string(c.columns[column].select) + "}").c_str());
        for (int i = 0; i < c.nmembers; ++i) {
            const mb::Member& o = c.members[i];
            if (!o.key || &o == &m || (m.key && std::strcmp(o.key, m.key) == 0))
                continue;
            const bool needed = o.absent == mb::Absent::kNoAnswer || o.absent == mb::Absent::kRefused;
            // setGpioReg's io_name and io_reg are two ways to name the pin:
            // each is sent without the other.
            const bool pin_way = std::strcmp(c.function, "setGpioReg") == 0 && std::strncmp(o.key, "io_", 3) == 0 &&
                                 (std::strcmp(o.key, "io_reg") == 0 ||
                                  (m.key && std::strcmp(m.key, "io_reg") == 0 && std::strcmp(o.key, "io_name") == 0));
            if (needed && !pin_way && !cJSON_GetObjectItemCaseSensitive(v, o.key))
                cJSON_AddItemToObject(v, o.key, cJSON_Parse(Usual(o).c_str()));
        }
        std::string out;
        if (!m.key) {
            out = value;
        } else {
            cJSON_DeleteItemFromObjectCaseSensitive(v, m.key);
            if (!value.empty())
                cJSON_AddItemToObject(v, m.key, cJSON_Parse(value.c_str()));
            char* p = cJSON_PrintUnformatted(v);
            out = p;
            cJSON_free(p);
        }
        cJSON_Delete(v);
        return c.list ? "[" + out + "]" : out;
    }

    std::string Message(const mb::Command& c, const std::string& value) {
        return std::string("{\"Type\":\"T\",\"Function\":\"") + c.function + "\",\"Value\":" + value + "}";
    }

    // The answer of a case against what it must be; "" when it is.
    std::string AnswerFault(const mb::Command& c, const mb::Member& m, Outcome o, const std::vector<std::string>& got) {
        const std::string f = c.function;
        const mb::Answer usual = m.answer != mb::Answer::kCommand && o == Outcome::kTaken ? m.answer : c.answer;
        bool ok = false;
        switch (o) {
        case Outcome::kTaken:
        case Outcome::kUnchanged:
            switch (usual) {
            case mb::Answer::kAck:
            case mb::Answer::kCommand:
                ok = got == std::vector<std::string>{Ack(f)};
                break;
            case mb::Answer::kNone:
                ok = got.empty();
                break;
            case mb::Answer::kSections:
                ok = got.size() == 1 && m.tag && got[0].rfind(std::string(m.tag) + "\n", 0) == 0;
                if (o == Outcome::kUnchanged || !m.tag)  // a member without its own section
                    ok = got.size() == 1 && got[0].rfind("[", 0) == 0;
                break;
            case mb::Answer::kSeq:
                ok = got.size() == 1 && got[0].rfind("{\"Type\":\"T\",\"Function\":\"ACK\",\"Value\":{\"", 0) == 0;
                break;
            case mb::Answer::kGpio:
                ok = !got.empty() && got.back() == Ack(f);
                break;
            }
            break;
        case Outcome::kRefused:
            ok = got == std::vector<std::string>{Ack(f, m.code)};
            break;
        case Outcome::kNoAnswer:
        case Outcome::kNoSection:
            ok = got.empty();
            break;
        case Outcome::kRefusalText:
            ok = got == std::vector<std::string>{kRefusalText};
            break;
        case Outcome::kLeftOut:
            ok = got == std::vector<std::string>{"{\"Type\":\"T\",\"Function\":\"ACK\",\"Value\":{}}"};
            break;
        }
        if (ok)
            return "";
        std::string s = "answered";
        for (const std::string& g : got)
            s += " " + g;
        return got.empty() ? "no answer" : s;
    }
};

const char* const kOutcome[] = {"taken", "unchanged", "refused", "no answer", "no section", "refusal text",
                                "left out"};

TEST_P(CommandMembers, EveryRowAtItsEdges) {
    const mb::Command* c = mb::Find(GetParam());
    ASSERT_NE(c, nullptr);
    Control(ExtraSettings(c->function));
    capnode::g_rebuild_pause_ms = 1;
    Start();
    capnode::g_run_board_command = [](const char*) { return 0; };  // the shell commands run nowhere
    auto cfg = Singleton<capnode::SoftwareConfig>::getInstance();
    const std::string base_board = capnode::hw_info_;
    int sent = 0;
    for (int i = 0; i < c->nmembers; ++i) {
        const mb::Member& m = c->members[i];
        if (m.board)
            capnode::CopyText(capnode::hw_info_, m.board);
        for (int col = 0; col < c->ncolumns; ++col) {
            const int id = m.Id(col);
            if (id < 0 && (m.Stores() || col > 0))
                continue;
            for (const Case& k : CasesOf(m, id)) {
                const std::string value = ValueOf(*c, col, m, k.value);
                const std::string label = std::string(c->function) + " " + c->columns[col].label + " " +
                                          (m.key ? m.key : "(Value)") + "=" + (k.value.empty() ? "(absent)" : k.value) +
                                          " (" + kOutcome[static_cast<int>(k.outcome)] + ")";
                cfg->SaveConfig();
                cfg->SaveNetConfig();
                const std::vector<std::string> before = AllValues();
                const std::string venc = ReadFile("/data/venc.ini"), net = ReadFile("/data/net.ini");
                const std::vector<std::string> got = RepliesTo(Message(*c, value));
                ++sent;
                const std::string fault = AnswerFault(*c, m, k.outcome, got);
                EXPECT_EQ(fault, "") << label << ": " << Message(*c, value);
                if (k.outcome == Outcome::kTaken && id >= 0) {
                    EXPECT_EQ(Stored(id), k.stored) << label;
                    const bool net_key = id <= Cfg::kNetLast;
                    if (net_key ? c->saves_net : c->saves_venc) {
                        EXPECT_EQ(FileValue(net_key ? "/data/net.ini" : "/data/venc.ini", capnode::SettingKey(id)),
                                  k.stored)
                            << label << ": the file";
                    }
                    // Back to what it held, for the cases after it.
                    if (before[id] != k.stored) {
                        std::string old = m.type == mb::Type::kText ? Json(before[id]) : before[id];
                        if (m.type == mb::Type::kBool)
                            old = before[id] == "1" ? "true" : "false";
                        RepliesTo(Message(*c, ValueOf(*c, col, m, old)));
                    }
                } else if (k.outcome != Outcome::kTaken) {
                    const std::vector<std::string> after = AllValues();
                    for (int s = 0; s < Cfg::kConfigNum; ++s)
                        EXPECT_EQ(after[s], before[s]) << label << ": " << capnode::SettingKey(s) << " changed";
                    EXPECT_TRUE(ReadFile("/data/venc.ini") == venc) << label << ": venc.ini changed";
                    EXPECT_TRUE(ReadFile("/data/net.ini") == net) << label << ": net.ini changed";
                }
            }
        }
        capnode::CopyText(capnode::hw_info_, base_board.c_str());
    }
    RecordProperty("cases", sent);
    std::printf("%s: %d cases\n", c->function, sent);
}

std::vector<const char*> CommandNames() {
    int n = 0;
    const mb::Command* all = mb::All(&n);
    std::vector<const char*> names;
    for (int i = 0; i < n; ++i)
        names.push_back(all[i].function);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Capnode, CommandMembers, ::testing::ValuesIn(CommandNames()),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// The reply way of a section member may name another receiver.
using Sections = CommandTest;

TEST_F(Sections, GoToTheReplyWayTheirMemberNames) {
    Control();
    capnode::g_run_board_command = [](const char*) { return 0; };
    UdpPeer other(kNode);
    const std::string way = Json(std::string(kNode) + "@" + std::to_string(other.port()));
    int n = 0;
    const mb::Command* all = mb::All(&n);
    for (int i = 0; i < n; ++i) {
        const mb::Command& c = all[i];
        for (int j = 0; j < c.nmembers; ++j) {
            const mb::Member& m = c.members[j];
            if (m.type != mb::Type::kReplyWay)
                continue;
            std::string value = "{\"" + std::string(m.key) + "\":" + way;
            if (std::strcmp(c.function, "getShellMsg") == 0)
                value += ",\"cmd\":\"date\"";
            EXPECT_TRUE(RepliesTo(std::string("{\"Function\":\"") + c.function + "\",\"Value\":" + value + "}}").empty())
                << c.function << " " << m.key;
            std::string d;
            ASSERT_TRUE(other.Receive(d, 5000)) << c.function << " " << m.key;
            EXPECT_EQ(d.rfind(std::string(m.tag) + "\n", 0), 0u) << c.function << " " << m.key << ": " << d;
        }
    }
}

}  // namespace
