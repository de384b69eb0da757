// The upload of one posted file into a new attachment of the edited object: its start (name,
// types, MacBinary header, picture kind, scan stream, the attachment created), its bytes (scanned,
// then streamed to the forks or kept for a conversion) and its end (the scan's verdict, the
// converted picture and its thumbnail, the upload completed or the attachment removed).
#include "http/forms/attachment_upload.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "charset/cptext.h"
#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/forms/form_state.h"
#include "http/forms/multipart_reader.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/image_formats.h"
#include "http/request_utils.h"
#include "image/imagelib.h"
#include "mime/antivirus.h"
#include "mime/immime.h"
#include "mime/immimein.h"
#include "mime/mime_util.h"
#include "zp/zp_codepage.h"
#include "zp/zp_endian.h"
#include "zp/zp_log.h"
#include "zp/zp_resource.h"
#include "zp/zp_worker.h"

namespace {

// The array bound of 5 accepts just four characters plus the terminator, so a tag of another
// length fails to compile. The first character lands in the top byte: UpTag("BEST") is 0x42455354.
constexpr uint32_t UpTag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint32_t(uint8_t(t[3]));
}

constexpr const char* kScanPolicy = "ScanOnly:1;;;";
constexpr uint64_t kThumbnailSourceMax = uint64_t(64) << 20;  // the largest picture a thumbnail is made of

// The media type and subtype of a part's Content-Type: "text" and "plain" when it has none.
void UpMediaType(const MultipartPart* part, std::string* type, std::string* subtype) {
    *type = "text";
    *subtype = "plain";
    // The defaults are set before this point, so leaving here or at the slash test below gives
    // "text" and "plain".
    if (!part || part->contentType.empty()) return;
    // Parameters behind the ';' are dropped and the blanks around the rest trimmed: " image/png ;
    // name=x" becomes "image" and "png". Without a ';' the whole value is kept.
    std::string v = part->contentType.substr(0, part->contentType.find(';'));
    const size_t a = v.find_first_not_of(" \t");
    const size_t b = v.find_last_not_of(" \t");
    v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
    const size_t slash = v.find('/');
    // A value without a slash, or one that starts with it, keeps the defaults. "image/" is
    // accepted and gives the type "image" with an empty subtype.
    if (slash == std::string::npos || slash == 0) return;
    *type = v.substr(0, std::min<size_t>(slash, 39));
    *subtype = v.substr(slash + 1, 39);
}

// The last element of a client's file name: after the separator of its platform, and after any
// '/' or '\' whatever the platform says (a name is never a path here).
std::string UpLastElement(CICHTTP& s, const std::string& name) {
    const int32_t platform = GetClientPlatform(s);
    // On platform 1 the colon separates as well, so "Disk:Docs:a.txt" gives "a.txt" there and
    // stays whole elsewhere. "C:\docs\a.txt" gives "a.txt" everywhere. A name that ends in a
    // separator gives an empty string, which the caller takes as no name.
    const char* separators = platform == 1 ? ":/\\" : "/\\";
    const size_t at = name.find_last_of(separators);
    std::string last = at == std::string::npos ? name : name.substr(at + 1);
    // Control characters become '-' one for one, so the length stays the same. The cast to
    // unsigned matters: where char is signed, a byte such as 0xC3 would compare as negative and be
    // replaced, which would break multi-byte names.
    for (char& c : last)
        if (uint8_t(c) < 0x20 || c == 0x7F) c = '-';
    return last;
}

// The short name is stored as a length byte followed by up to 23 bytes without a terminator:
// "a.txt" is stored as 5 and then its five bytes. It must be read by its length, as UpShortName
// does, because the bytes behind it are not cleared here.
void UpSetShortName(AttachmentFileInfo* info, const char* name) {
    const size_t n = std::min<size_t>(strlen(name), 23);
    info->shortName[0] = uint8_t(n);
    memcpy(info->shortName + 1, name, n);
}

// The length byte is limited to 23 again on reading, so a larger value cannot carry the read past
// the name's bytes.
std::string UpShortName(const AttachmentFileInfo& info) {
    return std::string(reinterpret_cast<const char*>(info.shortName + 1), std::min<size_t>(info.shortName[0], 23));
}

// Type, creator and icon from the "MIME Types" entry of the state's type text, else of the short
// name's extension; what is still 0 from the extension table.
void UpTypesFromConfiguration(AttachmentUploadState* st, int16_t* icon) {
    const tMIMEInConfig& c = MIMEInConfig();
    uint32_t type = 0, creator = 0;
    char extension[16] = {};
    bool found = st->mimeType[0] && c.mimeEntryByType &&
                 c.mimeEntryByType(st->mimeType, &type, &creator, icon, extension, sizeof extension);
    // No entry for the declared type, or no declared type at all: the short name's extension
    // decides. The type found that way replaces st->mimeType even if the second entry lookup then
    // fails, and later steps such as the "image/" tests work with the replaced type.
    if (!found) {
        const std::string shortName = UpShortName(st->info);
        char byName[128] = {};
        if (c.mimeTypeFor && c.mimeTypeFor(shortName.c_str(), 0, 0, byName, sizeof byName) && byName[0]) {
            snprintf(st->mimeType, sizeof st->mimeType, "%s", byName);
            if (c.mimeEntryByType) c.mimeEntryByType(st->mimeType, &type, &creator, icon, extension, sizeof extension);
        }
    }
    // Both are overwritten whatever the lookups gave. A 0 left here is what lets
    // UpFillFromExtensionTable supply a value.
    st->info.fileType = type;
    st->info.creator = creator;
}

