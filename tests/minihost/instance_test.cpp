// The lifecycle and the render driver, with the test effect loaded as a library.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "layers.h"
#include "minihost/host.h"
#include "test_effect_core.h"

using namespace obs::minihost;

namespace {

// Opens the library, creates an instance and starts it. A failed open or create returns null, so
// callers assert the pointer first; a failed start is recorded as a test failure but the instance
// is still returned. The local library handle ends here, while the instance goes on being used.
InstancePtr started(InstanceOptions options = {}, const char* path = TEST_EFFECT_GOOD) {
    auto lib = Library::open(path);
    EXPECT_TRUE(lib) << lib.status().message;
    if (!lib) {
        return nullptr;
    }
    auto inst = Instance::create(*lib, std::move(options));
    EXPECT_TRUE(inst) << inst.status().message;
    if (!inst) {
        return nullptr;
    }
    const Status s = (*inst)->start();
    EXPECT_TRUE(s.ok()) << s.message;
    return std::move(*inst);
}

// Opaque pixels whose colour encodes the position, so any shift or scaling shows.
Image gradient(int32_t w, int32_t h) {
    // The casts wrap: x = 26 gives 260, stored as 4. Multiples of 10 modulo 256 first repeat after
    // 128 steps, so neighbouring columns and rows still differ in images wider than 25 pixels.
    return obs::test::drawn(w, h, [](int32_t x, int32_t y) {
        return Pixel8{255, uint8_t(x * 10), uint8_t(y * 10), 7};
    });
}

} // namespace

TEST(InstanceLifecycle, SetupAboutAndSetdownHoldAndGiveBackWhatTheyShould) {
    InstancePtr inst = started();
    ASSERT_TRUE(inst);
    EXPECT_TRUE(inst->isSetUp());
    EXPECT_EQ(0x10000u, inst->version());
    EXPECT_EQ(OutFlagExpandsBuffer, inst->outFlags());
    EXPECT_EQ(OutFlag2ThreadedRender, inst->outFlags2());
    // This is what a started effect holds between commands. The same counters are read again after
    // globalSetdown, where they must be zero.
    Held h = inst->held();
    EXPECT_EQ(1, h.handles);
    EXPECT_EQ(1, h.stringTables);
    EXPECT_EQ(8u, h.bytes);

    auto about = inst->about();
    ASSERT_TRUE(about) << about.status().message;
    EXPECT_EQ("Tester v2.5", *about);

    ASSERT_EQ(5u, inst->params().size());
    const auto mode = inst->params().find(test_effect::Mode);
    EXPECT_EQ((std::vector<std::string>{"One", "Two", "Three"}), mode->choices);
    EXPECT_EQ("Soft", inst->params().find(test_effect::Soft)->label);
    EXPECT_EQ(UiFlagDisabled, inst->params().find(test_effect::Grow)->uiFlags);

    // Mode is supervised: setting it runs UserChangedParam, which moves Grow's UI flags.
    ASSERT_TRUE(inst->setParam(test_effect::Mode, int32_t(2)).ok());
    EXPECT_EQ(0u, inst->params().find(test_effect::Grow)->uiFlags);
    // Choice 2 enabled Grow and choice 3 disables it again, so the flag is shown to move both
    // ways.
    ASSERT_TRUE(inst->setParam(test_effect::Mode, int32_t(3)).ok());
    EXPECT_EQ(UiFlagDisabled, inst->params().find(test_effect::Grow)->uiFlags);
    // Popup choices count from 1, so with three choices 4 is the first value above the range. The
    // message must name the accepted range.
    const Status refused = inst->setParam(test_effect::Mode, int32_t(4));
    EXPECT_EQ(ErrBadCallbackParam, refused.code);
    EXPECT_NE(std::string::npos, refused.message.find("1 to 3")) << refused.message;

    // Setdown must return the handle and the string table that setup took. Afterwards the instance
    // counts as not set up, so both about and a second setdown are refused.
    EXPECT_TRUE(inst->globalSetdown().ok());
    EXPECT_FALSE(inst->isSetUp());
    h = inst->held();
    EXPECT_EQ(0, h.handles + h.stringTables + h.worlds + h.suites);
    EXPECT_EQ(0u, h.bytes);
    EXPECT_TRUE(inst->leaks().empty());
    EXPECT_TRUE(inst->slips().empty());
    EXPECT_FALSE(inst->about().ok()); // no longer set up
    EXPECT_FALSE(inst->globalSetdown().ok());
}

