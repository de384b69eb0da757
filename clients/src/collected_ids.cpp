// The ids of the messages the collectors filed, one file per account.
#include "clients/collected_ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "charset/digest.h"

namespace {

bool WriteAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

}  // namespace

CollectedIds::CollectedIds(const std::string& folder, const std::string& key) : folder_(folder) {
    if (folder_.empty()) return;
    if (folder_.back() != '/') folder_ += '/';
    MD5 md5;
    md5.Init();
    md5.Update(key.data(), key.size());
    md5.Final();
    char hex[33];
    HexEncodeLower(hex, md5.GetDigest(), 16);
    hex[32] = 0;
    path_ = folder_ + hex + ".ids";
}

bool CollectedIds::Acceptable(const std::string& id) {
    if (id.empty() || id.size() > 70) return false;
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

void CollectedIds::Load() {
    if (loaded_) return;
    loaded_ = true;
    if (path_.empty()) return;
    FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) return;
    std::string line;
    long whole = 0;  // the bytes up to the end of the last whole line
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        if (Acceptable(line)) ids_.insert(line);
        whole += long(line.size()) + 1;
        line.clear();
    }
    std::fclose(f);
    // A last line without its end was cut short: it goes before the next id is appended.
    unended_ = !line.empty();
    wholeBytes_ = whole;
}

bool CollectedIds::Has(const std::string& id) {
    Load();
    return ids_.count(id) != 0;
}

size_t CollectedIds::Count() {
    Load();
    return ids_.size();
}

bool CollectedIds::Note(const std::string& id) {
    Load();
    if (!Acceptable(id)) return false;
    if (!ids_.insert(id).second || path_.empty()) return true;
    ::mkdir(folder_.c_str(), 0700);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (unended_ && ::ftruncate(fd, off_t(wholeBytes_)) != 0) {
        ::close(fd);
        return false;
    }
    const bool ok = WriteAll(fd, id + "\n") && ::fdatasync(fd) == 0;
    ::close(fd);
    if (ok) unended_ = false;
    return ok;
}

bool CollectedIds::KeepOnly(const std::vector<std::string>& listed) {
    Load();
    std::unordered_set<std::string> next;
    for (const std::string& id : listed)
        if (ids_.count(id)) next.insert(id);
    if (next.size() == ids_.size()) return true;
    if (path_.empty()) {
        ids_.swap(next);
        return true;
    }
    if (next.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
        ids_.clear();
        unended_ = false;
        return true;
    }
    std::string text;
    for (const std::string& id : next) text += id + "\n";
    const std::string temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    ids_.swap(next);
    unended_ = false;
    return true;
}
