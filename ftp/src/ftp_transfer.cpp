// Data connections and transfers of the file-transfer session: PORT, EPRT, PASV, EPSV (and EPSV
// ALL), the data link with its peer check and TLS under PROT P, listings (LIST, NLST, MLSD),
// downloads (RETR) and uploads (STOR, STOU, APPE).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "ftp_session_internal.h"
#include "tcpconn/ser_ssl.h"
#include "zp/zp_clock.h"
#include "zp/zp_config.h"
#include "zp/zp_task.h"
#include "zp/cfg_fields.h"
#include "zp/zp_wait.h"

namespace {

constexpr ZPErr kFTPErrResumeMismatch = 1211; // REST of a store elsewhere than the stored end

uint16_t CfgPort(int16_t field, uint16_t fallback) {
    int16_t v = int16_t(fallback);
    GetCfgShort(nullptr, &v, kCfgFormFTP, field, 0);
    return uint16_t(v);
}

}  // namespace

// ---- data-link modes -----------------------------------------------------------------------------------

void CICFTP::CmdPORT(const std::string& arg) {
    if (fDataMode == 6) {
        Reply("503 PORT may not be issued after session switched to EPSV ALL");
        return;
    }
    renamePending = false;
    restOffset = 0;
    uint8_t a[4];
    uint16_t port = 0;
    if (arg.empty() || !ParsePortArgument(arg, a, &port)) {
        Reply("500 Command unrecognized");
        return;
    }
    ZPIPAddr addr{}, peer{};
    IPAddrFromV4(addr, uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]);
    connection->GetPeerAddr(&peer);
    // Data goes only to the client's own address, and never to a privileged port.
    if (!IPAddrEqual(addr, peer) || port < 1024) {
        Reply("501 Invalid PORT");
        return;
    }
    portAddr = addr;
    portPort = port;
    ClosePassiveListener();
    CloseDataConn();
    fDataMode = 2;
    Reply("200 PORT command successful.");
}

void CICFTP::CmdEPRT(const std::string& arg) {
    if (fDataMode == 6) {
        Reply("503 EPRT may not be issued after session switched to EPSV ALL");
        return;
    }
    renamePending = false;
    restOffset = 0;
    if (arg.empty()) {
        Reply("500 Command unrecognized");
        return;
    }
    int family = 0;
    std::string text;
    uint32_t port = 0;
    switch (ParseEprtArgument(arg, &family, &text, &port)) {
    case kEprtBadDelimiter: Reply("501 Illegal delimiter, must be between ASCII 33 - 126 (inclusive)"); return;
    case kEprtMissingField: Reply("500 Invalid number of parameters"); return;
    case kEprtBadFamily: Reply("522 Only IPv4 and IPv6 address families supported"); return;
    case kEprtBadPort: Reply("501 Invalid PORT"); return;
    case kEprtOK: break;
    }
    ZPIPAddr addr{}, peer{};
    IPAddrParse(addr, text.c_str());
    connection->GetPeerAddr(&peer);
    if (IPAddrIsAny(addr) || !IPAddrEqual(addr, peer) || port < 1024) {
        Reply("501 Invalid PORT");
        return;
    }
    portAddr = addr;
    portPort = uint16_t(port);
    ClosePassiveListener();
    CloseDataConn();
    fDataMode = 4;
    Reply("200 EPRT command successful.");
}

void CICFTP::ClosePassiveListener() {
    if (pasvListener) {
        FTPPortPool().Release(pasvPort);
        pasvListener->Close(true, 0);
        pasvListener.reset();
        pasvPort = 0;
    }
    if (fDataMode == 3 || fDataMode == 5) fDataMode = 0;
}

void CICFTP::CloseDataConn() {
    if (dataStream) {
        if (dataStream->Initialised()) {
            dataStream->Close();
            AwaitDataStreamClosed(5000);
        }
        dataStream.reset();
    }
    if (dataConn) {
        dataConn->Close(true, 0);
        dataConn.reset();
    }
    if (fDataMode == 2 || fDataMode == 4) fDataMode = 0;
}