// Fills gaps and replaces nothing already known. A MacBinary upload gets here with icon 0, so its
// name is looked up for the icon while a non-zero type and creator from its header stay.
void UpFillFromExtensionTable(AttachmentUploadState* st, int16_t* icon) {
    if (*icon && st->info.fileType && st->info.creator) return;
    uint32_t creator = 0, fileType = 0;
    int32_t iconID = 0;
    if (!GetTypeCreatorForName(st->info.shortName, &creator, &fileType, &iconID)) return;
    if (!*icon) *icon = int16_t(iconID);
    if (!st->info.fileType) st->info.fileType = fileType;
    if (!st->info.creator) st->info.creator = creator;
}

// Name and types of an ordinary file. False when it has no name.
bool UpNameOrdinaryFile(CICHTTP& s, AttachmentUploadState* st, const MultipartPart* part, uint16_t nameCP,
                        int16_t* icon) {
    HTTPFormState& fs = FormStateOf(s);
    std::string name;
    st->mimeType[0] = 0;
    // A name set in the form state wins over the posted one and is cleared at once, so that it
    // applies to one file only. The part is not consulted then: mimeType stays empty and
    // UpTypesFromConfiguration works from the extension, and nameCP remains the caller's.
    if (fs.attName[0]) {
        name = fs.attName;
        fs.attName[0] = 0;
    } else {
        if (part) {
            name = part->fileName;
            if (!part->charset.empty()) {
                const uint16_t cp = CharsetNameToCP(part->charset.c_str());
                // A charset that is not recognised gives 0 and leaves the caller's code page in
                // force.
                if (cp) nameCP = cp;
            }
            if (!part->contentType.empty()) {
                std::string type, subtype;
                UpMediaType(part, &type, &subtype);
                snprintf(st->mimeType, sizeof st->mimeType, "%s/%s", type.c_str(), subtype.c_str());
            }
        }
        name = UpLastElement(s, name);
    }
    // Empty when there is neither a set name nor a part, when the part has no file name, or when
    // the name ended in a separator.
    if (name.empty()) return false;
    // Converted whole (a long name keeps its extension when it is shortened below).
    const uint16_t targetCP = st->objectCodePage ? st->objectCodePage : uint16_t(kCPUTF8);
    // The buffer allows four output bytes for each input byte plus 4, and at least 256: a name of
    // 100 bytes gets 404, one of 10 bytes gets 256.
    std::string converted(std::max<size_t>(name.size() * 4 + 4, 256), '\0');
    // Only equal code pages other than UTF-8 take the plain copy. UTF-8 to UTF-8 goes through the
    // conversion too.
    if (targetCP != nameCP || targetCP == kCPUTF8) {
        ConvertStrCharset(name.c_str(), nameCP, converted.data(), uint32_t(converted.size()), targetCP);
    } else {
        StrNCopyCP(converted.data(), name.c_str(), uint32_t(converted.size() - 1), targetCP);
    }
    // A name of which the conversion leaves nothing counts as no name.
    if (!converted[0]) return false;
    MakeSafeFileName(converted.c_str(), st->longName, sizeof st->longName, targetCP);
    // The short name is made from the full converted name and not from longName, so it is
    // shortened once. The 24 bytes are the 23 that UpSetShortName can hold and the terminator.
    char shortName[24] = {};
    MakeSafeFileName(converted.c_str(), shortName, sizeof shortName, targetCP);
    UpSetShortName(&st->info, shortName);
    UpTypesFromConfiguration(st, icon);
    // This has to follow the configuration lookup, which overwrites the creator and may also have
    // set the MIME type tested here. Being non-zero, the creator is then kept by the extension
    // table.
    if (strncasecmp(st->mimeType, "image/", 6) == 0) st->info.creator = UpTag("ogle");
    return true;
}

// The header of a MacBinary upload taken into the state (the name, types, flags, forks, dates).
void UpTakeMacBinaryHeader(AttachmentUploadState* st, const uint8_t* h) {
    // The length byte comes from the client. Limited to 63, the name covers bytes 2 to 64 at most
    // and ends before the file type at 65.
    const size_t nameLength = std::min<size_t>(h[1], 63);
    std::string name(reinterpret_cast<const char*>(h + 2), nameLength);
    // The name is also cut at the first zero byte, so that padding counted in the length does not
    // get into it.
    name = name.substr(0, name.find('\0'));
    char shortName[24] = {};
    MakeSafeFileName(name.c_str(), shortName, sizeof shortName, 0);
    UpSetShortName(&st->info, shortName);
    st->info.fileType = ZPGetBE32(h + 65);
    st->info.creator = ZPGetBE32(h + 69);
    // Byte 73 supplies just the upper half of the flags: 0x21 is stored as 0x2100.
    st->info.finderFlags = uint16_t(h[73]) << 8;
    // Each fork length is kept twice. The Left copy counts down as chunks arrive, while the full
    // length is still needed for the padding behind the data fork and for recognising an empty
    // resource fork at the end.
    st->dataForkLength = st->dataForkLeft = ZPGetBE32(h + 83);
    st->resForkLength = st->resForkLeft = ZPGetBE32(h + 87);
    st->info.dataForkLength = st->dataForkLength;
    st->info.resForkLength = st->resForkLength;
    // These replace the server time that UpStart put in as the default.
    st->info.created = ZPGetBE32(h + 91);
    st->info.modified = ZPGetBE32(h + 95);
    st->macBinary = 1;
}

// Whether a file name's extension is one of an image kind's.
bool UpNamesKind(const std::string& name, int32_t kind) {
    // The extension's kind from the second lookup counts only if the first lookup gives 0.
    const int32_t byName = ImageTypeFromFileName(name.c_str(), 0);
    return (byName ? byName : ExtensionToFormat(name.c_str())) == kind;
}

