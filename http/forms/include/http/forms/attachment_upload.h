// Files posted with a form become attachments of the edited object: each file field handed in
// chunks as it arrives (MacBinary uploads decoded into their forks, type and dates), named from
// the part's file name or the pending name, typed from the "MIME Types" list, pictures converted
// when a format is wanted and given a 64 x 64 JPEG thumbnail as resource fork, and every byte
// passed through the virus scan, whose verdict decides whether the attachment stays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CICHTTP;
struct MultipartPart;
struct tScanStream;
struct ZPWorkItem;

// The Macintosh information an attachment is created with (58 bytes, numbers in host order,
// four-character codes with the first character in the top byte).
#pragma pack(push, 1)
struct AttachmentFileInfo {
    uint32_t fileType;
    uint32_t creator;
    uint16_t finderFlags;
    uint8_t shortName[24];  // a length byte and at most 23 characters
    uint64_t dataForkLength;
    uint64_t resForkLength;
    uint32_t created;  // seconds since 1904-01-01
    uint32_t modified;
};
#pragma pack(pop)
static_assert(sizeof(AttachmentFileInfo) == 58, "the attachment information is 58 bytes");

// One file field being received; zero-filled by the reader before its first chunk.
struct AttachmentUploadState {
    uint8_t start;      // set before the first chunk; cleared once the attachment exists
    uint8_t end;        // set on the call that carries the field's last bytes
    uint8_t macBinary;  // the upload is decoded as MacBinary
    uint64_t skip;      // padding bytes still to pass over
    uint64_t dataForkLength, dataForkLeft;
    uint64_t resForkLength, resForkLeft;
    AttachmentFileInfo info;
    char longName[64];
    ZPHandle imageCache;       // the picture's bytes kept for conversion and thumbnail
    uint32_t targetImageType;  // 'BEST', 'NONE', a file type, or 0 (unset)
    uint16_t wrapOptions;      // 2 embed, 4 wrap, 8 no wrap
    int32_t sourceKind, targetKind;  // image kinds; 0 not an image
    int32_t width, height;
    tScanStream* scan;
    uint8_t infected;
    // Beyond the record: the scan was wanted but could not be made or ended without a verdict,
    // and the type text of the attachment.
    uint8_t unscanned;
    char mimeType[128];
    uint16_t objectCodePage;  // the code page of the edited object (0: UTF-8), set by the reader
    int32_t sequence;         // the files uploaded before this one in the request
};

enum : int32_t {
    kUploadNoFileName = 1002,  // the file part has no name
    kUploadInfected = 7202,    // the scan found a virus: the attachment was removed
    kUploadUnscanned = 7203,   // the scan could not be made and unscanned files are refused
};

// The message numbers of the upload's answers.
enum : int32_t {
    kMsgUploadStoreFailed = 750004,
    kMsgUploadInfected = 750015,
    kMsgUploadImageFailed = 751908,
};

constexpr size_t kMacBinaryHeaderBytes = 128;
constexpr int32_t kThumbnailSide = 64;

// The next chunk of a file field (part: its headers, null for a URL-encoded field; sequence: the
// files uploaded before it in this request; nameCodePage: the form's code page, for the file
// name; embedded: "Embed" and "ChatEmbed" fields). 0 to go on (also after the last chunk),
// kUploadNoFileName, the core server's refusal of the attachment, kUploadInfected or
// kUploadUnscanned (both answered here), or the error of a failed store.
int HTTPMailAttachment(CICHTTP& session, AttachmentUploadState* state, const MultipartPart* part, const char* data,
                       size_t length, int32_t sequence, uint16_t nameCodePage, bool embedded);

// True when data begins with a MacBinary II header this reader decodes: bytes 0, 74 and 82 zero
// and not both fork lengths 0.
bool IsMacBinaryHeader(const uint8_t* data, size_t length);
// 1 when data is a voice clip (a mono IMA ADPCM WAVE of 256-byte blocks, 505 samples a block),
// 0 when not, -1 for fewer than 92 bytes.
int IsVoiceClipWave(const void* data, size_t length);
// The header's bytes and fields written to the HTTP log at level 7.
void LogMacBinaryHeader(uint32_t connectionTag, const uint8_t header[kMacBinaryHeaderBytes]);
// The scan client's log: 0 when the HTTP log is below level, else the line written and 1.
int HTTPScanLogCallback(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The work of converting an upload's picture, run on a worker thread: the state's image cache
// (its source kind) read and written again in its target kind, the new handle replacing the
// cache. 0, the image library's error, or 7003 for an exception.
struct UploadImageWork;
int64_t ConvertUploadedImage(ZPWorkItem* item);
// The same, run on a worker while the calling task waits.
int32_t RunUploadedImageConversion(AttachmentUploadState* state);
