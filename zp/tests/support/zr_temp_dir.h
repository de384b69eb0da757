// A folder of its own for one test or fixture under /tmp, removed with everything in it at the
// end. Shared by the test programs and benchmarks of every library.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zrtest {

class TempDir {
public:
    explicit TempDir(const char* prefix = "zrtest") {
        std::string t = std::string("/tmp/") + prefix + "XXXXXX";
        if (mkdtemp(t.data())) path_ = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return path_; }
    // The path with a trailing slash, for callers that append names themselves.
    std::string folder() const { return path_ + "/"; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string path_;
};

}  // namespace zrtest
