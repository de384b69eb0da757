// Picture blobs: a picture field's value that starts with the "MGBlob Hdr" header and carries the
// picture file's parts, among them a resource part that keeps a JPEG preview.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kBlobHeaderSize = 74;
constexpr uint16_t kFieldKindJPEG = 129;

// The JPEG preview (resource "JPEG" 32765 of the blob's resource part), or null. *pictureLength
// is its length (0 when there is none); *fieldKind becomes 129 once the blob's lengths agree with
// its size, and is left alone otherwise. Nothing outside blob[0, length) is read.
const uint8_t* GetBlobJPEG(const uint8_t* blob, size_t length, uint32_t* pictureLength, uint16_t* fieldKind);
