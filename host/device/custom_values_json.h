// Custom values as JSON, for lcdctl set --json and lcdctl pages --values FILE (see
// docs/custom-values.md): an object {"custom.NAME": VALUE, ...}, VALUE a number, a text or null
// (removes it), or a list of {"name": NAME, "value": VALUE, "ttl": SECONDS}. Inline, as the
// commands that read it are built into lcdctl and into its imaging module alike.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/outside_text.h"
#include "device/custom_values.h"

// The updates text holds, each checked (custom_update_valid), at most kCustomValuesMax. Returns
// true, or false with the reason in *why.
inline bool custom_values_from_json(const std::string &text, std::vector<CustomValue> *out, std::string *why)
{
    out->clear();
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        *why = "not JSON";
        return false;
    }
    auto one = [&](const std::string &name, const nlohmann::json &value, const nlohmann::json *ttl) {
        CustomValue v;
        v.name = name;
        if (value.is_null()) {
            v.unset = true;
        } else if (value.is_number()) {
            v.number = value.get<double>();
        } else if (value.is_string()) {
            v.is_text = true;
            v.text = value.get<std::string>();
        } else {
            *why = outside_text(name, 80) + ": a value is a number, a text or null";
            return false;
        }
        if (ttl != nullptr && !ttl->is_null()) {
            if (!ttl->is_number()) {
                *why = outside_text(name, 80) + ": a ttl is a number of seconds";
                return false;
            }
            v.ttl = ttl->get<double>();
        }
        if (out->size() >= kCustomValuesMax) {
            *why = "at most " + std::to_string(kCustomValuesMax) + " values at once";
            return false;
        }
        if (!custom_update_valid(v, why))
            return false;
        out->push_back(std::move(v));
        return true;
    };
    if (j.is_object()) {
        for (const auto &[name, value] : j.items())
            if (!one(name, value, nullptr))
                return false;
        return true;
    }
    if (!j.is_array()) {
        *why = "an object of NAME: VALUE or a list of {\"name\", \"value\", \"ttl\"}";
        return false;
    }
    for (const nlohmann::json &e : j) {
        if (!e.is_object() || !e.contains("name") || !e.at("name").is_string() || !e.contains("value")) {
            *why = "each of a list is {\"name\": NAME, \"value\": VALUE} with an optional \"ttl\"";
            return false;
        }
        for (const auto &[key, ignored] : e.items())
            if (key != "name" && key != "value" && key != "ttl") {
                *why = "\"" + outside_text(key, 40) + "\" is not name, value or ttl";
                return false;
            }
        const nlohmann::json *ttl = e.contains("ttl") ? &e.at("ttl") : nullptr;
        if (!one(e.at("name").get<std::string>(), e.at("value"), ttl))
            return false;
    }
    return true;
}
