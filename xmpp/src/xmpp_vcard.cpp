// vCards (vcard-temp) read from and stored to users' profiles, with the profile pictures of the
// photo cache as their PHOTO.
#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "inetcli/field_value.h"
#include "xmpp/xmpp_client.h"
#include "xmpp/xmpp_profile.h"
#include "xmpp_items.h"
#include "xmpp_log.h"
#include "xmpp_xml.h"
#include "zp/zp_log.h"

namespace xmppvcard {

// Moves profile data both ways between the core server's numbered fields and vcard-temp elements.
// For a get, SendVCard loads a profile, whose entries ProfileResumeEntry files into fixed text
// slots, and AddProfileToVCard writes the filled ones out; ProfileSlot serves storing and reading
// alike, so both agree on the slot. For a set, ConvertNodePtrToBag turns elements into a field
// list that is sent in one go. Pictures travel apart from the fields: a set hands them to the
// session, a get takes them from the shared photo cache.
constexpr char kVCardNS[] = "vcard-temp";

// The recognised fields of the resume form, in slot order; 3030 has two slots (indexes 1, 2).
constexpr int16_t kProfileFields[] = {
    3000, 3001, 3004, 1028, 3010,  // the slots a vCard shows (3001 shared with 1026, 3004 with 1027)
    1005, 1006, 1007, 1014, 1016, 1017, 1018, 1024, 1025, 1038, 1041, 1045, 1046, 1047, 1048, 1051, 1052,
    1055, 1056, 1065, 1066, 1067, 1068, 2017, 3002, 3003, 3005, 3007, 3008, 3009, 3011, 3012, 3013, 3014,
    3016, 3017, 3019, 3024, 8010,
};
constexpr size_t kFieldSlots = sizeof kProfileFields / sizeof kProfileFields[0];
// The table has 44 entries, so the record must have 46 slots. Adding a field without enlarging
// ProfileRec stops the build here, instead of letting the slots of 3030 run past the end of the
// record.
static_assert(kFieldSlots + 2 == ProfileRec::kSlots, "one slot per recognised field and two for 3030");

// vCard elements stored to profile fields.
struct StoredElement {
    const char* name;
    int16_t field;
};
// Elements not listed here, apart from PHOTO, are skipped when a card is stored. Names are
// compared without regard to case.
constexpr StoredElement kStoredElements[] = {
    {"NICKNAME", 3000}, {"TITLE", 3001}, {"DESC", 3019}, {"PCODE", 3009}, {"REGION", 3008}, {"EXTADR", 3007},
};

bool AddText(xmlNodePtr parent, const char* name, const char* text) {
    // xmlNewTextChild escapes markup characters in the text; xmlNewChild expects its content to be
    // escaped already, and a name such as "A & B" would go wrong.
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST text) != nullptr;
}

// The text of an element's first child when that child is text; "" otherwise.
std::string FirstChildText(xmlNodePtr e) {
    xmlNodePtr c = e ? e->children : nullptr;
    if (!c || (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) || !c->content) return "";
    return reinterpret_cast<const char*>(c->content);
}

}  // namespace xmppvcard

// ---- the profile record -------------------------------------------------------------------------------

int ProfileSlot(int16_t fieldID, int32_t index) {
    using namespace xmppvcard;
    // 1026 and 1027 share the slots of 3001 and 3004, so of two such entries the one that arrives
    // last stays.
    if (fieldID == 1026) fieldID = 3001;
    if (fieldID == 1027) fieldID = 3004;
    // 3030 takes the two slots behind the table: index 1 gives 44 and index 2 gives 45, any other
    // index -1. For the other fields the index is ignored.
    if (fieldID == 3030) return index == 1 || index == 2 ? int(kFieldSlots) + index - 1 : -1;
    for (size_t i = 0; i < kFieldSlots; i++)
        if (kProfileFields[i] == fieldID) return int(i);
    return -1;
}

const char* ProfileText(const ProfileRec& profile, int16_t fieldID, int32_t index) {
    int slot = ProfileSlot(fieldID, index);
    // A field without a slot reads as empty text, never null, so callers may test the first byte
    // directly.
    return slot < 0 ? "" : profile.text[slot];
}

