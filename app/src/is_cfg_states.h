// The states of the configuration loader's run, shared by the files of its parts.
#pragma once

#include <cstdint>

namespace iscfg {

enum : int32_t {
    kStPreLoad = 2,
    kStScanConfig = 5,
    kStConfigOther = 15,
    kStCloseConfig = 16,
    kStRegistryOther = 21,
    kStCloseRegistry = 22,
    kStOpenDirSync = 23,
    kStComplete = 27,
    kStMIMEOpened = 100,
    kStMIMEData = 101,
    kStOpenFilters = 102,
    kStScanFilters = 103,
    kStCloseFilters = 104,
    kStFilterOpened = 105,
    kStFilterData = 106,
    kStOpenCerts = 107,
    kStScanCerts = 108,
    kStCloseCerts = 109,
    kStCertOpened = 110,
    kStCertData = 111,
    kStOpenWWW = 112,
    kStSiteMap = 113,
    kStNextSite = 114,
    kStScanSite = 117,
    kStCloseSite = 118,
    kStPrefsOpened = 119,
    kStPrefsData = 120,
    kStSiteResOpened = 121,
    kStSiteResData = 122,
    kStLegacyScan = 123,
    kStLegacyOpened = 124,
    kStLegacyData = 125,
};

}  // namespace iscfg
