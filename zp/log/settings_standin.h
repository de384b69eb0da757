// A small reader of "[Section]" / "key = value" settings files, standing in for the settings
// readers ("ZaruVevu.INI", "zaruvevu.cf") until they exist; the log layer reads its few values
// through it, in this one place.
#pragma once

#include <map>
#include <string>

class LocalSettings {
public:
    bool Load(const char* path);  // false when the file cannot be read
    // The integer value of key in section (case-insensitive names), or dflt when absent.
    int GetInt(const char* section, const char* key, int dflt) const;
    bool GetText(const char* section, const char* key, std::string* out) const;

private:
    std::map<std::string, std::string> values_;  // "section\nkey" in lower case -> value
};
