// The template compiler: template text into a compiled template (http/template/compiled_template.h).
//
// The scanner copies literal text into runs of at most 4095 bytes, drops rem regions
// ("<!--#rem" ... its "-->", nested comments counted), folds white space while the WHITESPACE tag
// asks for it, and hands each tag ("<X-MG-" NAME arguments ">") to the tag compiler, which writes
// a tag record with its argument list. Server-side directives ("<!--#") and script blocks
// ("<?mg" ... "?>") become SSI records: conditions, loops and macro bodies are closed by jump
// records and jump words patched when their construct closes.
//
// Bad constructs never fail a compile: an unknown tag, a tag without its required arguments,
// nesting deeper than the setting allows and an embedded NUL byte become error texts where they
// occur, which the page run shows as comments. A compile fails (status set, no template) only
// when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/template/compiled_template.h"
#include "http/template/tag_tables.h"

class CICHTTP;

// Limits of the compiler, defaults in one place.
struct TemplateCompileSettings {
    // Templates compiled inside templates (tag arguments, LIST and IF arguments): deeper ones are
    // error texts.
    int32_t maxNesting = 16;
};

// Status codes of a compile.
enum : int32_t { kTemplateNoMemory = 1002, kTemplateStackMixed = 7499 };

// The compile state of one connection: the pending literal run, the message buffer and the stack
// of constructs left open, shared by the nested compiles of one top-level compile. Each top-level
// compile starts with an empty stack and an empty run, so nothing of one template reaches another.
class TemplateCompiler {
  public:
    explicit TemplateCompiler(CICHTTP* session = nullptr, TemplateCompileSettings settings = {});

    // Compiles text (NUL-terminated, written into: tag names are upper-cased and NULs placed at
    // their ends) into a new handle that the caller disposes of; 0 with *status set when the
    // compile failed. *status is 0 on entry; templateName is used in messages only; ownTable
    // chooses the tag search order (null: the current tags).
    CompiledTemplate CompileTemplate(char* text, const char* templateName, const TagTableEntry* ownTable,
                                     int32_t* status);
    // The same into bytes; false with *status set when the compile failed.
    bool CompileToBytes(char* text, const char* templateName, const TagTableEntry* ownTable, int32_t* status,
                        std::string* out);
    // A template text of any bytes (a private copy is compiled). An embedded NUL byte ends the
    // compiled text with an error text saying where.
    bool CompileText(std::string_view text, const char* templateName, const TagTableEntry* ownTable,
                     int32_t* status, std::string* out);

    // The tag at tagText (its '<') compiled into b; the position after the tag, or null when the
    // compile must fail (status set). stripFlag is the scanner's folding switch (WHITESPACE).
    char* CompileTag(char* tagText, TemplateBuilder& b, const char* templateName, const TagTableEntry* ownTable,
                     int32_t* status, int32_t* stripFlag);
    // A tag record for code: with argText (not null) with its argument list, else without.
    // 0 written, 1 nothing written (the list could not be made), -1 failed (status set).
    int WriteTagRecord(TemplateBuilder& b, int32_t code, char* argText, const TagTableEntry* ownTable,
                       int32_t* status);
    // The argument list of one tag's argument text into *list with the item count (mod 256);
    // false when no list results (a LIST or IF without a following token, or status set).
    bool CompileTagArguments(const char* argText, const TagTableEntry* ownTable, int32_t* status, uint32_t* itemCount,
                             std::string* list);
    // A piece of text compiled on the side, as a complete compiled template into *out; deeper
    // than the setting allows it compiles to one error text. False when the compile failed.
    bool CompileNestedTemplate(char* text, const TagTableEntry* ownTable, int32_t* status, std::string* out);

    // The server-side directive at text (its '<' of "<!--#") compiled into b; the position after
    // it, or null when the compile must fail (status set). A directive without its "-->" takes
    // the rest of the text and writes nothing.
    char* CompileSSIDirective(char* text, TemplateBuilder& b, const char* templateName, const TagTableEntry* ownTable,
                              int32_t* status, int32_t* stripFlag);
    // The script block after "<?mg" (text points past those four characters): its position after
    // the "?>", or null when the block fails (status set, -1 when the block had none of its own).
    char* CompileScriptBlock(char* text, TemplateBuilder& b, const char* templateName, const TagTableEntry* ownTable,
                             int32_t* status, int32_t* stripFlag);
    // A script block's echo or print at its quote or parenthesis: false when it is not closed.
    bool CompileBlockEcho(char** at, TemplateBuilder& b, bool isPrint, const std::string& logName);
    // What a tag, directive or comment inside a script block reads and changes.
    struct BlockMarkup {
        const char* templateName;
        const TagTableEntry* ownTable;
        int32_t* stripFlag;
        const std::string* logName;
        int32_t* commentDepth;
        int32_t* remStart;
    };
    bool CompileBlockMarkup(char** at, TemplateBuilder& b, const BlockMarkup& m, int32_t* blockStatus);

