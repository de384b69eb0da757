// MIME header values of one message part (RFC 2045, RFC 2231), RFC 2047 encoded words in both
// directions and the general base64 decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Status of these functions: 0 done, 7000 out of memory or a value that could not be stored.
enum : int32_t { kMimeErrMemory = 7000 };

// One header value; the object owns its string (null when the header was not seen). Text()
// answers the value, or the header's default when no value was set.
class tContentValue {
public:
    tContentValue() = default;
    virtual ~tContentValue() { delete[] value_; }
    tContentValue(const tContentValue&) = delete;
    tContentValue& operator=(const tContentValue&) = delete;
    // The default text of the header; null when it has none.
    virtual const char* DefaultText() const { return nullptr; }
    // Replaces (and frees) the value; a null text clears it. False when memory is short.
    bool Set(const char* text);
    const char* Value() const { return value_; }
    const char* Text() const { return value_ ? value_ : DefaultText(); }

private:
    char* value_ = nullptr;
};

class tContentEncoding : public tContentValue {
public:
    const char* DefaultText() const override { return "8bit"; }
};
class tContentID : public tContentValue {};
class tContentDescription : public tContentValue {};
class tContentLocation : public tContentValue {};
class tContentLength : public tContentValue {
public:
    const char* DefaultText() const override { return "0"; }
};

// A parameter (name=value) of Content-Type or Content-Disposition. New parameters go to the head
// of their list, so a lookup finds the one added last first.
struct tContentParam {
    tContentParam* next = nullptr;
    char* name = nullptr;
    char* value = nullptr;
};

// The value of name (compared without case) in the list, the most recently added first; null
// when absent.
const char* FindContentParam(const tContentParam* list, const char* name);

// The MIME headers of one part. Feed every header line of the part to AddHeaderLine (continuation
// lines included, line ends removed) and end with AddHeaderLine(nullptr).
class tContentHeaders {
public:
    tContentHeaders() = default;
    ~tContentHeaders();
    tContentHeaders(const tContentHeaders&) = delete;
    tContentHeaders& operator=(const tContentHeaders&) = delete;

    // One header line; null ends the header block. Lines of headers other than MIME-Version and
    // the Content-* headers are ignored. 0 or 7000.
    [[nodiscard]] int32_t AddHeaderLine(const char* line);

    // Type and subtype are stored lower case, cut at the first character not allowed in a token;
    // an empty token is not stored.
    bool SetType(const char* text, size_t length);
    bool SetSubtype(const char* text, size_t length);
    bool SetDisposition(const char* text);
    // Adds a Content-Type (disposition false) or Content-Disposition parameter.
    bool AddParam(bool disposition, const char* name, const char* value);

    const char* Type() const { return type_; }
    // The subtype; without one "plain" for no type or "text", "mixed" for "multipart", "rfc822"
    // for "message", else "".
    const char* GetSubtype() const;
    const char* DispositionValue() const { return dispositionValue_; }
    const tContentParam* TypeParams() const { return typeParams_; }
    const tContentParam* DispositionParams() const { return dispParams_; }
    // The file name: fileName when set, else the disposition's "filename", then its "name", then
    // the type's "filename", then its "name"; null when none.
    const char* GetFileName() const;
    // nameCharset when set, else the "x-name-cs" parameter of the disposition, then of the type;
    // 0 when none.
    int16_t GetNameCharset() const;

    uint16_t mimeVersion = 0;  // major * 256 + minor; 0 when absent or unreadable
    tContentEncoding encoding;
    tContentID contentID;
    tContentDescription description;
    tContentLocation location;
    tContentLength length;
    char fileName[256] = {0};  // a decoded file name set by the part's user
    int16_t nameCharset = 0;
    int16_t defaultCharset = 0;  // target page of encoded file names (0: chosen by the server)

private:
    [[nodiscard]] int32_t FinishPending();
    [[nodiscard]] int32_t ParseParams(char* text, bool disposition);

    uint32_t pendingKind_ = 0;
    std::string rawHeader_;
    char* type_ = nullptr;
    char* subtype_ = nullptr;
    tContentParam* typeParams_ = nullptr;
    char* dispositionValue_ = nullptr;
    tContentParam* dispParams_ = nullptr;
};

// Removes RFC 822 comments in place: "(" outside quotes opens one, comments nest, a backslash
// inside quotes or a comment protects the next character.
void RemoveHeaderComments(char* text);

// Decodes the RFC 2047 encoded words of a zero-terminated text in place (white space between two
// encoded words is dropped; words in an unknown charset are kept as they are). The output never
// exceeds size - 1 bytes. *codePage receives the code page of the last decoded word (when given).
// 1 when the text changed, else 0.
int32_t RFC2047Decode(char* text, size_t size, uint16_t* codePage);
int32_t RFC2047DecodeString(char* text, uint16_t* codePage);

// The text (in codePage) as encoded words when it holds a control or 8-bit character or an
// RFC 822 special ( ) < > @ , ; : [ ] \ "; null when it needs none or cannot be encoded. For an
// address's display phrase or local part. The caller frees the result with delete[].
char* RFC2047EncodeWord(const char* text, uint16_t codePage);
// An unstructured header value (such as a subject) with the words that need it as encoded words;
// null when nothing needs encoding or the page has no charset name. Free with delete[].
char* RFC2047EncodeHeader(const char* text, uint16_t codePage);
// An encoded header value cut into the pieces of its lines: after an encoded word's "?=" and the
// blank that follows it (the blank opens the next line), within 127 characters where it can;
// a piece without a blank stays whole unless it passes 900 characters.
std::vector<std::string> RFC2047FoldPieces(const std::string& text);

// Base64 of source into output, skipping characters outside the alphabet; "=" ends the data.
// Stops when fewer than 3 bytes of room remain. Returns the bytes written; *consumed (when given)
// receives the source characters read.
size_t Base64Decode(const char* source, size_t length, uint8_t* output, size_t size, size_t* consumed);
