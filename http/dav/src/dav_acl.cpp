// ACL: access rights are the core server's; a client may read them (the acl properties) but not
// change them over WebDAV. The target is found like every method's, then refused with 403 and the
// need-privileges precondition of the access-control standard.
#include <string>

#include "data/ml_item.h"
#include "http/dav/dav_frame.h"
#include "http/dav/dav_lock_eval.h"
#include "http/dav/dav_properties.h"
#include "http/dav/dav_xml.h"
#include "http/http_messages.h"
#include "http/http_session.h"
#include "zp/zp_codepage.h"
#include "zp/zp_log.h"
#include "dav_handlers.h"
#include "dav_method.h"

void DoACL(CICHTTP& s, int32_t event, int32_t result, MLItem*) {
    if (!DAVStepReady(s, "ACL", event, result, kMsgOpenFailed)) return;
    int32_t index = -1;
    MLItem target;
    if (!DAVFindTarget(s, &index, &target)) return DAVFail(s, 404, kMsgNotFound, kDAVNotFound);
    HTTPLog(6, "ACL: Found target item (ObjID: %d, Index: %d)", int(target.ObjID), int(index));
    s.settings.responseCharset = kCPUTF8;
    std::string href = (s.isUserLogin ? s.MakeLoginPathPrefix(false) : std::string()) + s.curHTTPPath;
    if (DAVIsContainer(&target) && (href.empty() || href.back() != '/')) href += '/';
    DAVSendXMLAnswer(s, 403,
                     DAVErrorBody("<a:need-privileges><a:resource><a:href>" + DAVSafeXMLText(href) +
                                  "</a:href><a:privilege><a:write-acl/></a:privilege></a:resource></a:need-privileges>"),
                     nullptr, "text/xml");
}
