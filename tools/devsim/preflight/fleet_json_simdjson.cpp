// Fleet lines read with simdjson: its DOM parser, kept for the whole file, reads a line at close to
// the speed of memory.
#include "tools/devsim/preflight/preflight.h"

#include <simdjson.h>

#include <string>

struct fleet_json::impl {
    simdjson::dom::parser parser;
};

fleet_json::fleet_json() : impl_(std::make_unique<impl>()) {}
fleet_json::~fleet_json() = default;

static fleet_member member_of(simdjson::dom::element e)
{
    fleet_member m;
    switch (e.type()) {
    case simdjson::dom::element_type::STRING:
        m.kind = fleet_value::string;
        m.text = std::string_view(e.get_string().value_unsafe());
        break;
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
        m.kind = fleet_value::integer;
        break;
    case simdjson::dom::element_type::BOOL:
        m.kind = fleet_value::boolean;
        m.flag = e.get_bool().value_unsafe();
        break;
    case simdjson::dom::element_type::OBJECT:
        m.kind = fleet_value::object;
        break;
    default:
        break;
    }
    return m;
}

static int take_vars(fleet_line *out, simdjson::dom::object vars)
{
    for (auto field : vars) {
        fleet_member m = member_of(field.value);
        std::string digits;
        if (m.kind == fleet_value::integer) {
            digits = field.value.type() == simdjson::dom::element_type::INT64
                         ? std::to_string(field.value.get_int64().value_unsafe())
                         : std::to_string(field.value.get_uint64().value_unsafe());
            m.text = digits;
        }
        if (fleet_take_var(out, field.key, m) < 0) return -1;
    }
    return 0;
}

int fleet_json::parse(std::string_view text, int line, fleet_line *out)
{
    fleet_line_start(out, line);
    simdjson::dom::element doc;
    // The parser copies the text into its own padded buffer (simdjson reads past the end).
    simdjson::error_code error = impl_->parser.parse(text.data(), text.size()).get(doc);
    if (error) return fleet_fail(out, std::string("not JSON: ") + simdjson::error_message(error));
    simdjson::dom::object object;
    if (doc.get_object().get(object)) return fleet_fail(out, "not a JSON object");
    // The name first, so that a line refused for another key is still reported under it.
    for (auto field : object)
        if (field.key == "name" && field.value.is_string())
            out->name = std::string_view(field.value.get_string().value_unsafe());
    for (auto field : object) {
        if (field.key == "vars" && field.value.is_object()) {
            if (take_vars(out, field.value.get_object().value_unsafe()) < 0) return -1;
            continue;
        }
        if (fleet_take_member(out, field.key, member_of(field.value)) < 0) return -1;
    }
    return 0;
}
