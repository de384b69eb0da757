// PROPFIND's listing of a collection's members.
#pragma once

class CICHTTP;

// Prepares the session's view filter for the Depth 1 listing: deleted, old and local-deleted
// items left out, hidden ones kept, the item kinds the site's WebDAV folder kinds name.
void SetDAVListFilter(CICHTTP& session);
