// Set-up, About and set-down through our host, and the commands the effect ignores.
#include <cstring>

#include "host_fixture.h"

namespace {

using namespace fixture;

// Goes through the host's own wrappers: set-up must hold one string table and one handle, and
// set-down must bring both counts back to zero with no leak or slip noted.
TEST(Lifecycle, SetUpAboutSetDownLeaveNothingBehind) {
    InstancePtr inst = Load(Recording());
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->globalSetup().ok());
    EXPECT_EQ(0x88600u, inst->version());
    // Masking with the flag checks that this bit is set and lets other bits vary.
    EXPECT_EQ(OutFlagExpandsBuffer, inst->outFlags() & OutFlagExpandsBuffer);
    EXPECT_EQ(OutFlag2ThreadedRender, inst->outFlags2() & OutFlag2ThreadedRender);
    EXPECT_EQ(1, inst->held().stringTables);
    EXPECT_EQ(1, inst->held().handles);

    auto about = inst->about();
    ASSERT_TRUE(about.ok());
    // A position of 0 means the text starts this way; the #{cr} marks are still unexpanded at this
    // point.
    EXPECT_EQ(0u, about->find("Obscurandelle, v1.1#{cr}#{cr}")) << *about;

    ASSERT_TRUE(inst->globalSetdown().ok());
    const Held h = inst->held();
    EXPECT_EQ(0, h.handles);
    EXPECT_EQ(0, h.stringTables);
    EXPECT_EQ(0, h.worlds);
    EXPECT_EQ(0, h.suites);
    EXPECT_TRUE(inst->leaks().empty());
    EXPECT_TRUE(inst->slips().empty());
}

// Calls the commands raw to see the records themselves. The same records serve both calls, so
// set-down receives the handle that set-up stored, and must clear it in both places.
TEST(Lifecycle, SetUpKeepsOneHandleInBothRecords) {
    InstancePtr inst = Load(Recording());
    ASSERT_TRUE(inst);
    CallRecords r = inst->prepareRecords();
    // Cleared so that the version found afterwards must come from the handler.
    r.out.version = 0;
    ASSERT_EQ(ErrNone, inst->rawCall(uint32_t(HostCommand::GlobalSetup), r));
    EXPECT_NE(nullptr, r.in.globalData);
    EXPECT_EQ(r.in.globalData, r.out.globalData);
    EXPECT_EQ(0x88600u, r.out.version);
    const auto handles = CallsOf(*inst, Service::NewHandle);
    ASSERT_EQ(1u, handles.size());
    EXPECT_EQ(8, IntArg(handles[0], "bytes"));
    EXPECT_EQ(4184, IntArg(CallsOf(*inst, Service::RegisterStrings).at(0), "magic"));
    ASSERT_EQ(ErrNone, inst->rawCall(uint32_t(HostCommand::GlobalSetdown), r));
    EXPECT_EQ(nullptr, r.in.globalData);
    EXPECT_EQ(nullptr, r.out.globalData);
    EXPECT_EQ(1u, CallsOf(*inst, Service::ReleaseStrings).size());
    EXPECT_EQ(1u, CallsOf(*inst, Service::DisposeHandle).size());
    EXPECT_EQ(0, inst->held().handles);
}

// The strings are registered before the handle is allocated. If registering fails there is nothing
// to release; if the handle fails, the strings already registered must be released once.
TEST(Lifecycle, FailedSetUpReportsAndReleases) {
    struct Case {
        const char* what;
        Service service;
        int32_t code;
        int32_t expected;
        size_t releases;
    } cases[] = {
        {"string service fails", Service::RegisterStrings, 77, 77, 0},
        {"no memory for the handle", Service::NewHandle, ErrOutOfMemory, ErrOutOfMemory, 1},
    };
    for (const Case& c : cases) {
        InstancePtr inst = Load(Recording());
        ASSERT_TRUE(inst);
        // The 1 selects the first call of that service, so the plan must be in place before set-up
        // runs.
        inst->setFaults({FaultPlan{c.service, 1, c.code}});
        CallRecords r = inst->prepareRecords();
        // A marker value: failed set-up must leave the version alone, so 0x1234 has to survive.
        // The flags start at 0 so that they can be compared exactly.
        r.out.version = 0x1234;
        r.out.outFlags = 0;
        r.out.outFlags2 = 0;
        EXPECT_EQ(c.expected, inst->rawCall(uint32_t(HostCommand::GlobalSetup), r)) << c.what;
        EXPECT_EQ(OutFlagDisplayErrorMessage, r.out.outFlags) << c.what;
        EXPECT_EQ(0u, r.out.outFlags2) << c.what;
        EXPECT_EQ(0x1234u, r.out.version) << c.what;
        EXPECT_STREQ("Obscurandelle could not be initialized.", r.out.returnMessage) << c.what;
        EXPECT_EQ(c.releases, CallsOf(*inst, Service::ReleaseStrings).size()) << c.what;
        EXPECT_EQ(0, inst->held().handles) << c.what;
        EXPECT_EQ(0, inst->held().stringTables) << c.what;
    }
}

