// The attributes of one HTML tag as a singly linked list in the order written. The HTML reader
// hands one to each element handler; the MIME encoder uses it to rewrite tags of HTML bodies.
#pragma once

#include <cstdint>

struct tHTMLAttr {
    tHTMLAttr* next = nullptr;
    char* name = nullptr;   // as written (also ns:name), own copy
    char* value = nullptr;  // enclosing quotes removed, white space trimmed; null: written without "="
    char quote = '"';       // the quote the value was written with ('"' when it had none)
};

struct tHTMLAttrList {
    tHTMLAttr* head = nullptr;
    tHTMLAttr* tail = nullptr;

    tHTMLAttrList() = default;
    ~tHTMLAttrList() { Clear(); }
    tHTMLAttrList(const tHTMLAttrList&) = delete;
    tHTMLAttrList& operator=(const tHTMLAttrList&) = delete;

    void Init() { head = tail = nullptr; }
    // Frees every node with its name and value; the list is empty afterwards.
    void Clear();
    // Appends the attributes written in text, up to end (to its NUL when end is null): 0, or -1
    // for a syntax error (no name where one belongs, a quoted value without its closing quote) or
    // when memory runs out. The attributes read before the error stay in the list.
    int32_t Parse(const char* text, const char* end);
    // Appends one attribute; a null value makes one without value. 0, or -1 without memory. The
    // value's enclosing quotes (when it both starts and ends with its opening quote) go, and white
    // space at both ends is trimmed.
    int32_t Add(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength);
    // The value of the first attribute named name (ignoring case). found, when given, tells
    // whether there was one (its value may still be null).
    const char* Get(const char* name, int* found = nullptr) const;
    // Replaces a node's value by a copy of value (null clears it); the quote stays. 0 or -1.
    static int32_t SetValue(tHTMLAttr* node, const char* value);
};
