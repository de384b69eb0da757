// Form templates: the template that shows a message, a document or a form object, chosen by the
// object's form id and what the user may do with it, loaded with the form tag set and run as the
// response. The form run handles the form tags itself (the body, the attachments, the people of
// the message) and passes every other tag to the tag run time.
#pragma once

#include <cstdint>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;
struct MLItem;

// What chooses a form template besides the form id.
struct FormTemplateFacts {
    uint32_t rights = 0;      // the current object's rights (0x20 modify, 0x01 read)
    bool editMode = false;    // the request asks to edit or send
    uint16_t objectType = 0;  // the current object's type
};

// The name of the form template for formID: "send" (form 141) or "send.<id>" for a message the
// user may modify in edit mode, "edit.<id>" for a document the user may modify (or an object of
// type 11 the user may read) in edit mode, else "#<id>". Forms 109, 110 and 8000 are never sent,
// 8000 never edited.
std::string HTTPFormTemplateName(int32_t formID, const FormTemplateFacts& facts);

// The form id a message without a form of its own is shown with: the standard message form.
constexpr int32_t kMessageFormID = 141;

// Loads the form template name (one leading "#" dropped; the file "<name>.html" of the
// session's language) and runs it as the response: 200 with the page, or 301 without a body for
// a non-container asked with a trailing "/". A template that cannot be loaded is answered 404
// and gives 1002.
// The page's code page is chosen (when not yet) before the header, whose content type names it.
// editMode (when given) is the request's edit mode, updated as loading the name leaves it
// (HTTPFormTemplateEditMode).
ZPErr HTTPSendFormTemplate(CICHTTP& session, const std::string& name, MLItem* item, bool* editMode = nullptr);

// The edit mode after a form template name is loaded: on a site that allows editing, an edit mode
// that is on stays on only for a name that begins with "Send" or "Edit" (either case); nothing
// turns it on.
bool HTTPFormTemplateEditMode(bool editMode, bool readOnlySite, const std::string& name);

// The content type of a form page: the template's type with the charset the page is written in
// (page, 20000 or 0 meaning UTF-8), named as the header names it; without one when the site's
// response charset is set (the header then names that one); a type without a charset unchanged.
std::string HTTPFormContentType(const std::string& type, uint16_t page, int16_t siteCharset);

// HTTPFormTemplateName for the session's current object, then HTTPSendFormTemplate. editMode: the
// request's edit mode (null: off).
ZPErr HTTPSendFormTemplateByID(CICHTTP& session, int32_t formID, MLItem* item, bool* editMode = nullptr);
