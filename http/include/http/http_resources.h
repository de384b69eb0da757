// The web interface's localised texts: string lists per language, searched in the order of a
// session's language scopes, and the caret and printf fillers that turn them into page text.
//
// A language's table is process-wide (HTTPSetLanguageStrings); the core server may replace its
// texts, so they are data to the code that uses them: the printf filler fills only the
// conversions its caller passes and shows any other text as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zp/zp_mem.h"
#include "zp/zp_codepage.h"

// A resource item beside the string lists: a text in its own character set (0: none given), or a
// number.
struct HTTPResourceItem {
    bool isNumber = false;
    int32_t number = 0;
    std::string text;
    uint16_t charset = 0;
};

// The strings of one language: list and index -> text, in the language's character set, and the
// other resource items by category, id and index. kind is the scope kind the language's resources
// answer for (8 site, 4 language, 16 program defaults).
struct HTTPLanguageStrings {
    uint16_t charset = kCPUTF8;
    int32_t kind = 8;
    std::map<std::pair<int32_t, int32_t>, std::string> lists;
    std::map<int32_t, std::string> singles;
    std::map<std::tuple<uint32_t, int32_t, int32_t>, HTTPResourceItem> items;
};

// Installs (or, with null, removes) the strings of a language; "" is the default language that
// every session searches last.
void HTTPSetLanguageStrings(const std::string& language, std::shared_ptr<const HTTPLanguageStrings> strings);
std::shared_ptr<const HTTPLanguageStrings> HTTPGetLanguageStrings(const std::string& language);

class CResFile;
class CRoot;
struct ImageInfo;
class HTTPResourceSet;

// One resource of a listing: its four-character type (high byte first) and id.
struct HTTPResourceEntry {
    uint32_t type = 0;
    int32_t id = 0;
    bool operator==(const HTTPResourceEntry& o) const { return type == o.type && id == o.id; }
};
// Sorts icon entries by id ('PNGi' before 'cicn' for one id, else by type) and keeps the first of
// each id.
void SortIconList(std::vector<HTTPResourceEntry>* entries);

// What FindResource found: type, id (0 when a substitute was found, its id in substituteID),
// package name (empty: the session's own file) and the picture's width, height, colours and
// pages read from its header (0 when unknown; an icon has no pages).
struct HTTPFoundResource {
    uint32_t type = 0;
    int32_t id = 0;
    int32_t substituteID = 0;
    std::string package;
    int32_t dimensions[4] = {0, 0, 0, 0};
};

// The places a lookup finds resource files in, lowest first (ResourceScopeName gives the names).
enum ResourceScope : int32_t {
    kScopeError = -1,        // a lookup given no package name
    kScopeNone = 0,          // found nowhere
    kScopeDisk = 1,          // the program's own files in its "config" folder
    kScopeGlobal = 2,        // the core server's resource registry
    kScopeCluster = 3,       // the core server's configuration resource folder
    kScopeDomainSite = 4,    // the request's site, without a language
    kScopeLanguageSite = 5,  // the request's site in the site's language
    kScopeOverride = 6,      // the packages the session's login brought
};

// What a walk asks for: everything, icons, pictures, the language scopes (strings, forms), sounds.
enum : int32_t {
    kSelectAll = 0,
    kSelectIcons = 1,
    kSelectPictures = 2,
    kSelectLanguages = 3,
    kSelectSounds = 4,
};

// Offered one resource file after another (file may be null where a scope has none); non-zero
// stops the walk. package is the name the file was found under, null for the session's file.
typedef int32_t (*HTTPScopeProc)(CResFile* file, void* context, int32_t scope, const char* package);
// Called between the resources an override package brings (every 25th); non-zero ends the merge.
typedef int32_t (*HTTPMergeYield)(void* context, int32_t reserved);

// The resource files behind the sets, installed from above (the resources room): the scope walks
// and the merge of an override package into a set's session file. Without them a walk finds
// nothing and a package is only registered.
struct HTTPResourceFiles {
    int32_t (*walkScopes)(const HTTPResourceSet& set, int32_t selector, HTTPScopeProc proc, void* context);
    int32_t (*walkPackageScopes)(const HTTPResourceSet& set, const char* name, HTTPScopeProc proc, void* context);
    int32_t (*mergePackage)(HTTPResourceSet& set, const char* name, const uint8_t* data, uint64_t size,
                            HTTPMergeYield yield, void* yieldContext);
};
void HTTPSetResourceFiles(const HTTPResourceFiles* files);
const HTTPResourceFiles* HTTPGetResourceFiles();

