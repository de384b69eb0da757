// The protocol handler of one directory session and the session itself: requests in arrival
// order with one running at a time, searches of the core server's directory, responses written to
// the session's connection stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "inetcli/inet_client.h"
#include "ldap/ldap_message.h"
#include "ldap/ldap_search.h"
#include "tcpconn/cmd_strm.h"
#include "tcpconn/inet_svc.h"

struct MLItem;

// One queued request: its operation (protocolOp tag), message ID and data.
struct LDAPRequest {
    uint32_t operation = 0;
    uint32_t messageID = 0;
    std::unique_ptr<LDAPBindData> bind;
    std::unique_ptr<LDAPSearchRequest> search;
};

class CLDAPHandler {
public:
    CLDAPHandler(intptr_t taskID, uint32_t version, bool searchFirst);
    ~CLDAPHandler();
    CLDAPHandler(const CLDAPHandler&) = delete;
    CLDAPHandler& operator=(const CLDAPHandler&) = delete;

    // Stores the session (may be null: responses only) and the stream and reads the settings.
    int Configure(CInetClient* session, CConnStrm* stream);
    // One complete message: 0 when it was taken, else the result code already answered.
    int ProcessMessage(const uint8_t* message, uint32_t length, int* loginNeeded);
    // Starts the current request, or finishes it and moves to the next.
    void RunRequest();
    ZPErr SendBindResult(ZPErr status);
    // Answers the bind under way with a refusal of the server's own (no login was tried).
    ZPErr SendBindRefusal(int code, const char* message);
    ZPErr SendResponse(uint32_t messageID, int code, int responseOp, const char* matchedDN, const char* message);
    ZPErr SendBindResponse(uint32_t messageID, int code);

    // The search (one call runs it to its end).
    ZPErr SendRootDSE(LDAPSearchRequest* search);
    // The entry of a container (a unit, the organization, the country, the naming context) named
    // dn as the server writes it.
    ZPErr SendContainerEntry(LDAPSearchRequest* search, const std::string& dn);
    // Sets what is known at the start of the base: whether it exists (the root, the naming
    // context, a name of the configured organization) and the longest ancestor of it known.
    void KnowBase(LDAPSearchRequest* search);
    // Notes an entry of the directory, whatever the filter says, for the base's existence.
    void NoteEntryDN(LDAPSearchRequest* search, const char* dn);
    // The end of a search's walk: noSuchObject for a base never met, the base's own entry for a
    // base search of a container, then the result.
    ZPErr EndWalk(LDAPSearchRequest* search);
    int DirSearch(LDAPSearchRequest* search);
    // One step of the walk over a directory search's rows (one row, or the end).
    void WalkStep();
    void AddUserInformation(LDAPEntry* e, uint32_t clientID);
    int ProcessEntry(const MLItem* item, int32_t status, int mode);
    ZPErr SendSearchEntry(LDAPEntry* entry, const MLItem* item);
    ZPErr SendSearchDone(int code);
    // The DN that holds the directory's entries (the domain as DC components), or empty.
    std::string NamingContext() const;

    const char* BoundName() const { return fBoundName; }
    const char* Password() const { return fPassword; }
    bool SearchFirst() const { return fSearchFirst; }
    uint32_t Version() const { return fVersion; }
    void ClearSearchFirst() { fSearchFirst = false; }
    // A bind that arrived after the login is current: the session logs in again with it.
    bool PendingBind() const { return fCurrent && fCurrent->operation == 0; }
    bool HasCurrent() const { return fCurrent != nullptr; }
    size_t QueuedCount() const { return fQueue.size(); }
    // True while the current search waits for rows still arriving from the core server.
    bool WalkWaiting() const { return fWalkWaiting; }
    // How long that wait may sleep before the search's time limit has passed (UINT32_MAX without
    // a limit); rows that arrive end it sooner.
    uint32_t WalkWaitMillis() const;

    // Settings (public so that tests and the session can set them without a configuration).
    char fCountry[3] = {};
    char fOrganization[81] = {};
    char fOrgUnit[81] = {};
    char fDomain[256] = {};
    char fSite[256] = {};  // the primary site's name (a search key naming it is cut off)
    uint32_t fMailMode = 1;
    char fOtherMail[65] = "othermail";
    uint32_t fUserInfoMode = 0;
    int fAliasSetting = 0;  // form 82 field 1102: kLDAPAliasOwnOnly gives out the users' own aliases only
    // The walk over a search's rows: idle, first row next, further rows, end.
    enum WalkState { kWalkIdle = 0, kWalkFirst = 4, kWalkNext = 5, kWalkEnd = 6 };
    static constexpr int kRowsPerStep = 16;
    WalkState fWalkState = kWalkIdle;
    bool fWalkWaiting = false;

private:
    ZPErr Send(const CASN1Type& message);
    int AbandonRequest(int32_t id);
    // The operations a message may carry: their gates and what starts them (0 or a result code).
    struct Operation;
    static const Operation* FindOperation(int protocolOp);
    int StartBind(const LDAPMessageHead& head, LDAPRequest* request);
    int StartUnbind(const LDAPMessageHead& head, LDAPRequest* request);
    int StartSearch(const LDAPMessageHead& head, LDAPRequest* request);
    int StartAbandon(const LDAPMessageHead& head, LDAPRequest* request);

    intptr_t fTask;
    uint32_t fVersion;
    bool fSearchFirst;
    char fBoundName[LDAPBindData::kNameMax + 1] = {};
    char fPassword[LDAPBindData::kPasswordMax + 1] = {};
    CInetClient* fSession = nullptr;
    CConnStrm* fStream = nullptr;
    uint16_t fServerCP = 0;
    std::deque<std::unique_ptr<LDAPRequest>> fQueue;
    std::unique_ptr<LDAPRequest> fCurrent;
};

// The search key a filter gives the core server's directory search: the first equality value on
// cn, givenName or sn, or the first initial substring, walking AND and OR (every OR branch is
// searched only when the key is empty, see DirSearch). False when there is none.
bool FindSearchKey(const LDAPFilterNode* node, char* buffer, size_t size);

// The directory session of an accepted connection.
CInetSvc* NewLDAPSession();
// The module's start hook, called once its listeners are set up: loads the primary domain into
// the name map (for the entries' mail values); 0.
ZPErr LDAPStart();
// True when no directory session is live (logs the pooled logins of the service out).
bool LDAPShutdown();
int32_t LDAPLiveSessions();
