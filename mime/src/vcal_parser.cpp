// iCalendar parser: queues logical lines while text arrives and parses them at the end call,
// nesting components into group paths, splitting further VEVENTs off, and dumping the calendar
// back to text with BEGIN and END lines.
#include <strings.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "mime/vparsers.h"
#include "vparse_internal.h"
#include "zp/zp_log.h"

using namespace vparse;

namespace {

constexpr size_t kMaxPath = 255;

// The component path joins the names of the open components with "."; a name's own "." and "\"
// are written "\." and "\\" in it, so that every name comes back whole (BEGIN:VEVENT. opens no
// VEVENT, and a dump writes it back as one component).
void AppendComponent(std::string& path, const char* name) {
    if (path.size() >= kMaxPath) return;
    std::string part;
    for (const char* p = name ? name : ""; *p; ++p) {
        if (*p == '.' || *p == '\\') part += '\\';
        part += *p;
    }
    if (!path.empty()) path += '.';
    path += part;
    if (path.size() > kMaxPath) {
        path.resize(kMaxPath);
        // No half escape at the cut.
        size_t slashes = 0;
        while (slashes < path.size() && path[path.size() - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2) path.pop_back();
    }
}

// The names of a component path, their escapes removed.
std::vector<std::string> Components(const char* path) {
    std::vector<std::string> out(1);
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' && p[1] != '\0') {
            out.back() += *++p;
        } else if (*p == '.') {
            out.emplace_back();
        } else {
            out.back() += *p;
        }
    }
    return out;
}

// Closes the innermost component named name; false when another one is innermost.
bool CloseComponent(std::string& path, const char* name) {
    size_t cut = std::string::npos;  // the last "." that is no escape
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\') ++i;
        else if (path[i] == '.') cut = i;
    }
    if (cut == std::string::npos) {
        path.clear();
        return true;
    }
    if (strcasecmp(Components(path.c_str() + cut + 1)[0].c_str(), name ? name : "") != 0) return false;
    path.resize(cut);
    return true;
}

bool NeedsQuotes(const char* v) { return std::strpbrk(v, ":;,") != nullptr; }

// "BEGIN:name" or "END:name" and the line end; the name escaped like a value.
void ComponentLine(std::string& out, const char* verb, const std::string& name, char end) {
    out += verb;
    AppendEscaped(out, name.c_str(), false);
    out += end;
}

int32_t Fail(int32_t rc) { return vparse::Fail(rc, "VCalendarParse"); }

// Adds the item to the parser with the component path as its group; an item
// outside every component is added without group when allowed, else it fails the parse.
int32_t AddGrouped(CVCardParser& into, std::unique_ptr<tVCardItem> item, const std::string& path, bool allowUngrouped) {
    if (!path.empty()) {
        if (item->SetGroup(path.c_str()) != 0) return Fail(kVParseNoMemory);
    } else if (!allowUngrouped) {
        return Fail(kVParseError);
    }
    tVCardItem* raw = item.release();
    if (into.AddItem(&raw) != 0) {
        delete raw;
        return Fail(kVParseNoMemory);
    }
    return 0;
}

std::string HandleText(ZPHandle h) {
    std::string s;
    if (h == 0) return s;
    uint64_t n = ZPGetHandleSize64(h);
    if (void* p = ZPLockHandle(h)) {
        s.assign(static_cast<const char*>(p), n);
        ZPUnlockHandle(h);
    }
    return s;
}

// The event's text as compared by the duplicate check (CR line ends).
std::string DumpText(CVCalendarParser& parser) {
    ZPHandle h = parser.Dump("\r");
    std::string text = HandleText(h);
    ZPDisposeHandle(h);
    return text;
}

uint64_t TextKey(const std::string& text) { return std::hash<std::string>{}(text); }

}  // namespace

CVCalendarParser::CVCalendarParser(int64_t logId) : CVCardParser(logId) {}

CVCalendarParser::~CVCalendarParser() = default;

int32_t CVCalendarParser::OnLine(const std::string& line) {
    LogIMMIMEIn(5, "vCalendarParse: line='%s'", Printable(line.c_str()).c_str());
    lineQueue.push_back(line);
    return 0;
}

int32_t CVCalendarParser::vCardParse(const void* data, size_t length) {
    try {
        if (data == nullptr) {
            endOfInput = 1;
            int32_t rc = FlushPendingLine();
            if (rc != 0) return rc;
            return EndPass();
        }
        return FeedChunk(static_cast<const char*>(data), length, noSOHBreak == 0);
    } catch (const std::bad_alloc&) {
        return Fail(kVParseNoMemory);
    }
}