// One form property asked of FindFormProperty, and what it found. Made empty for each lookup; a
// buffer the lookup allocated goes with the query.
struct FormPropertyQuery {
    FormPropertyQuery() = default;
    FormPropertyQuery(const FormPropertyQuery&) = delete;
    FormPropertyQuery& operator=(const FormPropertyQuery&) = delete;
    ~FormPropertyQuery();
    int32_t entryValue = 0;      // the last property 250 met while an entry is selected
    int16_t entrySelector = 0;   // 0, or the value of property 1 that starts the wanted entry
    int32_t propertyID = 0;      // the property wanted
    uint8_t kind = 0;            // the kind byte of the property found
    int32_t number = 0;          // a kind 2 or 3 property's value
    uint8_t* buffer = nullptr;   // the property's bytes
    uint64_t length = 0;         // the buffer's capacity on the way in, the bytes copied on the way out
    uint32_t bufferFlags = 0;    // kFormMayAllocate, kFormAllocated
    uint16_t stateFlags = 0;     // kFormCodePageSeen, kFormProperty3Seen, kFormInEntry, kFormFound
    uint16_t codePage = 0;       // the code page of the property texts
    uint8_t property3[4] = {};   // property 3 as stored
    uint32_t* resourceType = nullptr;  // receives the type of the form resource found
    char* scopeName = nullptr;         // receives the package the form was found in
    uint64_t scopeNameSize = 0;
};
enum : uint32_t { kFormMayAllocate = 1, kFormAllocated = 2 };
enum : uint16_t { kFormInEntry = 0x01, kFormFound = 0x02, kFormProperty3Seen = 0x40, kFormCodePageSeen = 0x80 };

// A form's property list kept for the next lookups of the request.
struct FormCache {
    int32_t scope = 0;  // above 0: valid
    int16_t selector = 0;
    uint32_t type = 0;
    int32_t formID = 0;
    uint16_t codePage = 20000;
    CRoot* stream = nullptr;  // the property list (owned)
    std::string package;      // the package the form was found in
    void Clear();
};

// The resource set of one session: its site and languages, the resource sets the header rules
// name, the packages its login brought, and the language scopes of the string tables.
class HTTPResourceSet {
  public:
    HTTPResourceSet() = default;
    ~HTTPResourceSet();
    HTTPResourceSet(const HTTPResourceSet&) = delete;
    HTTPResourceSet& operator=(const HTTPResourceSet&) = delete;

    // Empties everything a request set: site, languages, set names, the session file and the
    // registry of its packages.
    void Reset();
    // The request's site and its language, and the language list built from Accept-Language (at
    // most 128 characters read): codes in order, a region's primary language after its regions,
    // then the configured default languages ("EN" without them); no code twice; at most 128
    // characters in all.
    void SetSiteLanguages(const char* site, const char* siteLanguage, const char* acceptLanguage);
    const char* SiteName() const { return fSite; }
    const char* SiteLanguage() const { return fSiteLanguage; }
    const char* LanguageList() const { return fLanguages; }
    int32_t GetLanguageCount() const { return fLanguageCount; }
    // Code index (from 0) of the list into out; false when the list has fewer codes.
    bool GetLanguage(int32_t index, char* out, size_t size) const;
    // The resource sets named by the header rules (at most 80 characters; null empties).
    void SetIconSet(const char* name);
    void SetPictureSet(const char* name);
    void SetSoundSet(const char* name);
    const char* IconSet() const { return fIconSet; }
    const char* PictureSet() const { return fPictureSet; }
    const char* SoundSet() const { return fSoundSet; }

    // The walks over the resource files (see HTTPResourceFiles): the scope where proc succeeded,
    // 0 when nowhere; WalkPackageScopes gives -1 for an empty name.
    int32_t WalkScopes(int32_t selector, HTTPScopeProc proc, void* context) const;
    int32_t WalkPackageScopes(const char* name, HTTPScopeProc proc, void* context) const;

    // Merges an override package (a resource file, or one plain file named by name) into the
    // session file and registers it under its version; 0 or a status.
    int32_t AddOverridePackage(const char* name, uint32_t version, const uint8_t* data, uint64_t size,
                               HTTPMergeYield yield, void* yieldContext);
    bool HasOverride() const { return fSession != nullptr; }
    CResFile* SessionFile() const { return fSession; }
    // The session file, made by the merge; the set owns both and releases them on Reset.
    void AdoptSessionFile(CResFile* file, CRoot* storage);

    // The form resource of formID (kinds: 4 system form, 8 user form, 16 stationery, 32 toolbar,
    // sums allowed, 0 all but toolbars) from the language scopes, its property query->propertyID
    // into query. The scope the form was found in, 0 when not found or its list is damaged, -1
    // when the list cannot be read.
    int32_t FindFormProperty(int32_t kinds, int32_t formID, FormPropertyQuery* query);
    // The form a page or form template about to run shows: its list is kept for the request.
    void SetCurrentForm(int32_t formID);
    void ClearFormCaches();