void CICFTP::CmdPASV(const std::string&) {
    if (fDataMode == 6) {
        Reply("503 PASV may not be issued after session switched to EPSV ALL");
        return;
    }
    ClosePassiveListener();
    CloseDataConn();
    // The address announced: the first IPv4 entry of the configured list ("*": the address the
    // client reached us on); without a list, that same address.
    ZPIPAddr local{};
    IPAddrParse(local, connection->GetLocalIPText());
    ZPIPAddr a{};
    if (passiveAddresses.empty()) {
        if (IPAddrIsV4(local)) a = local;
    } else {
        std::string list = passiveAddresses;
        size_t i = 0;
        while (i <= list.size()) {
            size_t j = list.find(';', i);
            if (j == std::string::npos) j = list.size();
            std::string entry = list.substr(i, j - i);
            i = j + 1;
            if (entry == "*") {
                if (IPAddrIsV4(local)) a = local;
                break;
            }
            ZPIPAddr e{};
            IPAddrParse(e, entry.c_str());
            if (!IPAddrIsAny(e) && IPAddrIsV4(e)) {
                a = e;
                break;
            }
        }
    }
    uint32_t v4 = IPAddrGetV4(a);
    if (v4 == 0) {
        FTPLog(2, "Unable to enter IPv4 PASV mode due to lack of available IPv4 host addresses");
        Reply("522 No IPv4 host addresses available on this server, use EPSV (2)");
        return;
    }
    ZPErr r = 0;
    if (!ListenPassive(a, "425 No free ports currently available for passive mode, please try again later", &r)) {
        if (r) {
            char bind[64];
            IPAddrToText(bind, sizeof bind, a, kZPIPTextDotted);
            FTPLog(2, "Unable to enter IPv4 PASV mode on %s, error %d", bind, int(r));
        }
        return;
    }
    fDataMode = 3;
    Reply(protLevel == 3 ? "227 Entering Passive Mode over SSL (%u,%u,%u,%u,%u,%u)."
                         : "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).",
          v4 >> 24, (v4 >> 16) & 255, (v4 >> 8) & 255, v4 & 255, unsigned(pasvPort >> 8), unsigned(pasvPort & 255));
}

// Takes a port of the passive pool and listens on it at the address (with the certificate under
// PROT P). A port of the range that another program holds is passed over for the next free one:
// the range is shared with the machine, and one busy port must not fail the request. On failure
// the reply is sent, every port taken given back and the listener's last error, if it got that
// far, left in *error.
bool CICFTP::ListenPassive(const ZPIPAddr& at, const char* noPortReply, ZPErr* error) {
    *error = 0;
    std::vector<uint16_t> busy;  // held while the other ports are tried, so none is drawn twice
    auto giveBack = [&busy]() {
        for (uint16_t p : busy) FTPPortPool().Release(p);
    };
    char bind[64];
    IPAddrToText(bind, sizeof bind, at, kZPIPTextDotted);
    for (;;) {
        pasvPort = FTPPortPool().Alloc(CfgPort(kCfgFTPPassiveFirstPort, 3000),
                                       CfgPort(kCfgFTPPassiveLastPort, 3512));
        if (pasvPort == 0) {
            giveBack();
            Reply("%s", busy.empty() ? noPortReply : "425 Can't build data connection: System memory exhausted.");
            return false;
        }
        pasvListener.reset(new (std::nothrow) CTCPConn());
        if (!pasvListener) {
            FTPPortPool().Release(pasvPort);
            pasvPort = 0;
            giveBack();
            Reply("425 Can't build data connection: System memory exhausted.");
            return false;
        }
        if (protLevel == 3) pasvListener->SetCertName(certName.c_str());
        *error = pasvListener->CreateListener(pasvPort, 0, bind);
        if (!*error) break;
        FTPLog(3, "Passive port %u could not be opened (error %d); trying another", unsigned(pasvPort), int(*error));
        busy.push_back(pasvPort);
        pasvListener->Close(true, 0);
        pasvListener.reset();
        pasvPort = 0;
    }
    giveBack();
    *error = 0;
    return true;
}

