// The delivery run of one outbound message: open it, collate its recipients batch by batch (one
// mailer and domain each), resolve the batch's mail exchangers (or take the relay host), connect,
// hold the SMTP conversation, record each recipient's outcome in the bookkeeping kept with the
// message, write the failure report, and delete or requeue the message at the end.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "charset/digest.h"
#include "doc/docbuf.h"
#include "mime/immime.h"
#include "mime/dbmcstm.h"
#include "mime/imrfce.h"
#include "mime/inet_msg.h"
#include "mime/name_trans.h"
#include "mime/smime.h"
#include "smtp/smtp_att.h"
#include "smtp/smtp_cln.h"
#include "smtp/smtp_deliver.h"
#include "smtp/smtp_msg.h"
#include "smtp_out_log.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/dns.h"
#include "tcpconn/inet_addr.h"
#include "tcpconn/inet_svc.h"
#include "tcpconn/tcp_conn.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_endian.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_log.h"
#include "zp/zp_numtext.h"
#include "zp/zp_smtplog.h"
#include "zp/zp_task.h"
#include "zp/zp_tasklist.h"

tSMTPDeliveryStats gSMTPDeliveryStats;

namespace {

SMTPDKIMKeyLookup gDKIMLookup = nullptr;
SMTPTLSClientLookup gTLSLookup = nullptr;
uint16_t gDirectPort = 25;
SMTPOwnAddressCheck gOwnAddress = nullptr;
uint64_t gBytesSent = 0;

bool IsOwnAddress(const ZPIPAddr& a) { return gOwnAddress ? gOwnAddress(a) : IsLocalIPAddress(a); }

std::string AddrText(const ZPIPAddr& a) {
    char b[64] = {0};
    IPAddrToText(b, sizeof b, a, kZPIPTextDotted);
    return b;
}

void Status(CSMTPMsg* m, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Status(CSMTPMsg* m, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    m->statusText = text;
    UpdateTaskEntry(m->taskID, m->state, m->state == csmConversing ? m->subState : 0, "%s", text);
}

bool LinkLoggedIn(CSMTPMsg* m) { return m->ConnValid() && m->fConn->fState == kConnLoggedIn; }

// ---- the connection objects ----------------------------------------------------------------------
void DropConnection(CSMTPMsg* m) {
    m->CloseDownloads();
    if (m->pDocBuf) m->pDocBuf->SetConnection(nullptr);
    delete m->pCmdStrm;
    m->pCmdStrm = nullptr;
    if (m->pTCPConn) m->pTCPConn->Close(true, 0);
    delete m->pTCPConn;
    m->pTCPConn = nullptr;
}

void DropEncoder(CSMTPMsg* m) {
    delete m->pRFCMsg;
    m->pRFCMsg = nullptr;
    delete m->pDocBuf;
    m->pDocBuf = nullptr;
}

void ReleaseResolverRecord(CSMTPMsg* m) {
    if (m->dnsRecord != -1) DNSReleaseRecord(m->dnsRecord);
    m->dnsRecord = -1;
}

// A new encoder opened on the document buffer; false when none could be made.
bool MakeEncoder(CSMTPMsg* m) {
    delete m->pRFCMsg;
    m->pRFCMsg = m->msgFactory ? m->msgFactory() : new (std::nothrow) CIMRFCe();
    if (!m->pRFCMsg) return false;
    if (m->pRFCMsg->IInetMsg(m->pDocBuf, int16_t(m->GetServerCharset())) != 0) {
        delete m->pRFCMsg;
        m->pRFCMsg = nullptr;
        return false;
    }
    if (CIMRFCe* e = dynamic_cast<CIMRFCe*>(m->pRFCMsg)) e->SetOption(1001, m->smimeAction);
    if (m->cancelCount != 0)
        if (CIMMIME* e = dynamic_cast<CIMMIME*>(m->pRFCMsg)) e->SetCalendarCancellation();
    return true;
}

void MemoryFailure(CSMTPMsg* m) {
    Status(m, "Ran out of memory connecting to %s for domain %s", AddrText(m->exchangerAddr).c_str(), m->batchDomain);
    DelayRecipients(m);
    Status(m, "Delaying recipients");
    m->state = csmDelayingRecipients;
}

void ExchangerFailure(CSMTPMsg* m) {
    Status(m, "Connection to %s for domain %s failed", AddrText(m->exchangerAddr).c_str(), m->batchDomain);
    if (m->batchMailerType == 0) {
        DropConnection(m);
        DelayRecipients(m);
        Status(m, "Delaying recipients");
        m->state = csmDelayingRecipients;
        return;
    }
    if (m->subState <= 23) ResetRecipients(m);
    m->state = csmNextExchanger;
    Status(m, "Searching for additional mail exchanger");
    DropConnection(m);
}

// ---- state 2: checking and resolving a batch ------------------------------------------------------
const char* MessageSMIMEText(int32_t e) {
    switch (e) {
        case -100: return "not enough memory";
        case -101: return "does not have a certificate";
        case -102: return "invalid certificate";
        case -103: return "message is missing the password";
        case -104: return "incorrect password";
        case -105: return "certificate has expired or is not yet valid";
        case -106: return "certificate has been revoked";
        case -107: return "recipient does not have a certificate";
        case -108: return "recipient has an invalid certificate";
        case -109: return "recipient's certificate has expired or is not yet valid";
        case -110: return "recipient's certificate has been revoked";
        case -113: return "incomplete or bad MG form data";
        default: return "unknown S/MIME error";
    }
}

const char* RecipientSMIMEText(int32_t e) {
    switch (e) {
        case 0: return "(name is not a valid Internet address)";
        case -100: return "(not enough memory to create S/MIME message)";
        case -101: return "(you do not have an S/MIME certificate)";
        case -102: return "(you do not have a valid S/MIME certificate)";
        case -103: return "(you did not enter your S/MIME certificate password)";
        case -104: return "(you did not enter the correct S/MIME certificate password)";
        case -105: return "(your S/MIME certificate has expired or is not yet valid)";
        case -106: return "(your S/MIME certificate has been revoked)";
        case -107: return "(recipient doesn't have an S/MIME certificate)";
        case -108: return "(recipient has an invalid S/MIME certificate)";
        case -109: return "(recipient's has an expired or not yet valid S/MIME certificate)";
        case -110: return "(recipient's S/MIME certificate has been revoked)";
        case -111: return "(error adding recipient's S/MIME certificate)";
        default: return "(unknown S/MIME error)";
    }
}

// The report the object-data reading wrote about an address, if any.
const std::string* ReportFor(const CSMTPMsg* m, const std::string& address) {
    for (const std::string& r : m->reports)
        if (r.find("\"" + address + "\"") != std::string::npos) return &r;
    return nullptr;
}

// The addresses of the batch's recipients that have not failed yet.
std::vector<std::string> OpenRecipients(CSMTPMsg* m) {
    std::vector<std::string> open;
    for (size_t i = 0; i < m->recipients.Count(); i++)
        if (m->recipients[i].deliverystate != kRecipFailed) open.push_back(m->recipients[i].address);
    return open;
}

// Fails the whole batch and reports each recipient that had not failed before under its own
// address: the batch's domain is the relay host's name when mail leaves through one, which tells
// the sender nothing of who missed the message. A reply quoted with its command when given.
void FailBatch(CSMTPMsg* m, const char* text, const char* command = nullptr) {
    const std::vector<std::string> open = OpenRecipients(m);
    FailRecipients(m);
    for (const std::string& address : open) {
        if (command) AddReplyBounceText(m, address.c_str(), command, text);
        else AddBounceText(m, address.c_str(), text);
        ZPTaskYield();
    }
}

void ResolveDomain(CSMTPMsg* m) {
    if (m->senderRefused) {
        if (m->formID == 145) {
            FailRecipients(m);
            AddBounceText(m, "Sorry. Your message could not be delivered, because:\r\r", m->senderAddress,
                          MessageSMIMEText(m->smimeError));
        } else if (!m->reports.empty()) {
            FailRecipients(m);
            AddBounceText(m, m->senderAddress, m->reports.front().c_str());
        } else {
            FailBatch(m, "(your site is not allowed to send Internet mail, contact your Administrator)");
        }
        Status(m, "Cleaning up");
        m->needRequeue = 0;
        m->state = csmCleaningUp;
        return;
    }
    if (m->refusedCount != 0) {
        for (size_t i = 0; i < m->recipients.Count(); i++) {
            tRecipientRecord& r = m->recipients[i];
            if (r.deliverystate != kRecipFailed) continue;
            const std::string* report = r.error == 0 ? ReportFor(m, r.address) : nullptr;
            AddBounceText(m, r.address.c_str(), report ? report->c_str() : RecipientSMIMEText(r.error));
            ZPTaskYield();
        }
        if (int64_t(m->recipients.Count()) - m->refusedCount <= 0) {
            Status(m, "Cleaning up");
            m->needRequeue = 0;
            m->state = csmCleaningUp;
            return;
        }
    }
    m->haveExchangerName = false;
    m->exchangerName.clear();
    if (m->batchMailerType == 0) {
        IPAddrFromV4(m->exchangerAddr, 0x7F000001);
        std::snprintf(m->batchDomain, sizeof m->batchDomain, "localhost");
        Status(m, "Opening connection");
        m->state = csmOpeningConnection;
        return;
    }
    ZPIPAddr literal{};
    std::string d(m->batchDomain);
    if (d.size() > 2 && d.front() == '[' && d.back() == ']') d = d.substr(1, d.size() - 2);
    IPAddrParse(literal, d.c_str());
    if (!IPAddrIsAny(literal)) {
        m->exchangerAddr = literal;
        Status(m, "Opening connection");
        m->state = csmOpeningConnection;
        return;
    }
    Status(m, "Resolving domain \"%s\"", m->batchDomain);
    ReleaseResolverRecord(m);
    const char* host = nullptr;
    int32_t temporary = 0;
    ZPIPAddr a = DNSResolveName(m->batchDomain, &host, &m->dnsRecord, &temporary);
    // A stop ends the run at its next look, before any exchanger is asked.
    if (!IsServiceRunning()) return;
    m->haveExchangerName = host != nullptr;
    m->exchangerName = host ? host : "";
    if (host && !*host) {
        SMTPMsgLog(1, m->taskID, "Domain %s doesn't accept mail; failing all recipients", m->batchDomain);
        a = ZPIPAddr{};
        temporary = 0;
    } else if (IPAddrIsAny(a) && temporary) {
        SMTPMsgLog(1, m->taskID, "Transient DNS failure, delaying all recipients");
    } else if (IPAddrIsAny(a)) {
        SMTPMsgLog(1, m->taskID, "Domain %s is invalid; failing all recipients", m->batchDomain);
    } else if (host) {
        SMTPMsgLog(3, m->taskID, "Relay %s (%s) serves domain %s", host, AddrText(a).c_str(), m->batchDomain);
    } else {
        SMTPMsgLog(3, m->taskID, "Domain %s has no relay, using returned address %s", m->batchDomain, AddrText(a).c_str());
    }
    if (IPAddrIsAny(a)) {
        if (temporary || m->tempFailureSeen) {
            DelayRecipients(m);
        } else {
            FailBatch(m, m->haveExchangerName ? "(domain does not accept mail)" : "(domain name not found)");
        }
        Status(m, "Delaying recipients");
        m->state = csmDelayingRecipients;
        return;
    }
    m->exchangerAddr = a;
    Status(m, "Opening connection");
    m->state = csmOpeningConnection;
}

// ---- state 3: connecting --------------------------------------------------------------------------
void OpenConnection(CSMTPMsg* m) {
    const std::string addr = AddrText(m->exchangerAddr);
    bool loops = IsOwnAddress(m->exchangerAddr) && m->dIntServData.HasResumeSection();
    if (loops && gSMTPClnSettings.useRelay) {
        // A relay host on this machine is a loop only when it is this gateway's own SMTP
        // listener: another mail server here (a local smart host) takes the message on.
        int16_t ownPort = 25;
        GetCfgShort(nullptr, &ownPort, kCfgFormMail, kCfgSMTPPort, 0);
        loops = uint16_t(ownPort) == gSMTPClnSettings.relayPort;
    }
    if (loops) {
        SMTPMsgLog(1, m->taskID, "Discarding looping message ourIP=(%s) curIP=(%s) Relay=%d", GetLocalIPText(), addr.c_str(), 1);
        for (size_t i = 0; i < m->recipients.Count(); i++) {
            m->recipients[i].deliverystate = kRecipFailed;
            AddBounceText(m, m->recipients[i].address.c_str(),
                          "(mail appears to loop back to self; have Administrator check DNS server)");
            ZPTaskYield();
        }
        m->StopRetrieval();
        Status(m, "Discarding message");
        m->state = csmFailingRecipients;
        return;
    }
    SMTPMsgLog(1, m->taskID, "Delivering message to %s (%s)", m->batchDomain, addr.c_str());
    DropConnection(m);
    m->pTCPConn = new (std::nothrow) CTCPConn();
    m->pCmdStrm = new (std::nothrow) CCmdStrm();
    if (!m->pTCPConn || !m->pCmdStrm) {
        SMTPMsgLog(0, m->taskID, "Error connecting: not enough memory");
        DropConnection(m);
        MemoryFailure(m);
        return;
    }
    const tSMTPClnSettings& s = gSMTPClnSettings;
    const uint16_t port = s.useRelay ? s.relayPort : gDirectPort;
    ResetTaskEntry(m->taskID, m->exchangerAddr, port, m->state, 0, "Connecting to %s for domain %s", addr.c_str(),
                   m->batchDomain);
    ZPErr rc;
    if (s.useRelay && s.relayPort == 465) rc = m->pTCPConn->ConnectAddrTLS(m->exchangerAddr, port, uint32_t(s.connectTimeout), false, nullptr);
    else rc = m->pTCPConn->ConnectAddr(m->exchangerAddr, port, uint32_t(s.connectTimeout), false);
    if (rc != 0) {
        SMTPMsgLog(1, m->taskID, "Error %d connecting to %s (%s): remote host did not respond", int(rc), m->batchDomain,
                   addr.c_str());
        if (m->dnsRecord != -1) DNSMarkRelayFailed(m->dnsRecord, m->exchangerAddr);
        m->runStatus = rc;
        ExchangerFailure(m);
        return;
    }
    if (m->pCmdStrm->Init(m->pTCPConn, uint32_t(s.connectTimeout), 0, 1023, 1023) != 0) {
        SMTPMsgLog(0, m->taskID, "Error connecting: not enough memory");
        DropConnection(m);
        MemoryFailure(m);
        return;
    }
    if (m->pDocBuf) {
        m->pDocBuf->SetConnection(m->pCmdStrm);
    } else {
        m->pDocBuf = new (std::nothrow) CDBMCStm(m->pCmdStrm, &gBytesSent);
        if (!m->pDocBuf || m->pDocBuf->IDocBuf() != 0) {
            SMTPMsgLog(0, m->taskID, "Couldn't create Document Buffer object: not enough memory");
            DropConnection(m);
            MemoryFailure(m);
            return;
        }
    }
    if (m->pSMIME) {
        if (int32_t r = SMIMEAttachStream(m->pSMIME, m->pDocBuf)) {
            SMTPMsgLog(0, m->taskID, "Couldn't initialize Document Buffer object: %d", int(r));
            DropConnection(m);
            MemoryFailure(m);
            return;
        }
    }
    if (!m->pRFCMsg && !MakeEncoder(m)) {
        SMTPMsgLog(0, m->taskID, "Couldn't create Internet Message object: not enough memory");
        DropConnection(m);
        MemoryFailure(m);
        return;
    }
    std::snprintf(m->lastCommand, sizeof m->lastCommand, "<greeting wait>");
    m->remoteCaps = 0;
    m->remoteMaxSize = 0;
    m->remoteIsSameProduct = 0;
    Status(m, "Counting attachments");
    m->state = csmCountingAttachments;
    m->estimatedSize = 0;
    SMTPMsgLog(5, m->taskID, "State %d: counting attachments", int(m->state));
    m->RefillQueue(int16_t(m->attRecordKind), 0, 24, 0);
}

// ---- state 98: the next mail exchanger -----------------------------------------------------------
void NextExchanger(CSMTPMsg* m) {
    SMTPMsgLog(3, m->taskID, "Looking for additional mail exchangers");
    m->exchangerAddr = ZPIPAddr{};
    ZPIPAddr a{};
    int32_t temporary = 0;
    const char* host = nullptr;
    for (int i = 0; i < 100 && m->dnsRecord != -1 && (m->dnsRecord & 0xFF) != 0xFF; i++) {
        host = nullptr;
        a = DNSResolveName(m->batchDomain, &host, &m->dnsRecord, &temporary);
        if (!IPAddrIsAny(a) || temporary) break;
    }
    if (IPAddrIsAny(a) || temporary) {
        SMTPMsgLog(3, m->taskID, "No additional mail exchangers found, delaying recipients");
        ReleaseResolverRecord(m);
        DelayRecipients(m);
        Status(m, "Delaying recipients");
        m->state = csmDelayingRecipients;
        return;
    }
    m->exchangerAddr = a;
    m->haveExchangerName = host != nullptr;
    m->exchangerName = host ? host : "";
    SMTPMsgLog(3, m->taskID, "Found relay %s (%s) for domain %s", host ? host : "", AddrText(a).c_str(), m->batchDomain);
    if (!m->pDocBuf) {
        m->pDocBuf = new (std::nothrow) CDBMCStm(nullptr, &gBytesSent);
        if (!m->pDocBuf) {
            SMTPMsgLog(0, m->taskID, "Couldn't recreate Document Buffer object: not enough memory");
            MemoryFailure(m);
            return;
        }
    }
    // The encoder may have written part of the message already: a fresh one for the next try.
    if (!MakeEncoder(m)) {
        SMTPMsgLog(0, m->taskID, "Couldn't recreate Internet Message object: not enough memory");
        MemoryFailure(m);
        return;
    }
    Status(m, "Opening connection");
    m->state = csmOpeningConnection;
}

// ---- state 6: the conversation ------------------------------------------------------------------
// Sends the line in lastCommand, logged as shown.
void SendLastCommand(CSMTPMsg* m, const char* shown) {
    SMTPMsgLog(3, m->taskID, "Snd: %s", LogEscapeText(shown).c_str());
    SMTPLog(LogTaskID(m->taskID), false, kSMTPLogSend, shown);
    m->runStatus = m->pCmdStrm ? m->pCmdStrm->SndLineNoVA(m->lastCommand, std::strlen(m->lastCommand)) : 7151;
}

void SendCommand(CSMTPMsg* m, const char* format, ...) __attribute__((format(printf, 2, 3)));
void SendCommand(CSMTPMsg* m, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(m->lastCommand, sizeof m->lastCommand, format, ap);
    va_end(ap);
    // Authentication data never reaches a log (the answers to challenges go through SendSecret).
    const bool plain = strncmp(m->lastCommand, "AUTH PLAIN ", 11) == 0;
    SendLastCommand(m, plain ? "AUTH PLAIN <authentication data>" : m->lastCommand);
}

void CloseAndWait(CSMTPMsg* m) {
    if (m->pCmdStrm) m->pCmdStrm->Close();
    Status(m, "Waiting for connection to close");
    m->subState = 24;
}

void Quit(CSMTPMsg* m) {
    SendCommand(m, "QUIT");
    CloseAndWait(m);
}

void StreamError(CSMTPMsg* m) {
    if (m->requestResult != 0) SMTPMsgLog(1, m->taskID, "Connection error detected on open: %d; closing", int(m->requestResult));
    else if (m->runStatus != 0) SMTPMsgLog(1, m->taskID, "Connection error: %d; closing", int(m->runStatus));
    else SMTPMsgLog(1, m->taskID, "Unknown connection error detected; closing");
    DelayRecipients(m);
    CloseAndWait(m);
}

// True when a command went out; otherwise the stream error has been taken.
bool Sent(CSMTPMsg* m) {
    if (m->runStatus == 0) return true;
    StreamError(m);
    return false;
}

void MailFrom(CSMTPMsg* m) {
    const bool dsn = (m->remoteCaps & kCapDSN) && (m->senderExtra & 0x800);
    if (m->entry.noBounce || strcasecmp(m->senderName, "Mailer-Daemon") == 0) {
        SendCommand(m, "MAIL FROM:<>");
    } else if (m->remoteCaps & kCapSize) {
        const uint64_t size = MessageSizeEstimate(uint64_t(std::max<int64_t>(m->msgDataSize, 0)), m->lineLength,
                                                  m->textFormat, m->formID, m->recipRecordCount, m->estimatedSize);
        SendCommand(m, dsn ? "MAIL FROM:<%s> SIZE=%u RET=FULL" : "MAIL FROM:<%s> SIZE=%u", m->senderAddress, unsigned(size));
    } else {
        SendCommand(m, dsn ? "MAIL FROM:<%s> RET=FULL" : "MAIL FROM:<%s>", m->senderAddress);
    }
    if (!Sent(m)) return;
    m->subState = 13;
    Status(m, "Waiting for MAIL FROM response");
}

// A relay copy: its bookkeeping has a resume section and the core server's open reply marks
// the relayed text.
bool IsRelayedText(const CSMTPMsg* m) { return m->hasResumeSection && ZPLoad16(m->openReply + 24) != 0; }

void PostEhlo(CSMTPMsg* m) {
    const tSMTPClnSettings& s = gSMTPClnSettings;
    // Relayed text and items other than files go as text.
    if (m->remoteIsSameProduct && (m->remoteCaps & kCapXMGP) && m->formID != 145 && !IsRelayedText(m) &&
        !m->nonFileAttachments) {
        SMTPMsgLog(5, m->taskID, "Doing xmgp");
        m->xmgpMode = 1;
    }
    if (s.useRelay && s.relayUser[0] && s.relayPassword[0]) {
        if (m->remoteCaps & kCapAuthCRAM) {
            SendCommand(m, "AUTH CRAM-MD5");
            if (!Sent(m)) return;
            m->subState = 6;
            Status(m, "Waiting for AUTH CRAM-MD5 challenge");
            return;
        }
        if (m->remoteCaps & kCapAuthLogin) {
            SendCommand(m, "AUTH LOGIN");
            if (!Sent(m)) return;
            m->subState = 8;
            Status(m, "Waiting for AUTH LOGIN challenge");
            return;
        }
        if (m->remoteCaps & kCapAuthPlain) {
            uint8_t raw[513];
            const size_t u = strnlen(s.relayUser, 511);
            size_t n = 0;
            raw[n++] = 0;
            std::memcpy(raw + n, s.relayUser, u);
            n += u;
            raw[n++] = 0;
            const size_t p = std::min(strnlen(s.relayPassword, 255), sizeof raw - n);
            std::memcpy(raw + n, s.relayPassword, p);
            n += p;
            char b64[1100] = {0};
            Base64Encode(raw, n, b64, sizeof b64);
            OPENSSL_cleanse(raw, sizeof raw);
            m->subState = 11;
            SendCommand(m, "AUTH PLAIN %s", b64);
            OPENSSL_cleanse(b64, sizeof b64);
            OPENSSL_cleanse(m->lastCommand, sizeof m->lastCommand);
            std::snprintf(m->lastCommand, sizeof m->lastCommand, "AUTH PLAIN");
            if (!Sent(m)) return;
            Status(m, "Waiting for AUTH PLAIN response");
            return;
        }
    }
    MailFrom(m);
}

// The text after the code and its blanks, base64-decoded into out (NUL-terminated).
size_t DecodePrompt(const char* line, char* out, size_t size) {
    const char* p = line + std::min<size_t>(std::strlen(line), 4);
    while (*p == ' ' || *p == '\t') p++;
    size_t n = ZPBase64Decode(p, std::strlen(p), reinterpret_cast<uint8_t*>(out), size - 1);
    out[n] = 0;
    return n;
}

void SendSecret(CSMTPMsg* m, const char* secret, size_t n) {
    char b64[1100] = {0};
    Base64Encode(secret, n, b64, sizeof b64);
    std::snprintf(m->lastCommand, sizeof m->lastCommand, "%s", b64);
    SendLastCommand(m, "<authentication data>");
    OPENSSL_cleanse(b64, sizeof b64);
    OPENSSL_cleanse(m->lastCommand, sizeof m->lastCommand);
    std::snprintf(m->lastCommand, sizeof m->lastCommand, "<authentication data>");
}

// A refusal of the relay host's authentication: a temporary one delays the batch (the message is
// never sent unauthenticated in its place); a permanent one lets the delivery go on without.
bool AuthRefusedForNow(CSMTPMsg* m, const char* line) {
    if (line[0] != '4') return false;
    SMTPMsgLog(1, m->taskID, "Authentication at the relay host failed for now: '%s'; delaying recipients",
               LogEscapeText(line).c_str());
    DelayRecipients(m);
    Status(m, "Delaying recipients");
    Quit(m);
    return true;
}

void RcptStep(CSMTPMsg* m) {
    const uint16_t cp = m->GetServerCharset();
    (void)cp;
    for (;;) {
        if (m->xmgpMode && m->curInfoIndex < m->infoRecipients.Count()) {
            m->offeringInfo = true;
            break;
        }
        m->offeringInfo = false;
        if (m->curRecipIndex >= m->recipients.Count()) break;
        const int32_t st = m->recipients[m->curRecipIndex].deliverystate;
        if (st == kRecipToDeliver || st == kRecipToDeliverFailedBefore) break;
        m->curRecipIndex++;
    }
    const tRecipientRecord* r = nullptr;
    if (m->offeringInfo) r = &m->infoRecipients[m->curInfoIndex];
    else if (m->curRecipIndex < m->recipients.Count()) r = &m->recipients[m->curRecipIndex];
    if (!r) {
        // The DATA decision.
        bool any = false;
        for (size_t i = 0; i < m->recipients.Count(); i++)
            any = any || m->recipients[i].deliverystate == kRecipAccepted ||
                  m->recipients[i].deliverystate == kRecipAcceptedFailedBefore;
        if (!any) {
            SendCommand(m, "QUIT");
            Status(m, "Delaying recipients");
            DropConnection(m);
            m->state = csmDelayingRecipients;
            return;
        }
        // The data phase keeps a time limit: a silent exchanger delays the batch.
        if (m->pCmdStrm) m->pCmdStrm->SetTimeout(uint32_t(gSMTPClnSettings.replyTimeout));
        SendCommand(m, m->xmgpMode ? "MGP" : "DATA");
        if (!Sent(m)) return;
        m->subState = 15;
        Status(m, "Waiting for DATA response");
        return;
    }
    char address[256] = {0};
    if (!NormalizeAddress(r->address.c_str(), address, sizeof address, nullptr, 0))
        std::snprintf(address, sizeof address, "%s", r->address.c_str());
    size_t n = std::strlen(address);
    while (n > 0 && uint8_t(address[n - 1]) < 0x20) address[--n] = 0;
    const char* notify = "";
    if (m->remoteCaps & kCapDSN) {
        if (m->senderExtra & 0x1000) notify = " NOTIFY=NEVER";
        else if (m->senderExtra & 0x8002) notify = " NOTIFY=SUCCESS,FAILURE";
    }
    SendCommand(m, "RCPT %s:<%s>%s", m->offeringInfo ? "INFO" : "TO", address, notify);
    if (!Sent(m)) return;
    m->subState = 14;
    Status(m, "Waiting for RCPT response on \"%s\"", address);
}

void RcptOutcome(CSMTPMsg* m, char cls, const std::string& replyText) {
    if (m->offeringInfo) {
        m->curInfoIndex++;
        return;
    }
    if (m->curRecipIndex >= m->recipients.Count()) return;
    tRecipientRecord& r = m->recipients[m->curRecipIndex];
    if (cls == '4') {
        r.deliverystate = kRecipDelayed;
    } else if (cls == '2' || cls == '3') {
        r.deliverystate = r.deliverystate == kRecipToDeliverFailedBefore ? kRecipAcceptedFailedBefore : kRecipAccepted;
    } else {
        r.deliverystate = kRecipFailed;
        AddReplyBounceText(m, r.address.c_str(), m->lastCommand, replyText.c_str());
    }
    m->curRecipIndex++;
}


void DataAccepted(CSMTPMsg* m) {
    // No line longer than a receiver takes leaves here; what is signed is what is sent.
    if (CIMRFCe* e = dynamic_cast<CIMRFCe*>(m->pRFCMsg)) e->CapLineLength(true);
    // The signing key goes to the encoder before it writes the first header line.
    if (const char* at = std::strchr(m->senderAddress, '@'); at && gDKIMLookup && m->pRFCMsg) {
        std::string pem, selector;
        if (gDKIMLookup(at + 1, &pem, &selector)) {
            if (CIMRFCe* e = dynamic_cast<CIMRFCe*>(m->pRFCMsg)) e->SetDKIMKey(pem.data(), pem.size(), selector.c_str());
            OPENSSL_cleanse(pem.data(), pem.size());
        }
    }
    const char* failure = nullptr;
    if (IsRelayedText(m)) {
        // The text goes out as it was received, from the relay copy's attachment; with the
        // sender domain's key the encoder's signing stage takes it on the way and puts the
        // signature in its header. The message's records are read again for that attachment's
        // record.
        if (CIMRFCe* e = dynamic_cast<CIMRFCe*>(m->pRFCMsg); e && e->StartRelayedSigning(m->senderAddress))
            SMTPMsgLog(5, m->taskID, "Signing the relayed text for %s", m->senderAddress);
        SMTPMsgLog(5, m->taskID, "State %d: Resume filling %d to %d", int(m->state), 0, 24);
        m->RefillQueue(27, 0, 0, 0);
        m->itemFilling = 0;
        MLItem::Clear(&m->msgItem);
        Status(m, "Waiting for relayed message data");
        m->subState = 20;
        return;
    }
    if (!m->pRFCMsg) {
        failure = "<construction of internet message object failed>";
    } else if (m->pRFCMsg->AcceptMGPData(m->openReplyKind, m->openReply, kPacketSize) != 0) {
        failure = "<construction of internet message object failed>";
    }
    if (failure) {
        SMTPMsgLog(1, m->taskID, "DATA failed with \"%s\", closing", failure);
        DelayRecipients(m);
        CloseAndWait(m);
        return;
    }
    SMTPMsgLog(5, m->taskID, "State %d: Resume filling %d to %d", int(m->state), 0, 24);
    m->attPassStarted = 0;
    m->RefillQueue(27, 0, 0, 0);
    Status(m, "Sending message data");
    m->subState = 16;
}

// The exchanger took the message for the batch's accepted recipients. The core server records
// that only afterwards (the run's bookkeeping, the message's deletion): until then the recipients
// are kept here, so that a link lost in between, noticed or not, does not send them the message
// again when it is listed anew.
void NoteConfirmedRecipients(CSMTPMsg* m) {
    for (size_t i = 0; i < m->recipients.Count(); i++) {
        const tRecipientRecord& r = m->recipients[i];
        if (r.deliverystate != kRecipAccepted && r.deliverystate != kRecipAcceptedFailedBefore) continue;
        NoteUnrecordedDelivery(m->entry.uid, m->entry.bytes, r.address);
    }
}

// The replies to the relay login (AUTH CRAM-MD5, LOGIN, PLAIN), the sub-states 6 to 11: false for
// any other sub-state.
bool AuthReply(CSMTPMsg* m, const char* line) {
    const char cls = line[0];
    const tSMTPClnSettings& s = gSMTPClnSettings;
    switch (m->subState) {
        case 6:
            if (cls == '3') {
                char challenge[1024];
                size_t n = DecodePrompt(line, challenge, sizeof challenge);
                char hex[40];
                HMACMD5Hex(s.relayPassword, std::strlen(s.relayPassword), challenge, n, hex, sizeof hex);
                char response[256];
                int len = std::snprintf(response, sizeof response, "%s %s", s.relayUser, hex);
                m->subState = 7;
                SendSecret(m, response, size_t(std::clamp(len, 0, int(sizeof response) - 1)));
                OPENSSL_cleanse(response, sizeof response);
                if (!Sent(m)) return true;
                Status(m, "Waiting for AUTH CRAM-MD5 response reply");
                return true;
            }
            if (AuthRefusedForNow(m, line)) return true;
            SMTPMsgLog(1, m->taskID, "Received non-positive response to AUTH CRAM-MD5 command: '%s'. Continuing anyway.",
                       LogEscapeText(line).c_str());
            MailFrom(m);
            return true;
        case 7:
            if (AuthRefusedForNow(m, line)) return true;
            if (cls != '2')
                SMTPMsgLog(1, m->taskID, "Received non-positive reply to AUTH CRAM-MD5 response: '%s'. Continuing anyway.",
                           LogEscapeText(line).c_str());
            MailFrom(m);
            return true;
        case 8:
        case 9: {
            const bool user = m->subState == 8;
            if (strncmp(line, "334 ", 4) == 0) {
                char prompt[256];
                DecodePrompt(line, prompt, sizeof prompt);
                // The prompts' words are the server's own ("User Name", "Username:"): the first
                // challenge asks for the user, the second for the password, whatever they say.
                // Anything else than the answer here would be read as that answer.
                if (strcasecmp(prompt, user ? "Username:" : "Password:") != 0)
                    SMTPMsgLog(1, m->taskID,
                               user ? "Received unexpected response to AUTH LOGIN command: expecting Username:, received '%s'. Continuing anyway."
                                    : "Received unexpected reply to AUTH LOGIN userid: expecting Password:, received '%s'. Continuing anyway.",
                               LogEscapeText(prompt).c_str());
                const char* secret = user ? s.relayUser : s.relayPassword;
                m->subState = user ? 9 : 10;
                SendSecret(m, secret, std::strlen(secret));
                if (!Sent(m)) return true;
                Status(m, user ? "Waiting for AUTH LOGIN userid reply" : "Waiting for AUTH LOGIN password reply");
                return true;
            } else {
                if (AuthRefusedForNow(m, line)) return true;
                SMTPMsgLog(1, m->taskID,
                           user ? "Received non-positive response to AUTH LOGIN command: '%s'. Continuing anyway."
                                : "Received non-positive response to AUTH LOGIN command part 2: '%s'. Continuing anyway.",
                           LogEscapeText(line).c_str());
            }
            MailFrom(m);
            return true;
        }
        case 10:
        case 11:
            if (AuthRefusedForNow(m, line)) return true;
            if (cls != '2')
                SMTPMsgLog(1, m->taskID,
                           m->subState == 10 ? "Received non-positive reply to AUTH LOGIN password: '%s'. Continuing anyway."
                                             : "Received non-positive reply to AUTH PLAIN command: '%s'. Continuing anyway.",
                           LogEscapeText(line).c_str());
            MailFrom(m);
            return true;
        default: return false;
    }
}

// The reply to STARTTLS (sub-state 12): the handshake, or the batch goes on without TLS or waits.
void StartTLSReply(CSMTPMsg* m, const char* line) {
    const char cls = line[0];
    const tSMTPClnSettings& s = gSMTPClnSettings;
    if (cls == '2') {
        Status(m, "Negotiating TLS");
        ZPErr rc = m->pTCPConn ? m->pTCPConn->NegotiateTLS(nullptr, m->haveExchangerName ? m->exchangerName.c_str() : nullptr, true) : 7151;
        Status(m, "TLS Negotiation %s", rc == 0 ? "succeeded" : "failed");
        if (rc == 0) {
            m->tlsActive = true;
            m->remoteCaps = 0;
            m->remoteMaxSize = 0;
            m->pCmdStrm->SetTimeout(uint32_t(s.connectTimeout));
            SendCommand(m, "EHLO %s", s.smtpDomain);
            if (!Sent(m)) return;
            m->subState = 2;
            Status(m, "Waiting for EHLO response");
            return;
        }
        // What the failed handshake left on the connection is unknown: it is never used
        // again in clear. The batch goes again on a new connection without STARTTLS, or
        // waits when the domain requires TLS.
        SMTPMsgLog(1, m->taskID, "TLS handshake with %s failed: %d; closing the connection", m->batchDomain, int(rc));
        m->tlsFailedOnce = true;
        DropConnection(m);
        if (m->tlsRequired) {
            Status(m, "TLS required, requeueing message");
            DelayRecipients(m);
            m->state = csmDelayingRecipients;
        } else if (!MakeEncoder(m)) {
            // The new connection counts the message's files again: a fresh encoder, or the
            // files the first one counted would be counted twice.
            SMTPMsgLog(0, m->taskID, "Couldn't recreate Internet Message object: not enough memory");
            MemoryFailure(m);
        } else {
            ResetRecipients(m);
            Status(m, "Opening connection");
            m->state = csmOpeningConnection;
        }
        return;
    }
    if (cls == '4') SMTPMsgLog(1, m->taskID, "STARTTLS temporarily unavailable: %.200s", LogEscapeText(line).c_str());
    else SMTPMsgLog(1, m->taskID, "Can't STARTTLS: %.200s", LogEscapeText(line).c_str());
    if (m->tlsRequired) {
        Status(m, "TLS required, requeueing message");
        DelayRecipients(m);
        Quit(m);
        return;
    }
    Status(m, "TLS failed, trying without");
    PostEhlo(m);
    return;
}

// A positive reply (class 2 or 3) to the command of the sub-state: the conversation's next step.
void PositiveReply(CSMTPMsg* m, const char* line, const std::string& replyText) {
    const char cls = line[0];
    const tSMTPClnSettings& s = gSMTPClnSettings;
    switch (m->subState) {
        case 1: {
            std::string lower(line);
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find("rivorovovu esmtp mail server") != std::string::npos) m->remoteIsSameProduct = 1;
            m->pCmdStrm->SetTimeout(uint32_t(s.connectTimeout));
            SendCommand(m, "EHLO %s", s.smtpDomain);
            if (!Sent(m)) return;
            m->subState = 2;
            Status(m, "Waiting for EHLO response");
            return;
        }
        case 3:
        case 5: MailFrom(m); return;
        case 13:
            m->curRecipIndex = 0;
            m->curInfoIndex = 0;
            RcptStep(m);
            return;
        case 14:
            RcptOutcome(m, cls, replyText);
            RcptStep(m);
            return;
        case 15: DataAccepted(m); return;
        case 23:
            NoteConfirmedRecipients(m);
            gSMTPDeliveryStats.messagesDelivered++;
            SMTPMsgLog(1, m->taskID, "Message to %s confirmed with \"%s\"", m->batchDomain, LogEscapeText(line).c_str());
            UpdateMessageHistory(m, m->batchDomain, 9);
            m->pCmdStrm->SetTimeout(uint32_t(s.replyTimeout));
            m->resumePending = 1;
            Quit(m);
            return;
        default: return;
    }
}

void HandleReply(CSMTPMsg* m, const char* line) {
    const char cls = line[0];
    // The report text of this reply: its continuation lines, then its last line's text.
    std::string replyText;
    if (!m->replyLines.empty()) replyText = m->replyLines + "\t\t     " + (std::strlen(line) > 4 ? line + 4 : "");
    else replyText = line;
    m->replyLines.clear();
    const tSMTPClnSettings& s = gSMTPClnSettings;
    if (m->subState == 12) {
        StartTLSReply(m, line);
        return;
    }
    if (AuthReply(m, line)) return;
    if (cls == '4') {
        if (m->subState == 14) {
            RcptOutcome(m, cls, replyText);
            RcptStep(m);
            return;
        }
        if (m->subState == 3) {
            MailFrom(m);
            return;
        }
        SMTPMsgLog(1, m->taskID, "Command \"%s\" failed with \"%s\"", LogEscapeText(m->lastCommand).c_str(),
                   LogEscapeText(line).c_str());
        DelayRecipients(m);
        Quit(m);
        return;
    }
    if (cls == '2' || cls == '3') {
        PositiveReply(m, line, replyText);
        return;
    }
    // Class '5' or anything else.
    if (m->subState == 2 && cls == '5') {
        SendCommand(m, "HELO %s", s.smtpDomain);
        if (!Sent(m)) return;
        m->subState = 5;
        Status(m, "Waiting for HELO response");
        return;
    }
    SMTPMsgLog(1, m->taskID, "Command \"%s\" failed with \"%s\"", LogEscapeText(m->lastCommand).c_str(),
               LogEscapeText(line).c_str());
    if (m->subState == 14) {
        RcptOutcome(m, cls, replyText);
        RcptStep(m);
        return;
    }
    if (m->subState == 3) {
        MailFrom(m);
        return;
    }
    if (m->tempFailureSeen && m->subState != 23) {
        DelayRecipients(m);
        Status(m, "Delaying recipients");
    } else {
        FailBatch(m, replyText.c_str(), m->lastCommand);
    }
    Quit(m);
}

void EhloLine(CSMTPMsg* m, const char* line) {
    const size_t n = std::strlen(line);
    if (n > 4) m->ParseEhloKeyword(line + 4);
    // A line whose fourth character is not '-' ends the reply, a bare "250" among them.
    if (n > 3 && line[3] == '-') {
        Status(m, "Waiting for end of EHLO response");
        return;
    }
    const tSMTPClnSettings& s = gSMTPClnSettings;
    const bool fullTime = [] {
        int16_t v = kCfgFullTime;
        GetCfgShort(nullptr, &v, kCfgFormMain, kCfgConnectionType, 0);
        return v == kCfgFullTime;
    }();
    if (!fullTime && (m->remoteCaps & kCapETRN)) {
        SendCommand(m, "ETRN %s", s.smtpDomain);
        if (!Sent(m)) return;
        m->subState = 3;
        return;
    }
    if (!m->tlsActive && (m->remoteCaps & kCapStartTLS)) {
        char scope = 0, sign = 0;
        if (gTLSLookup && gTLSLookup(m->batchDomain, &scope, &sign) && (scope == '*' || scope == 'S')) {
            if (sign == '+') m->tlsRequired = true;
            if (sign == '-') m->tlsRefused = true;
        }
        if ((m->useStartTLS || m->tlsRequired) && !m->tlsRefused && !m->tlsFailedOnce) {
            SMTPMsgLog(5, m->taskID, "Negotiating TLS");
            SendCommand(m, "STARTTLS");
            if (!Sent(m)) return;
            m->subState = 12;
            Status(m, "Waiting for STARTTLS response");
            return;
        }
    }
    if (!m->tlsActive && m->tlsRequired && m->tlsFailedOnce) {
        // The handshake failed before and the domain requires TLS.
        Status(m, "TLS required, requeueing message");
        DelayRecipients(m);
        Quit(m);
        return;
    }
    PostEhlo(m);
}

void ReadReply(CSMTPMsg* m) {
    char line[1100];
    size_t n = 1024;
    int partial = 0;
    ZPErr r = m->pCmdStrm->RcvLine(line, &n, 1, &partial);
    if (r == kCmdStrmNoData) return;
    if (r == kCmdStrmLineTooLong) n = strnlen(line, 64);
    else if (r) return;
    n = std::min(n, sizeof line - 1);
    line[n] = 0;
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
    const char* p = line;
    while (*p == '\r' || *p == '\n') p++;
    if (!*p) return;
    SMTPMsgLog(3, m->taskID, "Rcv: %s", LogEscapeText(p).c_str());
    SMTPLog(LogTaskID(m->taskID), false, kSMTPLogReceive, p);
    if (std::strlen(p) < 3) return;
    if (m->subState == 2) {
        if (p[0] == '5' || p[0] == '4') {
            if (std::strlen(p) > 3 && p[3] == '-') return;  // the refusal ends at its last line
            HandleReply(m, p);
            return;
        }
        EhloLine(m, p);
        return;
    }
    if (std::strlen(p) > 3 && p[3] == '-') {
        // A continuation line: kept for the report, at most a few kilobytes of them.
        if (m->replyLines.size() < 4096) {
            if (!m->replyLines.empty()) m->replyLines += "\t\t     ";
            m->replyLines += std::string(p + 4).substr(0, 1000);
            m->replyLines += '\r';
        }
        return;
    }
    HandleReply(m, p);
}

// A delivery that waits for the core server or its stream is woken by what it waits for; without
// any event it looks at the link and the service this often.
uint32_t gDeliveryLookMillis = 1000;

}  // namespace

