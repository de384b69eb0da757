// RAD forms: an application form (form id 8921) whose windows the core server opens on the
// connection as objects of their own, each listed as an entry of the form (its item's ObjID is the
// form's) at its index. The page waits for the windows and sends the browser to the one of the
// lowest index ("<login prefix>/__OBJID_<n>", the form kept cached for it); a form without windows
// is in its configuration mode (shown as its form) where the user may change it, else it is an
// application that has run: the browser is sent back to the form's folder.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;

// The RAD form that is the session's current object: the status of the step (0 when the request
// was answered or handed on to the form's page; the failure, answered 500 with 750009, else).
ZPErr DoRADForm(CICHTTP& session);

// Installs the RAD form page into the GET.
void HTTPInstallRADForms();
