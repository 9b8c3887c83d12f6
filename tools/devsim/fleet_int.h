#pragma once
// What the two JSON readers of a fleet line share: each member of the line's object goes through
// these, so the rules and the reasons are the same whichever library read the text.

#include "tools/devsim/fleet.h"

#include <string_view>

enum class fleet_value { string, integer, boolean, object, other };

// A member's value as the reader saw it: text holds a string's bytes or an integer's digits.
struct fleet_member {
    fleet_value kind = fleet_value::other;
    std::string_view text;
    bool flag = false;
};

// Sets out->error. Returns -1.
int fleet_fail(fleet_line *out, std::string why);
// Starts a line: its number, "line N" as its name, nothing else set.
void fleet_line_start(fleet_line *out, int line);
// One member of the line's object; "vars" comes here only when it is not an object (an error).
// Returns 0, or -1 with out->error set.
int fleet_take_member(fleet_line *out, std::string_view key, const fleet_member &value);
// One member of "vars". Returns 0, or -1 with out->error set.
int fleet_take_var(fleet_line *out, std::string_view name, const fleet_member &value);