void SetSMTPDeliveryLookMillis(uint32_t millis) { gDeliveryLookMillis = millis ? millis : 1000; }

void WaitForDownloadEvent(CCmdStrm* stream, const CSMTPDownload* download, const tSMTPDownloadLook& before) {
    if (download && download->Wakes() != before.wakes) return;
    if (stream && stream->SendBytesHeld() < before.held) return;
    if (CTCPConn* c = stream ? stream->Connection() : nullptr) c->WaitForEvent(gDeliveryLookMillis);
    else ZPTaskYieldMillis(gDeliveryLookMillis, true);
}

namespace {

enum class DownloadStep { kComplete, kTaken, kStreamEvent };

// One step of a running download (a file or a relayed text): kComplete once it has ended, else
// kTaken (it goes on, or it failed and the connection is closing) or kStreamEvent (the stream has
// an event for the conversation to take).
DownloadStep DriveDownload(CSMTPMsg* m, CSMTPDownload* d, const char* fatalLine) {
    if (!m->attPending) return DownloadStep::kComplete;
    tSMTPDownloadLook before;
    before.wakes = d->Wakes();
    if (d->DoRetrieval() == 0) {
        if (!gSMTPCln.linkUp) return DownloadStep::kTaken;
        // The download cannot go on (no memory for its packets, the stream failed): the batch
        // waits for another attempt, and nothing half-written is ended with the end mark.
        SMTPMsgLog(1, m->taskID, "%s", fatalLine);
        m->runStatus = d->error ? d->error : 1002;
        m->CloseDownloads();
        StreamError(m);
        return DownloadStep::kTaken;
    }
    if (!m->attPending) return DownloadStep::kComplete;
    // Waiting for the core server's data or for the stream to drain. A relay host that hung up
    // meanwhile (its idle limit while the data waited for the core server) ends the conversation
    // now: the look above takes its close in without reporting it, and nothing else reads the
    // stream while the download runs.
    before.held = m->pCmdStrm ? m->pCmdStrm->SendBytesHeld() : 0;
    const int ev = m->pCmdStrm ? m->pCmdStrm->Event(1) : 2;
    if (ev == 2 || ev == 3 || m->pCmdStrm->PeerEnded()) return DownloadStep::kStreamEvent;
    // The link and the service are looked at once a second otherwise.
    WaitForDownloadEvent(m->pCmdStrm, d, before);
    return DownloadStep::kTaken;
}

// A download that ended with the core server's refusal: a lasting one fails the batch with text
// in the report, any other delays it. The data was begun: the connection ends without its end
// mark, so nothing half-written is delivered.
void DownloadFailed(CSMTPMsg* m, int32_t error, const char* line, const char* text) {
    if (IsPermanentRetrievalError(error)) {
        SMTPMsgLog(0, m->taskID, "%s", line);
        FailBatch(m, text);
        CloseAndWait(m);
    } else {
        DropConnection(m);
        DelayRecipients(m);
        Status(m, "Delaying recipients");
        m->state = csmDelayingRecipients;
    }
}

// Sub-states 18 and 19: an attachment's download is started, driven and, once complete, ended;
// the message's data then goes on at the encoder's next attachment. True when the step is taken.
bool AttachmentStep(CSMTPMsg* m) {
    if (m->subState == 18) {
        // Without the link the run ends at the top of the delivery loop.
        if (!gSMTPCln.linkUp) return true;
        m->attPending = 1;
        char name[256] = {0};
        uint16_t kind = 0;
        uint32_t length = 0;
        if (const uint8_t* v = MLItem::FindField(&m->msgItem, 9, &kind, &length)) {
            const size_t n = length > 0 && v[0] < length ? v[0] : 0;
            std::memcpy(name, v + 1, std::min<size_t>(n, sizeof name - 1));
        }
        MLItem::Clear(&m->msgItem);
        CSMTPAtt* a = new (std::nothrow) CSMTPAtt(m->taskID, m->msgObjID, int16_t(m->attCount), m->attObjType,
                                                  &m->attPending, m->pRFCMsg, m->fConn, m->pCmdStrm, name, m);
        if (!a) {
            m->attPending = 0;
            if (m->runStatus == 0) m->runStatus = 1002;
            StreamError(m);
            return true;
        }
        a->AddRef();
        a->xmgpMode = m->xmgpMode;
        m->pAtt = a;
        Status(m, "Sending attachment data");
        m->subState = 19;
        return true;
    }
    if (m->subState != 19) return false;
    if (!gSMTPCln.linkUp) {
        Status(m, "Abort sending attachment");
        return true;
    }
    CSMTPAtt* a = m->pAtt;
    if (!a) {
        m->runStatus = 1002;
        StreamError(m);
        return true;
    }
    if (const DownloadStep step = DriveDownload(m, a, "Fatal error handling attachment packets, terminating delivery");
        step != DownloadStep::kComplete)
        return step == DownloadStep::kTaken;
    Status(m, "Attachment complete, resuming message");
    if (a->virus) {
        SMTPMsgLog(1, m->taskID, "Attachment virus detected, aborting");
        CIMRFCe* e = dynamic_cast<CIMRFCe*>(m->pRFCMsg);
        // A file of an attached message was scanned by that message's own encoder.
        const char* text = !a->virusText.empty() ? a->virusText.c_str() : e ? e->GetErrorText() : nullptr;
        FailBatch(m, text && *text ? text : "Attachment virus detected.");
        m->CloseDownloads();
        CloseAndWait(m);
        return true;
    }
    const int32_t error = a->error;
    m->CloseDownloads();
    if (error != 0) {
        char line[80], text[50];
        std::snprintf(line, sizeof line, "Attachment #%d: error detected: %d; aborting", int(m->attCount) + 1, int(error));
        std::snprintf(text, sizeof text, "Attachment #%d: error %d detected.", int(m->attCount) + 1, int(error));
        DownloadFailed(m, error, line, text);
        return true;
    }
    m->attCount = m->xmgpMode ? uint16_t(m->attCount + 1)
                              : uint16_t(m->pRFCMsg ? m->pRFCMsg->GetNextAttachmentIndex() : m->attCount + 1);
    SMTPMsgLog(5, m->taskID, "State %d: Resume filling %d/%d to %d", 0, int(m->attRecordKind), int(m->attCount), 24);
    m->RefillQueue(int16_t(m->attRecordKind), int16_t(m->attCount), 24, 0);
    m->subState = 17;
    return true;
}

// Sub-states 21 and 22: the relayed text's download is started, driven and, once complete,
// ended with the end of the data. True when the step is taken.
bool RelayedTextStep(CSMTPMsg* m) {
    if (m->subState == 21) {
        if (!gSMTPCln.linkUp) return true;
        m->attPending = 1;
        CSMTPRlyAtt* r = new (std::nothrow) CSMTPRlyAtt(m->taskID, m->msgObjID, int16_t(m->attCount), m->attObjType,
                                                        &m->attPending, m->pCmdStrm, m->fConn);
        if (!r) {
            m->attPending = 0;
            if (m->runStatus == 0) m->runStatus = 1002;
            StreamError(m);
            return true;
        }
        r->AddRef();
        if (CIMRFCe* e = dynamic_cast<CIMRFCe*>(m->pRFCMsg)) r->signOut = e->RelayedSigningOutput();
        m->pRlyAtt = r;
        Status(m, "Sending relayed message data");
        m->subState = 22;
        return true;
    }
    if (m->subState != 22) return false;
    CSMTPRlyAtt* r = m->pRlyAtt;
    if (!r) {
        m->runStatus = 1002;
        StreamError(m);
        return true;
    }
    if (const DownloadStep step =
            DriveDownload(m, r, "Fatal error handling relay attachment packets, terminating delivery");
        step != DownloadStep::kComplete)
        return step == DownloadStep::kTaken;
    Status(m, "Relayed message complete, finishing message");
    const int32_t error = r->error;
    const bool lineOpen = r->LineOpen();
    m->CloseDownloads();
    if (error != 0) {
        char line[80], text[50];
        std::snprintf(line, sizeof line, "Relayed attachment error detected: %d; aborting", int(error));
        std::snprintf(text, sizeof text, "Relayed attachment error %d detected.", int(error));
        DownloadFailed(m, error, line, text);
        return true;
    }
    // A signed text: the signature, the header's end and the kept body go out now (a last line
    // without its NUL ends there too).
    CIMRFCe* signer = dynamic_cast<CIMRFCe*>(m->pRFCMsg);
    if (signer && signer->RelayedSigningOutput()) {
        if (signer->FinishRelayedSigning() != 0) {
            m->runStatus = 7151;
            StreamError(m);
            return true;
        }
    } else if (lineOpen && m->pCmdStrm && m->pCmdStrm->SendData("\r\n", 2) != 0) {
        // A text whose last line had no NUL after it: its line ends before the end mark.
        m->runStatus = 7151;
        StreamError(m);
        return true;
    }
    SendCommand(m, ".");
    m->dataEndSent = 1;
    m->subState = 23;
    if (m->pCmdStrm) m->pCmdStrm->SetTimeout(uint32_t(gSMTPClnSettings.replyTimeout));
    return true;
}

void ConverseStep(CSMTPMsg* m) {
    if (AttachmentStep(m)) return;
    if (RelayedTextStep(m)) return;
    if (!m->pCmdStrm) {
        m->runStatus = 7151;
        ExchangerFailure(m);
        return;
    }
    const int ev = m->pCmdStrm->Event(0);
    if (ev == 0) {
        if (m->pTCPConn && !m->pTCPConn->Ready()) m->pTCPConn->WaitForEvent(m->pCmdStrm->QuietMillis(100));
        return;
    }
    if (ev == 1) {
        ReadReply(m);
        return;
    }
    if (ev == 2) {
        SMTPMsgLog(3, m->taskID, "Stream closed");
        if (m->subState < 13) {
            ExchangerFailure(m);
            return;
        }
        m->StopRetrieval();
        DropConnection(m);
        if (m->subState != 24 && m->dnsRecord != -1 && (m->dnsRecord & 0xFF) != 0xFF) {
            ResetRecipients(m);
            m->state = csmNextExchanger;
            return;
        }
        if (m->subState != 24) DelayRecipients(m);
        Status(m, "Delaying recipients");
        m->state = csmDelayingRecipients;
        return;
    }
    if (ev == 3) {
        SMTPMsgLog(3, m->taskID, "Stream timed out, closing");
        if (m->subState == 24) {
            DropConnection(m);
            Status(m, "Delaying recipients");
            m->state = csmDelayingRecipients;
            return;
        }
        ExchangerFailure(m);
    }
}

// ---- the end of a batch and of the run ------------------------------------------------------------
void DelayStep(CSMTPMsg* m) {
    for (size_t i = 0; i < m->recipients.Count(); i++) {
        tRecipientRecord& r = m->recipients[i];
        if (r.deliverystate != kRecipDelayed) continue;
        if (m->dIntServData.UpdateRecipientCount(uint16_t(r.crc), gSMTPClnSettings.retryCount) == 1) {
            m->needRequeue = 1;
            SMTPMsgLog(2, m->taskID, "Delaying recipient \"%s\"", LogEscapeText(r.address).c_str());
            UpdateMessageHistory(m, r.address.c_str(), 22);
        } else {
            // Given up on after its last try: reported under its own address.
            r.deliverystate = kRecipFailed;
            char text[256];
            std::snprintf(text, sizeof text, "(could not contact host after %d attempt(s))",
                          int(gSMTPClnSettings.retryCount + 1));
            AddBounceText(m, r.address.c_str(), text);
        }
        ZPTaskYield();
    }
    Status(m, "Failing recipients");
    m->state = csmFailingRecipients;
}

void FailStep(CSMTPMsg* m) {
    for (size_t i = 0; i < m->recipients.Count(); i++)
        if (m->recipients[i].deliverystate == kRecipFailed)
            SMTPMsgLog(2, m->taskID, "Failing recipient \"%s\"", LogEscapeText(m->recipients[i].address).c_str());
    Status(m, "Cleaning up");
    m->state = csmRescanning;
}

void RescanStep(CSMTPMsg* m) {
    SMTPMsgLog(4, m->taskID, "Rescanning message");
    Status(m, "Cleanup before recollating");
    const size_t n = m->recipients.Count();
    for (size_t i = 0; i < n; i++) {
        const tRecipientRecord& r = m->recipients[i];
        if (r.deliverystate == kRecipAcceptedFailedBefore) m->dIntServData.DeleteFailedRecipient(uint16_t(r.crc));
        if (r.deliverystate == kRecipAccepted || r.deliverystate == kRecipAcceptedFailedBefore)
            m->dIntServData.AddDeliveredRecipient(uint16_t(r.crc));
        ZPTaskYield();
    }
    m->SendISD();
    // Calendar cancellations: after the batch that took them, the attendees leave the calendar
    // data; after the message's last batch, the attendees no longer among its recipients get
    // one.
    if (m->pRFCMsg) {
        const int32_t c0 = m->cancelCount;
        if (c0 != 0) {
            int32_t r = m->RemoveCancelledAttendees();
            if (r != 0) m->calDataStored = 1;
            else r = c0;
            m->cancelCount -= r;
        } else if (m->recipSeq == m->recipCountQueued && m->deferredCount == 0 && !m->cancelsComputed &&
                   !m->forwardSeen) {
            m->cancelCount = m->CollectCancellations();
        }
        if (m->recipSeq == m->recipCountQueued && m->deferredCount == 0 && m->cancelCount == 0 && c0 == 0 &&
            !m->calDataStored && !m->forwardSeen) {
            m->UpdateCalFormData();
            m->calDataStored = 1;
        }
    }
    ReleaseResolverRecord(m);
    DropConnection(m);
    DropEncoder(m);
    m->remoteCaps = 0;
    m->remoteMaxSize = 0;
    m->tlsActive = m->tlsRequired = m->tlsRefused = m->tlsFailedOnce = false;
    m->xmgpMode = 0;
    int16_t v = 0;
    m->useStartTLS = GetCfgShort(nullptr, &v, kCfgFormMail, 1208, 0) && v != 0;
    EndBounceGroup(m);
    SMTPMsgLog(5, m->taskID, "State %d: Resume filling %d to %d", int(m->state), 27, 0);
    m->StartNextBatch();
    m->attPending = 0;
    m->itemFilling = 0;
    Status(m, "Rescanning message");
}

void SendQueueRecord(CSMTPMsg* m, int cls) {
    uint8_t rec[kMGPRecvRecord] = {0};
    switch (cls) {
        case 26:
            ZPStore16(rec, uint16_t(m->entry.ObjID));
            ZPStore16(rec + 2, uint16_t(m->entry.Index));
            ZPStore16(rec + 4, 10);
            ZPStore32(rec + 6, uint32_t(gSMTPClnSettings.retryInterval));
            break;
        case 9:
            ZPStore16(rec, uint16_t(m->entry.ObjID));
            ZPStore16(rec + 2, 15);
            ZPStore16(rec + 4, uint16_t(m->entry.Index));
            ZPStore16(rec + 6, 0);
            break;
        case 11:
            ZPStore16(rec, uint16_t(m->entry.ObjID));
            ZPStore16(rec + 2, 1);
            ZPStore16(rec + 4, uint16_t(m->entry.Index));
            break;
    }
    m->SendMsg(cls, rec, false);
}

void Requeue(CSMTPMsg* m) {
    SendQueueRecord(m, 26);
    SMTPMsgLog(4, m->taskID, "Requeued message");
    SendQueueRecord(m, 9);
    SMTPMsgLog(4, m->taskID, "Unflagged message");
    gSMTPDeliveryStats.requeued++;
}

// The end of the data went out and the exchanger's answer is awaited: that answer decides whether
// the message went, so the delivery waits for it (within the reply limit) even once the link to
// the core server is lost.
bool AwaitingFinalReply(const CSMTPMsg* m) {
    return m->state == csmConversing && m->subState == 23 && m->pCmdStrm;
}

ZPErr ErrorEnding(CSMTPMsg* m) {
    if (m->runStatus) SMTPMsgLog(1, m->taskID, "MGP connection error: %d; closing", int(m->runStatus));
    else SMTPMsgLog(1, m->taskID, "Unknown MGP connection error detected; closing");
    if (m->pCmdStrm) {
        m->pCmdStrm->SetTimeout(3);
        m->pCmdStrm->Close();
        Status(m, "Waiting for connection to close");
        for (int i = 0; i < 300 && m->pCmdStrm->Event(0) == 0; i++) ZPTaskYieldMillis(10, true);
    }
    DropConnection(m);
    DropEncoder(m);
    ReleaseResolverRecord(m);
    m->replyLines.clear();
    SMTPMsgLog(1, m->taskID, "Done processing message %d/%d (ref=%d)", int(m->entry.ObjID), int(m->entry.Index),
               int(m->RefCount));
    return m->runStatus;
}

// Whether a stop of the gateway ends the run where it is: before the end of the data goes to an
// exchanger the transaction can still be abandoned (the exchanger keeps nothing of it); once it
// has gone, the exchanger's answer decides whether the message went, and the run goes on until
// that batch is recorded (and the message deleted when no recipient is left), lest the next
// delivery send it again.
bool EndsOnStop(const CSMTPMsg* m) {
    switch (m->state) {
        case csmResolvingDomain:
        case csmOpeningConnection:
        case csmNextExchanger: return true;
        case csmConversing: return !m->dataEndSent;
        default: return false;
    }
}

// The run abandoned for a stop: the exchanger's connection closes without the end of the data,
// and the message loses its delivery flag at once (no delay), so that another gateway on the
// same core server, or this one's next start, delivers it.
ZPErr StopEnding(CSMTPMsg* m) {
    SMTPMsgLog(1, m->taskID, "Shutting down: delivery of message %d/%d abandoned before the end of its data",
               int(m->entry.ObjID), int(m->entry.Index));
    m->runStatus = 0;
    (void)ErrorEnding(m);
    if (LinkLoggedIn(m)) {
        SendQueueRecord(m, 9);
        SMTPMsgLog(4, m->taskID, "Unflagged message");
    }
    return 0;
}

ZPErr NormalEnding(CSMTPMsg* m) {
    DropConnection(m);
    DropEncoder(m);
    ReleaseResolverRecord(m);
    SMTPMsgLog(1, m->taskID, "Done processing message (ref=%d)", int(m->RefCount));
    return 0;
}

ZPErr Finish(CSMTPMsg* m) {
    // The sender learns of every failure: a report that could not be written keeps the message
    // queued, and the next run writes it again.
    if (!WriteFailureReport(m)) m->needRequeue = 1;
    if (!m->needRequeue) {
        SendQueueRecord(m, 11);
        SMTPMsgLog(4, m->taskID, "Deleted message");
        gSMTPDeliveryStats.deleted++;
        return NormalEnding(m);
    }
    m->SendISD();
    Requeue(m);
    return m->runStatus ? ErrorEnding(m) : NormalEnding(m);
}

void ReadRunSettings(CSMTPMsg* m) {
    int16_t v = 0;
    m->textFormat = GetCfgShort(nullptr, &v, kCfgFormMail, 1704, 0) ? v : 0;
    v = 75;
    m->lineLength = GetCfgShort(nullptr, &v, kCfgFormMail, 1700, 0) ? v : 75;
    v = 0;
    m->useStartTLS = GetCfgShort(nullptr, &v, kCfgFormMail, 1208, 0) && v != 0;
}
}  // namespace