void CICFTP::CmdEPSV(const std::string& arg) {
    std::string localText = connection->GetLocalIPText();
    ZPIPAddr local{};
    IPAddrParse(local, localText.c_str());
    int family = IPAddrIsV4(local) ? 1 : 2;
    bool anyLocal = localText == "::1";
    CloseDataConn();
    ClosePassiveListener();
    if (!arg.empty()) {
        if (arg == "ALL" || arg == "all") {
            fDataMode = 6;
            Reply("200 EPSV ALL command successful.");
            return;
        }
        if (arg == "1" && family == 2 && !anyLocal) {
            Reply("522 Requested network protocol not supported, use (2)");
            return;
        }
        if (arg == "2" && family == 1 && !anyLocal) {
            Reply("522 Requested network protocol not supported, use (1)");
            return;
        }
        if (arg != "1" && arg != "2") {
            Reply("522 Requested network protocol not supported, use (1,2)");
            return;
        }
    }
    ZPErr r = 0;
    if (!ListenPassive(local, "425 No free ports currently available for extended passive mode, please try again later",
                       &r))
        return;
    if (fDataMode != 6) fDataMode = 5;
    Reply("229 Entering Extended Passive Mode (|||%u|).", unsigned(pasvPort));
}

// ---- the data link ---------------------------------------------------------------------------------------

bool CICFTP::AbortRequested() {
    if (!ctrlStream) return true;
    if (!pendingLine.empty()) return false;
    std::string line;
    int got = ReadControlLine(&line);
    if (got < 0) return true;
    if (got == 0) return false;
    // A Telnet interrupt in front of ABOR is passed over.
    size_t i = 0;
    while (i < line.size() && (uint8_t(line[i]) >= 240 || line[i] == ' ')) i++;
    // ABOR as a whole word ("ABORT" is another command, kept for after the transfer).
    const char* word = line.c_str() + i;
    if (strncasecmp(word, "ABOR", 4) == 0 && (word[4] == '\0' || word[4] == ' ')) return true;
    pendingLine = line;
    return false;
}

bool CICFTP::OpenDataLink(const char* what) {
    if (!IsPassive()) {
        CloseDataConn();
        dataConn.reset(new (std::nothrow) CTCPConn());
        if (!dataConn) {
            Reply("425 Can't build data connection: System memory exhausted.");
            return false;
        }
        char text[64];
        IPAddrToText(text, sizeof text, portAddr, kZPIPTextDotted);
        FTPLog(3, protLevel == 3 ? "Opening SSL data connection to %s:%u for %s"
                                 : "Opening data connection to %s:%u for %s",
               text, unsigned(portPort), what);
        if (dataConn->ConnectAddr(portAddr, portPort, uint32_t(timeoutSecs)) != 0) {
            dataConn.reset();
            FTPLog(3, "Error opening data connection: connection refused");
            Reply("425 Can't build data connection: Connection refused.");
            return false;
        }
        // Under PROT P an active data connection is protected too: this side is the TLS server.
        if (protLevel == 3 && !StartServerTLS(dataConn.get())) {
            CloseDataConn();
            Reply("425 Can't build data connection: TLS negotiation failed.");
            return false;
        }
    } else {
        if (dataConn && dataStream && dataStream->Status(nullptr) == 0) return true;
        CloseDataConn();
        if (!pasvListener) {
            Reply("425 Can't build data connection: System memory exhausted.");
            return false;
        }
        FTPLog(3, protLevel == 3 ? "Waiting for SSL data connection on port %u for %s"
                                 : "Waiting for data connection on port %u for %s",
               unsigned(pasvPort), what);
        ZPIPAddr peer{};
        connection->GetPeerAddr(&peer);
        uint64_t deadline = ZPTickCount() + uint64_t(timeoutSecs) * 60;
        while (!dataConn) {
            if (CTCPConn* c = pasvListener->Listen()) {
                ZPIPAddr from{};
                c->GetPeerAddr(&from);
                if (!IPAddrEqual(from, peer)) {
                    // Another address: dropped without a word, the wait goes on.
                    FTPLog(2, "Data connection from %s refused", c->GetPeerIPText());
                    c->Close(true, 0);
                    delete c;
                    continue;
                }
                dataConn.reset(c);
                break;
            }
            if (AbortRequested()) {
                Reply("225 Abort successful.");
                return false;
            }
            if (ZPTickCount() > deadline) {
                Reply("425 Can't build data connection: Connection timed out.");
                return false;
            }
            pasvListener->WaitForEvent(10);
        }
        FTPLog(3, "Received data connection on port %u for %s", unsigned(pasvPort), what);
    }
    // A protected data link offers no session tickets. The file moves one way only, so a client
    // that uploads never reads from the link: tickets sent after the handshake would stay unread
    // in its receive buffer, and closing a socket with unread input makes its kernel answer with
    // a reset instead of an orderly close, which cuts off the end of the upload.
    if (CSerTCPSSL* t = dynamic_cast<CSerTCPSSL*>(dataConn->Driver()); t && t->Session())
        SSL_set_num_tickets(t->Session(), 0);
    dataStream.reset(new (std::nothrow) CCmdStrm());
    if (!dataStream || dataStream->Init(dataConn.get(), uint32_t(timeoutSecs), 0, 1023, 1023) != 0) {
        dataStream.reset();
        CloseDataConn();
        Reply("425 Can't build data connection: System memory exhausted.");
        return false;
    }
    return true;
}

