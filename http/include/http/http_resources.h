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
    uint16_t charset = 65001;
    int32_t kind = 8;
    std::map<std::pair<int32_t, int32_t>, std::string> lists;
    std::map<int32_t, std::string> singles;
    std::map<std::tuple<uint32_t, int32_t, int32_t>, HTTPResourceItem> items;
};

// Installs (or, with null, removes) the strings of a language; "" is the default language that
// every session searches last.
void HTTPSetLanguageStrings(const std::string& language, std::shared_ptr<const HTTPLanguageStrings> strings);
std::shared_ptr<const HTTPLanguageStrings> HTTPGetLanguageStrings(const std::string& language);

// The resource set of one session: its language scopes in search order.
class HTTPResourceSet {
  public:
    // The scopes of a language (then the default language); an empty name: the default only.
    // The session resource packages activated before are let go.
    void Activate(const std::string& language);
    void Clear() {
        fScopes.clear();
        fPackages.clear();
    }
    // A session resource package the core server gave the login, registered with its version
    // from the bytes of its cache item; 0 when active afterwards. (The package's texts join the
    // lookups once the resource files' reader takes packages.)
    int32_t ActivateOverride(const std::string& name, uint32_t version, const uint8_t* data, uint64_t size);
    // The version of the active package of that name (any case), 0 when none is active.
    uint32_t FindRegistryName(const std::string& name) const;
    // String index of list from the first scope that has it into out (at most size - 1
    // characters and a NUL). *charset: 20000 passed in becomes the supplying scope's set.
    // -1 for a bad buffer, 0 when not found (out empty), else the length.
    int32_t GetIndString(int32_t list, int32_t index, char* out, size_t size, uint16_t* charset) const;
    // The number of entries of list in the first scope that has it (its highest index, entries
    // between may be missing or empty); 0 when no scope has it.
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

  private:
    std::vector<std::shared_ptr<const HTTPLanguageStrings>> fScopes;
    std::vector<std::pair<std::string, uint32_t>> fPackages;  // active packages and their versions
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
