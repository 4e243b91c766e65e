/*
 * Object::set keeps nothing and both finds return null, so equality compares member lists that set
 * never fills. Numbers built from floats are widened to double.
 */
#include "core/json_value.h"

namespace nyvalo::core::json {
void Object::set(std::string, Value) {}
const Value* Object::find(std::string_view) const { return nullptr; }
Value* Object::find(std::string_view) { return nullptr; }
bool Object::operator==(const Object& o) const { return members_ == o.members_; }
// A float widens to double exactly, so from_f32(0.1f) holds 0.100000001490116..., not 0.1.
Value Value::from_f32(float f) { return Value(double(f)); }
Value Value::from_f64(double d) { return Value(d); }
Result<Value> read_value(Cursor&) { return Err("not implemented"); }
Result<Value> parse(std::string_view) { return Err("not implemented"); }
std::string to_compact(const Value&) { return {}; }
std::string to_pretty(const Value&) { return {}; }
}  // namespace nyvalo::core::json
