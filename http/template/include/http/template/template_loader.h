// The template loader: page, form and list templates read from the template folder, one
// subfolder per language ("<folder>/<language>/<name>", the "en" folder when the request's
// language has none), compiled once and kept in the HTTP object cache under a name no request
// path can take. A later load finds the compiled bytes there without reading the file again; a
// file whose size, date or inode changed is compiled again and replaces them. A reader never
// waits for a filler: while another task compiles the same template, this one compiles its own
// copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_session.h"
#include "http/template/tag_tables.h"
#include "http/template/template_compiler.h"

struct HTTPObjCacheItem;

struct TemplateLoaderSettings {
    std::string folder;               // the template folder; empty: "web/templates" beside the program
                                      // file, else in the program's folder
    uint64_t maxBytes = 4u << 20;     // larger template files are refused
    TemplateCompileSettings compile;  // limits of the compiler
};
void HTTPSetTemplateLoaderSettings(const TemplateLoaderSettings& settings);
const TemplateLoaderSettings& HTTPGetTemplateLoaderSettings();

// A compiled template held for a run: its bytes stay put until HTTPReleaseTemplate.
struct LoadedTemplate {
    const uint8_t* data = nullptr;
    size_t size = 0;
    HTTPObjCacheItem* item = nullptr;  // the cache item locked for the run, or null
    std::string own;                   // the bytes when they are not the cache's
    std::string name;                  // the template's name, for the log
    std::string contentType;           // the type a page of it is sent as
};

// Status codes of a load besides the compiler's.
enum : ZPErr { kTemplateNotFound = 1081, kTemplateTooLarge = 1017, kTemplateBadName = 1015 };

// The compiled template file name (a plain file name: no folder separator, no leading dot, no
// control byte) of the session's language, compiled with ownTable; null with *err set when there
// is none or it cannot be compiled.
LoadedTemplate* HTTPLoadTemplateFile(CICHTTP& session, const char* name, const TagTableEntry* ownTable, ZPErr* err);

// Where the site's templates come from when a room below the page producers loads one by name (a
// form's template): the loader the page producers' room installs (the site's templates in the
// store, with their fallbacks: allow95 lets a form fall back to the generic template "95"); without
// one, the template file "<name>.html".
typedef LoadedTemplate* (*HTTPTemplateSource)(CICHTTP& session, const char* name, const TagTableEntry* ownTable,
                                             bool allow95, ZPErr* err);
void HTTPSetTemplateSource(HTTPTemplateSource source);
LoadedTemplate* HTTPLoadSiteTemplate(CICHTTP& session, const char* name, const TagTableEntry* ownTable, bool allow95,
                                     ZPErr* err);
// Lets go of a loaded template and clears the reference.
void HTTPReleaseTemplate(LoadedTemplate*& loaded);

// The tag table that templates of a kind are compiled with.
const TagTableEntry* HTTPTemplateTagTable(HTTPTagTable table);

// Where a set of templates comes from: a template by name and by number (the site's list and
// login templates), and an error page by its name ("error404"). Each gives a compiled template
// held until HTTPReleaseTemplate, or null with *err set (1081 when there is none).
struct HTTPTemplateLoaders {
    LoadedTemplate* (*byName)(CICHTTP& session, const char* name, const TagTableEntry* ownTable, ZPErr* err);
    LoadedTemplate* (*byID)(CICHTTP& session, int32_t id, const TagTableEntry* ownTable, ZPErr* err);
    LoadedTemplate* (*errorPage)(CICHTTP& session, const char* name, ZPErr* err);
};
// The templates of loaders as the server's named templates and error templates
// (HTTPSetTemplates, HTTPSetErrorTemplates): a page goes out with the header-match rules'
// template type, else the template's own, else the site's response type, else HTML.
void HTTPInstallLoadedTemplates(const HTTPTemplateLoaders& loaders);
// The template files of the loader's folder as a set of named and numbered templates (by number
// the file "<number>.html"), for what runs templates without the site's store.
HTTPTemplates* HTTPFileTemplates();
