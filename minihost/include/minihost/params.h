// Parameters as the host keeps them. Point values are in layer pixels at full scale; sliders are
// set as doubles (their real value, e.g. 0.5 for 50 %) or as raw Fixed words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "abi/interface.h"
#include "minihost/status.h"

namespace obs::minihost {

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

} // namespace obs::minihost
