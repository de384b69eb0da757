// The rewriting of img tags whose sources name pictures attached to the same message into "cid:"
// references, on the attribute lists of doc/htmlattrs.h.
#pragma once

#include <cstdint>
#include <string>

#include "doc/htmlattrs.h"

class CAttList;

// The picture name an img source refers to: after the last '/' of a "/MGP/" path; after the
// first '/' of a "name-x.y/file" form (first '-' before the first '.' before the first '/');
// else the whole value.
std::string ImageNameOfSource(const std::string& src);

// Rewrites every "<img " tag of text whose src names a record of list (by name) to
// src="cid:<Content-ID>", the Content-ID made from the name and domain as the picture's part
// carries it. Other attributes keep their values and quotes; "/>" and " />" stay as written.
// On failure (-1 from the attribute parser) text is left as it was and the status returned.
int32_t RewriteImageSources(std::string* text, CAttList* list, const char* domain);
