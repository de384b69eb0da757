// Shared pieces of the mime tests: a sink that keeps the written lines, a configuration source
// with settable fields, and running a Python script over a file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "doc/docbuf.h"
#include "zp/zp_config.h"

class LineSink : public CDocBuf {
public:
    DocStatus IDocBuf() override { return 0; }
    DocStatus Write(const void* data, uint64_t len) override {
        text.append(static_cast<const char*>(data), len);
        return 0;
    }
    DocStatus WriteLine(const void* t, uint64_t len) override {
        if (failAfter >= 0 && int(lines.size()) >= failAfter) return 7155;
        std::string l(static_cast<const char*>(t), len);
        lines.push_back(l);
        text += l + "\r\n";
        return 0;
    }
    // The message as it reaches the reader: the final "." line left out, dot-stuffing undone.
    std::string Message() const {
        std::string m;
        size_t n = lines.size();
        if (n && lines.back() == ".") n--;
        for (size_t i = 0; i < n; i++) {
            const std::string& l = lines[i];
            m += (l.size() > 1 && l[0] == '.' ? l.substr(1) : l) + "\r\n";
        }
        return m;
    }
    std::vector<std::string> lines;
    std::string text;
    int failAfter = -1;
};

// Configuration fields for the tests; installed for the life of the object.
class TestConfig : public ZPConfigSource {
public:
    TestConfig() { ZPSetConfigSource(this); }
    ~TestConfig() { ZPSetConfigSource(nullptr); }
    bool GetShort(CCfgLoader*, int16_t* value, int16_t form, int16_t field, int32_t) override {
        auto it = values.find({form, field});
        if (it == values.end()) return false;
        *value = int16_t(atoi(it->second.c_str()));
        return true;
    }
    bool GetString(CCfgLoader*, char* buf, size_t size, int16_t form, int16_t field, int32_t) override {
        auto it = values.find({form, field});
        if (it == values.end() || !buf || !size) return false;
        snprintf(buf, size, "%s", it->second.c_str());
        return true;
    }
    std::map<std::pair<int, int>, std::string> values;
};

// A temporary folder removed at the end.
class TempDir {
public:
    TempDir() {
        char t[] = "/tmp/mime_test_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str())) {
        }
    }
    std::string File(const std::string& name, const std::string& content) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path;
};

// Runs a command and returns its standard output; *status gets the exit status.
inline std::string RunCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int s = pclose(f);
    *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// Debian's interpreter, where the Debian Python packages (dkimpy) live.
constexpr const char* kPython = "/usr/bin/python3 ";

inline std::vector<std::string> SplitLines(const std::string& s) {
    std::vector<std::string> r;
    std::stringstream in(s);
    std::string l;
    while (std::getline(in, l)) r.push_back(l);
    return r;
}
