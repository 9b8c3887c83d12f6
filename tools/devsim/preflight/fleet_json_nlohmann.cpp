// Fleet lines read with nlohmann/json, for builds without simdjson (the armhf cross build: Debian's
// simdjson headers cannot be installed for two architectures at once).
#include "tools/devsim/preflight/preflight.h"

#include <nlohmann/json.hpp>

#include <string>

using json = nlohmann::json;

struct fleet_json::impl {};

fleet_json::fleet_json() = default;
fleet_json::~fleet_json() = default;

// The member as the shared rules take it; the text points into keep.
static fleet_member member_of(const json &v, std::string *keep)
{
    fleet_member m;
    if (v.is_string()) {
        m.kind = fleet_value::string;
        m.text = v.get_ref<const std::string &>();
    } else if (v.is_number_integer()) {
        m.kind = fleet_value::integer;
        *keep = v.dump();
        m.text = *keep;
    } else if (v.is_boolean()) {
        m.kind = fleet_value::boolean;
        m.flag = v.get<bool>();
    } else if (v.is_object()) {
        m.kind = fleet_value::object;
    }
    return m;
}

int fleet_json::parse(std::string_view text, int line, fleet_line *out)
{
    fleet_line_start(out, line);
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return fleet_fail(out, "not JSON");
    if (!j.is_object()) return fleet_fail(out, "not a JSON object");
    auto name = j.find("name");
    if (name != j.end() && name->is_string()) out->name = name->get<std::string>();
    std::string keep;
    for (const auto &[key, value] : j.items()) {
        if (key == "vars" && value.is_object()) {
            for (const auto &[var, v] : value.items())
                if (fleet_take_var(out, var, member_of(v, &keep)) < 0) return -1;
            continue;
        }
        if (fleet_take_member(out, key, member_of(value, &keep)) < 0) return -1;
    }
    return 0;
}
