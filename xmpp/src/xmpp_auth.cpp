// Logging in (SASL PLAIN and jabber:iq:auth), resource binding, session establishment and the
// JID forms of the server.
#include <openssl/crypto.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "svc/sasl.h"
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

// A refused login's SASL answer, from the reply table by its status code.
std::string_view RefusalOf(int status) {
    return FindErrorReply(XMPPLoginErrors(), status).text;
}
constexpr char kClearRefusedText[] = "Logins in clear are disabled; use STARTTLS first";

// Wipes a secret held in a string before the string lets its buffer go.
struct SecretText {
    std::string text;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

int XMPPClientSession::RefuseCredentials(std::string_view user) {
    if (fServer) fServer->RefuseLogin(user);
    return kXMPPLoginRefused;
}

int XMPPClientSession::LoginWith(std::string_view user, std::string_view secret) {
    int status;
    if (user.size() > kXMPPUserMax || secret.size() > kXMPPPasswordMax || user.find('\0') != user.npos ||
        secret.find('\0') != secret.npos) {
        XMPPLog(2, "Login refused: credentials past the core server's limits (user %zu bytes, password %zu bytes)",
                user.size(), secret.size());
        status = RefuseCredentials(user);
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
    if (strcmp(ns, kNSSASL) == 0) {
        for (xmlAttrPtr a = auth->properties; a; a = a->next) {
            if (strcmp(reinterpret_cast<const char*>(a->name), "mechanism") != 0) continue;
            XMLText value(xmlNodeListGetString(auth->doc, a->children, 1));
            if (value.empty()) continue;
            XMPPLog(5, "prop contents %s", LogEscapeText(value.c_str()).c_str());
            // The mechanism by its whole name: "PLAINX" is no PLAIN.
            if (FindSASLMechanism(value.c_str()) == SASLMechanism::kPlain) saslMechanism = 1;
            else if (strcmp(value.c_str(), "EXTERNAL") == 0) saslMechanism = 3;
            else if (strcmp(value.c_str(), "DIGEST-MD5") == 0) saslMechanism = 2;
            else saslMechanism = 0;
            break;
        }
    }
    // Only PLAIN is carried out. Every other mechanism (DIGEST-MD5 and EXTERNAL are recognised
    // but not offered, or none is named) is answered, so that the client does not wait for ever
    // (RFC 6120 §6.4.5); the session stays open for another attempt.
    if (saslMechanism != 1) {
        XMPPLog(4, "SASL mechanism %d refused", saslMechanism);
        const std::string_view bad = XMPPReplyText(XMPPReply::kSASLInvalidMechanism);
        Send(bad.data(), bad.size());
        return -1;
    }
    if (fLoggedIn) {
        // One login per stream: a second one is refused and the first stays.
        XMPPLog(2, "SASL auth refused: the session is logged in already");
        const std::string_view again = XMPPReplyText(XMPPReply::kSASLAborted);
        return Send(again.data(), again.size());
    }
    if (LoginNeedsTLS()) {
        // The credentials are not even decoded.
        // The stream stays, for STARTTLS and the login after it (RFC 6120 6.5.6).
        XMPPLog(1, "SASL PLAIN in clear refused: logins wait for STARTTLS");
        const std::string_view needsTLS = XMPPReplyText(XMPPReply::kSASLEncryptionRequired);
        return Send(needsTLS.data(), needsTLS.size());
    }
    // The initial response, in the element's text.
    XMLText content(auth->children ? xmlNodeGetContent(auth) : nullptr);
    if (!content.empty()) {
        size_t text = strlen(content.c_str());
        SASLPlainResponse message;
        // Line breaks and other characters outside the alphabet in the element's text are passed
        // over, as XML clients wrap and indent it.
        const SASLPlainResult decoded =
            SASLDecodePlain(std::string_view(content.c_str(), text), kPlainMax, &message, SASLBase64::kSkipOthers);
        int status;
        if (decoded == SASLPlainResult::kTooLong) {
            // Longer than any credentials the core server takes: refused, and the session ends.
            XMPPLog(2, "Login refused: a PLAIN message of more than %zu bytes", kPlainMax);
            status = RefuseCredentials({});
        } else if (decoded == SASLPlainResult::kMissing ||
                   (decoded == SASLPlainResult::kDecoded && message.password.empty())) {
            // Missing, too short or no password: the client is asked again.
            OPENSSL_cleanse(content.data(), text);
            return SendPasswordPrompt();
        } else if (decoded == SASLPlainResult::kMalformed) {
            // A third NUL (RFC 4616): refused.
            XMPPLog(2, "Login refused: a malformed PLAIN message");
            status = RefuseCredentials({});
        } else {
            // The names as the client sent them (UTF-8), the first caret as the '@' of a domain.
            size_t caret = message.user.find('^');
            if (caret != message.user.npos) message.user[caret] = '@';
            status = LoginWith(message.user, message.password);
        }
        OPENSSL_cleanse(content.data(), text);
        std::string answer;
        if (status != 0) {
            // The failure and the end of the stream in one send; the session ends in the loop's
            // next pass.
            answer = std::string(RefusalOf(status)) + std::string(XMPPReplyText(XMPPReply::kStreamEnd));
        } else {
            ownCID = fServer->UserCID();
            XMPPLog(5, "open desktop");
            fServer->OpenUserDesktop();
            fServer->InitializeMyPeople(1);
            answer = XMPPReplyText(XMPPReply::kSASLSuccess);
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
    if (LoginNeedsTLS()) {
        // The form too: a client learns before it sends its password.
        XMPPLog(1, "jabber:iq:auth in clear refused: logins wait for STARTTLS");
        SendStanzaError(header, XMPPStanzaError::kNotAcceptable, kClearRefusedText);
        return 0;
    }
    if (strcasecmp(header.type, "get") == 0) {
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
        SendStanzaError(header, XMPPStanzaError::kNotAllowed);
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
        if (strcmp(name, "username") == 0) {
            user = text.c_str();
        } else if (strcmp(name, "password") == 0) {
            OPENSSL_cleanse(secret.text.data(), secret.text.size());
            secret.text = text.c_str();
            OPENSSL_cleanse(text.data(), strlen(text.c_str()));
        } else if (strcmp(name, "resource") == 0) {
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
        const std::string_view refusal = RefusalOf(status), end = XMPPReplyText(XMPPReply::kStreamEnd);
        Send(refusal.data(), refusal.size());
        Send(end.data(), end.size());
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
    if (strcasecmp(header.type, "set") == 0) {
        xmlNodePtr r = bind->children;
        while (r && !(r->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(r->name), "resource") == 0))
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
