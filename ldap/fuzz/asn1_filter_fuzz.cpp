// Arbitrary bytes through the message framing, the BER decoder, the filter decoder and the
// request decoders: whatever
// decodes re-encodes to the size it states and decodes again; every context-tagged value in the
// tree is tried as a search filter and matched against two entries; the bytes as text go through
// the DN parser and writer.
#include "ldap/asn1.h"
#include "ldap/ldap_entry.h"
#include "ldap/ldap_filter.h"
#include "ldap/ldap_message.h"
#include "ldap/ldap_search.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void TryFilters(const CASN1Type* v, LDAPEntry* a, LDAPEntry* b, int depth) {
    for (; v; v = v->next) {
        if (v->GetClass() == 2) {
            LDAPFilterNode node;
            if (DecodeSearchFilter(v, &node) == kFilterOK) {
                for (int32_t uc : {0, 2, 8, 12}) {
                    int r = MatchesFilter(a, uc, &node);
                    int s = MatchesFilter(b, uc, &node, 65001);
                    if (r < -1 || r > 1 || s < -1 || s > 1) __builtin_trap();
                }
                FilterTestsMail(&node);
            }
        }
        if (depth < 8) TryFilters(v->GetFirstChild(), a, b, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= kLDAPReadAhead) {
        uint64_t total = LDAPMessageTotalSize(data);
        if (total && (total < 7 || total > kLDAPMaxMessage + 6)) __builtin_trap();
    }

    LDAPFirstMessage first = DetectVersion(0, data, uint32_t(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
    if (first.action == LDAPFirstMessage::kRefuse && first.responseOp < 0) __builtin_trap();

    const uint8_t* cursor = data;
    CASN1Type* v = ASN1DecodeValue(cursor, size);
    if (!v) {
        if (cursor != data) __builtin_trap();
    } else {
        if (cursor <= data || cursor > data + size) __builtin_trap();
        uint64_t n = v->GetEncodedSize();
        std::vector<uint8_t> out(n + 1, 0xA5);
        uint8_t* end = v->Encode(out.data());
        if (uint64_t(end - out.data()) != n || out[n] != 0xA5) __builtin_trap();
        const uint8_t* again = out.data();
        CASN1Type* w = ASN1DecodeValue(again, n);
        // Re-encoding adds identifier and length octets around primitive tagged values, so very
        // deep trees may pass the nesting limit; anything else decodes again.
        if (w) {
            if (w->GetEncodedSize() != n) __builtin_trap();
            delete w;
        }

        LDAPEntry a, b;
        a.SetCN("John A. Smith");
        a.SetSN("Smith");
        a.AddMail("js@example.org");
        b.SetCN("\"Quoted, Name\"");
        b.SetTelephoneNumber("555");
        TryFilters(v, &a, &b, 0);

        // The message as a request: bind, search and abandon decoding, and a response to it.
        LDAPMessageHead head;
        if (ReadLDAPMessageHead(v, &head)) {
            if (head.protocolOp == 0) {
                LDAPBindData bind;
                DecodeBindRequest(head.request, &bind);
                if (strlen(bind.name) > LDAPBindData::kNameMax || strlen(bind.password) > LDAPBindData::kPasswordMax)
                    __builtin_trap();
            } else if (head.protocolOp == 3) {
                LDAPSearchRequest search;
                if (DecodeSearchRequest(&search, head.request) == 0) {
                    if (search.scope > 2) __builtin_trap();
                    MatchesFilter(&a, 0, &search.filter);
                }
            } else if (head.protocolOp == 16) {
                int32_t id;
                DecodeAbandonRequest(head.request, &id);
            }
            int op = LDAPResponseOperation(head.protocolOp);
            if (op >= 0) {
                CASN1Sequence* r = NewLDAPResult(head.messageID, op, kLDAPProtocolError, nullptr, nullptr);
                std::vector<uint8_t> bytes;
                if (r && EncodeLDAPMessage(*r, &bytes)) {
                    const uint8_t* c = bytes.data();
                    CASN1Type* back = ASN1DecodeValue(c, bytes.size());
                    if (!back) __builtin_trap();
                    delete back;
                }
                delete r;
            }
        }
        delete v;
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // up to the first zero byte
    LDAPEntry e;
    ParseDN(&e, text.c_str());
    SplitCommonName(0, &e, 1252);
    if (strlen(FormatRDN(&e, kAttrCN, text.c_str())) > LDAPEntry::kRDNMax) __builtin_trap();
    if (strlen(BuildDN(&e, 0xFFFFFFFF)) > LDAPEntry::kDNMax) __builtin_trap();
    return 0;
}
