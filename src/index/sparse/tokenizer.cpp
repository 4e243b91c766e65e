/*
 * Both helpers collect the views for_each_token hands over into owned strings, since each view is
 * valid only until its callback returns.
 */
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse {

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  tokenize_into(text, out);
  return out;
}

void tokenize_into(std::string_view text, std::vector<std::string>& out) {
  std::string scratch;
  for_each_token(text, scratch, [&](std::string_view token) { out.emplace_back(token); });
}

}  // namespace nyvalo::index::sparse
