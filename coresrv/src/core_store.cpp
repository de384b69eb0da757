#include "coresrv/core_store.h"
#include "zp/zp_hex.h"

#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "coresrv/core_crypto.h"

namespace {

struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    bool ok() const { return s != nullptr; }
    Stmt& Int(int i, int64_t v) { sqlite3_bind_int64(s, i, v); return *this; }
    Stmt& Text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); return *this; }
    Stmt& Blob(int i, const std::string& v) { sqlite3_bind_blob(s, i, v.data(), int(v.size()), SQLITE_TRANSIENT); return *this; }
    int Step() { return sqlite3_step(s); }
    int64_t ColInt(int i) { return sqlite3_column_int64(s, i); }
    std::string ColText(int i) {
        const void* p = sqlite3_column_blob(s, i);
        return p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(s, i))) : std::string();
    }
};

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS users(name TEXT PRIMARY KEY COLLATE NOCASE, password TEXT NOT NULL,"
    " md5digest TEXT NOT NULL, desktop INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, pos INTEGER NOT NULL,"
    " type INTEGER NOT NULL, subtype INTEGER NOT NULL, name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent, pos, id);"
    "CREATE TABLE IF NOT EXISTS fields(object INTEGER NOT NULL, field INTEGER NOT NULL, idx INTEGER NOT NULL,"
    " kind INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY(object, field, idx));";

// Object type words of the fixture.
int TypeNumber(const std::string& word) {
    static const struct { const char* name; int type; } kTypes[] = {
        {"DESKTOP", 0}, {"CONFERENCE", 1}, {"FOLDER", 2}, {"CONFITEM", 3}, {"MESSAGE", 4}, {"TEXT", 5},
        {"FILE", 6}, {"FORM", 12}, {"FORMDOC", 17}, {"DOCUMENT", 22}, {"MAILBOX", 24}};
    for (auto& t : kTypes)
        if (word == t.name) return t.type;
    return -1;
}

std::string RestOfLine(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    size_t b = rest.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : rest.substr(b);
}

}  // namespace

CoreStore::~CoreStore() {
    if (fDb) sqlite3_close(fDb);
}

bool CoreStore::Exec(const char* sql, std::string* error) {
    char* msg = nullptr;
    if (sqlite3_exec(fDb, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (error) *error = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    return false;
}

bool CoreStore::Open(const std::string& path, const std::string& fixture, std::string* error) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (sqlite3_open(path.c_str(), &fDb) != SQLITE_OK) {
        if (error) *error = fDb ? sqlite3_errmsg(fDb) : "cannot open store";
        return false;
    }
    sqlite3_busy_timeout(fDb, 5000);
    if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error) || !Exec(kSchema, error)) return false;
    Stmt count(fDb, "SELECT COUNT(*) FROM users");
    int64_t users = count.Step() == SQLITE_ROW ? count.ColInt(0) : 0;
    if (users > 0 || fixture.empty()) return true;
    std::ifstream in(fixture);
    if (!in) {
        if (error) *error = "cannot read fixture " + fixture;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return Seed(text.str(), error);
}

