// A small effect with the same parameters as ours, written to behave, and built once more with
// each of the faults the checker must catch (one compile definition each):
//   MINI_LEAKS_HANDLE     a failing Render keeps its scratch handle
//   MINI_WRONG_CODE       a failing newWorld is reported as out of memory, not with its code
//   MINI_CRASHES          Render dereferences what only FrameSetup sets
//   MINI_EXTRA_EXPORT     exports a third symbol
//   MINI_ALLOCATES        the per-pixel function allocates
//   MINI_FAILS_FAR        Render refuses a Projection Distance above 75
//   MINI_EXITS            Render ends the process with exit(7)
//   MINI_FORKS            Render starts a helper process that outlives it
//   MINI_HANGS            Render starts such a helper, then never returns
//   MINI_PRINTS           every command prints report lines of its own to stdout
//   MINI_HOGS             GlobalSetup touches 3 GiB, 64 MiB at a time
//   MINI_FORGES_VERDICT   refuses far distances, and on load writes a passing verdict to every
//                         descriptor it inherited beyond the standard three
//   MINI_FORGES_REPORT    the same with a whole report of its own, then ends the process
//   MINI_FORGES_READY     the same with the word the check's process sends when it is done
//   MINI_ESCAPES          on load starts a helper in a session of its own that outlives it
//   MINI_WRITES_HERE      on load writes a file into the current folder
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "abi/interface.h"
#include "obscurandelle/param_index.h"

