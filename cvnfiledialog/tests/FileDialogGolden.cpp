/*
 * Loads the tab-separated entries of the golden file for the tests. Each lookup by name reads the
 * whole file again and takes the first match.
 */
#include "FileDialogGolden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

std::vector<GoldenLine> readGoldenLines()
{
    const char *source = std::getenv("ORVANE_SOURCE_DIR");
    const std::string path = std::string(source ? source : ".") + "/cvnfiledialog/tests/protocol-golden.txt";
    // Binary mode leaves the bytes untranslated, since the lines are compared byte for byte.
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.is_open()) << "cannot read " << path;
    std::vector<GoldenLine> lines;
    std::string text;
    while (std::getline(file, text)) {
        // Only the first tab separates, so the line itself may contain tabs.
        const size_t tab = text.find('\t');
        if (text.empty() || text[0] == '#' || tab == std::string::npos)
            continue;
        lines.push_back({text.substr(0, tab), text.substr(tab + 1)});
    }
    EXPECT_FALSE(lines.empty()) << path;
    return lines;
}

std::string goldenLine(const std::string &name)
{
    for (const GoldenLine &golden : readGoldenLines()) {
        if (golden.name == name)
            return golden.line;
    }
    ADD_FAILURE() << "no golden entry " << name;
    return {};
}
