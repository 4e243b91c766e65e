// Text forms of numbers: the JSON writers' float text, the plain decimal text of float
// metadata values and the compact text of a float vector.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nyvalo::base::json {

// Shortest decimal that reads back to the same value. Plain notation when the decimal point
// falls within the first 16 digit positions and the value is at least 1e-5 in magnitude, a
// whole number keeping ".0" (1.0, 100000.0, 0.1, 0.00001); otherwise exponent form without
// "+" or leading zeros (1e20, 1.5e-7, -1e16). Non-finite values are written as null.
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
std::string f32_text(float v);
std::string f64_text(double v);

// Shortest decimal that reads back to the same f64, never with an exponent, whole numbers
// without a fractional part (3, 1000000, 0.1, 0.0000001); "NaN", "inf", "-inf"; -0 as "-0".
std::string plain_f64_text(double v);
// The same for the shortest digits that read back to the same f32.
std::string plain_f32_text(float v);

// The one text of a declared float value: the shortest decimal that reads back to the same f64,
// in plain notation without a fractional part for whole numbers when the magnitude is at least
// 1e-5 and below 1e16 (2.5, 1000000, 0.00001, 0 and -0), otherwise in exponent form without "+"
// or leading zeros (1e23, 1.5e-7); "NaN", "inf", "-inf".
std::string value_f64_text(double v);

// Compact JSON array of the elements, each as append_f32 writes it ("[1.0,-0.5,1e20,null]").
std::string vector_text(std::span<const float> values);
void append_vector_text(std::string& out, std::span<const float> values);

}  // namespace nyvalo::base::json