TEST(InstanceLifecycle, FailedSetupReportsTheEffectsMessage) {
    auto lib = Library::open(TEST_EFFECT_GOOD);
    ASSERT_TRUE(lib);
    struct Case {
        Service service;
        int32_t code;
    } cases[] = {{Service::RegisterStrings, 77}, {Service::NewHandle, ErrOutOfMemory}};
    for (const Case& c : cases) {
        // Each case gets its own instance, so a fault planned for one service cannot carry over to
        // the next; only the loaded library is shared.
        auto inst = Instance::create(*lib);
        ASSERT_TRUE(inst);
        (*inst)->setFaults({FaultPlan{c.service, 1, c.code}});
        const Status s = (*inst)->globalSetup();
        // The injected code must come through unchanged, together with the text the effect wrote.
        // The effect must also have given back whatever it took before the failing call, and later
        // commands stay refused.
        EXPECT_EQ(c.code, s.code);
        EXPECT_EQ("Tester could not start.", s.message);
        EXPECT_FALSE((*inst)->isSetUp());
        const Held h = (*inst)->held();
        EXPECT_EQ(0, h.handles + h.stringTables) << serviceName(c.service);
        EXPECT_TRUE((*inst)->leaks().empty());
        EXPECT_FALSE((*inst)->paramsSetup().ok());
    }
}

TEST(RenderDriver, GrowsTheOutputPlacesTheLayerAndMarksThePoint) {
    // The same pixels are expected from one thread and from eight, so the split of rows among
    // workers must not show in the output.
    for (int threads : {1, 8}) {
        InstanceOptions o;
        o.threads = threads;
        InstancePtr inst = started(o);
        ASSERT_TRUE(inst);
        const Image layer = gradient(8, 6);
        RenderResult r = inst->render({.layer = &layer});
        ASSERT_TRUE(r.status.ok()) << r.status.message;
        // Grow 2 at full scale: two pixels on every side.
        ASSERT_EQ(12, r.output.width());
        ASSERT_EQ(10, r.output.height());
        // The origin is where the layer's top left pixel lands in the output: the 8x6 layer covers
        // columns 2 to 9 and rows 2 to 7 of the 12x10 result.
        EXPECT_EQ(2, r.originX);
        EXPECT_EQ(2, r.originY);
        for (int32_t y = 0; y < r.output.height(); ++y) {
            for (int32_t x = 0; x < r.output.width(); ++x) {
                const bool inLayer = x >= 2 && x < 10 && y >= 2 && y < 8;
                const bool marker = x == 4 + 2 && y == 1 + 2; // 50 % of 8, 25 % of 6 (1.5)
                // The marker is tested first because its pixel (6, 3) also lies inside the layer
                // and is drawn over it. Pixels in the margin stay fully transparent.
                const Pixel8 want = marker    ? Pixel8{255, 255, 0, 0}
                                    : inLayer ? layer.at(x - 2, y - 2)
                                              : Pixel8{0, 0, 0, 0};
                ASSERT_EQ(want, r.output.at(x, y)) << x << "," << y << " threads " << threads;
            }
        }
        EXPECT_TRUE(r.leaks.empty());
        EXPECT_EQ(0, inst->held().worlds);
    }
}

