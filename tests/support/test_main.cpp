// Shared main of every test binary: the tests open sockets, join multicast
// groups, write board paths and use the message queue, so they run only in
// the sandbox. Listing the tests (CTest's discovery) is allowed anywhere: it
// runs no test.
//
// With NODE_TEST_RESULTS set to a directory, each case also leaves a result
// file there (case_results.h): CTest then reports every case of a binary that
// ran several cases in one sandbox (docs/sandbox.md).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "case_results.h"
#include "sandbox_env.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
    }
    if (!listing && !nodetest::InSandbox()) {
        std::fprintf(stderr,
                     "%s: refusing to run outside the sandbox; run it as: tools/sandbox %s\n",
                     argv[0], argv[0]);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    const char* results = std::getenv("NODE_TEST_RESULTS");
    if (!listing && results != nullptr && *results != '\0') {
        testing::UnitTest::GetInstance()->listeners().Append(new nodetest::CaseResultWriter(results));
    }
    return RUN_ALL_TESTS();
}
