// The directory operation: the directory page ("__Directory"), the directory lookup of address
// fields ("__Directory/__Lookup", searched by key or client id) and name validation of the address
// fields of an open item ("<item>/__Lookup": Insert, InsertMulti, Replace, ReplaceMulti, Add and
// Delete). The search is the core server's; the matches are written as they arrive by the people
// page writer.
//
// A directory search, as a client asks for one:
//   GET /__Directory/__Lookup?Srch=<name>            (public; "Directory/Lookup" in the old URL space)
//   GET /Login/__Directory/__Lookup?Srch=<name>      (as the logged-in user)
//   ... &ClientID=<id>, &Options=<bits>, &Local=1, &Remote=1, &Groups=<n>, &CharSet=<name>
// Name validation of an open item's address field:
//   GET /Login/<path of the item>/__Lookup?Srch=<name>&FieldID=To&Operation=Insert
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "charset/charset.h"
#include "data/ml_item.h"
#include "http/http_methods.h"
#include "http/http_session.h"
#include "http/people_ops.h"
#include "mime/name_trans.h"
#include "people_page.h"
#include "zp/cfg_fields.h"
#include "zp/zp_config.h"
#include "zp/zp_log.h"

namespace {

constexpr size_t kKeyMax = 200;  // the search key's buffer, its NUL included

bool IsKeyword(CICHTTP& s, const char* segment, const char* keyword) {
    if (people::Is(segment, keyword)) return true;
    // The old URL space also names it without the underscores.
    return s.settings.urlSpaceVersion == 1 && people::Is(segment, keyword + 2);
}

// The page foot of the directory page (unless HEAD or a pane), the body ended.
void PageFoot(CICHTTP& s) { people::FinishPage(s); }

class DirectoryOp : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override {
        if (!s.pURLParser) s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
        HTTPMapWebPath(s, 1);
        CURLParser& u = *s.pURLParser;
        // The template folder of the request.
        if (people::Is(u.FirstSegment(), ".templates")) {
            if (s.settings.plugin[0]) {
                u.SetSegment(0, "Plugins");
                u.InsertSegment(1, s.settings.plugin);
                s.PathFromParser();
            } else if (s.settings.templatesFolder[0] && !people::Is(s.settings.templatesFolder, ".templates")) {
                u.SetSegment(0, s.settings.templatesFolder);
                s.PathFromParser();
            }
        }
        s.BuildRequestURL(nullptr);
        if (!s.statusCode) s.statusCode = 200;
        if (IsKeyword(s, u.LastSegment(), "__Lookup")) Lookup(s);
        else Listing(s);
    }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        people::WalkEvent(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override { HTTPEndPeoplePage(s); }

  private:
    // The directory page itself: the directory asked for its local users, the page sent.
    static void Listing(CICHTTP& s) {
        const int32_t ids[] = {-100};
        if (!people::LoadTemplates(s, ids, 1, 1, "Directory")) {
            HTTPLog(2, "Unable to search for \"%s\"; error %d", "", 1081);
            people::Fail(s, 500, kMsgListingFailed, 1081);
            return;
        }
        ZPErr r = s.CoreDirSearch("", 4, 0);
        if (r == 0) r = s.CoreWaitForFields();
        if (r) {
            HTTPLog(2, "Unable to search for \"%s\"; error %d", "", int(r));
            people::Fail(s, 500, kMsgListingFailed, r);
            return;
        }
        people::SendHead(s);
        s.CoreCloseObject(0);
        PageFoot(s);
    }

    static void Lookup(CICHTTP& s) {
        char key[kKeyMax] = {};
        uint32_t options = 0x0E | (s.isUserLogin ? 0x10 : 0x20);
        int32_t groups = 0;
        uint16_t searchCP = GetInternetCodePage(s.CoreServerCodePage());
        if (const char* cs = people::Arg(s, "CharSet")) searchCP = CharsetNameToCP(cs);
        if (const char* srch = people::Arg(s, "Srch")) {
            // A key longer than the directory takes would search for another name: refused,
            // not cut.
            if (!people::ToServerCodePage(s, srch, searchCP, key, sizeof key)) {
                HTTPLog(2, "Unable to search for \"%s\"; the key is too long", LogEscapeText(srch, 80).c_str());
                people::Fail(s, 400, kMsgListingFailed, 7002);
                return;
            }
        }
        if (const char* o = people::Arg(s, "Options") ? people::Arg(s, "Options") : people::Arg(s, "Filter")) {
            options = uint32_t(people::Number(o)) & 0xFFFF;
        } else {
            static const std::pair<const char*, uint32_t> flags[] = {{"Conf", 0x02},     {"Conferences", 0x02},
                                                                     {"Local", 0x04},    {"Remote", 0x08},
                                                                     {"AddrBook", 0x10}, {"Internet", 0x20},
                                                                     {"Alias", 0x20}};
            bool present = false;
            uint32_t bits = 0;
            for (const auto& [name, bit] : flags)
                if (const char* v = people::Arg(s, name)) {
                    present = true;
                    if (people::Number(v)) bits |= bit;
                }
            if (present) options = bits;
        }
        if (const char* g = people::Arg(s, "Groups")) groups = people::Number(g);
        if (s.settings.forceDirContacts) options |= 0x10;

        const int32_t ids[] = {-100, -101, -102, -103, -105};
        if (!people::LoadTemplates(s, ids, 5, 4, "Directory")) {
            HTTPLog(2, "Unable to search for \"%s\"; error %d", LogEscapeText(key).c_str(), 1081);
            people::Fail(s, 500, kMsgListingFailed, 1081);
            return;
        }
        ZPErr r = 0;
        if (IsKeyword(s, s.pURLParser->FirstSegment(), "__Directory")) {
            if (int32_t cid = people::Number(people::Arg(s, "ClientID"))) {
                r = s.CoreDirSearchByCID(cid, options, groups);
            } else {
                // The primary site (known once directory synchronisation has run) and the
                // primary mail domain of the configuration.
                char domain[256] = {};
                if (!GetCfgString(nullptr, domain, sizeof domain, kCfgFormMain, kCfgMailDomain, 0))
                    snprintf(domain, sizeof domain, "%s", NameTransConfig().primaryDomain);
                std::string k = HTTPDirectoryKey(key, NameTransConfig().primarySite, domain);
                r = s.CoreDirSearch(k.c_str(), options, groups);
            }
            if (HTTPPeopleState* p = HTTPPeopleStateOf(s)) p->changedNames = 0;
            s.curOp = opDirSearch;
        } else if (!Validate(s, key, options, groups, &r)) {
            return;  // answered
        }
        if (r) {
            HTTPLog(2, "Unable to search for \"%s\"; error %d", LogEscapeText(key).c_str(), int(r));
            people::Fail(s, 500, kMsgListingFailed, r);
            return;
        }
        if (HTTPPeopleState* p = HTTPPeopleStateOf(s)) p->rows = 0;
        s.curStep = 1;
    }

    // Name validation on the item the path names. False when the request was answered here;
    // true with *result when a validation search was started (or failed to start).
    static bool Validate(CICHTTP& s, const char* key, uint32_t options, int32_t groups, ZPErr* result) {
        if (s.siteReadOnly) {
            HTTPLog(2, "Name validation failed: read only site");
            people::Fail(s, 403, kMsgForbidden, 1030);
            return false;
        }
        if (!s.isUserLogin) {
            HTTPLog(2, "Name validation failed: not logged in");
            people::Fail(s, 401, kMsgLoginRequired, 1010);
            return false;
        }
        int32_t index = 32000;  // not given
        bool indexGiven = false;
        const char* fieldText = people::Arg(s, "FieldID");
        if (const char* v = people::Arg(s, "Index")) {
            index = people::Number(v);
            indexGiven = true;
        }
        int32_t operation = HTTPValidationOperation(people::Arg(s, "Operation"));
        bool needsKey = operation != 1 && operation != 3;
        if (needsKey && !s.SpendVKey()) {
            HTTPLog(7, "Name validation failed: need validation key");
            people::Fail(s, 403, kMsgValidationKeyMissing, 7201);
            return false;
        }
        // The item: the path without "__Lookup".
        uint8_t path[1024];
        s.MakeSpecialURL(path, sizeof path, s.pURLParser.get(), 0, -2);
        ZPErr r = s.CoreOpenPath(path);
        if (r == 0) r = s.CoreWaitForObject();
        if (r) {
            HTTPLog(2, "Unable to open item \"%s\" for validation", LogEscapeText(s.curHTTPPath).c_str());
            people::Fail(s, 500, kMsgListingFailed, r);
            return false;
        }
        // The item stays open for the validations that follow.
        if (s.closeDelay < 1200) s.closeDelay = 1200;
        uint16_t type = s.CoreObjectType();
        int16_t field = HTTPAddressField(fieldText, type);
        HTTPPeopleState* p = HTTPPeopleStateOf(s);
        if (!p) {
            people::Fail(s, 500, kMsgNoResources, 1002);
            return false;
        }
        if (operation == 4 || operation == 5) {
            p->changedNames = 0;
            if (operation == 5) Delete(s, p, field, type, indexGiven);
            else Add(s, p, field, index);
            ZPErr c = s.CoreCloseObject(1200);
            if (c) {
                *result = c;
                return true;
            }
            const int32_t ids[] = {-100};
            people::LoadTemplates(s, ids, 1, 0, "Names");
            people::SendHead(s);
            PageFoot(s);
            return false;
        }
        p->field = field;
        p->index = int16_t(index == -1 ? 0 : index);
        s.curOp = opNameValidate;
        if (operation == 1 || operation == 3) {
            s.curOp = opNameValidateMulti;
            options |= 0x100;
        }
        *result = s.CoreNameValidate(int16_t(index), key, field, options, groups);
        return true;
    }

    static void Delete(CICHTTP& s, HTTPPeopleState* p, int16_t field, uint16_t type, bool indexGiven) {
        if (!s.pURLArgs) return;
        for (int32_t n = 0; n < s.pURLArgs->Count(); n++) {
            URLArg* a = s.pURLArgs->Nth(n);
            if (!a || !a->value || !*a->value) continue;
            if (indexGiven) {
                if (!people::Is(a->name, "Index")) continue;
                if (s.CoreDeleteRecipient(field, people::Number(a->value)) == 0) p->changedNames++;
                continue;
            }
            if (!people::Is(a->name, "ClientID")) continue;
            uint32_t cid = uint32_t(people::Number(a->value));
            int32_t kind = field == 30 && type == 18 ? 55 : field;
            ZPErr r = 1081;
            MLItem* item = nullptr;
            for (int32_t e = s.CoreListEntry(true, true, &item); e == 0 && item; e = s.CoreListEntry(false, true, &item)) {
                uint32_t entryCID = MLItem::GetFieldLong(item, 7006) ? uint32_t(MLItem::GetFieldLong(item, 7006)) : item->UID;
                if (item->ObjType == kind && entryCID == cid) {
                    r = s.CoreDeleteRecipient(field, item->Index);
                    break;
                }
            }
            if (r == 0) p->changedNames++;
        }
    }

    static void Add(CICHTTP& s, HTTPPeopleState* p, int16_t field, int32_t index) {
        if (!s.pURLArgs) return;
        for (int32_t n = 0; n < s.pURLArgs->Count(); n++) {
            URLArg* a = s.pURLArgs->Nth(n);
            if (!a || !a->value || !*a->value) continue;
            ZPErr r = -1;
            if (people::Is(a->name, "ClientID")) {
                r = s.CoreUpdateRecipient(field, int16_t(index), people::Number(a->value));
            } else if (people::Is(a->name, "Name")) {
                int32_t cid = 0;
                if (strncasecmp(a->value, "CID", 3) == 0 || strncasecmp(a->value, "UID", 3) == 0)
                    cid = people::Number(a->value + 3);
                r = cid ? s.CoreUpdateRecipient(field, int16_t(index), cid)
                        : s.CoreUpdateRecipientName(field, a->value, int16_t(index));
            } else {
                continue;
            }
            if (r == 0) {
                p->changedNames++;
                index++;
            }
        }
    }
};

// The walk of a search or validation answer (curOp 18 to 20).
class DirectoryPage : public HTTPOperation {
  public:
    void FirstStep(CICHTTP& s) override { people::Fail(s, 404, kMsgNotFound, 1081); }
    void Event(CICHTTP& s, int32_t event, int32_t result, MLItem* item) override {
        people::WalkEvent(s, event, result, item);
    }
    void Abandon(CICHTTP& s) override { HTTPEndPeoplePage(s); }
};

DirectoryOp gDirectory;
DirectoryPage gDirectoryPage;

}  // namespace