tVCardItem* CVCalendarParser::ParseLine(std::string line) {
    char* text = line.data();  // cut in place: the line is this call's own copy
    char* colon = const_cast<char*>(VCardFindUnquoted(text, ':'));
    if (colon == nullptr) {
        Fail(kVParseError);
        return nullptr;
    }
    *colon = '\0';
    char* value = VCardUnescape(colon + 1);
    std::unique_ptr<tVCardItem> item(new (std::nothrow) tVCardItem);
    if (!item) {
        Fail(kVParseNoMemory);
        return nullptr;
    }
    std::vector<char*> parts = SplitUnquoted(text, ';');
    for (size_t i = 1; i < parts.size(); ++i) {
        char* part = parts[i];
        char* eq = const_cast<char*>(VCardFindUnquoted(part, '='));
        if (eq == nullptr) {
            // A bare text continues the value of the parameter before it (an unquoted ";").
            LogIMMIMEIn(6, "vCalendarParse: bad parameter '%s'", Printable(part).c_str());
            if (tVCardParam* last = item->LastParam()) {
                if (last->AppendValue(";") != 0 || last->AppendValue(VCardUnescape(part)) != 0) {
                    Fail(kVParseNoMemory);
                    return nullptr;
                }
            }
            continue;
        }
        *eq = '\0';
        char* pvalue = eq + 1;
        if (strcasecmp(part, "ENCODING") == 0 && strcasecmp(pvalue, "QUOTED-PRINTABLE") == 0) {
            VCardDecodeQP(value);
            continue;
        }
        size_t n = std::strlen(pvalue);
        if (n >= 2 && pvalue[0] == '"' && pvalue[n - 1] == '"') {
            pvalue[n - 1] = '\0';
            ++pvalue;
        }
        LogIMMIMEIn(6, "vCalendarParse: pname='%s', pvalue='%s'", Printable(part).c_str(), Printable(pvalue).c_str());
        tVCardParam* p = NewVCardParam(VCardUnescape(part), VCardUnescape(pvalue));
        if (p == nullptr) {
            Fail(kVParseNoMemory);
            return nullptr;
        }
        item->AppendParam(p);
    }
    LogIMMIMEIn(6, "VCalendarParse: prop='%s', value='%s'", Printable(parts[0]).c_str(), Printable(value).c_str());
    if (item->SetName(VCardUnescape(parts[0])) != 0 || item->SetValue(value) != 0) {
        Fail(kVParseNoMemory);
        return nullptr;
    }
    return item.release();
}

int32_t CVCalendarParser::EndPass() {
    int32_t result = 0;
    // Kept events may have changed since an earlier pass: key them afresh.
    eventKeys_.clear();
    keyedEvents_ = 0;
    while (!lineQueue.empty()) {
        std::string line = std::move(lineQueue.front());
        lineQueue.pop_front();
        TrimRight(line);
        if (line.empty()) continue;
        std::unique_ptr<tVCardItem> item(ParseLine(std::move(line)));
        if (!item) continue;  // a line that does not parse costs only itself
        if (strcasecmp(item->name, "BEGIN") == 0) {
            AppendComponent(componentPath, item->value);
            if (strcasecmp(componentPath.c_str(), "VCALENDAR.VEVENT") == 0) {
                if (!seenEvent) {
                    seenEvent = 1;
                } else {
                    int32_t rc = SplitEvent();
                    if (rc != 0 && result == 0) result = rc;
                    componentPath = "VCALENDAR";
                }
            } else if (splitTodos && strcasecmp(componentPath.c_str(), "VCALENDAR.VTODO") == 0) {
                if (!seenTodo) {
                    seenTodo = 1;
                } else {
                    int32_t rc = SplitComponent("VTODO");
                    if (rc != 0 && result == 0) result = rc;
                    componentPath = "VCALENDAR";
                }
            }
            continue;
        }
        if (strcasecmp(item->name, "END") == 0) {
            if (!CloseComponent(componentPath, item->value)) return Fail(kVParseError);
            continue;
        }
        if (int32_t rc = AddGrouped(*this, std::move(item), componentPath, allowUngrouped != 0)) return rc;
    }
    return result;
}

int32_t CVCalendarParser::SplitEvent() { return SplitComponent("VEVENT"); }

int32_t CVCalendarParser::SplitComponent(const char* name) {
    const bool isEvent = strcasecmp(name, "VEVENT") == 0;
    std::unique_ptr<CVCalendarParser> event(new (std::nothrow) CVCalendarParser(logId_));
    if (!event) return kVParseNoEventParser;
    event->allowUngrouped = allowUngrouped;
    event->noSOHBreak = noSOHBreak;
    event->seenEvent = 1;
    std::string path = std::string("VCALENDAR.") + name;
    for (;;) {
        if (lineQueue.empty()) return Fail(kVParseError);  // the END of the event never came
        std::string line = std::move(lineQueue.front());
        lineQueue.pop_front();
        // Trimmed like the lines of the first event, so that equal events compare equal.
        TrimRight(line);
        if (line.empty()) continue;
        std::unique_ptr<tVCardItem> item(ParseLine(std::move(line)));
        if (!item) continue;
        if (strcasecmp(item->name, "BEGIN") == 0) {
            AppendComponent(path, item->value);
            continue;
        }
        if (strcasecmp(item->name, "END") == 0) {
            if (!CloseComponent(path, item->value)) return Fail(kVParseError);
            if (strcasecmp(item->value, name) == 0) break;
            continue;
        }
        if (int32_t rc = AddGrouped(*event, std::move(item), path, allowUngrouped != 0)) return rc;
    }
    if (!isEvent) {
        todoParsers.push_back(std::move(event));
        return 0;
    }
    if (IsDuplicateEvent(event.get())) return 0;
    eventParsers.push_back(std::move(event));
    return 0;
}

