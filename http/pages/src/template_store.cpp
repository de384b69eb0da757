// Template folders and templates read from the core server's store, each compiled once and kept
// in the HTTP object cache; missing ones remembered as stubs.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "http/object_cache.h"
#include "http/request_timing.h"
#include "inetcli/inet_status.h"
#include "template_internal.h"
#include "zp/zp_log.h"

namespace templates {

uint64_t TaskOf(const CICHTTP& s) { return s.fTask.value ? s.fTask.value : 1; }

}  // namespace templates

namespace {

using templates::Login;

constexpr size_t kChunk = 0x4000;
uint64_t gTextLimit = 4u << 20;

// Not found, in the words the core server may use for it.
ZPErr NotFoundAsMissing(ZPErr r) { return InetNotFound(r) ? kTemplateMissing : r; }

std::string Shown(const char* key, size_t length) { return LogEscapeText(std::string(key, length)); }

enum class Probe { kFound, kMissing, kTransient };

// Opens a folder key on the core server to see whether it is there: its unique id (the low half
// of its message id) when it is a container that has one. The object is closed again.
Probe OpenFolder(CICHTTP& s, const std::string& key, uint32_t* uid, ZPErr* status) {
    *uid = 0;
    ZPErr r = s.CoreOpenServerPath(2, key.c_str());
    if (r) {
        *status = NotFoundAsMissing(r);
        return *status == kTemplateMissing ? Probe::kMissing : Probe::kTransient;
    }
    ZPErr wait = s.CoreWaitForObject();
    if (!wait && IsContainerType(s.CoreObjectType()))
        if (const MLItem* item = s.CoreObjectItem()) *uid = MLItem::GetMessageID(item);
    s.CoreCloseObject(-1);
    if (wait) {
        *status = wait;
        return Probe::kTransient;
    }
    return Probe::kFound;
}

// A folder's answer recorded in the cache item filled by this task: a stub of its unique id
// (found), of none (missing), or nothing kept (a transient error, asked again next time).
void Record(HTTPObjCacheItem*& item, Probe probe, uint32_t uid, uint64_t task) {
    if (!item) return;
    if (probe == Probe::kFound) item->SetUID(uid, task);
    if (probe == Probe::kTransient) item->NotSharable(task);
    HTTPObjectCache::UnLockStub(item, task);
}

// What the cache knows of a folder key: 1 found (uid set; *redirect the key it stands for, when
// its stub has one), 0 missing, -1 nothing usable. recheck ignores stubs (a not-found one is
// always asked once more).
int Cached(const std::string& key, bool recheck, uint64_t task, uint32_t* uid, ZPErr* err) {
    *err = 0;
    HTTPObjCacheItem* item = HTTPObjectCache::Find(key.c_str(), err, nullptr, task);
    if (!item) return -1;
    if (!item->IsStub() || recheck) {
        HTTPObjectCache::FlushItem(item);
        return -1;
    }
    *uid = item->uid;
    return item->uid ? 1 : 0;
}

}  // namespace

void HTTPSetTemplateTextLimit(uint64_t bytes) { gTextLimit = bytes; }

