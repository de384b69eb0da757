// A file operation run: the validation key, the targets (the objects posted, the users posted, or
// the entries of the current listing that pass the posted filters), the destination, the command
// on each target, the close of the request's object, and the objects the core server opened for
// the user while the commands ran, named for the answer page.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "file_op_parts.h"
#include "message_parts.h"
#include "http/forms/file_ops.h"
#include "http/forms/form_state.h"
#include "http/http_session.h"
#include "http/pages/list_filters.h"
#include "zp/zp_log.h"
#include "zp/zp_mem.h"

namespace {

constexpr int32_t kFOUnsolicitedKind = 60;
constexpr uint16_t kFileOpJumpForm = 11208;

std::vector<FileOpTarget> PostedTargets(const FileOpRequest& r) {
    std::vector<FileOpTarget> out;
    if (r.targets) {
        const size_t n = size_t(ZPGetHandleSize64(r.targets) / 4);
        uint8_t state = 0;
        const int16_t* p = static_cast<const int16_t*>(ZPLockHandle(r.targets, &state));
        if (p) {
            out.reserve(n);
            for (size_t i = 0; i < n; i++) out.push_back({p[2 * i], int32_t(p[2 * i + 1]), nullptr});
            ZPUnlockHandle(r.targets, state);
        }
    }
    return out;
}

// The user names of the request: pointers into the locked handle (unlocked by the caller).
std::vector<FileOpTarget> PostedUsers(const FileOpRequest& r, uint8_t* state) {
    std::vector<FileOpTarget> out;
    if (!r.users) return out;
    const size_t n = size_t(ZPGetHandleSize64(r.users));
    const char* p = static_cast<const char*>(ZPLockHandle(r.users, state));
    if (!p) return out;
    for (size_t at = 0; at < n;) {
        const size_t len = strnlen(p + at, n - at);
        if (at + len >= n) break;
        out.push_back({-1, -1, p + at});
        at += len + 1;
        while (at < n && p[at] == 0) at++;  // the wider terminators of multibyte pages
    }
    return out;
}

// The entries of the current listing that pass the request's filters, each once: false when the
// filters do not read.
bool FilteredTargets(CICHTTP& s, FileOpCore& core, const FileOpRequest& r, std::vector<FileOpTarget>* out) {
    const char* expression = r.filter && *r.filter ? r.filter : nullptr;
    if (!expression && !r.secondFilter && r.command == kFileOpDeleteFiltered) expression = r.text;
    const char* ids = r.secondFilter && *r.secondFilter ? r.secondFilter : nullptr;
    std::unique_ptr<MLItemFilter> filter;
    if (!BuildItemFilter(s, &filter, expression, ids) || !filter) {
        HTTPLog(2, "DoFileOp: the list filter \"%s\" does not read", LogEscapeText(expression ? expression : "").c_str());
        return false;
    }
    std::vector<MLItem> rows;
    if (core.ListRows(&rows) != 0) return false;
    const int16_t container = core.CurrentObjID();
    for (const MLItem& row : rows) {
        if (row.itemFlags & 0x80) continue;  // deleted in this session
        if (filter->Passes(&row)) out->push_back({container, row.Index, nullptr});
    }
    HTTPLog(6, "DoFileOp: %zu of %zu entries pass the filter", out->size(), rows.size());
    return true;
}

// The destination of the request opened: 0, or why there is none.
ZPErr OpenDestination(FileOpCore& core, FileOpPass& pass) {
    const FileOpRequest& r = pass.request;
    const bool wanted = FileOpNeedsDestination(r.command) || r.command == kFileOpSubscribeOrLink;
    if (!wanted || !r.text || !*r.text) {
        if (!FileOpNeedsDestination(r.command)) return 0;
        HTTPLog(2, "DoFileOp:  Missing required destination");
        return kFileOpFailed;
    }
    ZPErr e = core.OpenDestination(r.text, &pass.destination);
    if (e) {
        pass.destination = -1;
        if (!FileOpNeedsDestination(r.command)) return 0;
        HTTPLog(2, "DoFileOp:  Missing required destination");
        return e;
    }
    pass.position = IsContainerType(core.ObjectTypeOf(pass.destination)) ? -1 : 0x7FFF;
    return 0;
}

// One command on one target, its container made current first where the command works in it.
ZPErr RunOne(FileOpPass& pass, const FileOpCommandRow& row, const FileOpTarget& t) {
    FileOpCore& core = pass.core;
    if (core.session.logLevel >= 6)
        HTTPLog(6, "DoFileOp: CmdID=%d, ObjID=%d, Index=%d, DstObjID=%d)", int(pass.request.command), int(t.objID),
                int(t.index), int(pass.destination));
    bool opened = false;
    if (row.inContainer && t.objID >= 0 && t.objID != core.CurrentObjID()) {
        if (ZPErr r = core.OpenObject(t.objID)) {
            pass.stop = true;
            return r;
        }
        opened = true;
    }
    const ZPErr r = row.run(pass, t);
    if (opened) core.CloseObject(1200);
    return r;
}

// The objects opened for the user after the close: each noted and let go.
void CollectUnsolicited(FileOpPass& pass) {
    FileOpCore& core = pass.core;
    for (int guard = 0; guard < 64; guard++) {
        ZPErr e = 0;
        const int32_t event = core.NextEvent(&e);
        if (e || (event != kFileOpEventOpened && event != kFileOpEventShowNow)) break;
        if (event == kFileOpEventShowNow) FileOpTakeShowNow(pass);
        else FileOpTakeUnsolicited(pass);
    }
    core.CancelUnsolicited(kFOUnsolicitedKind, -1);
}

void PublishUnsolicited(FileOpPass& pass) {
    if (pass.unsolicited.empty()) return;
    std::string text;
    for (int16_t id : pass.unsolicited) {
        const std::string one = std::to_string(id) + ";";
        if (text.size() + one.size() > 255) break;
        text += one;
    }
    if (!text.empty()) text.pop_back();
    pass.core.SetAnswerVar("SRVR_ERR_UNSOL_OPENS", text.c_str());
}

ZPErr RunTargets(CICHTTP& s, FileOpPass& pass, const std::vector<FileOpTarget>& targets) {
    const FileOpCommandRow& row = FileOpCommand(pass.request.command);
    ZPErr result = 0;
    for (size_t i = 0; i < targets.size() && !pass.stop; i++) {
        const ZPErr r = RunOne(pass, row, targets[i]);
        // The first refusal is the answer: a later success does not hide it.
        if (r && !result) result = r;
        if (r && s.logLevel >= 3)
            HTTPLog(3, "DoFileOp: command %d on ObjID=%d, Index=%d failed: %d", int(pass.request.command),
                    int(targets[i].objID), int(targets[i].index), int(r));
    }
    return result;
}

}  // namespace

