// The save-back of a converted picture: where it goes ("SaveDest" or "EmbedDest", relative to the
// request's folder or a path of this site), the rights it needs there, the file of that name it
// replaces, and the picture and its preview uploaded.
#include "http/pages/picture_saveback.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "data/item_kinds.h"
#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/get_request.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/url_parser.h"
#include "image/imagelib.h"
#include "inetcli/inet_object.h"
#include "mime/immimein.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr size_t kFileNameMax = 63;
constexpr uint32_t kRightsWrite = 8, kRightsAddFiles = 0x4000, kRightsAttach = 0x20;

HTTPPictureStore* gStore = nullptr;

// A path of this site: "/Login..." loses its login segment, any other path is one of the site's
// web folder. Its server path from the segments before the last (withName: the last is the name),
// or from them all.
ZPErr ReadSitePath(CICHTTP& s, const std::string& path, uint8_t* serverPath, size_t size, std::string* name,
                   bool withName = true) {
    if (withName && path.back() == '/') return 1081;  // a folder, no file name
    CURLParser parser(path.c_str());
    const int32_t count = parser.SegmentCount();
    if (count < 1) return 1081;
    const char* first = parser.Segment(0);
    const bool login = first && strncasecmp(first, "Login", 5) == 0;
    std::string rewritten = login ? std::string() : "/__WWW";
    for (int32_t i = login ? 1 : 0; i < count; i++) rewritten += std::string("/") + (parser.Segment(i) ? parser.Segment(i) : "");
    CURLParser folder(rewritten.c_str());
    if (folder.SegmentCount() < 1) return 1081;
    if (!withName) {
        s.MakeSpecialURL(serverPath, size, &folder, 0, folder.SegmentCount());
        return 0;
    }
    *name = folder.LastSegment() ? folder.LastSegment() : "";
    s.MakeSpecialURL(serverPath, size, &folder, 0, folder.SegmentCount() - 1);
    return 0;
}

// An absolute destination ("http://", "https://", or "www." or this site's host with a path)
// loses its scheme and host, which must be this site's: false when it names another.
bool TakeSiteHost(CICHTTP& s, std::string* dest) {
    const char* host = s.GetSiteHostName();
    const size_t hostLength = host ? strlen(host) : 0;
    bool absolute = false;
    if (strncasecmp(dest->c_str(), "http://", 7) == 0) {
        dest->erase(0, 7);
        absolute = true;
    } else if (strncasecmp(dest->c_str(), "https://", 8) == 0) {
        dest->erase(0, 8);
        absolute = true;
    } else if (dest->find('/') != std::string::npos &&
               (strncasecmp(dest->c_str(), "www.", 4) == 0 || (hostLength && strncasecmp(dest->c_str(), host, hostLength) == 0))) {
        absolute = true;
    }
    if (!absolute) return true;
    // Only this site's own host: nothing is stored on another's word.
    if (!hostLength || strncasecmp(dest->c_str(), host, hostLength) != 0 || (*dest)[hostLength] != '/') return false;
    dest->erase(0, hostLength);
    return true;
}

uint32_t FileTypeOfName(const std::string& name) {
    const int32_t kind = ImageTypeFromFileName(name.c_str(), 0);
    return kind ? ImageKindToFileType(kind) : 0;
}

// The upload of the picture and its 64 x 64 preview into the open new file; 0, else the code.
ZPErr UploadPicture(CICHTTP& s, HTTPPictureStore& store, const void* data, uint64_t length) {
    ZPErr r = store.Upload(s, static_cast<const uint8_t*>(data), length, 12, false);
    if (!r) r = store.Upload(s, nullptr, 0, 12, true);
    if (r) return r;
    ZPHandle source = ZPNewHandle64(length);
    ZPHandle preview = 0;
    if (source) {
        memcpy(ZPLockHandle(source), data, size_t(length));
        ZPUnlockHandle(source);
        preview = MakeImagePreview(64, 64, source, nullptr, 0);
        ZPDisposeHandle(source);
    }
    if (const void* bytes = preview ? ZPLockHandle(preview) : nullptr) {
        HTTPLog(6, "Image saveback: uploading thumbnail");
        store.Upload(s, static_cast<const uint8_t*>(bytes), ZPGetHandleSize64(preview), 13, false);
        ZPUnlockHandle(preview);
    } else {
        HTTPLog(6, preview ? "Image saveback: unable to upload thumbnail" : "Image saveback: unable to generate thumbnail");
    }
    if (preview) ZPDisposeHandle(preview);
    store.Upload(s, nullptr, 0, 13, true);
    return store.ConfirmUpload(s);
}

}  // namespace

