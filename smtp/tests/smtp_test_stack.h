// What the SMTP tests that log in to the core-server stand-in share: a line to its control socket,
// and the gateway's connection document and login settings in a scratch folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "zp/zp_resource.h"
#include "zp/zp_rez.h"

namespace smtptest {

// One line to the stand-in's control socket at path; its answer without the line end.
inline std::string ControlLine(const std::string& path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return "<no connection>";
    }
    std::string text = line + "\n", answer;
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) answer = "<write failed>";
    char c;
    while (answer.empty() || answer.back() != '\n') {
        if (read(fd, &c, 1) != 1) break;
        answer += c;
    }
    close(fd);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// The connection document "mgp/core" for the stand-in on 127.0.0.1:port, and the gateway's
// settings resource naming it with the gateway's login.
inline bool WriteGatewayDocument(const std::string& folder, uint16_t port) {
    std::filesystem::create_directories(folder + "/mgp");
    std::string profile =
        "CONNTYPE = 8\rSERVER = 127.0.0.1\rTCPREMPORT = " + std::to_string(port) + "\rMGP2 = 1\rMGPENCRYPT = 1\r";
    FILE* f = fopen((folder + "/mgp/core").c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(profile.data(), 1, profile.size(), f) == profile.size();
    ok = fclose(f) == 0 && ok;
    ZPInitResources();
    CRezFmt rez;
    CFile* file = NewDiskFile();
    if (rez.CreateIn(&file, folder.c_str(), "zaruvevu.mg", 0, 0) != 0) return false;
    const char* text = "CONNVIA = core\rUSERID = zaruvevu\rPASSWORD = Gate-Way-1\r";
    ZPHandle h = 0;
    if (ZPPtrToHandle(text, &h, strlen(text)) != 0) return false;
    if (rez.AddResource(h, ZPMakeFourCC("MGSD"), 128, nullptr) != 0) return false;
    return rez.UpdateResFile() == 0 && ok;
}

}  // namespace smtptest
