// The gateway link feeds the program's configuration loader: the notification channel (field
// 7006 of the gateway account) and the change notice of a changed configuration form, which marks
// that form dirty.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/is_cfg_loader.h"
#include "app/net_hooks.h"
#include "http/obj_address.h"
#include "cfg_test_util.h"
#include "inet_core_fixture.h"
#include "gwlink/gw_link.h"
#include "tcpconn/net_defence.h"
#include "zp/zp_task.h"
#include "zr_kernel.h"

namespace {

const int16_t kForms[] = {47, 48, 49, 80, 81, 82, 83, 84, 85};
const char* const kDocuments[] = {"AddHandler",     "Aliases",          "HeaderMatch",      "User.HeaderMatch",
                                  "OAuth Services", "Global Signature", "RSS Feed Template"};

class GWLinkLoaderTest : public CoreFixture {
protected:
    void TearDown() override {
        SetGWLinkHooks(GWLinkHooks());
        SetNetDefenceHooks(NetDefenceHooks());
        loader.reset();
        CapturedLog().clear();
        CoreFixture::TearDown();
    }
    std::unique_ptr<CISCfgLoader> loader;
};

bool Wait(const std::function<bool()>& cond, int ms = 10000) {
    for (int i = 0; i < ms / 5; i++) {
        if (cond()) return true;
        ZPTaskYieldMillis(5, false);
    }
    return cond();
}

TEST_F(GWLinkLoaderTest, ChannelAndChangeNoticeReachTheProgramLoader) {
    if (HasFatalFailure()) return;
    CapturedLog().clear();
    loader = std::make_unique<CISCfgLoader>(CaptureLog);
    ASSERT_EQ(CfgProgramLoader(), loader.get());
    ASSERT_EQ(loader->SetFormList(kForms, 9), 0);
    ASSERT_EQ(loader->SetDocumentList(kDocuments, 7), 0);
    loader->SetClientKind(10);
    loader->SetConfigFolderType(kFolderConfig);
    loader->SetNotifyChannel(1);  // a full load needs a channel; the link's replaces it
    ASSERT_EQ(loader->LoadFullConfig(), 0);
    InstallNetServiceHooks();
    // Form 80's value reaches the defences through the installed hooks.
    EXPECT_EQ(NetDefenceSetting(80, 3501, -1), 5511);
    // The login's site id is what "S" stands for in the web's identifier paths.
    EXPECT_EQ(ObjIDServerSiteID(), 4242u);
    ObjIDPathIDs ids;
    ASSERT_TRUE(ParseObjIDPathElement("S0000002A", &ids, nullptr));
    EXPECT_EQ(ids.siteID, 4242u);
    EXPECT_EQ(ids.msgID, 42u);
    static std::function<void()> body, checks;
    checks = [&] {
        ASSERT_EQ(GWSrvrInit((scratch.path() + "/zaruvevu.mg").c_str()), 0);
        ASSERT_TRUE(Wait([] { return GWMonitorOpen(); }));
        EXPECT_EQ(loader->NotifyChannel(), 9000u);
        EXPECT_TRUE(LogContains("Mark all configuration data as dirty"));
        // Loaded again under the new channel, the forms have their unique ids back.
        ASSERT_EQ(loader->LoadFullConfig(), 0);
        CapturedLog().clear();
        ASSERT_EQ(ControlLine(control, "field 110 3501 -1 short 5599"), "ok");
        EXPECT_TRUE(Wait([] { return LogContains("Mark config form 80 (UID 110) as dirty"); }));
    };
    body = [&] {
        checks();
        Wait([] { return GWSrvrStop(); }, 20000);
    };
    zrtest::RunKernel([] { ZPTaskCreate(0x40000, [](ZPTaskID) { body(); }, nullptr); });
}

}  // namespace
