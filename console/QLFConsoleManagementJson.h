// The Management pages' lists in and out of JSON: the event entries with
// their actions, the scheduler's entries and the IP deny/access list. What
// a page sends is checked here in full before the caller changes anything.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "config/QLFTypesScheduler.h"
#include "events/QLFTypesEvents.h"

// An event entry as the pages show it; the web post's password only as "set" or "not set".
nlohmann::json QLFConsoleEventJson(const TQLFEventMgrEntry& e);
// The fields j has ("email", "web", "exe", "sound", "reply", each partial)
// put into e; on a refusal *why says which and e is left as it was. A web
// password absent stays as it is; "" clears it.
bool QLFConsoleApplyEventJson(const nlohmann::json& j, TQLFEventMgrEntry& e, std::string* why);

// {"action", "actionText", "day", "dayText", "time": "HH:MM", "date": "YYYY-MM-DD"}
nlohmann::json QLFConsoleScheduleJson(const TQLFSettingsSchedulerEntry& e);
// The actions and days a page offers.
nlohmann::json QLFConsoleScheduleChoices();
// A whole entry from a page: action, day and time; the date for a day of "a date".
bool QLFConsoleScheduleFromJson(const nlohmann::json& j, TQLFSettingsSchedulerEntry* e, std::string* why);

// One entry of the IP deny/access list as stored: "+" allows, "-" denies,
// "!" is a block of anti-hammering; the rest an address pattern or a host mask.
bool QLFConsoleCheckIPAccessEntry(const std::string& entry, std::string* why);