    // The number of strings in list, from the first language scope that has any; the scope.
    int32_t CountIndStrings(int32_t list, int32_t* count) const;
    // Field of command name number (from 1): list 800 + (number - 1) / 16, item (number - 1) % 16
    // + 1, fields separated by ';', a "$i" variant chosen, '&' left out, in wantedCharset. The
    // scope, 0 when not found (out empty), -1 for a bad buffer.
    int32_t GetCommandString(int32_t number, int32_t field, char* out, size_t size, uint16_t wantedCharset) const;
    // As GetIndString and GetString, the name of the package that held the text copied into
    // package (when given).
    int32_t GetIndStringFrom(int32_t list, int32_t index, char* out, size_t size, uint16_t* charset, char* package,
                             size_t packageSize) const;
    int32_t GetStringFrom(int32_t number, char* out, size_t size, uint16_t* charset, char* package,
                          size_t packageSize) const;

    // The scopes of a language (then the default language); an empty name: the default only.
    // The session resource packages activated before are let go.
    void Activate(const std::string& language);
    void Clear() {
        fScopes.clear();
        Reset();
    }
    // A session resource package the core server gave the login, from the bytes of its cache
    // item: merged into the session file (AddOverridePackage); 0 when merged.
    int32_t ActivateOverride(const std::string& name, uint32_t version, const uint8_t* data, uint64_t size);
    // The version of the first registered package of that name (any case), 0 when none.
    uint32_t FindRegistryName(const std::string& name) const;
    // String index of list from the first scope that has it into out (at most size - 1
    // characters and a NUL). *charset: 20000 passed in becomes the supplying scope's set.
    // -1 for a bad buffer, 0 when not found (out empty), else the length.
    int32_t GetIndString(int32_t list, int32_t index, char* out, size_t size, uint16_t* charset) const;
    // The number of entries of list in the first scope that has it (a resource file's count, or
    // a table's highest index, entries between may be missing or empty); 0 when no scope has it.
    int32_t CountIndStrings(int32_t list) const;
    int32_t GetString(int32_t number, char* out, size_t size, uint16_t* charset) const;
    // Item of the ";"-separated string of list 800 + (number - 1) / 16, index (number - 1) % 16 + 1.
    int32_t GetListItem(int32_t number, int32_t item, char* out, size_t size, uint16_t* charset) const;
    // A resource item from the scopes of kind scope, or of kinds 8, 4 and 16 in that order when
    // scope is 0 (numbers as decimal text). *charset gets the item's set, 10000 when it has none.
    // The item is set in *item when given. The count (the text's length, or 1 for an empty text
    // or a number) above 0 when found, 0 when not, -1 for a bad buffer.
    int32_t GetResourceText(int32_t scope, uint32_t category, int32_t id, int32_t index, char* out, size_t size,
                            uint16_t* charset, const HTTPResourceItem** item = nullptr) const;
    // The set of the first scope, 0 without one.
    uint16_t GetCharset() const;

    // Icons and pictures of the session's own file (the merged override packages): an icon of a
    // number ('PNGi' or 'cicn'); an icon named by a reference ("$" and a name of at most 63
    // characters, else the first number in the text); a picture named by "$" and a name, or by
    // the text read as a number. All false without a session file.
    bool HasIcon(int32_t id) const;
    bool HasIconRef(const char* reference) const;
    bool HasPicture(const char* reference) const;
    // Whether the highest scope offered for a selector (kSelectIcons, kSelectPictures) is a
    // site scope (DOMAINSITE or LANGUAGESITE).
    bool InSiteScope(int32_t selector) const;
    // Every (type, id) of the given types in every scope, each once, sorted by type (unsigned)
    // then id: 0, 7001 for no types.
    int32_t ListResources(const uint32_t* types, int32_t count, std::vector<HTTPResourceEntry>* out) const;
    // The first resource of the walk of selector with one of the types, named by reference ("$"
    // and a name, else a number; skipToNumber reads the first number in the text): the scope, 0
    // when none has it. *found gets its type, id, the package it came from and, for PNG, GIF,
    // JPEG and BMP pictures and icons, their size and colours. With substitutes, a walk that
    // finds nothing is followed by one for the substitute icon 17044. data (when given) gets the
    // resource's bytes.
    int32_t FindResource(int32_t selector, const uint32_t* types, int32_t count, const char* reference,
                         bool skipToNumber, HTTPFoundResource* found, bool substitutes = false,
                         std::string* data = nullptr) const;