void ProfileResumeEntry(ProfileRec* profile, int16_t fieldID, int32_t index, const FieldValue* value) {
    if (!profile || !value) return;
    uint64_t length = 0;
    const uint8_t* bytes = GetFieldValueData(value, &length);
    if ((value->type == 0 || value->type == 100) && length < ProfileRec::kSlotSize)
        XMPPLog(7, "ProfileResumeEntry: HandleFieldData, id %d, len %u, str=\"%s\"", int(fieldID), unsigned(length),
                LogEscapeText(std::string(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const uint8_t*>("")),
                                          bytes ? size_t(length) : 0)).c_str());
    int slot = ProfileSlot(fieldID, index);
    if (slot < 0) {
        XMPPLog(5, "ProfileResumeEntry: Unknown/unhandled field ID %d.%d, type=%d", int(fieldID), int(index), int(value->type));
        return;
    }
    XMPPLog(6, "ProfileResumeEntry: Set string field ID %d, index %d", int(fieldID), int(index));
    // A value without data becomes an empty text instead of being skipped, so memchr and the copy
    // below never work on a null pointer.
    const char* text = bytes ? reinterpret_cast<const char*>(bytes) : "";
    size_t n = bytes ? size_t(length) : 0;
    // A text stops at its first zero byte.
    if (const void* z = n ? memchr(text, 0, n) : nullptr) n = size_t(static_cast<const char*>(z) - text);
    xmppitems::CopyCut(profile->text[slot], text, n);
}

int AddProfileToVCard(const ProfileRec& profile, xmlNodePtr vcard) {
    using namespace xmppvcard;
    bool ok = vcard != nullptr;
    const char* fn = ProfileText(profile, kProfileFullName);
    const char* org = ProfileText(profile, kProfileOrgName);
    const char* unit = ProfileText(profile, kProfileOrgUnit);
    const char* title = ProfileText(profile, kProfileTitle);
    const char* phone = ProfileText(profile, kProfileWorkPhone);
    if (ok && fn[0]) ok = AddText(vcard, "FN", fn);
    // One filled part is enough for ORG, and both children are then written, the other one empty.
    // The remaining fields add no element when they are empty.
    if (ok && (org[0] || unit[0])) {
        xmlNodePtr o = xmlNewChild(vcard, nullptr, BAD_CAST "ORG", nullptr);
        ok = o && AddText(o, "ORGNAME", org) && AddText(o, "ORGUNIT", unit);
    }
    if (ok && title[0]) ok = AddText(vcard, "TITLE", title);
    if (ok && phone[0]) {
        xmlNodePtr t = xmlNewChild(vcard, nullptr, BAD_CAST "TEL", nullptr);
        ok = t && xmlNewChild(t, nullptr, BAD_CAST "WORK", nullptr) && xmlNewChild(t, nullptr, BAD_CAST "VOICE", nullptr) &&
             AddText(t, "NUMBER", phone);
    }
    return ok ? 0 : 1002;
}

int ConvertNodePtrToBag(xmlNodePtr vcard, FieldList* list, XMPPCoreSession* session) {
    using namespace xmppvcard;
    for (xmlNodePtr c = vcard ? vcard->children : nullptr; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        const char* name = reinterpret_cast<const char*>(c->name);
        if (strcasecmp(name, "PHOTO") == 0) {
            std::string binval;
            for (xmlNodePtr p = c->children; p; p = p->next)
                if (p->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char*>(p->name), "BINVAL") == 0)
                    binval = FirstChildText(p);
            XMPPLog(5, "ConvertNodePtrToBag size = %zu", binval.size());
            // The picture does not join the field list: it is stored at once, before the text
            // fields are sent. If PHOTO has several BINVAL children, the last one counts.
            if (!binval.empty() && session) session->StoreVCardPhoto(binval.data(), binval.size());
            continue;
        }
        for (const StoredElement& s : kStoredElements) {
            if (strcasecmp(name, s.name) != 0) continue;
            std::string text = FirstChildText(c);
            // An empty element adds nothing to the list, so that field is not part of what is
            // sent.
            if (text.empty()) break;
            // The core server keeps 254 bytes of a profile text.
            text = xmppitems::CutText(text, ProfileRec::kSlotSize - 1);
            FieldValue v{};
            ClearFieldValue(&v);
            bool ok = SetFieldValueCString(&v, text.c_str(), s.field, 0) && AddFieldValue(list, &v);
            // Cleared on success and failure alike, before the return. The list itself stays with
            // the caller, which frees it whatever this function returns.
            ClearFieldValue(&v);
            if (!ok) return 1002;
            break;
        }
    }
    return 0;
}

// ---- the vCard requests -------------------------------------------------------------------------------

