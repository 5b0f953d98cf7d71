/*
 * Keeps one file per test case in dir_: a status line, a milliseconds line, then the messages
 * gathered for that case. A starting case is written as "running" and named, with the process id,
 * in .current; its end replaces that file with the outcome and removes .current. A process that
 * dies inside a case thus leaves both behind, showing where it stopped.
 */
#include "case_results.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace nodetest {

namespace {

std::string FullName(const testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
}

// Written whole under another name, then renamed: a reader never sees half a file.
void WriteFile(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    {
        // The inner block closes the stream, so the text is flushed before the rename puts it in
        // place.
        std::ofstream out(part, std::ios::trunc);
        out << text;
    }
    std::rename(part.c_str(), path.c_str());
}

}  // namespace

std::string CaseResultFileName(const std::string& full_name) {
    std::string out;
    for (char c : full_name) {
        // Escaping '%' as well keeps names distinct: "A/0" becomes "A%2F0", a literal "A%2F0"
        // becomes "A%252F0".
        if (c == '%') {
            out += "%25";
        } else if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

void CaseResultWriter::OnTestStart(const testing::TestInfo& info) {
    messages_.clear();
    const std::string name = FullName(info);
    Write(name, "running", 0);
    WriteFile(dir_ + "/.current", std::to_string(getpid()) + " " + name + "\n");
}

void CaseResultWriter::OnTestPartResult(const testing::TestPartResult& result) {
    if (result.type() == testing::TestPartResult::kSuccess) return;
    if (result.type() == testing::TestPartResult::kSkip) {
        messages_ += "Skipped";
    } else {
        messages_ += result.file_name() ? result.file_name() : "unknown file";
        if (result.line_number() >= 0) messages_ += ":" + std::to_string(result.line_number());
        messages_ += ": Failure";
    }
    messages_ += "\n";
    messages_ += result.message();
    messages_ += "\n";
}

void CaseResultWriter::OnTestEnd(const testing::TestInfo& info) {
    const testing::TestResult* r = info.result();
    const char* status = r->Skipped() ? "skipped" : r->Passed() ? "ok" : "failed";
    // Flushed before the final status is written, so whoever sees that status can already read the
    // case's buffered output.
    std::fflush(stdout);
    std::cout.flush();
    Write(FullName(info), status, static_cast<long>(r->elapsed_time()));
    std::remove((dir_ + "/.current").c_str());
}

void CaseResultWriter::Write(const std::string& name, const std::string& status, long ms) {
    WriteFile(dir_ + "/" + CaseResultFileName(name),
              status + "\n" + std::to_string(ms) + "\n" + messages_);
}

}  // namespace nodetest
