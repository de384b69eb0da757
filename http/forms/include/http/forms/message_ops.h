// The message operations of the web interface: "__Send", "__Reply", "__Forward", "__Attach",
// "__FormNew", "__FormSave", "__FormPost" and "__FileOp" run on the item or folder their path
// names (or on a new item made in it), refuse what the user may not do, and either receive the
// posted form into the item or send the browser on to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zp/zp_types.h"

class CICHTTP;
struct FieldList;
struct MLItem;

// The results of the operations beside 0 and the core server's codes.
enum : int32_t {
    kMsgOpNotLeaf = 1036,     // a reply to something that is no item
    kMsgOpNotMessage = 1040,  // a forward of something that is no message
};

// The first step of a message operation: the item of the path opened, the operation run, every
// failure answered. 1 when the request is finished, 0 when it goes on (an operation that has
// answered has set curOp to opDone itself).
int DoMessageOperation(CICHTTP& session);

// The posted form received into an existing item (clear: its data cleared first, where the user
// may change it).
ZPErr EditExistingItem(CICHTTP& session, const MLItem* item, int clear);
// A new item of that type and form made in the current container, then the posted form received
// into it (a POST) or the browser sent to it (any other method).
ZPErr CreateNewItem(CICHTTP& session, uint32_t objectType, uint32_t formID);
// A reply to the message (or the answer to an invitation it carries), and a forward of it.
ZPErr HTTPReplyToMessage(CICHTTP& session, const MLItem* item);
ZPErr HTTPForwardMessage(CICHTTP& session, const MLItem* item);
// The browser sent on (302) to the new or edited item: its own page, or the mailbox's or
// calendar's page that opens it. 1015 for no item, or one that is no message, document or file.
ZPErr JumpAfterSend(CICHTTP& session, const MLItem* item, bool toContainer, bool forceOpenItem);

// The object type and form of a "__FormNew" (its "ObjType" and "FormID" arguments): "document"
// 22, "formdoc" 17; in a contacts folder (inContacts) a FORMDOC of form 105 by default; elsewhere
// a DOCUMENT for forms 0, 96, 11100-11199, 11752 and 20500-20999, else a FORMDOC, the form 96 by
// default.
void FormNewKind(const char* objType, uint32_t formID, bool inContacts, uint32_t* type, uint32_t* form);

// The option bits of a new item from its "Options" argument (tokens split on ","): 1 for a
// token that begins with "FromConf" (any case); null gives none.
uint8_t NewItemOptions(const char* options);

// The icon of a new item of a form (0: none of its own) and whether the form is an address form.
uint16_t NewItemIcon(uint32_t formID, bool* addressForm);

// The text values of source from (firstID, index 0) on, while the field id is below endID (-1: to
// the end), converted from one code page to the other into dest (each replacing dest's value of
// the same field id and index); values without text are left out. 0, 1002 (no memory) or 1007 (a
// list missing).
ZPErr ConvertFieldListCharset(CICHTTP& session, const FieldList* source, FieldList* dest, int16_t firstID,
                              int16_t endID, uint16_t fromCodePage, uint16_t toCodePage);
// Each value of converted written to the current object and moved into its own list (objectList),
// replacing the value of the same field id and index there: 0, or the first refusal of a write.
ZPErr WriteConvertedFields(CICHTTP& session, FieldList* objectList, FieldList* converted);
// 1017 when the current object holds body text, else 0.
ZPErr RejectIfBodyText(CICHTTP& session);
// An item held in another code page on a core server that keeps UTF-8 made a UTF-8 item (its form
// fields from 1000 on, its late fields and its name converted; refused with 1017 when it has body
// text, which is not converted); nothing for a UTF-8 item or another server. 0 or why not.
ZPErr ConvertItemToUTF8(CICHTTP& session, const MLItem* item);
