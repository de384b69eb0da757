// What the container and form pages share inside the room.
#pragma once

#include "http/http_session.h"

struct FieldList;

// The plug-in folder a container or form names (field 13600, at most 79 characters), taken when the
// request has none and the login is not the site's own: the header-match rules then apply again
// with it.
void HTTPTakePluginFolder(CICHTTP& session, FieldList* fields);
