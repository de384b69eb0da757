// The part dispatch: the one place that decides, for one MIME part, which part decoder decodes
// it and which transfer decoder undoes its Content-Transfer-Encoding, by media type, subtype,
// parameters, encoding, nesting, HTML mode, the message's flags, IMAP APPEND mode and the core
// server's version.
#pragma once

#include <cstdint>

class CIMMIMEIn;
class CMIMEPartDecoder;
class CMIMEXferDecoder;
class tContentHeaders;

// The part decoders the dispatch can choose.
enum class PartKind : uint8_t {
    None,
    Attachment,
    BinHexAttachment,
    AppAppleFile,
    MGFormData,
    PKCS7Signature,
    PKCS7MIME,
    MsTNEF,
    TextVCalendar,
    TextVCard,
    NewMsgRFC822,
    MsgRFC822,
    MultipartMixed,
    MultipartAlt,
    MultipartDigest,
    MultipartApplDbl,
    MultipartRelated,
    MultipartSigned,
    TextPlain,
    TextEnriched,
    TextHTML,
    TextHTMLAndAttachment,
};
// The transfer decoders.
enum class XferKind : uint8_t { None, Identity, CRLF, QuotedPrintable, Base64, UUDecode, BinHex };

struct tPartChoice {
    PartKind part = PartKind::None;
    XferKind xfer = XferKind::None;
};

const char* PartKindName(PartKind kind);
const char* XferKindName(XferKind kind);

// The index of the first entry of a null-ended list equal to name (any case); -1 when none.
int FindNameInList(const char* name, const char* const* list);

// The decision for one part, with the changes it makes to the decoder's state (calendar taken,
// body part chosen, depth lowered for multipart/related, the NODECODEATTACH action used, the
// crashing-message headers). Creates nothing.
tPartChoice ChoosePartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers);

// Replaces the decoders of the two slots with new, connected and opened ones for the part; on
// failure the decoder's failure and stop flags are set. Nothing when either slot is null.
void SelectPartDecoder(CIMMIMEIn* decoder, tContentHeaders* headers, CMIMEPartDecoder** partSlot,
                       CMIMEXferDecoder** xferSlot);
