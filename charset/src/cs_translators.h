// Internal hooks between the translator registry and the rest of the character-set layer.
#pragma once

#include "charset/engine.h"

#include <vector>

// The registry searches without GetReady (used while fallbacks resolve themselves).
tUnicodeTranslator* FindToUnicodeTranslatorRaw(uint16_t cp);
tUnicodeTranslator* FindFromUnicodeTranslatorRaw(uint16_t cp);
const std::vector<tUnicodeTranslator*>& TranslatorRegistry();

// Builds the translators once when nobody has (conversions call it; InitCharsets always rebuilds).
void CharsetsEnsureInit();
