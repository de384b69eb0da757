// A user's profile ("MGXResume" on the core server) as the vCards see it: the texts of the fields
// the profile reader recognises, the vCard elements written from them, and the vCard elements a
// client's card stores back.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>

struct FieldValue;
struct FieldList;
class XMPPCoreSession;

// Profile field ids of the resume form that a vCard uses.
enum : int16_t {
    kProfileFullName = 3000,
    kProfileTitle = 3001,
    kProfileOrgName = 3004,
    kProfileOrgUnit = 1028,
    kProfileWorkPhone = 3010,
};

struct ProfileRec {
    static constexpr size_t kSlots = 46;
    static constexpr size_t kSlotSize = 255;  // at most 254 bytes of text, terminated
    char text[kSlots][kSlotSize] = {};
    int16_t resumeObjID = -1;  // the open resume object, -1 until loaded
    XMPPCoreSession* session = nullptr;
};

// The slot of a recognised field (3030 only for indexes 1 and 2); -1 for any other.
int ProfileSlot(int16_t fieldID, int32_t index);
// The text of the field's slot ("" for an unknown field).
const char* ProfileText(const ProfileRec& profile, int16_t fieldID, int32_t index = 0);
// Keeps one field value of the resume in its slot, cut to 254 bytes at a character boundary;
// unknown fields are logged and not kept.
void ProfileResumeEntry(ProfileRec* profile, int16_t fieldID, int32_t index, const FieldValue* value);
// Adds FN, ORG (ORGNAME, ORGUNIT), TITLE and TEL (WORK, VOICE, NUMBER) of the profile to a vCard,
// each only when it has text: 0, 1002 when memory ran out.
int AddProfileToVCard(const ProfileRec& profile, xmlNodePtr vcard);
// Collects the stored elements of a client's vCard (NICKNAME, TITLE, DESC, PCODE, REGION,
// EXTADR) as text values of their profile fields into the list, and hands a PHOTO's BINVAL to
// the session: 0, 1002 when a value could not be kept.
int ConvertNodePtrToBag(xmlNodePtr vcard, FieldList* list, XMPPCoreSession* session);
