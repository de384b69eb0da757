// The edited object's document sink and the form operations of the template actions: the reply
// settings of a reply, its quoted body (as a reply POST builds it), and the sink of a translated
// body.
#include "http/forms/object_sink.h"

#include "http/forms/body_style.h"
#include "http/forms/form_reception.h"
#include "http/forms/http_client_op.h"
#include "http/forms/soap_reader.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "http/tags/tag_actions.h"
#include "http/url_parser.h"
#include "zp/zp_mem.h"

namespace {

// BuildQuotedReply gives the same number when the core has no object item.
constexpr DocStatus kNoObject = 1015;

// The step the three streams share: the bytes go in at the stream's own offset, which then moves
// past them. From offset 0, a piece of 100 bytes is written at 0 and a next one of 50 at 100,
// leaving 150. A null or empty piece leaves the offset alone and still returns 0.
template <typename Write>
DocStatus Append(CICHTTP* s, const void* data, uint64_t length, uint64_t* offset, Write write) {
    // Tested before the data, so even an empty piece reports 1015 when no object is current.
    if (!s || s->CoreCurrentObjID() == -1) return kNoObject;
    if (data && length) {
        (void)write(data, length, *offset);
        *offset += length;
    }
    return 0;
}

}  // namespace

// Styles, styled text and body each advance a separate offset, so their calls may interleave.
DocStatus CDBInetClient::StyleData(const void* data, uint64_t length) {
    return Append(session, data, length, &styleOffset,
                  [this](const void* d, uint64_t n, uint64_t at) { return session->CoreSetStyleData(d, n, at); });
}

DocStatus CDBInetClient::DocEditData(const void* data, uint64_t length) {
    return Append(session, data, length, &docEditOffset,
                  [this](const void* d, uint64_t n, uint64_t at) { return session->CoreSetDocEditData(d, n, at); });
}

DocStatus CDBInetClient::Write(const void* data, uint64_t length) {
    return Append(session, data, length, &bodyOffset,
                  [this](const void* d, uint64_t n, uint64_t at) { return session->CoreAddBodyText(d, n, at); });
}

namespace {

// Replaces the handle's contents. The size is exactly the text's, with no closing zero, so readers
// must take the length from the handle.
bool PutText(ZPHandle h, const std::string& text) {
    if (ZPSetHandleSize64(h, text.size())) return false;
    if (text.empty()) return true;
    uint8_t state = 0;
    void* p = ZPLockHandle(h, &state);
    if (!p) return false;
    memcpy(p, text.data(), text.size());
    ZPUnlockHandle(h, state);
    return true;
}

class FormOperations : public HTTPMessageOperations {
  public:
    void GetReplySettings(CICHTTP& s, MsgOperation* record, uint16_t) override {
        if (!record || !s.pURLArgs) return;
        if (const char* type = s.pURLArgs->GetValue("Type")) record->replyType = FormReplyType(type);
        // Only the exact text "0" turns quoting off; "00" or an empty value turns it on.
        if (const char* quote = s.pURLArgs->GetValue("Quote")) record->quote = strcmp(quote, "0") != 0;
        if (const char* text = s.pURLArgs->GetValue("QuoteText"); text && *text) {
            record->quoteText = ZPNewHandle(0);
            if (record->quoteText && !PutText(record->quoteText, text)) ZPDisposeHandle(record->quoteText);
        }
    }
    // The reply is built in local buffers and copied out only on success, so a failed build leaves
    // both handles as they were.
    ZPErr MakeReplyQuote(CICHTTP& s, MsgOperation* record, ZPHandle text, ZPHandle docEdit, uint16_t cp) override {
        if (!record || !text) return 7001;
        // The user's body settings, with what the action asked: the reply type, whether to quote,
        // and the text to quote in place of the message's body.
        BodyStyleRecord style;
        BodyStyleClear(&style);
        // Loaded before the record's values are set, so that the action's choices win over the
        // user's.
        LoadReplySettings(s, &style, cp);
        style.replyType = record->replyType;
        style.quote = record->quote;
        if (record->quoteText) {
            uint8_t state = 0;
            const char* p = static_cast<const char*>(ZPLockHandle(record->quoteText, &state));
            const std::string quoted(p ? p : "", p ? size_t(ZPGetHandleSize64(record->quoteText)) : 0);
            ZPUnlockHandle(record->quoteText, state);
            if (!BodyStyleSetText(&style, quoted.c_str())) {
                BodyStyleRelease(&style);
                return 1002;
            }
            // Text given to quote overrides Quote=0: BuildQuotedReply adds the header and the
            // quoted style only when this is set.
            style.quote = 1;
        }
        std::string body;
        std::vector<uint8_t> styled;
        ZPErr r = BuildQuotedReply(s, &style, &body, &styled, cp);
        // Released before the result is tested, so failure and success both free it.
        BodyStyleRelease(&style);
        if (r) return r;
        if (!PutText(text, body)) return 1002;
        // An empty styled text is still stored, cutting the handle to size zero.
        if (docEdit && !PutText(docEdit, std::string(styled.begin(), styled.end()))) return 1002;
        return 0;
    }
    ZPErr SetReplyDirection(CICHTTP&, MsgOperation*) override { return 0; }
    CDocBuf* MakeObjectSink(CICHTTP& s) override { return new (std::nothrow) CDBInetClient(&s); }
};

}  // namespace

void HTTPInstallFormsRoom() {
    // Static because its address stays registered after this function returns.
    static FormOperations operations;
    HTTPSetMessageOperations(&operations);
    HTTPInstallFormPostOperations();
    HTTPInstallSOAPReader();
    HTTPInstallHTTPClientOperation();
}
