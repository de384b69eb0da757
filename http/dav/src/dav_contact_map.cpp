// A vCard (3.0 or 4.0) into the contact or contact group a CardDAV client stores: the name, the
// structured name, addresses, telephones, web pages, e-mail addresses as the contact's recipients,
// notes, categories, organisation, title, birthday and photo.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "data/item_name.h"
#include "data/ml_item.h"
#include "http/dav/dav_calcard.h"
#include "http/dav/dav_start.h"
#include "http/dav/dav_store.h"
#include "http/http_session.h"
#include "mime/calform.h"
#include "mime/partdecoders.h"
#include "mime/vparsers.h"
#include "zp/zp_date.h"
#include "zp/zp_log.h"
#include "dav_vcard_fields.h"

namespace {

constexpr uint32_t kNameVersion = 12010;
constexpr size_t kComponentMax = 255, kContactNameMax = 63;
constexpr int16_t kWork = 4, kHome = 5;

// The first bytes of text, never more than max, without cutting a UTF-8 sequence.
std::string Cut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) n--;
    return text.substr(0, n);
}

// The text less its last character.
void DropLastCharacter(std::string* text) {
    size_t n = text->size();
    while (n > 0 && (uint8_t((*text)[n - 1]) & 0xC0) == 0x80) n--;
    text->resize(n > 0 ? n - 1 : 0);
}

// The components of a structured value at ';' (empty ones kept, so each keeps its place), each at
// most 255 bytes; count of them, the missing ones empty.
std::vector<std::string> Components(const char* value, size_t count) {
    std::vector<std::string> out;
    const char* s = value ? value : "";
    while (out.size() < count) {
        const char* semi = strchr(s, ';');
        out.push_back(Cut(std::string(s, semi ? size_t(semi - s) : strlen(s)), kComponentMax));
        if (!semi) break;
        s = semi + 1;
    }
    out.resize(count);
    return out;
}

// The type words of a property: every piece of every TYPE parameter (and of a bare parameter,
// as vCard 2.1 writes them), split at ',' and without quotes.
std::vector<std::string> TypeWords(const tVCardParam* params) {
    std::vector<std::string> words;
    for (const tVCardParam* p = params; p; p = p->next) {
        if (!p->value || (p->name && !DAVSameWord(p->name, "TYPE"))) continue;
        for (const char* s = p->value;;) {
            const char* comma = strchr(s, ',');
            std::string w(s, comma ? size_t(comma - s) : strlen(s));
            std::erase(w, '"');
            if (!w.empty()) words.push_back(w);
            if (!comma) break;
            s = comma + 1;
        }
    }
    return words;
}

// The telephone fields in the order they are written, and the numbers collected for them.
constexpr std::array<int16_t, 8> kPhoneFields = {1007, 1048, 1065, 1066, 1051, 1035, 1068, 1067};

class Phones {
  public:
    void Take(const char* number, const tVCardParam* params);
    template <class F>
    void Each(F&& f) const {
        for (size_t i = 0; i < kPhoneFields.size(); i++)
            if (!fSlots[i].empty()) f(kPhoneFields[i], fSlots[i]);
    }

  private:
    std::string& Slot(int16_t field) {
        for (size_t i = 0; i < kPhoneFields.size(); i++)
            if (kPhoneFields[i] == field) return fSlots[i];
        return fSlots[0];
    }
    bool Free(int16_t field) { return Slot(field).empty(); }
    // Fills the first free field of the list; false when none is free.
    bool FillFirst(std::initializer_list<int16_t> fields, const std::string& number) {
        for (int16_t f : fields)
            if (Free(f)) {
                Slot(f) = number;
                return true;
            }
        return false;
    }
    // A preferred number takes the first field; the number there moves on to the first free one of
    // the rest (or, with replace, into the last of them when none is free).
    void Prefer(int16_t first, std::initializer_list<int16_t> rest, const std::string& number, bool replace) {
        if (!Free(first)) {
            std::string earlier = Slot(first);
            if (!FillFirst(rest, earlier) && replace) Slot(*(rest.end() - 1)) = earlier;
        }
        Slot(first) = number;
    }
    std::array<std::string, kPhoneFields.size()> fSlots;
};

