// Creation and release of the operation record of a form POST and of the records it holds.
#include "http/forms/form_records.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "doc/styleddoc.h"
#include "http/header_bag.h"
#include "zp/zp_codepage.h"

void BodyStyleClear(BodyStyleRecord* record) { memset(record, 0, sizeof *record); }

void BodyStyleInit(BodyStyleRecord* record) {
    BodyStyleClear(record);
    InitStyleRecord(record->style);
    InitDocProperties(record->docProperties);
}

void BodyStyleRelease(BodyStyleRecord* record) {
    free(record->text);
    BodyStyleClear(record);
}

bool BodyStyleSetText(BodyStyleRecord* record, const char* text) {
    char* copy = nullptr;
    if (text && !(copy = strdup(text))) return false;
    free(record->text);
    record->text = copy;
    return true;
}

bool BodyStyleCopy(BodyStyleRecord* target, const BodyStyleRecord* source) {
    if (target == source) return true;
    BodyStyleRelease(target);
    memcpy(target, source, sizeof *target);
    target->text = nullptr;
    if (source->text && !(target->text = strdup(source->text))) {
        BodyStyleClear(target);
        return false;
    }
    return true;
}

void FileOpCreate(FileOpRequest* request) { *request = FileOpRequest{}; }

void FileOpRelease(FileOpRequest* request) {
    if (request->targets) ZPDisposeHandle(request->targets);
    if (request->users) ZPDisposeHandle(request->users);
    free(request->text);
    free(request->filter);
    free(request->secondFilter);
    *request = FileOpRequest{};
}

HTTPClientOpRequest::HTTPClientOpRequest() = default;
HTTPClientOpRequest::~HTTPClientOpRequest() { HTTPClientOpRelease(this); }

void HTTPClientOpCreate(HTTPClientOpRequest* request) {
    const int32_t selector = request->selector;
    HTTPClientOpRelease(request);
    request->selector = selector;
}

void HTTPClientOpRelease(HTTPClientOpRequest* r) {
    for (std::string* text : {&r->url, &r->userID, &r->password, &r->userAgent, &r->accept, &r->acceptLanguage,
                              &r->acceptCharset, &r->mimeType, &r->lockToken, &r->destination, &r->lockOwner,
                              &r->saveURL, &r->saveName, &r->imageOperations}) {
        std::string().swap(*text);
    }
    if (r->extraHeaders) r->extraHeaders->Clear();
    r->extraHeaders.reset();
    r->cookies.reset();
    r->propFind.reset();
    r->propPatch.reset();
    if (r->content) ZPDisposeHandle(r->content);
    r->method = -1;
    r->depth = kHCDepthInfinity;
    r->lockTokenGiven = 0;
    r->overwrite = r->lockScope = r->lockTimeout = 0;
    r->ticket = 0;
    r->imageFormat = 0;
    r->textsGiven = 0;
}

FormOpRecord::FormOpRecord() { BodyStyleClear(&bodyStyle); }
FormOpRecord::~FormOpRecord() { FormOpRelease(this); }

void FormOpInit(FormOpRecord* r) {
    FormOpRelease(r);
    HTTPClientOpCreate(&r->httpClient);
    r->httpClient.selector = -1;
    r->formID = 0;
    r->readOnly = 0;
    r->remainingBody = 0;
    r->chunked = r->appendSignature = r->bodyStyleGiven = 0;
    r->timeZone = r->serverTimeZone = 0;
    r->startTime = r->endTime = r->duration = 0;
    r->allDay = 0;
    r->schedulingFlags = 0;
    r->bodyType = -1;
    r->incomingCodePage = r->objectCodePage = r->serverCodePage = kCPUTF8;
}

void FormOpRelease(FormOpRecord* r) {
    std::vector<FormDateField>().swap(r->dateFields);
    r->dateFieldCount = 0;
    BodyStyleRelease(&r->bodyStyle);
    HTTPClientOpRelease(&r->httpClient);
    FileOpRelease(&r->fileOp);
}

bool FormOpAddDateField(FormOpRecord* r, int16_t fieldID, int32_t index, bool active, uint32_t time) {
    try {
        r->dateFields.push_back(FormDateField{fieldID, index, uint8_t(active ? 1 : 0), time});
    } catch (const std::bad_alloc&) {
        return false;
    }
    r->dateFieldCount = uint32_t(r->dateFields.size());
    return true;
}
