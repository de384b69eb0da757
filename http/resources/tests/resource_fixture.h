// Resource files for the tests: built in memory with the resource-fork writer, kept in memory or
// written into the "config" folder of a program folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/resources/disk_resources.h"
#include "http/resources/resource_files.h"
#include "zp/zp_file.h"
#include "zp/zp_mem.h"
#include "zp/zp_rez.h"
#include "zp/zp_volume.h"

namespace resfix {

struct Resource {
    std::string type;  // four characters
    int16_t id;
    std::string data;
    std::string name;
};

inline std::string PString(const std::string& text) {
    return std::string(1, char(std::min<size_t>(text.size(), 255))) + text.substr(0, 255);
}
inline Resource Str(int16_t id, const std::string& text) { return {"STR ", id, PString(text), ""}; }
inline Resource StrList(int16_t id, const std::vector<std::string>& items) {
    std::string data;
    data += char(items.size() >> 8);
    data += char(items.size() & 0xFF);
    for (const auto& i : items) data += PString(i);
    return {"STR#", id, data, ""};
}

inline ZPFourCC Type(const std::string& t) { return ZPMakeFourCC(t[0], t[1], t[2], t[3]); }

// The bytes of a resource file holding the resources, in order.
inline std::string ForkBytes(const std::vector<Resource>& resources) {
    ZPHandle image = ZPNewHandle(0);
    CMemFile memory;
    EXPECT_EQ(memory.AdoptHandle(&image), 0);
    std::string bytes;
    {
        CRezFmt rez;
        EXPECT_EQ(rez.CreateOn(&memory, 0, 0), 0);
        for (const Resource& r : resources) {
            ZPHandle h = ZPNewHandle(uint32_t(r.data.size()));
            if (!r.data.empty()) memcpy(ZPLockHandle(h), r.data.data(), r.data.size());
            ZPUnlockHandle(h);
            std::string counted = r.name.empty() ? std::string() : PString(r.name);
            EXPECT_EQ(rez.AddResource(h, Type(r.type), r.id,
                                      counted.empty() ? nullptr : reinterpret_cast<const unsigned char*>(counted.data())),
                      0);
        }
        EXPECT_EQ(rez.UpdateResFile(), 0);
        ZPHandle h = memory.GetHandle();
        bytes.assign(static_cast<const char*>(ZPLockHandle(h)), size_t(memory.GetSize()));
        ZPUnlockHandle(h);
    }
    return bytes;
}

// A read-only resource file over bytes it keeps.
class MemoryFile {
  public:
    explicit MemoryFile(std::string bytes) : fBytes(std::move(bytes)) {
        EXPECT_EQ(fRez.ReadMapFromImage(fBytes.data(), fBytes.size()), 0);
    }
    CRezFmt* get() { return &fRez; }

  private:
    std::string fBytes;
    CRezFmt fRez;
};

// A program folder of the test's own with a "config" folder; the disk table is unloaded and the
// program folder given back when it goes.
class ProgramFolder {
  public:
    ProgramFolder() {
        char saved[1024] = {};
        GetAppFolderPath(saved, sizeof saved);
        fSaved = saved;
        char pattern[] = "/tmp/zr_resources_XXXXXX";
        fRoot = mkdtemp(pattern);
        std::filesystem::create_directories(fRoot + "/config");
        ZPSetAppFolderPath(fRoot.c_str());
    }
    ~ProgramFolder() {
        UnloadDiskResources();
        ZPSetAppFolderPath(fSaved.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(fRoot, ignored);
    }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(fRoot + "/config/" + name, std::ios::binary) << bytes;
    }
    void Folder(const std::string& name) const { std::filesystem::create_directories(fRoot + "/config/" + name); }
    const std::string& Root() const { return fRoot; }

  private:
    std::string fSaved;
    std::string fRoot;
};

// The core server's packages by (site, language, name), installed while it lives.
class SiteSource {
  public:
    SiteSource() {
        sCurrent = this;
        HTTPSetSiteResourceSource(&kSource);
    }
    ~SiteSource() {
        HTTPSetSiteResourceSource(nullptr);
        sCurrent = nullptr;
    }
    void Add(const std::string& site, const std::string& language, const std::string& name, std::string bytes) {
        fFiles[site + "|" + language + "|" + name] = std::make_unique<MemoryFile>(std::move(bytes));
    }

  private:
    static CResFile* Find(const char* site, const char* language, const char* name) {
        auto it = sCurrent->fFiles.find(std::string(site) + "|" + language + "|" + name);
        return it == sCurrent->fFiles.end() ? nullptr : it->second->get();
    }
    static inline SiteSource* sCurrent = nullptr;
    static constexpr HTTPSiteResourceSource kSource{Find, nullptr};
    std::map<std::string, std::unique_ptr<MemoryFile>> fFiles;
};

// The resources room installed while it lives.
class RoomInstalled {
  public:
    RoomInstalled() {
        fSaved = HTTPGetResourceFiles();
        HTTPInstallResourcesRoom();
    }
    ~RoomInstalled() { HTTPSetResourceFiles(fSaved); }

  private:
    const HTTPResourceFiles* fSaved;
};

}  // namespace resfix