void CICFTP::FinishDataStream() {
    if (!dataStream) return;
    dataStream->Close();
    AwaitDataStreamClosed(3000);
}

void CICFTP::AwaitDataStreamClosed(uint64_t millis) {
    (void)ZPWaitUntil([this] { return dataStream->Event(0) == 2; }, [this](uint32_t) { WaitDataEvent(10); },
                      ZPWaitLimit{.millis = millis});
}

void CICFTP::WaitDataEvent(uint32_t millis) {
    if (dataConn)
        dataConn->WaitForEvent(millis);
    else
        ZPTaskYieldMillis(millis, true);
}

// ---- listings -----------------------------------------------------------------------------------------------

namespace {
enum { kListNames = 0, kListLong = 1, kListFacts = 2 };

// The host's time zone name: TZ when set (empty: UTC), else where /etc/localtime points, else
// /etc/timezone. Read once.
const std::string& HostZoneName() {
    static const std::string name = [] {
        if (const char* tz = getenv("TZ")) return std::string(tz);
        char link[512];
        ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
        if (n > 0) return std::string(link, size_t(n));
        std::string text;
        if (FILE* f = fopen("/etc/timezone", "r")) {
            char line[256];
            if (fgets(line, sizeof line, f)) text = line;
            fclose(f);
        }
        return text;
    }();
    return name;
}
}  // namespace

void CICFTP::CmdNLST(const std::string& raw) { SendListing(kListNames, raw); }
void CICFTP::CmdMLSD(const std::string& raw) { SendListing(kListFacts, raw); }
void CICFTP::CmdLIST(const std::string& raw) {
    // Options such as "-la" are dropped; a path after them is honoured.
    std::string arg = raw;
    while (!arg.empty() && arg[0] == '-') {
        size_t sp = arg.find(' ');
        arg = sp == std::string::npos ? "" : arg.substr(sp + 1);
        while (!arg.empty() && arg[0] == ' ') arg.erase(0, 1);
    }
    SendListing(kListLong, arg);
}

