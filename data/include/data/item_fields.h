// Field ids of list items and of the items' field records, by the names the item-data keywords
// give them where they have one (Rights, AttSumm, WebDAVProperties, CreateDate, ...). Field ids
// from 1000 to 7999 belong to an item's form; the few named here mean the same on every form that
// carries them.
#pragma once

#include <cstdint>

inline constexpr uint16_t kFieldSubject = 9;          // length-prefixed text
inline constexpr uint16_t kFieldDataForkSize = 12;    // a file's data bytes (32-bit)
inline constexpr uint16_t kFieldObjectList = 26;      // a session-monitor entry: a count, then one type byte each
inline constexpr uint16_t kFieldOptions = 37;         // the options word, two bytes big-endian
inline constexpr uint16_t kFieldMessageID = 39;       // low 32 bits of the item's message id
inline constexpr uint16_t kFieldFlags = 51;           // the item's flag words (recurrence, version, form status)

inline constexpr uint16_t kFieldFolderNamesOld = 1003;  // the folders holding a search hit, before 8018
inline constexpr uint16_t kFieldMessageDate = 1004;     // a message's own date: seconds since 1970, UTC

inline constexpr uint16_t kFieldName = 8010;            // length-prefixed text
inline constexpr uint16_t kFieldInternetHeaders = 8014; // the stored Internet header block of mail
inline constexpr uint16_t kFieldFolderNames = 8018;     // the folders holding a search hit, outermost first
inline constexpr uint16_t kFieldRights = 8029;          // an access-list entry's rights word
inline constexpr uint16_t kFieldAutoSelect = 8067;      // the number a form's auto-selected entry carries
inline constexpr uint16_t kFieldAttSumm = 8074;         // a message's attachment summary
inline constexpr uint16_t kFieldWebDAVProperties = 8088;  // dead properties, plain or gzip XML
inline constexpr uint16_t kFieldCreateDate = 8094;
inline constexpr uint16_t kFieldFormID = 8121;          // a listing row's form id, big-endian
inline constexpr uint16_t kFieldMGXIMClientIDs = 8129;  // a conversation's participants, 32-bit each
inline constexpr uint16_t kFieldMGXIMNames = 8130;      // their names, counted texts
inline constexpr uint16_t kFieldMusicTitle = 8301;      // a music listing's first column
inline constexpr uint16_t kFieldIMAPKeptFlags = 8310;   // \Answered, \Draft and keywords set by IMAP clients
