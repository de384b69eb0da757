// Schemas by container kind: the class of each kind and the columns each class lays down.
#include <cstring>
#include <new>

#include "data/item_kinds.h"
#include "data/schema.h"
#include "data/object_types.h"

namespace {

enum SchemaClass {
    kNoSchema,
    kPlain,
    kCalendar,
    kVoiceGreetings,
    kAddressBook,
    kDirList,
    kUserList,
    kHistory,
    kSessMon,
    kDesktop,
    kMailboxAndMemo,
    kBookmark,
    kBlog,
    kPodcast,
    kMyDocs,
    kUserApplications,
    kMusic,
    kMGXIMCollection,
    kDodev,
    kMGXIM,
};

SchemaClass ClassOfKind(uint8_t objType, uint8_t subType) {
    if (IsContainerType(objType)) {
        switch (subType) {
        case 7: return kAddressBook;
        case 16: return kBookmark;
        case 20: return kVoiceGreetings;
        case 21: case 22: case 23: case 28: return kCalendar;
        case 26: return kMailboxAndMemo;
        case 32: return kMyDocs;
        case 45: return kMusic;
        case 50: return kBlog;
        case 51: return kPodcast;
        case 67: return kDodev;
        case 69: return kUserApplications;
        case 71: return kMGXIM;
        case 72: return kMGXIMCollection;
        default: break;
        }
        if (objType == kObjTypeDesktop) return kDesktop;
        if (objType == kObjTypeMailbox) return kMailboxAndMemo;
        return kPlain;
    }
    switch (objType) {
    case 7: case 18: return kDirList;
    case 9: return kUserList;
    case 13: return kHistory;
    case 16: return kSessMon;
    default: return kNoSchema;
    }
}

// A scratch record for a build, released when the build ends.
struct Scratch {
    SchemaFieldInfo r;
    Scratch() { memset(&r, 0, sizeof r); }
    ~Scratch() { FreeSchemaFieldInfo(&r); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

CSchema* CreateListSchema(const uint8_t* typeBlock) {
    if (!typeBlock) return nullptr;
    const uint8_t t = typeBlock[0], s = typeBlock[1];
    CSchema* schema = nullptr;
    switch (ClassOfKind(t, s)) {
    case kNoSchema: return nullptr;
    case kPlain: schema = new (std::nothrow) CSchema; break;
    case kCalendar: schema = new (std::nothrow) CCalendarSchema; break;
    case kVoiceGreetings: schema = new (std::nothrow) CVoiceGreetingsSchema; break;
    case kAddressBook: schema = new (std::nothrow) CAddressBookSchema; break;
    case kDirList: schema = new (std::nothrow) CDirListSchema; break;
    case kUserList: schema = new (std::nothrow) CUserListSchema; break;
    case kHistory: schema = new (std::nothrow) CHistorySchema; break;
    case kSessMon: schema = new (std::nothrow) CSessMonSchema; break;
    case kDesktop: schema = new (std::nothrow) CDesktopSchema; break;
    case kMailboxAndMemo: schema = new (std::nothrow) CMailboxAndMemoSchema; break;
    case kBookmark: schema = new (std::nothrow) CBookmarkSchema; break;
    case kBlog: schema = new (std::nothrow) CBlogSchema; break;
    case kPodcast: schema = new (std::nothrow) CPodcastSchema; break;
    case kMyDocs: schema = new (std::nothrow) CMyDocsSchema; break;
    case kUserApplications: schema = new (std::nothrow) CUserApplicationsSchema; break;
    case kMusic: schema = new (std::nothrow) CMusicSchema; break;
    case kMGXIMCollection: schema = new (std::nothrow) CMGXIMCollectionFolderSchema; break;
    case kDodev: schema = new (std::nothrow) CDodevSchema; break;
    case kMGXIM: schema = new (std::nothrow) CMGXIMSchema; break;
    }
    if (schema) schema->kind = t, schema->subType = s;
    return schema;
}

bool HasListSchema(const uint8_t* typeBlock) {
    return typeBlock && ClassOfKind(typeBlock[0], typeBlock[1]) != kNoSchema;
}

#define STORE(...)                                                        \
    do {                                                                  \
        if (int32_t r_ = StoreBuilt(&s.r, __VA_ARGS__)) return r_;        \
    } while (0)

int32_t CDesktopSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8020, 16, 168, 4, 120);
    STORE(8040, 16, 168, 5, 120);
    isDefault = 1;
    return 0;
}

int32_t CMailboxAndMemoSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8020, 8, 168, 1, 40);
    isDefault = 1;
    return 0;
}

