// Paths around object URLs: the special-folder paths ("__Open-Item/...", "__Open-User/...",
// "__Open-Conf/..."), the path of the folder that holds an item (its InFolder path), the local
// site id that chooses the short identifier form, and the two tests on these forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CICHTTP;
struct MLItem;

// The core-server build from which items carry the ids of their folders (field 8131).
constexpr int32_t kFolderIDsBuild = 10948;

// The local site id: from the session's core-server login when it has one, else the configured
// one; kept process-wide and returned.
uint32_t CacheLocalServerID(CICHTTP& session);
// The last value CacheLocalServerID kept (0 before the first call).
uint32_t CachedLocalServerID();

// How an item is named in URLs, in this order: "S%08X" (its message id, held on this server),
// "%08X-%08X" (a message id of another server, low word first), "%23<field 40>" (its number), its
// name escaped for a path, else "/__OBJID_<its open ObjID>"; empty for no item.
std::string ObjectItemReference(CICHTTP& session, const MLItem* item);

// The special path of code (high 16 bits the family: 1 a special folder, 3 a user's special
// object; low 16 bits the subtype or kind) for the client id cid, into out (at most size - 1
// characters, always terminated). Returns the characters written; 0 (and an empty text) when the
// code has no path, family 3 has no cid, or out is null or size 0. A path that does not fit is
// not written at all.
size_t MakeOpenItemPath(uint32_t code, uint32_t cid, char* out, size_t size);

// Whether the item is itself the object its special-path code (field 8106) names; true for a
// null item.
bool IsSpecialPathItem(const MLItem* item);

// Whether a path segment is an object element followed by an attachment index other than -1
// ("S0000012A.2", "0000012A-00000001.0"; not "S0000012A.-1" nor any "F" form).
bool IsAttachmentPathElement(const char* segment);

// The names of the folders that hold the item (field 8018, else 1003), each after a "/", as
// stored (in the item's charset); empty when it has none.
std::string ItemFolderPath(const MLItem* item);

// The path of the folder that holds item, into out (size bytes, always terminated): the login
// prefix (unless noLoginPrefix or not logged in), "/", the item's special path, then one element
// per folder: by id ("FV%X-%08X/", "S%08X/" or "%08X-%08X/") when useIDs is set, the core server
// writes folder ids and the item has them, else by name (each name percent-encoded as UTF-8,
// then "/"). Elements that do not fit are left out whole.
// Returns 0 when the special path has no text; by id, non-zero when every folder was written and
// 0 when out filled first; by name, the length of the names part.
size_t GenerateInFolder(CICHTTP& session, const MLItem* item, char* out, size_t size, bool useIDs,
                        bool noLoginPrefix);
