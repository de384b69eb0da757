// The core server's resource packages as the web server's resource sets find them: the
// configuration folder's, the resource registry's and the sites' (by site and language).
#include <cstring>

#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "app/res_list.h"
#include "http/resources/resource_files.h"
#include "zp/zp_rez.h"

namespace {

int TakeFile(const char*, CRezFmt* file, uint32_t, void* userData) {
    *static_cast<CRezFmt**>(userData) = file;
    return 1;
}

CResFile* FindSiteResourceFile(const char* site, const char* language, const char* name) {
    CRezFmt* file = nullptr;
    if (!site[0] && !language[0]) GetCfgResource(nullptr, TakeFile, &file, name);
    else if (strcmp(site, kResRegistryFolder) == 0) GetGlobalResource(nullptr, TakeFile, &file, name);
    else if (CISCfgLoader* loader = CfgProgramLoader()) loader->GetSiteResource(TakeFile, &file, site, language, name);
    return file;
}

bool ResourcesChanged(uint32_t* stamp) {
    CISCfgLoader* loader = CfgProgramLoader();
    return loader && !loader->CheckResourceDates(stamp);
}

const HTTPSiteResourceSource kSource{FindSiteResourceFile, ResourcesChanged};

}  // namespace

void InstallHTTPResourceSource() { HTTPSetSiteResourceSource(&kSource); }
