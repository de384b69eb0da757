// Text for a string inside a page's script (the ESCAPED print forms of tags).
#pragma once

#include <string>

class CICHTTP;

// text backslash-escaped with the connection's escape characters (twice for a script inside a
// script), with "<" and ">" as hexadecimal escapes so that the string can never end the script
// element around it, cut to the tag result without leaving an escape open at its end.
std::string TagScriptString(CICHTTP& session, const std::string& text, bool twice);
