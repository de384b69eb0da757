// The tags of the page's object rights and window and of what the core server pushed to the
// session: PERMISSIONS, WINDOW, FORM-ENABLED, MESSAGE-BOX, INVITE-LIST and REMINDER.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"

class CICHTTP;
struct MLItem;

// The rights bits that remain on a read-only site or for a request not logged in.
constexpr uint32_t kTagReadOnlyRights = 0x21D600;
// The right to change an object.
constexpr uint32_t kTagWriteRight = 0x20;

// Whether the form of the page's object may be edited: 0 on a read-only site and for an object the
// request may not change, else 1.
int32_t TagFormEnabled(CICHTTP& session);

const char* RunPermissionsTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunWindowTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, MLItem* item);
const char* RunFormEnabledTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunMessageBoxTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
// INVITE-LIST (reminders false: chat invitations, LENGTH) and REMINDER (COUNT); "ID n" the ObjID
// of the n-th, -1 when there is none.
const char* RunUnsolicitedTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, bool reminders);
