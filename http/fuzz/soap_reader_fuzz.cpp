// Arbitrary XML bodies and query names through the SOAP reader: the first byte splits the input
// into a body and a query (envelope namespace, namespace and element name, separated by NUL
// bytes); the body is parsed and, when it parses, queried as given and under both SOAP envelope
// namespaces. A found value has the element name asked for and a type name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/forms/soap_reader.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t split = size > 1 ? 1 + data[0] * (size - 1) / 255 : 1;
    const std::string body(reinterpret_cast<const char*>(data + 1), split - 1);
    std::string query(reinterpret_cast<const char*>(data + split), size - split);
    std::string parts[3];
    for (int i = 0, at = 0; i < 3; i++) {
        const size_t nul = query.find('\0', at);
        parts[i] = query.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        if (nul == std::string::npos) break;
        at = int(nul + 1);
    }
    SOAPReader reader;
    if (reader.Parse(body.data(), body.size()) != 0) {
        Check(reader.Query(nullptr, parts[1].c_str(), parts[2].c_str()) == nullptr);
        return 0;
    }
    for (const char* envelope : {parts[0].empty() ? nullptr : parts[0].c_str(), kSOAP11EnvelopeNS, kSOAP12EnvelopeNS}) {
        std::unique_ptr<SOAPResult> r = reader.Query(envelope, parts[1].c_str(), parts[2].c_str());
        if (!r) continue;
        Check(r->elementName == parts[2]);
        Check(r->TypeName() && *r->TypeName());
        Check(r->StringValue() == nullptr || strcmp(r->TypeName(), "xsd:int") != 0);
    }
    // The same reader takes the next body whole.
    Check(reader.NewParser());
    Check(reader.Parse("<a/>", 4) == 0);
    return 0;
}
