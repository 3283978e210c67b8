#pragma once
// The entries of protocol-golden.txt, read at run time from the source tree
// (ORVANE_SOURCE_DIR), in file order.

#include <string>
#include <vector>

struct GoldenLine {
    std::string name;
    std::string line; // as it travels, without its line feed
};

std::vector<GoldenLine> readGoldenLines();
// The line of the entry `name`; fails the calling test when there is none.
std::string goldenLine(const std::string &name);