// The kind of an uploaded picture and the kind it is stored in; the cache that keeps its bytes.
void UpPrepareImage(CICHTTP& s, AttachmentUploadState* st, const char* data, size_t length, bool embedded) {
    ImageInfo info{};
    // Only the chunk at hand is examined, which is the first one of the upload. If it does not
    // reveal the kind, the file name and type decide, and width and height are left as they were.
    st->sourceKind = length ? s.GetGraphicsInfo(data, length, &info, 0) : 0;
    if (st->sourceKind > 0) {
        st->width = info.iWidth;
        st->height = info.iHeight;
    } else {
        st->sourceKind = ImageTypeFromFileName(UpShortName(st->info).c_str(), st->info.fileType);
    }
    // From here on 0 means an unknown kind, and a negative result is folded into it.
    if (st->sourceKind < 0) st->sourceKind = 0;
    // A target already set in the state is respected. Otherwise an embedded picture is converted
    // to the best format unless the edited object is a container; a missing item counts as no
    // container. Other pictures are stored as they came.
    if (!st->targetImageType) {
        const MLItem* item = FormStateOf(s).core->ObjectItem();
        const bool container = item && IsContainerType(item->ObjType);
        st->targetImageType = embedded && !container ? UpTag("BEST") : UpTag("NONE");
    }
    if (st->targetImageType == UpTag("NONE")) st->targetKind = st->sourceKind;
    else if (st->targetImageType == UpTag("BEST")) st->targetKind = BestImageFormat(st->sourceKind);
    else st->targetKind = ImageTypeFromFileName(nullptr, st->targetImageType);
    // A picture of unknown kind gets no cache. UpPlainBytes then streams it like any other file,
    // and no conversion or thumbnail follows.
    if (!st->sourceKind) return;
    // The cache is needed even without a conversion, because UpFinishImage makes the thumbnail
    // from it.
    st->imageCache = ZPNewHandle64(0);
    // Behind this line a conversion is planned, so the MIME type, file type and names are changed
    // to fit the target kind. This must be done before the attachment is created, since
    // NewAttachment receives the name and the info.
    if (!st->targetKind || st->targetKind == st->sourceKind) return;
    char mime[128] = {}, ext[16] = {};
    GetMIMETypeForImageKind(st->targetKind, mime, sizeof mime, ext, sizeof ext);
    snprintf(st->mimeType, sizeof st->mimeType, "%s", mime);
    // The "MIME Types" list's extension, else the image library's own for the kind.
    if (!(ext[0] == '.' && ext[1])) snprintf(ext, sizeof ext, "%s", FormatToExtension(st->targetKind));
    if (const uint32_t fileType = ImageKindToFileType(st->targetKind)) st->info.fileType = fileType;
    std::string shortName = UpShortName(st->info);
    const size_t dot = shortName.rfind('.');
    // The extension is exchanged only if it really names the source kind. In a name such as
    // "report.v2" the part behind the dot belongs to the name and stays.
    if (ext[0] == '.' && ext[1] && dot != std::string::npos && UpNamesKind(shortName, st->sourceKind)) {
        std::string base = shortName.substr(0, dot);
        // The base gives way so that the extension survives whole: with ".jpeg" there is room for
        // 18 characters, and a base of 20 loses its last two to make 23 in all.
        const size_t room = 23 - std::min<size_t>(strlen(ext), 23);
        shortName = base.substr(0, std::min(base.size(), room)) + ext;
        UpSetShortName(&st->info, shortName.c_str());
        // The long name as well: the stored bytes are of the new kind.
        std::string longName = st->longName;
        const size_t longDot = longName.rfind('.');
        if (longDot != std::string::npos && UpNamesKind(longName, st->sourceKind)) {
            // The same trade within longName's size, with one byte kept for the terminator.
            longName = longName.substr(0, std::min(longDot, sizeof st->longName - 1 - strlen(ext))) + ext;
            snprintf(st->longName, sizeof st->longName, "%s", longName.c_str());
        }
    }
}

void UpLogScanStart(int32_t r, const char* name) {
    switch (r) {
        case 1: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Invalid parameter, attachment %s", name); break;
        case 2: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Socket communications error, attachment %s", name); break;
        case 3: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Memory allocation failed, attachment %s", name); break;
        case 6:
            HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Attempt to connect to Symantec AV Scan Engine failed, attachment %s",
                    name);
            break;
        default: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Unknown error %d, attachment %s", int(r), name); break;
    }
}

// The scan stream of the upload, when web uploads are scanned. False when the scan was wanted,
// could not be started and unscanned files are refused.
bool UpStartScan(AttachmentUploadState* st) {
    // With web scanning off the upload goes on and is not marked unscanned, so the refusal in
    // UpFinish does not apply to it.
    if (!AntivirusSettings().ScanWebUploads) return true;
    // Scanning is configured: a scan engine that could not be opened is one that cannot be reached.
    const tScanClientOps* client = ScanClientInstalled();
    const std::string name = LogEscapeText(st->longName);
    // Preset to the code for a failed connection, so that a scan client that is not installed is
    // logged and handled as one that cannot be reached.
    int32_t r = 6;
    try {
        if (client) r = ScanClientStreamStart(client->client, st->longName, kScanPolicy, &st->scan);
    } catch (...) {
        HTTPLog(0, "Exception caught starting Symantec scan stream");
        st->scan = nullptr;
        // The exception has been logged already; -1 keeps UpLogScanStart from logging it a second
        // time.
        r = -1;
    }
    // Success takes both a 0 result and a stream. A 0 without a stream is handled as a failed
    // start.
    if (r == 0 && st->scan) {
        // The log of the program's own engine; another installed client keeps its own.
        if (client->streamStart == AVStreamStart) ScanClientSetLogCallback(st->scan, HTTPScanLogCallback);
        return true;
    }
    // With no stream, UpScanBytes and UpConcludeScan do nothing, and the unscanned mark carries
    // the failure to the end. The setting decides here whether the upload may begin at all.
    st->scan = nullptr;
    if (r != -1) UpLogScanStart(r, name.c_str());
    st->unscanned = 1;
    return HTTPGetServerSettings().keepUnscannedUploads;
}

