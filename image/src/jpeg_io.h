// The memory source, the sink destination and the error exit that connect libjpeg to the image
// library. Private to image/: the callers include jpeglib.h themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <csetjmp>

#include <jpeglib.h>

class CImageWrite;

// libjpeg's error manager with the message of the failing call and the jump back into it. The
// codec call that owns it sets the jump before its first library call.
struct tJPEGError {
    jpeg_error_mgr pub;
    char message[JMSG_LENGTH_MAX];
    jmp_buf jump;
};

// Installs the error record on a codec object (before jpeg_CreateCompress/Decompress).
void JPEGInitError(tJPEGError* error, j_common_ptr codec);
// libjpeg's fatal-error procedure: formats the message into the error record and jumps to the
// record's jump with 1. Never returns.
[[noreturn]] void JPEGErrorExit(j_common_ptr codec);

// The compressor's output goes to the sink in 4096-byte blocks; a failed append is a write error.
void JPEGSetSinkDestination(j_compress_ptr compressor, CImageWrite* sink);
// The decompressor reads size bytes at data. When the data is used up it is handed an end-of-image
// marker (with libjpeg's premature-end warning), so a truncated image ends instead of being read
// again from its start.
void JPEGSetMemorySource(j_decompress_ptr decompressor, const uint8_t* data, uint64_t size);
void JPEGResetSource(j_decompress_ptr decompressor);