int XMPPClientSession::XMLProcessIQVCardRequest(const StanzaHeader& header, xmlNodePtr vcard) {
    XMPPLog(4, "XMPPClientSession::XMLProcessIQVCardRequest");
    // A request without an addressee means the user's own card, as does one to the user's bare
    // address.
    const bool own = !header.to[0] || strcasecmp(header.to, bareJID) == 0;
    if (strcasecmp(header.type, "get") == 0) {
        if (own) {
            SendVCard(header, 0);
            return 0;
        }
        uint32_t cid = fServer ? fServer->GetCIDForJID(header.to) : 0;
        if (cid) {
            SendVCard(header, cid);
            return 0;
        }
        // Nobody of the session's people: the client hears so.
        XMPPLog(3, "vCard of %s: not in the people table", LogEscapeText(header.to).c_str());
        return SendStanzaError(header, XMPPStanzaError::kItemNotFound) < 0 ? -1 : 0;
    }
    // Results and errors are not requests, so they get no reply.
    if (strcasecmp(header.type, "set") != 0) return 0;
    if (!own) {
        // Only the own card may be written.
        XMPPLog(2, "vCard of %s refused: not the user's own", LogEscapeText(header.to).c_str());
        return SendStanzaError(header, XMPPStanzaError::kForbidden) < 0 ? -1 : 0;
    }
    FieldList list;
    InitFieldList(&list, 10);
    int r = ConvertNodePtrToBag(vcard, &list, fServer);
    // A failed conversion skips the sending, and both outcomes meet at FreeFieldList; there is no
    // return between setting the list up and freeing it.
    if (r == 0) r = fServer ? fServer->SendVCardBag(&list) : 1010;
    FreeFieldList(&list);
    if (r) {
        // Nothing stored is not reported as stored.
        XMPPLog(2, "vCard not stored (%d)", r);
        return SendStanzaError(header, XMPPStanzaError::kInternalServerError) < 0 ? -1 : 0;
    }
    XMLDoc doc;
    if (!NewIQResult(doc, header)) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    SendDocument(doc.Release());
    return 0;
}

int XMPPClientSession::SendVCard(const StanzaHeader& header, uint32_t cid) {
    using namespace xmppvcard;
    XMLDoc doc;
    xmlNodePtr iq = NewIQResult(doc, header);
    xmlNodePtr v = iq ? xmlNewChild(iq, nullptr, BAD_CAST "vCard", nullptr) : nullptr;
    if (!v || !XMLSetNS(v, kVCardNS)) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    bool ok = true;
    if (cid != 0) {
        // The record holds 46 text slots, so it is kept on the heap and not on the task's stack.
        std::unique_ptr<ProfileRec> profile(new (std::nothrow) ProfileRec);
        if (!profile) return 1008;
        profile->session = fServer;
        // A profile that cannot be loaded is no error: the card goes out without those fields.
        // Only running out of memory stops the reply, and the own card below keeps the same rule.
        if (fServer && fServer->LoadProfile(profile.get(), cid) == 0) ok = AddProfileToVCard(*profile, v) == 0;
    } else if (fServer && fServer->LoadOwnProfile() == 0) {
        ok = fServer->AddOwnProfileToVCard(v) != 1002;
    }
    const uint32_t who = cid ? cid : ownCID;
    // The user's Internet address, where the directory has one.
    char address[256];
    if (ok && LookupUserJID(who, address, sizeof address)) {
        xmlNodePtr email = xmlNewChild(v, nullptr, BAD_CAST "EMAIL", nullptr);
        ok = email && xmlNewChild(email, nullptr, BAD_CAST "INTERNET", nullptr) && AddText(email, "USERID", address);
    }
    // PHOTO is added even when there is no picture and then stays empty.
    xmlNodePtr photo = ok ? xmlNewChild(v, nullptr, BAD_CAST "PHOTO", nullptr) : nullptr;
    ok = photo != nullptr;
    if (ok && fServer) fServer->LoadProfilePicture(who);
    UserPhotoCache& cache = UserPhotoCache::Instance();
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // The bytes are used only between AcquirePhoto and ReleasePhoto, so the encoding must be
    // finished before the release.
    if (ok && cache.GetPhotoLength(who) > 0 && cache.AcquirePhoto(who, &bytes, &length)) {
        std::string type = cache.GetPhotoType(who) ? cache.GetPhotoType(who) : "image/jpeg";
        // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a zero
        // byte. A picture of 10 bytes needs 4 * 4 + 1 = 17; the call returns 16, and the resize
        // drops the zero.
        std::string text(4 * ((length + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, int(length));
        cache.ReleasePhoto(who);
        text.resize(n > 0 ? size_t(n) : 0);
        ok = AddText(photo, "TYPE", type.c_str()) && AddText(photo, "BINVAL", text.c_str());
    }
    if (!ok) {
        XMPPLog(0, "Memory error ");
        return -1;
    }
    SendDocument(doc.Release());
    return 0;
}
