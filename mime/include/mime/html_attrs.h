// The attributes of one HTML tag as a list of records, and the rewriting of img tags whose
// sources name pictures attached to the same message into "cid:" references.
#pragma once

#include <cstdint>
#include <string>

class CAttList;

struct tHTMLAttr {
    tHTMLAttr* next = nullptr;
    char* name = nullptr;   // as written (also ns:name)
    char* value = nullptr;  // enclosing quotes removed, trailing white space trimmed; null: no value
    char quote = '"';       // the quote the value was written with ('"' when it had none)
};

struct tHTMLAttrList {
    tHTMLAttr* first = nullptr;

    static void Init(tHTMLAttrList* list);
    // Parses the attributes between start and end (the text after the tag name, without '>'),
    // appending them to the list: 0, or -1 for a malformed list (a quote where a name belongs, a
    // quoted value without its closing quote) or when memory runs out.
    static int32_t Parse(tHTMLAttrList* list, const char* start, const char* end);
    // Frees every record with its name and value; the list is empty afterwards.
    static void Clear(tHTMLAttrList* list);
};

// The picture name an img source refers to: after the last '/' of a "/MGP/" path; after the
// first '/' of a "name-x.y/file" form (first '-' before the first '.' before the first '/');
// else the whole value.
std::string ImageNameOfSource(const std::string& src);

// Rewrites every "<img " tag of text whose src names a record of list (by name) to
// src="cid:<Content-ID>", the Content-ID made from the name and domain as the picture's part
// carries it. Other attributes keep their values and quotes; "/>" and " />" stay as written.
// On failure (-1 from the attribute parser) text is left as it was and the status returned.
int32_t RewriteImageSources(std::string* text, CAttList* list, const char* domain);
