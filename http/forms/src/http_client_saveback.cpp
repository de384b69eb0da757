// The response of an outbound request stored as a file: its name and types, the folder (or item)
// its save URL names on this site and the rights it needs there, the old file of that name where
// the folder keeps no versions, a picture converted on the way with its 64 x 64 thumbnail, and
// the upload; the outcome (the stored file's URL, or why not) goes to the request's results.
#include "http_client_saveback.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "http/forms/attachment_upload.h"
#include "http/http_client_hook.h"
#include "http/http_session.h"
#include "http/image_formats.h"
#include "http/pages/picture_saveback.h"
#include "http/url_parser.h"
#include "image/imagelib.h"
#include "mime/immimein.h"
#include "mime/mime_util.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"
#include "zp/zp_resource.h"

namespace {

constexpr uint32_t kRightsWrite = 8, kRightsAddFiles = 0x4000, kRightsAttach = 0x20;
constexpr uint32_t kCreatorPicture = 0x6F676C65;  // 'ogle'
constexpr uint32_t kFormatBest = 0x42455354;     // 'BEST'
constexpr uint32_t kFormatNone = 0x4E4F4E45;     // 'NONE': the kind it came in
constexpr size_t kDefaultNameMax = 255, kFileNameMax = 63, kDestinationMax = 2047;

// What one saveback holds while it runs; the converted picture and thumbnail are its own.
struct Saveback {
    CICHTTP& s;
    CHTTPClient* client;
    const HTTPClientOpRequest& r;
    HTTPPictureStore& store;
    std::string defaultName{}, fileName{}, contentType{}, sitePath{};
    uint32_t fileType = 0, creator = 0;
    int16_t icon = 0;
    ZPHandle body = 0;       // the response's, not ours
    ZPHandle converted = 0;  // ours, when the picture was converted
    ZPHandle thumbnail = 0;
    bool container = false, opened = false, created = false, marked = false;
    int32_t attachmentIndex = -1;
    ~Saveback() {
        if (converted) ZPDisposeHandle(converted);
        if (thumbnail) ZPDisposeHandle(thumbnail);
    }
    ZPHandle Data() const { return converted ? converted : body; }
};

// The request URL's last element (its query left out), else the whole URL.
std::string DefaultNameOf(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = url;
    return name.substr(0, kDefaultNameMax);
}

// A name the folder can hold: no path separators or control characters, at most 63 bytes.
std::string SafeNameOf(const std::string& name) {
    std::string clean = name;
    for (char& c : clean)
        if (uint8_t(c) < 0x20 || c == 0x7F) c = '-';
    char safe[kFileNameMax + 1] = {};
    MakeSafeFileName(clean.c_str(), safe, sizeof safe, kCPUTF8);
    return safe;
}

// "type/subtype" of the response's Content-Type, its parameters left out.
std::string MediaTypeOf(const char* value) {
    std::string v = value ? value : "";
    v.erase(0, v.find_first_not_of(" \t"));
    if (v.find(';') == std::string::npos) return v;
    v = v.substr(0, v.find(';'));
    v.erase(v.find_last_not_of(" \t") + 1);
    const size_t slash = v.find('/');
    std::string type = slash == std::string::npos ? std::string() : v.substr(0, slash);
    std::string subtype = slash == std::string::npos ? v : v.substr(slash + 1);
    if (type.empty()) type = "text";
    return type.substr(0, 39) + "/" + subtype.substr(0, 39);
}

// File type, creator and icon: the "MIME Types" entry of the content type, else of the default
// name's extension; what is still 0 from the extension table.
void TypesOf(Saveback& b) {
    const tMIMEInConfig& c = MIMEInConfig();
    char extension[16] = {};
    bool found = !b.contentType.empty() && c.mimeEntryByType &&
                 c.mimeEntryByType(b.contentType.c_str(), &b.fileType, &b.creator, &b.icon, extension, sizeof extension);
    char byName[128] = {};
    if (!found && c.mimeTypeFor && c.mimeTypeFor(b.defaultName.c_str(), 0, 0, byName, sizeof byName) && byName[0] &&
        c.mimeEntryByType)
        c.mimeEntryByType(byName, &b.fileType, &b.creator, &b.icon, extension, sizeof extension);
    if (b.fileType && b.creator && b.icon) return;
    unsigned char pascal[kDefaultNameMax + 1] = {};
    pascal[0] = uint8_t(b.defaultName.size());
    memcpy(pascal + 1, b.defaultName.data(), b.defaultName.size());
    uint32_t creator = 0, fileType = 0;
    int32_t icon = 0;
    if (!GetTypeCreatorForName(pascal, &creator, &fileType, &icon)) return;
    if (!b.fileType) b.fileType = fileType;
    if (!b.creator) b.creator = creator;
    if (!b.icon) b.icon = int16_t(icon);
}

// The parent opened and its rights checked; where the folder keeps no versions, a file of the
// name marked deleted for the session. 0, else the status.
ZPErr OpenParent(Saveback& b) {
    const int ticket = int(b.r.ticket);
    uint8_t path[4096] = {};
    if (HTTPReadSaveParent(b.s, b.r.saveURL.c_str(), path, sizeof path, &b.sitePath)) {
        HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d aborted, invalid saveback URL", ticket);
        return 1081;
    }
    if (ZPErr r = b.store.OpenFolder(b.s, path)) {
        HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, unable to open saveback parent (reason %d)", ticket,
                int(r));
        return r;
    }
    b.opened = true;
    b.container = b.store.FolderIsContainer(b.s);
    const uint32_t rights = b.store.FolderRights(b.s);
    if (!b.container) {
        if (!(rights & kRightsAttach)) {
            HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, attach permission denied", ticket);
            return 1030;
        }
        return 0;
    }
    if (!(rights & kRightsWrite) || !(rights & kRightsAddFiles)) {
        HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, create permission denied", ticket);
        return 1030;
    }
    if (b.store.ServerVersionAtLeast(b.s, 10, 0) && b.store.FolderKeepsVersions(b.s)) return 0;
    HTTPLog(7, "DoHTTPClientOp: Deleting old versions of saveback file");
    const ZPErr r = b.store.SessDeleteFiles(b.s, b.fileName.c_str());
    if (r == 0) b.marked = true;
    return r == 1081 ? 0 : r;
}

