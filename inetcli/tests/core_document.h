// The connection file of the session tests and benchmarks: "zaruvevu.mg" in a folder, naming the
// gateway account of the demo seed and a profile next to it that points at a core server on
// loopback.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "zp/zp_resource.h"
#include "zp/zp_rez.h"

// Writes the document and its profile; false when a file cannot be written.
inline bool WriteConnectionDocument(const std::string& folder, uint16_t port) {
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
