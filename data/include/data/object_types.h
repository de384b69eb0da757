// The core server's object types (the type of an open object, the ObjType of a list item) and
// container subtypes (the SubType of a container's item), by the names of the object-type and
// subtype tables. Rows of a message's recipient list, a chat's member list or an access list
// carry kinds of their own in the same byte; those are not these types.
#pragma once

#include <cstdint>

inline constexpr uint16_t kObjTypeDesktop = 0;
inline constexpr uint16_t kObjTypeConference = 1;
inline constexpr uint16_t kObjTypeFolder = 2;
inline constexpr uint16_t kObjTypeConfItem = 3;
inline constexpr uint16_t kObjTypeMessage = 4;
inline constexpr uint16_t kObjTypeText = 5;
inline constexpr uint16_t kObjTypeFile = 6;
inline constexpr uint16_t kObjTypeDirList = 7;
inline constexpr uint16_t kObjTypeProfile = 8;
inline constexpr uint16_t kObjTypeUserList = 9;
inline constexpr uint16_t kObjTypeExternalFolder = 10;
inline constexpr uint16_t kObjTypeACL = 11;
inline constexpr uint16_t kObjTypeForm = 12;
inline constexpr uint16_t kObjTypeHistory = 13;
inline constexpr uint16_t kObjTypeChat = 14;
inline constexpr uint16_t kObjTypeChatInvite = 15;
inline constexpr uint16_t kObjTypeSystemMonitor = 16;
inline constexpr uint16_t kObjTypeFormDoc = 17;
inline constexpr uint16_t kObjTypeBacklink = 18;
inline constexpr uint16_t kObjTypeHitList = 19;
inline constexpr uint16_t kObjTypeMemForm = 20;
inline constexpr uint16_t kObjTypeUser = 21;
inline constexpr uint16_t kObjTypeDocument = 22;
inline constexpr uint16_t kObjTypeWorkForm = 23;
inline constexpr uint16_t kObjTypeMailbox = 24;
inline constexpr uint16_t kObjTypePrivGroupFolder = 25;
inline constexpr uint16_t kObjTypeGatewayFolder = 26;
inline constexpr uint16_t kObjTypeMailListFolder = 27;
inline constexpr uint16_t kObjTypeDesktopFolder = 28;
inline constexpr uint16_t kObjTypeArchive = 29;
inline constexpr uint16_t kObjTypeModelFolder = 30;
inline constexpr uint16_t kObjTypePermStationery = 31;
inline constexpr uint16_t kObjTypeTempStationery = 32;
inline constexpr uint16_t kObjTypeMGFile = 35;
inline constexpr uint16_t kObjTypeRemoteAdmin = 36;
inline constexpr uint16_t kObjTypeFirmLink = 37;

// Container subtypes.
inline constexpr uint8_t kSubTypeNone = 0;
inline constexpr uint8_t kSubTypeMailbox = 1;
inline constexpr uint8_t kSubTypeContacts = 7;
inline constexpr uint8_t kSubTypeMailList = 10;
inline constexpr uint8_t kSubTypeResourceLibrary = 14;
inline constexpr uint8_t kSubTypeUserHomePage = 15;
inline constexpr uint8_t kSubTypeSpamFilters = 18;
inline constexpr uint8_t kSubTypeVoiceGreetings = 20;
inline constexpr uint8_t kSubTypeCalendar = 21;
inline constexpr uint8_t kSubTypeMemosFolder = 26;
inline constexpr uint8_t kSubTypeCertificatesFolder = 27;
inline constexpr uint8_t kSubTypeMyDocuments = 32;
inline constexpr uint8_t kSubTypeSharedDocuments = 33;
inline constexpr uint8_t kSubTypeFiles = 40;
inline constexpr uint8_t kSubTypeTrashcan = 42;
inline constexpr uint8_t kSubTypeSiteHomePage = 53;
inline constexpr uint8_t kSubTypeCommunity = 66;
inline constexpr uint8_t kSubTypeDODev = 67;
inline constexpr uint8_t kSubTypeMGXIMFolder = 71;
inline constexpr uint8_t kSubTypeMGXIMCollection = 72;
