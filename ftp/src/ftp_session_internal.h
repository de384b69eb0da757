// The file-transfer session of one control connection (internal to the ftp library).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "ftp/ftp_wire.h"
#include "inetcli/inet_client.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"
#include "svc/login_guard.h"
#include "tcpconn/tcp_conn.h"
#include "zp/zp_ipaddr.h"
#include "zp/zp_log.h"
#include "zp/zp_modlog.h"

#define FTPLog ModuleLogOf<kLogFTP>
// Characters FTP log lines also escape in client text, beside control bytes and backslashes: the
// quotes that delimit names in those lines.
constexpr const char kFTPLogQuoted[] = "'\"";

// The text of a failed open of a client-named object: the table's words for code, else other.
// The code goes to the log.
const char* FTPOpenErrorText(ZPErr r, const char* other);
// Which of the error tables (ftp_errors.cpp) answers a code.
enum FTPErrorKind { kFTPErrLogin, kFTPErrGuestLogin, kFTPErrPublicDir };

// The process-wide pool of passive ports (all sessions run on the kernel thread).
FTPPassivePool& FTPPortPool();
// The name of a listing item (its counted name, or field 8010 of the row).
std::string FTPItemName(const MLItem* item);

class CICFTP;
// One command of the logged-in dispatch table.
struct FTPCommand {
    const char* word;
    void (CICFTP::*handler)(const std::string& arg);
    uint8_t flags;
};
enum : uint8_t {
    kCmdClearRename = 1,   // clears a pending RNFR first
    kCmdClearRest = 2,     // clears the restart offset first
    kCmdNeedsProt = 4,     // refused while TLS is required and PROT P was not given
    kCmdNamedOnly = 8,     // changes the store: refused for guests
};

class CICFTP : public CInetClient, public CInetSvc {
public:
    CICFTP();
    ~CICFTP() override;

    void Run(ZPTaskID task) override;
    ZPErr Idle() override;
    ZPErr IdleConn(int32_t ms) override;
    uint64_t GetBytesTransferred() override;

    // ---- commands after login (ftp_commands.cpp, ftp_transfer.cpp) ----
    void CmdCWD(const std::string& arg);
    void CmdCDUP(const std::string& arg);
    void CmdPWD(const std::string& arg);
    void CmdSMNT(const std::string& arg);
    void CmdMKD(const std::string& arg);
    void CmdRMD(const std::string& arg);
    void CmdDELE(const std::string& arg);
    void CmdRNFR(const std::string& arg);
    void CmdRNTO(const std::string& arg);
    void CmdSIZE(const std::string& arg);
    void CmdMDTM(const std::string& arg);
    void CmdREST(const std::string& arg);
    void CmdALLO(const std::string& arg);
    void CmdPBSZ(const std::string& arg);
    void CmdPROT(const std::string& arg);
    void CmdMLST(const std::string& arg);
    void CmdACCT(const std::string& arg);
    void CmdRelogin(const std::string& arg);
    void CmdQUIT(const std::string& arg);
    void CmdABOR(const std::string& arg);
    void CmdPORT(const std::string& arg);
    void CmdEPRT(const std::string& arg);
    void CmdPASV(const std::string& arg);
    void CmdEPSV(const std::string& arg);
    void CmdLIST(const std::string& arg);
    void CmdNLST(const std::string& arg);
    void CmdMLSD(const std::string& arg);
    void CmdRETR(const std::string& arg);
    void CmdSTOR(const std::string& arg);
    void CmdSTOU(const std::string& arg);
    void CmdAPPE(const std::string& arg);

private:
    // ---- replies ----
    // Sends one reply line; false (and the session marked failed) when it cannot be sent.
    bool Reply(const char* format, ...) ZP_PRINTF(2, 3);
    bool ReplyLines(const std::vector<std::string>& lines);
    // The error table's reply to code, its code logged; a guest login's code that its table does
    // not name is answered as a refused login.
    bool ReplyError(FTPErrorKind kind, ZPErr code);
    // Whether the table of kind has its own words for code.
    static bool HasErrorReply(FTPErrorKind kind, ZPErr code);
    // Login-free commands (SITE, HELP, FEAT, OPTS, SYST, TYPE, STRU, MODE, NOOP, STAT, LANG):
    // 1 handled, -1 the reply could not be sent, 0 not one of them.
    int SiteCommand(const std::string& word, const std::string& arg);

    // ---- before login (ftp_session.cpp) ----
    void PreLoginCommand(const std::string& word, const std::string& arg, bool* stop);
    bool AuthTLS();
    bool StartServerTLS(CTCPConn* conn);
    bool Login();
    void LoginComplete();
    void TimeoutReply();
    // The wait of the dialogue before login for the client's next bytes.
    void WaitBeforeLogin();

    // ---- the logged-in loop ----
    void HandleLine(const std::string& line);
    // Reads one control line when one is there: 1 a line, 0 none yet, -1 the stream ended.
    int ReadControlLine(std::string* line);

