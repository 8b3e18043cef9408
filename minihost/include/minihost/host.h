// minihost: our host library. It loads an effect library, drives its lifecycle, keeps its
// parameters, serves every host service of host/services.h and watches the effect's conduct.
//
// Use:
//   auto lib = minihost::Library::open("libObscurandelle.so");          // Result<LibraryPtr>
//   auto inst = minihost::Instance::create(*lib, {});                    // Result<InstancePtr>
//   (*inst)->start();                          // GlobalSetup + ParamsSetup, Status
//   (*inst)->setParam(index, value);           // checked against the accepted range
//   auto r = (*inst)->render({.layer = &layer, .scale = {{1, 2}, {1, 2}}});
//   // r.status, r.output, r.originX/Y, r.leaks
//
// Errors are values (Status, Result<T>); nothing in this library throws across its API and no
// exception leaves a service function, which the effect calls from C-style code.
//
// Coordinates and units: images are straight-alpha Pixel8 (alpha, red, green, blue in memory),
// rows 64-byte aligned. Point parameters are set and read in layer pixels at full scale; the
// render driver scales them by the render scale. Sliders are set as doubles (their real value,
// e.g. 0.5 for 50 %) or as raw Fixed words.
//
// Threads: one Instance may run several render() calls at once on different threads; every
// other member is for one thread at a time, but may run while renders are in flight (parameter
// changes take effect from the next render, which snapshots the values when it starts).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "abi/interface.h"