    // Icons, pictures and sounds made ready to send (defined by the resources room, see
    // http/resources/resource_media.h). Each returns the scope it found the resource in (> 0),
    // 0 when no scope has it, -1 for a reference the grammar refuses or data that could not be
    // made; every handle given out is new and the caller's; package (when given) gets the name
    // the resource was found under.
    // An icon (a composite "base,overlay[,x[,y]]" draws the overlay on the base) from the walk of
    // selector, with its substitute icons when allowed; info gets the bitmap's width, height and
    // colours, image (when given) the icon in format (0 or 3 PNG, 1 or 2 GIF).
    int32_t FindIcon(const char* reference, int32_t selector, bool substitutes, int32_t format, ZPHandle* image,
                     ImageInfo* info, int32_t* id, int32_t* substituteID, char* package, size_t packageSize) const;
    int32_t GetIcon(const char* reference, bool substitutes, ImageInfo* info, int32_t* id, int32_t* substituteID) const;
    int32_t GetIconImage(const char* reference, bool substitutes, int32_t format, ZPHandle* image, ImageInfo* info,
                         int32_t* id, int32_t* substituteID) const;
    int32_t GetLocalResourceImage(const char* reference, bool substitutes, int32_t format, ZPHandle* image,
                                  ImageInfo* info, int32_t* id, int32_t* substituteID, char* package,
                                  size_t packageSize) const;
    // A picture ("$" and a percent-encoded name, else its number) of wantedType (0: the picture
    // types in order), identified for page; data (when given) gets it as stored (outputFormat 0
    // or its own format) or converted.
    int32_t FindPicture(const char* reference, int32_t selector, uint32_t wantedType, int32_t page, int32_t outputFormat,
                        ZPHandle* data, int32_t* format, ImageInfo* info, uint32_t* type, int32_t* id, char* package,
                        size_t packageSize) const;
    int32_t GetPicture(const char* reference, uint32_t wantedType, int32_t page, int32_t* format, ImageInfo* info,
                       uint32_t* type, int32_t* id) const;
    int32_t GetPictureImage(const char* reference, uint32_t wantedType, int32_t page, int32_t outputFormat,
                            ZPHandle* data, ImageInfo* info, uint32_t* type, int32_t* id) const;
    int32_t GetLocalPictureImage(const char* reference, uint32_t wantedType, int32_t page, int32_t outputFormat,
                                 ZPHandle* data, ImageInfo* info, uint32_t* type, int32_t* id, char* package,
                                 size_t packageSize) const;
    // A sound ('snd ' by name, 'snd ' then 'WAVE' by number); wave (when given) gets WAVE data.
    int32_t FindSound(const char* reference, int32_t selector, ZPHandle* wave, int32_t* id, char* package,
                      size_t packageSize) const;
    int32_t GetSound(const char* reference, ZPHandle* wave, int32_t* id) const;
    int32_t GetLocalSound(const char* reference, ZPHandle* wave, int32_t* id, char* package, size_t packageSize) const;

  private:
    std::vector<std::shared_ptr<const HTTPLanguageStrings>> fScopes;
    std::vector<std::pair<std::string, uint32_t>> fPackages;  // registered packages and their versions
    char fSite[65] = {};
    char fSiteLanguage[129] = {};
    char fLanguages[129] = {};
    int32_t fLanguageCount = 0;
    char fIconSet[81] = {};
    char fPictureSet[81] = {};
    char fSoundSet[81] = {};
    CResFile* fSession = nullptr;  // the merged override packages
    CRoot* fSessionStorage = nullptr;  // the memory file under it
    FormCache fCurrentForm, fSystemForm127, fSystemForm49;
};

// A value for GetResStringFormat: a number or a text.
struct HTTPFormatArg {
    HTTPFormatArg(long long v) : isText(false), number(v) {}  // NOLINT: implicit by design
    HTTPFormatArg(int v) : isText(false), number(v) {}        // NOLINT
    HTTPFormatArg(unsigned v) : isText(false), number(v) {}   // NOLINT
    HTTPFormatArg(long v) : isText(false), number(v) {}       // NOLINT
    HTTPFormatArg(const char* t) : isText(true), text(t ? t : "") {}  // NOLINT
    bool isText;
    long long number = 0;
    const char* text = "";
};

// Formats pattern as printf would over values, filling only conversions that match the values
// passed, in order (d i u x X o c for numbers, s for texts; flags, width and precision as
// digits). A pattern asking for anything else (more values, another type, "*", "%n", an unknown
// conversion) is copied as written. Returns the length; out holds at most size - 1 characters.
size_t HTTPFormatText(char* out, size_t size, const char* pattern, std::initializer_list<HTTPFormatArg> values);

// Copies pattern into out replacing "^N" by texts[N - 1], or texts[N] when the pattern holds
// "^0"; a number past the texts given is dropped. Returns the length.
size_t HTTPCaretFill(char* out, size_t size, const char* pattern, std::initializer_list<const char*> texts);
