// The folder and file commands of a logged-in file-transfer session: directory changes, MKD, RMD,
// DELE, RNFR and RNTO, SIZE, MDTM, REST, ALLO, PBSZ, PROT, MLST, ACCT and QUIT.
#include <cstring>

#include "ftp_session_internal.h"
#include "zp/zp_clock.h"

namespace {

// "a/b/c" -> ("a/b/", "c"); a trailing "/" is dropped first.
void SplitParent(std::string arg, std::string* parent, std::string* name) {
    if (arg.size() > 1 && arg.back() == '/') arg.pop_back();
    size_t cut = arg.rfind('/');
    if (cut == std::string::npos) {
        parent->clear();
        *name = arg;
    } else {
        *parent = arg.substr(0, cut + 1);
        *name = arg.substr(cut + 1);
    }
}

}  // namespace

// ---- directory changes ----------------------------------------------------------------------------------

void CICFTP::CmdCWD(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Command unrecognized");
        return;
    }
    if (arg == "..") {
        CmdCDUP("");
        return;
    }
    if (arg == "*") {
        Reply("250 CWD command successful.");
        return;
    }
    savedCwdPath = cwdPath;
    std::string path = FTPJoinPath(cwdPath, arg);
    CloseAllObjects();
    ZPErr r = OpenPath(path);
    if (r != 0) {
        Reply("550 %.*s: %s.", 216, arg.c_str(), FTPOpenErrorText(r, "No such file or directory"));
        cwdPath = savedCwdPath;
        ReopenCwd();
        return;
    }
    if (!CurrentIsFolder()) {
        Reply("550 %.*s: Not a directory.", 216, resolvedPath.c_str());
        cwdPath = savedCwdPath;
        ReopenCwd();
        return;
    }
    cwdPath = resolvedPath;
    Reply("250 CWD command successful.");
}

void CICFTP::CmdCDUP(const std::string&) {
    savedCwdPath = cwdPath;
    std::string up = FTPParentPath(cwdPath);
    if (strcasecmp(up.c_str(), cwdPath.c_str()) == 0) {
        Reply("250 CWD command successful.");
        return;
    }
    CloseAllObjects();
    ZPErr r = OpenPath(up);
    if (r != 0 || !CurrentIsFolder()) {
        Reply("550 %.*s: %s.", 216, up.c_str(), FTPOpenErrorText(r, "No such file or directory"));
        cwdPath = savedCwdPath;
        ReopenCwd();
        return;
    }
    cwdPath = resolvedPath;
    Reply("250 CWD command successful.");
}

void CICFTP::CmdSMNT(const std::string& arg) {
    if (arg.empty()) {
        Reply("500 Command unrecognized");
        return;
    }
    std::string a = arg;
    for (char& c : a) c = char(toupper(uint8_t(c)));
    int32_t old = mountPoint;
    if (a == "HOMEPAGE") mountPoint = 0;
    else if (a == "DESKTOP") mountPoint = 1;
    else {
        Reply("501 Invalid path name");
        return;
    }
    if (userName.empty()) mountPoint = old;
    savedCwdPath = cwdPath;
    CloseAllObjects();
    ZPErr r = OpenPath(userName.empty() ? "/" : "~/");
    if (r != 0) {
        Reply("550 %.*s: %s.", 216, arg.c_str(), FTPOpenErrorText(r, "Unable to open"));
        mountPoint = old;
        ReopenCwd();
        return;
    }
    // The directory follows the new root, so that PWD and the next relative path agree with it.
    cwdPath = resolvedPath;
    Reply("250 CWD command successful.");
}

void CICFTP::CmdPWD(const std::string&) { Reply("257 \"%.*s\" is current directory.", 216, cwdPath.c_str()); }

// ---- MKD, RMD, DELE ----------------------------------------------------------------------------------------

void CICFTP::CmdMKD(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Command unrecognized");
        return;
    }
    if (userName.empty()) {
        Reply("550 %.*s: directory not created", 216, arg.c_str());
        return;
    }
    std::string parent, name;
    SplitParent(arg, &parent, &name);
    std::string parentPath = parent.empty() ? cwdPath : FTPJoinPath(cwdPath, parent);
    ZPErr r = OpenPath(parentPath);
    bool made = false;
    // "~", "." and ".." name folders that exist already (a client making a path's parents asks for them).
    bool reserved = name == "~" || name == "." || name == "..";
    if (r == 0 && CurrentIsFolder() && !name.empty() && !reserved && !FindListItemByName(name, nullptr)) {
        std::string folderPath = resolvedPath;
        if (CreateObject(kFTPObjFolder, name.c_str(), 0, 0, 0, 0, nullptr, 0) == 0) {
            made = true;
            CloseCurrent();
        }
        resolvedPath = folderPath;
    }
    std::string shown = r == 0 ? resolvedPath : cwdPath;
    if (r == 0) CloseCurrent();
    if (!made) {
        Reply("550 %.*s: directory not created", 216, name.c_str());
        return;
    }
    ReopenCwd();
    Reply("257 \"%.*s%.*s\" MKD command successful.", 216, shown.c_str(), 216, name.c_str());
}