// The pointer is cleared even if the client throws, so that no later step uses or closes the
// stream again. Callers test st->scan before they call.
void UpDestroyScan(AttachmentUploadState* st) {
    try {
        ScanClientDestroy(st->scan);
    } catch (...) {
        HTTPLog(0, "Exception caught closing Symantec scan stream");
    }
    st->scan = nullptr;
}

// A send failure does not stop the upload. The stream is given up, further chunks pass unscanned,
// and UpFinish applies the setting for unscanned files once the data has ended.
void UpScanBytes(AttachmentUploadState* st, const char* data, size_t length) {
    if (!st->scan || !length) return;
    int32_t r = 0;
    try {
        r = ScanClientStreamSendBytes(st->scan, data, length);
    } catch (...) {
        HTTPLog(0, "Exception caught sending data on Symantec scan stream");
        r = 2;
    }
    if (r == 0) return;
    if (r == 1) HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Invalid parameter sending bytes");
    else if (r == 2) HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Socket communications error sending bytes");
    else HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Unknown error %d sending bytes", int(r));
    UpDestroyScan(st);
    st->unscanned = 1;
}

// The start of an upload: the attachment created. 0 or why not.
int UpStart(CICHTTP& s, AttachmentUploadState* st, const MultipartPart* part, const char** data, size_t* length,
            uint16_t nameCP, bool embedded) {
    FormCore& core = *FormStateOf(s).core;
    const bool msie = strstr(s.reqHeaders.GetValue("user-agent"), " MSIE ") != nullptr;
    // The info is cleared as a whole because zeros have a meaning later: a zero type or creator is
    // one still to be filled.
    memset(&st->info, 0, sizeof st->info);
    st->info.created = st->info.modified = core.ServerClock();
    st->macBinary = 0;
    std::string type, subtype;
    UpMediaType(part, &type, &subtype);
    const bool macBinary = part && strcasecmp(type.c_str(), "application") == 0 &&
                           strcasecmp(subtype.c_str(), "x-macbinary") == 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(*data);
    int16_t icon = 0;
    // All three must hold: the declared type, the browser and a header that passes the check
    // within this first chunk. Otherwise the upload is an ordinary file and its bytes are stored
    // unchanged.
    if (macBinary && msie && IsMacBinaryHeader(bytes, *length)) {
        LogMacBinaryHeader(0, bytes);
        UpTakeMacBinaryHeader(st, bytes);
        // An empty long name makes the code below create the attachment under its short name,
        // which is then copied to longName for the log and the messages.
        st->longName[0] = 0;
        snprintf(st->mimeType, sizeof st->mimeType, "application/x-macbinary");
        *data += kMacBinaryHeaderBytes;
        *length -= kMacBinaryHeaderBytes;
    } else if (!UpNameOrdinaryFile(s, st, part, nameCP, &icon)) {
        HTTPLog(3, "HTTPMailAttachment: No filename, aborting");
        // No attachment exists yet, and no response is sent here; the caller learns of it by the
        // code alone.
        return kUploadNoFileName;
    }
    UpFillFromExtensionTable(st, &icon);
    // The check gives -1 if the chunk is too short to tell, so the result is compared with 0 and
    // not used as a truth value.
    if (!st->macBinary && st->info.fileType == UpTag("WAVE") && IsVoiceClipWave(*data, *length) > 0)
        st->info.creator = UpTag("MGvs");
    if (!st->macBinary && st->info.fileType != UpTag("WAVE") && strncasecmp(st->mimeType, "image/", 6) == 0)
        UpPrepareImage(s, st, *data, *length, embedded);
    const char* name = st->longName[0] ? st->longName : nullptr;
    const std::string shortName = UpShortName(st->info);
    if (!name) snprintf(st->longName, sizeof st->longName, "%s", shortName.c_str());
    // The scan is started before the attachment is created, so a refusal here leaves no attachment
    // to take out of the listing.
    if (!UpStartScan(st)) {
        HTTPLog(2, "HTTPMailAttachment: \"%s\" refused, the virus scan cannot be reached",
                LogEscapeText(st->longName).c_str());
        s.HTTPSendResponse(500, kMsgUploadInfected, nullptr, kUploadUnscanned, nullptr, true);
        return kUploadUnscanned;
    }
    // The bit of value 2 tells the attachment's creation that the file is embedded; the other bits
    // come from the state.
    const uint16_t options = uint16_t(st->wrapOptions | (embedded ? 2 : 0));
    ZPErr r = core.NewAttachment(name ? name : shortName.c_str(), reinterpret_cast<const uint8_t*>(&st->info), options,
                                 uint16_t(icon));
    if (r) {
        HTTPLog(0, "HTTPMailAttachment: Attachment create failed: evt=open, res=%ld", long(r));
        // The caller returns at once on an error from here, so the open scan stream has to be
        // closed now.
        if (st->scan) UpDestroyScan(st);
        return int(r);
    }
    HTTPLog(6, "HTTPMailAttachment: created attachment \"%s\", MIME type \"%s\", WrapOpt=%d, IconID=%d",
            LogEscapeText(st->longName).c_str(), LogEscapeText(st->mimeType).c_str(), int(options), int(icon));
    // Cleared only after the attachment exists. It sends the following chunks past UpStart,
    // straight to scanning and storing.
    st->start = 0;
    // UploadFile takes 12 for the data fork and 13 for the resource fork, and a true last argument
    // ends the fork. UpMacBinaryBytes writes nothing for an empty data fork, so it is ended here.
    if (st->macBinary && st->dataForkLength == 0) (void)core.UploadFile(nullptr, 0, 12, true);
    return 0;
}

