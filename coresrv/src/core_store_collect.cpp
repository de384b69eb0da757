// What the collectors leave in the store: the users' external accounts (directory 'M' lines), the
// messages filed through the gateway's link and the feed states told with them, all of it in
// settings, in lists numbered from 0 ("<list>.count", "<list>:<number>"); and the keys of the
// push services' certificate items.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "coresrv/core_crypto.h"
#include "coresrv/core_store.h"

namespace {

std::string ListKey(const std::string& list, int64_t n) {
    char key[64];
    std::snprintf(key, sizeof key, "%s:%08lld", list.c_str(), static_cast<long long>(n));
    return key;
}

}  // namespace

std::vector<std::string> CoreStore::ExtmailLines(const std::string& user) {
    std::vector<std::string> out;
    std::istringstream lines(Setting("extmail:" + user));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

bool CoreStore::SetExtmailHost(const std::string& user, size_t n, const std::string& hostPort) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<std::string> lines = ExtmailLines(user);
    if (n == 0 || n > lines.size() || hostPort.empty() || hostPort.size() > 255 ||
        hostPort.find_first_of("\t\r\n|") != std::string::npos)
        return false;
    std::string& line = lines[n - 1];
    size_t tab = line.find('\t');
    line = hostPort + (tab == std::string::npos ? std::string() : line.substr(tab));
    std::string joined;
    for (const std::string& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    if (!SetSetting("extmail:" + user, joined)) return false;
    int64_t object = std::atoll(Setting("dirsync.object").c_str());
    return object <= 0 || PutData(object, 6, DirSyncText(Setting("dirsync.domain")));
}

bool CoreStore::NoteFiled(const std::string& user, int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    int64_t n = std::atoll(Setting("filed.count").c_str());
    return SetSetting(ListKey("filed", n), std::to_string(id) + " " + user) &&
           SetSetting("filed.count", std::to_string(n + 1));
}

std::vector<std::pair<std::string, int64_t>> CoreStore::Filed() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<std::pair<std::string, int64_t>> out;
    int64_t count = std::atoll(Setting("filed.count").c_str());
    for (int64_t i = 0; i < count; i++) {
        std::string v = Setting(ListKey("filed", i));
        size_t blank = v.find(' ');
        if (blank != std::string::npos) out.emplace_back(v.substr(blank + 1), std::atoll(v.c_str()));
    }
    return out;
}

bool CoreStore::KeepFeedState(uint32_t cid, uint32_t feed, const std::string& text) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    const std::string key = "feedstate:" + std::to_string(cid) + ":" + std::to_string(feed);
    if (Setting(key).empty()) {
        int64_t n = std::atoll(Setting("feeds.count").c_str());
        if (!SetSetting(ListKey("feeds", n), key) || !SetSetting("feeds.count", std::to_string(n + 1))) return false;
    }
    return SetSetting(key, text);
}

std::vector<std::string> CoreStore::FeedStates() {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<std::string> out;
    int64_t count = std::atoll(Setting("feeds.count").c_str());
    for (int64_t i = 0; i < count; i++)
        if (std::string v = Setting(Setting(ListKey("feeds", i))); !v.empty()) out.push_back(v);
    return out;
}

// pushkey <object> <common name>: the certificate item of a push service (named by the mobile
// application's bundle id) gets a certificate and its key, made when the store is seeded: the
// client certificate (extended key usage clientAuth) of a fresh authority and its private key as
// PEM. The authority itself is not kept (no "ca." item: its name would hold the bundle id too).
std::string CoreStore::SeedLineOfPushkey(const std::string&, std::istringstream& in) {
    int64_t object = 0;
    std::string cn;
    if (!(in >> object >> cn) || object <= 0 || !GetObject(object)) return "pushkey <object> <common name>";
    std::string caPem, pem;
    // A client certificate: the push server asks for it and checks its use.
    if (!CoreMakeCertificates(cn, &caPem, &pem, {}, nullptr, "clientAuth")) return "OpenSSL made no certificate";
    if (!PutData(object, 6, pem)) return "the store refused the key of object " + std::to_string(object);
    return {};
}