void Phones::Take(const char* number, const tVCardParam* params) {
    bool work = false, home = false, voice = false, mobile = false, pager = false, fax = false, pref = false;
    for (const std::string& w : TypeWords(params)) {
        const char* t = w.c_str();
        if (DAVSameWord(t, "work") || DAVSameWord(t, "main")) work = true;
        else if (DAVSameWord(t, "home")) home = true;
        else if (DAVSameWord(t, "voice")) voice = true;
        else if (DAVSameWord(t, "cell") || DAVSameWord(t, "car")) mobile = true;
        else if (DAVSameWord(t, "pager")) pager = true;
        else if (DAVSameWord(t, "fax")) fax = true;
        else if (DAVSameWord(t, "pref")) pref = true;
        else HTTPLog(1, "PopulateContactObject: Unknown TEL type: %s", LogEscapeText(t).c_str());
    }
    const std::string n = number;
    // A number that says nothing of where it rings is a voice number at work.
    if (!work && !home && !mobile && !pager && !fax) work = true;
    if (mobile) {
        if (pref) Prefer(1067, {1065, 1066}, n, false);
        else FillFirst({1067, 1065, 1066}, n);
    } else if (work) {
        if (voice || (!pager && !fax)) {
            if (pref) Prefer(1007, {1048}, n, false);
            else FillFirst({1007, 1048}, n);
        } else if (pager) {
            Slot(1068) = n;
        } else {
            Slot(1051) = n;
        }
    } else if (home) {
        if (voice || (!pager && !fax)) {
            if (pref) Prefer(1065, {1066}, n, false);
            else FillFirst({1065, 1066}, n);
        } else if (fax) {
            Slot(1035) = n;
        } else {
            HTTPLog(1, "PopulateContactObject: Unknown TEL HOME type: %s", LogEscapeText(number).c_str());
        }
    } else if (pager) {
        FillFirst({1068}, n);
    } else {
        Slot(1051) = n;
    }
}

// Longer UIDs are no client's: the writer's own is given back for them.
constexpr size_t kMaxClientUID = 255;

class ContactMapping {
  public:
    ContactMapping(CICHTTP& s, CVCardParser& p) : fS(s), fStore(DAVSessionStore()), fP(p) {}
    ZPErr Run(MLItem* item, bool newItem, const char* resourceName);

  private:
    void Text(int16_t field, const std::string& text) {
        if (!text.empty()) (void)fStore.SetFormField(fS, field, kDAVTextField, text.data(), text.size(), true);
    }
    void Name(MLItem* item);
    void Addresses();
    void Mail();
    void Links();
    void Details();
    void Photo();
    void ClientUID();

    CICHTTP& fS;
    DAVStore& fStore;
    CVCardParser& fP;
    int fVersion = 3;
    std::vector<std::string> fWork, fHome;
};

void ContactMapping::Name(MLItem* item) {
    std::vector<std::string> n = Components(fP.Lookup("N", nullptr), 4);
    Text(1014, n[0]);
    Text(1006, n[1]);
    Text(1008, n[2]);
    Text(1015, n[3]);
    if (fStore.ServerVersion(fS) < kNameVersion) return;
    const char* fn = fP.Lookup("FN", nullptr);
    std::string name;
    if (fn && *fn && strlen(fn) <= kContactNameMax) {
        name = fn;
    } else {
        std::string given = Cut(n[1], kContactNameMax), more = Cut(n[2], kContactNameMax);
        std::string family = Cut(n[0], kContactNameMax);
        auto total = [&] {
            size_t t = given.size() + more.size() + family.size();
            if (!given.empty() && (!more.empty() || !family.empty())) t++;
            if (!more.empty() && !family.empty()) t++;
            return t;
        };
        while (total() > kContactNameMax && more.size() > 1) DropLastCharacter(&more);
        while (total() > kContactNameMax && given.size() > 1) DropLastCharacter(&given);
        if (total() > kContactNameMax) family = Cut(family, family.size() - (total() - kContactNameMax));
        name = given;
        if (!given.empty() && (!more.empty() || !family.empty())) name += ' ';
        name += more;
        if (!more.empty() && !family.empty()) name += ' ';
        name += family;
    }
    name = Cut(name, kContactNameMax);
    if (!name.empty() && name != MLItemNameText(item)) {
        Text(8010, name);
        // The entry is listed under its new name from now on.
        item->name[0] = uint8_t(std::min<size_t>(name.size(), sizeof item->name - 1));
        memcpy(item->name + 1, name.data(), item->name[0]);
    }
}

