// Connection settings ('MGSD' of the settings document) and connection profiles (profile files
// or the built-in 'MGpc' resources) with the script files they name.
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "conn_internal.h"
#include "mgp/mgp_conn.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"
#include "zp/zp_rez.h"
#include "zp/zp_string.h"

namespace {

// Reads base/folder/name into text (at most 9,999 bytes); false when there is no such file.
bool ReadFolderFile(const char* base, const char* folder, const std::string& name, std::string* text) {
    // A name with a slash or the name .. would lead out of the folder, so it is treated like a
    // missing file.
    if (!base || !*base || name.empty() || name.find('/') != std::string::npos || name == "..") return false;
    std::string path = std::string(base) + "/" + folder + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data;
    char buf[4096];
    // Whole 4096-byte blocks are read until the limit is passed. A long file gives 4096, 8192,
    // then 12288 bytes, which the resize below cuts to 9,999.
    while (in && data.size() < 9999) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (data.size() > 9999) data.resize(9999);
    *text = std::move(data);
    return true;
}

std::string PStr(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

}  // namespace

// ---- settings and profiles ------------------------------------------------------------------------

ZPErr CMGConnObject::LoadSettingsText(const char* settings, const char* profile, int32_t connType) {
    try {
        ConOpts.settings = settings ? settings : "";
    } catch (const std::bad_alloc&) {
        return kConnErrSettingsMemory;
    }
    // Stands until a given profile or the CONNTYPE of a loaded one replaces it; a failed
    // LoadProfile leaves it at 8.
    ConOpts.connType = 8;
    const char* s = ConOpts.settings.c_str();
    uint8_t via[64];
    ConnProfileString(s, "CONNVIA", via, 63);
    ConnProfileString(s, "USERID", ConOpts.userID, 63);
    ConnProfileString(s, "PASSWORD", ConOpts.password, 27);
    ConnProfileString(s, "MD5DIGEST", ConOpts.credentialDigest, 128);
    // A profile passed in is the profile text itself, not a file name. It is taken with the
    // caller's connection type, and CONNVIA and the script files are not looked at.
    if (profile) {
        try {
            ConOpts.profile = profile;
            ConOpts.connType = connType;
            return 0;
        } catch (const std::bad_alloc&) {
        }
    }
    return LoadProfile(via, fSettingsFolder.empty() ? nullptr : fSettingsFolder.c_str());
}

ZPErr CMGConnObject::LoadSettings(CResFile* document, const char* documentFolder, const char* profile,
                                  int32_t connType) {
    if (!document) return -1;
    ZPHandle h = document->GetResource(ZPMakeFourCC("MGSD"), 128);
    if (!h) return -1;
    std::string text;
    {
        uint32_t size = ZPGetHandleSize(h);
        const char* p = static_cast<const char*>(ZPLockHandle(h));
        if (p) {
            try {
                // The text is copied, since the resource memory is released before the settings
                // are parsed.
                text.assign(p, size);
            } catch (const std::bad_alloc&) {
                ZPUnlockHandle(h);
                ReleaseResource(&h);
                return kConnErrSettingsMemory;
            }
            ZPUnlockHandle(h);
        }
        ReleaseResource(&h);
    }
    // Anything from the first NUL on is dropped, as the text goes on as a C string.
    text.resize(strnlen(text.c_str(), text.size()));
    // Must be set before LoadSettingsText, which hands this folder to LoadProfile.
    fSettingsFolder = documentFolder ? documentFolder : "";
    return LoadSettingsText(text.c_str(), profile, connType);
}

// Looks for the profile in the default folder, then in the settings folder, then among the
// built-in resources. The old profile and scripts are cleared first, so they do not survive a
// failed load.
ZPErr CMGConnObject::LoadProfile(const uint8_t* name, const char* settingsFolder) {
    ConOpts.profile.clear();
    ConOpts.script.clear();
    ConOpts.script2.clear();
    ConOpts.fourth.clear();
    std::string fileName = PStr(name);
    std::string text;
    const char* base = settingsFolder;
    bool read = ReadFolderFile(fDefaultFolder.c_str(), "mgp", fileName, &text);
    // base remembers where the profile was found, so that its scripts are read from the same
    // place.
    if (read) base = fDefaultFolder.c_str();
    else read = ReadFolderFile(settingsFolder, "mgp", fileName, &text);
    if (!read) {
        std::string n = fileName;
        // The resource name is the file name without its extension, in lower case and with
        // underscores for blanks and hyphens: "Office Line-2.txt" becomes "office_line_2".
        size_t dot = n.rfind('.');
        if (dot != std::string::npos) n.resize(dot);
        for (char& c : n) {
            if (c == ' ' || c == '-') c = '_';
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (n.empty() || n.size() > 255) return kConnErrProfile;
        uint8_t pname[256];
        pname[0] = static_cast<uint8_t>(n.size());
        memcpy(pname + 1, n.data(), n.size());
        ZPHandle h = GetNamedResource(ZPMakeFourCC("MGpc"), pname);
        if (!h) return kConnErrProfile;
        uint32_t size = ZPGetHandleSize(h);
        const char* p = static_cast<const char*>(ZPLockHandle(h));
        if (!p) {
            ReleaseResource(&h);
            return kConnErrProfile;
        }
        text.assign(p, strnlen(p, size));
        ZPUnlockHandle(h);
        ReleaseResource(&h);
        // A built-in profile has no folder of its own; its scripts come from the default folder.
        base = nullptr;
    }
    if (text.empty()) return kConnErrNoConnType;
    ConOpts.profile = text;
    uint8_t v[64];
    // ConnProfileString empties v before it searches, so v can be used for one key after another
    // without keeping an old value.
    ConnProfileString(ConOpts.profile.c_str(), "SCRIPT", v, 63);
    if (v[0]) {
        if (PStr(v) == "-2") return kConnErrScript;
        if (!ReadFolderFile(base ? base : fDefaultFolder.c_str(), "modems", PStr(v), &ConOpts.script))
            return kConnErrProfile;
    }
    ConnProfileString(ConOpts.profile.c_str(), "SCRIPT2", v, 63);
    if (v[0]) {
        if (!ReadFolderFile(base ? base : fDefaultFolder.c_str(), "scripts", PStr(v), &ConOpts.script2))
            return kConnErrProfile;
    } else {
        ConOpts.script2.clear();
    }
    ConnProfileString(ConOpts.profile.c_str(), "CONNTYPE", v, 63);
    int32_t type = ZPPStrToNum(v, nullptr);
    // The type is checked before it is stored, so a zero leaves connType as it was.
    if (type == 0) return kConnErrNoConnType;
    ConOpts.connType = type;
    return 0;
}


// The text goes through "%s" because it can come from a server message, and a percent sign in it
// must not be read as a format.
void mgp_conn::ReportText(ZPErr code, int32_t context, const char* text) {
    ::ReportError(code, context, 0, "%s", text);
}
