// Checks of the parameter definitions, and renders at the values they allow.
#include <cstring>
#include <random>

#include "checks.h"
#include "param_values.h"
#include "wording.h"

namespace obs::checker::detail {

namespace mh = obs::minihost;

// Looks only at what ParamsSetup defined and renders nothing. Problems are gathered over all
// parameters instead of stopping at the first, so one run can show several mistakes.
Outcome checkDefinitions(const Options& o) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx); !err.empty()) {
        return fail(err);
    }
    std::vector<std::string> problems;
    const auto list = fx.instance->params().list();
    for (const mh::ParamInfo& p : list) {
        const std::string who = "parameter " + std::to_string(p.index) + " \"" + p.name + "\"";
        // Measured on the raw definition the effect filled in. strnlen returns the full buffer
        // size when it finds no terminator, which is what the next test looks for.
        const size_t nameLength = strnlen(p.definition.name, sizeof p.definition.name);
        if (nameLength >= sizeof p.definition.name) {
            problems.push_back(who + ": name not terminated within 32 bytes");
        }
        if (p.name.size() > 31) {
            problems.push_back(who + ": name of " + std::to_string(p.name.size()) +
                               " bytes, over 31");
        }
        // The id has to equal the index, so a parameter moved in the list without a new id is
        // reported.
        if (p.definition.id != p.index) {
            problems.push_back(who + ": id " + std::to_string(p.definition.id) +
                               " where its index is " + std::to_string(p.index));
        }
        // True for an empty name as well as for one made of spaces, since the search finds no
        // other character in either.
        const bool blank = p.name.find_first_not_of(' ') == std::string::npos;
        switch (p.type) {
        case ParamTypeFixedSlider: {
            if (blank) {
                problems.push_back(who + ": no name");
            }
            // A default that is not a double is replaced by a number just below the range, so the
            // range test further down reports it. With a minimum of 0 it becomes -1.
            const double d = std::get_if<double>(&p.defaultValue) ? std::get<double>(p.defaultValue)
                                                                  : p.validMin - 1;
            // Written as a negation so that a NaN limit, for which every comparison is false,
            // counts as a problem too.
            if (!(p.validMin <= p.validMax)) {
                problems.push_back(who + ": accepted range " + describe(p.validMin) + ".." +
                                   describe(p.validMax) + " is empty");
            }
            if (d < p.validMin || d > p.validMax) {
                problems.push_back(who + ": default " + describe(d) + " outside " +
                                   describe(p.validMin) + ".." + describe(p.validMax));
            }
            // The slider may cover less than the accepted range but never more, and its ends must
            // be in order. With 0..100 accepted, a slider of 0..50 passes and one of 0..200 does
            // not.
            if (p.sliderMin > p.sliderMax || p.sliderMin < p.validMin || p.sliderMax > p.validMax) {
                problems.push_back(who + ": slider " + describe(p.sliderMin) + ".." +
                                   describe(p.sliderMax) + " not inside the accepted " +
                                   describe(p.validMin) + ".." + describe(p.validMax));
            }
            if (p.precision < 0 || p.precision > 6) {
                problems.push_back(who + ": precision " + std::to_string(p.precision));
            }
            break;
        }
        case ParamTypePopup: {
            if (blank) {
                problems.push_back(who + ": no name");
            }
            const int32_t count = p.definition.u.popup.choiceCount;
            // The count below 1 is tested first, so a negative count is never turned into a huge
            // size_t for the comparison with the choices read from the text.
            if (count < 1 || size_t(count) != p.choices.size()) {
                problems.push_back(who + ": " + std::to_string(count) + " choices declared, " +
                                   std::to_string(p.choices.size()) + " in its text");
            }
            for (const std::string& c : p.choices) {
                if (c.empty()) {
                    problems.push_back(who + ": an empty choice");
                }
            }
            const auto* d = std::get_if<int32_t>(&p.defaultValue);
            // Choices are numbered from 1: with three of them, 1 to 3 are valid defaults and 0 is
            // not. A default of another type gives a null pointer here and is reported in the same
            // way.
            if (d == nullptr || *d < 1 || *d > count) {
                problems.push_back(who + ": default outside its choices");
            }
            break;
        }
        case ParamTypeCheckbox:
            // A checkbox may carry its text in the label alone, so a blank name is a problem only
            // when the label is empty too.
            if (blank && p.label.empty()) {
                problems.push_back(who + ": neither a name nor a label");
            }
            break;
        case ParamTypeColor:
        case ParamTypePoint:
            if (blank) {
                problems.push_back(who + ": no name");
            }
            break;
        default:
            problems.push_back(who + ": unknown type " + std::to_string(p.type));
        }
    }
    if (!problems.empty()) {
        std::string why = problems.front();
        // The message holds at most six problems, the first one and five more, to keep it
        // readable.
        for (size_t i = 1; i < problems.size() && i < 6; ++i) {
            why += "; " + problems[i];
        }
        return fail(why);
    }
    return pass(std::to_string(list.size()) + " definitions within their own ranges");
}