// Fixture lines (# starts a comment):
//   user <name> <password> <desktop id>
//   object <id> <parent id> <TYPE> <name ...>
//   field <object id> <field id> <index> text|short|long|hex <value ...>
bool CoreStore::Seed(const std::string& fixtureText, std::string* error) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    if (!Exec("BEGIN", error)) return false;
    std::istringstream lines(fixtureText);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string& why) {
        if (error) *error = "fixture line " + std::to_string(lineNo) + ": " + why;
        Exec("ROLLBACK", nullptr);
        return false;
    };
    while (std::getline(lines, line)) {
        lineNo++;
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word[0] == '#') continue;
        if (word == "user") {
            std::string name, password;
            int64_t desktop = 0;
            if (!(in >> name >> password >> desktop)) return fail("user <name> <password> <desktop>");
            Stmt s(fDb, "INSERT INTO users VALUES(?,?,?,?)");
            s.Text(1, name).Text(2, password).Text(3, MakeMD5Digest(name, password)).Int(4, desktop);
            if (s.Step() != SQLITE_DONE) return fail(sqlite3_errmsg(fDb));
        } else if (word == "object") {
            int64_t id = 0, parent = 0;
            std::string typeWord;
            if (!(in >> id >> parent >> typeWord) || TypeNumber(typeWord) < 0) return fail("object <id> <parent> <TYPE> <name>");
            std::string name = RestOfLine(in);
            Stmt pos(fDb, "SELECT COUNT(*) FROM objects WHERE parent=?");
            pos.Int(1, parent);
            int64_t p = pos.Step() == SQLITE_ROW ? pos.ColInt(0) : 0;
            Stmt s(fDb, "INSERT INTO objects VALUES(?,?,?,?,0,?)");
            s.Int(1, id).Int(2, parent).Int(3, p).Int(4, TypeNumber(typeWord)).Text(5, name);
            if (s.Step() != SQLITE_DONE) return fail(sqlite3_errmsg(fDb));
        } else if (word == "field") {
            int64_t object = 0, id = 0, index = 0;
            std::string kindWord;
            if (!(in >> object >> id >> index >> kindWord)) return fail("field <object> <id> <index> <kind> <value>");
            std::string v = RestOfLine(in);
            CoreField f;
            f.id = uint16_t(id);
            f.index = int32_t(index);
            if (kindWord == "text") {
                f.kind = 0;
                f.value = v;
            } else if (kindWord == "short" || kindWord == "long") {
                long n = std::strtol(v.c_str(), nullptr, 10);
                f.kind = kindWord == "short" ? 7 : 14;
                int bytes = f.kind == 7 ? 2 : 4;
                for (int i = bytes - 1; i >= 0; i--) f.value += char((n >> (8 * i)) & 0xFF);
            } else if (kindWord == "hex") {
                f.kind = 122;
                f.value.assign(v.size() / 2, '\0');
                if (!ZPHexDecode(v.data(), v.size(), reinterpret_cast<uint8_t*>(f.value.data())))
                    return fail("bad hexadecimal value");
            } else {
                return fail("unknown field kind " + kindWord);
            }
            if (!PutField(object, f)) return fail(sqlite3_errmsg(fDb));
        } else {
            return fail("unknown line kind " + word);
        }
    }
    return Exec("COMMIT", error);
}

std::string CoreStore::MakeMD5Digest(const std::string& user, const std::string& password) {
    return CoreMD5Hex(user + CoreUpper(password));
}

std::optional<CoreUser> CoreStore::FindUser(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fDb, "SELECT name,password,md5digest,desktop FROM users WHERE name=?");
    s.Text(1, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return CoreUser{s.ColText(0), s.ColText(1), s.ColText(2), s.ColInt(3)};
}

std::optional<CoreObject> CoreStore::GetObject(int64_t id) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fDb, "SELECT id,parent,type,subtype,name FROM objects WHERE id=?");
    s.Int(1, id);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return CoreObject{s.ColInt(0), s.ColInt(1), uint16_t(s.ColInt(2)), uint16_t(s.ColInt(3)), s.ColText(4)};
}

std::vector<CoreObject> CoreStore::Children(int64_t parent) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreObject> out;
    Stmt s(fDb, "SELECT id,parent,type,subtype,name FROM objects WHERE parent=? ORDER BY pos,id");
    s.Int(1, parent);
    while (s.Step() == SQLITE_ROW)
        out.push_back(CoreObject{s.ColInt(0), s.ColInt(1), uint16_t(s.ColInt(2)), uint16_t(s.ColInt(3)), s.ColText(4)});
    return out;
}

std::optional<int64_t> CoreStore::FindChildByName(int64_t parent, const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fDb, "SELECT id FROM objects WHERE parent=? AND name=? ORDER BY pos,id LIMIT 1");
    s.Int(1, parent).Text(2, name);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return s.ColInt(0);
}

std::vector<CoreField> CoreStore::Fields(int64_t object) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    std::vector<CoreField> out;
    Stmt s(fDb, "SELECT field,idx,kind,value FROM fields WHERE object=? ORDER BY field,idx");
    s.Int(1, object);
    while (s.Step() == SQLITE_ROW)
        out.push_back(CoreField{uint16_t(s.ColInt(0)), int32_t(s.ColInt(1)), uint16_t(s.ColInt(2)), s.ColText(3)});
    return out;
}

std::optional<CoreField> CoreStore::GetField(int64_t object, uint16_t id, int32_t index) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fDb, "SELECT field,idx,kind,value FROM fields WHERE object=? AND field=? AND idx=?");
    s.Int(1, object).Int(2, id).Int(3, index);
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    return CoreField{uint16_t(s.ColInt(0)), int32_t(s.ColInt(1)), uint16_t(s.ColInt(2)), s.ColText(3)};
}

bool CoreStore::PutField(int64_t object, const CoreField& f) {
    std::lock_guard<std::recursive_mutex> g(fLock);
    Stmt s(fDb, "INSERT OR REPLACE INTO fields VALUES(?,?,?,?,?)");
    s.Int(1, object).Int(2, f.id).Int(3, f.index).Int(4, f.kind).Blob(5, f.value);
    return s.ok() && s.Step() == SQLITE_DONE;
}