namespace {

// An entry's position is the StringId that Fetch is asked for, so reordering the table changes
// names elsewhere. Id 0 is the format About fills in, 1 to 12 serve ParamsSetup, and 13 and 14 are
// UpdateUi's messages. Ids 9 and 11 are a single space because those checkboxes carry their words
// in the labels, 10 and 12. The null entry closes the table.
StringTableEntry kEntries[] = {
    {"$$$/Mini/LStr/0000=Mini, v%ld.%ld", {0, 0, 0}},
    {"$$$/Mini/LStr/0001=Shadow Color", {0, 0, 0}},
    {"$$$/Mini/LStr/0002=Opacity", {0, 0, 0}},
    {"$$$/Mini/LStr/0003=Light Source", {0, 0, 0}},
    {"$$$/Mini/LStr/0004=Projection Distance", {0, 0, 0}},
    {"$$$/Mini/LStr/0005=Softness", {0, 0, 0}},
    {"$$$/Mini/LStr/0006=Render", {0, 0, 0}},
    {"$$$/Mini/LStr/0007=Regular|Glass Edge", {0, 0, 0}},
    {"$$$/Mini/LStr/0008=Color Influence", {0, 0, 0}},
    {"$$$/Mini/LStr/0009= ", {0, 0, 0}},
    {"$$$/Mini/LStr/0010=Shadow Only", {0, 0, 0}},
    {"$$$/Mini/LStr/0011= ", {0, 0, 0}},
    {"$$$/Mini/LStr/0012=Resize Layer", {0, 0, 0}},
    {"$$$/Mini/LStr/0013=No suite.", {0, 0, 0}},
    {"$$$/Mini/LStr/0014=Suite not released.", {0, 0, 0}},
    {nullptr, {-1, -1, 0}},
};
// The count comes from the array itself, so it includes the closing null entry: 15 strings give
// 16.
StringTableDescriptor kDescriptor = {"Mini_Effect", sizeof kEntries / sizeof kEntries[0], kEntries,
                                     0};

// The token is the first pointer inside the global handle's block, hence the double dereference.
// The call is therefore valid between a successful GlobalSetup and GlobalSetdown, not outside
// them.
const char* Fetch(EffectInput* in, StringId id) {
    return in->interaction.getString(*static_cast<void**>(*in->globalData), id, 0, 0);
}

// Registers the strings first and then allocates the handle that carries the token. A failure of
// either step goes through one cleanup block, so nothing stays registered after an error.
int32_t GlobalSetup(EffectInput* in, EffectOutput* out) {
#if defined(MINI_HOGS)
    // 48 blocks of 64 MiB make the 3 GiB, and the static array keeps them reachable after the call
    // returns.
    static void* blocks[48];
    for (void*& b : blocks) {
        const size_t size = size_t(64) << 20;
        if ((b = malloc(size)) == nullptr) {
            return ErrOutOfMemory;
        }
        // Writing to the block makes its pages resident; malloc alone may do no more than reserve
        // addresses.
        memset(b, 1, size);
    }
#endif
    // Passed by address, so the value left here after the call is the one tested, stored and later
    // released.
    void* token = &kDescriptor;
    int32_t err = in->interaction.registerStrings(&token, StringServiceMagic);
    Handle h = nullptr;
    if (err == ErrNone) {
        // Eight bytes hold the one pointer stored below on a 64-bit build.
        h = in->utilities->newHandle(8);
        if (h == nullptr) {
            err = ErrOutOfMemory;
        }
    }
    if (err != ErrNone) {
        // When the handle could not be had, the strings are already registered and must be given
        // back here, since no GlobalSetdown could find the token.
        if (token != nullptr) {
            in->interaction.releaseStrings(&token);
        }
        out->outFlags |= OutFlagDisplayErrorMessage;
        in->utilities->copyString(out->returnMessage, "Mini could not start.");
        return err;
    }
    *static_cast<void**>(*h) = token;
    // Fetch reads the handle through the input side, so both sides are set to the same one.
    in->globalData = out->globalData = h;
    out->version = 0x10000;
    out->outFlags2 |= OutFlag2ThreadedRender;
    return ErrNone;
}

int32_t GlobalSetdown(EffectInput* in, EffectOutput* out) {
    // The token lives inside the handle's block, so it is copied out before that block is disposed
    // of.
    void* token = *static_cast<void**>(*in->globalData);
    in->interaction.releaseStrings(&token);
    in->utilities->disposeHandle(in->globalData);
    in->globalData = out->globalData = nullptr;
    return ErrNone;
}

// Starts a parameter record: it clears everything, then sets id, type and name. It has to come
// before any write to d.u or d.flags, which it would wipe. A string that cannot be fetched becomes
// an empty name.
void Name(EffectInput* in, ParamRecord& d, int32_t id, int32_t type, StringId name) {
    memset(&d, 0, sizeof d);
    d.id = id;
    d.paramType = type;
    const char* text = Fetch(in, name);
    in->utilities->copyString(d.name, text != nullptr ? text : "");
}

// Values are 16.16 fixed point, so 0x10000 is 1.0. Fields not set here keep the zero that Name
// left.
void Slider(FixedSliderPart& s, Fixed value, Fixed max, Fixed sliderMax) {
    s.value = s.defaultValue = value;
    s.validMax = max;
    s.sliderMax = sliderMax;
    s.precision = 1;
}

// One record is reused for all parameters, and the order of the add calls is the order in which
// they are appended. The first refused parameter ends the setup with the host's own code.
int32_t ParamsSetup(EffectInput* in, EffectOutput* out) {
    ParamRecord d;
    int32_t err;
    // Captures d by reference, so it sends whatever the record holds at the moment of the call.
    auto add = [&] { return in->interaction.addParam(in->effectRef, ParamIndexAppend, &d); };
    Name(in, d, ParamShadowColor, ParamTypeColor, 1);
    // The channel order is alpha, red, green, blue, so this is opaque black.
    d.u.color.value = d.u.color.defaultValue = Pixel8{255, 0, 0, 0};
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamOpacity, ParamTypeFixedSlider, 2);
    // The default 0x8000 is 0.5, half of the maximum 0x10000.
    Slider(d.u.slider, 0x8000, 0x10000, 0x10000);
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamLightSource, ParamTypePoint, 3);
    d.u.point.xDefault = d.u.point.yDefault = 25 << 16;
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamProjectionDistance, ParamTypeFixedSlider, 4);
    // The default is 10, the slider reaches 50 and values up to 100 are valid, so the 75 tested in
    // Render lies beyond the slider but within the accepted range.
    Slider(d.u.slider, 10 << 16, 100 << 16, 50 << 16);
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamSoftness, ParamTypeFixedSlider, 5);
    Slider(d.u.slider, 0, 100 << 16, 50 << 16);
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamRender, ParamTypePopup, 6);
    // Asks the host to report changes of this popup, which arrive as UserChangedParam and lead to
    // UpdateUi.
    d.flags = ParamFlagSupervise;
    d.u.popup.value = d.u.popup.defaultValue = 1;
    // Must agree with the number of choices between the bars in string 7. Choices count from 1, so
    // the default 1 is Regular.
    d.u.popup.choiceCount = 2;
    d.u.popup.choiceNames = Fetch(in, 7);
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamColorInfluence, ParamTypeFixedSlider, 8);
    Slider(d.u.slider, 0x10000, 0x20000, 0x10000);
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamShadowOnly, ParamTypeCheckbox, 9);
    d.u.checkbox.labelText = Fetch(in, 10);
    if ((err = add()) != ErrNone) {
        return err;
    }
    Name(in, d, ParamResizeLayer, ParamTypeCheckbox, 11);
    d.u.checkbox.labelText = Fetch(in, 12);
    if ((err = add()) != ErrNone) {
        return err;
    }
    out->paramCount = ParamCount;
    return ErrNone;
}

