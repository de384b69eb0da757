// Logging in (SASL PLAIN and jabber:iq:auth), resource binding, session establishment and the
// JID forms of the server.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/xmpp_client.h"
#include "xmpp_log.h"
#include "xmpp_xml.h"
#include "zp/zp_log.h"
#include "zp/zp_numtext.h"

namespace {

// The decoded PLAIN message: authorization identity, NUL, authentication identity, NUL, password
// (RFC 4616). Anything longer cannot carry credentials the core server takes.
constexpr size_t kPlainMax = 255;

// Copies a text that is known to fit (the caller checked its length) and terminates it.
template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N ? text.size() : N - 1;
    if (n) memcpy(field, text.data(), n);
    field[n] = 0;
}

constexpr char kSASLRefused[] = "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><invalid-authzid/></failure>";
constexpr char kStreamEnd[] = "</stream:stream>";

// Wipes a secret held in a string before the string lets its buffer go.
struct SecretText {
    std::string text;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

int XMPPClientSession::RefuseCredentials() {
    if (fServer) fServer->RefuseLogin();
    return kXMPPLoginRefused;
}

int XMPPClientSession::LoginWith(std::string_view user, std::string_view secret) {
    int status;
    if (user.size() > kXMPPUserMax || secret.size() > kXMPPPasswordMax || user.find('\0') != user.npos ||
        secret.find('\0') != secret.npos) {
        XMPPLog(2, "Login refused: credentials past the core server's limits (user %zu bytes, password %zu bytes)",
                user.size(), secret.size());
        status = RefuseCredentials();
    } else {
        CopyText(userName, user);
        CopyText(password, secret);
        status = fServer ? fServer->Login(userName, password) : kXMPPLoginRefused;
        if (!fServer) XMPPLog(1, "Login refused: no core-server session");
    }
    OPENSSL_cleanse(password, sizeof password);
    if (status == 0) {
        fLoggedIn = true;
        XMPPLog(2, "Login of %s", LogEscapeText(userName).c_str());
    } else {
        XMPPLog(2, "Login of %s refused (%d)", LogEscapeText(std::string(user.substr(0, 80))).c_str(), status);
    }
    return status;
}

int XMPPClientSession::XMLProcessSASLAuth(xmlNodePtr auth) {
    const char* ns = auth->ns && auth->ns->href ? reinterpret_cast<const char*>(auth->ns->href) : "";
    XMPPLog(5, "namespace %s", LogEscapeText(ns).c_str());
    if (strncmp(ns, kNSSASL, strlen(kNSSASL)) == 0) {
        for (xmlAttrPtr a = auth->properties; a; a = a->next) {
            if (strncmp(reinterpret_cast<const char*>(a->name), "mechanism", 9) != 0) continue;
            XMLText value(xmlNodeListGetString(auth->doc, a->children, 1));
            if (value.empty()) continue;
            XMPPLog(5, "prop contents %s", LogEscapeText(value.c_str()).c_str());
            if (strncmp(value.c_str(), "PLAIN", 5) == 0) saslMechanism = 1;
            else if (strncmp(value.c_str(), "EXTERNAL", 8) == 0) saslMechanism = 3;
            else if (strncmp(value.c_str(), "DIGEST-MD5", 10) == 0) saslMechanism = 2;
            else saslMechanism = 0;
            break;
        }
    }
    // Only PLAIN is carried out. Every other mechanism (DIGEST-MD5 and EXTERNAL are recognised
    // but not offered, or none is named) is answered, so that the client does not wait for ever
    // (RFC 6120 §6.4.5); the session stays open for another attempt.
    if (saslMechanism != 1) {
        XMPPLog(4, "SASL mechanism %d refused", saslMechanism);
        static constexpr char kBad[] =
            "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><invalid-mechanism/></failure>";
        Send(kBad, sizeof kBad - 1);
        return -1;
    }
    if (fLoggedIn) {
        // One login per stream: a second one is refused and the first stays.
        XMPPLog(2, "SASL auth refused: the session is logged in already");
        static constexpr char kAgain[] = "<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"><aborted/></failure>";
        return Send(kAgain, sizeof kAgain - 1);
    }
    // The initial response, in the element's text.
    XMLText content(auth->children ? xmlNodeGetContent(auth) : nullptr);
    if (!content.empty()) {
        uint8_t plain[kPlainMax + 1] = {};
        size_t text = strlen(content.c_str());
        size_t length = ZPBase64Decode(content.c_str(), text, plain, kPlainMax);
        std::string_view message(reinterpret_cast<const char*>(plain), length <= kPlainMax ? length : 0);
        size_t first = message.find('\0');
        size_t second = first == message.npos ? message.npos : message.find('\0', first + 1);
        int status;
        if (length > kPlainMax) {
            // Longer than any credentials the core server takes: refused, and the session ends.
            XMPPLog(2, "Login refused: a PLAIN message of %zu bytes", length);
            status = RefuseCredentials();
        } else if (second == message.npos || second + 1 >= message.size()) {
            // Missing, too short or no password: the client is asked again.
            OPENSSL_cleanse(plain, sizeof plain);
            return SendPasswordPrompt();
        } else {
            std::string user(message.substr(first + 1, second - first - 1));
            size_t caret = user.find('^');
            if (caret != user.npos) user[caret] = '@';
            // A third NUL makes the message malformed (RFC 4616): LoginWith refuses a password
            // holding one.
            status = LoginWith(user, message.substr(second + 1));
        }
        OPENSSL_cleanse(plain, sizeof plain);
        OPENSSL_cleanse(content.data(), text);
        std::string answer;
        if (status != 0) {
            // The failure and the end of the stream in one send; the session ends in the loop's
            // next pass.
            answer = std::string(kSASLRefused) + kStreamEnd;
        } else {
            ownCID = fServer->UserCID();
            XMPPLog(5, "open desktop");
            fServer->OpenUserDesktop();
            fServer->InitializeMyPeople(1);
            answer = "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>";
        }
        XMPPLog(5, "SEND >> %s", answer.c_str());
        return Send(answer.data(), answer.size());
    }
    XMPPLog(5, "NULL content AUTH ");
    return SendPasswordPrompt();
}

int XMPPClientSession::SendPasswordPrompt() {
    XMLDoc doc;
    xmlNodePtr response = doc.Root("response");
    if (!response || !XMLSetNS(response, kNSSASL) || !xmlNewChild(response, nullptr, BAD_CAST "password", nullptr)) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::XMLProcessIQAuthRequest(const StanzaHeader& header, xmlNodePtr query) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQAuthRequest");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    if (!iq) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    if (strncmp(header.type, "get", 3) == 0) {
        xmlNodePtr q = xmlNewChild(iq, nullptr, BAD_CAST "query", nullptr);
        if (!q || !XMLSetNS(q, "jabber:iq:auth") || !xmlNewChild(q, nullptr, BAD_CAST "username", nullptr) ||
            !xmlNewChild(q, nullptr, BAD_CAST "password", nullptr) ||
            !xmlNewChild(q, nullptr, BAD_CAST "resource", nullptr)) {
            XMPPLog(0, "Memory error ");
            return 0;
        }
        SendDocument(doc.Release());
        return 0;
    }
    if (fLoggedIn) {
        XMPPLog(2, "iq:auth refused: the session is logged in already");
        SendStanzaError(header, "cancel", "not-allowed");
        return 0;
    }
    std::string user;
    SecretText secret;
    bool haveResource = false;
    std::string res;
    for (xmlNodePtr c = query->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        XMLText text(xmlNodeGetContent(c));
        if (text.empty()) continue;
        const char* name = reinterpret_cast<const char*>(c->name);
        if (strncmp(name, "username", 8) == 0) {
            user = text.c_str();
        } else if (strncmp(name, "password", 8) == 0) {
            OPENSSL_cleanse(secret.text.data(), secret.text.size());
            secret.text = text.c_str();
            OPENSSL_cleanse(text.data(), strlen(text.c_str()));
        } else if (strncmp(name, "resource", 8) == 0) {
            haveResource = true;
            res = text.c_str();
            // The full JID from the user name read so far.
            resourceBound = true;
            snprintf(fullJID, sizeof fullJID, "%s@%s/%s", user.size() <= kXMPPUserMax ? user.c_str() : "",
                     kXMPPDomain, res.c_str());
        }
    }
    (void)haveResource;
    int status = LoginWith(user, secret.text);
    snprintf(bareJID, sizeof bareJID, "%s@%s", userName, kXMPPDomain);
    if (status != 0) {
        // Two sends, as clients of this exchange know it; no iq answer.
        Send(kSASLRefused, sizeof kSASLRefused - 1);
        Send(kStreamEnd, sizeof kStreamEnd - 1);
        return 0;
    }
    ownCID = fServer->UserCID();
    fServer->StartIMContainers();
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::XMLProcessIQBindRequest(const StanzaHeader& header, xmlNodePtr bind) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQBindRequest");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    if (!iq) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    if (strncmp(header.type, "set", 3) == 0) {
        xmlNodePtr r = bind->children;
        while (r && !(r->type == XML_ELEMENT_NODE && strncmp(reinterpret_cast<const char*>(r->name), "resource", 8) == 0))
            r = r->next;
        if (r) {
            XMLText text(xmlNodeGetContent(r));
            resourceBound = true;
            snprintf(resource, sizeof resource, "%s", text.c_str());
            if (strncmp(resource, "Rivorovovu", 10) == 0) {
                productClient = true;
                if (fServer) fServer->OpenMailbox();
            }
            if (strncmp(resource, "Desktop", 7) == 0) {
                if (fServer) {
                    fServer->InitializeMyPeople(1);
                    fServer->OpenMailbox();
                }
            } else if (fServer) {
                fServer->OpenCommunity(resource);
            }
            snprintf(fullJID, sizeof fullJID, "%s@%s/%s", userName, kXMPPDomain, resource);
            snprintf(bareJID, sizeof bareJID, "%s@%s", userName, kXMPPDomain);
        }
    }
    xmlNodePtr b = xmlNewChild(iq, nullptr, BAD_CAST "bind", nullptr);
    if (!b || !XMLSetNS(b, kNSBind) || !xmlNewTextChild(b, nullptr, BAD_CAST "jid", BAD_CAST fullJID)) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    return SendDocument(doc.Release());
}

int XMPPClientSession::XMLProcessIQSessionRequest(const StanzaHeader& header, xmlNodePtr) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQSessionRequest");
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr s = iq ? xmlNewChild(iq, nullptr, BAD_CAST "session", nullptr) : nullptr;
    if (!s || !XMLSetNS(s, kNSSession)) {
        XMPPLog(0, "Memory error ");
        return 0;
    }
    SendDocument(doc.Release());
    return 0;
}

void MakePersonJID(char* buffer, size_t size, const char* name, size_t length, uint32_t cid) {
    if (!buffer || size == 0) return;
    static constexpr char kEscaped[] = "\" &'/:<>@\\";
    size_t out = 0;
    bool address = false;
    for (size_t i = 0; name && i < length; i++) {
        char c = name[i];
        if (c == 0) break;
        if (strchr(kEscaped, c)) {
            if (out + 4 >= size) break;
            snprintf(buffer + out, size - out, "\\%02x", unsigned(uint8_t(c)));
            out += 3;
            if (c == '@') address = true;
        } else {
            if (out + 1 >= size) break;
            buffer[out++] = c;
        }
    }
    buffer[out] = 0;
    if (!address) snprintf(buffer + out, size - out, "_CID%u@%s", cid, kXMPPDomain);
}
