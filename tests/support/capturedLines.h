#pragma once
// The report lines a piece of code writes, caught from standard output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::testing {

template <typename Action>
std::vector<std::string> capturedLines(Action action) {
    ::testing::internal::CaptureStdout();
    action();
    std::string text = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "output must end with a whole line";
    return lines;
}

}  // namespace quorvel::testing