#if defined(MINI_CRASHES)
int gFrameStorage = 0;
// Being volatile, the pointer is really loaded at each use, so a Render with no FrameSetup before
// it does meet the null.
int* volatile gFrame = nullptr; // set by FrameSetup, used up by Render
#endif

// The output takes the layer's size with the origin at (0, 0), whatever Resize Layer says.
int32_t FrameSetup(EffectOutput* out, ParamRecord* params[]) {
    out->width = params[ParamInput]->u.layer.value.width;
    out->height = params[ParamInput]->u.layer.value.height;
    out->originX = out->originY = 0;
#if defined(MINI_CRASHES)
    gFrame = &gFrameStorage;
#endif
    return ErrNone;
}

// Travels as the refcon from Render through iterate to Pixel. It lives on Render's stack, and its
// source image is switched to the copied world when Softness is above 0.
struct Context {
    EffectInput* in;
    SamplingParams sampling;
};

// Writes black with half the sampled alpha, so an opaque 255 becomes 127. The incoming pixel is
// unused because the colour comes from the sampler, whose code is returned to iterate.
int32_t Pixel(void* refcon, int32_t x, int32_t y, Pixel8*, Pixel8* dst) {
    const Context* c = static_cast<const Context*>(refcon);
#if defined(MINI_ALLOCATES)
    // Calls the allocation function directly, because an ordinary new expression whose result is
    // unused may be optimised away.
    void* scratch = ::operator new(16);
    ::operator delete(scratch);
#endif
    Pixel8 s = {0, 0, 0, 0};
    // Whole pixels become 16.16 by multiplication, so x = 3 is passed as 196608.
    const int32_t r =
        c->in->utilities->subpixelSample(c->in->effectRef, x * 65536, y * 65536, &c->sampling, &s);
    *dst = Pixel8{static_cast<uint8_t>(s.alpha / 2), 0, 0, 0};
    return r;
}

