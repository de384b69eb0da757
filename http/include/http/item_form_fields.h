// The open item's form fields laid over a copy of its listing row (the row carries few of them),
// as the calendar and contact writers read an item: numbers big-endian, short texts with their
// count byte, other texts and bytes as they are. A field sent for the item (index -1) and again
// for its first value (index 0) takes the latter; the subject text beside the times is the
// item's title (field 9).
#pragma once

class CICHTTP;
struct MLItem;

void HTTPLayFormFields(CICHTTP& session, MLItem* item);