bool CVCalendarParser::IsDuplicateEvent(CVCalendarParser* parser) {
    if (eventParsers.empty()) return false;
    // Each kept event is dumped once per pass and remembered by the hash of its text, so a new
    // event is compared in full only with kept events of the same hash (in practice its equal):
    // a calendar of thousands of events is checked in linear time.
    while (keyedEvents_ < eventParsers.size()) {
        eventKeys_.emplace(TextKey(DumpText(*eventParsers[keyedEvents_])), keyedEvents_);
        ++keyedEvents_;
    }
    const std::string text = DumpText(*parser);
    auto range = eventKeys_.equal_range(TextKey(text));
    for (auto it = range.first; it != range.second; ++it) {
        ++duplicateComparisons_;
        if (DumpText(*eventParsers[it->second]) == text) return true;
    }
    return false;
}

ZPHandle CVCalendarParser::Dump(const char* lineEnd) {
    const char end = (lineEnd && *lineEnd) ? lineEnd[0] : '\r';
    std::string out;
    try {
        std::vector<std::string> open;
        bool tracking = false;
        for (const tVCardItem* item : items_) {
            if (item->name == nullptr || item->value == nullptr) {
                LogIMMIMEIn(5, "VCalendarParser::Dump: invalid entry");
                continue;
            }
            if (item->group) {
                std::vector<std::string> next = Components(item->group);
                size_t keep = 0;
                if (tracking)
                    while (keep < open.size() && keep < next.size() &&
                           strcasecmp(open[keep].c_str(), next[keep].c_str()) == 0)
                        ++keep;
                if (!tracking || keep != open.size() || keep != next.size()) {
                    for (size_t i = open.size(); i > keep; --i) ComponentLine(out, "END:", open[i - 1], end);
                    for (size_t i = keep; i < next.size(); ++i) ComponentLine(out, "BEGIN:", next[i], end);
                    open = std::move(next);
                    tracking = true;
                }
            } else if (!open.empty()) {
                // An ungrouped property read back inside open components would join them:
                // close them first, so that the text parses back to the same items.
                for (size_t i = open.size(); i > 0; --i) ComponentLine(out, "END:", open[i - 1], end);
                open.clear();
                tracking = false;
            }
            // A line that begins with a blank would continue the one before it.
            if (IsBlank(item->name[0])) out += '\\';
            AppendEscapedName(out, item->name);
            for (const tVCardParam* p = item->params; p; p = p->next) {
                out += ';';
                if (p->name) {
                    AppendEscapedName(out, p->name);
                    out += '=';
                }
                const char* v = p->value ? p->value : "";
                // The reader strips one pair of quotes, so quoting keeps ':' ';' ',' inside.
                bool quote = p->name && NeedsQuotes(v);
                if (quote) out += '"';
                AppendEscaped(out, v, true);
                if (quote) out += '"';
            }
            out += ':';
            AppendEscaped(out, item->value, false);
            out += end;
        }
        for (size_t i = open.size(); i > 0; --i) ComponentLine(out, "END:", open[i - 1], end);
        out += '\0';
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ZPHandle h = 0;
    if (ZPPtrToHandle(out.data(), &h, out.size()) != 0) return 0;
    return h;
}

bool CVCalendarParser::SetProperty(const char* name, const char* group, const char* value,
                                   const tVCardParam* params) {
    tVCardItem* item = FindItem(name, group);
    if (item == nullptr) return AddProperty(name, group, value, params);
    if (item->SetValue(value) != 0) return false;
    if (params && item->MergeParams(params) != 0) return false;
    return true;
}

bool CVCalendarParser::AddProperty(const char* name, const char* group, const char* value,
                                   const tVCardParam* params) {
    if (name == nullptr || value == nullptr) return false;
    RemoveItems(name, group, value);
    std::unique_ptr<tVCardItem> item(new (std::nothrow) tVCardItem);
    if (!item) return false;
    if (item->SetName(name) != 0 || item->SetValue(value) != 0) return false;
    if (group && item->SetGroup(group) != 0) return false;
    if (params) {
        item->params = CloneParamList(params);
        if (item->params == nullptr) return false;
    }
    tVCardItem* raw = item.release();
    if (AddItem(&raw) != 0) {
        delete raw;
        return false;
    }
    return true;
}

bool CVCalendarParser::RemoveProperty(const char* name, const char* group, const char* value) {
    for (tVCardItem* item = FindFirstItem(name, group); item; item = FindNextItem(name, group)) {
        if (SameValue(item->value, value)) return RemoveItemAt(size_t(cursor_));
    }
    return false;
}

bool CVCalendarParser::MergePropertyParams(const char* name, const char* group, const char* value,
                                           const tVCardParam* params) {
    if (params == nullptr) return false;
    for (tVCardItem* item = FindFirstItem(name, group); item; item = FindNextItem(name, group)) {
        if (SameValue(item->value, value)) return item->MergeParams(params) == 0;
    }
    return false;
}