bool HTTPMapWebPath(CICHTTP& s, int variant) {
    if (!s.pURLParser) s.pURLParser = std::make_unique<CURLParser>(s.curHTTPPath);
    CURLParser& u = *s.pURLParser;
    if (u.LoginPath()) {
        if (variant == 5 && s.siteReadOnly) {
            s.HTTPSendResponse(kReplyForbidden);
            return false;
        }
        if (variant == 5 && !s.isUserLogin) {
            s.HTTPSendResponse(403, kMsgForbidden, nullptr, 1010, nullptr, true);
            return false;
        }
        u.RemoveSegment(0);
        s.PathFromParser();
        return true;
    }
    const char* first = u.FirstSegment();
    bool personal = first && first[0] == '~';
    auto intoWeb = [&](bool mark) {
        u.InsertSegment(0, "__WWW");
        s.PathFromParser();
        if (mark) s.isUserLogin = 2;
    };
    switch (variant) {
        case 1:
            if (!s.isUserLogin) break;
            if (personal) s.isUserLogin = 3;
            else intoWeb(true);
            break;
        case 2:
            if (s.isUserLogin && u.SegmentCount() > 1 && !personal) intoWeb(true);
            break;
        case 3:
        case 5:
            if (personal) s.isUserLogin = 3;
            else if (s.isUserLogin) intoWeb(true);
            break;
        case 4:
            if (!personal) intoWeb(false);
            break;
        default: break;
    }
    return true;
}

