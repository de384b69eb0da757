// Writes the connection file "zaruvevu.mg" into a folder, with the connection profile it names
// ("mgp/core"): the core server's address and port, the gateway's user id and password.
//   zaruvevu-mg <folder> <server> <port> <user id> <password>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s <folder> <server> <port> <user id> <password>\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    char* end = nullptr;
    long port = strtol(argv[3], &end, 10);
    if (*end || port <= 0 || port > 65535) {
        fprintf(stderr, "zaruvevu-mg: bad port \"%s\"\n", argv[3]);
        return 2;
    }
    for (int i = 2; i <= 5; i++) {
        if (strpbrk(argv[i], "\r\n=") || strlen(argv[i]) > 200) {
            fprintf(stderr, "zaruvevu-mg: argument %d holds a line end, '=' or is too long\n", i);
            return 2;
        }
    }
    // The connection file holds the gateway's password: what this tool creates is its owner's only.
    umask(077);
    std::error_code ec;
    std::filesystem::create_directories(folder + "/mgp", ec);
    std::string profile = std::string("CONNTYPE = 8\rSERVER = ") + argv[2] + "\rTCPREMPORT = " + std::to_string(port) +
                          "\rMGP2 = 1\rMGPENCRYPT = 1\r";
    FILE* f = fopen((folder + "/mgp/core").c_str(), "wb");
    if (!f) {
        perror("zaruvevu-mg: mgp/core");
        return 1;
    }
    bool ok = fwrite(profile.data(), 1, profile.size(), f) == profile.size();
    ok = fclose(f) == 0 && ok;
    ZPInitResources();
    CRezFmt rez;
    CFile* file = NewDiskFile();
    std::filesystem::remove(folder + "/zaruvevu.mg", ec);
    if (!ok || rez.CreateIn(&file, folder.c_str(), "zaruvevu.mg", 0, 0) != 0) {
        fprintf(stderr, "zaruvevu-mg: cannot write %s/zaruvevu.mg\n", folder.c_str());
        return 1;
    }
    std::string text = std::string("CONNVIA = core\rUSERID = ") + argv[4] + "\rPASSWORD = " + argv[5] + "\r";
    ZPHandle h = 0;
    if (ZPPtrToHandle(text.c_str(), &h, text.size()) != 0 || rez.AddResource(h, ZPMakeFourCC("MGSD"), 128, nullptr) != 0 ||
        rez.UpdateResFile() != 0) {
        fprintf(stderr, "zaruvevu-mg: cannot write %s/zaruvevu.mg\n", folder.c_str());
        return 1;
    }
    if (chmod((folder + "/zaruvevu.mg").c_str(), 0600) != 0) {
        perror("zaruvevu-mg: zaruvevu.mg");
        return 1;
    }
    return 0;
}