void FileOpTakeUnsolicited(FileOpPass& pass) {
    FileOpCore& core = pass.core;
    if (core.OpenUnsolicited() != 0) return;
    const int16_t id = core.CurrentObjID();
    HTTPLog(7, "FileOp RunRules: Unsolicited object opened, ObjID=%d", int(id));
    pass.unsolicited.push_back(id);
    core.CloseObject(1200);
}

void FileOpTakeShowNow(FileOpPass& pass) {
    FileOpCore& core = pass.core;
    if (pass.requestContainer < 0) {
        FileOpTakeUnsolicited(pass);
        return;
    }
    if (core.OpenUnsolicited() != 0) return;
    const int16_t id = core.CurrentObjID();
    bool stored = false;
    if (core.WaitForObject() == 0) {
        std::string url = core.CurrentObjectURL();
        if (IsDocumentType(core.ObjectTypeOf(id))) url += "/__FormEdit";
        if (core.OpenObject(pass.requestContainer) == 0) {
            const MLItem* form = core.CurrentItem();
            uint16_t kind = 0;
            uint32_t length = 0;
            const uint8_t* back = form && form->FormID == kFileOpJumpForm ? MLItem::GetFieldValue(form, 700, &kind, &length)
                                                                          : nullptr;
            if (back && kind == 0 && length > 0 && size_t(back[0]) + 1 <= length) {
                std::string target(reinterpret_cast<const char*>(back + 1), back[0]);
                if (target.empty() || target.back() != '/') target += "/";
                target += url;
                if (target.size() > 2047) target.resize(2047);
                HTTPLog(6, "FileOp: the page returns to %s", LogEscapeText(target.c_str()).c_str());
                core.SetCurrentItemText(700, target);
                stored = true;
            }
            core.CloseObject(1200);
        }
    }
    if (!stored) {
        HTTPLog(7, "FileOp RunRules: Unsolicited object opened, ObjID=%d", int(id));
        pass.unsolicited.push_back(id);
    }
    core.CloseObject(1200);
}

