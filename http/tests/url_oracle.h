// Asks a Python script of http/tests/data for the answers the tests compare with: one request a
// line in, one answer a line out (url_oracle.py: Python's urllib.parse and decimal for the URL and
// Accept tests; regex_oracle.py: Python's re for the rule engine's).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zr_temp_dir.h"

namespace urloracle {

inline std::string Hex(const std::string& s) {
    if (s.empty()) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

inline std::string Unhex(const std::string& s) {
    if (s == "-") return "";
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += char(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Splits a list answer at its commas.
inline std::vector<std::string> Items(const std::string& answer) {
    std::vector<std::string> items;
    if (answer.empty()) return items;
    size_t at = 0;
    for (;;) {
        size_t comma = answer.find(',', at);
        items.push_back(Unhex(answer.substr(at, comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return items;
}

// Runs the Python script (a path under http/tests/data) over the requests, one a line, and
// answers its output lines, one for each request.
inline std::vector<std::string> AskScript(const char* script, const std::vector<std::string>& requests) {
    zrtest::TempDir dir("zr_url_oracle");
    std::string path = dir / "requests";
    {
        std::ofstream out(path);
        for (const std::string& r : requests) out << r << "\n";
    }
    std::string cmd = std::string("/usr/bin/python3 ") + ZR_SOURCE_DIR + "/http/tests/data/" + script + " " + path;
    std::vector<std::string> answers;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot start " << cmd;
        return answers;
    }
    std::string line;
    int c;
    while ((c = fgetc(pipe)) != EOF) {
        if (c == '\n') {
            answers.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    EXPECT_EQ(pclose(pipe), 0) << cmd;
    EXPECT_EQ(answers.size(), requests.size()) << cmd;
    answers.resize(requests.size());
    return answers;
}

inline std::vector<std::string> Ask(const std::vector<std::string>& requests) {
    return AskScript("url_oracle.py", requests);
}

}  // namespace urloracle
