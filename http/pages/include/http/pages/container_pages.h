// The page of an opened container or form object: a container is shown as a calendar (its form,
// possibly asked for by "formid" or "View", is a calendar view), as a form page ("Edit.N" of its
// form) or as a listing; a form object runs its form template, a link object redirects to its
// URL, and on a site without templates contacts answer as vCard and calendar entries as iCalendar.
#pragma once

#include <cstdint>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// The list mode a stored one (the container's field 13601, or the site's default) stands for, and
// the kinds it adds to the listing's kinds (first and second word).
struct HTTPListModeChoice {
    int32_t listMode = 1;
    uint16_t kinds[2] = {0, 0};
    int32_t listTemplate = 0;  // a negative form id's own header template (0: the mode's)
};
HTTPListModeChoice HTTPStoredListMode(int32_t stored);
// The listing a negative form id asks for: -210 the lower pane's items, -205 the combined pane,
// -200 the upper pane's containers, -1 the default listing (mode 0), any other its header template.
HTTPListModeChoice HTTPNegativeFormView(int32_t formID);

// What a container is shown as.
enum class HTTPContainerPage { kListing, kCalendar, kForm };
HTTPContainerPage HTTPChooseContainerPage(int32_t formIDOverride);

// The open container's page: a calendar or form page (the request is then over, curOp 999), or 0
// with curOp unchanged when the container is to be listed, with the listing's mode, kinds or header
// template set. The wait's status when the container did not set up; 1015 without its item.
ZPErr DoSendContainer(CICHTTP& session);

// Event 26 of a form object (set up): the page of the object item, as DoSendForm of the form
// operation does it (a link's redirect, a vCard or iCalendar answer without templates, else the
// form's template). The status; 0 with the request answered.
ZPErr DoSendForm(CICHTTP& session, int32_t event, int32_t result, MLItem* item);

// The Location of a link object's field 8012: an http or https URL ("www." gets the scheme of the
// connection) or a path of this site; anything else (another scheme, control characters, a text
// that does not fit 4095 bytes) is no location. False when the link names none.
bool HTTPLinkLocation(const char* text, size_t length, bool secure, char* out, size_t size);

// Installs the container and form pages in the GET's road.
void HTTPInstallContainerPages();