TEST(RenderDriver, HalfScaleResamplesTheLayerAndScalesPointsAndMargins) {
    InstancePtr inst = started();
    ASSERT_TRUE(inst);
    // Points and margins are set in full-size layer pixels, whatever scale is rendered later.
    ASSERT_TRUE(inst->setParam(test_effect::Marker, PointValue{6, 2}).ok());
    ASSERT_TRUE(inst->setParam(test_effect::Grow, 4.0).ok());
    const Image layer = gradient(8, 6);
    const RenderScale half{{1, 2}, {1, 2}};
    RenderResult r = inst->render({.layer = &layer, .scale = half});
    ASSERT_TRUE(r.status.ok()) << r.status.message;
    // Layer 4x3, margin floor(4 / 2) = 2.
    EXPECT_EQ(8, r.output.width());
    EXPECT_EQ(7, r.output.height());
    EXPECT_EQ(2, r.originX);
    EXPECT_EQ(2, r.originY);
    EXPECT_EQ((Pixel8{255, 255, 0, 0}), r.output.at(3 + 2, 1 + 2)); // (6, 2) * 1/2
    EXPECT_EQ(0, r.output.at(0, 0).alpha);
    EXPECT_EQ(255, r.output.at(2, 2).alpha);
    // frameSetup alone reports the output size without rendering. The axes scale separately:
    // quarter width gives 2 + 2 = 4 columns, while full height keeps 6 + 8 = 14 rows.
    const Instance::Frame f = inst->frameSetup(layer, {{1, 4}, {1, 1}});
    ASSERT_TRUE(f.status.ok());
    EXPECT_EQ(2 + 2 * 1, f.width); // 8 / 4 wide, margin floor(4 / 4) = 1
    EXPECT_EQ(6 + 2 * 4, f.height);
    // Refused are a scale of zero, one above 1, which would enlarge the layer, and one with a zero
    // denominator.
    for (RenderScale bad :
         {RenderScale{{0, 1}, {1, 1}}, RenderScale{{2, 1}, {1, 1}}, RenderScale{{1, 1}, {1, 0}}}) {
        EXPECT_EQ(ErrBadCallbackParam, inst->render({.layer = &layer, .scale = bad}).status.code);
    }
}

TEST(RenderDriver, RefusesWhatItCannotRender) {
    auto lib = Library::open(TEST_EFFECT_GOOD);
    ASSERT_TRUE(lib);
    auto fresh = Instance::create(*lib);
    ASSERT_TRUE(fresh);
    const Image layer = gradient(4, 4);
    EXPECT_EQ(ErrBadCallbackParam, (*fresh)->render({.layer = &layer}).status.code); // no setup
    InstanceOptions small;
    small.limits.maxSide = 6; // the grown output (8x8) is over it
    InstancePtr inst = started(small);
    ASSERT_TRUE(inst);
    RenderResult r = inst->render({.layer = &layer});
    EXPECT_EQ(ErrBadCallbackParam, r.status.code);
    EXPECT_NE(std::string::npos, r.status.message.find("8x8")) << r.status.message;
    EXPECT_EQ(ErrBadCallbackParam, inst->render({}).status.code);
    InstanceOptions capped;
    capped.limits.memoryCap = 1024; // the 8-byte handle fits, an 8x8 output (512 B) and
                                    // Soft's world (256 B) fit, two outputs at once would not
    InstancePtr c = started(capped);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->setParam(test_effect::Soft, true).ok());
    EXPECT_TRUE(c->render({.layer = &layer}).status.ok());
    // A shadow kept beside the output is its copy: counted before the effect runs, not found
    // over the cap in the middle of the effect's own transfer.
    RenderResult kept = c->render({.layer = &layer, .keepShadow = true});
    EXPECT_EQ(ErrOutOfMemory, kept.status.code);
    EXPECT_NE(std::string::npos, kept.status.message.find("the shadow kept"))
        << kept.status.message;
}

TEST(RenderDriver, InterruptStopsTheRenderWithTheHostsCode) {
    InstancePtr inst = started();
    ASSERT_TRUE(inst);
    const Image layer = gradient(40, 30);
    // With the flag already set on entry, the render must end with ErrInterrupted and not with a
    // finished image.
    std::atomic<bool> stop{true};
    RenderResult r = inst->render({.layer = &layer, .interrupt = &stop});
    EXPECT_EQ(ErrInterrupted, r.status.code);
    EXPECT_NE(std::string::npos, r.status.message.find("interrupted"));

    // Set while the render runs: from its progress callback, and from another thread.
    stop = false;
    int reports = 0;
    // The callback sets the flag after at least 5 of the 34 output rows (30 plus a margin of 2 on
    // both sides), so work is left to be stopped. A count above zero shows that the callback did
    // run.
    r = inst->render({.layer = &layer, .interrupt = &stop, .progress = [&](const Progress& p) {
                          ++reports;
                          if (p.phase == Progress::Phase::Iterate && p.done >= 5) {
                              stop = true;
                          }
                      }});
    EXPECT_EQ(ErrInterrupted, r.status.code);
    EXPECT_GT(reports, 0);
    EXPECT_TRUE(r.leaks.empty());

    stop = false;
    ASSERT_TRUE(inst->setParam(test_effect::Soft, true).ok());
    // The thread is joined before the render starts, so the flag is certain to be set on entry,
    // this time written by another thread.
    std::thread other([&] { stop = true; });
    other.join();
    r = inst->render({.layer = &layer, .interrupt = &stop});
    EXPECT_EQ(ErrInterrupted, r.status.code);
    EXPECT_TRUE(r.leaks.empty()); // the effect still gave its world back
    EXPECT_EQ(0, inst->held().worlds);
    // An interrupt must leave no lasting state: with the flag cleared the same instance renders
    // again.
    stop = false;
    EXPECT_TRUE(inst->render({.layer = &layer, .interrupt = &stop}).status.ok());
}

