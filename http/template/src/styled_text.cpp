// A styled-text value rendered into the response: the styled-text reader (CDTMG) replays the
// stored styling and the text as formatting events to the HTML translator, which writes through
// an output stream into SndData.
#include "http/template/styled_text.h"

#include <memory>
#include <new>

#include "doc/dt_html.h"
#include "doc/dtmg.h"
#include "http/doc_links.h"
#include "http/http_session.h"
#include "http/template/output_streams.h"

ZPErr RenderStyledText(CICHTTP& s, const char* text, uint64_t textLength, const void* styled, uint64_t styledLength,
                       uint8_t embed, uint16_t sourceCharset, uint16_t destCharset, uint16_t mode) {
    if (!text || !styled || styledLength == 0 || !s.CoreObjectItem()) return 1007;
    std::unique_ptr<CDocBuf> stream;
    if (mode & kStyledJavaScript) stream.reset(new (std::nothrow) CDBMCJavaScriptStream(&s, false));
    else stream.reset(new (std::nothrow) CDBMCHTMLStream(&s, 1));
    std::unique_ptr<CDTTextHTML> writer(new (std::nothrow) CDTTextHTML());
    std::unique_ptr<CDTMG> reader(new (std::nothrow) CDTMG());
    if (!stream || !writer || !reader) return 1002;
    if (ZPErr e = stream->IDocBuf()) return e;
    HTTPSetOutgoingDocCallbacks(writer.get(), &s);
    // A block of the page, not a document of its own.
    writer->SetNested(1);
    writer->SetEscapeFlags(mode);
    writer->SetEscapeChars(s.escapeChars);
    writer->SetSrcCharSet(sourceCharset);
    writer->SetDstCharSet(destCharset);
    writer->SetMediaOptions(embed & 1, (embed >> 1) & 1);
    if (ZPErr e = writer->IOutboundTranslator(stream.get(), nullptr, nullptr, nullptr)) return e;
    ZPErr last = reader->IInboundTranslator(writer.get(), nullptr, nullptr, nullptr);
    if (last) return last;
    reader->SetSrcCharSet(sourceCharset);
    (void)reader->DocEditData(styled, styledLength);
    (void)reader->DocEditData(nullptr, 0);
    (void)reader->BodyData(text, textLength);
    (void)reader->BodyData(nullptr, 0);
    return last;
}
