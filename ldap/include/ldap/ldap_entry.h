// The directory's attribute vocabulary, the entry record that searches fill and match, and the
// reading and writing of distinguished names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zp/zp_list.h"

#include <cstdint>

enum : uint32_t {
    kAttrObjectClass = 0x1,
    kAttrCN = 0x2,
    kAttrGivenName = 0x4,
    kAttrInitials = 0x8,
    kAttrSN = 0x10,
    kAttrMail = 0x20,
    kAttrTelephone = 0x40,
    kAttrOU = 0x80,
    kAttrO = 0x100,
    kAttrStreet = 0x200,
    kAttrL = 0x400,
    kAttrST = 0x800,
    kAttrC = 0x1000,
    kAttrPostalCode = 0x2000,
    kAttrFax = 0x4000,
    kAttrURL = 0x8000,
    kAttrHomePhone = 0x10000,
    kAttrHomePostalAddress = 0x20000,
    kAttrDepartment = 0x40000,
    kAttrComment = 0x80000,
    kAttrUserClass = 0x100000,
    kAttrUID = 0x200000,
    kAttrCustomID = 0x400000,
};

// The mask of an attribute name (ASCII case ignored), 0 for a null or unknown name.
uint32_t AttributeMaskForName(const char* name);
// The first name of a mask, or null.
const char* AttributeNameForMask(uint32_t mask);
// Removes blanks (' ' only) at both ends, in place.
char* TrimSpaces(char* text);

class LDAPEntry {
public:
    static constexpr int kSingleCount = 17;
    static constexpr size_t kRDNMax = 255;
    static constexpr size_t kDNMax = 1023;

    LDAPEntry();
    ~LDAPEntry();
    LDAPEntry(const LDAPEntry&) = delete;
    LDAPEntry& operator=(const LDAPEntry&) = delete;

    // The single value of a mask, null when unset or when the mask has no single value.
    const char* GetAttributeValue(uint32_t mask) const;
    // Replaces a single value by a copy (null clears it); false when out of memory or when
    // the mask has no single value.
    bool SetAttributeValue(uint32_t mask, const char* text);
    bool SetCN(const char* t) { return SetAttributeValue(kAttrCN, t); }
    bool SetGivenName(const char* t) { return SetAttributeValue(kAttrGivenName, t); }
    bool SetInitials(const char* t) { return SetAttributeValue(kAttrInitials, t); }
    bool SetSN(const char* t) { return SetAttributeValue(kAttrSN, t); }
    bool SetTelephoneNumber(const char* t) { return SetAttributeValue(kAttrTelephone, t); }
    bool SetOU(const char* t) { return SetAttributeValue(kAttrOU, t); }
    bool SetO(const char* t) { return SetAttributeValue(kAttrO, t); }
    bool SetStreet(const char* t) { return SetAttributeValue(kAttrStreet, t); }
    bool SetL(const char* t) { return SetAttributeValue(kAttrL, t); }
    bool SetST(const char* t) { return SetAttributeValue(kAttrST, t); }
    bool SetC(const char* t) { return SetAttributeValue(kAttrC, t); }
    bool SetPostalCode(const char* t) { return SetAttributeValue(kAttrPostalCode, t); }
    bool SetURL(const char* t) { return SetAttributeValue(kAttrURL, t); }
    bool SetUID(const char* t) { return SetAttributeValue(kAttrUID, t); }
    bool SetUID(uint32_t id);
    bool SetFax(const char* t) { return SetAttributeValue(kAttrFax, t); }
    bool SetComment(const char* t) { return SetAttributeValue(kAttrComment, t); }
    bool SetCustomID(const char* t) { return SetAttributeValue(kAttrCustomID, t); }

    // Adds a mail value (a null or empty text adds nothing); false when out of memory.
    bool AddMail(const char* text);
    bool HasMail() const { return !fMail.IsEmpty(); }
    const char* FirstMail();
    const char* NextMail();

    const char* RDN() const { return fRDN; }
    const char* DN() const { return fDN; }

    char fRDN[kRDNMax + 1];
    char fDN[kDNMax + 1];

private:
    static int SlotOf(uint32_t mask);
    char* fValues[kSingleCount];
    CList fMail;
};

// Fills the entry from a distinguished name ("cn=Smith\, John,ou=Sales,o=Org").
void ParseDN(LDAPEntry* entry, const char* text);
// The RDN text of one attribute value, quoted or escaped as needed, in the entry's RDN buffer.
const char* FormatRDN(LDAPEntry* entry, uint32_t mask, const char* value);
// The DN of the entry's values named by the mask set, in the entry's DN buffer.
const char* BuildDN(LDAPEntry* entry, uint32_t maskSet);
// The RDNs of a distinguished name compared as names are: attribute names by their canonical
// name (commonName is cn), values unquoted and unescaped, blanks around them dropped, ASCII
// letters in lower case. An empty text is the root (no RDN).
std::vector<std::pair<std::string, std::string>> NormalizeDN(const char* text);
// Whether the entry named entryDN lies in a search of the given base and scope (0 the base itself,
// 1 the entries right below it, 2 the base and everything below it).
bool DNInScope(const char* entryDN, const char* baseDN, uint32_t scope);
// The last `rdns` RDNs of a DN as it is written (the blanks after a separator dropped); the whole
// DN when it has no more.
std::string DNSuffix(const char* dn, size_t rdns);
// How many RDNs, counted from the end, two DNs have in common (compared as NormalizeDN compares).
size_t DNCommonSuffix(const char* a, const char* b);
// Given name, initials and surname from the common name, searching in the code page.
void SplitCommonName(intptr_t taskID, LDAPEntry* entry, uint16_t codePage);