namespace templates {

CoreAccess::~CoreAccess() {
    if (fOwn && fSession.Connection()) fSession.CoreLogout(0, -1);
}

ZPErr CoreAccess::Ready() {
    if (fSession.CoreLoggedIn()) return 0;
    if (fLogin != Login::kMay || !fSession.CoreConfigured()) return 1010;
    // The pages of a session without a login read the site's templates over the public login.
    InetLoginInfo info;
    info.task = fSession.fTask;
    info.service = 14;
    info.isPublic = 1;
    info.charset = fSession.clientCodePage;
    HTTPSessionKeys* keys = HTTPGetSessionKeys();
    info.previous = keys ? keys->PublicConnection() : nullptr;
    ZPErr r = fSession.ConnectPooledAndWait(&info);
    if (r) {
        HTTPLog(1, "Templates: the public login for the site's templates failed with %d", int(r));
        return r;
    }
    fOwn = true;
    if (keys && !keys->PublicConnection()) keys->SetPublicConnection(fSession);
    return 0;
}

ZPErr CheckFolder(CICHTTP& s, char* key, size_t* length, const char* folder, Login login, uint32_t* folderUID) {
    const uint64_t task = TaskOf(s);
    const size_t capacity = *length;
    if (folderUID) *folderUID = 0;
    if (!key || capacity < 2) return kTemplateOutOfMemory;
    const std::string name = folder && *folder ? folder : s.settings.templatesFolder;
    const bool shared = strcasecmp(name.c_str(), "Images") == 0 || strcasecmp(name.c_str(), "ClientDownloads") == 0;
    CoreAccess core(s, login);
    ZPErr status = 0;
    for (int pass = 0; pass < 2; pass++) {
        const bool recheck = pass == 1;
        std::string siteKey = HTTPSiteTemplateFolderKey(s, folder).substr(0, capacity - 1);
        snprintf(key, capacity, "%s", siteKey.c_str());
        *length = siteKey.size();
        HTTPLog(5, "CheckSiteOverrideFolder: Looking for folder %s", Shown(key, *length).c_str());
        bool usedNotFound = false;
        uint32_t uid = 0;
        ZPErr err = 0;
        int known = Cached(siteKey, recheck, task, &uid, &err);
        if (err) {
            HTTPLog(4, "CheckSiteOverrideFolder: Error %d while searching for folder %s", int(err),
                    Shown(key, *length).c_str());
            return err;
        }
        if (known == 1) {
            HTTPLog(8, "CheckSiteOverrideFolder: Found stub in cache for folder %s", Shown(key, *length).c_str());
        } else if (known == 0) {
            HTTPLog(8, "CheckSiteOverrideFolder: Not found stub in cache for folder %s", Shown(key, *length).c_str());
            usedNotFound = true;
        } else if ((status = core.Ready()) == 0) {
            HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(siteKey.c_str(), nullptr, task);
            if (item && !(item->IsFilling() && item->fillingTask == task)) item = nullptr;
            Probe probe = OpenFolder(s, siteKey, &uid, &status);
            if (probe == Probe::kFound && uid) {
                HTTPLog(4, "CheckSiteOverrideFolder: Added found stub for folder %s, ID=%08x", Shown(key, *length).c_str(),
                        unsigned(uid));
                status = 0;
            } else if (probe == Probe::kFound) {
                HTTPLog(4, "CheckSiteOverrideFolder: Unable to add found stub for folder %s", Shown(key, *length).c_str());
                probe = Probe::kTransient;
                status = kTemplateMissing;
            } else if (probe == Probe::kMissing) {
                HTTPLog(4, "CheckSiteOverrideFolder: Added not found stub for folder %s", Shown(key, *length).c_str());
            } else {
                HTTPLog(6, "CheckSiteOverrideFolder: Suppressed stub for folder %s due to transient error %d",
                        Shown(key, *length).c_str(), int(status));
            }
            Record(item, probe, uid, task);
        }
        // The shared folder that stands in for the site's: the common template set of the folder's
        // name (the site's own folder may be that set itself, then the set's key serves).
        const std::string substitute = HTTPSubstituteFolderKey(s, folder);
        if (!substitute.empty()) {
            HTTPLog(5, "CheckSiteOverrideFolder: Looking for substitute folder %s", LogEscapeText(substitute).c_str());
            uint32_t subUID = 0;
            int subKnown = Cached(substitute, false, task, &subUID, &err);
            if (err) {
                HTTPLog(4, "CheckSiteOverrideFolder: Error %d while searching for substitute folder %s", int(err),
                        LogEscapeText(substitute).c_str());
                return err;
            }
            if (subKnown == 0) {
                HTTPLog(8, "CheckSiteOverrideFolder: Not found stub in cache for substitute folder %s",
                        LogEscapeText(substitute).c_str());
                usedNotFound = true;
            } else if (subKnown < 0 && core.Ready() == 0) {
                HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(substitute.c_str(), nullptr, task);
                if (item && !(item->IsFilling() && item->fillingTask == task)) item = nullptr;
                ZPErr subStatus = 0;
                Probe probe = OpenFolder(s, substitute, &subUID, &subStatus);
                if (probe == Probe::kFound) {
                    HTTPLog(4, "CheckSiteOverrideFolder: Added found stub for substitute folder %s",
                            LogEscapeText(substitute).c_str());
                    subKnown = subUID ? 1 : -1;
                } else if (probe == Probe::kMissing) {
                    HTTPLog(4, "CheckSiteOverrideFolder: Added not found stub for substitute folder %s",
                            LogEscapeText(substitute).c_str());
                } else {
                    HTTPLog(6, "CheckSiteOverrideFolder: Suppressed stub for substitute folder %s due to transient error %d",
                            LogEscapeText(substitute).c_str(), int(subStatus));
                }
                Record(item, probe, subUID, task);
            } else if (subKnown == 1) {
                HTTPLog(8, "CheckSiteOverrideFolder: Found stub in cache for substitute folder %s",
                        LogEscapeText(substitute).c_str());
            }
            if (subKnown == 1 && (!uid || uid == subUID)) {
                std::string cut = substitute.substr(0, capacity - 1);
                snprintf(key, capacity, "%s", cut.c_str());
                *length = cut.size();
                uid = subUID;
                status = 0;
            }
        }
        if (uid) {
            if (folderUID) *folderUID = uid;
            return 0;
        }
        if (pass == 0 && usedNotFound && !shared) continue;
        return status ? status : kTemplateMissing;
    }
    return kTemplateMissing;
}

// The open template's text, read whole (up to the size limit): 0, or why it could not be read.
ZPErr ReadTemplateText(CICHTTP& s, const char* key, std::string* text) {
    const uint16_t kind = IsBinaryFileType(s.CoreObjectType()) ? 12 : 6;
    ZPErr failure = 0;
    uint8_t chunk[kChunk];
    for (bool fresh = true;; fresh = false) {
        uint64_t n = sizeof chunk;
        int32_t got = s.CoreReadDataWaiting(kind, fresh, chunk, &n);
        if (got == 0 || got == 3) {
            if (text->size() + n > gTextLimit) {
                HTTPLog(0, "HTTPLoadTemplate: '%s' is larger than %llu bytes, not loaded", LogEscapeText(key).c_str(),
                        static_cast<unsigned long long>(gTextLimit));
                failure = kTemplateOversize;
                break;
            }
            try {
                text->append(reinterpret_cast<const char*>(chunk), size_t(n));
            } catch (const std::bad_alloc&) {
                HTTPLog(1, "HTTPLoadTemplate: '%s': out of memory adding to handle", LogEscapeText(key).c_str());
                failure = kTemplateOutOfMemory;
                break;
            }
            if (got == 3) break;
        } else if (got == 2) {
            if (ZPErr w = s.CoreWaitForObject()) {
                HTTPLog(1, "HTTPDoLoadTemplate: Connection closed.");
                failure = w;
                break;
            }
        } else {
            HTTPLog(1, "HTTPDoLoadTemplate: ServerObject closed.");
            failure = kTemplateServerClosed;
            break;
        }
    }
    return failure;
}

// The template's text compiled into *bytes: 0, or why it gave no template.
ZPErr CompileTemplate(CICHTTP& s, const std::string& text, const char* name, const TagTableEntry* ownTable,
                      std::string* bytes) {
    HTTPLog(5, "HTTPDoLoadTemplate: compiling template");
    std::unique_ptr<TemplateCompiler> compiler(new (std::nothrow) TemplateCompiler(&s, HTTPGetTemplateLoaderSettings().compile));
    int32_t compiled = 0;
    bool ok = false;
    try {
        ok = compiler && compiler->CompileText(text, name, ownTable, &compiled, bytes);
    } catch (const std::bad_alloc&) {
        compiled = kTemplateOutOfMemory;
    }
    // A compile that failed or ran out of memory gives no template: what it made is not a
    // whole one, and is neither kept nor run.
    if (!ok || compiled) {
        HTTPLog(5, "HTTPLoadTemplate: Template Compile Failed.");
        return compiled ? compiled : compiler ? kTemplateCompileFailed : kTemplateOutOfMemory;
    }
    return 0;
}

LoadedTemplate* DoLoad(CICHTTP& s, char* key, const char* baseName, const TagTableEntry* ownTable, ZPErr* status,
                       Login login, uint32_t folderUID) {
    *status = 0;
    if (s.settings.templatesDisabled) {
        HTTPLog(5, "HTTPDoLoadTemplate: Templates Disabled");
        return nullptr;
    }
    HTTPLog(5, "HTTPDoLoadTemplate: Trying to load %s (%s)", LogEscapeText(key).c_str(), s.curTemplateType);
    for (char* p = key; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
    const uint64_t task = TaskOf(s);
    std::unique_ptr<LoadedTemplate> loaded(new (std::nothrow) LoadedTemplate());
    if (!loaded) {
        *status = kTemplateOutOfMemory;
        return nullptr;
    }
    loaded->name = baseName ? baseName : "";
    loaded->contentType = s.curTemplateType;
    ZPErr err = 0;
    if (HTTPObjCacheItem* item = HTTPObjectCache::Find(key, &err, nullptr, task)) {
        if (item->IsStub()) {
            HTTPLog(5, "HTTPDoLoadTemplate: Cache placeholder found for %s: Try next fallback.", LogEscapeText(key).c_str());
            *status = kTemplateMissing;
            return nullptr;
        }
        uint64_t size = 0;
        const uint8_t* data = HTTPObjectCache::Lock(item, &size);
        if (!data) {
            HTTPLog(0, "HTTPDoLoadTemplate: Unable to lock template \"%s\".", LogEscapeText(key).c_str());
            HTTPObjectCache::FlushItem(item);
            *status = kTemplateOutOfMemory;
            return nullptr;
        }
        HTTPLog(5, "HTTPDoLoadTemplate: '%s' in cache", LogEscapeText(key).c_str());
        loaded->item = item;
        loaded->data = data;
        loaded->size = size_t(size);
        if (!item->type.empty()) loaded->contentType = item->type;
        return loaded.release();
    }
    if (err) {
        *status = err;
        return nullptr;
    }
    CoreAccess core(s, login);
    if (ZPErr r = core.Ready()) {
        *status = r;
        return nullptr;
    }
    // The item this task fills; another task filling the same key meanwhile leaves this load to
    // compile a copy of its own, kept by nobody.
    HTTPObjCacheItem* item = HTTPObjectCache::FindOrCreate(key, s.curTemplateType, task);
    if (item && !(item->IsFilling() && item->fillingTask == task)) item = nullptr;
    if (item) item->ssiMode = 1;
    ZPErr r = s.CoreOpenServerPath(2, key);
    if (r) {
        r = NotFoundAsMissing(r);
        HTTPLog(5, "HTTPDoLoadTemplate: Opening Template '%s' returned %d", LogEscapeText(key).c_str(), int(r));
        // A missing template is remembered, as the member of its folder (a change of the folder
        // lets it be looked for again); the login form never is, nor a failure that may pass.
        if (r == kTemplateMissing && strcmp(loaded->name.c_str(), "138") != 0 && item && !item->flush) {
            item->SetUID(folderUID, task);
            HTTPObjectCache::UnLockStub(item, task);
        } else if (item) {
            item->EndFilling(task);
            HTTPObjectCache::FlushItem(item);
        }
        *status = r;
        return nullptr;
    }
    const MLItem* own = s.CoreObjectItem();
    const uint32_t uid = own ? uint32_t(MLItem::GetFieldLong(own, 49)) : 0;
    if (item && uid) item->SetUID(uid, task);
    std::string text;
    ZPErr failure = ReadTemplateText(s, key, &text);
    s.CoreCloseObject(0);
    std::string bytes;
    if (!failure) failure = CompileTemplate(s, text, loaded->name.c_str(), ownTable, &bytes);
    if (failure) {
        if (item) {
            item->EndFilling(task);
            HTTPObjectCache::FlushItem(item);
        }
        *status = failure;
        return nullptr;
    }
    if (item && HTTPObjectCache::AddData(item, bytes.data(), bytes.size(), task)) {
        HTTPLog(5, "HTTPLoadTemplate: added '%s' to cache", LogEscapeText(key).c_str());
        item->type = s.curTemplateType;
        uint64_t size = 0;
        if (const uint8_t* data = HTTPObjectCache::Lock(item, &size)) {
            loaded->item = item;
            loaded->data = data;
            loaded->size = size_t(size);
            return loaded.release();
        }
        HTTPLog(1, "HTTPDoLoadTemplate: can't lock compiled template data for \"%s\"", LogEscapeText(key).c_str());
    } else if (item) {
        HTTPLog(0, "HTTPLoadTemplate: unable to add compiled template to cache");
        item->EndFilling(task);
        HTTPObjectCache::FlushItem(item);
    }
    // Not kept (another task fills the key, or the cache refused it): this request's own copy.
    loaded->own = std::move(bytes);
    loaded->data = reinterpret_cast<const uint8_t*>(loaded->own.data());
    loaded->size = loaded->own.size();
    return loaded.release();
}

}  // namespace templates

ZPErr HTTPCheckSiteOverrideFolder(CICHTTP& s, char* key, size_t* length, const char* folder) {
    return templates::CheckFolder(s, key, length, folder, Login::kMay, nullptr);
}

LoadedTemplate* HTTPDoLoadTemplate(CICHTTP& s, char* key, const char* baseName, const TagTableEntry* ownTable,
                                   ZPErr* status) {
    return templates::DoLoad(s, key, baseName, ownTable, status, Login::kMay, 0);
}