ZPErr HTTPPictureStore::OpenFolder(CICHTTP& s, const uint8_t* serverPath) {
    ZPErr r = s.CoreOpenPath(serverPath);
    if (r) return r;
    r = s.CoreWaitForObject();
    if (r) s.CoreCloseObject(0);
    return r;
}
void HTTPPictureStore::CloseFolder(CICHTTP& s) { s.CoreCloseObject(0); }
uint32_t HTTPPictureStore::FolderRights(CICHTTP& s) { return s.CoreObjectRights(); }
bool HTTPPictureStore::FolderIsContainer(CICHTTP& s) { return IsContainerType(s.CoreObjectType()); }
ZPErr HTTPPictureStore::SessDeleteFiles(CICHTTP& s, const char* name) { return s.CInetClient::SessDeleteFiles(name); }
ZPErr HTTPPictureStore::CommitDeletes(CICHTTP& s) { return s.DeleteAllSessDeletedObjects(); }
ZPErr HTTPPictureStore::UndoDeletes(CICHTTP& s) {
    int32_t count = 0;
    return s.UnDeleteAllSessDeletedObjects(&count);
}
ZPErr HTTPPictureStore::NewFile(CICHTTP& s, const char* name, uint32_t fileType, bool attachment, bool embedded) {
    ZPErr r = attachment ? s.NewAttachmentTyped(name, fileType, 0x6F676C65, embedded ? 2 : 0)
                         : s.NewUploadedFileTyped(name, fileType, 0x6F676C65, 0);
    return r ? r : s.CoreWaitForObject();
}
ZPErr HTTPPictureStore::Upload(CICHTTP& s, const uint8_t* data, uint64_t length, int16_t fork, bool last) {
    static const uint8_t kNothing = 0;
    return s.CInetClient::UploadFile(data ? data : &kNothing, length, fork, last);
}
ZPErr HTTPPictureStore::ConfirmUpload(CICHTTP& s) {
    ZPErr r = s.ConfirmSent();
    int32_t state = 0;
    return r ? r : s.GetMGSerObjState(&state, -1);
}
void HTTPPictureStore::CloseUpload(CICHTTP& s) { s.CInetClient::UploadFile(nullptr, 0, 12, false); }
ZPErr HTTPPictureStore::NewTypedFile(CICHTTP& s, const char* name, const uint8_t info[58], bool attachment,
                                     uint16_t option, uint16_t icon) {
    ZPErr r = attachment ? s.CInetClient::NewAttachment(name, info, option, icon)
                         : s.CInetClient::NewUploadedFile(name, info, option, icon);
    return r ? r : s.CoreWaitForObject();
}
bool HTTPPictureStore::ServerVersionAtLeast(CICHTTP&, int major, int minor) {
    bool (*f)(int, int) = MIMEInConfig().serverVersionAtLeast;
    return f ? f(major, minor) : true;
}
bool HTTPPictureStore::FolderKeepsVersions(CICHTTP& s) {
    const tContainerInfo* info = s.CoreContainerInfo();
    return info && (info->flagWord & 0x8000);
}
uint8_t HTTPPictureStore::FolderSubType(CICHTTP& s) {
    const MLItem* item = s.CoreObjectItem();
    return item ? item->SubType : 0;
}
int32_t HTTPPictureStore::AttachmentCount(CICHTTP& s) {
    const tItemInfo* info = s.GetItemInfo(-1);
    return info ? info->attachments : 0;
}
ZPErr HTTPReadSaveParent(CICHTTP& s, const char* url, uint8_t* serverPath, size_t size, std::string* sitePath) {
    std::string dest = url ? url : "";
    if (!TakeSiteHost(s, &dest)) return 1081;
    if (dest.empty() || dest[0] != '/') dest.insert(0, "/");
    while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
    if (dest.size() < 2) return 1081;
    std::string unused;
    if (ZPErr r = ReadSitePath(s, dest, serverPath, size, &unused, false)) return r;
    *sitePath = dest;
    return 0;
}

