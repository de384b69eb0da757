// The effects of the header-match parameters (header_match_params.cpp), as the evaluator applies
// them.
#pragma once

#include <cstdint>

#include "http/rules/rule_docs.h"

// A "set" or "reset" action's effect with the value resolved for the request (never null).
void SetHeaderMatchParam(CICHTTP& session, const tHMASet& action, const char* value);
// A "reset" or "clear" action's restoring of the parameter's default (entry: the "commontemplates"
// name, or null).
void RestoreHeaderMatchParam(CICHTTP& session, int32_t param, const char* entry);
