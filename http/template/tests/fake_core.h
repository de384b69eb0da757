// A session over a scripted core server for the include and image tests: documents, folders and
// attachments by their server path ("|"-separated, as the object cache names them), opened onto a
// stack of open objects, read in pieces, listed, and every open and close written down.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data/ml_item.h"
#include "http/http_session.h"
#include "http/percent_coding.h"
#include "http/template/template_run.h"
#include "inetcli/field_value.h"

namespace faketest {

struct Doc {
    uint16_t type = 6;  // 6 a file, 2 a folder, 4 a message
    std::string name;
    std::string data;                   // the data fork (files) or the body
    std::vector<std::string> entries;   // a folder's entries (their paths) or a message's attachments
    uint16_t flags = 0;                 // the item flags its listing row carries
    int32_t openError = 0;              // what opening it answers
};

inline MLItem ItemOf(const Doc& d, int32_t index) {
    MLItem m;
    MLItem::Init(&m);
    m.ObjType = uint8_t(d.type);
    m.Index = index;
    m.ObjID = 1;
    m.flags = d.flags;
    m.size = d.data.size();
    const size_t n = std::min<size_t>(d.name.size(), 255);
    m.name[0] = uint8_t(n);
    memcpy(m.name + 1, d.name.data(), n);
    return m;
}

inline Doc File(const char* name, const std::string& data, uint16_t type = 6) {
    Doc d;
    d.type = type;
    d.name = name;
    d.data = data;
    return d;
}

class FakeCore : public CICHTTP {
  public:
    FakeCore() {
        auto* open = new CHTTPMemStream("");
        open->Hold(true);
        stream.reset(open);
        sndDiverted = 1;
        curOp = opGet;
        snprintf(curHTTPPath, sizeof curHTTPPath, "/");
        InitFieldList(&fields, 0);
    }
    ~FakeCore() override { FreeFieldList(&fields); }

    std::map<std::string, Doc> docs;  // by server path
    FieldList fields;
    size_t step = 1 << 20;            // the most bytes one read gives
    std::vector<std::string> calls;   // "open <path>", "close", "attachment <index>"

    struct Open {
        const Doc* doc;
        MLItem item;
        size_t at = 0;
    };
    std::vector<Open> stack;

    std::string Calls() const {
        std::string out;
        for (const std::string& c : calls) out += (out.empty() ? "" : "; ") + c;
        return out;
    }

    ZPErr CoreOpenPath(const uint8_t* path) override {
        char text[4096];
        PStrListToPath(path, text, sizeof text);
        calls.push_back(std::string("open ") + text);
        auto it = docs.find(text);
        if (it == docs.end()) return 1081;
        if (it->second.openError) return it->second.openError;
        stack.push_back({&it->second, ItemOf(it->second, -1)});
        return 0;
    }
    ZPErr CoreOpenAttachment(int16_t objID, int16_t index) override {
        calls.push_back("attachment " + std::to_string(index));
        if (stack.empty() || index < 0 || size_t(index) >= stack.back().doc->entries.size()) return 1081;
        auto it = docs.find(stack.back().doc->entries[size_t(index)]);
        if (it == docs.end()) return 1081;
        stack.push_back({&it->second, ItemOf(it->second, -1)});
        return 0;
    }
    ZPErr CoreCloseObject(int32_t) override {
        calls.push_back("close");
        if (!stack.empty()) stack.pop_back();
        return 0;
    }
    ZPErr CoreWaitForObject() override { return stack.empty() ? 1015 : 0; }
    bool CoreLoggedIn() override { return true; }
    int16_t CoreCurrentObjID() override { return stack.empty() ? -1 : int16_t(10 + stack.size()); }
    uint16_t CoreObjectType() override { return stack.empty() ? 0xFFFF : stack.back().doc->type; }
    MLItem* CoreObjectItem() override { return stack.empty() ? nullptr : &stack.back().item; }
    uint16_t CoreServerCodePage() override { return 65001; }
    FieldList* CoreFormFields() override { return &fields; }
    int32_t CoreReadDataWaiting(uint16_t, bool fresh, uint8_t* buffer, uint64_t* length) override {
        if (stack.empty()) return 1015;
        Open& o = stack.back();
        if (fresh) o.at = 0;
        const std::string& d = o.doc->data;
        const uint64_t n = std::min<uint64_t>({*length, step, d.size() - o.at});
        if (n) memcpy(buffer, d.data() + o.at, size_t(n));
        o.at += size_t(n);
        *length = n;
        return o.at == d.size() ? 3 : 0;
    }
    // The entries of the current folder, or the attachments of the current message.
    std::vector<MLItem> Entries() {
        std::vector<MLItem> rows;
        if (stack.empty()) return rows;
        int32_t index = 0;
        for (const std::string& path : stack.back().doc->entries) {
            auto it = docs.find(path);
            if (it != docs.end()) rows.push_back(ItemOf(it->second, index));
            index++;
        }
        return rows;
    }
    int32_t CoreListRows(bool second, std::vector<MLItem>* rows) override {
        if (stack.empty()) return 1;
        *rows = second ? std::vector<MLItem>() : Entries();
        return 0;
    }
    std::vector<MLItem> listed;
    size_t listAt = 0;
    int32_t CoreListEntry(bool first, bool second, MLItem** item) override {
        if (second) return 3;
        if (first) {
            listed = Entries();
            listAt = 0;
        }
        if (listAt >= listed.size()) return 3;
        *item = &listed[listAt++];
        return 0;
    }
};

// Restores the script hooks a test installs: numbers are numbers (a leading '-' and digits), any
// other expression is its own text, and an empty one fails; a substitution puts "pics" for "$dir"
// and fails for a text with "$fail" in it.
class ScriptHooks {
  public:
    ScriptHooks() {
        TemplateScriptHooks h;
        h.substitute = [](CICHTTP&, const char* text, std::string* out, size_t size) {
            std::string t(text);
            if (t.find("$fail") != std::string::npos) return false;
            for (size_t at; (at = t.find("$dir")) != std::string::npos;) t.replace(at, 4, "pics");
            out->assign(t, 0, std::min(t.size(), size - 1));
            return true;
        };
        h.evaluate = [](CICHTTP&, std::string_view e, std::string* text, int64_t* number, bool* isNumber) {
            if (e.empty()) return false;
            const size_t digits = e.find_first_not_of("0123456789", e[0] == '-' ? 1 : 0);
            *isNumber = digits == std::string_view::npos && e != "-";
            if (*isNumber) *number = std::stoll(std::string(e));
            else *text = std::string(e);
            return true;
        };
        TemplateSetScriptHooks(h);
    }
    ~ScriptHooks() { TemplateSetScriptHooks(TemplateScriptHooks{}); }
};

inline std::string Hex(const char* hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += char(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return out;
}

}  // namespace faketest
