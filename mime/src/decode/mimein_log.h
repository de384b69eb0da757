// Log lines of the MIME decoders: module "IMMIMEIn", prefixed with the message's log id.
#pragma once

#include <cstdint>

// Writes the line when the module's level is at least level; 1 when it wrote.
int MIMEInLog(uint64_t logId, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The log callback handed to the translators (no log id).
void MIMEInDecoderLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