    // The construct compilers: 0 written, 1 an error text written instead (status set when the
    // compile is to stop), -1 failed (status set). Texts of conditions, values and names are
    // compiled on the side as templates of their own.
    int CompileIf(TemplateBuilder& b, const char* condition, const TagTableEntry* ownTable, int32_t* status);
    int CompileElif(TemplateBuilder& b, const char* condition, const TagTableEntry* ownTable, int32_t* status);
    int CompileElse(TemplateBuilder& b, int32_t* status);
    int CompileEndif(TemplateBuilder& b, int32_t* status);
    int CompileWhile(TemplateBuilder& b, const char* condition, const TagTableEntry* ownTable, int32_t* status);
    int CompileEndwhile(TemplateBuilder& b, int32_t* status);
    int CompileDefine(TemplateBuilder& b, const char* name, const TagTableEntry* ownTable, int32_t* status,
                      int32_t* stripFlag);
    int CompileEnddefine(TemplateBuilder& b, int32_t* status, int32_t* stripFlag);
    int CompileSet(TemplateBuilder& b, const char* name, const char* value, bool isExpression,
                   const TagTableEntry* ownTable, int32_t* status);
    // argName "var" or "expr"; encoding the echo's encoding argument (null: HTML-escaped).
    int CompileEcho(TemplateBuilder& b, const char* argName, const char* text, const char* encoding,
                    const TagTableEntry* ownTable, int32_t* status);
    int CompileImgData(TemplateBuilder& b, const char* variable, const char* specifier, const char* value,
                       const TagTableEntry* ownTable, int32_t* status);
    int CompileMacroCall(TemplateBuilder& b, const char* name);
    // A tag of older templates (a code TagKeepsOwnCode refuses) rewritten into current tags,
    // text and constructs; args the tag's argument text (null: none). 0, or -1 when the compile
    // fails (status set).
    int CompileLegacyTag(TemplateBuilder& b, int32_t code, const char* name, char* args, const TagTableEntry* ownTable,
                         int32_t* status);
    // A name that set and imgdata accept: parts of letters, digits and '_' starting with a letter,
    // "$" or "${...}" around a part, one "[...]" subscript of such characters after its first
    // letter.
    static bool IsValidVariableName(const char* name);

    // The constructs left open while compiling (directives that open a branch, a loop or a
    // macro), newest last: the builder they were written into, the position of their SSI record
    // (an if whose false jump an else already set holds 0; an else, the position after the jump
    // record that ends the previous branch), and for a define the folding switch to restore.
    struct CompileFrame {
        const TemplateBuilder* builder;
        size_t position;
        int32_t kind;
        int32_t savedStrip = -1;
    };
    std::vector<CompileFrame> compileStack;

    CICHTTP* session;
    TemplateCompileSettings settings;
    int32_t nesting = 0;  // nested compiles running
    // The blocks of older templates left open (BEGIN-ATTACHMENTS, BEGIN-BCC, BEGIN-CC, BEGIN-FWD):
    // an END tag closes its block only when this template opened one. Each top-level compile
    // starts from none, so a compiled template never depends on what was compiled before it.
    int32_t openLegacyBlocks[4] = {0, 0, 0, 0};
    // Lines of the template being compiled (carriage returns counted).
    uint32_t line = 1;

  private:
    bool Scan(char* text, const char* templateName, const TagTableEntry* ownTable, int32_t* status,
              TemplateBuilder& b);
    void Flush(TemplateBuilder& b);
    void ErrorText(TemplateBuilder& b, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The text compiled on the side into one SSI record of op and kind (compiled argument).
    bool CompiledRecord(TemplateBuilder& b, uint32_t op, uint32_t kind, const char* text, const TagTableEntry* ownTable,
                        int32_t* status, size_t* position);
    int Fail(int32_t* status, int32_t code);
    // A tag record of code with a rewritten argument text (cut at 4095 characters).
    int WriteRewrittenTag(TemplateBuilder& b, int32_t code, const std::string& arguments, const TagTableEntry* ownTable,
                          int32_t* status);
    // A text compiled on the side, its records inserted into b.
    int CompileInlineText(TemplateBuilder& b, const std::string& text, const TagTableEntry* ownTable, int32_t* status);
    bool TopFrame(int32_t kind) const { return !compileStack.empty() && compileStack.back().kind == kind; }
    bool HasFrame(int32_t kind) const;
    // The SSI record of a frame, checked: in this builder, of op, its jump word still open.
    bool OpenRecordAt(const TemplateBuilder& b, const CompileFrame& f, uint32_t op) const;

    char fRun[kTemplateRunMax + 1];
    size_t fRunLength = 0;
    char fWork[4096];
};

// True for the codes of older tags that the compiler rewrites (every code of the legacy tables
// and the attachment codes 67 to 69 that TagKeepsOwnCode refuses).
bool TagIsRewritten(int32_t code);

// The list-column names that DATA[name] and COLUMN[name] arguments are turned into numbers by:
// ';'-separated entries, each a name with an optional '=' and number (without one: the previous
// number plus 1).
extern const char* ListColumnNames;