HTTPPictureStore& HTTPGetPictureStore() {
    static HTTPPictureStore session;
    return gStore ? *gStore : session;
}
void HTTPSetPictureStore(HTTPPictureStore* store) { gStore = store; }

ZPErr HTTPReadSaveDestination(CICHTTP& s, const char* destination, uint8_t* folderPath, size_t size,
                              std::string* name) {
    std::string dest = destination ? destination : "";
    if (!TakeSiteHost(s, &dest)) return 1081;
    ZPErr r = 0;
    if (!dest.empty() && dest[0] == '/') {
        r = ReadSitePath(s, dest, folderPath, size, name);
    } else {
        // A file name in the request's folder.
        if (dest.find('/') != std::string::npos) return 1081;
        *name = dest;
        CURLParser* u = s.pURLParser.get();
        if (!u) return 1081;
        s.MakeSpecialURL(folderPath, size, u, 0, u->SegmentCount() - 1);
    }
    if (r) return r;
    if (name->empty() || name->size() > kFileNameMax) return 1081;
    return 0;
}

ZPErr HTTPSavePictureBack(CICHTTP& s, const char* destination, bool embed, const void* data, uint64_t length,
                          bool* created) {
    *created = false;
    HTTPLog(4, "Saving back converted image to URL \"%s\"", LogEscapeText(destination ? destination : "").c_str());
    HTTPPictureStore& store = HTTPGetPictureStore();
    uint8_t folder[4096];
    std::string name;
    ZPErr r = HTTPReadSaveDestination(s, destination, folder, sizeof folder, &name);
    if (r) return r;
    HTTPLog(6, "Image saveback: file name \"%s\"", LogEscapeText(name).c_str());
    if ((r = store.OpenFolder(s, folder)) != 0) return InetNotFound(r) ? 1081 : r;
    const bool container = store.FolderIsContainer(s);
    const uint32_t rights = store.FolderRights(s);
    HTTPLog(6, "Image saveback: parent object opened, ObjID=%d, ObjType=%d", int(s.CoreCurrentObjID()),
            int(s.CoreObjectType()));
    const bool allowed = container ? (rights & kRightsWrite) && (rights & kRightsAddFiles) : (rights & kRightsAttach) != 0;
    if (!allowed) {
        store.CloseFolder(s);
        return 1030;
    }
    // A file of that name goes once the new one is whole; until then it is marked for this
    // session only, and every failure below takes the mark back.
    bool marked = false;
    if (container) {
        r = store.SessDeleteFiles(s, name.c_str());
        if (r == 0) {
            HTTPLog(6, "Image saveback: replacing old version");
            marked = true;
        } else if (r != 1081) {
            store.CloseFolder(s);
            return r;
        }
    }
    auto undo = [&]() {
        if (marked) store.UndoDeletes(s);
        marked = false;
    };
    r = store.NewFile(s, name.c_str(), FileTypeOfName(name), !container, embed);
    if (r) {
        undo();
        store.CloseFolder(s);
        return r;
    }
    *created = true;
    HTTPLog(6, "Image saveback: file created");
    r = UploadPicture(s, store, data, length);
    HTTPLog(6, "Image saveback: finishing upload");
    // A file whose upload did not end keeps nothing. It is not deleted by its row: the core
    // server numbers the rows of a folder with two files of one name in its own order, and the
    // number could name the file that is to be kept.
    store.CloseUpload(s);
    if (r) {
        HTTPLog(4, "Image saveback failed during upload, reason %d", int(r));
        undo();
    } else {
        HTTPLog(4, "Image saveback complete");
        if (marked) store.CommitDeletes(s);
    }
    store.CloseFolder(s);
    return r;
}

namespace {

ZPErr SaveBackHook(CICHTTP& s, const char* destination, bool embed, const void* data, uint64_t length, bool* created) {
    return HTTPSavePictureBack(s, destination, embed, data, length, created);
}

}  // namespace

void HTTPInstallPictureSaveBack() { HTTPSetPictureSaveBack(SaveBackHook); }
