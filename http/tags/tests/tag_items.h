// Items for the tag tests: a listing row with a name, a type, its ids and a date, and the records
// of the fields that repeat (folder names and ids).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/ml_item.h"
#include "http/http_resources.h"
#include "http/http_session.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"
#include "http/template/template_run.h"
#include "zp/zp_endian.h"

namespace tagtest {

// Compiles text as a template named "t" with table and runs it for item (the session's default
// item when none) with runFlags; what the run wrote.
inline std::string RunText(CICHTTP& s, const std::string& text, const TagTableEntry* table, MLItem* item = nullptr,
                           uint8_t runFlags = 0) {
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    EXPECT_TRUE(c.CompileText(text, "t", table, &status, &compiled)) << text;
    s.sndData.clear();
    TemplateRunInput in;
    in.name = "t";
    in.runFlags = runFlags;
    in.item = item ? item : TemplateDefaultItem(s);
    EXPECT_EQ(RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0) << text;
    return s.sndData;
}

struct Ids {
    uint32_t msg = 0, site = 0, sys = 0, thread = 0;
};

inline MLItem Item(const std::string& name, uint8_t type, Ids ids = {}, uint32_t date = 0) {
    MLItem it;
    MLItem::Init(&it);
    it.Index = 3;
    it.OpenObjID = -1;
    it.ObjType = type;
    it.name[0] = uint8_t(std::min<size_t>(name.size(), 255));
    memcpy(it.name + 1, name.data(), it.name[0]);
    for (int i = 0; i < 4; i++) it.typeBlock[2 + i] = uint8_t(date >> (24 - 8 * i));
    if (ids.msg || ids.site) MLItem::SetMessageID64(&it, ids.msg, ids.site);
    if (ids.thread) MLItem::SetThreadID64(&it, ids.thread, 0);
    if (ids.sys) MLItem::SetFieldLong(&it, 40, int32_t(ids.sys));
    return it;
}

// Appends one record of the id (a repeat when the item has one already).
inline void AppendRecord(MLItem* item, uint16_t id, uint16_t kind, const void* value, size_t length) {
    std::vector<uint8_t> r(6);
    ZPPutBE16(r.data(), id);
    ZPPutBE16(r.data() + 2, uint16_t(length + 2));
    ZPPutBE16(r.data() + 4, kind);
    r.insert(r.end(), static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + length);
    MLItem::AppendFieldBytes(item, r.data(), r.size());
}

// The names of the folders above the item, top first (counted texts of field 8018).
inline void AddFolderNames(MLItem* item, const std::vector<std::string>& names, uint16_t id = 8018) {
    for (const std::string& n : names) {
        std::string counted = std::string(1, char(n.size())) + n;
        AppendRecord(item, id, 0, counted.data(), counted.size());
    }
}

// The ids of the folders above the item (field 8131: SiteID then MsgID, big-endian).
inline void AddFolderID(MLItem* item, uint32_t site, uint32_t msg) {
    uint8_t v[8];
    ZPPutBE32(v, site);
    ZPPutBE32(v + 4, msg);
    AppendRecord(item, 8131, 122, v, sizeof v);
}

// The strings of the default language for one test, the earlier ones put back after.
class DefaultStrings {
  public:
    explicit DefaultStrings(HTTPLanguageStrings strings) : fSaved(HTTPGetLanguageStrings("")) {
        HTTPSetLanguageStrings("", std::make_shared<HTTPLanguageStrings>(std::move(strings)));
    }
    ~DefaultStrings() { HTTPSetLanguageStrings("", fSaved); }

  private:
    std::shared_ptr<const HTTPLanguageStrings> fSaved;
};

// Compiles text as a list template and runs it for item (as one of the server's own templates,
// or as a stored file of a user); the page's output.
inline std::string RunText(CICHTTP& s, const std::string& text, MLItem* item, bool trusted = true) {
    TemplateCompiler c;
    int32_t status = 0;
    std::string compiled;
    EXPECT_TRUE(c.CompileText(text, "t", LegacyListTagTable, &status, &compiled)) << text;
    s.sndData.clear();
    TemplateRunInput in;
    in.name = "t";
    in.runFlags = trusted ? 1 : 0;
    in.item = item;
    EXPECT_EQ(RunTemplate(s, reinterpret_cast<const uint8_t*>(compiled.data()), compiled.size(), in), 0) << text;
    return s.sndData;
}

}  // namespace tagtest