    // ---- paths (ftp_paths.cpp) ----
    // Reads a path argument: unescaped and in the server's code page; false when missing.
    bool PathArgument(const std::string& raw, std::string* out);
    // Opens the object a path names (absolute or relative to cwdPath) on top of the session's
    // stack; fills resolvedPath. 0 or the core server's code.
    ZPErr OpenPath(const std::string& path);
    // Closes everything the session holds open and opens cwdPath again.
    ZPErr ReopenCwd();
    void CloseAllObjects();
    // Closes the current object for good: a later open asks the server again.
    void CloseCurrent();
    bool CurrentIsFolder();
    // The entry of a name in the current object's listing (case ignored); false when none.
    bool FindListItemByName(const std::string& name, MLItem* out);
    // The entry of the item with this message id in the current object's listing.
    bool FindListItemByID(uint32_t id, uint32_t idHigh, MLItem* out);
    // RNTO into another folder: the item moved there, then given its new name.
    int MoveItemTo(int16_t source, const MLItem& item, const std::string& targetFolder, const std::string& name);
    // A path's item (relative to the current directory): its folder opened and left current.
    bool OpenItemParent(const std::string& arg, std::string* name, MLItem* out);
    // A path's item, looked up in its folder's listing; the current object is unchanged.
    bool FindItemByPath(const std::string& arg, MLItem* out);
    FTPListEntry EntryOf(const MLItem* item);
    void DeleteItem(const std::string& raw, bool folderWanted);

    // ---- data link and transfers (ftp_transfer.cpp) ----
    bool IsPassive() const { return fDataMode == 3 || fDataMode == 5 || fDataMode == 6; }
    // Leaves fDataConn and fDataStream ready; false after a 425 reply or a closed control link.
    bool OpenDataLink(const char* what);
    void CloseDataConn();
    void ClosePassiveListener();
    bool ListenPassive(const ZPIPAddr& at, const char* noPortReply, ZPErr* error);
    // Ends a transfer on the data link: close, wait until closed.
    void FinishDataStream();
    // Until the data stream is closed (its last bytes have left), within millis: the data
    // socket's events (the send finished, the peer's close) end each wait.
    void AwaitDataStreamClosed(uint64_t millis);
    // Sleeps until the data connection's next event, at most millis.
    void WaitDataEvent(uint32_t millis);
    // Checks the control connection between slices of a transfer; true when ABOR arrived.
    bool AbortRequested();
    bool SendListing(int kind, const std::string& target);
    bool SendFileData(const std::string& path);
    void ReceiveUpload(const std::string& name, int kind);
    // The ids of the files of this name in the current folder's listing.
    std::vector<int32_t> FileIdsNamed(const std::string& name);
    // The data link's bytes into the new file, then its end: false when the upload broke off.
    bool ReceiveUploadData();
    // The files an upload replaced, deleted from the folder (parent, relative to cwdPath).
    void DeleteReplacedFiles(const std::string& parent, const std::vector<int32_t>& older);

    friend struct FTPCommandTable;

public:
    // Configuration and state, public for the command files.
    std::string hostName = "localhost";
    std::string passiveAddresses;
    int32_t timeoutSecs = 600;
    int16_t tlsMode = 0;
    int16_t tlsConfigured = 0;  // the configured mode: 1 requires TLS and protected data
    std::string certName;
    std::unique_ptr<CCmdStrm> ctrlStream;
    std::unique_ptr<CTCPConn> dataConn;
    std::unique_ptr<CCmdStrm> dataStream;
    std::unique_ptr<CTCPConn> pasvListener;
    ZPTaskID taskId = nullptr;
    bool tlsActive = false;
    uint32_t protLevel = 0;
    bool pbszSeen = false;
    int authKind = 0;  // 0 plain, 1 MD5 challenge
    std::string challenge;
    int32_t cmdState = 0;
    bool msdosListing = false;
    std::string userName;
    std::string password;
    int32_t mountPoint = 0;
    int32_t anonymousAccess = 0;
    bool binaryType = false;
    int32_t fDataMode = 0;
    bool utf8Off = false, utf8On = false, renamePending = false;
    ZPIPAddr portAddr{};
    uint16_t portPort = 21;
    uint16_t pasvPort = 0;
    uint64_t restOffset = 0;
    std::string renameFrom;
    std::string cwdPath = "/";
    std::string savedCwdPath = "/";
    std::string resolvedPath;
    int32_t mlstFacts = kFactAll;
    int16_t strikeSwitch = 50;
    int32_t failedLogins = 0;
    char clientAddress[48] = {};
    CLoginTally tally{"FTP", ""};
    CLoginAttempts attempts;  // the passwords refused on this connection
    bool sendFailed = false;
    bool loggedOutEvent = false;
    bool loginDone = false;
    std::string pendingLine;  // a command that arrived during a transfer
};
