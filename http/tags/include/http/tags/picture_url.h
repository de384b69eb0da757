// The URL of a picture or file name that a template, a preference or a form field names.
#pragma once

#include <cstddef>

class CICHTTP;

// Writes the URL of name into out (at most size - 1 characters, always terminated) and returns out
// (a static empty text for a null out). An empty name gives an empty text; "./rest" the encoded
// rest; a name beginning "/", "\" or "http://"/"https://" itself, with the characters that could
// leave an attribute or a CSS url() percent-encoded; a name without "." a picture resource
// ("/Pictures/$" and the name, under the login prefix when the session's own resources hold it);
// "~rest" for a logged-in user "/~user/rest"; any other name a file of the site's "/Images/".
const char* MakePictureURL(CICHTTP& session, char* out, size_t size, const char* name);