ZPErr DoFileOp(CICHTTP& s, FileOpRequest* request) {
    if (!request) {
        HTTPLog(1, "DoFileOp: NULL operation record");
        return kFileOpFailed;
    }
    struct Release {
        FileOpRequest* r;
        ~Release() { FileOpRelease(r); }
    } release{request};
    if (!MessageKeyAccepted(s)) {
        HTTPLog(2, "DoFileOp: Rejected file operation due to lack of validation key");
        return 7201;
    }
    HTTPLog(5, "Processing Operation %d", int(request->command));
    FileOpCore& core = FileOpCoreOf(s);
    FileOpPass pass{core, *request};
    if (const MLItem* self = core.CurrentItem()) pass.requestContainer = self->ObjID;
    const bool filtered = (request->filter && *request->filter) || (request->secondFilter && *request->secondFilter) ||
                          (request->command == kFileOpDeleteFiltered && request->text && *request->text);
    std::vector<FileOpTarget> targets = PostedTargets(*request);
    uint8_t usersState = 0;
    std::vector<FileOpTarget> users = PostedUsers(*request, &usersState);
    if (targets.empty() && !filtered && FileOpNeedsTargets(request->command)) {
        if (request->users) ZPUnlockHandle(request->users, usersState);
        HTTPLog(2, "DoFileOp: Operation missing required target objects");
        return kFileOpFailed;
    }
    ZPErr result = OpenDestination(core, pass);
    if (result == 0 && filtered) {
        targets.clear();
        users.clear();
        if (!FilteredTargets(s, core, *request, &targets)) result = kFileOpFailed;
    } else if (result == 0) {
        targets.insert(targets.end(), users.begin(), users.end());
        const int32_t c = request->command;
        const bool nothingToDo = c == kFileOpDelete || c == kFileOpDeleteFiltered || c == kFileOpUndelete;
        if (targets.empty() && !nothingToDo) targets.push_back(FileOpTarget{});
    }
    if (result == 0 && request->command == kFileOpMove && !(request->parameter && pass.destination >= 0)) {
        // Entries leave their folder last to first: a folder whose rows close up behind a moved
        // entry still has the others at the numbers they were named by.
        std::stable_sort(targets.begin(), targets.end(), [](const FileOpTarget& a, const FileOpTarget& b) {
            return a.objID != b.objID ? a.objID < b.objID : a.index > b.index;
        });
    }
    if (result == 0) {
        core.RegisterUnsolicited(kFOUnsolicitedKind, -1);
        result = RunTargets(s, pass, targets);
    }
    if (request->users) ZPUnlockHandle(request->users, usersState);
    // The destination is closed at the server as the request's object is: the next listing of
    // either is read anew, with what the command moved or copied into it.
    if (pass.destination >= 0 && pass.destination != core.CurrentObjID() && core.SetOpenObject(pass.destination) == 0)
        core.CloseObjectRequest();
    const ZPErr closed = core.CloseObjectRequest();
    if (result == 0) result = closed;
    if (closed == 0) CollectUnsolicited(pass);
    else core.CancelUnsolicited(kFOUnsolicitedKind, -1);
    if (result == 0) PublishUnsolicited(pass);
    return result;
}
