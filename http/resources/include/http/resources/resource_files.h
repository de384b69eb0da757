// The resource files a session's resource set walks, in scope order, and the merge of the
// override packages a login brings into the set's session file. Installed into the web server
// with HTTPInstallResourcesRoom; the core server's packages come through the source the gateway
// installs (HTTPSetSiteResourceSource).
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/http_resources.h"

// The core server's resource packages: the file registered for (site, language, name) where an
// empty site and language is its configuration folder and the site "__RESOURCEREGISTRY" its
// resource registry; null when none. changed: whether the resource files are newer than *stamp
// (which it advances). Either may be null.
struct HTTPSiteResourceSource {
    CResFile* (*find)(const char* site, const char* language, const char* name);
    bool (*changed)(uint32_t* stamp);
};
void HTTPSetSiteResourceSource(const HTTPSiteResourceSource* source);
const HTTPSiteResourceSource* HTTPGetSiteResourceSource();

// Installs the walks and the merge into the web server, and the disk files' loading into its
// start and stop.
void HTTPInstallResourcesRoom();

// The walks themselves (what HTTPResourceSet::WalkScopes and WalkPackageScopes call).
int32_t ResourceWalkScopes(const HTTPResourceSet& set, int32_t selector, HTTPScopeProc proc, void* context);
int32_t ResourceWalkPackageScopes(const HTTPResourceSet& set, const char* name, HTTPScopeProc proc, void* context);
// The merge of one override package (what HTTPResourceSet::AddOverridePackage calls).
int32_t ResourceMergePackage(HTTPResourceSet& set, const char* name, const uint8_t* data, uint64_t size,
                             HTTPMergeYield yield, void* yieldContext);

// "DISK", "GLOBAL", "CLUSTER", "DOMAINSITE", "LANGUAGESITE", "OVERRIDE", "ERROR" (-1), else
// "UNKNOWN".
const char* ResourceScopeName(int32_t scope);
// The scope's name, ":language" for LANGUAGESITE ("<???>" when none), and for a scope above 0
// "|package" ("<???>" when none); at most size - 1 characters. The length written.
size_t FormatResourceScope(char* out, size_t size, int32_t scope, const char* language, const char* package);
