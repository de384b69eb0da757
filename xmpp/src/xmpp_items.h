// What the core-server half and the stanza side share about the core server's items: object
// types, flag bits, the instant-message test, and texts cut to their fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "data/ml_item.h"

namespace xmppitems {

// Object types and subtypes of the core server.
constexpr uint8_t kConference = 1, kFolder = 2, kConfItem = 3, kDirList = 7, kHitList = 19, kDocument = 22;
constexpr uint8_t kMailbox = 1, kBookmarks = 16, kSharedDocuments = 33, kIMFolder = 71, kIMCollection = 72;
// Flag bits of a listed item.
constexpr uint16_t kUnread = 0x80, kNeverDelivered = 0x8, kPersonLink = 0x1000;

// The icon of a listed item: the item's own, else the type block's word at 12 (little-endian,
// as the flags), where the core server's listings carry it.
inline uint16_t ItemIcon(const MLItem* item) {
    return item->icon ? item->icon : uint16_t(item->typeBlock[12] | item->typeBlock[13] << 8);
}

inline bool IsInstantMessage(const MLItem* item) {
    int32_t form = MLItem::GetFieldLong(item, 8121);
    uint16_t icon = ItemIcon(item);
    return form == 21007 || icon == 23032 || icon == 150;
}

inline bool IsPerson(const MLItem* item) {
    return item->SubType == kSharedDocuments && (MLItem::GetStatus(item) & kPersonLink);
}

// At most max bytes of the text, never cut inside a UTF-8 character.
inline size_t FittedLength(const char* text, size_t length, size_t max) {
    if (length <= max) return length;
    size_t n = max;
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) n--;
    return n;
}

inline std::string CutText(const std::string& text, size_t max) {
    return text.substr(0, FittedLength(text.data(), text.size(), max));
}

// Copies the text into a field of N bytes, cut at a character boundary, terminated.
template <size_t N>
void CopyCut(char (&field)[N], const char* text, size_t length) {
    size_t n = FittedLength(text, length, N - 1);
    if (n) memcpy(field, text, n);
    field[n] = 0;
}

template <size_t N>
void CopyCut(char (&field)[N], const std::string& text) {
    CopyCut(field, text.data(), text.size());
}

template <size_t N>
void CopyCut(char (&field)[N], const char* text) {
    CopyCut(field, text, strlen(text));
}

}  // namespace xmppitems
