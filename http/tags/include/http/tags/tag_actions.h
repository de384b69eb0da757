// The action tags of templates: OPEN-DOCUMENT, OPEN-MESSAGE and OPEN-CONTAINER open an object by
// its path and describe it (and a container's entries) in array variables; NEW-MESSAGE,
// REPLY-MESSAGE, FORWARD-MESSAGE, UPDATE-MESSAGE, ADDRESS-MESSAGE, SET-MESSAGE-BODY and
// SEND-MESSAGE compose and send mail; SEARCH-CONTAINER searches a folder and describes its hits.
// Each begins with the log-on step of tag_logon.h and answers its status code (0 done, -1 refused
// by the action itself, otherwise the core server's or the connection's code).
//
// Object information of one entry goes into the array variable the caller names ("curObject";
// "container:N" and "item:N" for a container's entries and a search's hits), read by templates as
// $item[0][name]: "url", "type", "subtype", "name", "subject", "lastModified", "created",
// "expiryPeriod", "status.unread", "status.unapproved", "status.autoopen", "status.protected",
// "status.readonly", "status.invisible", "iconPosH", "iconPosV", "icon", "mgidHi", "mgidLo",
// "threadIdHi", "threadIdLo"; a container's "curObject" also gets "itemCount",
// "deletedItemCount" and "subContainerCount".
//
// The message actions change the store, and run only for a request that came by POST and, where
// the site asks for validation keys, only with an accepted key; otherwise they answer 7201 (in
// the error variables too) and change nothing.
#pragma once

#include <cstdint>

#include "http/template/compiled_template.h"
#include "zp/zp_mem.h"
#include "zp/zp_types.h"

class CICHTTP;
class CDocBuf;
struct MLItem;

// The status of a refused state-changing action: no POST, or no accepted validation key.
constexpr ZPErr kTagActionNeedsKey = 7201;

// What the actions use of the form operations above them (installed from the forms room): the
// reply settings of a reply and its quote, the text direction of a reply, and the sink that writes
// a translated body into the current object. Without them a reply quotes nothing and a body
// cannot be set (1002).
struct MsgOperation {
    int16_t replyType = 0;
    bool quote = false;
    bool direction = false;
    ZPHandle quoteText = 0;       // owned text of the quote; released by FreeReplySettings
};
class HTTPMessageOperations {
  public:
    virtual ~HTTPMessageOperations() = default;
    // The settings of a web reply (the form data of the connection; for a reply request the URL
    // arguments "Type", "QuoteText" and "Quote").
    virtual void GetReplySettings(CICHTTP& session, MsgOperation* record, uint16_t codePage) = 0;
    // The quoted body text and its styled form of the current message into the two handles.
    virtual ZPErr MakeReplyQuote(CICHTTP& session, MsgOperation* record, ZPHandle text, ZPHandle docEdit,
                                 uint16_t codePage) = 0;
    virtual ZPErr SetReplyDirection(CICHTTP& session, MsgOperation* record) = 0;
    // A sink that writes body text, style data and styled text into the session's current
    // object (null without memory); the caller deletes it.
    virtual CDocBuf* MakeObjectSink(CICHTTP& session) = 0;
};
void HTTPSetMessageOperations(HTTPMessageOperations* operations);
HTTPMessageOperations* HTTPGetMessageOperations();
void FreeReplySettings(MsgOperation* record);

// Writes the object information of item into the array name (index null: the array itself,
// else "name:index"), with url as its "url". An absent name writes nothing.
void SetObjectInfo(CICHTTP& session, const char* name, const char* index, const char* url, const MLItem* item);

// The OPEN actions. search keeps the entry kinds out of the view filter (SEARCH-CONTAINER's
// open); report hands the credential reader's own refusal back.
ZPErr OpenDocument(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr OpenMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr OpenContainer(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, bool search, bool report);

// The message actions.
ZPErr FormNewMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr FormReplyMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr FormForwardMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr FormUpdateMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr FormAddressMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr FormSetMessageBody(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
ZPErr FormSendMessage(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);

// SEARCH-CONTAINER. The wait for the hit list ends after HTTPSearchHitListWait seconds (60 by
// default) with 1081.
ZPErr SearchContainer(CICHTTP& session, const TemplateRecord& record, int32_t* cursor);
void HTTPSetSearchHitListWait(int32_t seconds);
int32_t HTTPSearchHitListWait();

// Whether a state-changing action may run for this request (logged when not).
bool TagActionAllowed(CICHTTP& session, const char* action);

// The action tags as the dispatch calls them: the status code in decimal.
const char* RunActionTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint32_t code);

// The old list tags that reach the run time (flag and postmark icons, folder subjects, directory
// addresses, object names, the URL's date and time parts): their text, or null for a null item
// and every other code. *handled (when given) says whether the code is one of them.
const char* RunLegacyTag(CICHTTP& session, const TemplateRecord& record, int32_t* cursor, uint8_t trusted,
                         MLItem* item, bool* handled = nullptr);