void CICFTP::CmdRMD(const std::string& raw) { DeleteItem(raw, true); }
void CICFTP::CmdDELE(const std::string& raw) { DeleteItem(raw, false); }

// DELE removes files and the other items that are not folders, RMD folders only. The item is
// opened by its path and deleted as itself, not by a position in a listing that another session
// of the same core-server connection may hold in an older state.
void CICFTP::DeleteItem(const std::string& raw, bool folderWanted) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Command unrecognized");
        return;
    }
    std::string path = arg;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    bool deleted = false;
    if (!userName.empty() && !path.empty() && path != "/" && path != "~") {
        std::string full = path[0] == '/' || path[0] == '~' ? path : cwdPath + path;
        if (OpenPath(full) == 0) {
            if (IsContainerType(GetObjectType(-1)) == folderWanted) deleted = DeleteObject(-1) == 0;
            CloseCurrent();
        }
    }
    if (deleted) ReopenCwd();
    if (deleted) Reply("250 %.*s deleted.", 216, arg.c_str());
    else Reply("550 %.*s not deleted.", 216, arg.c_str());
}

// ---- rename -------------------------------------------------------------------------------------------------

// A path's item: the folder part opened, the name looked up in its listing. True with the folder
// still open (the session's current object, its path in resolvedPath) and the item in *out.
bool CICFTP::OpenItemParent(const std::string& arg, std::string* name, MLItem* out) {
    std::string parent;
    SplitParent(arg, &parent, name);
    if (name->empty() || *name == "." || *name == "..") return false;
    std::string parentPath = parent.empty() ? cwdPath : parent[0] == '/' || parent[0] == '~' ? parent
                                                                                           : FTPJoinPath(cwdPath, parent);
    if (OpenPath(parentPath) != 0) return false;
    if (CurrentIsFolder() && FindListItemByName(*name, out)) return true;
    CloseCurrent();
    return false;
}

bool CICFTP::FindItemByPath(const std::string& arg, MLItem* out) {
    std::string name;
    if (!OpenItemParent(arg, &name, out)) return false;
    CloseCurrent();
    return true;
}

void CICFTP::CmdRNFR(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Invalid number of parameters");
        renamePending = false;
        return;
    }
    renamePending = false;
    if (userName.empty() || arg.size() > 1023 || !FindItemByPath(arg, nullptr)) {
        Reply("550 RNFR command failed.");
        return;
    }
    renameFrom = arg;
    renamePending = true;
    Reply("350 %.*s: Rename from ok. Follow with RNTO.", 216, renameFrom.c_str());
}

// The source and the target may be paths. A target in the source's folder renames the item in
// place; one in another folder moves it there first, so that nothing is copied and nothing is lost
// when a step fails (the item stays where the step left it, under a name of its own).
void CICFTP::CmdRNTO(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Invalid number of parameters");
        renamePending = false;
        return;
    }
    if (!renamePending) {
        Reply("503 RNTO command failed, RNFR not previous command.");
        return;
    }
    renamePending = false;
    if (userName.empty()) {
        Reply("550 RNTO command failed.");
        return;
    }
    std::string targetParent, target;
    SplitParent(arg, &targetParent, &target);
    if (target.empty() || target == "." || target == ".." || target.size() > 255) {
        Reply("553 RNTO command failed.");
        return;
    }
    // The target's folder, as the open resolves it.
    std::string targetFolder = cwdPath;
    if (!targetParent.empty()) {
        std::string path = targetParent[0] == '/' || targetParent[0] == '~' ? targetParent
                                                                             : FTPJoinPath(cwdPath, targetParent);
        if (OpenPath(path) != 0) {
            Reply("550 RNTO command failed.");
            return;
        }
        bool folder = CurrentIsFolder();
        targetFolder = resolvedPath;
        CloseCurrent();
        if (!folder) {
            Reply("550 RNTO command failed.");
            return;
        }
    }
    // Nothing stays open below: a folder opened again would share the current directory's object
    // and its listing from before the move.
    CloseAllObjects();
    MLItem item;
    std::string source;
    if (!OpenItemParent(renameFrom, &source, &item)) {
        ReopenCwd();
        Reply("550 RNTO command failed.");
        return;
    }
    int reply = 250;
    if (strcasecmp(resolvedPath.c_str(), targetFolder.c_str()) != 0) {
        reply = MoveItemTo(GetCurrentObjID(), item, targetFolder, target);
    } else {
        if (strcasecmp(target.c_str(), source.c_str()) != 0 && FindListItemByName(target, nullptr)) reply = 553;
        else if (target != source && SetItemName(target.c_str(), int16_t(item.Index)) != 0) reply = 550;
        CloseCurrent();
    }
    ReopenCwd();
    if (reply == 553) Reply("553 RNTO command failed.");
    else if (reply == 550) Reply("550 RNTO command failed.");
    else Reply("250 %.*s%.*s: Rename successful.", 216, targetFolder.c_str(), 216, target.c_str());
}