TEST(RenderDriver, ProgressRunsFromBaseToFinal) {
    InstancePtr inst = started(InstanceOptions{.threads = 4});
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->setParam(test_effect::Soft, true).ok());
    const Image layer = gradient(30, 200);
    // push_back runs without a lock although four threads render, so the host must not call the
    // progress callback from two threads at once.
    std::vector<Progress> seen;
    RenderResult r =
        inst->render({.layer = &layer, .progress = [&](const Progress& p) { seen.push_back(p); }});
    ASSERT_TRUE(r.status.ok());
    std::vector<Progress> blur, iter;
    // Blur and row reports have separate counters and totals, so they are split by phase before
    // their order is checked.
    for (const Progress& p : seen) {
        (p.phase == Progress::Phase::Blur ? blur : iter).push_back(p);
    }
    ASSERT_EQ(4u, blur.size()); // start and end of each pass
    EXPECT_EQ(0, blur[0].done);
    EXPECT_EQ(2, blur[3].done);
    EXPECT_EQ(2, blur[3].total);
    ASSERT_FALSE(iter.empty());
    // Workers finish rows in no fixed order, yet the reported count must not step back. Equal
    // neighbours are allowed.
    for (size_t i = 1; i < iter.size(); ++i) {
        EXPECT_LE(iter[i - 1].done, iter[i].done);
    }
    // The total counts output rows, margins included: 200 + 2 * 2 = 204, not the 200 of the layer.
    EXPECT_EQ(int64_t(r.output.height()), iter.back().done);
    EXPECT_EQ(int64_t(r.output.height()), iter.back().total);
}

TEST(RenderDriver, ConcurrentRendersOfOneInstanceAgree) {
    InstancePtr inst = started(InstanceOptions{.threads = 4});
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->setParam(test_effect::Soft, true).ok());
    const Image layer = gradient(64, 48);
    // A thread count in the request replaces the one in the instance's options, so the reference
    // comes from a single thread.
    RenderResult reference = inst->render({.layer = &layer, .threads = 1});
    ASSERT_TRUE(reference.status.ok());
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0}, failures{0};
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // other captures are references, which hold because every thread is joined before those
        // objects end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // 1 + t % 3 gives 1, 2, 3, 1, 2, 3, so renders with different pool sizes overlap
                // on one instance, 30 renders in all.
                RenderResult r = inst->render({.layer = &layer, .threads = 1 + t % 3});
                if (!r.status.ok() || !r.leaks.empty()) {
                    ++failures;
                } else if (!r.output.samePixels(reference.output)) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(0, inst->held().worlds);
    EXPECT_TRUE(inst->slips().empty());
}

