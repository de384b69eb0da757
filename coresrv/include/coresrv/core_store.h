// The store of the core-server stand-in: users with their passwords and the MD5 credential digest,
// and a tree of objects (type, subtype, name, typed fields by id and index, child order, data).
// One SQLite database; every write is committed before the call returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

struct CoreUser {
    std::string name;
    std::string password;   // may be empty when only the digest is known
    std::string md5Digest;  // 32 lower-case hex characters (user id + upper-cased password)
    int64_t desktop = 0;    // store id of the user's desktop
};

struct CoreField {
    uint16_t id = 0;
    int32_t index = 0;
    uint16_t kind = 0;   // field type as on the wire (0 text, 7 short, 14 long, 122 bytes, ...)
    std::string value;   // value bytes as on the wire after the field type (text without length byte)
};

struct CoreObject {
    int64_t id = 0;
    int64_t parent = 0;
    uint16_t type = 0;
    uint16_t subtype = 0;
    std::string name;
};

class CoreStore {
public:
    CoreStore() = default;
    ~CoreStore();
    CoreStore(const CoreStore&) = delete;
    CoreStore& operator=(const CoreStore&) = delete;

    // Opens (creating) the database; when it holds no users yet and a fixture path is given, seeds
    // it from the fixture. false with *error set on failure.
    bool Open(const std::string& path, const std::string& fixture, std::string* error);
    // Loads a fixture text into an empty store (see fixtures/demo.txt for the format).
    bool Seed(const std::string& fixtureText, std::string* error);

    std::optional<CoreUser> FindUser(const std::string& name);
    std::optional<CoreObject> GetObject(int64_t id);
    std::vector<CoreObject> Children(int64_t parent);
    std::vector<CoreField> Fields(int64_t object);
    std::optional<CoreField> GetField(int64_t object, uint16_t id, int32_t index);
    bool PutField(int64_t object, const CoreField& field);
    std::optional<int64_t> FindChildByName(int64_t parent, const std::string& name);

    static std::string MakeMD5Digest(const std::string& user, const std::string& password);

private:
    bool Exec(const char* sql, std::string* error);
    sqlite3* fDb = nullptr;
    std::recursive_mutex fLock;
};