// A picture converted to the kind the request asks for, with the request's image operations;
// the thumbnail of what is stored.
void ConvertPicture(Saveback& b) {
    if (strncasecmp(b.contentType.c_str(), "image/", 6) != 0) return;
    if (!b.r.imageFormat && b.r.imageOperations.empty()) return;
    HTTPLog(7, "DoHTTPClientOp: Processing saveback image manipulation commands");
    const int32_t source = ImageTypeFromFileName(b.defaultName.c_str(), b.fileType);
    const uint32_t format = uint32_t(b.r.imageFormat);
    int32_t target = format == kFormatBest                ? BestImageFormat(source)
                     : format == 0 || format == kFormatNone ? source
                                                            : ImageTypeFromFileName(b.fileName.c_str(), format);
    if (!target) target = source;
    if (source > 0 && (target != source || !b.r.imageOperations.empty())) {
        auto args = std::make_unique<CURLArgList>();
        if (!b.r.imageOperations.empty()) args->Parse(b.r.imageOperations.c_str(), 20000);
        b.s.pURLArgs = std::move(args);
        ZPHandle given = b.body;
        ZPHandle out = b.s.DoImageConvert(source, target, given);
        b.s.pURLArgs.reset();
        if (out && out != b.body) {
            b.converted = out;
            if (const uint32_t type = ImageKindToFileType(target)) b.fileType = type;
        } else {
            HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d: the picture was not converted, stored as it came",
                    int(b.r.ticket));
        }
    }
    b.creator = kCreatorPicture;
    try {
        b.thumbnail = MakeImagePreview(64, 64, b.Data(), nullptr, 0);
    } catch (...) {
        HTTPLog(2, "DoHTTPClientOp: Error creating saveback thumbnail for operation %d", int(b.r.ticket));
        b.thumbnail = 0;
    }
}

ZPErr CreateFile(Saveback& b) {
    AttachmentFileInfo info{};
    info.fileType = b.fileType;
    info.creator = b.creator;
    const auto* record = reinterpret_cast<const uint8_t*>(&info);
    ZPErr r = 0;
    if (b.container) {
        // From release 10.1 the file is made beside any of its name: 4 in a community, else 8.
        uint16_t option = 0;
        if (b.store.ServerVersionAtLeast(b.s, 10, 1)) option = b.store.FolderSubType(b.s) == 66 ? 4 : 8;
        r = b.store.NewTypedFile(b.s, b.fileName.c_str(), record, false, option, uint16_t(b.icon));
        if (r)
            HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, couldn't create uploaded file (reason %d)",
                    int(b.r.ticket), int(r));
    } else {
        b.attachmentIndex = b.store.AttachmentCount(b.s);
        r = b.store.NewTypedFile(b.s, b.fileName.c_str(), record, true, 0, uint16_t(b.icon));
        if (r)
            HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, couldn't create attachment (reason %d)",
                    int(b.r.ticket), int(r));
    }
    b.created = r == 0;
    return r;
}