int16_t HTTPAddressField(const char* value, uint16_t objectType) {
    int16_t field = 4;
    if (value && *value) {
        if (people::Is(value, "To")) field = 4;
        else if (people::Is(value, "Cc")) field = 5;
        else if (people::Is(value, "Bcc")) field = 14;
        else if (people::Is(value, "Access")) field = 29;
        else if (people::Is(value, "Members")) field = 30;
        else if (people::Is(value, "ConfGroup")) field = 19;
        else if (strncasecmp(value, "NameVal", 7) == 0) {
            int32_t n = atoi(value + 7);
            if (n >= 1 && n <= 10) field = int16_t(56 + n);
        } else if (isdigit(static_cast<unsigned char>(value[0]))) {
            int32_t n = atoi(value);
            if (n == 9) field = 4;
            else if (n == 11) field = 5;
            else if (n == 30) field = 14;
            else if (n >= 45 && n <= 53) field = int16_t(n + 12);
            else if (n > 0 && n < 32768) field = int16_t(n);
        }
    }
    if (objectType == 11 || objectType == 18) {
        if (field == 4) field = 29;
        else if (field == 5) field = 30;
        else if (field == 14) field = 19;
    }
    return field;
}

int32_t HTTPValidationOperation(const char* value) {
    static const char* const words[] = {"Insert", "InsertMulti", "Replace", "ReplaceMulti", "Add", "Delete"};
    for (int32_t i = 0; i < 6; i++)
        if (people::Is(value, words[i])) return i;
    return 0;
}

std::string HTTPDirectoryKey(const char* key, const char* siteName, const char* domainName) {
    std::string k = key ? key : "";
    size_t at = k.rfind('@');
    if (at != std::string::npos) k[at] = ',';
    size_t comma = k.rfind(',');
    if (comma != std::string::npos) {
        const char* tail = k.c_str() + comma + 1;
        if ((siteName && *siteName && strcasecmp(tail, siteName) == 0) ||
            (domainName && *domainName && strcasecmp(tail, domainName) == 0))
            k.resize(comma);
    }
    return k;
}

void HTTPInstallDirectoryOperations() {
    HTTPRegisterOperation(opDirectory, &gDirectory, "directory");
    for (int32_t op : {int32_t(opDirSearch), int32_t(opNameValidate), int32_t(opNameValidateMulti)})
        HTTPRegisterOperation(op, &gDirectoryPage, "directory");
}
