// HTML-safe text: conversion to the page's code page, then entities for the characters that would
// break HTML.
#pragma once

#include <cstdint>

// The entity for an ASCII code 0..126, or null when the byte stands for itself: 10 and 13
// "<br />", 12 "<hr />", 34 "&quot;", 38 "&amp;", 60 "&lt;", 62 "&gt;".
const char* HTMLEscapeEntity(uint8_t c);

// Converts src (NUL-terminated in srcCP) into dstCP (0: the Internet page for srcCP) through the
// caller's scratch buffer, then copies it to out with entities in place of the characters above;
// CR and LF stay as they are when keepLineEnds is set. A multi-byte character and an entity are
// never cut, and the double-byte stretches of ISO-2022 text are copied unchanged. out is
// terminated with dstCP's NUL within outSize. Returns the number of source bytes that the output
// represents, so that a caller whose output filled up can go on with the rest.
uint32_t HTMLEncodeText(const char* src, char* out, uint32_t outSize, uint16_t srcCP, char* scratch,
                        uint32_t scratchSize, uint16_t dstCP, bool keepLineEnds);
// The same with the source length given; 0 measures it.
uint32_t HTMLEncodeTextLen(const char* src, uint32_t srcLen, char* out, uint32_t outSize, uint16_t srcCP,
                           char* scratch, uint32_t scratchSize, uint16_t dstCP, bool keepLineEnds);
