// The Management pages of the console and where each setting is edited. One
// table puts every key of the settings model on exactly one page, with the
// caption the form shows and the values it may take; the forms are drawn
// from it, and a value sent back is checked against it before anything is
// written.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/QLFTypesSettings.h"

struct TQLFConsolePage {
    const char* id;
    const char* caption;
    const char* parent;  // "" for a page of the Management tab itself
};

struct TQLFConsoleSettingRow {
    // What a text value must look like beyond being one line.
    enum Check { AnyText, IPv4, IPv4OrEmpty, WebAddressOrEmpty };

    const char* property;
    const char* page;
    const char* caption;
    double min = INT32_MIN, max = INT32_MAX;  // Int and Float
    // Allowed values and their captions; an empty list allows any in range.
    std::vector<std::pair<std::string, std::string>> choices = {};
    Check check = AnyText;
    bool secret = false;    // shown as "set" or "not set" only (Enc keys are secret by kind)
    bool readOnly = false;  // kept by the program itself
};

// Every Management page, parents before their sub-pages, in the tab's order.
const std::vector<TQLFConsolePage>& QLFConsolePages();
// One row per key of TQLFSettings::Keys(), in page order.
const std::vector<TQLFConsoleSettingRow>& QLFConsoleSettingRows();
const TQLFConsoleSettingRow* QLFConsoleFindSettingRow(const std::string& property);
const TQLFSettingKey* QLFConsoleFindSettingKey(const std::string& property);

// "bool", "int", "float", "str", "list", "enc".
const char* QLFConsoleKindName(TQLFSettingKey::Kind k);
bool QLFConsoleIsSecret(const TQLFSettingKey& k, const TQLFConsoleSettingRow& row);

// The value as a page shows it; stored is the file's text, present whether
// the file has the key at all (else the default applies). A secret shows
// only whether it is set.
nlohmann::json QLFConsoleShownValue(const TQLFSettingKey& k, const TQLFConsoleSettingRow& row, const std::string& stored,
                                    bool present);

// A value a page sent: *stored is the text to write (an Enc key's plain
// text, encrypted by the caller), or *why tells why it is refused.
bool QLFConsoleCheckValue(const TQLFSettingKey& k, const TQLFConsoleSettingRow& row, const nlohmann::json& v,
                          std::string* stored, std::string* why);

// Rules between keys, over the values a save would leave (stored text by
// property): the passive data-port range must not end before it starts.
bool QLFConsoleCheckTogether(const std::function<std::string(const std::string& property)>& valueOf,
                             std::string* why);
