// Result files of the cases of one run, for runs of several cases in one
// sandbox (tests/support/run_group.sh, case_result.sh). For each case the
// directory gets a file named after the case ('%' and '/' written as %25 and
// %2F):
//   line 1: running | ok | failed | skipped
//   line 2: the case's time in ms
//   then:   its failure messages.
// "running" stays behind when the process died within the case. While a case
// runs, the file ".current" holds "PID NAME" (the runner's time-out watch).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace nodetest {

// The file name of a case's result ("Suite.Case", "Prefix/Suite.Case/0").
std::string CaseResultFileName(const std::string& full_name);

class CaseResultWriter : public testing::EmptyTestEventListener {
public:
    explicit CaseResultWriter(std::string dir) : dir_(std::move(dir)) {}

    void OnTestStart(const testing::TestInfo& info) override;
    void OnTestPartResult(const testing::TestPartResult& result) override;
    void OnTestEnd(const testing::TestInfo& info) override;

private:
    void Write(const std::string& name, const std::string& status, long ms);

    std::string dir_;
    std::string messages_;
};

}  // namespace nodetest
