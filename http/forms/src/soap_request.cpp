// The SOAP reader as the server and the template functions reach it: the body of an XML or SOAP
// post parsed into the request's reader before its action template runs, and the lookups of
// @soapxpath and @xpath answered from it.
#include <cstdio>
#include <memory>
#include <string>

#include "http/forms/soap_reader.h"
#include "http/http_session.h"
#include "http/script/is_script.h"
#include "zp/zp_log.h"

namespace {

void DeleteSOAPReader(SOAPReader* reader) { delete reader; }

ZPErr ReadActionBody(CICHTTP& s, const void* body, size_t size, char* error, size_t errorSize) {
    SOAPReader& reader = SOAPRequestOf(s);
    if (!reader.NewParser()) {
        snprintf(error, errorSize, "out of memory");
        return 1002;
    }
    const int32_t r = reader.Parse(body, size);
    if (r == 0) return 0;
    FormatLibxmlError(r, error, errorSize);
    reader.Reset();
    return r;
}

// A value of the request's body. @soapxpath looks inside the Body of a SOAP 1.1 envelope, and of
// a SOAP 1.2 one when the document declares no 1.1 envelope. An integer's text is its number.
bool QuerySOAPRequest(CICHTTP* s, bool inEnvelope, const char* ns, const char* name, std::string* typeName,
                      std::string* text) {
    if (!s || !s->soapRequest) return false;
    const SOAPReader& reader = *s->soapRequest;
    std::unique_ptr<SOAPResult> found = reader.Query(inEnvelope ? kSOAP11EnvelopeNS : nullptr, ns, name);
    if (!found && inEnvelope) found = reader.Query(kSOAP12EnvelopeNS, ns, name);
    if (!found) return false;
    *typeName = found->TypeName();
    *text = found->hasString ? found->stringValue : std::to_string(found->intValue);
    return true;
}

}  // namespace

SOAPReader& SOAPRequestOf(CICHTTP& s) {
    if (!s.soapRequest) s.soapRequest = std::unique_ptr<SOAPReader, void (*)(SOAPReader*)>(new SOAPReader, DeleteSOAPReader);
    return *s.soapRequest;
}

void HTTPInstallSOAPReader() {
    HTTPSetActionBodyReader(ReadActionBody);
    SetSOAPQueryHook(QuerySOAPRequest);
}
