// The name of a listed item as text.
#pragma once

#include <string>

struct MLItem;

// The item's name: its name block, else its field 8010 (a listing row carries it there, as a
// counted or a plain text); empty for no item or when neither holds one.
std::string MLItemNameText(const MLItem* item);