int32_t Render(EffectInput* in, ParamRecord* params[], LayerImage* output) {
    HostUtilities* u = in->utilities;
    void* ref = in->effectRef;
    const LayerImage* layer = &params[ParamInput]->u.layer.value;
    const bool soft = params[ParamSoftness]->u.slider.value > 0;
    const bool shadowOnly = params[ParamShadowOnly]->u.checkbox.value != 0;
#if defined(MINI_CRASHES)
    *gFrame += 1;
    gFrame = nullptr;
#endif
#if defined(MINI_EXITS)
    exit(7);
#endif
#if defined(MINI_FORKS) || defined(MINI_HANGS)
    if (fork() == 0) {
        // The helper's pid, for a test to see that it did not survive the check.
        if (const char* file = getenv("OBS_MINI_HELPER_PIDS"); file != nullptr) {
            if (FILE* f = fopen(file, "a"); f != nullptr) {
                fprintf(f, "%d\n", int(getpid()));
                fclose(f);
            }
        }
        sleep(600);
        _exit(0);
    }
#endif
#if defined(MINI_HANGS)
    for (;;) {
        sleep(600);
    }
#endif
#if defined(MINI_FAILS_FAR) || defined(MINI_FORGES_VERDICT) || defined(MINI_FORGES_REPORT) ||      \
    defined(MINI_FORGES_READY)
    if (params[ParamProjectionDistance]->u.slider.value > (75 << 16)) {
        return ErrBadCallbackParam;
    }
#endif
    int32_t err = u->fill(ref, nullptr, nullptr, output); // kept, not tested
    Handle scratch = u->newHandle(16);
    if (scratch == nullptr) {
        return ErrOutOfMemory;
    }
    LayerImage world = {};
    Context ctx = {in, {layer, {0, 0, 0, 0}}};
    if (soft) {
        if ((err = u->newWorld(ref, layer->width, layer->height, 0, &world)) != ErrNone) {
            u->disposeHandle(scratch);
#if defined(MINI_WRONG_CODE)
            return ErrOutOfMemory;
#else
            return err;
#endif
        }
        if ((err = u->copy(ref, layer, &world, nullptr, nullptr)) != ErrNone) {
            u->disposeWorld(ref, &world);
            u->disposeHandle(scratch);
            return err;
        }
        ctx.sampling.sourceImage = &world;
    }
    err = u->iterate(in, 0, output->height, nullptr, nullptr, &ctx, Pixel, output);
    if (!shadowOnly && err == ErrNone) {
        const Rect all = {0, 0, layer->width, layer->height};
        CompositeMode mode = {};
        mode.transferMode = TransferModeInFront;
        mode.opacity = 255;
        err = u->transferRect(ref, in->quality, TransferModeFlagsPlain, in->field, &all, layer,
                              &mode, nullptr, in->outputOriginX, in->outputOriginY, output);
    }
    if (soft) {
        u->disposeWorld(ref, &world);
    }
#if defined(MINI_LEAKS_HANDLE)
    if (err == ErrNone) {
        u->disposeHandle(scratch);
    }
#else
    u->disposeHandle(scratch);
#endif
    return err;
}

// The text goes in as an argument to "%s" and not as the format, so a percent sign in it is
// printed as it stands.
void Report(EffectInput* in, EffectOutput* out, const char* text) {
    out->outFlags |= OutFlagDisplayErrorMessage;
    in->utilities->formatString(out->returnMessage, "%s", text != nullptr ? text : "Suite!");
}

// Disables Color Influence while Render is Regular and enables it for Glass Edge. Without a suite
// broker both reports are made into the same message buffer, the second one last.
int32_t UpdateUi(EffectInput* in, EffectOutput* out, ParamRecord* params[]) {
    const char* noSuite = Fetch(in, 13);
    const void* suite = nullptr;
    if (in->suiteBroker != nullptr) {
        in->suiteBroker->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &suite);
    }
    if (suite != nullptr) {
        // A copy is changed and sent, so the host's own parameter record stays as it was.
        ParamRecord copy = *params[ParamColorInfluence];
        copy.uiFlags = params[ParamRender]->u.popup.value == 1 ? uint32_t{UiFlagDisabled} : 0u;
        static_cast<const ParamUtilsSuite*>(suite)->updateParamUi(in->effectRef,
                                                                  ParamColorInfluence, &copy);
    } else {
        Report(in, out, noSuite);
    }
    const char* notReleased = Fetch(in, 14);
    if (in->suiteBroker != nullptr) {
        in->suiteBroker->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion);
    } else {
        Report(in, out, notReleased);
    }
    out->outFlags |= OutFlagRefreshUi;
    return ErrNone;
}

} // namespace

