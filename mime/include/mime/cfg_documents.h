// The configuration documents the MIME encoder reads (the "Global Signature"). The configuration
// loader lives above this library, so it installs its document lookup here at start-up; tests
// install their own. Without a source no document exists.
#pragma once

#include <cstddef>
#include <cstdint>

// The document's name, its text, its styled-text data (may be null), the text's character set,
// its modification date and the counts of its embedded pictures and other attachments; 1 goes on.
typedef int (*tMIMEDocProc)(const char* name, const uint8_t* body, size_t bodyLength, const uint8_t* docEdit,
                            size_t docEditLength, int16_t charset, uint32_t modDate, void* userData, int embedded,
                            int other);
// Calls proc for the named document and answers its result; 0 when there is no such document.
typedef int (*tMIMEDocSource)(tMIMEDocProc proc, void* userData, const char* name);

void MIMESetDocumentSource(tMIMEDocSource source);
tMIMEDocSource MIMEGetDocumentSource();

// The pictures embedded in a configuration document (those its styled text shows), each by its
// name and data; 1 goes on, 0 stops.
typedef int (*tMIMEDocPictureProc)(const char* name, const uint8_t* data, size_t length, void* userData);
// Calls proc for each picture embedded in the named document; the number of calls made.
typedef int (*tMIMEDocPictureSource)(tMIMEDocPictureProc proc, void* userData, const char* document);

void MIMESetDocumentPictureSource(tMIMEDocPictureSource source);
tMIMEDocPictureSource MIMEGetDocumentPictureSource();