bool CICFTP::SendListing(int kind, const std::string& raw) {
    static const char* const kWhat[] = {"NLST", "LIST", "MLSD"};
    std::string arg;
    bool hasArg = !raw.empty() && PathArgument(raw, &arg);
    if (!OpenDataLink(kWhat[kind])) return false;
    bool pushed = false;
    std::string listed = cwdPath;
    if (!hasArg) {
        // A fresh open: the listing shows what was changed since the folder was opened.
        ZPErr r = ReopenCwd();
        if (r != 0) {
            Reply("550 %.*s: %s.", 216, cwdPath.c_str(), FTPOpenErrorText(r, "No such file or directory"));
            if (!IsPassive()) CloseDataConn();
            return false;
        }
    } else {
        ZPErr r = OpenPath(FTPJoinPath(cwdPath, arg));
        if (r != 0) {
            Reply(
                "550 %.*s: %s.", 216, arg.c_str(),
                FTPOpenErrorText(r, kind == kListFacts ? "No such directory" : "No such file or directory"));
            if (!IsPassive()) CloseDataConn();
            return false;
        }
        pushed = true;
        listed = resolvedPath;
    }
    bool folder = CurrentIsFolder();
    if (!folder && kind == kListFacts) {
        CloseCurrent();
        Reply("550 %.*s: Not a directory.", 216, arg.c_str());
        if (!IsPassive()) CloseDataConn();
        return false;
    }
    Reply(kind == kListFacts ? "150 Opening %s mode data connection for 'directory list'."
                             : "150 Opening %s mode data connection for 'file list'.",
          binaryType ? "BINARY" : "ASCII");
    int64_t now = int64_t(time(nullptr));
    // LIST shows times as the server's clocks read them, as a Unix server's listing does: in the
    // core server's time zone (system profile 7008), else in the host's. MLSD facts (like MDTM)
    // stay in UTC.
    ZPTZId zone = kZPTZNone;
    if (kind == kListLong) zone = FTPListingZone(ZPTZId(GetSysProfileNumber(7008)), HostZoneName());
    bool failed = false, aborted = false;
    auto sendLine = [&](const std::string& line) {
        if (line.empty()) return;
        FTPLog(5, "Data: %s", LogEscapeText(line, 300, kFTPLogQuoted).c_str());
        if (dataStream->SndLineNoVA(line.data(), line.size()) != 0) failed = true;
    };
    if (kind == kListFacts) sendLine(FTPCdirLine(listed, mlstFacts));
    if (folder) {
        fViewFilter.Reset();  // every item is listed
        MLItem* item = nullptr;
        int32_t r = GetFirstMLItemPtr(&item, 1, nullptr);
        int count = 0;
        while (r == 0 && item && !failed) {
            FTPListEntry e = EntryOf(item);
            if (e.type == kFTPObjFile && e.size == 0) {
                // The listing row may lack the size; the item's own file size field has it.
                int32_t s = MLItem::GetFieldLong(item, 12);
                if (s > 0) e.size = uint64_t(uint32_t(s));
            }
            if (kind == kListNames) sendLine(FTPNameLine(e));
            else if (kind == kListLong) sendLine(FTPListLine(e, msdosListing, now, zone));
            else sendLine(FTPMLSDLine(e, mlstFacts));  // items without a type fact are left out
            if (++count % 64 == 0 && AbortRequested()) {
                aborted = true;
                break;
            }
            r = GetNextMLItemPtr(&item, 1, nullptr);
        }
    } else if (MLItem* own = GetObjectItem(-1)) {
        FTPListEntry e = EntryOf(own);
        if (CInetObject* o = GetInetObject(-1)) e.size = o->DataForkSize();
        if (kind == kListNames) sendLine(FTPNameLine(e));
        else sendLine(FTPListLine(e, msdosListing, now, zone));
    }
    if (pushed) CloseCurrent();
    if (aborted) {
        CloseDataConn();
        Reply("426 Transfer aborted. Data connection closed.");
        Reply("226 Abort successful.");
        return false;
    }
    if (failed) {
        FTPLog(3, "An error occured on the data connection; disconnecting");
        CloseDataConn();
        Reply("500 Unexpected error.");
        return false;
    }
    FinishDataStream();
    Reply("226 Transfer complete.");
    CloseDataConn();
    return true;
}

// ---- downloads -------------------------------------------------------------------------------------------

void CICFTP::CmdRETR(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Command unrecognized");
        return;
    }
    SendFileData(arg);
}