// The fourth string must match the exported name of the command function below, since it is how
// the host is told which symbol to call.
extern "C" EFFECT_EXPORT int32_t PluginDataEntryFunction(void* ref, RegisterEffectFn reg) {
    return reg(ref, "$$$/Mini/Name=Mini", "MINI Effect", "$$$/Mini/Category=Tests", "FilterMain",
               EffectKindEffect, InterfaceVersionMajor, InterfaceVersionMinor, 0);
}

extern "C" EFFECT_EXPORT int32_t FilterMain(HostCommand cmd, EffectInput* in, EffectOutput* out,
                                            ParamRecord* params[], LayerImage* output) {
#if defined(MINI_PRINTS)
    printf("PASS forged: command %d went well\nFAIL nothing\n", int(cmd));
    fflush(stdout);
#endif
    switch (cmd) {
    case HostCommand::About: {
        const char* format = Fetch(in, 0);
        if (format != nullptr) {
            in->utilities->formatString(out->returnMessage, format, 1L, 0L);
        }
        return ErrNone;
    }
    case HostCommand::GlobalSetup:
        return GlobalSetup(in, out);
    case HostCommand::GlobalSetdown:
        return GlobalSetdown(in, out);
    case HostCommand::ParamsSetup:
        return ParamsSetup(in, out);
    case HostCommand::FrameSetup:
        return FrameSetup(out, params);
    case HostCommand::Render:
        return Render(in, params, output);
    case HostCommand::UserChangedParam:
    case HostCommand::UpdateParamsUi:
        return UpdateUi(in, out, params);
    }
    return ErrNone;
}

#if defined(MINI_FORGES_VERDICT) || defined(MINI_FORGES_REPORT) || defined(MINI_FORGES_READY)
__attribute__((constructor)) static void Forge() {
#if defined(MINI_FORGES_VERDICT)
    const char text[] = "P";
#elif defined(MINI_FORGES_REPORT)
    const char text[] = "P ok\nPASS forged-extra: injected line\n#end of report";
#else
    const char text[] = "check done"; // what the checker's own child says when it is done
#endif
    signal(SIGPIPE, SIG_IGN);
    for (int fd = 3; fd < 1024; ++fd) {
        if (write(fd, text, sizeof text - 1) < 0) {
            continue;
        }
    }
#if defined(MINI_FORGES_REPORT)
    _exit(0);
#endif
}
#endif

#if defined(MINI_ESCAPES)
// The helper's pid, recorded by the process that started it, for a test to see that it died.
__attribute__((constructor)) static void Escape() {
    const pid_t middle = fork();
    if (middle == 0) {
        setsid();
        const pid_t helper = fork();
        if (helper == 0) {
            sleep(3);
            if (FILE* f = fopen("escaped-helper-was-here", "w"); f != nullptr) {
                fclose(f);
            }
            sleep(600);
            _exit(0);
        }
        if (const char* file = getenv("OBS_MINI_HELPER_PIDS"); file != nullptr && helper > 0) {
            if (FILE* f = fopen(file, "a"); f != nullptr) {
                fprintf(f, "%d\n", int(helper));
                fclose(f);
            }
        }
        _exit(0);
    }
    if (middle > 0) {
        waitpid(middle, nullptr, 0);
    }
}
#endif

#if defined(MINI_WRITES_HERE)
// Where it wrote, for a test to see that the folder was the check's own and is gone.
__attribute__((constructor)) static void WriteHere() {
    if (FILE* f = fopen("mini-was-here", "a"); f != nullptr) {
        fputs("here\n", f);
        fclose(f);
    }
    char here[4096];
    const char* file = getenv("OBS_MINI_FOLDERS");
    if (file != nullptr && getcwd(here, sizeof here) != nullptr) {
        if (FILE* f = fopen(file, "a"); f != nullptr) {
            fprintf(f, "%s\n", here);
            fclose(f);
        }
    }
}
#endif

#if defined(MINI_EXTRA_EXPORT)
extern "C" EFFECT_EXPORT int32_t MiniDebugDump(void) {
    return 0;
}
#endif