namespace {

// Renders and checks one state of the parameters; empty when all is well.
std::string renderProblem(LoadedEffect& fx) {
    // Renders with the values the instance holds at this moment, so the caller sets them first.
    const mh::RenderResult r = fx.instance->render(requestFor(fx.layer));
    std::string why;
    if (!r.status.ok()) {
        why = "render failed: " + r.status.message;
    } else if (r.output.empty()) {
        why = "no output";
    } else if (r.originX < 0 || r.originY < 0 ||
               int64_t(r.originX) + fx.layer.width() > r.output.width() ||
               int64_t(r.originY) + fx.layer.height() > r.output.height()) {
        // Where the output is larger, the layer must lie inside it.
        if (r.output.width() >= fx.layer.width() && r.output.height() >= fx.layer.height()) {
            // Reached only when the output is at least as large as the layer both ways; a smaller
            // output is not held to this rule. For a layer 23 wide at x = 5, an output 30 wide
            // holds it (28 <= 30), while one 27 wide does not.
            why = "the layer at (" + std::to_string(r.originX) + ", " + std::to_string(r.originY) +
                  ") does not lie inside the " + std::to_string(r.output.width()) + "x" +
                  std::to_string(r.output.height()) + " output";
        }
    }
    // Asked even when the render has failed, and added to that reason. It also empties the lists,
    // so the next state is not blamed for this one's problems.
    if (std::string c = conductProblems(*fx.instance); !c.empty()) {
        why += (why.empty() ? "" : "; ") + c;
    }
    return why;
}

} // namespace

// Varies one parameter at a time on a single instance while the others stay at their defaults. The
// first refused value or bad render ends the check, and the message carries the seed so that the
// run can be repeated.
Outcome checkParamValues(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx, optionsWith(2)); !err.empty()) {
        return fail(err);
    }
    std::mt19937_64 rng(seed);
    int renders = 0;
    for (const mh::ParamInfo& p : fx.instance->params().list()) {
        // Clears away the last value tried on the parameter before, which would otherwise stay set
        // during this one's renders.
        fx.instance->params().resetToDefaults();
        // The state before the first value is the default just restored. The previous value is
        // reported because the renders share one instance, so a failure may depend on what was
        // rendered before it.
        mh::ParamValue previous = p.defaultValue;
        // 23 and 17 are the layer size loadEffect uses by default, and the point values are scaled
        // from them. If that default changes, these must change with it. With 3 random values,
        // each parameter of a known type gets 6 renders.
        for (const auto& [kind, value] : valuesWorthTrying(p, 23, 17, rng, 3)) {
            const mh::Status st = fx.instance->setParam(p.index, value);
            if (!st.ok()) {
                return fail("\"" + p.name + p.label + "\": its " + kind + " value " +
                            describe(value) + " is refused: " + st.message);
            }
            ++renders;
            if (std::string why = renderProblem(fx); !why.empty()) {
                return fail("\"" + p.name + p.label + "\" " + kind + ": previous value " +
                            describe(previous) + ", current value " + describe(value) + ": " + why +
                            " (seed " + std::to_string(seed) + ")");
            }
            previous = value;
        }
    }
    return pass(std::to_string(renders) +
                " renders at the minimum, maximum, default and 3 "
                "random values of every parameter (seed " +
                std::to_string(seed) + ")");
}

namespace {

// An empty set reads as "defaults", which is right for the first set of checkRandomSets: nothing
// had been changed before it.
std::string describeAll(const std::vector<std::pair<std::string, mh::ParamValue>>& set) {
    std::string t;
    for (const auto& [name, v] : set) {
        t += (t.empty() ? "" : ", ") + name + " " + describe(v);
    }
    return t.empty() ? "defaults" : t;
}

} // namespace

// Changes all listed parameters together before each render, to reach combinations that the
// one-at-a-time check does not. A value refused by setParam fails the check at once.
Outcome checkRandomSets(const Options& o, uint64_t seed) {
    LoadedEffect fx;
    if (std::string err = startEffect(o.library, fx, optionsWith(2)); !err.empty()) {
        return fail(err);
    }
    // Mixing a constant into the seed gives this check a random sequence different from that of
    // checkParamValues, even when both get the same seed.
    std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
    constexpr int kSets = 12;
    std::vector<std::pair<std::string, mh::ParamValue>> previous;
    for (int i = 0; i < kSets; ++i) {
        std::vector<std::pair<std::string, mh::ParamValue>> current;
        // No reset to defaults is needed between sets, since this loop gives every listed
        // parameter a new value.
        for (const mh::ParamInfo& p : fx.instance->params().list()) {
            const mh::ParamValue v = randomValue(p, 23, 17, rng);
            if (!fx.instance->setParam(p.index, v).ok()) {
                return fail("\"" + p.name + p.label + "\" refuses " + describe(v));
            }
            // Uses the label where the name is blank, as it may be for a checkbox, so that each
            // value in a failure message can be recognised.
            current.emplace_back(
                p.name.find_first_not_of(' ') == std::string::npos ? p.label : p.name, v);
        }
        if (std::string why = renderProblem(fx); !why.empty()) {
            return fail("set " + std::to_string(i + 1) + ": " + why + "; previous values: " +
                        describeAll(previous) + "; current values: " + describeAll(current) +
                        " (seed " + std::to_string(seed) + ")");
        }
        // Moved only after the failure message can no longer need it; current is built anew in the
        // next round.
        previous = std::move(current);
    }
    return pass(std::to_string(kSets) + " renders with every parameter random (seed " +
                std::to_string(seed) + ")");
}

} // namespace obs::checker::detail