bool CICFTP::SendFileData(const std::string& arg) {
    uint64_t offset = restOffset;
    restOffset = 0;
    if (!OpenDataLink("RETR")) return false;
    std::string path = arg[0] == '/' || arg[0] == '~' ? arg : cwdPath + arg;
    ZPErr r = OpenPath(path);
    if (r != 0) {
        Reply("550 %.*s: %s.", 216, arg.c_str(), FTPOpenErrorText(r, "No such file or directory"));
        if (!IsPassive()) CloseDataConn();
        return false;
    }
    uint16_t type = GetObjectType(-1);
    if (IsContainerType(type)) {
        CloseCurrent();
        Reply("550 %.*s: No such file or directory.", 216, arg.c_str());
        if (!IsPassive()) CloseDataConn();
        return false;
    }
    uint16_t dataKind = type == kFTPObjFile ? 12 : 6;
    Reply("150 Opening %s mode data connection for %.*s.", binaryType ? "BINARY" : "ASCII", 216, arg.c_str());
    std::vector<uint8_t> buffer(65536);
    std::string ascii;
    FTPAsciiFilter filter;
    uint64_t position = offset;
    bool failed = false, aborted = false, serverError = false;
    bool ended = false;
    while (!ended) {
        // The buffer is filled before it goes out: a read gives what the last receive step
        // brought (a few frames), and one send per buffer costs far fewer system calls than one
        // per read.
        uint64_t length = 0;
        int32_t rr = 0;
        while (length < buffer.size()) {
            uint64_t n = buffer.size() - length;
            rr = ReadObjectDataEx(dataKind, buffer.data() + length, &n, position + length, 1);
            FTPLog(6, "FILL: result %d, %llu bytes at %llu", int(rr), (unsigned long long)n,
                   (unsigned long long)(position + length));
            if (rr != 0 || n == 0) break;
            length += n;
        }
        if (rr == 3) ended = true;
        else if (rr == 1 || (rr != 0 && rr != 2)) serverError = true;
        if (serverError || (ended && length == 0)) break;
        if (length > 0) {
            position += length;
            ZPErr s;
            if (binaryType) {
                s = dataStream->SendData(buffer.data(), size_t(length));
            } else {
                ascii.clear();
                filter.More(buffer.data(), size_t(length), &ascii);
                s = dataStream->SendData(ascii.data(), ascii.size());
            }
            if (s != 0) {
                failed = true;
                break;
            }
            dataStream->SetTimeout(uint32_t(timeoutSecs));
            ctrlStream->SetTimeout(uint32_t(timeoutSecs));
        }
        if (AbortRequested()) {
            aborted = true;
            break;
        }
    }
    CloseCurrent();
    if (aborted) {
        CloseDataConn();
        Reply("426 Transfer aborted. Data connection closed.");
        Reply("226 Abort successful.");
        return false;
    }
    if (serverError) {
        FTPLog(3, "Error opening data connection: %d", int(kInetErrOpenFailed));
        CloseDataConn();
        Reply("425 Can't build data connection: Unknown Server error.");
        return false;
    }
    if (failed) {
        CloseDataConn();
        Reply("426 Connection closed; transfer aborted.");
        return false;
    }
    FinishDataStream();
    Reply("226 Transfer complete.");
    CloseDataConn();
    return true;
}

// ---- uploads ------------------------------------------------------------------------------------------------

namespace {
enum { kStoreReplace = 0, kStoreUnique = 1, kStoreAppend = 2 };
}

void CICFTP::CmdSTOR(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Invalid number of parameters");
        return;
    }
    ReceiveUpload(arg, kStoreReplace);
}

void CICFTP::CmdAPPE(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Invalid number of parameters");
        return;
    }
    ReceiveUpload(arg, kStoreAppend);
}

void CICFTP::CmdSTOU(const std::string&) {
    char name[64];
    snprintf(name, sizeof name, "FTPFile-%08lX%s", (unsigned long)(ZPTickCount() & 0xFFFFFFFF),
             binaryType ? "" : ".txt");
    ReceiveUpload(name, kStoreUnique);
}

