// MIME type lookup through the configuration's hook.
#include "doc/mimetype.h"

namespace {
MIMETypeLookupFn gLookup = nullptr;
}  // namespace

MIMETypeLookupFn SetMIMETypeLookup(MIMETypeLookupFn lookup) {
    MIMETypeLookupFn previous = gLookup;
    gLookup = lookup;
    return previous;
}

int32_t GetMIMETypeForFile(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out,
                           uint32_t outSize) {
    if (!out || !gLookup) return kMIMETypeNotFound;
    return gLookup(fileName, typeCode, creatorCode, out, size_t(outSize) + 1) ? 0 : kMIMETypeNotFound;
}
