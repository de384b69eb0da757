// The connection's session over the MGP session API (tests install openers of their own).
#include "mgp/mgp_conn.h"

#include <cstring>

#include "mgp/mgp_api.h"

namespace {

// Forwards the calls of CMGPSessionLink to the MGP session API for one handle. The object owns
// that handle from construction on and disposes of it in its destructor; Close on its own leaves
// the handle allocated.
class CMGPSessionAPI final : public CMGPSessionLink {
public:
    explicit CMGPSessionAPI(MGPHandle h) : fHandle(h) {}
    ~CMGPSessionAPI() override { MGPDispose(fHandle); }
    ZPErr Poll() override { return MGPPoll(fHandle); }
    ZPErr Status(uint32_t* flags, tMGPStatusRec* rec) override {
        // The flags alone need no status record (whose addresses cost two system calls).
        if (!rec) return MGPStatus(fHandle, flags, nullptr);
        // The status bytes are a 16-bit progress value, a count byte and the text. They start as
        // zeros, so if MGPStatus fills in nothing, rec gets progress 0 and an empty text.
        uint8_t info[295] = {0};
        ZPErr rc = MGPStatus(fHandle, flags, info);
        uint16_t code;
        memcpy(&code, info, 2);
        rec->progress = static_cast<int16_t>(code);
        // The text is cut at 80 bytes and then terminated, so rec->text must hold 81.
        size_t n = info[2] > 80 ? 80 : info[2];
        memcpy(rec->text, info + 3, n);
        rec->text[n] = 0;
        return rc;
    }
    uint32_t ServerVersion() override { return MGPGetServerVersion(fHandle); }
    ZPErr Close() override { return MGPClose(fHandle); }
    ZPErr Send(int cls, const uint8_t* record, bool replyForm) override {
        return MGPSend(fHandle, cls, reinterpret_cast<const tMGPMsg*>(record), replyForm);
    }
    ZPErr SendLength(int cls, const uint8_t* record, int length, bool replyForm) override {
        return MGPSendLength(fHandle, cls, reinterpret_cast<const tMGPMsg*>(record), length, replyForm);
    }
    ZPErr Receive(int* cls, uint8_t* record, bool* replyForm) override {
        // The API reports the form as an int while the interface wants a bool, hence the local
        // variable.
        int form = 0;
        ZPErr rc = MGPReceive(fHandle, cls, reinterpret_cast<tMGPMsg*>(record), &form);
        *replyForm = form != 0;
        return rc;
    }
    uint32_t GetCipher() override { return MGPGetCipher(fHandle); }
    ZPErr SetKeys(uint32_t cipher, const uint8_t* tx, int txLength, const uint8_t* rx, int rxLength) override {
        return MGPSetKeys(fHandle, cipher, tx, txLength, rx, rxLength);
    }
    int GetPacketSize() override { return static_cast<int>(MGPGetPacketSize(fHandle)); }
    int GetEncryptOverride() override { return MGPGetEncryptOverride(fHandle); }
    void WaitInput(uint32_t micros, const int64_t* also, int alsoCount) override {
        MGPWaitInput(fHandle, micros, also, alsoCount);
    }
    bool Quiet() override { return MGPQuiet(fHandle); }
    bool InputEnded() override { return MGPInputEnded(fHandle); }
    ZPErr HoldOutput(bool hold) override { return MGPHoldOutput(fHandle, hold); }
    // The link's peer with its port.
    ZPErr ServerAddressText(char* text, size_t size) override { return MGPGetAddressText(fHandle, 3, text, size); }

private:
    MGPHandle fHandle;
};

// Shared by all sessions of the process: the last non-null procedure given to OpenViaSessionAPI
// serves each session that was opened with LinkWaitThunk.
MGPIdleProc gLinkWait = nullptr;

// Fits the procedure without arguments to the callback type MGPOpen expects, with a context
// pointer and a result; 0 is returned whether or not a procedure is set.
ZPErr LinkWaitThunk(void*) {
    if (gLinkWait) gLinkWait();
    return 0;
}

ZPErr OpenViaSessionAPI(CMGPSessionLink** session, int32_t connType, const char* profile, const char* settings,
                        const char* script, const char* script2, const char* fourth, MGPIdleProc linkWait) {
    MGPHandle h = nullptr;
    if (linkWait) gLinkWait = linkWait;
    ZPErr rc = MGPOpen(&h, connType, profile, settings, script, script2, fourth, linkWait ? LinkWaitThunk : nullptr, 0);
    // MGPOpen may leave a handle behind even when it fails. It is disposed of here, because no
    // CMGPSessionAPI exists yet to own it, and *session stays unset.
    if (rc) {
        if (h) MGPDispose(h);
        return rc;
    }
    MGPSetDebug(h, profile);
    *session = new CMGPSessionAPI(h);
    return 0;
}

}  // namespace

MGPSessionOpenProc DefaultMGPSessionOpener() { return OpenViaSessionAPI; }