void SetSMTPDeliveryLookups(SMTPDKIMKeyLookup dkim, SMTPTLSClientLookup tls) {
    gDKIMLookup = dkim;
    gTLSLookup = tls;
}
void SetSMTPDirectPort(uint16_t port) { gDirectPort = port ? port : 25; }
void SetSMTPOwnAddressCheck(SMTPOwnAddressCheck check) { gOwnAddress = check; }

void HMACMD5Hex(const void* key, size_t keyLength, const void* data, size_t dataLength, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (size < 16) return;
    MD5 md5;
    if (!HMACDigest(&md5, key, keyLength, data, dataLength)) return;
    std::snprintf(out, size, "%s", md5.GetHexDigest());
}

void DeliverQueuedMessage(CSMTPMsg* msg) { (void)DeliverMessage(msg); }

ZPErr DeliverMessage(CSMTPMsg* m) {
    gSMTPDeliveryStats.runs++;
    SMTPMsgLog(2, m->taskID, "Processing message %d/%d", int(m->entry.ObjID), int(m->entry.Index));
    ReadRunSettings(m);
    m->runStatus = 0;
    m->requestDone = 0;
    m->requestResult = 0;
    Status(m, "Opening message %d/%d", int(m->entry.ObjID), int(m->entry.Index));
    ZPErr rc = m->OpenQueued();
    m->state = csmCollatingRecipients;
    m->subState = 1;
    Status(m, "Collating recipients");
    if (rc == 0) {
        // Waited for even while the gateway stops: the open flags the message, and only a run
        // that knows it has the message can let go of it again.
        while (!m->requestDone) {
            if (!LinkLoggedIn(m)) {
                SMTPMsgLog(2, m->taskID, "Opening message: Connection to server lost state = %d, terminating delivery",
                           m->ConnValid() ? int(m->fConn->fState) : -1);
                m->requestResult = 1027;
                break;
            }
            // The open's answer wakes the task (WakeDelivery).
            ZPTaskYieldMillis(gDeliveryLookMillis, true);
        }
        rc = m->requestDone ? m->requestResult : 1027;
    }
    if (rc != 0) {
        if (rc == 1084) {
            // Another delivery (another gateway on the same core server) has the message: it is
            // left to it, neither delayed nor unflagged from here.
            m->SendObjClose();
            SMTPMsgLog(4, m->taskID, "eObjInUse - Message is being delivered by another delivery, left to it");
        }
        SMTPMsgLog(1, m->taskID, "Message %d/%d could not be opened; rc = %d", int(m->entry.ObjID), int(m->entry.Index),
                   int(rc));
        SMTPMsgLog(1, m->taskID, "Done processing message");
        return rc;
    }
    m->StartNextBatch();
    for (;;) {
        if (!IsServiceRunning() && EndsOnStop(m)) return StopEnding(m);
        if (!gSMTPCln.linkUp && !AwaitingFinalReply(m)) {
            SMTPMsgLog(1, m->taskID, "Connection to server down, terminating delivery");
            m->runStatus = 0;
            return ErrorEnding(m);
        }
        ZPTaskYieldMicros(1, true);
        if (m->packetError) {
            SMTPMsgLog(2, m->taskID, "Out of memory queueing packets, terminating delivery");
            m->runStatus = 1002;
            return ErrorEnding(m);
        }
        if (m->state == csmCollatingRecipients) {
            if (!m->eofQueued) {
                // The message's end of data wakes the task (WakeDelivery).
                ZPTaskYieldMillis(gDeliveryLookMillis, true);
            } else {
                m->ProcessQueue(csmCollatingRecipients);
                m->acceptCalFormData = 0;
                if (m->state == csmCollatingRecipients) {
                    // Every packet read and no batch and no end: nothing more can come of it.
                    SMTPMsgLog(1, m->taskID, "Error processing message, its data ended without its end mark.");
                    m->state = csmCleaningUp;
                }
            }
        } else if (m->state == csmCountingAttachments) {
            m->ProcessQueue(csmCountingAttachments);
            if (m->state == csmCountingAttachments) {
                // The end of the data was counted before (or is missing): the conversation starts.
                m->state = csmConversing;
                m->subState = 1;
            }
        } else if (m->state == csmConversing && (m->subState == 16 || m->subState == 17 || m->subState == 20)) {
            const int16_t feeding = m->subState == 20 ? 20 : 16;
            auto fed = [&] {
                return m->state == csmConversing &&
                       (feeding == 20 ? m->subState == 20 : (m->subState == 16 || m->subState == 17));
            };
            for (int n = 0; fed(); n++) {
                if (!m->ProcessNextPacket()) {
                    // The queue ended before the end of the data (or, for a relay copy, before
                    // the record of its text): the text cannot be finished.
                    SMTPMsgLog(1, m->taskID, feeding == 20 ? "Relayed message has no text to send; closing"
                                                           : "Message data ended before its end mark; closing");
                    m->runStatus = 1019;
                    StreamError(m);
                    break;
                }
                if (n % 8 == 7) ZPTaskYield();
            }
        }
        if (!LinkLoggedIn(m) && !AwaitingFinalReply(m)) {
            if (m->ConnValid())
                SMTPMsgLog(2, m->taskID, "Processing message: Connection to server lost state = %d, terminating delivery",
                           int(m->fConn->fState));
            m->runStatus = 1027;
            return ErrorEnding(m);
        }
        if (const tQueuedSMTPMsg* u = unsentMsgQ.FindIndex(m->entry.Index)) {
            SMTPClnLog(4, LogTaskID(m->taskID), "Message has been unsent, terminating delivery");
            unsentMsgQ.RemoveMsgQEntry(u);
            return NormalEnding(m);
        }
        switch (m->state) {
            case csmResolvingDomain: ResolveDomain(m); break;
            case csmOpeningConnection: OpenConnection(m); break;
            case csmNextExchanger: NextExchanger(m); break;
            case csmConversing:
                if (m->subState != 16 && m->subState != 17 && m->subState != 20) ConverseStep(m);
                break;
            case csmDelayingRecipients: DelayStep(m); break;
            case csmFailingRecipients: FailStep(m); break;
            case csmRescanning: RescanStep(m); break;
            case csmCleaningUp: return Finish(m);
            default: break;
        }
    }
}
