// The name of a listed item as text.
#pragma once

#include <string>
#include <string_view>

struct MLItem;

// The item's name: its name block, else its field 8010 (a listing row carries it there, as a
// counted or a plain text); empty for no item or when neither holds one.
std::string MLItemNameText(const MLItem* item);
// The same name without a copy: a view into the item (valid while the item is unchanged).
std::string_view MLItemNameView(const MLItem* item);