// Pixels compare as their four bytes (host side only; the effect copies them as one word).
inline bool operator==(const Pixel8& a, const Pixel8& b) {
    return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

namespace minihost {

// ---------------------------------------------------------------------------------------------
// Errors as values.

struct Status {
    int32_t code = ErrNone; // ErrNone, an ErrorCode, or the effect's own nonzero code
    std::string message;    // empty on success

    bool ok() const { return code == ErrNone; }
    static Status success() { return {}; }
    static Status error(int32_t c, std::string m) { return {c, std::move(m)}; }
};

template <class T> class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) {
        if (status_.ok()) {
            status_ = Status::error(ErrInternalFault, "empty result");
        }
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Status& status() const { return status_; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

private:
    std::optional<T> value_;
    Status status_;
};

// ---------------------------------------------------------------------------------------------
// Limits the host enforces on what the effect (and the caller) may ask for.

struct Limits {
    int32_t maxSide = 32768;                     // pixels, per side of any image
    uint64_t memoryCap = uint64_t(8) << 30;      // bytes of live images and handles per instance
    uint64_t maxHandleBytes = uint64_t(1) << 30; // one newHandle request
};

// ---------------------------------------------------------------------------------------------
// An owned straight-alpha image, rows 64-byte aligned. Move-only.

class Image {
public:
    Image() = default;
    Image(Image&&) noexcept;
    Image& operator=(Image&&) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image();

    // Sides 1..limits.maxSide; pixels zero-filled. ErrBadCallbackParam for bad sides,
    // ErrOutOfMemory when the bytes cannot be had.
    static Result<Image> create(int32_t width, int32_t height, const Limits& limits = {});
    // As create, but a block recycled from a freed image keeps the bytes it held; `zeroed` tells
    // whether the pixels are known to be 0 (a fresh block). For images written before they are
    // read, so that their memory need not be cleared twice.
    static Result<Image> createUncleared(int32_t width, int32_t height, const Limits& limits,
                                         bool& zeroed);
    // From r, g, b, a bytes per pixel; `strideBytes` 0 means width * 4.
    static Result<Image> fromRgba8(std::span<const uint8_t> rgba, int32_t width, int32_t height,
                                   int64_t strideBytes = 0, const Limits& limits = {});
    // To r, g, b, a bytes, rows tightly packed (width * 4 bytes each).
    std::vector<uint8_t> toRgba8() const;
    void toRgba8(std::span<uint8_t> dest) const; // dest holds width * height * 4 bytes

    Result<Image> clone() const;

    bool empty() const { return data_ == nullptr; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int64_t rowBytes() const { return rowBytes_; }
    Pixel8* row(int32_t y) { return reinterpret_cast<Pixel8*>(bytes() + y * rowBytes_); }
    const Pixel8* row(int32_t y) const {
        return reinterpret_cast<const Pixel8*>(bytes() + y * rowBytes_);
    }
    Pixel8& at(int32_t x, int32_t y) { return row(y)[x]; }
    const Pixel8& at(int32_t x, int32_t y) const { return row(y)[x]; }
    // True when both have the same size and the same pixel bytes (padding ignored).
    bool samePixels(const Image& other) const;

    // A record for the boundary; hostRef is null until the host registers it for a call.
    LayerImage record() const;

private:
    uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(data_); }
    void release();

    void* block_ = nullptr; // the allocation; data_ is its first 64-byte boundary
    uint64_t capacity_ = 0; // bytes of block_
    Pixel8* data_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int64_t rowBytes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Locale file: lines KEY=TEXT (UTF-8); blank (or all-space) lines and lines starting with '#'
// are ignored; a '\r' before the line end and a leading byte-order mark are dropped.

class Locale {
public:
    static constexpr uint64_t kMaxFileBytes = 1 << 20;
    static constexpr size_t kMaxLineBytes = 4096;

    // A line without '=', with an empty key, a repeated key, invalid UTF-8, or over the caps is
    // refused with ErrBadCallbackParam and a message naming the line.
    static Result<Locale> load(const std::string& path);
    static Result<Locale> parse(std::string_view text, std::string_view sourceName = "locale");

    // The translation of `key`, or null.
    const std::string* find(std::string_view key) const;
    size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_; // sorted by key
};

// Splits a key-with-default text ("key=default") at its first '='. nullopt without '='.
std::optional<std::pair<std::string, std::string>> splitKeyText(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The loader.

struct EffectDescriptor {
    std::string nameKey;     // key part of the display-name text
    std::string displayName; // the locale's translation of nameKey, else its default text
    std::string matchName;   // identifying name, plain text
    std::string categoryKey;
    std::string category; // translated like displayName
    std::string entryPointName;
    int32_t kind = 0;
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
    int32_t reservedInfo = 0;
    FilterMainFn entry = nullptr; // resolved by entryPointName
};

class Library;
using LibraryPtr = std::shared_ptr<const Library>;

class Library {
public:
    // dlopen(path, RTLD_NOW | RTLD_LOCAL), PluginDataEntryFunction, the descriptors, their entry
    // points. Refused (ErrBadCallbackParam with a message) when the library cannot be opened,
    // lacks a symbol, announces nothing, announces a kind other than 'eFKT' or a text without
    // its key-with-default form, or its registration returns nonzero.
    static Result<LibraryPtr> open(const std::string& path, const Locale* locale = nullptr);
    // The same from functions linked into the caller; every entry point name resolves to
    // `filterMain`.
    static Result<LibraryPtr> fromFunctions(PluginDataEntryFn registration, FilterMainFn filterMain,
                                            const Locale* locale = nullptr);

    ~Library(); // unloads
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<EffectDescriptor>& descriptors() const { return descriptors_; }

private:
    Library() = default;
    std::string path_;
    void* handle_ = nullptr;
    std::vector<EffectDescriptor> descriptors_;
};

// ---------------------------------------------------------------------------------------------
// Parameters as the host keeps them.

struct PointValue {
    double x = 0; // layer pixels at full scale
    double y = 0;
    bool operator==(const PointValue&) const = default;
};

// One value of any parameter type: colour, slider (real value), point, popup index (from 1),
// checkbox.
using ParamValue = std::variant<std::monostate, Pixel8, double, PointValue, int32_t, bool>;

struct ParamInfo {
    int32_t index = 0; // 1..9
    ParamType type = ParamTypeLayer;
    std::string name;                 // as copied into the record (may be " " for checkboxes)
    std::string label;                // checkbox label text, else empty
    std::vector<std::string> choices; // popup entries, split on '|'
    uint32_t flags = 0;               // ParamFlag*
    uint32_t uiFlags = 0;             // UiFlag*, as updateParamUi last set them
    // Sliders: ranges as real values, precision, percent display.
    double validMin = 0, validMax = 0, sliderMin = 0, sliderMax = 0;
    int32_t precision = 0;
    bool percent = false;
    // Points: defaults in percent of the layer's size, and whether the point must stay inside.
    double xDefaultPercent = 0, yDefaultPercent = 0;
    bool restrictBounds = false;
    ParamValue defaultValue;  // points: the default in pixels of the store's layer size
    ParamValue value;         // current value
    ParamRecord definition{}; // the record as addParam received it (text pointers cleared)
};

class ParamStore {
public:
    // A host's own bound on definitions after the input layer, far beyond any effect's panel, so
    // that a runaway ParamsSetup stops early.
    static constexpr int32_t kMaxParams = 4096;

    size_t size() const { return params_.size(); }
    bool empty() const { return params_.empty(); }
    // index 1..size(); nullopt when out of range.
    std::optional<ParamInfo> find(int32_t index) const;
    // By name, or by label for a parameter whose name is blank; case-sensitive.
    std::optional<ParamInfo> find(std::string_view nameOrLabel) const;
    std::vector<ParamInfo> list() const; // a copy, in index order

    // The layer size that point defaults are taken from.
    void setLayerSize(int32_t width, int32_t height);
    std::pair<int32_t, int32_t> layerSize() const { return {layerWidth_, layerHeight_}; }

    // Typed setters. A value outside the accepted range (validMin..validMax for sliders,
    // 1..choiceCount for popups), a wrong type or an unknown index is refused with
    // ErrBadCallbackParam and a message that names the parameter and the range.
    Status set(int32_t index, const ParamValue& value);
    Status setColor(int32_t index, Pixel8 value);
    Status setSlider(int32_t index, double value);
    Status setSliderRaw(int32_t index, Fixed value);
    Status setPoint(int32_t index, PointValue value);
    Status setPopup(int32_t index, int32_t value);
    Status setCheckbox(int32_t index, bool value);
    void resetToDefaults();

    std::optional<Pixel8> color(int32_t index) const;
    std::optional<double> slider(int32_t index) const;
    std::optional<Fixed> sliderRaw(int32_t index) const;
    std::optional<PointValue> point(int32_t index) const; // at the store's layer size
    std::optional<int32_t> popup(int32_t index) const;
    std::optional<bool> checkbox(int32_t index) const;

    // Records with the current values for a call, one more than size(): [0] is the input layer
    // (left empty here), point values in pixels of a layer of the given size at full scale, then
    // times the scale.
    std::vector<ParamRecord> records(int32_t layerWidth, int32_t layerHeight,
                                     Rational scaleX = {1, 1}, Rational scaleY = {1, 1}) const;

    // Host side of addParam and updateParamUi.
    Status append(const ParamRecord& definition);
    Status updateUi(int32_t index, uint32_t uiFlags);

private:
    struct Entry {
        ParamRecord record; // value fields hold the current value; text pointers cleared
        std::string name, label, choiceText;
        std::optional<PointValue> point; // explicit point; nullopt: the default
    };
    Entry* entry(int32_t index);
    const Entry* entry(int32_t index) const;
    const Entry* entryOfType(int32_t index, int32_t type) const; // null: none of that type
    Entry* typed(int32_t index, int32_t type, Status& status);
    ParamInfo info(const Entry& e) const;
    static void resetValue(Entry& e);
    static PointValue pointAt(const Entry& e, int32_t width, int32_t height);
    static std::string label(const Entry& e); // the name, or the label when the name is blank

    std::vector<Entry> params_;
    int32_t layerWidth_ = 0;
    int32_t layerHeight_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Conduct and checking.

enum class Service : int32_t {
    AddParam,
    RegisterStrings,
    GetString,
    ReleaseStrings,
    NewHandle,
    DisposeHandle,
    FormatString,
    CopyString,
    Fill,
    Copy,
    NewWorld,
    DisposeWorld,
    SubpixelSample,
    Iterate,
    TransferRect,
    GetCallbackAddr,
    AcquireSuite,
    ReleaseSuite,
    UpdateParamUi,
    FastBlur,
    Count,
};
const char* serviceName(Service s); // "addParam", "fill", ...

// No command: a service called while no FilterMain call of this instance runs on the thread.
inline constexpr uint32_t kNoCommand = 0xFFFFFFFFu;

// One argument of a recorded call: null, an integer, a real or a text. Images are texts naming
// their role ("output", "layer", "world#3", "unknown"), rectangles texts "{l,t,r,b}".
struct CallArg {
    std::string name;
    std::variant<std::monostate, int64_t, double, std::string> value;
};

struct CallRecord {
    Service service = Service::Count;
    uint32_t command = kNoCommand; // the FilterMain command it ran in
    std::vector<CallArg> args;
    int64_t result = 0; // the code returned (null results: 0 for null, 1 for a value)
    const CallArg* arg(std::string_view name) const;
};

// A service called outside the commands (or the thread) that may call it.
struct Slip {
    Service service = Service::Count;
    uint32_t command = kNoCommand;
    std::string what;
};

// Something still held when it should not be.
struct Leak {
    enum class Kind { Handle, World, StringTable, Suite } kind = Kind::Handle;
    uint32_t command = kNoCommand; // the command after which it was found
    std::string what;
};

// Make the nth call (counted from 1) of `service` fail with `code`; Service::Count means the
// nth call of any service, counted across services. A failing call touches nothing and answers
// `code` (null for newHandle and getString).
struct FaultPlan {
    Service service = Service::Count;
    uint64_t nth = 1;
    int32_t code = ErrOutOfMemory;
};

struct Held {
    int64_t handles = 0;
    int64_t worlds = 0;
    int64_t stringTables = 0;
    int64_t suites = 0;
    uint64_t bytes = 0; // of live handles and worlds
};

// Wall time of one service call, from entry to return, for the services that answer with a code
// (all but newHandle, getString, copyString and subpixelSample; a sample's time is part of the
// iterate that calls it).
struct ServiceTime {
    Service service = Service::Count;
    uint64_t nanoseconds = 0;
};

// Called around each iterate on its command thread; a later measurement hooks in here.
struct IterateHooks {
    std::function<void()> onBegin{};
    std::function<void()> onEnd{};
};

// ---------------------------------------------------------------------------------------------
// Commands and renders.

struct CommandResult {
    int32_t code = ErrNone;
    std::string message; // returnMessage as the effect left it
    uint32_t outFlags = 0;
    bool showsError() const { return (outFlags & OutFlagDisplayErrorMessage) != 0; }
};

struct Progress {
    enum class Phase { Blur, Iterate } phase = Phase::Iterate;
    int64_t done = 0;  // BlurStage units for Blur, progressBase..progressFinal for Iterate
    int64_t total = 0; // BlurStage total, or progressFinal
};

struct RenderScale {
    Rational x{1, 1};
    Rational y{1, 1};
};

// Freed image memory is kept for the next images of about its size (at most 4 blocks, 512 MB),
// so repeated renders skip the kernel's zeroing of fresh pages. This gives it all back now.
void releaseImageCache();

// The layer as a render at `scale` sees it: each side round(side * m / n), at least 1 pixel,
// resampled by area averaging; at full scale a copy. Scales outside (0, 1] are refused.
Result<Image> scaleLayer(const Image& layer, RenderScale scale, const Limits& limits = {});

struct RenderRequest {
    const Image* layer = nullptr; // the layer at full scale
    RenderScale scale{};          // each axis num/den in (0, 1]
    int threads = 0;              // 0: the instance's pool; else a pool of that many threads
    const std::atomic<bool>* interrupt = nullptr;    // true: iterate and blur answer ErrInterrupted
    std::function<void(const Progress&)> progress{}; // on the thread that called render()
    int32_t quality = 0;
    int32_t field = 0;
};

struct RenderResult {
    Status status{}; // the effect's code and message, or the host's refusal
    Image output{};
    int32_t originX = 0; // the layer's top-left corner in the output
    int32_t originY = 0;
    std::vector<Leak> leaks{}; // what FrameSetup or Render left behind (reclaimed by the host)
};

// Records for the raw entry. prepareRecords() fills them as the host would; the caller may
// change anything before rawCall().
struct CallRecords {
    EffectInput in{};
    EffectOutput out{};
    std::vector<ParamRecord> params{}; // the input layer, then one per defined parameter
    std::vector<bool> nullParam{};     // as long as params; true: that entry is passed as null
    LayerImage output{};
    bool passParams = true; // false: FilterMain gets a null params array
    bool passOutput = true; // false: FilterMain gets a null output
};

// Placed in in.effectRef by prepareRecords; rawCall replaces it with the call's own reference.
inline void* const kAutoEffectRef = reinterpret_cast<void*>(uintptr_t(1));

struct InstanceOptions {
    std::shared_ptr<const Locale> locale{}; // null: the tables' default texts
    int threads = 0;                        // 0: one per hardware thread
    Limits limits{};
    bool recordCalls = false;   // record every service call (see records())
    bool recordSamples = false; // with recordCalls: subpixelSample calls too
    bool countCalls = false;    // count calls per service (always on while faults are set)
    bool timeServices = false;  // time every command-thread service call (see serviceTimes())
    IterateHooks iterateHooks{};
};

class Instance;
using InstancePtr = std::unique_ptr<Instance>;

class Instance {
public:
    static Result<InstancePtr> create(LibraryPtr library, InstanceOptions options = {},
                                      size_t descriptor = 0);
    ~Instance(); // GlobalSetdown when still set up, then frees what the effect left
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const EffectDescriptor& descriptor() const;
    const InstanceOptions& options() const;

    // Lifecycle. Each runs the command with records the host makes. globalSetup keeps
    // out.globalData and reports the effect's returnMessage as the Status message when it set
    // OutFlagDisplayErrorMessage. paramsSetup replaces the parameter store with the definitions
    // it collects.
    Status globalSetup();
    Status paramsSetup();
    Status start(); // globalSetup, then paramsSetup
    Result<std::string> about();
    CommandResult userChangedParam(int32_t index);
    CommandResult updateParamsUi();
    Status globalSetdown();
    bool isSetUp() const;

    uint32_t version() const;   // out.version of GlobalSetup
    uint32_t outFlags() const;  // of GlobalSetup
    uint32_t outFlags2() const; // of GlobalSetup

    // Parameters. setParam checks like ParamStore::set and sends UserChangedParam when the
    // parameter is supervised; it is the one way to change values while renders are in flight
    // (the store itself takes no lock: use params() to change it only between renders).
    const ParamStore& params() const;
    ParamStore& params();
    Status setParam(int32_t index, const ParamValue& value);

    // FrameSetup then Render of `request.layer`.
    RenderResult render(const RenderRequest& request);
    // FrameSetup alone: {code, out.width, out.height, out.originX, out.originY}.
    struct Frame {
        Status status{};
        int32_t width = 0, height = 0, originX = 0, originY = 0;
    };
    Frame frameSetup(const Image& layer, RenderScale scale = {});

    // The raw entry: any command value with caller-made records. `layer` and `output`, when
    // given, are made known to the services as the input layer and the output for this call;
    // prepareRecords puts their records in params[0] and output.
    CallRecords prepareRecords(const Image* layer = nullptr, Image* output = nullptr) const;
    int32_t rawCall(uint32_t command, CallRecords& records, const Image* layer = nullptr,
                    Image* output = nullptr);

    // Conduct.
    Held held() const;
    std::vector<Leak> leaks() const; // every leak found so far
    void clearLeaks();
    std::vector<Slip> slips() const;
    void clearSlips();
    // Checking.
    void setFaults(std::vector<FaultPlan> plans); // replaces the plans and resets the counts
    void clearFaults();
    uint64_t calls(Service s) const; // calls since the last setFaults/resetCounts
    uint64_t totalCalls() const;     // of every service: a checker fails 1, 2, ... up to this
    void resetCounts();
    std::vector<CallRecord> records() const;
    void clearRecords();
    // With timeServices: the calls in the order they returned (concurrent renders interleave),
    // at most 65536 kept until cleared.
    std::vector<ServiceTime> serviceTimes() const;
    void clearServiceTimes();

    struct State; // the host's bookkeeping, shared with the service functions

private:
    Instance() = default;
    std::unique_ptr<State> state_;
};

} // namespace minihost
