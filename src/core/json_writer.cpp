/*
 * Every Writer method and append_escaped has an empty body, so calls in any order leave the writer
 * and the output string as they were.
 */
#include "core/json_writer.h"

#include "core/json_value.h"

namespace nyvalo::core::json {
void append_escaped(std::string&, std::string_view) {}
void Writer::begin_object() {}
void Writer::end_object() {}
void Writer::begin_array() {}
void Writer::end_array() {}
void Writer::key(std::string_view) {}
void Writer::null() {}
void Writer::boolean(bool) {}
void Writer::u64(uint64_t) {}
void Writer::i64(int64_t) {}
void Writer::f32(float) {}
void Writer::f64(double) {}
void Writer::string(std::string_view) {}
void Writer::value(const Value&) {}
void Writer::raw(std::string_view) {}
void Writer::before_value() {}
void Writer::open(char) {}
void Writer::close(char) {}
}  // namespace nyvalo::core::json