// The bytes of a MacBinary upload into its forks. The upload is completed at the field's end
// only, after the scan's verdict.
void UpMacBinaryBytes(AttachmentUploadState* st, FormCore& core, const char* data, size_t length) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t left = length;
    while (left > 0) {
        if (st->skip) {
            // The whole chunk is padding and more is to come. A chunk that ends exactly with the
            // padding takes the path below, which sets skip to 0.
            if (left < st->skip) {
                st->skip -= left;
                return;
            }
            LogHexDump(LogCurrentTask(), 7, &gLogModules[kLogHTTP], "skip", p, size_t(st->skip));
            p += st->skip;
            left -= size_t(st->skip);
            st->skip = 0;
            continue;
        }
        if (st->dataForkLeft) {
            const size_t n = size_t(std::min<uint64_t>(st->dataForkLeft, left));
            st->dataForkLeft -= n;
            LogHexDump(LogCurrentTask(), 7, &gLogModules[kLogHTTP], "datafork", p, std::min<size_t>(n, 64));
            (void)core.UploadFile(p, n, 12, st->dataForkLeft == 0);
            // The data fork is padded to a multiple of 128 bytes. A length of 300 leaves 44 over,
            // so 84 are skipped to reach 384. The outer remainder turns 128 into 0 for a length
            // such as 256, which has no padding.
            if (st->dataForkLeft == 0) st->skip = (128 - st->dataForkLength % 128) % 128;
            p += n;
            left -= n;
            continue;
        }
        if (st->resForkLeft) {
            const size_t n = size_t(std::min<uint64_t>(st->resForkLeft, left));
            st->resForkLeft -= n;
            LogHexDump(LogCurrentTask(), 7, &gLogModules[kLogHTTP], "resfork", p, std::min<size_t>(n, 64));
            (void)core.UploadFile(p, n, 13, st->resForkLeft == 0);
            p += n;
            left -= n;
            continue;
        }
        return;  // bytes behind both forks
    }
}

// A plain chunk: streamed, cached, or both.
int UpPlainBytes(CICHTTP& s, AttachmentUploadState* st, FormCore& core, const char* data, size_t length) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    if (!st->imageCache) {
        ZPErr r = core.UploadFile(p, length, 12, st->end != 0);
        HTTPLog(8, "Uploaded %zu attachment bytes, eof=%d, rc=%d", length, int(st->end), int(r));
        return int(r);
    }
    // If the cache cannot grow, the conversion is given up. What was cached must go out before the
    // current chunk to keep the bytes in order, and without the end mark, since this chunk still
    // follows.
    if (length && ZPAppendToHandle(p, st->imageCache, length) != 0) {
        HTTPLog(2, "Out of memory caching image attachment for conversion, uploading raw data");
        uint8_t lockState = 0;
        const uint64_t cached = ZPGetHandleSize64(st->imageCache);
        ZPErr r = 0;
        if (void* bytes = ZPLockHandle(st->imageCache, &lockState)) {
            // A picture stored as it came has had its bytes streamed already.
            if (st->targetKind && st->targetKind != st->sourceKind) r = core.UploadFile(static_cast<const uint8_t*>(bytes), cached, 12, false);
            ZPUnlockHandle(st->imageCache, lockState);
            HTTPLog(8, "Uploaded %zu cached image bytes, rc=%d", size_t(cached), int(r));
        } else {
            HTTPLog(2, "Unable to lock cached image data");
            r = kHTTPErrMemory;
        }
        ZPDisposeHandle(st->imageCache);
        if (r == 0) {
            r = core.UploadFile(p, length, 12, st->end != 0);
            HTTPLog(8, "Uploaded %zu raw image bytes, eof=%d, rc=%d", length, int(st->end), int(r));
        }
        // This path answers the client and closes the object itself before the code goes back to
        // the caller.
        if (r) {
            s.HTTPSendResponse(500, kMsgUploadStoreFailed, nullptr, r, nullptr, true);
            (void)core.CloseObject(0);
        }
        return int(r);
    }
    if (!st->targetKind || st->targetKind == st->sourceKind) {
        ZPErr r = core.UploadFile(p, length, 12, st->end != 0);
        HTTPLog(8, "Uploaded %zu image bytes, eof=%d, rc=%d", length, int(st->end), int(r));
        return int(r);
    }
    HTTPLog(8, "Cached %zu image bytes for later conversion", length);
    return 0;
}

