// Paths of the file-transfer session: arguments into the server's code page, FTP path text into a
// core-server open (the public "FTP" folder for "/", the home-page folder or the desktop for "~"),
// and name lookups in the current folder's listing.
#include <cstring>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "data/item_name.h"
#include "ftp_session_internal.h"
#include "mime/immimein.h"
#include "mime/partdecoders.h"
#include "zp/zp_clock.h"
#include "zp/zp_codepage.h"
#include "zp/zp_wait.h"

bool CICFTP::PathArgument(const std::string& raw, std::string* out) {
    if (raw.empty()) return false;
    std::string text = raw;
    UnescapeFTPName(&text);
    if (text.empty()) return false;
    // The store keeps UTF-8 names: plain ASCII and UTF-8 pass; anything else is taken as Latin-1
    // text (code page 1252) and switches later listings away from UTF-8.
    if (CheckUTF8(text.data(), uint32_t(text.size()), 0) == 0) {
        *out = text;
        return true;
    }
    utf8Off = true;
    std::string converted(text.size() * 3 + 4, '\0');
    uint32_t n = CharsetConvertString(text.c_str(), 1252, converted.data(), uint32_t(converted.size()), kCPUTF8,
                                      kLineEndNone);
    if (n == 0) return false;
    converted.resize(n);
    *out = converted;
    return true;
}

int32_t GetUploadTypeCreator(const char* fileName, uint32_t* type, uint32_t* creator) {
    const tMIMEInConfig& c = MIMEInConfig();
    char mimeType[128] = {0};
    if (!fileName || !c.mimeTypeFor || !c.mimeTypeFor(fileName, 0, 0, mimeType, sizeof mimeType)) return 1081;
    tMIMEInTypeEntry entry;
    if (!MIMEInEntryByType(mimeType, &entry)) return 1081;
    *type = entry.macType;
    *creator = entry.creator;
    return 0;
}

namespace {

void AddElement(std::vector<uint8_t>* list, const std::string& text) {
    size_t n = std::min<size_t>(text.size(), 255);
    list->push_back(uint8_t(n));
    list->insert(list->end(), text.begin(), text.begin() + long(n));
    list->push_back(0);
}

}  // namespace

ZPErr CICFTP::OpenPath(const std::string& pathText) {
    FTPLog(5, "Building internal path for: %s", LogEscapeText(pathText, 300, kFTPLogQuoted).c_str());
    std::string path = pathText;
    // Relative paths are read from the current directory, which is always absolute.
    if (path.empty() || (path[0] != '/' && path[0] != '~')) path = cwdPath + path;
    size_t i = 0;
    if (path.compare(0, 2, "/~") == 0) i = 1;
    else if (path.compare(0, 3, "//~") == 0) i = 2;
    bool home = false;
    std::string root;
    if (path[i] == '~') {
        size_t after = i + 1;
        bool bare = after >= path.size() || path[after] == '/';
        bool named = !userName.empty() && path.compare(after, userName.size(), userName) == 0 &&
                     (after + userName.size() >= path.size() || path[after + userName.size()] == '/');
        if (userName.empty()) {
            // A guest's "~" is the public folder.
            i = after;
        } else if (bare) {
            home = true;
            root = "~/";
            i = after;
        } else if (named) {
            home = true;
            root = "~" + userName + "/";
            i = after + userName.size();
        } else {
            // "~other" of a named user: an ordinary component below the public folder.
        }
    }
    if (!home) root = "/";
    std::vector<std::string> parts = FTPPathComponents(path.substr(i));
    std::vector<uint8_t> list;
    if (home) {
        AddElement(&list, mountPoint == 1 ? "/0:65535" : "/1:15");
    } else {
        AddElement(&list, "/1:12");
        AddElement(&list, "FTP");
    }
    resolvedPath = root;
    for (const std::string& p : parts) {
        AddElement(&list, p);
        resolvedPath += p + "/";
    }
    list.push_back(0);
    ZPErr r = ObjOpenPath(list.data(), nullptr, nullptr);
    // A file may be handed to the streamed download while it fills, which replaces the object:
    // its wait looks the current object up afresh each time.
    if (r == 0 && GetObjectType(-1) != kFTPObjFile) r = WaitForObject(-1);
    if (r == 0 && GetObjectType(-1) == kFTPObjFile) {
        // A file's size (and, for a large file, its streamed download) comes with its file
        // information, which may follow the open's reply.
        r = ZPWaitUntil([this] { return HasObjectData(-1); }, [this](uint32_t) { return IdleConn(1); },
                        ZPWaitLimit{.millis = uint64_t(InetClientReplyTimeout()) * 1000, .code = kInetErrConnGone});
    }
    if (r == 0 && IsSpecialDocumentObject(-1)) {
        MLItem* item = nullptr;
        if (GetFirstMLItemPtr(&item, 1, nullptr) == 0 && item) r = OpenObject(GetCurrentObjID(), 0, false);
    }
    return r;
}

void CICFTP::CloseAllObjects() {
    // Closed for good, not kept for reuse: the listing of a reopened folder must show what this
    // session (or another) changed meanwhile.
    for (int guard = 0; guard < 64 && GetInetObject(-1); guard++) CloseCurrent();
}

void CICFTP::CloseCurrent() {
    if (!GetInetObject(-1)) return;
    SetNoCacheOnClose(-1);
    CloseObject(0);
}

ZPErr CICFTP::ReopenCwd() {
    CloseAllObjects();
    ZPErr r = OpenPath(cwdPath);
    if (r == 0) cwdPath = resolvedPath;
    return r;
}

bool CICFTP::CurrentIsFolder() { return GetInetObject(-1) && IsContainerType(GetObjectType(-1)); }

bool CICFTP::FindListItemByName(const std::string& name, MLItem* out) {
    fViewFilter.Reset();
    MLItem* item = nullptr;
    int32_t r = GetFirstMLItemPtr(&item, 1, nullptr);
    while (r == 0 && item) {
        std::string itemName = FTPItemName(item);
        if (itemName.size() == name.size() && strcasecmp(itemName.c_str(), name.c_str()) == 0) {
            if (out) MLItem::CopyFrom(out, item);
            return true;
        }
        r = GetNextMLItemPtr(&item, 1, nullptr);
    }
    return false;
}

bool CICFTP::FindListItemByID(uint32_t id, uint32_t idHigh, MLItem* out) {
    fViewFilter.Reset();
    MLItem* item = nullptr;
    for (int32_t r = GetFirstMLItemPtr(&item, 1, nullptr); r == 0 && item; r = GetNextMLItemPtr(&item, 1, nullptr)) {
        if (MLItem::GetMessageID(item) == id && MLItem::GetMessageIDHigh(item) == idHigh) {
            if (out) MLItem::CopyFrom(out, item);
            return true;
        }
    }
    return false;
}

std::string FTPItemName(const MLItem* item) { return MLItemNameText(item); }

FTPListEntry CICFTP::EntryOf(const MLItem* item) {
    FTPListEntry e;
    e.name = FTPItemName(item);
    e.type = item->ObjType;
    e.flags = item->flags;
    e.size = item->size;
    uint8_t recur[4];
    MLItem::GetRecurFlags(item, recur);
    e.noAppend = (recur[0] << 8 | recur[1]) & 16;
    e.modified = int64_t(uint32_t(MLItem::GetFieldLong(item, 1004)));
    e.unique = MLItem::GetMessageID(item);
    return e;
}
