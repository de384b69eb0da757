// The page run: a compiled template (http/template/compiled_template.h) walked record by record
// into the response of an HTTP session. Text goes out through SndData, jumps are followed, error
// texts become comments in the page, tags go to the tag run time and SSI records to the SSI
// executor. A damaged template (a length word, run or jump that does not fit its bytes) ends
// the walk with a logged line: nothing past its end is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/template/compiled_template.h"
#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;
struct HTTPObjCacheItem;

// Limits of the run, defaults in one place.
struct TemplateRunSettings {
    // Runs started inside runs of the same session (includes, nested templates of tags): deeper
    // ones are refused with an error text.
    int32_t maxNesting = 16;
    // Jumps backwards in one run (loops); past it the walk ends.
    uint32_t maxBackJumps = 1u << 20;
    // Records between two pacing checks of the task (ZPTaskLimitIO).
    int32_t limitIO = 1000;
    // Passes of one while loop before it is stopped with an SSI error, and of all the loops of a
    // request together (loops inside loops multiply), past which every loop stops at its first.
    uint32_t maxWhilePasses = 10000;
    uint32_t maxRequestPasses = 100000;
    // Output collected for a directive's argument (and any diverted output a loop adds to): past
    // it a loop stops with an SSI error and the argument is cut there.
    size_t maxDivertedBytes = 1u << 20;
};
void TemplateSetRunSettings(const TemplateRunSettings& settings);
const TemplateRunSettings& TemplateGetRunSettings();

// Status codes of a run.
enum : ZPErr { kTemplateConnClosed = 7101, kTemplateConnTimeout = 7103 };

// What a run is told besides its template: its name for the log, the cache item that holds the
// compiled bytes (flushed when the template turns out damaged; null when none), the flag byte
// handed to the tags and SSI ops (1: trusted template), and the item the template describes.
struct TemplateRunInput {
    const char* name = "";
    HTTPObjCacheItem* cacheItem = nullptr;
    uint8_t runFlags = 0;
    MLItem* item = nullptr;
    // A form run (a template compiled with the form tag set): the form's own tags (body,
    // attachments, people) are run here, the others by the tag run time.
    bool form = false;
};

// Runs the compiled bytes [compiled, compiled + size) into the session's response. 0 on
// success and when the walk ended at a damaged record; 7101 when the connection closed, 7103
// when it timed out; another status of a step after the error response (500) went out.
ZPErr RunTemplate(CICHTTP& session, const uint8_t* compiled, size_t size, const TemplateRunInput& input);

// The tag run time: the text of one tag record (null: no output). argumentCursor is -1 for a tag
// without arguments, else the offset of the next argument item. Installed from above; without
// one, tags send nothing.
using TemplateTagRunner = const char* (*)(CICHTTP& session, const TemplateRecord& record, int32_t* argumentCursor,
                                          uint8_t runFlags, MLItem* item);
void TemplateSetTagRunner(TemplateTagRunner runner);
const char* RunTag(CICHTTP& session, const TemplateRecord& record, int32_t* argumentCursor, uint8_t runFlags,
                   MLItem* item);

// The URL of an object in a form (0 the element alone, 1 relative, 2 absolute path, 3 with scheme
// and host) into out (size bytes); false when it does not fit (nothing written). idOnly asks for
// the object itself (no file name after a file's id). Installed from above (the tag run time);
// without one the session's own GetObjectURL writes the escaped name.
using TemplateObjectURLMaker = bool (*)(CICHTTP& session, const MLItem* item, int form, bool idOnly, char* out,
                                        size_t size);
void TemplateSetObjectURLMaker(TemplateObjectURLMaker maker);

// LIST-ITEM-URI: the URL of the run's item or of the listing entry its arguments choose, into
// out (at most 2,047 characters); "1"/"0" with EXISTS.
void RunListItemURI(CICHTTP& session, const TemplateRecord& record, MLItem* item, char* out, size_t size);

// The item a run describes when its caller gives none: the current object's own item, else one
// empty item shared by all runs (in the server's code page). A form run given none takes the
// empty item itself.
MLItem* TemplateDefaultItem(CICHTTP& session);
MLItem* TemplateEmptyItem(CICHTTP& session);

// The code page a form run writes its page in: the common page of the resource set's and the
// item's (the server's when the item has none), or the site's response charset when one is set.
uint16_t TemplateFormCharset(CICHTTP& session, const MLItem* item);

// The SSI executor: runs the SSI record (config, echo, fsize, flastmod, exec cgi, set, if, elif,
// while, define, macro calls) and sets *next to the record that runs next. A jump word still
// open (-1: a construct the compile left unclosed) is never followed; it ends the walk (status
// kTemplateOpenConstruct). 0, -1 when an argument's substitution failed, 1002 without memory,
// 7101 or 7103 when the connection went while a condition ran, else a nested run's status.
enum : ZPErr { kTemplateOpenConstruct = 7498 };
ZPErr RunSSIOp(CICHTTP& session, const TemplateRecord& record, size_t* next, uint8_t runFlags, MLItem* item);
// A compiled argument run with the output diverted into *out (at most the setting's bytes).
ZPErr RunSSIArgTemplate(CICHTTP& session, std::string_view compiled, uint8_t runFlags, MLItem* item,
                        std::string* out);

// The expression language as the SSI executor uses it, installed by the scripting room above:
// evaluate gives a number (*isNumber) or a text, false for an expression that fails; substitute
// writes text with its variable references replaced (at most size - 1 bytes), false when the
// substitution failed. Without them no expression holds and texts are taken as written.
struct TemplateScriptHooks {
    bool (*evaluate)(CICHTTP& session, std::string_view expression, std::string* text, int64_t* number,
                     bool* isNumber) = nullptr;
    bool (*substitute)(CICHTTP& session, const char* text, std::string* out, size_t size) = nullptr;
};
void TemplateSetScriptHooks(const TemplateScriptHooks& hooks);

// A size as the SSI writes it: digits grouped by commas (inBytes), else abbreviated ("999",
// "12k", "1.2M", "3.4G").
std::string FormatSize(uint64_t size, bool inBytes);

// An error of the template shown as the session's error mode says (ssiErrMode): an HTML comment
// on lines of its own (0), a script comment (1), the text (2), a quoted string (3), the variables
// SSI_LAST_ERROR and SSI_LAST_ERROR_CODE (4), nothing (5), or the request's error page (6). The
// text is HTML-escaped in the modes that write it into the page, and a comment's "--" is broken
// up, so that no text can end the comment or the page around it.
ZPErr ReportSSIError(CICHTTP& session, std::string_view text, int32_t code);
