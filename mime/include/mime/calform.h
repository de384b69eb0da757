// Calendar form data: the value of form field 1160 of a calendar item, a 4-byte big-endian
// length N and then N bytes holding one gzip member of the stored calendar text (content lines
// separated by the byte 0x01, ended by a NUL). Records of older writers carry one more leading
// word (a zero word, or a value of exactly 4100 bytes); both layouts are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "mime/inet_msg.h"
#include "zp/zp_mem.h"

class CVCalendarParser;
class GzipCompressor;

enum : uint16_t { kCalFormDataField = 1160 };
// The longest stored calendar text a reader accepts; the field's own length bounds the rest.
constexpr size_t kMaxCalFormText = 4u << 20;

// Receives one recipient record; returns false when it could not keep it.
using CalRecipientSink = std::function<bool(const tResolvedName&)>;

// The stored calendar text of a field value (without its final NUL); false when the value is
// too short, its length word points past the value, or the data does not inflate (*text is then
// empty). The room is sized from the text the member announces, not a fixed buffer.
bool ReadCalFormDataText(const uint8_t* value, size_t length, std::string* text);

// Packs stored calendar text (its NUL included) into a field value; false when it fails. A caller
// packing many texts passes one compressor for all of them.
bool MakeCalFormData(const char* text, size_t lengthWithNul, std::string* value, GzipCompressor* compressor = nullptr);

// Hands every Internet attendee of the calendar to sink as a recipient record: kind 1, flags
// 0x0022, the address after "mailto:" and the CN parameter as the user name. The owner
// (ROLE=OWNER) and attendees whose CUTYPE is not INDIVIDUAL are left out. Returns the count kept.
int32_t WalkCalFormRecipients(CVCalendarParser* calendar, const CalRecipientSink& sink);

// Reads the field value held in a handle and hands its attendees to sink; the number added, 0
// when sink is empty or a step fails. The handle stays the caller's.
int32_t GetCalFormDataRecipients(ZPHandle data, const CalRecipientSink& sink);