// Text made up of blanks alone gives an empty string, which UpAnswerInfected handles like a
// missing name.
std::string UpTrimmed(const char* text) {
    std::string t(text);
    const size_t a = t.find_first_not_of(" \t\r\n");
    const size_t b = t.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// The answer to an infected upload, from the violations of the result.
void UpAnswerInfected(CICHTTP& s, AttachmentUploadState* st, tScanResult* result) {
    int32_t count = 0, r = -1;
    try {
        r = ScanClientGetViolationCount(result, &count);
    } catch (...) {
        HTTPLog(0, "Exception caught getting Symantec scan stream results");
        r = -1;
    }
    char reason[1024] = {};
    // The count could not be read, but the file is still known to be infected, so the client gets
    // a general reason with the error code.
    if (r != 0) {
        HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Error getting scan results: %d", int(r));
        snprintf(reason, sizeof reason, "File %s is infected with a virus. Can't provide more details, error %d",
                 st->longName, int(r));
        s.templateVars.SetVar("SRVR_ERR_REASON", reason);
        s.HTTPSendResponse(500, kMsgUploadInfected, reason, kUploadInfected, nullptr, true);
        return;
    }
    char file[256] = {}, virus[256] = {};
    // Both buffers are emptied on each pass, so the answer is built from the last violation: with
    // three of them, the one at index 2.
    for (int32_t i = 0; i < count; i++) {
        file[0] = virus[0] = 0;
        // The size passed is one less than the buffer, 255 of 256, which leaves the last byte at
        // its initial zero as a terminator.
        uint32_t size = sizeof file - 1;
        int32_t g = ScanClientGetViolation(result, i, 0, file, &size);
        if (g == 0) {
            size = sizeof virus - 1;
            g = ScanClientGetViolation(result, i, 1, virus, &size);
        }
        if (g == 1) HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Invalid parameter get problem");
        else if (g == 5) HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Out of range parameter get problem");
    }
    if (!file[0] && !virus[0]) return;
    // A scan server that names no file ("-") names the attachment.
    std::string f = UpTrimmed(file);
    const std::string v = UpTrimmed(virus);
    if (f.empty() || f == "-") f = st->longName;
    s.GetResStringSubst(reason, sizeof reason, 15009, 16, FormStateOf(s).core->ServerCodePage(), "File '^1' is infected with virus '^2'",
                        {f.c_str(), v.c_str()});
    HTTPLog(1, "HTTPMailAttachment: AntiVirus.Symantec: %s", LogEscapeText(reason).c_str());
    s.templateVars.SetVar("SRVR_ERR_REASON", reason);
    // This setting is changed before the response is sent, so that it is in force for this answer.
    if (strcasecmp(s.reqHeaders.GetValue("user-agent"), "Shockwave Flash") == 0) s.settings.useCompliantErrorCodes = 0;
    s.HTTPSendResponse(500, kMsgUploadInfected, reason, kUploadInfected, nullptr, true);
}

// The attachment closed unfinished and taken out of the edited object's listing.
void UpRemoveAttachment(AttachmentUploadState* st, FormCore& core) {
    (void)core.CloseObject(0);
    // The sequence is the one HTTPMailAttachment stored when the upload started; it tells the
    // listing which entry to drop.
    const ZPErr r = core.DeleteLastListItem(st->sequence);
    HTTPLog(2, "HTTPMailAttachment: attachment \"%s\" removed (%d)", LogEscapeText(st->longName).c_str(), int(r));
    if (st->imageCache) ZPDisposeHandle(st->imageCache);
}

// The verdict of the scan: 0 clean or kept, kUploadInfected when the file is to go. An infected
// file is removed before the client is answered, so that nothing it asks for after the answer
// finds the attachment still there.
int UpConcludeScan(CICHTTP& s, AttachmentUploadState* st, FormCore& core) {
    // No stream means that scanning is off, could not be started or was given up while sending.
    // The 0 returned then says no more than that no infection was reported, and UpFinish tests the
    // unscanned mark separately.
    if (!st->scan) return 0;
    tScanResult* result = nullptr;
    int32_t r = -1;
    try {
        r = ScanClientStreamFinish(st->scan, 0, &result);
    } catch (...) {
        HTTPLog(0, "Exception caught finishing Symantec scan stream");
        r = -1;
    }
    // The finished stream is forgotten whatever the outcome, so that no other path closes it
    // again.
    st->scan = nullptr;
    bool verdict = true;
    // Only -3 marks the file as infected. Codes 4, 5, 6, 7, 10 and unknown ones leave the question
    // open and set the unscanned mark, so that the server's setting decides about the file.
    switch (r) {
        case 0: break;
        case -3:
            HTTPLog(1, "HTTPMailAttachment: AntiVirus.Symantec: File is infected, no repair possible");
            st->infected = 1;
            break;
        case -1: HTTPLog(1, "HTTPMailAttachment: AntiVirus.Symantec: File is infected, repair successful"); break;
        case 4: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Invalid parameter stream finish"); verdict = false; break;
        case 5: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Failed to receive repaired file"); verdict = false; break;
        case 6: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Memory allocation error stream finish"); verdict = false; break;
        case 7: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: FAIL_FILE_ACCESS stream finish"); verdict = false; break;
        case 10: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: ERROR_SCANNING_FILE stream finish"); verdict = false; break;
        default: HTTPLog(0, "HTTPMailAttachment: AntiVirus.Symantec: Unknown error %d stream finish", int(r)); verdict = false; break;
    }
    if (!verdict) st->unscanned = 1;
    if (st->infected) {
        UpRemoveAttachment(st, core);
        UpAnswerInfected(s, st, result);
    }
    // The result is released after the answer, because UpAnswerInfected reads the violations out
    // of it.
    if (result) {
        try {
            ScanClientFreeResult(result);
        } catch (...) {
            HTTPLog(0, "Exception caught freeing Symantec scan stream results");
        }
    }
    return st->infected ? kUploadInfected : 0;
}

// The converted picture and its thumbnail stored; the upload completed. 0 or the failure.
int UpFinishImage(CICHTTP& s, AttachmentUploadState* st, FormCore& core) {
    ZPErr failed = 0;
    const std::string shortName = LogEscapeText(UpShortName(st->info));
    // Without a conversion the data fork was already streamed and ended by UpPlainBytes, so this
    // block is skipped and only the thumbnail is left to do.
    if (st->targetKind && st->targetKind != st->sourceKind) {
        HTTPLog(6, "Dispatching image conversion request");
        failed = ZPErr(RunUploadedImageConversion(st));
        if (failed) {
            HTTPLog(0, "Error converting uploaded graphic file %s from format %d to %d", shortName.c_str(),
                    int(st->sourceKind), int(st->targetKind));
        } else {
            uint8_t lockState = 0;
            // The size is taken after the conversion, which has put the converted picture into
            // imageCache in place of the original.
            const uint64_t size = ZPGetHandleSize64(st->imageCache);
            if (void* bytes = ZPLockHandle(st->imageCache, &lockState)) {
                failed = core.UploadFile(static_cast<const uint8_t*>(bytes), size, 12, true);
                ZPUnlockHandle(st->imageCache, lockState);
                HTTPLog(8, "Uploaded %zu bytes of converted image data, rc=%d", size_t(size), int(failed));
            } else {
                HTTPLog(2, "Unable to lock converted image data");
                failed = kHTTPErrMemory;
            }
        }
    }
    // The thumbnail is made from whatever the cache now holds, the converted picture or the
    // original, and goes into the resource fork.
    ZPHandle thumbnail = 0;
    if (failed) {
        HTTPLog(2, "Error %d uploading converted image", int(failed));
    } else {
        HTTPLog(6, "Creating image thumbnail");
        try {
            thumbnail = MakeImagePreview(kThumbnailSide, kThumbnailSide, st->imageCache, nullptr, kThumbnailSourceMax);
        } catch (...) {
            HTTPLog(0, "Error creating thumbnail for image %s", shortName.c_str());
            thumbnail = 0;
        }
        if (!thumbnail) HTTPLog(5, "Unable to create thumbnail for image \"%s\"", shortName.c_str());
        uint8_t lockState = 0;
        void* bytes = thumbnail ? ZPLockHandle(thumbnail, &lockState) : nullptr;
        if (bytes) {
            const uint64_t size = ZPGetHandleSize64(thumbnail);
            failed = core.UploadFile(static_cast<const uint8_t*>(bytes), size, 13, true);
            ZPUnlockHandle(thumbnail, lockState);
            if (failed) HTTPLog(2, "Error %d uploading image thumbnail", int(failed));
            else HTTPLog(8, "Uploaded %zu bytes of thumbnail data", size_t(size));
        } else {
            // Having no thumbnail is no failure: the resource fork is ended empty and the picture
            // is kept. A failed write of either fork, however, fails the whole upload.
            failed = core.UploadFile(nullptr, 0, 13, true);
            HTTPLog(8, "No thumbnail data generated, stubbed rez fork, rc=%d", int(failed));
        }
        if (thumbnail) ZPDisposeHandle(thumbnail);
    }
    // Released here, ahead of both exits, since neither the error answer nor the completion needs
    // the picture any more.
    ZPDisposeHandle(st->imageCache);
    if (failed) {
        HTTPLog(3, "Upload of image \"%s\" failed (reason=%d), file closed", shortName.c_str(), int(failed));
        s.HTTPSendResponse(500, kMsgUploadImageFailed, nullptr, failed, nullptr, true);
        (void)core.CloseObject(0);
        return int(failed);
    }
    // No data, fork 13 and a false end mark complete the upload as a whole. The call comes after
    // both forks have been ended.
    const ZPErr r = core.UploadFile(nullptr, 0, 13, false);
    HTTPLog(8, "Finished image upload, rc=%d", int(r));
    return int(r);
}

// The end of the field: the verdict, then the upload completed or the attachment removed.
int UpFinish(CICHTTP& s, AttachmentUploadState* st, FormCore& core) {
    // The verdict comes first, because an infected file has by now been removed and answered, and
    // nothing more may be stored for it.
    if (UpConcludeScan(s, st, core) == kUploadInfected) return kUploadInfected;
    // This catches a scan that failed after the start, while sending or at its finish. The
    // attachment exists by then and must be removed, unlike with a refusal in UpStart.
    if (st->unscanned && !HTTPGetServerSettings().keepUnscannedUploads) {
        HTTPLog(2, "HTTPMailAttachment: \"%s\" refused, the virus scan gave no verdict",
                LogEscapeText(st->longName).c_str());
        UpRemoveAttachment(st, core);
        s.HTTPSendResponse(500, kMsgUploadInfected, nullptr, kUploadUnscanned, nullptr, true);
        return kUploadUnscanned;
    }
    if (st->macBinary) {
        // Forks cut short by the end of the data are ended as they came.
        if (st->dataForkLeft) (void)core.UploadFile(nullptr, 0, 12, true);
        // An empty resource fork is never written by UpMacBinaryBytes, so it is ended here along
        // with one cut short. If the header announced 1000 bytes and 600 came, the fork is ended
        // with 600.
        if (st->resForkLeft || !st->resForkLength) (void)core.UploadFile(nullptr, 0, 13, true);
        st->dataForkLeft = st->resForkLeft = 0;
        return int(core.UploadFile(nullptr, 0, 13, false));
    }
    if (st->imageCache) return UpFinishImage(s, st, core);
    // An ordinary file has no resource fork data, so an empty fork is written before the
    // completing call. Its data fork was ended with the last chunk.
    ZPErr r = core.UploadFile(nullptr, 0, 13, true);
    HTTPLog(8, "Stubbed rez fork, rc=%d", int(r));
    r = core.UploadFile(nullptr, 0, 13, false);
    HTTPLog(8, "Finished upload, rc=%d", int(r));
    return int(r);
}

}  // namespace

