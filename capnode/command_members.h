// The members of capnode's JSON commands, one row per member: its JSON
// type, the values it takes (the rule of the setting it stores, or its own
// texts), what another value does, what its absence does and the setting it
// stores in each column of the command (a stream, an input, a daemon). The
// handlers take their members through these rows (the type test, the fit
// of a number, the refusal and its answer), and the member tables of
// docs/commands.md are printed from them (capnode_commands_reference), so
// that the page and the node say one thing.
#pragma once

#include <cstdint>
#include <string>

#include "cJSON.h"

namespace capnode {
namespace members {

// At most this many columns (the selector values of a command: "chn0
// main", "sub0", ...; a command without selectors has one).
constexpr int kColumns = 5;

// Codes of the refusal answer {"Type":"ACK","Function":F,"Value":1%05d}.
constexpr int kCodeValue = 1;  // a value refused
constexpr int kCodeFile = 2;   // removeFile: a file it does not remove

enum class Type : uint8_t {
    kNumber,    // a JSON number, its integer value
    kText,      // a JSON string
    kBool,      // true or false
    kTrue,      // true acts; any other value is not taken
    kReplyWay,  // "echo" or "ADDRESS@PORT": where the member's section goes
    kTextList,  // an array of texts
};

// What a value the row does not take does.
enum class Other : uint8_t {
    kRefused,      // not taken, the refusal answer (the row's code); the other members are taken
    kIgnored,      // not taken (a log line, where the row has one); the answer as without it
    kStored,       // stored unchanged: the row's texts are the ones the node acts on
    kReplaced,     // stored as the row's replacement
    kNothing,      // a selector: nothing of the command is stored; the answer as usual
    kNoSection,    // no section is sent (a log line)
    kRefusalText,  // the section holds the command's refusal text
    kLeftOut,      // left out of the answer
};

// What the member's absence (or a value of another JSON type) does.
enum class Absent : uint8_t {
    kLeft,      // the setting, or what the member does, is left as it is
    kNoAnswer,  // the command does nothing and answers nothing
    kNothing,   // nothing of the command is stored; the answer as usual
    kRefused,   // the command is refused (the row's code)
    kIgnored,   // as another value: not taken, with the row's log line
};

// How a number is made to fit before it is stored (then the rule decides).
enum class Fit : uint8_t {
    kNone,
    kEven,         // rounded down to even
    kFour,         // rounded down to a multiple of 4
    kCapHigh,      // above the setting's range: its top
    kClamp,        // into the setting's range
    kMaskEven,     // AND 0xFFFE (even, below 65536)
    kMaskEvenMin,  // AND 0xFFFE, a result below the row's minimum becomes it
};

// What a command answers when it has taken its Value.
enum class Answer : uint8_t {
    kCommand,   // (a row) as its command
    kAck,       // {"Type":"ACK","Function":F,"Value":0}
    kNone,      // nothing
    kSections,  // one section per member: "[tag]", a line feed, the text
    kSeq,       // {"Type":TYPE,"Function":"ACK","Value":{KEY:VALUE,...}}
    kGpio,      // "in": {"Type":TYPE,"Function":F,"Value":{"io_name","io_value"}}, then the ACK
};

// Setting ids of a row by column; -1: not stored there.
struct Ids {
    int id[kColumns];
    constexpr Ids(int a = -1, int b = -1, int c = -1, int d = -1, int e = -1) : id{a, b, c, d, e} {}
};

struct Member {
    const char* key = nullptr;  // null: the Value itself
    Type type = Type::kNumber;
    Ids ids;
    Other other = Other::kRefused;
    Absent absent = Absent::kLeft;
    Fit fit = Fit::kNone;
    int fit_min = 0;                   // kMaskEvenMin
    const char* const* texts = nullptr;  // the texts the member takes (null: any)
    int ntexts = 0;
    int max_len = 0;     // texts: at most this many characters (0: any length)
    bool one_line = false;  // texts without a setting: a line break is another value
    int code = kCodeValue;  // of the refusal answer
    int replacement = 0;    // kReplaced
    Answer answer = Answer::kCommand;  // when the member is taken
    const char* tag = nullptr;      // kReplyWay: the section's tag
    const char* example = nullptr;  // a value it takes, as JSON (tests, when the type's usual one is not)
    const char* board = nullptr;    // read on this board only
    const char* log = nullptr;      // the line when a value is not taken
    const char* what = "";          // what the member does (the page's words)

