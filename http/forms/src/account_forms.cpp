// The answers of the account forms once the core server has taken or refused them: a
// self-registration shows the page of the object the server opens for it (its confirmation, or
// the registration form again), a password change goes back to where it came from, or to its form
// again with the reason when the server refused the password.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "data/ml_item.h"
#include "http/forms/form_reception.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/http_wire.h"
#include "http/template/form_template.h"
#include "reception_parts.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"

namespace {

constexpr int32_t kEventRegistered = 80;
constexpr int16_t kChangePasswordForm = 139;

// The page of the object the core server opened for the user, as the answer.
void SendOpenedForm(CICHTTP& s, FormCore& core) {
    HTTPSendFormTemplateByID(s, int32_t(core.CurrentFormID()), core.ObjectItem());
    s.curOp = opDone;
}

bool AnswerRegistration(CICHTTP& s, FormCore& core, ZPErr rc, int16_t objID, ZPErr* result) {
    char code[16];
    snprintf(code, sizeof code, "%d", int(rc));
    s.templateVars.SetVar("SRVR_ERR_MGPCODE", code);
    char reason[2048] = {};
    if (rc) core.ResString(100, rc - 1000, reason, sizeof reason, kCPUTF8);
    s.templateVars.SetVar("SRVR_ERR_MGPREASON", reason);
    ZPErr e = 0;
    const int32_t event = core.NextEvent(&e);
    if (!e && event == kEventRegistered) {
        HTTPLog(7, "Autoreg succeeded, sending confirmation.");
        if ((*result = core.OpenUnsolicited()) != 0) return false;
        SendOpenedForm(s, core);
        return true;
    }
    if (!e && event == kFormEventOpenedForUser) {
        HTTPLog(7, "Autoreg failed, reloading autoreg form.");
        if (core.OpenUnsolicited() == 0) {
            SendOpenedForm(s, core);
            *result = 0;
        } else {
            s.HTTPSendResponse(500, kMsgFormEmpty, nullptr, rc, nullptr, true);
            *result = rc;
        }
        return true;
    }
    if (e) *result = e;
    core.CancelUnsolicited(7, objID);
    return false;
}

// A path of this site to go back to: "/" and not "//" (another host) nor a control character.
bool IsLocalPath(const std::string& url) {
    if (url.size() < 1 || url[0] != '/' || (url.size() > 1 && (url[1] == '/' || url[1] == '\\'))) return false;
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

bool IsRefusedPassword(ZPErr rc) {
    for (ZPErr code : {1003, 1035, 1099, 1101, 1102, 1103})
        if (rc == code) return true;
    return false;
}

// The change-password form opened again, told where the user came from and why the change was
// refused, and the browser sent to it.
bool ReopenPasswordForm(CICHTTP& s, FormCore& core, const std::string& orig, ZPErr rc) {
    if (core.OpenMemForm(kChangePasswordForm) != 0) return false;
    if (MLItem* item = core.ObjectItem()) {
        if (IsLocalPath(orig)) {
            const size_t q = orig.find('?');
            const std::string path = orig.substr(0, q), query = q == std::string::npos ? "" : orig.substr(q + 1);
            FormSetItemText(item, 700, path);
            FormSetItemText(item, 701, query);
        }
        MLItem::SetFieldLong(item, 702, rc);
    }
    FormRedirectToObject(s, core, s.MakeLoginPathPrefix(false), 3600);
    return true;
}

bool AnswerPasswordChange(CICHTTP& s, FormCore& core, ZPErr rc, int16_t objID, ZPErr* result) {
    const char* origVar = s.templateVars.GetVar("OrigURL");
    const std::string orig = origVar ? origVar : "";
    core.CancelUnsolicited(7, objID);
    if (IsRefusedPassword(rc)) {
        HTTPLog(7, "Change password failed, reloading change password form.");
        if (ReopenPasswordForm(s, core, orig, rc)) {
            *result = 0;
            return true;
        }
        // The form could not be shown again: the refusal is answered as one, never as a change.
        HTTPLog(1, "Change password failed and its form did not open again: %d", int(rc));
        s.HTTPSendResponse(403, kMsgFormNotClosed, nullptr, rc, nullptr, true);
        s.curOp = opDone;
        *result = rc;
        return true;
    }
    if (rc) return false;
    const char* auth = s.reqHeaders.GetValue("authorization");
    if (auth && (strncasecmp(auth, "Basic ", 6) == 0 || strncasecmp(auth, "Digest ", 7) == 0)) {
        // The browser has to sign in again with the new password.
        HTTPLog(7, "Forcing password update re-authentication");
        s.CoreLogout(1, 0);
    }
    HTTPLog(5, "Password update successful, sending redirect");
    if (IsLocalPath(orig)) {
        s.HTTPSendHeaders(HTTPHead(302).Location(orig.c_str()));
        s.SndData(nullptr, -1);
        s.responseState = 2;
        s.curOp = opDone;
    } else {
        s.HTTPSendResponse(202, kMsgFormComplete, nullptr, 0, nullptr, true);
    }
    *result = 0;
    return true;
}

}  // namespace

bool FormAnswerAccountClose(CICHTTP& s, FormCore& core, int16_t formID, ZPErr rc, int16_t objID, ZPErr* result) {
    *result = rc;
    if (formID == 110) return AnswerRegistration(s, core, rc, objID, result);
    if (formID == 53 || formID == kChangePasswordForm) return AnswerPasswordChange(s, core, rc, objID, result);
    return false;
}
