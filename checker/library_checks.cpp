// Checks of the library as a host first meets it: what it exports, what its registration
// announces, and how long loading and set-up take.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "checks.h"
#include "elf_symbols.h"
#include "wording.h"

namespace obs::checker::detail {

namespace mh = obs::minihost;

// Compares the exported names with the two entry points in both directions. Reading the file needs
// no loading, so none of the library's code runs here. A file with no exports at all is no read
// error; it fails with both names missing.
Outcome checkExports(const Options& o) {
    std::string error;
    const std::vector<std::string> names = exportedSymbols(o.library, error);
    if (!error.empty()) {
        return fail(error);
    }
    const std::set<std::string> want = {"FilterMain", "PluginDataEntryFunction"};
    std::vector<std::string> extra, missing;
    for (const std::string& n : names) {
        if (want.count(n) == 0) {
            extra.push_back(n);
        }
    }
    for (const std::string& w : want) {
        if (std::find(names.begin(), names.end(), w) == names.end()) {
            missing.push_back(w);
        }
    }
    if (extra.empty() && missing.empty()) {
        return pass("exports exactly FilterMain and PluginDataEntryFunction");
    }
    std::string why;
    if (!missing.empty()) {
        why += "missing:";
        for (const auto& m : missing) {
            why += " " + m;
        }
    }
    if (!extra.empty()) {
        why += std::string(why.empty() ? "" : "; ") + std::to_string(extra.size()) +
               " symbol(s) exported beyond the two entry points:";
        // Lists eight names at most, while the count before them covers all.
        for (size_t i = 0; i < extra.size() && i < 8; ++i) {
            why += " " + extra[i];
        }
    }
    return fail(why);
}

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ms(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", v);
    return buf;
}

// A copy of one registration call. The defaulted comparison covers every field, so any difference
// between two registrations shows.
struct Announced {
    std::string nameKey, matchName, categoryKey, entryPointName;
    int32_t kind = 0, major = 0, minor = 0, reserved = 0;
    bool operator==(const Announced&) const = default;
};

// Handed to the library as the host's callback; `ref` comes back as the vector checkDescriptor()
// passed in. Returning 0 accepts the effect.
int32_t collect(void* ref, const char* nameKey, const char* matchName, const char* categoryKey,
                const char* entryPointName, int32_t kind, int32_t major, int32_t minor,
                int32_t reserved) {
    auto* list = static_cast<std::vector<Announced>*>(ref);
    // A null pointer cannot become a std::string, so it is recorded as "\x01". That text has no
    // '=', so it fails as a name or category, and the identifying name is tested for it directly.
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string("\x01"); };
    list->push_back(Announced{text(nameKey), text(matchName), text(categoryKey),
                              text(entryPointName), kind, major, minor, reserved});
    return 0;
}

// "key=default" with a key of the form "$$$/..." and a default text after the first '='.
std::string keyTextProblem(const char* field, const std::string& t) {
    const size_t eq = t.find('=');
    if (eq == std::string::npos) {
        return std::string(field) + " \"" + t + "\" has no '=' between key and default text";
    }
    // The prefix takes positions 0 to 3, so an '=' at 4 means an empty key: "$$$/=Text" fails,
    // "$$$/a=Text" passes with eq = 5.
    if (t.rfind("$$$/", 0) != 0 || eq <= 4) {
        return std::string(field) + " \"" + t + "\" has no key of the form $$$/...";
    }
    if (eq + 1 == t.size()) {
        return std::string(field) + " \"" + t + "\" has an empty default text";
    }
    return {};
}

} // namespace

Outcome checkDescriptor(const Options& o) {
    // RTLD_NOW resolves every function at once, so an unresolved one fails here and not at its
    // first call.
    void* h = ::dlopen(mh::loadablePath(o.library).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* e = ::dlerror();
        return fail(std::string("cannot load: ") + (e ? e : "unknown reason"));
    }
    // Closes the library on every return below. It must stay open until the end, as the entry
    // points are looked up in it.
    struct Closer {
        void* h;
        ~Closer() { ::dlclose(h); }
    } closer{h};
    auto entry = reinterpret_cast<PluginDataEntryFn>(::dlsym(h, "PluginDataEntryFunction"));
    if (entry == nullptr) {
        return fail("PluginDataEntryFunction is not exported");
    }
    // Registers twice in the same process, to catch a library whose announcement changes with
    // state kept from the first call. Order counts in the comparison as well.
    std::vector<Announced> first, second;
    const int32_t r1 = entry(&first, collect);
    const int32_t r2 = entry(&second, collect);
    if (r1 != 0 || r2 != 0) {
        return fail("registration returned " + std::to_string(r1) + " with a host that accepts");
    }
    if (first.empty()) {
        return fail("registration announced no effect");
    }
    if (!(first == second)) {
        return fail("two registrations announced different descriptors");
    }
    for (const Announced& a : first) {
        for (const std::string& p :
             {keyTextProblem("name", a.nameKey), keyTextProblem("category", a.categoryKey)}) {
            if (!p.empty()) {
                return fail(p);
            }
        }
        // The identifying name must be given directly, without the "$$$/" key form that the name
        // and category require.
        if (a.matchName.empty() || a.matchName == "\x01" || a.matchName.rfind("$$$/", 0) == 0) {
            return fail("identifying name \"" + a.matchName + "\" is not a plain text");
        }
        if (a.kind != EffectKindEffect) {
            return fail("kind " + hex(uint32_t(a.kind)) + " is not 'eFKT'");
        }
        // The announced entry point is looked up by name, so a misspelt one is found here without
        // being called.
        if (a.entryPointName.empty() || ::dlsym(h, a.entryPointName.c_str()) == nullptr) {
            return fail("entry point \"" + a.entryPointName + "\" does not resolve");
        }
        if (a.reserved != 0) {
            return fail("reserved info is " + std::to_string(a.reserved) + ", not 0");
        }
    }
    // Our loader's own reading of it must agree.
    auto lib = mh::Library::open(o.library);
    if (!lib) {
        return fail("the host refuses it: " + lib.status().message);
    }
    const Announced& a = first.front();
    return pass(std::to_string(first.size()) + " effect: \"" + a.matchName + "\", entry " +
                a.entryPointName + ", kind eFKT, version " + std::to_string(a.major) + "." +
                std::to_string(a.minor));
}

// Times two stretches, opening the library and start(), and leaves out the creation of the
// instance between them.
Outcome checkLoadTime(const Options& o) {
    const auto t0 = Clock::now();
    auto lib = mh::Library::open(o.library);
    // Read before the result is tested, so that nothing but the opening is measured.
    const double loadMs = millisecondsSince(t0);
    if (!lib) {
        return fail("cannot load: " + lib.status().message);
    }
    auto inst = mh::Instance::create(*lib, {});
    if (!inst) {
        return fail(inst.status().message);
    }
    const auto t1 = Clock::now();
    const mh::Status st = (*inst)->start();
    const double setupMs = millisecondsSince(t1);
    if (!st.ok()) {
        return fail("set-up failed: " + st.message);
    }
    constexpr double kLimitMs = 100.0;
    const std::string figures = "loading and registration " + ms(loadMs) +
                                ", GlobalSetup and ParamsSetup " + ms(setupMs) + " (limit " +
                                ms(kLimitMs) + ")";
    // The limit holds for the sum and is exclusive: 60 ms of loading and 40 ms of set-up make 100
    // ms and fail. Both outcomes carry the same figures.
    if (loadMs + setupMs >= kLimitMs) {
        return fail(figures);
    }
    return pass(figures);
}

} // namespace obs::checker::detail
