// The Pelox builders, the value split, the array test, item replacement and
// the number reader (the frame test and the item split are in
// protocol_text_test.cpp).
#include <gtest/gtest.h>

#include "Pelox.h"

namespace {

TEST(PeloxValues, ArrayTestAndValueSplit) {
    Pelox p;
    struct Case {
        const char* item;
        bool array;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {"10.0.0.5,41237", true, {"10.0.0.5", "41237"}},
        {",41237", false, {"", "41237"}},
        {"10.0.0.5,", false, {"10.0.0.5"}},
        {"\"a,b\"", false, {"a,b"}},             // the only comma stands inside quotes
        {"\"a,b\",c", true, {"a,b", "c"}},       // the first comma outside quotes decides
        {" a , b ", true, {"a", "b"}},           // values are trimmed
        {"a,b\"c,d", true, {}},                  // a piece with a stray quote breaks the split
        {"", false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(p.isArray(c.item), c.array) << c.item;
        EXPECT_EQ(p.GetPeloxValues(c.item), c.values) << c.item;
    }
}

TEST(PeloxValues, PlainSplitKeepsEmptyPiecesButNoEmptyLast) {
    Pelox p;
    std::vector<std::string> out;
    EXPECT_TRUE(p.SplitString("a||b|", out, "|"));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));
    out.clear();
    EXPECT_TRUE(p.SplitString("", out, "|"));
    EXPECT_TRUE(out.empty());
}

TEST(PeloxBuild, ItemsValuesAndNumbers) {
    Pelox p;
    std::string line;
    p.AddItem(line, "GetTransmit");
    p.AddItem(line, int32_t{3});
    p.CreatePeloxStr(line);
    EXPECT_EQ(line, "{GetTransmit;3}");
    p.CreatePeloxStr(line);  // a framed line stays as it is
    EXPECT_EQ(line, "{GetTransmit;3}");

    std::string item;
    p.AddValueToItem(item, 0.5);
    p.AddValueToItem(item, 1920.0);
    p.AddValueToItem(item, 1234567.0);
    p.AddValueToItem(item, int32_t{-7});
    p.AddValueToItem(item, uint32_t{4000000000u});
    EXPECT_EQ(item, "0.5,1920,1.23457e+06,-7,4000000000");
}

TEST(PeloxBuild, ReplaceItem) {
    Pelox p;
    std::string line = "{SetX;1;2}";
    EXPECT_TRUE(p.ReplaceItem(line, 2, int32_t{7}));
    EXPECT_EQ(line, "{SetX;1;7}");
    EXPECT_FALSE(p.ReplaceItem(line, 3, int32_t{9}));
    EXPECT_EQ(line, "{SetX;1;7}");
    // Rebuilt from the split: wrapping quotes and blanks around items go.
    line = " {SetX; \"a\" ;b}\r\n";
    EXPECT_TRUE(p.ReplaceItem(line, 2, std::string("c,d")));
    EXPECT_EQ(line, "{SetX;a;c,d}");
    std::string bare = "SetX;1";
    EXPECT_FALSE(p.ReplaceItem(bare, 1, 0.5));
    EXPECT_EQ(bare, "SetX;1");
}

TEST(PeloxNumbers, Str2num) {
    struct Case {
        const char* text;
        double d;
        int64_t i;
    };
    const Case cases[] = {
        {"", -1, -1},       {"-", -1, -1},     {"-7", -7, -7},          {"12abc", 12, 12},
        {"-3.5", -3.5, -3}, {".5", -1, -1},    {"+5", -1, -1},          {"-x", -1, -1},
        {"2000", 2000, 2000}, {"9000000000", 9e9, 9000000000LL},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(str2num<double>(c.text), c.d) << c.text;
        EXPECT_EQ(str2num<int64_t>(c.text), c.i) << c.text;
    }
}

TEST(PeloxVersion, Text) { EXPECT_STREQ(Pelox().GetVersion(), "2.0.3"); }

}  // namespace
