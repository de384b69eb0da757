// The image information of the directive "imgdata": the kind and size of an icon or picture of
// the connection's resource set, a document of the core server, an attachment of the current
// object or a picture held in a field of it, stored in six template variables named after the
// target (CICHTTP::SSIImgData, declared with the session).
//
//   <!--#imgdata var="logo" icn="2004"-->          an icon by number ("$name" or a name by name)
//   <!--#imgdata var="p" pic="$banner"-->          a picture of the resource set
//   <!--#imgdata var="d" virtual="/images/a.png"-->  a document (relative to the request's path
//                                                   without the leading '/'); /Icons/ and
//                                                   /Pictures/ name the resource set's
//   <!--#imgdata var="a" ndx="0"-->                the first attachment shown (-1: the first of
//                                                   all, hidden ones counted), or by its name
//   <!--#imgdata var="f" field="1001.0"-->         the picture of field 1001, index 0
//
// gives logo_FORMAT ("PNG", "GIF", ... "UNKNOWN"), logo_WIDTH, logo_HEIGHT, logo_COLORS,
// logo_NPAGES and logo_ERROR (0; 7001 bad argument, 1081 not found, 1014 not an image or not a
// file, 1007 a damaged blob). The page goes on whatever the error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zp/zp_types.h"

enum : ZPErr {
    kImgDataBadArgument = 7001,
    kImgDataNotFound = 1081,
    kImgDataNotImage = 1014,
    kImgDataDamaged = 1007,
};

// The most bytes of a document or attachment read to learn its kind and size.
constexpr size_t kImgDataReadMax = 16384;

// The name of an image kind: "INVALID", "GIF", "PNG", "BMP", "PICT", "PCX", "ICON", "CURSOR",
// "JPEG", "DCX"; "UNKNOWN" for any other number.
const char* SSIImageKindName(int32_t kind);

// The picture inside a form field's value of the field type: a picture field (type 101) is the
// PICT itself; any other value is a blob ("MGBlob Hdr", its header length at 10, big-endian,
// smaller than the value; the file type at 16 and the file name, one length byte and its
// characters at 26, bounded by the header and by the value) whose picture follows the header.
// A PICT that carries the 512-byte file header (the version opcode at 522 or 523) is given
// without it. 0 with the picture's bytes (inside the value) and the kind its name or type tells
// (0 none); 1014 for a value that is not a blob, 1007 for a damaged one.
struct SSIFieldPicture {
    const uint8_t* data = nullptr;
    size_t length = 0;
    int32_t kind = 0;
};
ZPErr SSIFindFieldPicture(const uint8_t* value, size_t length, int16_t fieldType, SSIFieldPicture* out);
