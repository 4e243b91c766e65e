/*
 * Each number-text function here produces nothing: the appenders leave the string as it is and the
 * text functions return an empty string.
 */
#include "core/json_number.h"

namespace nyvalo::core::json {
void append_f32(std::string&, float) {}
void append_f64(std::string&, double) {}
std::string f32_text(float) { return {}; }
std::string f64_text(double) { return {}; }
std::string plain_f64_text(double) { return {}; }
std::string vector_text(std::span<const float>) { return {}; }
void append_vector_text(std::string&, std::span<const float>) {}
}  // namespace nyvalo::core::json
