// The IMAP account session: the IMAP dialogue run by the account sessions' common loop.
#include "clients/imap4_msg.h"

#include <cstring>
#include <new>

#include "gwlink/gw_link.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_modlog.h"

namespace {

const CollectorSessionKind kIMAPKind = {
    kCollectorIMAP, kLogIMAP4Msg, InetTag('I', 'M', 's', 'g'), 'I', "IMAPserver@%.255s",
    "X-MG-IMAP-Received: from %s [%s]", "IMAP4", "IMAP", CollectorSessionKind::kRewriteWithCID, true,
};

// The receive buffer of the session's stream.
constexpr uint32_t kIMAPReceiveBuffer = 8000;

}  // namespace

void SplitIMAPHost(const char* hostText, std::string* host, std::string* mailbox) {
    const char* slash = std::strchr(hostText, '/');
    if (slash && slash[1]) {
        host->assign(hostText, size_t(slash - hostText));
        mailbox->assign(slash + 1);
    } else {
        host->assign(hostText, slash ? size_t(slash - hostText) : std::strlen(hostText));
        mailbox->assign("INBOX");
    }
}

CIMAP4Msg::CIMAP4Msg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account)
    : CCollectorMsg(conn, factory, account, kIMAPKind) {}

void CIMAP4Msg::Run(ZPTaskID task) {
    std::string host, mailbox;
    SplitIMAPHost(account_.hostName, &host, &mailbox);
    CollectorDialogueSettings s;
    BeginRun(task, host.c_str(), &s);
    s.mailbox = mailbox;
    IMAP4Dialogue dialogue(this, s);
    RunDialogue(&dialogue, kIMAPReceiveBuffer);
    EndRun();
}

CInetSvc* NewIMAP4Msg() {
    ImportAccount account;
    if (!NextIMAPRequest(&account)) return nullptr;
    CMGConnObject* conn = GWConnObject();
    CInetSvc* session = conn ? new (std::nothrow) CIMAP4Msg(conn, IMAPCollector().decoderFactory, account) : nullptr;
    account.Wipe();
    return session;
}