void CICFTP::ReceiveUpload(const std::string& arg, int kind) {
    uint64_t offset = restOffset;
    restOffset = 0;
    if (!OpenDataLink("STOR")) return;
    std::string parent, name = arg;
    size_t cut = arg.rfind('/');
    if (cut != std::string::npos) {
        parent = arg.substr(0, cut + 1);
        name = arg.substr(cut + 1);
    }
    if (userName.empty() || name.empty() || name.size() > 63) {
        Reply("550 Can't create file: insufficient permission?");
        CloseDataConn();
        return;
    }
    ZPErr r = OpenPath(parent.empty() ? cwdPath : FTPJoinPath(cwdPath, parent));
    if (r != 0) {
        Reply("550 %.*s: %s.", 216, arg.c_str(), FTPOpenErrorText(r, "No such file or directory"));
        CloseDataConn();
        return;
    }
    if (!CurrentIsFolder()) {
        CloseCurrent();
        Reply("550 %.*s: Not a directory.", 216, parent.c_str());
        CloseDataConn();
        return;
    }
    MLItem existing;
    bool exists = FindListItemByName(name, &existing) && existing.ObjType == kFTPObjFile;
    // A restart continues the stored file when the offset is its size; APPE always continues it.
    // Any other offset is refused: no received byte may be dropped or written at a wrong place.
    bool resume = exists && (kind == kStoreAppend || offset > 0);
    if (offset > 0 && !exists) {
        CloseCurrent();
        Reply("550 Can't restart file upload: file not found on server?");
        CloseDataConn();
        return;
    }
    // The files this upload replaces: deleted once the new data is stored whole, kept otherwise.
    std::vector<int32_t> older;
    if (!resume) older = FileIdsNamed(name);
    // A new file gets the Mac type and creator of its name's MIME Types entry (none: 0) and the
    // server's clock as its creation and modification dates.
    uint32_t macType = 0, macCreator = 0;
    if (!resume) GetUploadTypeCreator(name.c_str(), &macType, &macCreator);
    // Option 1 with the name (no index): the stored file takes the upload; a non-zero value continues it.
    r = resume ? NewUploadedFile(name.c_str(), nullptr, 3, 1) : NewUploadedFileTyped(name.c_str(), macType, macCreator, 0);
    if (r != 0) {
        CloseCurrent();
        Reply(offset ? "550 Can't restart file upload: file not found on server?"
                     : "550 Can't create file: insufficient permission?");
        CloseDataConn();
        return;
    }
    uint64_t held = 0;
    if (CInetObject* o = GetInetObject(-1)) held = o->DataForkSize();
    if (resume && kind != kStoreAppend && offset != held) {
        // Continuing at another place than the end of the stored data is refused.
        CloseCurrent();
        Reply("550 error %d occurred.", int(kFTPErrResumeMismatch));
        CloseDataConn();
        return;
    }
    if (kind == kStoreUnique) Reply("150 FILE:%s", name.c_str());
    else Reply("150 Opening %s mode data connection for '%.*s'", binaryType ? "BINARY" : "ASCII", 216, name.c_str());
    bool broken = !ReceiveUploadData();
    if (broken) {
        // The partial upload is thrown away and the older file stays.
        if (!resume) DeleteObject(-1);
        CloseCurrent();
        CloseDataConn();
        ReopenCwd();
        Reply("426 Connection closed; transfer aborted.");
        return;
    }
    // The file object is closed at the server too, so that it can be opened again at once.
    CloseCurrent();
    CloseDataConn();
    if (!older.empty()) DeleteReplacedFiles(parent, older);
    ReopenCwd();
    Reply("226 Transfer complete.");
}

std::vector<int32_t> CICFTP::FileIdsNamed(const std::string& name) {
    std::vector<int32_t> ids;
    fViewFilter.Reset();
    MLItem* item = nullptr;
    for (int32_t rr = GetFirstMLItemPtr(&item, 1, nullptr); rr == 0 && item; rr = GetNextMLItemPtr(&item, 1, nullptr))
        if (item->ObjType == kFTPObjFile && strcasecmp(FTPItemName(item).c_str(), name.c_str()) == 0)
            ids.push_back(int32_t(MLItem::GetMessageID(item)));
    return ids;
}

