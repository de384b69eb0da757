// The POP3 account session: the POP3 dialogue run by the account sessions' common loop.
#include "clients/pop3_msg.h"

#include <new>

#include "gwlink/gw_link.h"
#include "tcpconn/inet_svc.h"
#include "zp/zp_modlog.h"

namespace {

const CollectorSessionKind kPOP3Kind = {
    kCollectorPOP3, kLogPOP3Msg, InetTag('P', 'M', 's', 'g'), 'P', "pop3server@%.255s",
    "X-MG-POP3-Received: from %s [%s]", "POP3", "POP3", CollectorSessionKind::kRewriteWithAddress, true,
};

}  // namespace

CPOP3Msg::CPOP3Msg(CMGConnObject* conn, CollectorDecoderFactory factory, const ImportAccount& account)
    : CCollectorMsg(conn, factory, account, kPOP3Kind) {}

void CPOP3Msg::Run(ZPTaskID task) {
    CollectorDialogueSettings s;
    BeginRun(task, account_.hostName, &s);
    POP3Dialogue dialogue(this, s);
    RunDialogue(&dialogue, 1023);
    EndRun();
}

CInetSvc* NewPOP3Msg() {
    ImportAccount account;
    if (!NextPOP3Request(&account)) return nullptr;
    CMGConnObject* conn = GWConnObject();
    CInetSvc* session = conn ? new (std::nothrow) CPOP3Msg(conn, POP3Collector().decoderFactory, account) : nullptr;
    account.Wipe();
    return session;
}
