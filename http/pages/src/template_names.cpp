// Template names and keys: the fallback chain of a name and the keys of the folders that hold a
// site's templates.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http/pages/template_loading.h"

bool HTTPNextTemplateFallback(char* name, size_t capacity, const char* extension, bool allow95) {
    if (!name || capacity < 3) return false;
    std::string next;
    if (strcasecmp(name, "Send") == 0) next = "Send.141";
    else if (strncasecmp(name, "Send.", 5) == 0) next = std::string("Edit") + (name + 4);
    else if (strncasecmp(name, "Edit.", 5) == 0) next = name + 5;
    else if (allow95 && strcmp(name, "95") != 0) next = "95";
    else return false;
    if (extension) next += extension;
    snprintf(name, capacity, "%s", next.c_str());
    return true;
}

namespace {

std::string FolderName(const CICHTTP& s, const char* folder) {
    if (folder && *folder) return folder;
    return s.settings.templatesFolder[0] ? s.settings.templatesFolder : ".templates";
}

}  // namespace

std::string HTTPSiteTemplateFolderKey(const CICHTTP& s, const char* folder) {
    // The site and the language of the request, each with its "|" (the request's sub path).
    std::string key = "|/1:12|WWW|";
    if (s.curServerAlias[0]) key += std::string(s.curServerAlias) + "|";
    if (s.curLanguage[0]) key += std::string(s.curLanguage) + "|";
    return key + FolderName(s, folder) + "|";
}

std::string HTTPSubstituteFolderKey(const CICHTTP& s, const char* folder) {
    const std::string name = FolderName(s, folder);
    std::string substitute;
    if (strcasecmp(name.c_str(), "Images") == 0) {
        substitute = "WWW|Images";
    } else if (strcasecmp(name.c_str(), "ClientDownloads") == 0) {
        substitute = "WWW|ClientDownloads";
    } else {
        // The header-match rules name a common template set by the folder's name (the first rule
        // for a name holds): its path, lower-cased, with "/" as "|".
        for (const auto& [entry, path] : s.settings.ruleVars)
            if (strcasecmp(entry.c_str(), name.c_str()) == 0 && !path.empty()) {
                for (char c : path) substitute += c == '/' ? '|' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
                break;
            }
        while (!substitute.empty() && substitute.front() == '|') substitute.erase(0, 1);
        while (!substitute.empty() && substitute.back() == '|') substitute.pop_back();
    }
    return substitute.empty() ? std::string() : "|/1:12|" + substitute + "|";
}

std::string HTTPPluginTemplateFolderKey(const char* plugin) {
    return std::string("|/1:17|") + (plugin ? plugin : "") + "|";
}