// Carries the upload's state through the worker to ConvertUploadedImage. The state is borrowed, so
// it must outlive the work item.
struct UploadImageWork : ZPWorkItem {
    AttachmentUploadState* state;
};

bool IsMacBinaryHeader(const uint8_t* data, size_t length) {
    if (!data || length < kMacBinaryHeaderBytes) return false;
    // Three bytes must be zero and at least one fork length must not be. A text file fails on its
    // first letter, and a block of nothing but zeros fails on the two lengths.
    if (data[0] != 0 || data[74] != 0 || data[82] != 0) return false;
    return ZPGetBE32(data + 83) != 0 || ZPGetBE32(data + 87) != 0;
}

// Gives 1 for a match, 0 for other content and -1 if there are no data or fewer than 92 bytes, so
// callers must compare with 0.
int IsVoiceClipWave(const void* data, size_t length) {
    if (!data || length < 92) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    if (memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) return 0;
    // Values are put together from single bytes, low byte first, which works at any alignment and
    // on any byte order: 0xF9 followed by 0x01 is 505.
    const auto le16 = [p](size_t at) { return unsigned(p[at]) | unsigned(p[at + 1]) << 8; };
    // The offsets are fixed and the chunks are not walked, so a file that has these fields
    // elsewhere gives 0.
    return le16(20) == 17 && le16(22) == 1 && le16(32) == 256 && le16(34) == 4 && le16(38) == 505 ? 1 : 0;
}