// The source folder is current and holds item. Opens the target folder above it, refuses a name
// that is taken there, moves the item and renames it in the target's fresh listing, where it is
// found by its id (its index there is not known before). Leaves nothing open.
int CICFTP::MoveItemTo(int16_t source, const MLItem& item, const std::string& targetFolder, const std::string& name) {
    if (OpenPath(targetFolder) != 0) {
        CloseCurrent();
        return 550;
    }
    std::string moved = FTPItemName(&item);
    // An item without an id could not be told from others of its old name once it is there.
    bool renamed = moved != name;
    bool known = MLItem::GetMessageID(&item) != 0 || MLItem::GetMessageIDHigh(&item) != 0;
    int reply = 250;
    if (!CurrentIsFolder()) reply = 550;
    else if (FindListItemByName(name, nullptr) || (renamed && !known)) reply = 553;
    else if (ZPErr r = MoveObject(source, int16_t(item.Index), GetCurrentObjID(), -1)) {
        FTPLog(3, "RNTO: the move into %s failed, reason %d", LogEscapeText(targetFolder, 300, kFTPLogQuoted).c_str(),
               int(r));
        reply = 550;
    }
    CloseCurrent();
    CloseCurrent();
    if (reply != 250 || !renamed) return reply;
    // Opened afresh: the listing read before the move does not hold the item.
    CloseAllObjects();
    MLItem there;
    if (OpenPath(targetFolder) != 0) return 550;
    bool found = FindListItemByID(MLItem::GetMessageID(&item), MLItem::GetMessageIDHigh(&item), &there);
    ZPErr r = found ? SetItemName(name.c_str(), int16_t(there.Index)) : ZPErr(kInetErrNoObject);
    if (r != 0) {
        FTPLog(3, "RNTO: the item moved into %s keeps its name, reason %d",
               LogEscapeText(targetFolder, 300, kFTPLogQuoted).c_str(), int(r));
        reply = 550;
    }
    CloseCurrent();
    return reply;
}

// ---- SIZE, MDTM, REST, ALLO ----------------------------------------------------------------------------------

void CICFTP::CmdSIZE(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Invalid number of parameters");
        return;
    }
    std::string path = arg[0] == '/' || arg[0] == '~' ? arg : cwdPath + arg;
    ZPErr r = OpenPath(path);
    if (r != 0) {
        Reply("550 %.*s: %s.", 216, arg.c_str(), FTPOpenErrorText(r, "Unable to open object"));
        return;
    }
    uint16_t type = GetObjectType(-1);
    if (IsContainerType(type)) {
        CloseCurrent();
        Reply("550 %.*s: Unable to calculate size.", 216, arg.c_str());
        return;
    }
    uint64_t size = 0;
    if (type == kFTPObjFile) {
        if (CInetObject* o = GetInetObject(-1)) size = o->DataForkSize();
    } else {
        WaitForObject(-1);
        size = GetBodyLength(-1);
    }
    CloseCurrent();
    // An empty file has a size: 0.
    Reply("213 %llu", (unsigned long long)size);
}

void CICFTP::CmdMDTM(const std::string& raw) {
    std::string arg;
    if (!PathArgument(raw, &arg)) {
        Reply("500 Invalid number of parameters");
        return;
    }
    // The argument is a path, as SIZE takes it: a file SIZE finds has a time here too.
    MLItem item;
    if (!FindItemByPath(arg, &item)) {
        Reply("550 %.*s: Not found.", 216, arg.c_str());
        return;
    }
    FTPListEntry e = EntryOf(&item);
    Reply("213 %s", FormatFTPTime(e.modified, kFTPTimeDigits, 0).c_str());
}

