// Facts of the server, the web session and the open objects: SERVER (the core server's name,
// versions, time zone and counters, the switches for visitors who are not logged in, and the
// modes, ports and base URLs of the request's site and its related sites), SESSION (the last
// deliveries, the server's broadcast messages, the validation key of forms) and OBJECT (times,
// ids and relations of an object the connection holds open, and its close delay).
//
// The keywords that change state (SESSION's MARKASSEEN, OBJECT's RESETCLOSETIME) act only in
// trusted templates, and only on a POST or on a request that carries the session's validation key.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"

class CICHTTP;

// The program's own version, as SERVER prints it.
constexpr const char* kServerVersionText = "16.210";
constexpr int32_t kServerBuildNumber = 16210;

const char* RunServerTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
const char* RunSessionTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t trusted);
const char* RunObjectTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t trusted);

// Whether a state-changing keyword of a trusted template may act for the request: a POST, or a
// request whose validation key is the session's (so that a link followed from elsewhere changes
// nothing).
bool TagMayChangeState(CICHTTP& session);
