// What reading a list filter asks of the session: the open container's kind and schema, the
// user's client id, the people on the user's desktop and the local server's id.
#include <cstring>
#include <memory>
#include <vector>

#include "data/item_kinds.h"
#include "data/ml_item.h"
#include "data/record_store.h"
#include "data/schema.h"
#include "http/http_session.h"
#include "http/pages/list_filters.h"
#include "http/tags/object_paths.h"
#include "zp/zp_log.h"

namespace {

class SessionFilterContext : public HTTPFilterContext {
  public:
    explicit SessionFilterContext(CICHTTP& s) : fSession(s) {}

    bool CalendarOpen() override { return fSession.CoreCalendarOpen(true); }

    int16_t ColumnKind(int32_t fieldID) override {
        // The container's schema is there once it is set up; a failed wait leaves the kind unknown.
        if (!fSetUp) {
            fSetUp = true;
            fSetUpFailed = fSession.CoreWaitForFields() != 0;
        }
        CSchema* schema = fSetUpFailed ? nullptr : fSession.CoreObjectSchema();
        if (!schema || fieldID < 0 || fieldID > 0x7FFF) return -1;
        SchemaFieldInfo column;
        memset(&column, 0, sizeof column);
        int16_t kind = -1;
        if (schema->GetColumnByID(int16_t(fieldID), &column) == 0) {
            kind = column.type;
        } else {
            const MLItem* own = fSession.CoreObjectItem();
            const uint16_t type = own ? own->ObjType : fSession.CoreObjectType();
            const uint8_t subType = own ? own->SubType : 0;
            FreeSchemaFieldInfo(&column);
            memset(&column, 0, sizeof column);
            if (schema->CreateColumn(int16_t(fieldID), type, subType, &column) == 0) kind = column.type;
        }
        FreeSchemaFieldInfo(&column);
        return kind;
    }

    int32_t UserCID() override { return fSession.GetUserCID(); }

    // The people are the desktop's community containers of the person kind (subtype 33, status
    // 0x1000) that are not deleted; the desktop is closed again, which makes the listed container
    // current once more.
    bool PeopleCIDs(std::vector<int32_t>* out) override {
        if (fSession.OpenDesktop() != 0) {
            HTTPLog(2, "Author filter: the desktop could not be opened for MyPeople");
            return false;
        }
        bool ok = fSession.WaitForObject(-1) == 0;
        CRecordDataStore* store = ok ? fSession.GetObjectListData(fSession.GetCurrentObjID()) : nullptr;
        for (int32_t row = 0; store && row < store->RowCount(); row++) {
            const MLItem* item = store->GetItem(row);
            if (!item || !IsContainerType(item->ObjType) || int8_t(item->SubType) != 33) continue;
            const uint16_t status = MLItem::GetStatus(item);
            if ((status & 0x1000) && !(status & 0x10)) out->push_back(MLItem::GetFieldLong(item, 8098));
        }
        fSession.CloseObject(-1);
        return ok;
    }

    uint32_t LocalServerID() override { return CacheLocalServerID(fSession); }

  private:
    CICHTTP& fSession;
    bool fSetUp = false, fSetUpFailed = false;
};

}  // namespace

std::unique_ptr<HTTPFilterContext> HTTPSessionFilterContext(CICHTTP& session) {
    return std::make_unique<SessionFilterContext>(session);
}

bool BuildItemFilter(CICHTTP& session, std::unique_ptr<MLItemFilter>* out, const char* expression, const char* ids) {
    SessionFilterContext context(session);
    return BuildItemFilter(context, out, expression, ids);
}

bool BuildGroupFilter(CICHTTP& session, std::unique_ptr<MLItemGroupFilter>* out, const char* expression,
                      const char* ids) {
    SessionFilterContext context(session);
    return BuildGroupFilter(context, out, expression, ids);
}
