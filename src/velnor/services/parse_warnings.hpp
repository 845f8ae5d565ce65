// Whether the host's parse of an ASCII text may warn, told without parsing it.
//
// The parse warns of an escape that a str or bytes literal does not know (an octal one past \377
// too) and of a number run into a keyword (`1if`, `0x1for`). The text is read as the tokenizer
// reads it, far enough to tell comments and literals apart; where the reading cannot follow the
// tokenizer (a literal that does not end, a backslash out of place: the parse fails there), or an
// f-string whose fields may nest literals, the answer errs towards "may".
#pragma once

#include <string_view>

namespace velnor::corlap {

// `formatted_fields_nest`: whether an f-string's fields may hold strings of its own quote,
// comments and backslashes, read by the tokenizer as code (3.12 on); before, an f-string is one
// string token whose fields are compiled apart.
bool parse_may_warn(std::string_view text, bool formatted_fields_nest) noexcept;

}  // namespace velnor::corlap