// The same failure seen through globalSetup, which must pass on both the effect's code and the
// text it left in returnMessage.
TEST(Lifecycle, SetUpFailureReachesTheHostsMessage) {
    InstancePtr inst = Load();
    ASSERT_TRUE(inst);
    inst->setFaults({FaultPlan{Service::RegisterStrings, 1, 77}});
    const Status s = inst->globalSetup();
    EXPECT_EQ(77, s.code);
    EXPECT_NE(std::string::npos, s.message.find("Obscurandelle could not be initialized."));
}

// With no global data there is no string table to read or release and no handle to dispose of, so
// both commands must succeed without those calls.
TEST(Lifecycle, AboutAndSetDownWithoutSetUpDoNotCrash) {
    InstancePtr inst = Load(Recording());
    ASSERT_TRUE(inst);
    for (HostCommand cmd : {HostCommand::About, HostCommand::GlobalSetdown}) {
        CallRecords r = inst->prepareRecords();
        r.in.globalData = nullptr;
        r.out.globalData = nullptr;
        EXPECT_EQ(ErrNone, inst->rawCall(uint32_t(cmd), r));
    }
    EXPECT_TRUE(CallsOf(*inst, Service::GetString).empty());
    EXPECT_TRUE(CallsOf(*inst, Service::ReleaseStrings).empty());
    EXPECT_TRUE(CallsOf(*inst, Service::DisposeHandle).empty());
}

TEST(Dispatch, CommandsWithoutAHandlerTouchNothing) {
    InstancePtr inst = Started(Recording());
    ASSERT_TRUE(inst);
    // Start-up calls services of its own; clearing them lets the final check demand an empty
    // record.
    inst->clearRecords();
    for (uint32_t cmd : {2u, 5u, 6u, 7u, 8u, 9u, 12u, 15u, 16u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        CallRecords r = inst->prepareRecords();
        // Filling the output with a nonzero pattern reveals a handler that writes zeros as well as
        // one that writes other values.
        std::memset(&r.out, 0x5A, sizeof r.out);
        const EffectOutput before = r.out;
        const EffectInput inBefore = r.in;
        EXPECT_EQ(ErrNone, inst->rawCall(cmd, r)) << cmd;
        EXPECT_EQ(0, std::memcmp(&before, &r.out, sizeof before)) << cmd;
        EXPECT_EQ(inBefore.globalData, r.in.globalData) << cmd;
    }
    EXPECT_TRUE(inst->records().empty());
}

// Loads a locale whose texts start with "[!!", so a visible text without that mark did not come
// from the table.
TEST(Strings, EveryVisibleTextComesFromTheTable) {
    auto locale = Locale::load(OBS_PSEUDO_LOCALE);
    ASSERT_TRUE(locale.ok()) << locale.status().message;
    InstanceOptions o;
    o.locale = std::make_shared<Locale>(std::move(*locale));
    InstancePtr inst = Started(std::move(o));
    ASSERT_TRUE(inst);
    for (const ParamInfo& p : inst->params().list()) {
        // The checkboxes have a single space as their name and show their text as the label
        // instead.
        const std::string shown = p.name == " " ? p.label : p.name;
        EXPECT_EQ(0u, shown.find("[!!")) << p.index << " " << shown;
        for (const std::string& choice : p.choices) {
            EXPECT_EQ(0u, choice.find("[!!")) << choice;
        }
    }
    auto about = inst->about();
    ASSERT_TRUE(about.ok());
    // The version number must still appear within the translated text.
    EXPECT_NE(std::string::npos, about->find("1.1")) << *about;
    EXPECT_EQ(0u, about->find("[!!")) << *about;
}

} // namespace