    constexpr bool Stores() const {
        for (int i : ids.id)
            if (i >= 0)
                return true;
        return false;
    }
    constexpr int Id(int column) const { return column >= 0 && column < kColumns ? ids.id[column] : -1; }

    // Builders of the rows.
    template <size_t N>
    constexpr Member Only(const char* const (&t)[N]) const {
        Member m = *this;
        m.texts = t;
        m.ntexts = static_cast<int>(N);
        return m;
    }
    constexpr Member On(Other o) const {
        Member m = *this;
        m.other = o;
        return m;
    }
    constexpr Member Without(Absent a) const {
        Member m = *this;
        m.absent = a;
        return m;
    }
    constexpr Member Fitted(Fit f, int min = 0) const {
        Member m = *this;
        m.fit = f;
        m.fit_min = min;
        return m;
    }
    constexpr Member MaxLen(int n) const {
        Member m = *this;
        m.max_len = n;
        return m;
    }
    constexpr Member OneLine() const {
        Member m = *this;
        m.one_line = true;
        return m;
    }
    constexpr Member Code(int c) const {
        Member m = *this;
        m.code = c;
        return m;
    }
    constexpr Member Replaced(int v) const {
        Member m = *this;
        m.other = Other::kReplaced;
        m.replacement = v;
        return m;
    }
    constexpr Member Answers(Answer a) const {
        Member m = *this;
        m.answer = a;
        return m;
    }
    constexpr Member Example(const char* json) const {
        Member m = *this;
        m.example = json;
        return m;
    }
    constexpr Member Board(const char* b) const {
        Member m = *this;
        m.board = b;
        return m;
    }
    constexpr Member Log(const char* l) const {
        Member m = *this;
        m.log = l;
        return m;
    }
    constexpr Member Does(const char* w) const {
        Member m = *this;
        m.what = w;
        return m;
    }
};

// A column: its name on the page and the members that select it.
struct Column {
    const char* label;   // "" for a command without selectors
    const char* select;  // JSON members, e.g. "\"channel\":\"chn0\",\"name\":\"main\""
};

struct Command {
    const char* function;
    Answer answer;
    bool saves_venc;  // venc.ini written when the command is taken
    bool saves_net;   // net.ini written when the command is taken
    bool list;        // the Value is an array of objects, each of these members
    const Column* columns;
    int ncolumns;
    const Member* members;
    int nmembers;
};

// Every command of the Function table, in its order; n: how many.
const Command* All(int* n);
// The command of a Function name; null for another.
const Command* Find(const std::string& function);
// The row of a member of the command (the first of that key); a row that
// takes nothing (and a log line) when the command has none: a handler
// asking for one is a fault of the table.
const Member& Row(const Command& c, const char* key);
// The index of a text among the row's texts, -1 when it is not one.
int TextIndex(const Member& m, const char* text);

// The member of the Value when its JSON type is the row's (kReplyWay: any
// item; kTrue: any item), else null.
cJSON* Take(cJSON* value, const Member& m);
// A number made to fit by the row before it is stored in a column.
int Fitted(const Member& m, int column, int v);
// Whether a text keeps the row's own limits (texts, length, one line);
// the setting's rule is the store's.
bool TextTaken(const Member& m, const char* text);

// The member table of a command as docs/commands.md shows it (markdown).
std::string Table(const Command& c);

}  // namespace members
}  // namespace capnode
