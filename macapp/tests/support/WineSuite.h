#pragma once
// The base of the suites that share one real Wine workspace: the suite makes
// it once (copying takes seconds), and every case fails with the reason when
// it, or the suite's own preparation after it, could not be made.

#include "support/WineWorkspace.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace testsupport {

class WineSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { prepareSuite({}); }
    static void TearDownTestSuite() { workspace.reset(); }

    void SetUp() override
    {
        if (!setUpError.empty())
            FAIL() << setUpError;
        ASSERT_TRUE(workspace);
    }

    // Makes the workspace, then runs `prepare` (a suite's own SetUpTestSuite
    // calls this with what it adds); a throw from either is kept for SetUp.
    static void prepareSuite(const std::function<void()> &prepare)
    {
        setUpError.clear();
        try {
            workspace = std::make_unique<WineWorkspace>();
            if (prepare)
                prepare();
        } catch (const std::exception &error) {
            setUpError = error.what();
        }
    }

    static inline std::unique_ptr<WineWorkspace> workspace;
    static inline std::string setUpError;
};

} // namespace testsupport
