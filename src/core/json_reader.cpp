/*
 * Defines the cursor-based read functions. Each one returns the same error text without reading
 * the cursor; skip_white_space does nothing and expected_names returns an empty string.
 */
#include "core/json_reader.h"

namespace nyvalo::core::json {
namespace { std::unexpected<std::string> todo() { return Err("not implemented"); } }
// The message comes back unchanged, with nothing taken from the cursor's position.
std::string error_text(const Cursor&, std::string_view message) { return std::string(message); }
// Wraps error_text in an unexpected value, so the error text is just the message.
std::unexpected<std::string> fail(const Cursor& c, std::string_view m) { return Err(error_text(c, m)); }
std::unexpected<std::string> invalid_type(Cursor&, std::string_view) { return todo(); }
void skip_white_space(Cursor&) {}
Result<Token> peek_token(Cursor&) { return todo(); }
Status expect_end(Cursor&) { return todo(); }
Result<uint64_t> read_u64(Cursor&) { return todo(); }
Result<int64_t> read_i64(Cursor&) { return todo(); }
Result<uint32_t> read_u32(Cursor&) { return todo(); }
Result<int32_t> read_i32(Cursor&) { return todo(); }
Result<uint16_t> read_u16(Cursor&) { return todo(); }
Result<uint8_t> read_u8(Cursor&) { return todo(); }
Result<float> read_f32(Cursor&) { return todo(); }
Result<double> read_f64(Cursor&) { return todo(); }
Result<bool> read_bool(Cursor&) { return todo(); }
Status read_null(Cursor&) { return todo(); }
Result<std::string> read_string(Cursor&) { return todo(); }
Result<std::string_view> read_string_view(Cursor&) { return todo(); }
Result<bool> take_null(Cursor&) { return todo(); }
Status skip_value(Cursor&) { return todo(); }
Status begin_array(Cursor&, std::string_view) { return todo(); }
// next_element and next_member fail on the first call, so a loop over an array or object ends at
// once with an error.
Result<bool> next_element(Cursor&, ListState&) { return todo(); }
Status begin_object(Cursor&, std::string_view) { return todo(); }
Result<bool> next_member(Cursor&, ListState&, std::string_view&) { return todo(); }
Result<size_t> read_variant(Cursor&, std::string_view, std::span<const std::string_view>) { return todo(); }
std::string expected_names(std::span<const std::string_view>) { return {}; }
}  // namespace nyvalo::core::json
