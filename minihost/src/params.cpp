/*
 * Keeps the parameters an effect defines, checks each definition and each new value, and gives
 * them back in two forms: ParamInfo in plain units, and the ParamRecord array an effect is called
 * with. append copies a definition into an Entry and starts it at its default; the setters then
 * change it by index, and set picks the setter from the type of the value. Indexes start at 1,
 * because slot 0 of the array from records is the input layer. A set point is kept outside the
 * record in layer pixels, while an unset one is worked out from percentages at each reading.
 * Nothing here locks, so callers that share a store must serialize access.
 */
#include <cmath>
#include <cstring>
#include <sstream>

#include "minihost/host.h"

namespace obs::minihost {

namespace {

// Longest text in bytes, terminator not counted, that append takes for popup choices or a checkbox
// label.
constexpr size_t kMaxChoiceText = 4096;

// The low 16 bits are the fraction, so 98304 becomes 1.5. A double holds every 32-bit word
// exactly, so toFixed turns the result back into the same word.
double fromFixed(Fixed f) {
    return double(f) / 65536.0;
}

// Nearest Fixed word, or nullopt beyond the 16.16 range.
std::optional<Fixed> toFixed(double v) {
    // NaN would slip through the range test below, since both comparisons are false for it, and
    // converting it to an integer is undefined.
    if (!std::isfinite(v)) {
        return std::nullopt;
    }
    // Rounding comes before the range test, so the number tested is the very one converted and a
    // value that rounds past INT32_MAX is refused.
    const double raw = std::nearbyint(v * 65536.0);
    if (raw < double(INT32_MIN) || raw > double(INT32_MAX)) {
        return std::nullopt;
    }
    return Fixed(raw);
}

// For callers that must write some word and cannot report a failure, as in records. NaN is not
// below zero, so it ends up as INT32_MAX.
Fixed toFixedClamped(double v) {
    if (auto f = toFixed(v)) {
        return *f;
    }
    return v < 0 ? INT32_MIN : INT32_MAX;
}

// Formats numbers for error messages with up to ten significant digits and no trailing zeros, so
// 0.5 stays "0.5".
std::string number(double v) {
    std::ostringstream s;
    s.precision(10);
    s << v;
    return s.str();
}

// Empty pieces are kept: "A||B" gives three strings, "A|" gives two and an empty text gives one
// empty string. append compares this count with choiceCount, so a change here changes which popups
// are accepted.
std::vector<std::string> splitChoices(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        out.push_back(
            text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    return out;
}

// Succeeds only if the terminator lies within the first limit + 1 bytes, so at most limit
// characters are copied. On false, out is left as it was.
bool boundedCopy(const char* text, size_t limit, std::string& out) {
    if (text == nullptr) {
        return false;
    }
    const void* end = std::memchr(text, 0, limit + 1);
    if (end == nullptr) {
        return false;
    }
    out.assign(text);
    return true;
}

Status bad(std::string message) {
    return Status::error(ErrBadCallbackParam, std::move(message));
}

} // namespace

// Turns a 1-based index into its slot. Zero, negative numbers and numbers past the end give null,
// so the input layer cannot be reached through the store. Do not hold the pointer across append.
ParamStore::Entry* ParamStore::entry(int32_t index) {
    if (index < 1 || size_t(index) > params_.size()) {
        return nullptr;
    }
    return &params_[size_t(index) - 1];
}

const ParamStore::Entry* ParamStore::entry(int32_t index) const {
    // Shares the bounds check with the other overload, which writes nothing; the result is const
    // again on return.
    return const_cast<ParamStore*>(this)->entry(index);
}

// Works on a local Entry and stores it after the last check, so a refused definition changes
// neither the store nor the numbering of those that follow.
Status ParamStore::append(const ParamRecord& def) {
    if (params_.size() >= size_t(kMaxParams)) {
        return bad("only " + std::to_string(kMaxParams) + " parameters fit after the input layer");
    }
    Entry e;
    e.record = def;
    // The terminator is looked for inside the array first, because assign would otherwise read on
    // past its end. Messages can use e.name only after this point.
    if (std::memchr(def.name, 0, sizeof def.name) == nullptr) {
        return bad("the parameter name is not terminated within its 32 bytes");
    }
    e.name.assign(def.name);
    switch (def.paramType) {
    case ParamTypeColor:
        break;
    case ParamTypeFixedSlider: {
        const FixedSliderPart& s = def.u.slider;
        // Each range is checked in itself, but the two are not compared, so a slider range may
        // reach beyond the valid one.
        if (s.validMin > s.validMax || s.sliderMin > s.sliderMax) {
            return bad(e.name + ": a range whose minimum lies above its maximum");
        }
        if (s.defaultValue < s.validMin || s.defaultValue > s.validMax || s.value < s.validMin ||
            s.value > s.validMax) {
            return bad(e.name + ": value or default outside the accepted range");
        }
        break;
    }
    case ParamTypePoint:
        break;
    case ParamTypePopup: {
        const PopupPart& p = def.u.popup;
        // The store keeps its own copy of the text and so does not depend on how long the effect's
        // string lives.
        if (!boundedCopy(p.choiceNames, kMaxChoiceText, e.choiceText)) {
            return bad(e.name + ": popup choices missing or longer than " +
                       std::to_string(kMaxChoiceText) + " bytes");
        }
        // The number of pieces must match exactly: a choiceCount of 3 accepts "Red|Green|Blue",
        // while a bar at the end would make four and be refused.
        const size_t given = splitChoices(e.choiceText).size();
        if (p.choiceCount < 1 || given != size_t(p.choiceCount)) {
            return bad(e.name + ": the popup has " + std::to_string(p.choiceCount) +
                       " choices, its choice text \"" + e.choiceText + "\" names " +
                       std::to_string(given));
        }
        if (p.defaultValue < 1 || p.defaultValue > p.choiceCount || p.value < 1 ||
            p.value > p.choiceCount) {
            return bad(e.name + ": popup value or default outside 1.." +
                       std::to_string(p.choiceCount));
        }
        // The record was copied with the effect's pointer in it. Clearing that leaves choiceText
        // as the one source, and records therefore hands out a null choiceNames.
        e.record.u.popup.choiceNames = nullptr;
        break;
    }
    case ParamTypeCheckbox:
        // A label is optional: null is accepted and leaves e.label empty, unlike popup choices,
        // which must be present.
        if (def.u.checkbox.labelText != nullptr &&
            !boundedCopy(def.u.checkbox.labelText, kMaxChoiceText, e.label)) {
            return bad(e.name + ": checkbox label longer than " + std::to_string(kMaxChoiceText) +
                       " bytes");
        }
        e.record.u.checkbox.labelText = nullptr;
        break;
    default:
        return bad("parameter type " + std::to_string(def.paramType) +
                   " is not one the host knows");
    }
    // The host numbers definitions in arrival order, whatever id the effect wrote.
    e.record.id = int32_t(params_.size()) + 1;
    params_.push_back(std::move(e));
    // Works on the stored element because e has been moved from. The value that came with the
    // definition was checked above, but the default replaces it here.
    resetValue(params_.back());
    return Status::success();
}

void ParamStore::resetValue(Entry& e) {
    ParamTypePart& u = e.record.u;
    switch (e.record.paramType) {
    case ParamTypeColor:
        u.color.value = u.color.defaultValue;
        break;
    case ParamTypeFixedSlider:
        u.slider.value = u.slider.defaultValue;
        break;
    case ParamTypePoint:
        // Dropping the position, rather than storing a computed one, lets the point follow the
        // layer size again through pointAt.
        e.point.reset();
        break;
    case ParamTypePopup:
        u.popup.value = u.popup.defaultValue;
        break;
    case ParamTypeCheckbox:
        u.checkbox.value = u.checkbox.defaultValue;
        break;
    default:
        break;
    }
}

void ParamStore::resetToDefaults() {
    for (Entry& e : params_) {
        resetValue(e);
    }
}

// Replaces the whole flag word rather than merging bits, and leaves the value alone.
Status ParamStore::updateUi(int32_t index, uint32_t uiFlags) {
    Entry* e = entry(index);
    if (e == nullptr) {
        return bad("no parameter " + std::to_string(index));
    }
    e->record.uiFlags = uiFlags;
    return Status::success();
}

// This size serves setPoint's bounds check and the default points in info and point; records takes
// its own size instead. Points already set are neither moved nor checked again.
void ParamStore::setLayerSize(int32_t width, int32_t height) {
    layerWidth_ = width;
    layerHeight_ = height;
}

// A set point is returned as it stands, whatever size is passed. Otherwise the defaults are
// percentages of that size: 50.0 on a width of 1920 gives 50 * 0.01 * 1920 = 960.
PointValue ParamStore::pointAt(const Entry& e, int32_t width, int32_t height) {
    if (e.point) {
        return *e.point;
    }
    const PointPart& p = e.record.u.point;
    return PointValue{fromFixed(p.xDefault) * 0.01 * width, fromFixed(p.yDefault) * 0.01 * height};
}

// A name that is empty or all spaces gives way to the label, which append fills for checkboxes
// alone. If both are blank, the name is returned.
std::string ParamStore::label(const Entry& e) {
    const bool blank = e.name.find_first_not_of(' ') == std::string::npos;
    return blank && !e.label.empty() ? e.label : e.name;
}

ParamInfo ParamStore::info(const Entry& e) const {
    ParamInfo i;
    const ParamRecord& r = e.record;
    i.index = r.id;
    i.type = ParamType(r.paramType);
    i.name = e.name;
    i.label = e.label;
    i.flags = r.flags;
    i.uiFlags = r.uiFlags;
    // The raw record goes along unconverted. Its string pointers are null for popups and
    // checkboxes, and for a point its x and y are not the current position, which is in i.value.
    i.definition = r;
    switch (r.paramType) {
    case ParamTypeColor:
        i.defaultValue = r.u.color.defaultValue;
        i.value = r.u.color.value;
        break;
    case ParamTypeFixedSlider:
        i.validMin = fromFixed(r.u.slider.validMin);
        i.validMax = fromFixed(r.u.slider.validMax);
        i.sliderMin = fromFixed(r.u.slider.sliderMin);
        i.sliderMax = fromFixed(r.u.slider.sliderMax);
        i.precision = r.u.slider.precision;
        // Concerns display only: the limits and values stay fractions, so 1.0 is what setSlider's
        // message calls 100 %.
        i.percent = (r.u.slider.displayFlags & DisplayFlagPercent) != 0;
        i.defaultValue = fromFixed(r.u.slider.defaultValue);
        i.value = fromFixed(r.u.slider.value);
        break;
    case ParamTypePoint: {
        i.xDefaultPercent = fromFixed(r.u.point.xDefault);
        i.yDefaultPercent = fromFixed(r.u.point.yDefault);
        i.restrictBounds = r.u.point.restrictBounds != 0;
        // A copy without its position makes pointAt take the percentage path, which yields the
        // default even when the point has been set.
        Entry d = e;
        d.point.reset();
        i.defaultValue = pointAt(d, layerWidth_, layerHeight_);
        i.value = pointAt(e, layerWidth_, layerHeight_);
        break;
    }
    case ParamTypePopup:
        i.choices = splitChoices(e.choiceText);
        i.defaultValue = int32_t(r.u.popup.defaultValue);
        i.value = r.u.popup.value;
        break;
    case ParamTypeCheckbox:
        // The comparison yields a bool, so the value takes the bool alternative and set would
        // route it to setCheckbox, not setPopup.
        i.defaultValue = r.u.checkbox.defaultValue != 0;
        i.value = r.u.checkbox.value != 0;
        break;
    default:
        break;
    }
    return i;
}

std::optional<ParamInfo> ParamStore::find(int32_t index) const {
    const Entry* e = entry(index);
    if (e == nullptr) {
        return std::nullopt;
    }
    return info(*e);
}

// The first match in definition order wins, so a later parameter with the same name is reachable
// by index only. The whole text must match, including case.
std::optional<ParamInfo> ParamStore::find(std::string_view nameOrLabel) const {
    for (const Entry& e : params_) {
        if (e.name == nameOrLabel || label(e) == nameOrLabel) {
            return info(e);
        }
    }
    return std::nullopt;
}

std::vector<ParamInfo> ParamStore::list() const {
    std::vector<ParamInfo> out;
    out.reserve(params_.size());
    for (const Entry& e : params_) {
        out.push_back(info(e));
    }
    return out;
}

// The alternative held decides the setter and no conversion is made: an int32_t aimed at a slider
// goes to setPopup, where typed refuses it with a message naming both types.
Status ParamStore::set(int32_t index, const ParamValue& value) {
    return std::visit(
        [&](const auto& v) -> Status {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Pixel8>) {
                return setColor(index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return setSlider(index, v);
            } else if constexpr (std::is_same_v<T, PointValue>) {
                return setPoint(index, v);
            } else if constexpr (std::is_same_v<T, int32_t>) {
                return setPopup(index, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return setCheckbox(index, v);
            } else {
                return bad("no value given for parameter " + std::to_string(index));
            }
        },
        value);
}

namespace {

const char* typeName(int32_t type) {
    switch (type) {
    case ParamTypeColor:
        return "a colour";
    case ParamTypeFixedSlider:
        return "a slider";
    case ParamTypePoint:
        return "a point";
    case ParamTypePopup:
        return "a popup";
    case ParamTypeCheckbox:
        return "a checkbox";
    default:
        return "of an unknown type";
    }
}

} // namespace

// The quiet counterpart of typed, for the getters: an unknown index and a wrong type both give
// null, with no reason attached.
const ParamStore::Entry* ParamStore::entryOfType(int32_t index, int32_t type) const {
    const Entry* e = entry(index);
    return e != nullptr && e->record.paramType == type ? e : nullptr;
}

// Writes status only on failure. The setters pass in a fresh Status and return it untouched to
// report success.
ParamStore::Entry* ParamStore::typed(int32_t index, int32_t type, Status& status) {
    Entry* e = entry(index);
    if (e == nullptr) {
        status = bad("no parameter " + std::to_string(index) + " (the effect has " +
                     std::to_string(params_.size()) + ")");
        return nullptr;
    }
    if (e->record.paramType != type) {
        status =
            bad(label(*e) + " is " + typeName(e->record.paramType) + ", not " + typeName(type));
        return nullptr;
    }
    return e;
}

Status ParamStore::setColor(int32_t index, Pixel8 value) {
    Status s;
    if (Entry* e = typed(index, ParamTypeColor, s)) {
        e->record.u.color.value = value;
    }
    return s;
}

Status ParamStore::setSlider(int32_t index, double value) {
    Status s;
    Entry* e = typed(index, ParamTypeFixedSlider, s);
    if (e == nullptr) {
        return s;
    }
    const FixedSliderPart& p = e->record.u.slider;
    // The limits are compared with the rounded word, so a value a hair outside can still pass:
    // with validMax 1.0, an input of 1.000001 rounds to 65536 and is accepted. NaN and values
    // beyond 16.16 leave raw empty and get the same message.
    auto raw = toFixed(value);
    if (!raw || *raw < p.validMin || *raw > p.validMax) {
        std::string range = number(fromFixed(p.validMin)) + " to " + number(fromFixed(p.validMax));
        if (p.displayFlags & DisplayFlagPercent) {
            range += " (" + number(fromFixed(p.validMin) * 100) + " % to " +
                     number(fromFixed(p.validMax) * 100) + " %)";
        }
        return bad(label(*e) + ": " + number(value) + " is outside the accepted range " + range);
    }
    e->record.u.slider.value = *raw;
    return s;
}

// Takes the stored word itself, so nothing is rounded; the limits are setSlider's, ends included,
// but the message shows raw numbers.
Status ParamStore::setSliderRaw(int32_t index, Fixed value) {
    Status s;
    Entry* e = typed(index, ParamTypeFixedSlider, s);
    if (e == nullptr) {
        return s;
    }
    const FixedSliderPart& p = e->record.u.slider;
    if (value < p.validMin || value > p.validMax) {
        return bad(label(*e) + ": raw " + std::to_string(value) +
                   " is outside the accepted range " + std::to_string(p.validMin) + " to " +
                   std::to_string(p.validMax));
    }
    e->record.u.slider.value = value;
    return s;
}

Status ParamStore::setPoint(int32_t index, PointValue value) {
    Status s;
    Entry* e = typed(index, ParamTypePoint, s);
    if (e == nullptr) {
        return s;
    }
    // toFixed serves here as a test for range and NaN; its result is dropped and the position is
    // stored unrounded.
    if (!toFixed(value.x) || !toFixed(value.y)) {
        return bad(label(*e) + ": the point lies beyond the range of a Fixed value");
    }
    // The bounds apply only once a layer size is known. Both edges count as inside, so x = 1920 is
    // accepted on a layer 1920 wide.
    if (e->record.u.point.restrictBounds && layerWidth_ > 0 && layerHeight_ > 0 &&
        (value.x < 0 || value.y < 0 || value.x > layerWidth_ || value.y > layerHeight_)) {
        return bad(label(*e) + ": the point must lie inside the layer, 0..0 to " +
                   std::to_string(layerWidth_) + ".." + std::to_string(layerHeight_));
    }
    e->point = value;
    return s;
}

Status ParamStore::setPopup(int32_t index, int32_t value) {
    Status s;
    Entry* e = typed(index, ParamTypePopup, s);
    if (e == nullptr) {
        return s;
    }
    const int32_t count = e->record.u.popup.choiceCount;
    if (value < 1 || value > count) {
        return bad(label(*e) + ": " + std::to_string(value) +
                   " is outside the accepted range 1 to " + std::to_string(count) + " (" +
                   e->choiceText + ")");
    }
    e->record.u.popup.value = value;
    return s;
}

Status ParamStore::setCheckbox(int32_t index, bool value) {
    Status s;
    if (Entry* e = typed(index, ParamTypeCheckbox, s)) {
        e->record.u.checkbox.value = value ? 1 : 0;
    }
    return s;
}

// Like the other getters, gives nullopt both for an unknown index and for a parameter of another
// type.
std::optional<Pixel8> ParamStore::color(int32_t index) const {
    const Entry* e = entryOfType(index, ParamTypeColor);
    if (e == nullptr) {
        return std::nullopt;
    }
    return e->record.u.color.value;
}

std::optional<double> ParamStore::slider(int32_t index) const {
    auto raw = sliderRaw(index);
    return raw ? std::optional<double>(fromFixed(*raw)) : std::nullopt;
}

std::optional<Fixed> ParamStore::sliderRaw(int32_t index) const {
    const Entry* e = entryOfType(index, ParamTypeFixedSlider);
    if (e == nullptr) {
        return std::nullopt;
    }
    return e->record.u.slider.value;
}

std::optional<PointValue> ParamStore::point(int32_t index) const {
    const Entry* e = entryOfType(index, ParamTypePoint);
    if (e == nullptr) {
        return std::nullopt;
    }
    return pointAt(*e, layerWidth_, layerHeight_);
}

std::optional<int32_t> ParamStore::popup(int32_t index) const {
    const Entry* e = entryOfType(index, ParamTypePopup);
    if (e == nullptr) {
        return std::nullopt;
    }
    return e->record.u.popup.value;
}

std::optional<bool> ParamStore::checkbox(int32_t index) const {
    const Entry* e = entryOfType(index, ParamTypeCheckbox);
    if (e == nullptr) {
        return std::nullopt;
    }
    return e->record.u.checkbox.value != 0;
}

// Takes the size of the full layer and the render's scale apart, because points are resolved at
// full size and then scaled: a 50 % default on a width of 1920 at 1/2 is 960 * 0.5 = 480, stored
// as the word 31457280.
std::vector<ParamRecord> ParamStore::records(int32_t layerWidth, int32_t layerHeight,
                                             Rational scaleX, Rational scaleY) const {
    // One slot more than the parameters, for the input layer. Parameter i + 1 lands in out[i + 1],
    // so the array index equals the id given by append.
    std::vector<ParamRecord> out(params_.size() + 1);
    out[0].id = ParamIndexInputLayer;
    out[0].paramType = ParamTypeLayer;
    // A zero denominator counts as unscaled, which avoids a division by zero.
    const double fx = scaleX.den ? double(scaleX.num) / double(scaleX.den) : 1.0;
    const double fy = scaleY.den ? double(scaleY.num) / double(scaleY.den) : 1.0;
    for (size_t i = 0; i < params_.size() && i + 1 < out.size(); ++i) {
        const Entry& e = params_[i];
        ParamRecord& r = out[i + 1];
        r = e.record;
        if (r.paramType == ParamTypePoint) {
            const PointValue p = pointAt(e, layerWidth, layerHeight);
            // There is no status to return here, so a scaled point that does not fit is pinned to
            // the end of the range.
            r.u.point.x = toFixedClamped(p.x * fx);
            r.u.point.y = toFixedClamped(p.y * fy);
        }
    }
    return out;
}

} // namespace obs::minihost