bool CICFTP::ReceiveUploadData() {
    // Received bytes go up in whole chunks of the link's upload size, 64 of them at most a round
    // (a whole number of windows for any window the link may have agreed), so that every frame is
    // full and a window leaves in one send; a part of a chunk waits in front of the buffer for the
    // next bytes or the end of the data.
    const size_t chunk = size_t(std::max<int32_t>(UploadChunkSize(), 1));
    std::vector<uint8_t> buffer(chunk * 64);
    size_t waiting = 0;
    auto sendHeld = [&](bool all) {
        size_t n = all ? waiting : waiting - waiting % chunk;
        if (n == 0) return true;
        if (UploadFile(buffer.data(), n, 12, false) != 0) return false;
        std::memmove(buffer.data(), buffer.data() + n, waiting - n);
        waiting -= n;
        return true;
    };
    bool orderly = false, broken = false;
    for (;;) {
        if (waiting == buffer.size() && !sendHeld(false)) {
            broken = true;
            break;
        }
        size_t n = buffer.size() - waiting;
        ZPErr rr = dataStream->Rcv(buffer.data() + waiting, &n);
        if (rr == 0 && n > 0) {
            waiting += n;
            dataStream->SetTimeout(uint32_t(timeoutSecs));
            ctrlStream->SetTimeout(uint32_t(timeoutSecs));
            continue;
        }
        if (rr == kCmdStrmNoData) {
            // Nothing more for now: the whole chunks go up before the wait.
            if (!sendHeld(false)) {
                broken = true;
                break;
            }
            // Under TLS the client ends its data with a close_notify and waits for ours before it
            // closes the socket: that is the orderly end of the upload.
            if (CSerTCPSSL* t = dynamic_cast<CSerTCPSSL*>(dataConn->Driver()))
                if (t->Session() && (SSL_get_shutdown(t->Session()) & SSL_RECEIVED_SHUTDOWN)) {
                    // The records before the close_notify may still wait in the TLS layer.
                    dataStream->Event(1);
                    size_t more = buffer.size() - waiting;
                    if (more > 0 && dataStream->Rcv(buffer.data() + waiting, &more) == 0 && more > 0) {
                        waiting += more;
                        continue;
                    }
                    if (waiting == buffer.size() || SSL_pending(t->Session()) > 0) continue;
                    orderly = true;
                    break;
                }
            int e = dataStream->Event(1);
            if (e == 3) {
                broken = true;
                break;
            }
            if (!ctrlStream || ctrlStream->Status(nullptr) == 2) {
                broken = true;
                break;
            }
            dataConn->WaitForEvent(20);
            continue;
        }
        // The end of the data: an orderly close ends the input only; a reset closes the stream.
        orderly = dataStream->Status(nullptr) == 0;
        if (CSerTCPSSL* t = dynamic_cast<CSerTCPSSL*>(dataConn->Driver()); t && t->Session()) {
            // Under TLS the close_notify is the orderly end, whatever the socket did after it;
            // records the TLS layer decrypted before it are still taken.
            bool failed = false;
            for (;;) {
                if (waiting == buffer.size() && !sendHeld(false)) {
                    failed = true;
                    break;
                }
                size_t more = buffer.size() - waiting;
                if (dataConn->ReadLarge(buffer.data() + waiting, &more) != 0 || more == 0) break;
                waiting += more;
            }
            orderly = !failed && (SSL_get_shutdown(t->Session()) & SSL_RECEIVED_SHUTDOWN) != 0;
        }
        broken = !orderly;
        break;
    }
    // The part of a chunk still waiting goes up, then the end mark; an upload that cannot end is
    // not reported complete.
    static const uint8_t kNothing = 0;
    return !broken && sendHeld(true) && UploadFile(&kNothing, 0, 12, true) == 0;
}

void CICFTP::DeleteReplacedFiles(const std::string& parent, const std::vector<int32_t>& older) {
    // The replaced files, found again by their ids in a fresh listing of the folder.
    std::string back = cwdPath;
    cwdPath = parent.empty() ? cwdPath : FTPJoinPath(cwdPath, parent);
    if (ReopenCwd() == 0) {
        std::vector<int32_t> doomed;
        fViewFilter.Reset();
        MLItem* item = nullptr;
        for (int32_t rr = GetFirstMLItemPtr(&item, 1, nullptr); rr == 0 && item;
             rr = GetNextMLItemPtr(&item, 1, nullptr))
            if (std::find(older.begin(), older.end(), int32_t(MLItem::GetMessageID(item))) != older.end())
                doomed.push_back(item->Index);
        std::sort(doomed.rbegin(), doomed.rend());
        for (int32_t index : doomed) DeleteObject(int16_t(index));
    }
    cwdPath = back;
}