int32_t CMyDocsSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8020, 8, 168, 1, 40);
    isDefault = 1;
    return 0;
}

int32_t CCalendarSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8010, 0, 214, 1, 130);
    STORE(1009, 0, 214, 7, 130);
    STORE(1001, 16, 214, 2, 100, 0x01);
    STORE(1004, 16, 214, 5, 100, 0x01);
    STORE(1002, 8, 214, 3, 80, 0x01);
    STORE(1007, 2, 214, 4, 80, 0x01, 0, 216);
    STORE(1008, 1, 214, 6, 12, 0x05, 1055);
    STORE(8020, 8, 168, 1, 40);
    isDefault = 1;
    return 0;
}

int32_t CVoiceGreetingsSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8200, 8, 231, 1, 16, 0x04, 2025);
    STORE(8210, 0, 231, 3, 130);
    STORE(8211, 0, 231, 4, 130);
    STORE(1001, 16, 214, 2, 100, 0x01);
    STORE(1004, 16, 214, 5, 100, 0x01);
    STORE(18, 16, 214, 8, 80, 0x01);
    STORE(1007, 2, 214, 4, 80, 0x01, 0, 216);
    isDefault = 1;
    return 0;
}

int32_t CAddressBookSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    static constexpr int16_t kText[] = {1014, 1006, 1027, 1007, 1048, 1065, 1051, 1067, 1068, 1031, 1005, 1066};
    int16_t n = 1;
    for (int16_t id : kText) STORE(id, 0, 243, n++, 100);
    STORE(1034, 16, 243, 13, 120);
    STORE(1001, 4, 243, 14, 64);
    STORE(8020, 8, 168, 1, 40);
    STORE(1035, 0, 243, 15, 100);
    STORE(1030, 0, 243, 16, 100);
    STORE(1016, 0, 243, 17, 100);
    isDefault = 1;
    return 0;
}

int32_t CBookmarkSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(7, 0, 222, 1, 200);
    STORE(8012, 0, 222, 2, 300);
    STORE(8020, 8, 168, 1, 40);
    isDefault = 1;
    return 0;
}

int32_t CBlogSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8082, 0, 282, 2, 100);
    STORE(8, 0, 223, 1, 200);
    STORE(8063, 0, 223, 2, 200);
    STORE(1001, 16, 223, 3, 60);
    isDefault = 1;
    return 0;
}

int32_t CPodcastSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(7, 0, 224, 1, 100);
    STORE(1000, 0, 224, 2, 250);
    STORE(8, 0, 224, 3, 50);
    STORE(1001, 0, 224, 4, 250);
    STORE(8022, 0, 168, 3, 50);
    STORE(1002, 64, 224, 5, 50, 0, 0, 11750);
    STORE(30, 1, 224, 6, 100, 0x04, 0, 11750);
    STORE(8074, 0, 224, 7, 200, 0, 0, 11750);
    isDefault = 1;
    return 0;
}

int32_t CUserApplicationsSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8115, 0, 226, 1, 200);
    STORE(8125, 0, 226, 2, 200);
    STORE(8126, 8, 226, 3, 200);
    STORE(8127, 8, 226, 4, 200);
    isDefault = 1;
    return 0;
}

int32_t CMusicSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8301, 0, 225, 1, 200);
    STORE(8302, 0, 225, 2, 150);
    STORE(8303, 0, 225, 3, 150);
    STORE(8304, 8, 225, 4, 40);
    STORE(8305, 64, 225, 5, 50, 0, 0, 11762);
    STORE(8306, 0, 225, 6, 50, 0, 0, 11762);
    STORE(8307, 8, 225, 7, 50, 0, 0, 11762);
    STORE(8308, 0, 225, 8, 50, 0, 0, 11762);
    isDefault = 1;
    return 0;
}

int32_t CDodevSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    STORE(8063, 0, 223, 2, 200);
    isDefault = 1;
    return 0;
}

int32_t CMGXIMCollectionFolderSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    if (int32_t r = CSchema::BuildColumns(objType, subType)) return r;
    isDefault = 0;
    Scratch s;
    // Two columns titled by their field number, without a string list.
    s.r.fieldID = 8133, s.r.type = 8, s.r.resID = 0, s.r.resIndex = 0, s.r.width = 24, s.r.attr = 0;
    s.r.elem9 = 4;
    SetTitle(&s.r, "8133", 4);
    if (int32_t r = StoreColumn(&s.r)) return r;
    s.r.fieldID = 8098, s.r.width = 64, s.r.attr = 0xA0, s.r.elem9 = 0;
    SetTitle(&s.r, "8098", 4);
    if (int32_t r = StoreColumn(&s.r)) return r;
    // The picture column no longer stands for the item's icon: column 8098 does.
    Scratch image;
    if (GetColumnByID(8065, &image.r) == 0) {
        image.r.attr &= ~uint32_t(kColumnImageForIcon);
        if (int32_t r = StoreColumn(&image.r)) return r;
    }
    isDefault = 1;
    return 0;
}

int32_t CMGXIMSchema::BuildColumns(uint16_t objType, uint8_t subType) {
    Scratch s;
    if (int32_t r = CreateColumn(2, objType, subType, nullptr)) return r;
    if (int32_t r = CreateColumn(8065, objType, subType, nullptr)) return r;
    STORE(8063, 0, 223, 2, 200);
    isDefault = 1;
    return 0;
}

int32_t CDirListSchema::BuildColumns(uint16_t, uint8_t) {
    Scratch s;
    STORE(5, 1, 210, 7, 20, 0x04, 9201);
    STORE(7, 0, 210, 9, 200);
    STORE(5004, 0, 213, 1, 200);
    STORE(1252, 0, 213, 6, 200);
    STORE(1255, 0, 213, 10, 180);
    isDefault = 1;
    return 0;
}

int32_t CUserListSchema::BuildColumns(uint16_t, uint8_t) {
    Scratch s;
    STORE(24, 1, 213, 11, 20, 0x04, 5);
    STORE(5, 1, 210, 7, 20, 0x04, 9201);
    STORE(7, 0, 210, 9, 200);
    STORE(1029, 0, 213, 5, 100);
    STORE(5004, 0, 213, 1, 100);
    STORE(1252, 0, 213, 6, 200);
    STORE(20, 8, 210, 22, 50, 0x02);
    STORE(5001, 0, 213, 7, 100);
    STORE(5002, 0, 213, 8, 100);
    STORE(5003, 8, 213, 9, 50, 0x02);
    isDefault = 1;
    return 0;
}

int32_t CHistorySchema::BuildColumns(uint16_t, uint8_t) {
    Scratch s;
    STORE(5, 1, 210, 7, 20, 0x04);
    STORE(26, 0, 270, 3, 120);
    STORE(2, 16, 270, 4, 120);
    STORE(7, 0, 270, 5, 130);
    isDefault = 1;
    return 0;
}

int32_t CSessMonSchema::BuildColumns(uint16_t, uint8_t subType) {
    Scratch s;
    if (subType == 0) {
        STORE(1002, 1, 235, 2, 20, 0x04, 9310);
        STORE(20, 8, 235, 3, 42, 0x02, 9310);
        STORE(5, 1, 235, 4, 20, 0x04, 9424);
        STORE(1003, 1, 235, 5, 20, 0x04, 9332);
        STORE(7, 0, 235, 6, 120);
        STORE(1000, 0, 235, 7, 120);
        STORE(1001, 2, 235, 8, 60, 0, 0, 137);
        STORE(8, 0, 235, 9, 120);
        STORE(28, 1, 235, 10, 200);
        STORE(1017, 0, 235, 11, 120);
    } else {
        STORE(20, 8, 275, 2, 42, 0x02);
        STORE(1005, 0, 275, 3, 70);
        STORE(1006, 0, 275, 4, 160);
        static constexpr uint16_t kWidths[] = {90, 50, 100, 80, 100, 90, 100, 90, 100, 90};
        for (int16_t i = 0; i < 10; i++)
            STORE(static_cast<int16_t>(1007 + i), 8, 275, static_cast<int16_t>(5 + i), kWidths[i], 0x02);
    }
    isDefault = 1;
    return 0;
}

#undef STORE