void ContactMapping::Addresses() {
    auto address = [&](const char* value, const tVCardParam* params) {
        bool home = false;
        for (const std::string& w : TypeWords(params)) home = home || DAVSameWord(w.c_str(), "home");
        std::vector<std::string> a = Components(value, 7);
        static const int16_t kWorkFields[5] = {1016, 1017, 1018, 1024, 1025};
        static const int16_t kHomeFields[5] = {1045, 1046, 1047, 1055, 1056};
        for (int i = 0; i < 5; i++) Text(home ? kHomeFields[i] : kWorkFields[i], a[size_t(i) + 2]);
    };
    tVCardParam* params = nullptr;
    for (const char* v = fP.FindFirst("ADR", nullptr, &params); v; v = fP.FindNext("ADR", nullptr, &params))
        address(v, params);
    // Each group once, in the order the card first names it.
    std::vector<std::string> groups;
    std::set<std::string> seen;
    for (const char* g = fP.FirstGroup(); g; g = fP.NextGroup()) {
        std::string key = g;
        for (char& c : key) c = char(tolower(uint8_t(c)));
        if (seen.insert(key).second) groups.push_back(g);
    }
    for (const std::string& g : groups)
        for (const char* v = fP.FindFirst("ADR", g.c_str(), &params); v; v = fP.FindNext("ADR", g.c_str(), &params))
            address(v, params);
}

void ContactMapping::Mail() {
    tVCardParam* params = nullptr;
    for (const char* v = fP.FindFirst("EMAIL", nullptr, &params); v; v = fP.FindNext("EMAIL", nullptr, &params)) {
        if (!*v) continue;
        bool work = false, home = false, pref = false, internet = true;
        for (const std::string& w : TypeWords(params)) {
            const char* t = w.c_str();
            if (DAVSameWord(t, "work")) work = true;
            else if (DAVSameWord(t, "home")) home = true;
            else if (DAVSameWord(t, "pref")) pref = true;
            else if (DAVSameWord(t, "x400")) internet = false;
        }
        if (!internet) continue;
        std::string address = Cut(v, kDAVRecipientMax);
        // An address that names neither work nor home is the contact's address at work.
        if (work || pref || !home) fWork.push_back(address);
        else fHome.push_back(address);
    }
}

void ContactMapping::Links() {
    tVCardParam* params = nullptr;
    bool workSet = false;
    std::string untyped;
    for (const char* v = fP.FindFirst("URL", nullptr, &params); v; v = fP.FindNext("URL", nullptr, &params)) {
        bool work = false, home = false;
        for (const std::string& w : TypeWords(params)) {
            work = work || DAVSameWord(w.c_str(), "work");
            home = home || DAVSameWord(w.c_str(), "home");
        }
        if (work) {
            Text(1031, v);
            workSet = true;
        } else if (home) {
            Text(1058, v);
        } else if (untyped.empty()) {
            untyped = v;
        }
    }
    // A page that names neither is the contact's page at work, unless a work page came.
    if (!workSet) Text(1031, untyped);
}

void ContactMapping::Details() {
    Phones phones;
    tVCardParam* params = nullptr;
    for (const char* v = fP.FindFirst("TEL", nullptr, &params); v; v = fP.FindNext("TEL", nullptr, &params))
        if (*v) phones.Take(v, params);
    phones.Each([&](int16_t field, const std::string& number) { Text(field, number); });
    if (const char* note = fP.Lookup("NOTE", nullptr)) Text(1005, note);
    if (const char* categories = fP.Lookup("CATEGORIES", nullptr)) Text(8021, categories);
    if (const char* org = fP.Lookup("ORG", nullptr)) {
        std::vector<std::string> o = Components(org, 3);
        Text(1027, o[0]);
        Text(1028, o[1]);
        Text(1038, o[2]);
    }
    if (const char* title = fP.Lookup("TITLE", nullptr)) Text(1026, title);
    if (const char* bday = fP.Lookup("BDAY", nullptr)) {
        uint32_t t = 0;
        if (ZPSecondsToStored32(CVCardParser::ParseDateTime(bday, fVersion), &t) && t)
            (void)fStore.SetFormField(fS, 1034, kDAVNumberField, &t, sizeof t, true);
    }
}