void CICFTP::CmdREST(const std::string& arg) {
    uint64_t offset = 0;
    if (!ParseRestArgument(arg, &offset)) {
        restOffset = 0;
        renamePending = false;
        Reply("500 Invalid number of parameters");
        return;
    }
    restOffset = offset;
    Reply("350 RESTarting at %llu", (unsigned long long)restOffset);
}

void CICFTP::CmdALLO(const std::string& arg) {
    int32_t quota = GetSysProfileNumber(7010), usage = GetSysProfileNumber(7009);
    std::string r = AlloReply(arg, uint64_t(quota > 0 ? quota : 0), uint64_t(usage > 0 ? usage : 0));
    Reply("%s", r.c_str());
}

// ---- PBSZ, PROT ------------------------------------------------------------------------------------------

void CICFTP::CmdPBSZ(const std::string& arg) {
    if (!tlsActive) Reply("503 Command supported only over SSL.");
    else if (arg.empty()) Reply("501 Parameter error.");
    else if (arg == "0") Reply("200 Success.");
    else Reply("200 PBSZ=0");
}

void CICFTP::CmdPROT(const std::string& arg) {
    if (arg.empty()) {
        Reply("501 PROT parameter error.");
    } else if (arg == "C" || arg == "c") {
        // Back to clear data connections (RFC 4217); the control connection stays protected.
        protLevel = 0;
        Reply("200 Protection level set to CLEAR.");
    } else if (arg == "P" || arg == "p") {
        if (protLevel == 3) Reply("200 PROT command successfully ignored in PRIVATE mode.");
        else if (tlsActive) {
            protLevel = 3;
            Reply("200 Protection level set to PRIVATE.");
        } else {
            Reply("504 PROT P command not implemented in CLEAR protection mode.");
        }
    } else {
        Reply("504 PROT command not implemented for given parameter.");
    }
}

// ---- MLST ------------------------------------------------------------------------------------------------------

void CICFTP::CmdMLST(const std::string& raw) {
    std::string arg;
    if (raw.empty()) arg = cwdPath.size() > 1 ? cwdPath.substr(0, cwdPath.size() - 1) : cwdPath;
    else if (!PathArgument(raw, &arg)) arg = cwdPath;
    std::string full = arg[0] == '/' || arg[0] == '~' ? arg : cwdPath + arg;
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    // The folder root itself: facts of a folder.
    if (full == "/" || full == "~") {
        FTPListEntry e;
        e.name = full;
        e.type = kFTPObjFolder;
        std::string facts;
        AppendMLSTFacts(e, mlstFacts, &facts);
        Reply("250-Listing %s", full.c_str());
        Reply(" %s %s", facts.c_str(), full.c_str());
        Reply("250 End");
        return;
    }
    std::string parent, name;
    SplitParent(full, &parent, &name);
    ZPErr r = OpenPath(parent);
    if (r != 0) {
        Reply("550 %.*s: %s.", 216, parent.c_str(), FTPOpenErrorText(r, "No such directory"));
        return;
    }
    if (!CurrentIsFolder()) {
        CloseCurrent();
        Reply("550 %.*s: Not a directory.", 216, parent.c_str());
        return;
    }
    MLItem item;
    bool found = FindListItemByName(name, &item);
    CloseCurrent();
    if (!found) {
        Reply("550 %.*s: Not found.", 216, arg.c_str());
        return;
    }
    std::string facts;
    if (!AppendMLSTFacts(EntryOf(&item), mlstFacts, &facts)) {
        Reply("550 %.*s: No such file or directory.", 216, arg.c_str());
        return;
    }
    std::string line = " " + facts + " " + resolvedPath + name;
    if (line.size() > 255) line.resize(255);
    Reply("250-Listing %s", name.c_str());
    Reply("%s", line.c_str());
    Reply("250 End");
}

// ---- the rest ---------------------------------------------------------------------------------------------------

void CICFTP::CmdACCT(const std::string&) { Reply("200 ACCT command successfully ignored."); }

void CICFTP::CmdRelogin(const std::string&) { Reply("530 Can't change login or security."); }

void CICFTP::CmdQUIT(const std::string&) {
    Reply("221 %s FTP server closing connection.", hostName.c_str());
    CloseDataConn();
    if (ctrlStream) ctrlStream->Close();
    Logout(userName.empty() ? 0 : 1, -1);
}

void CICFTP::CmdABOR(const std::string&) {
    // Nothing is running between commands: transfers look for ABOR while they run.
    Reply("225 Abort successful.");
}
