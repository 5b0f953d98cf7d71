// The option parser of pacer: values, limits, invalid words and their
// messages, and the rules of the walk over the words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pacer.h"

namespace {

// What one run of the parser leaves outside the l_ settings: its captured standard output, and the
// group and port it changes through its arguments.
struct Parsed {
    std::string out;
    std::string group;
    unsigned port;
};

// Runs ParseOptions from fresh defaults, so no case inherits a value from the one before. The l_
// settings keep their new values after the return, and callers check them there until the next
// call resets them.
Parsed Parse(std::vector<std::string> words) {
    ResetPacerSettings();
    // Fills the program-name slot, argv[0]. It has to go in before the pointers are taken below,
    // because inserting moves the strings.
    words.insert(words.begin(), "pacer");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    // Room for 23 characters and the terminator. The padded address in the table has 30, so it
    // can't be stored as typed; its first part, octal 0357, is 3*64 + 5*8 + 7 = 239, hence the
    // expected 239.1.2.3.
    char group[24] = "224.168.0.0";
    unsigned port = 10101;
    // Text still buffered from earlier would otherwise be flushed into the capture and be taken
    // for the parser's output.
    fflush(stdout);
    testing::internal::CaptureStdout();
    ParseOptions(static_cast<int>(argv.size()), argv.data(), group, port);
    fflush(stdout);
    return {testing::internal::GetCapturedStdout(), group, port};
}

TEST(PacerOptions, Defaults) {
    const Parsed p = Parse({});
    EXPECT_EQ(l_enModel, kslave);
    EXPECT_EQ(l_rate, 512);
    EXPECT_EQ(l_offset, 80);
    EXPECT_EQ(l_senddelay, 8000);
    EXPECT_TRUE(l_isFine);
    EXPECT_FALSE(l_isDebug);
    EXPECT_FALSE(l_isAutoModel);
    EXPECT_TRUE(l_isOnlyMaster);
    EXPECT_EQ(p.group, "224.168.0.0");
    EXPECT_EQ(p.port, 10101u);
    EXPECT_EQ(p.out, "");
}

// One row of the table. The check reads the l_ settings directly and needs its argument only for
// the group and port.
struct Case {
    std::vector<std::string> words;
    std::string message;  // expected in the output ("" = nothing printed)
    std::function<bool(const Parsed&)> holds;
};

TEST(PacerOptions, ValuesLimitsAndMessages) {
    // Bad values are not all treated alike: a delay of 20000 is cut to 16700 with a message, -5
    // becomes -1 with a message, and x silently becomes 0, while a bad rate, port or address keeps
    // its default and prints a message. The limit itself, 16700, passes silently.
    const std::vector<Case> cases = {
        {{"-m", "master", "-e", "20000"}, "MAX master senddelay\n",
         [](const Parsed&) { return l_enModel == kmaster && l_senddelay == 16700; }},
        {{"-e", "-5"}, "OFF master senddelay\n", [](const Parsed&) { return l_senddelay == -1; }},
        {{"-e", "x"}, "", [](const Parsed&) { return l_senddelay == 0; }},
        {{"-e", "16700"}, "", [](const Parsed&) { return l_senddelay == 16700; }},
        {{"-r", "0"}, "input '-r 0' is invalid\n\n", [](const Parsed&) { return l_rate == 512; }},
        {{"-r", "x"}, "input '-r x' is invalid\n\n", [](const Parsed&) { return l_rate == 512; }},
        {{"-r", "700"}, "", [](const Parsed&) { return l_rate == 700; }},
        {{"-p", "0"}, "multicast port(0) is Invalid, use (10101)!\n\n",
         [](const Parsed& p) { return p.port == 10101; }},
        {{"-p", "x"}, "multicast port(x) is Invalid, use (10101)!\n\n",
         [](const Parsed& p) { return p.port == 10101; }},
        {{"-p", "70000"}, "multicast port(70000) is Invalid, use (10101)!\n\n",
         [](const Parsed& p) { return p.port == 10101; }},
        {{"-p", "20202"}, "", [](const Parsed& p) { return p.port == 20202; }},
        {{"-s", "300.1.1.1"}, "multicast ip(300.1.1.1) is Invalid, use (224.168.0.0)!\n\n",
         [](const Parsed& p) { return p.group == "224.168.0.0"; }},
        {{"-s", "239.1.2.3"}, "", [](const Parsed& p) { return p.group == "239.1.2.3"; }},
        // Accepted but longer than its 23-character place: kept in dotted form.
        {{"-s", "0357.0000000001.000002.0000003"}, "", [](const Parsed& p) { return p.group == "239.1.2.3"; }},
        {{"-a", "1"}, "Enable Auto Election Model\n", [](const Parsed&) { return l_isAutoModel; }},
        {{"-a", "2"}, "", [](const Parsed&) { return !l_isAutoModel; }},
        {{"-d", "on"}, "", [](const Parsed&) { return l_isDebug; }},
        {{"-d", "yes"}, "input '-d yes' is invalid\n\n", [](const Parsed&) { return !l_isDebug; }},
        {{"-f", "off"}, "", [](const Parsed&) { return !l_isFine; }},
        {{"-f", "1"}, "input '-f 1' is invalid\n\n", [](const Parsed&) { return l_isFine; }},
        {{"-o", "-300"}, "", [](const Parsed&) { return l_offset == -300; }},
        {{"-m", "boss"}, "input '-m boss' is invalid\n\n", [](const Parsed&) { return l_enModel == kslave; }},
        // The walk: an unknown option takes its value along; any word after
        // an option is its value; "--" ends the options; --x is -x.
        {{"-x", "5", "-m", "master"}, "", [](const Parsed&) { return l_enModel == kmaster; }},
        {{"-m", "-d", "on"}, "input '-m -d' is invalid\n\n",
         [](const Parsed&) { return l_enModel == kslave && !l_isDebug; }},
        {{"--", "-m", "master"}, "", [](const Parsed&) { return l_enModel == kslave; }},
        {{"--m", "master"}, "", [](const Parsed&) { return l_enModel == kmaster; }},
        {{"stray", "-", "-r", "300"}, "", [](const Parsed&) { return l_rate == 300; }},
        {{"-m"}, "input -m is invalid\n", [](const Parsed&) { return l_enModel == kslave; }},
        {{"-o"}, "input -o is invalid\n", [](const Parsed&) { return l_offset == 80; }},
        {{"-s"}, "input -s is invalid\n", [](const Parsed& p) { return p.group == "224.168.0.0"; }},
    };
    for (const Case& c : cases) {
        // The words of the row, attached to each failure below so that it shows which input
        // failed.
        std::string joined;
        for (const std::string& w : c.words)
            joined += w + " ";
        SCOPED_TRACE(joined);
        const Parsed p = Parse(c.words);
        // Has to run before the next Parse, which resets the settings it reads.
        EXPECT_TRUE(c.holds(p));
        if (c.message.empty()) {
            EXPECT_EQ(p.out, "");
        } else {
            // "[main]-NN: " then the message.
            ASSERT_EQ(p.out.rfind("[main]-", 0), 0u) << p.out;
            // Cuts at the first ": ", so the digits of the prefix may vary in value and length.
            // With two digits the separator is at index 9 and the message starts at 11.
            EXPECT_EQ(p.out.substr(p.out.find(": ") + 2), c.message);
        }
    }
}

TEST(PacerOptions, SetPacerCommand) {
    char cmd[kSetPacerSize];
    // Filled with a non-zero byte so that a tail MakeSetPacer left unwritten shows up in the loop
    // below; the string comparison stops at the first zero and would miss it.
    memset(cmd, 'x', sizeof cmd);
    MakeSetPacer("slave", cmd);
    const std::string text = "{\"Type\":\"System\",\"Function\":\"setPacer\",\"Value\":{\"module\":\"slave\"}}";
    EXPECT_EQ(std::string(cmd), text);
    for (size_t i = text.size(); i < sizeof cmd; ++i)
        EXPECT_EQ(cmd[i], '\0');
}

}  // namespace