ZPErr UploadForks(Saveback& b) {
    const int ticket = int(b.r.ticket);
    auto send = [&](ZPHandle h, int16_t fork) -> ZPErr {
        if (!h) return b.store.Upload(b.s, nullptr, 0, fork, true);
        uint8_t lockState = 0;
        const void* bytes = ZPLockHandle(h, &lockState);
        if (!bytes && ZPGetHandleSize64(h)) return 1002;
        const ZPErr r = b.store.Upload(b.s, static_cast<const uint8_t*>(bytes), ZPGetHandleSize64(h), fork, true);
        ZPUnlockHandle(h, lockState);
        return r;
    };
    if (ZPErr r = send(b.Data(), 12)) {
        HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, error %d uploading data fork", ticket, int(r));
        return r;
    }
    if (ZPErr r = send(b.thumbnail, 13)) {
        HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, error %d uploading res fork", ticket, int(r));
        return r;
    }
    if (ZPErr r = b.store.ConfirmUpload(b.s)) {
        HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, error %d completing upload", ticket, int(r));
        return r;
    }
    return 0;
}

// The steps after the response was found: 0 with the destination URL, else the status.
ZPErr StoreResponse(Saveback& b, std::string* destination) {
    if (ZPErr r = OpenParent(b)) return r;
    ConvertPicture(b);
    if (ZPErr r = CreateFile(b)) return r;
    if (ZPErr r = UploadForks(b)) return r;
    char url[kDestinationMax + 1] = {};
    if (b.container) snprintf(url, sizeof url, "%s/%s", b.sitePath.c_str(), b.fileName.c_str());
    else snprintf(url, sizeof url, "%s.%d/%s", b.sitePath.c_str(), int(b.attachmentIndex), b.fileName.c_str());
    *destination = url;
    return 0;
}

// One request's saveback; its outcome recorded with the request.
void SaveBackOne(CICHTTP& s, CHTTPClient* client, const HTTPClientOpRequest& r) {
    HTTPLog(7, "DoHTTPClientOp: Processing saveback directive for operation %d to URL \"%s\"", int(r.ticket),
            LogEscapeText(r.saveURL).c_str());
    Saveback b{s, client, r, HTTPGetPictureStore()};
    b.defaultName = DefaultNameOf(r.url);
    b.fileName = SafeNameOf(r.saveName.empty() ? b.defaultName : r.saveName);
    HTTPClientResponseView response;
    if (!HTTPClientReadResponse(client, r.ticket, 0, &response) || !response.body) {
        HTTPLog(7, "DoHTTPClientOp: saveback aborted (no response body)");
        return;
    }
    b.body = response.body;
    b.contentType = MediaTypeOf(response.headers ? response.headers->GetValue("content-type") : "");
    TypesOf(b);
    std::string destination;
    ZPErr status = b.fileName.empty() ? ZPErr(1081) : StoreResponse(b, &destination);
    if (b.created) b.store.CloseUpload(s);
    if (status == 0) {
        HTTPLog(6, "Saveback successful: destination URL is %s", LogEscapeText(destination).c_str());
        if (b.marked) b.store.CommitDeletes(s);
        if (!HTTPClientSetSaveResult(client, r.ticket, 0, destination.c_str())) {
            HTTPLog(2, "DoHTTPClientOp: Saveback of operation %d failed, out of memory saving destination URL",
                    int(r.ticket));
            HTTPClientSetSaveResult(client, r.ticket, 1002, nullptr);
        }
    } else {
        // A file whose upload did not end keeps nothing; a file of the name marked deleted comes back.
        if (b.created) HTTPLog(6, "DoHTTPClientOp: Cleaning up failed saveback file");
        if (b.marked) b.store.UndoDeletes(s);
        HTTPClientSetSaveResult(client, r.ticket, status, nullptr);
    }
    if (b.opened) b.store.CloseFolder(s);
}

}  // namespace

void HTTPClientSaveBack(CICHTTP& s, CHTTPClient* client, HTTPClientOpRequest* requests, int32_t count) {
    // The image operations become the connection's arguments for a conversion: its own wait.
    std::unique_ptr<CURLArgList> kept = std::move(s.pURLArgs);
    for (int32_t i = 0; i < count; i++)
        if (!requests[i].saveURL.empty()) SaveBackOne(s, client, requests[i]);
    s.pURLArgs = std::move(kept);
}