void LogMacBinaryHeader(uint32_t, const uint8_t h[kMacBinaryHeaderBytes]) {
    // Leaves early so that nothing is dumped or formatted unless the log is at level 7 or above.
    if (HTTPModuleLogLevel() < 7) return;
    LogHexDump(LogCurrentTask(), 7, &gLogModules[kLogHTTP], "MBHeader", h, kMacBinaryHeaderBytes);
    // The name is the client's own bytes: limited to 63 as in UpTakeMacBinaryHeader and escaped
    // before it reaches the log.
    const std::string name = LogEscapeText(std::string(reinterpret_cast<const char*>(h + 2), std::min<size_t>(h[1], 63)));
    HTTPLog(7, "MB.fileName[64]='%s", name.c_str());
    HTTPLog(7, "MB.fType=%08lx", static_cast<unsigned long>(ZPGetBE32(h + 65)));
    HTTPLog(7, "MB.fCreator=%08lx", static_cast<unsigned long>(ZPGetBE32(h + 69)));
    HTTPLog(7, "MB.oFinderFlags=%02x", unsigned(h[73]));
    HTTPLog(7, "MB.zero1=%02x", unsigned(h[74]));
    HTTPLog(7, "MB.vPos=%u", unsigned(ZPGetBE16(h + 75)));
    HTTPLog(7, "MB.hPos=%u", unsigned(ZPGetBE16(h + 77)));
    HTTPLog(7, "MB.folderID=%u", unsigned(ZPGetBE16(h + 79)));
    HTTPLog(7, "MB.protFlag=%02x", unsigned(h[81]));
    HTTPLog(7, "MB.zero2=%02x", unsigned(h[82]));
    HTTPLog(7, "MB.dataForkLen=%lu", static_cast<unsigned long>(ZPGetBE32(h + 83)));
    HTTPLog(7, "MB.resForkLen=%lu", static_cast<unsigned long>(ZPGetBE32(h + 87)));
    HTTPLog(7, "MB.creationDate=%lu", static_cast<unsigned long>(ZPGetBE32(h + 91)));
    HTTPLog(7, "MB.lastModDate=%lu", static_cast<unsigned long>(ZPGetBE32(h + 95)));
    HTTPLog(7, "MB.getInfoLen=%u", unsigned(ZPGetBE16(h + 99)));
    HTTPLog(7, "MB.finderFlags=%02x", unsigned(h[101]));
    HTTPLog(7, "MB.packedFilesLength=%lu", static_cast<unsigned long>(ZPGetBE32(h + 116)));
    HTTPLog(7, "MB.secHeaderLen=%u", unsigned(ZPGetBE16(h + 120)));
    HTTPLog(7, "MB.mbCreatorVer=%02x", unsigned(h[122]));
    HTTPLog(7, "MB.mbReaderVer=%02x", unsigned(h[123]));
    HTTPLog(7, "MB.crc=%u", unsigned(ZPGetBE16(h + 124)));
    HTTPLog(7, "MB.pad2=%02x", unsigned(ZPGetBE16(h + 126)));
}

// Returns 0 if the level is not logged and 1 otherwise, also when there is no format.
int HTTPScanLogCallback(int level, const char* format, ...) {
    if (HTTPModuleLogLevel() < level) return 0;
    if (!format) return 1;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // The finished text is passed as an argument of "%s", so that a percent sign in it is not
    // taken for a format. Text beyond 1023 characters is cut.
    HTTPLog(level, "%s", line);
    return 1;
}

// The worker's side of the conversion. Exceptions are turned into 7003, as is a conversion that
// reports success but gives no picture. On failure the state keeps the original picture.
int64_t ConvertUploadedImage(ZPWorkItem* item) {
    AttachmentUploadState* st = static_cast<UploadImageWork*>(item)->state;
    try {
        ZPHandle converted = 0;
        ImageInfo info{};
        const int32_t r = ConvertImage(st->imageCache, st->sourceKind, &converted, st->targetKind, &info, 0);
        if (r != 0 || !converted) {
            if (converted) ZPDisposeHandle(converted);
            return r ? r : 7003;
        }
        // The state owns one picture at a time: the original is released before the converted one
        // takes its place, and the caller disposes of whichever is there.
        ZPDisposeHandle(st->imageCache);
        st->imageCache = converted;
        return 0;
    } catch (...) {
        return 7003;
    }
}

int32_t RunUploadedImageConversion(AttachmentUploadState* state) {
    // The work item lives in this stack frame and points to the caller's state, so the conversion
    // has to be over when Run returns.
    UploadImageWork work;
    work.Init(0, 0);
    work.state = state;
    return int32_t(work.Run(ConvertUploadedImage));
}

// Called for each chunk of the field, with start set for the first and end set for the last; a
// small file can have both in one call. Each chunk is scanned before it is stored, and the verdict
// falls at the end. A result other than 0 means that the upload has failed.
int HTTPMailAttachment(CICHTTP& s, AttachmentUploadState* st, const MultipartPart* part, const char* data,
                       size_t length, int32_t sequence, uint16_t nameCodePage, bool embedded) {
    FormCore& core = *FormStateOf(s).core;
    if (st->start) {
        st->sequence = sequence;
        // Data and length go by address because UpStart moves them past a MacBinary header.
        if (int r = UpStart(s, st, part, &data, &length, nameCodePage, embedded)) return r;
    }
    UpScanBytes(st, data, length);
    if (st->macBinary) {
        UpMacBinaryBytes(st, core, data, length);
    } else if (int r = UpPlainBytes(s, st, core, data, length)) {
        // After a storing error UpFinish is not reached, so the scan stream is closed here.
        if (st->scan) UpDestroyScan(st);
        return r;
    }
    if (!st->end) return 0;
    return UpFinish(s, st, core);
}
