// CDTTextHTML's reading side: the shell around the HTML parser.
#include <new>

#include "doc/dt_html.h"

int32_t CDTTextHTML::IInboundTranslator(CDocTranslator* partner, DTLogProc log, DTProgressProc progress,
                                        void* user) {
    const int32_t st = CDocTranslator::IInboundTranslator(partner, log, progress, user);
    if (st != 0) return st;
    std::unique_ptr<HTMLParser> p(new (std::nothrow) HTMLParser(partner));
    if (!p || !p->Init()) return kDTErrNoMemory;
    p->codePage = srcCS_;
    parser_ = std::move(p);
    return 0;
}

int32_t CDTTextHTML::BodyData(const char* text, uint64_t len) {
    Log(6, "CDTTextHTML::BodyData");
    if (text || len) {
        if (!parser_) return kDTErrNoMemory;
        parser_->SetupDefaultFont();
        return parser_->Parse(text, len);
    }
    if (!parser_) return 0;
    const int32_t st = parser_->Parse(nullptr, 0);
    parseErrors_ = parser_->ErrorWord();
    highBytes_ = parser_->HighByte();
    parser_.reset();
    return st;
}

uint32_t CDTTextHTML::GetParseErrors() {
    if (parser_) parseErrors_ = parser_->ErrorWord();
    return parseErrors_;
}
