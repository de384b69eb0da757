// MIME type lookup over the program's configuration loader.
#include "doc/mimetype.h"

#include "app/is_cfg_loader.h"

int32_t GetMIMETypeForFile(const char* fileName, uint32_t typeCode, uint32_t creatorCode, char* out,
                           uint32_t outSize) {
    if (!out) return kMIMETypeNotFound;
    return GetCfgMIMEType(nullptr, fileName, typeCode, creatorCode, out, size_t(outSize) + 1, 0) ? 0
                                                                                                 : kMIMETypeNotFound;
}
