/*
 * Turns parameter values into option texts and those back into command-line arguments. presetOf
 * collects pairs of option name and text, presetJson writes them under a version mark, and
 * parsePreset checks that form before it rebuilds the pairs. readPresetFile adds a size limit and
 * the file's path to the messages, and presetArguments makes each pair one argument. Names are not
 * looked up among real parameters here, so a Preset read from text may hold names that no
 * parameter has.
 */
#include "preview/preset.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <variant>

#include "cli/options.h"
#include "minihost/param_text.h"
#include "timeline.h"

namespace obs::preview {

using minihost::ParamInfo;
using minihost::Result;
using minihost::Status;

namespace {

// Both the mark of the format and the key of its version: parsePreset refuses an object without
// it, so a renamed key makes saved presets unreadable.
constexpr const char* kKey = "obscurandelle-preset";
constexpr int kVersion = 1;

Status refused(std::string why) {
    return Status::error(ErrBadCallbackParam, "preset: " + std::move(why));
}

} // namespace

Preset presetOf(std::span<const ParamInfo> params, int32_t layerWidth, int32_t layerHeight,
                const std::map<int32_t, KeyTrack>& keys) {
    Preset preset;
    for (const ParamInfo& p : params) {
        const auto keyed = keys.find(p.index);
        const bool hasKeys = keyed != keys.end() && !keyed->second.empty();
        // Keys win over both later tests: a keyed parameter is kept even when it is disabled or
        // its current value equals the default.
        if (p.type == ParamTypeLayer ||
            (!hasKeys && ((p.uiFlags & UiFlagDisabled) || p.value == p.defaultValue))) {
            continue;
        }
        // Points go out in percent, so x 960 on a layer 1920 wide becomes 50% and also fits a
        // layer of another size.
        std::string text = hasKeys ? keysText(p, keyed->second, layerWidth, layerHeight, true)
                                   : valueText(p, p.value, layerWidth, layerHeight, true);
        if (!text.empty()) {
            preset.values.emplace_back(cli::optionName(p), std::move(text));
        }
    }
    return preset;
}

std::string presetJson(const Preset& preset) {
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [name, text] : preset.values) {
        // ordered_json keeps the order of the pairs; a name that occurs twice keeps its first
        // place and its last text.
        values[name] = text;
    }
    nlohmann::ordered_json j = {{kKey, kVersion}, {"values", values}};
    return j.dump(2) + "\n";
}

Result<Preset> parsePreset(std::string_view text) {
    // With exceptions off, broken text gives a discarded value instead of a throw.
    const auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return refused("not a JSON object");
    }
    if (!j.contains(kKey) || !j[kKey].is_number_integer()) {
        return refused("no \"" + std::string(kKey) + "\" version: not a preset of this program");
    }
    if (j[kKey].get<int64_t>() != kVersion) {
        return refused("version " + j[kKey].dump() + "; this program reads version " +
                       std::to_string(kVersion));
    }
    if (!j.contains("values") || !j["values"].is_object()) {
        return refused("\"values\" must be an object of option names and their texts");
    }
    Preset preset;
    for (const auto& [name, value] : j["values"].items()) {
        if (!value.is_string()) {
            return refused("the value of \"" + name + "\" must be text, as typed after --" + name);
        }
        preset.values.emplace_back(name, value.get<std::string>());
    }
    return preset;
}

Result<Preset> readPresetFile(const std::string& path) {
    // Opened at its end so that tellg gives the size before anything is read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return Status::error(ErrBadCallbackParam, path + ": cannot be read", minihost::Kind::File);
    }
    // A preset is a few hundred bytes; anything near this is not one.
    constexpr std::streamoff kMaxBytes = 1 << 20;
    if (in.tellg() > kMaxBytes) {
        return Status::error(ErrBadCallbackParam, path + ": not a preset (larger than 1 MiB)",
                             minihost::Kind::File);
    }
    in.seekg(0);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto preset = parsePreset(text);
    if (!preset) {
        return Status::error(ErrBadCallbackParam, path + ": " + preset.status().message);
    }
    return preset;
}

std::vector<std::string> presetArguments(const Preset& preset) {
    std::vector<std::string> args;
    for (const auto& [name, text] : preset.values) {
        // The = keeps name and text in one argument, so a key list with spaces stays whole.
        args.push_back("--" + name + "=" + text);
    }
    return args;
}

} // namespace obs::preview