namespace {

// Linux lists one folder per thread of the process here, the main thread included. Threads may
// come and go while it is read, so callers use differences between two counts.
int64_t liveThreads() {
    int64_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

} // namespace

TEST(RenderDriver, ThreadCountsAreCappedAndTheirPoolsNotHoarded) {
    InstancePtr inst = started(InstanceOptions{.threads = 1});
    ASSERT_TRUE(inst);
    const Image layer = gradient(32, 24);
    RenderResult reference = inst->render({.layer = &layer});
    ASSERT_TRUE(reference.status.ok());
    // ThreadSanitizer's runtime starts a background thread of its own with the process's first
    // thread; start one here so that it is not counted as a worker.
    std::thread([] {}).join();
    // The baseline is taken after the single-threaded render and the helper thread, so only
    // workers started by the loop below count against the bound.
    const int64_t before = liveThreads();
    // A huge count runs at the cap; many different counts keep only a couple of pools alive.
    for (int threads : {1 << 20, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1 << 20}) {
        RenderResult r = inst->render({.layer = &layer, .threads = threads});
        ASSERT_TRUE(r.status.ok()) << threads << ": " << r.status.message;
        EXPECT_TRUE(r.output.samePixels(reference.output)) << threads;
    }
    // hardware_concurrency may return 0, hence the floor of 1. With 8 hardware threads the cap is
    // 32.
    const int64_t cap = std::min(256, 4 * int(std::max(1u, std::thread::hardware_concurrency())));
    // The two pools used last: the capped one and the one of 12. A joined thread leaves
    // /proc/self/task a moment after its join returns, so a busy machine is given a while.
    const int64_t bound = (cap - 1) + 11;
    int64_t kept = liveThreads() - before;
    // Waits at most 200 * 10 ms, about two seconds, and stops as soon as the count is within the
    // bound.
    for (int i = 0; i < 200 && kept > bound; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kept = liveThreads() - before;
    }
    EXPECT_LE(kept, bound) << "worker threads left running";
}

// Unprivileged and allowed no process beyond this one, so no thread can start: creating an
// instance with workers, and a render asking for more threads, are refused with a status.
int renderWithoutThreads(const LibraryPtr& lib, const Image& layer) {
    // Root is not held to the process limit, so the user is changed first. This and the limit
    // below last for the rest of the process, so the function must run in a child. Each failure
    // returns its own number, which shows in the exit status.
    if (geteuid() == 0 && setuid(65534) != 0) {
        return 3;
    }
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) {
        return 4;
    }
    // Workers start when the instance is created, so the refusal comes from create, before any
    // render.
    auto refused = Instance::create(lib, InstanceOptions{.threads = 4});
    if (refused.ok() || refused.status().code != ErrOutOfMemory) {
        return 5;
    }
    // One thread means the caller does the work itself, so this instance needs no new thread and
    // must start normally.
    auto inst = Instance::create(lib, InstanceOptions{.threads = 1});
    if (!inst || !(*inst)->start().ok()) {
        return 6;
    }
    if ((*inst)->render({.layer = &layer, .threads = 3}).status.code != ErrOutOfMemory) {
        return 7;
    }
    // The refused request must leave the instance usable: a single-threaded render still succeeds
    // after it.
    return (*inst)->render({.layer = &layer, .threads = 1}).status.ok() ? 0 : 8;
}

TEST(RenderDriver, ThreadsThatCannotStartAreAStatus) {
    auto lib = Library::open(TEST_EFFECT_GOOD);
    ASSERT_TRUE(lib);
    const Image layer = gradient(16, 8);
    // EXPECT_EXIT runs the statement in a child process, so the dropped user and the limit do not
    // reach the other tests. _Exit passes the number on without running exit handlers or static
    // destructors.
    EXPECT_EXIT(std::_Exit(renderWithoutThreads(*lib, layer)), ::testing::ExitedWithCode(0), "");
}

// The host knows no effect's panel: as many parameters as an effect defines reach every command.
TEST(RenderDriver, TakesAsManyParametersAsTheEffectDefines) {
    InstancePtr inst = started({}, TEST_EFFECT_MANY);
    ASSERT_TRUE(inst);
    constexpr int32_t kDefined = test_effect::Soft + 12; // the variant's extra checkboxes
    ASSERT_EQ(size_t(kDefined), inst->params().size());
    for (int32_t id = test_effect::Soft + 1; id <= kDefined; ++id) {
        // Odd ids start checked and even ones unchecked, so values shifted by one place would
        // show. The cast to bool matters because a ParamValue tells a checkbox's bool from a
        // popup's integer.
        EXPECT_EQ(ParamValue(bool(id & 1)), inst->params().find(id)->value) << id;
    }
    ASSERT_TRUE(inst->setParam(kDefined, true).ok());
    // Record 0 is the input layer, so there is one record more than there are parameters.
    EXPECT_EQ(size_t(kDefined) + 1, inst->prepareRecords().params.size());
    const Image layer = gradient(16, 12);
    RenderResult r = inst->render({.layer = &layer});
    EXPECT_TRUE(r.status.ok()) << r.status.message;
    EXPECT_TRUE(inst->slips().empty());
}