void ContactMapping::Photo() {
    tVCardParam* params = nullptr;
    const char* photo = fP.Lookup("PHOTO", nullptr, &params);
    if (!photo) return;
    const char* encoding = DAVParamValue(params, "ENCODING");
    const char* typeParam = DAVParamValue(params, "TYPE");
    std::string type = typeParam ? typeParam : "";
    const char* data = nullptr;
    if (DAVSameWord(encoding, "b") || DAVSameWord(encoding, "BASE64")) {
        data = photo;
    } else if (strncasecmp(photo, "data:", 5) == 0) {
        // A 4.0 card's picture: "data:image/jpeg;base64,...".
        const char* comma = strchr(photo, ',');
        const std::string head = comma ? std::string(photo, size_t(comma - photo)) : std::string();
        if (comma && strcasestr(head.c_str(), ";base64")) {
            data = comma + 1;
            const size_t slash = head.find('/');
            if (type.empty() && slash != std::string::npos) type = head.substr(slash + 1, head.find(';') - slash - 1);
        }
    }
    if (!data) return;
    // The picture field as the mail decoder writes it: the whole header, then the picture.
    const std::string record = VCardPictureRecord(data, type, 0);
    if (!record.empty()) (void)fStore.SetFormField(fS, 1001, kDAVBytesField, record.data(), record.size(), true);
}

// The card's own UID, kept as the stored calendar text of the contact (as an event keeps its
// UID), so that the contact writer gives the client back the UID it stored.
void ContactMapping::ClientUID() {
    const char* uid = fP.Lookup("UID", nullptr);
    if (!uid || !*uid || strlen(uid) > kMaxClientUID) return;
    std::string text = std::string("UID:") + uid;
    text.push_back('\0');
    std::string value;
    if (MakeCalFormData(text.data(), text.size(), &value))
        (void)fStore.SetFormField(fS, kCalFormDataField, kDAVBytesField, value.data(), value.size(), true);
}

ZPErr ContactMapping::Run(MLItem* item, bool newItem, const char* resourceName) {
    if (newItem) {
        if (resourceName && *resourceName) Text(1105, resourceName);
    } else {
        (void)fStore.ClearFormData(fS);
        (void)fStore.DeleteRecipients(fS, kWork);
        (void)fStore.DeleteRecipients(fS, kHome);
    }
    fVersion = DAVSameWord(fP.Lookup("VERSION", nullptr), "4.0") ? 4 : 3;
    Name(item);
    Addresses();
    Mail();
    Links();
    Details();
    Photo();
    ClientUID();
    for (const std::string& a : fWork) (void)fStore.AddRecipient(fS, kWork, a.c_str());
    if (!fWork.empty()) (void)fStore.IdleStep(fS);
    for (const std::string& a : fHome) (void)fStore.AddRecipient(fS, kHome, a.c_str());
    if (!fHome.empty()) (void)fStore.IdleStep(fS);
    (void)fStore.SendListInfo(fS, *item);
    (void)fStore.IdleStep(fS);
    (void)fStore.SendEnvInfo(fS);
    (void)fStore.IdleStep(fS);
    (void)fS.CoreCloseObject(0);
    return fStore.IdleStep(fS);
}

}  // namespace

void GetContactFormID(uint16_t* form, uint16_t* icon, CVCardParser& parser) {
    const bool group = DAVSameWord(parser.Lookup("KIND", nullptr), "group");
    *form = group ? kDAVContactGroupForm : kDAVContactForm;
    *icon = group ? kDAVContactGroupIcon : kDAVContactIcon;
}

ZPErr PopulateContactObject(CICHTTP& s, MLItem* item, bool newItem, const char* resourceName) {
    if (!item) return -1;
    HTTPDAVState* d = HTTPDAVStateOf(s);
    CVCardParser* p = d ? d->cardParser.get() : nullptr;
    if (!p) return 1002;
    ContactMapping m(s, *p);
    return m.Run(item, newItem, resourceName);
}
