#include "velnor/services/parse_warnings.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace velnor::corlap {
namespace {

using Position = std::optional<std::size_t>;  // none: the text may warn there

constexpr std::string_view known_escapes = "\n\r\\'\"abfnrtvx0123";  // \4 to \7 may pass \377
constexpr std::string_view str_only_escapes = "NuU";
constexpr std::array<std::string_view, 8> keywords = {"and", "else", "for", "if", "in", "is", "not", "or"};

bool is_name_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_newline(char c) noexcept { return c == '\n' || c == '\r'; }

bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

bool is_known_escape(char escaped, bool in_bytes) noexcept {
    return known_escapes.find(escaped) != std::string_view::npos ||
           (!in_bytes && str_only_escapes.find(escaped) != std::string_view::npos);
}

// Whether a number token may start at `at`: a digit that no name's characters precede (the
// digit of `.5` too).
bool starts_number(std::string_view text, std::size_t at) noexcept {
    return text[at] >= '0' && text[at] <= '9' && (at == 0 || !is_name_char(text[at - 1]));
}

// Past the run of name characters and dots from the number at `at`, or none where a keyword
// starts within it: wherever the number ends in the run, a keyword there would be caught.
Position past_number(std::string_view text, std::size_t at) noexcept {
    std::size_t i = at;
    for (; i < text.size() && (is_name_char(text[i]) || text[i] == '.'); ++i) {
        const std::string_view rest = text.substr(i);
        if (std::ranges::any_of(keywords, [rest](std::string_view keyword) { return rest.starts_with(keyword); })) {
            return std::nullopt;
        }
    }
    return i;
}

// Past the code's character at `at`, or past the number that starts there: none where that
// number may run into a keyword.
Position past_code(std::string_view text, std::size_t at) noexcept {
    return starts_number(text, at) ? past_number(text, at) : Position(at + 1);
}

// Past the backslash at `at` and the character it escapes, a CRLF line end as one (the
// tokenizer reads it as one newline).
std::size_t past_escape(std::string_view text, std::size_t at) noexcept {
    return at + (text.substr(at + 1, 2) == "\r\n" ? 3 : 2);
}

// Whether a bytes literal may open anywhere from `from` on.
bool may_hold_bytes(std::string_view text, std::size_t from) noexcept {
    for (std::size_t i = from; i + 1 < text.size(); ++i) {
        if (text[i] != 'b' && text[i] != 'B') continue;
        const std::size_t quote = i + 1 + (text[i + 1] == 'r' || text[i + 1] == 'R');
        if (quote < text.size() && is_quote(text[quote])) return true;
    }
    return false;
}

// Whether the text may warn from `from` on, each backslash taken for an escape and each number
// for code wherever it stands: the reading where the scan cannot follow the tokenizer.
bool may_warn_anywhere(std::string_view text, std::size_t from) noexcept {
    std::optional<bool> bytes;
    std::size_t i = from;
    while (i < text.size()) {
        if (text[i] == '\\') {
            if (i + 1 == text.size() || !is_known_escape(text[i + 1], false)) return true;
            if (!is_known_escape(text[i + 1], true)) {
                if (!bytes) bytes = may_hold_bytes(text, from);
                if (*bytes) return true;
            }
            i = past_escape(text, i);
        } else {
            const Position past = past_code(text, i);
            if (!past) return true;
            i = *past;
        }
    }
    return false;
}

struct Literal {
    bool raw = false, bytes = false, formatted = false;
};

// The literal that a quote opens after `prefix`, the run of name characters before it: a run
// that is no prefix (`xr"..."`) is a name before a plain str.
Literal literal_after(std::string_view prefix) noexcept {
    constexpr std::array<std::string_view, 8> prefixes = {"r", "u", "b", "br", "rb", "f", "fr", "rf"};
    std::array<char, 2> folded{};
    if (prefix.size() > folded.size()) return {};
    std::ranges::transform(prefix, folded.begin(), [](char c) { return static_cast<char>(c | 0x20); });
    const std::string_view lower(folded.data(), prefix.size());
    if (std::ranges::find(prefixes, lower) == prefixes.end()) return {};
    const auto holds = [lower](char c) { return lower.find(c) != std::string_view::npos; };
    return {.raw = holds('r'), .bytes = holds('b'), .formatted = holds('f')};
}

// Whether the quote at `at` ends a literal opened by `quote` (three of them if `triple`).
bool closes(std::string_view text, std::size_t at, char quote, bool triple) noexcept {
    return text[at] == quote && (!triple || (at + 2 < text.size() && text[at + 1] == quote && text[at + 2] == quote));
}

// Whether the f-string whose quote is at `at` holds, up to its first closing quote, no other
// quote nor comment, and braces that balance there: then none of its fields nests a literal, and
// the tokenizer of 3.12 on ends it at that quote as it ends any literal.
bool nests_nothing(std::string_view text, std::size_t at) noexcept {
    const char quote = text[at];
    const bool triple = closes(text, at, quote, true);
    int depth = 0;
    for (std::size_t i = at + (triple ? 3 : 1); i < text.size(); ++i) {
        const char c = text[i];
        if (closes(text, i, quote, triple)) return depth == 0;
        if (is_quote(c) || c == '#') return false;
        if (c == '\\') {
            i = past_escape(text, i) - 1;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth < 0) {
            return false;
        }
    }
    return false;
}

// Past the literal whose quote is at `at`, or none where its text may warn or it does not end.
// A backslash escapes the character after it, in a raw literal too. An f-string is read as one
// literal whose every backslash is a str's (its format specs are not raw from 3.12 on) and whose
// every number is code's (its fields are).
Position past_literal(std::string_view text, std::size_t at, Literal literal) noexcept {
    const char quote = text[at];
    const bool triple = closes(text, at, quote, true);
    const bool reads_escapes = !literal.raw || literal.formatted;
    std::size_t i = at + (triple ? 3 : 1);
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 == text.size() || (reads_escapes && !is_known_escape(text[i + 1], literal.bytes))) {
                return std::nullopt;
            }
            // Before 3.12, an f-string's `\N` that no brace follows takes the character after it
            // too, so that a backslash there may escape the next one unseen (`\N\\{` warns of `\{`);
            // any such `\N` fails the parse.
            if (literal.formatted && !literal.raw && text[i + 1] == 'N' && text.substr(i + 2, 1) != "{") {
                return std::nullopt;
            }
            i = past_escape(text, i);
        } else if (closes(text, i, quote, triple)) {
            return i + (triple ? 3 : 1);
        } else if (!triple && is_newline(c)) {
            return std::nullopt;
        } else if (literal.formatted && starts_number(text, i)) {
            const Position past = past_number(text, i);
            if (!past) return std::nullopt;
            i = *past;
        } else {
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace

bool parse_may_warn(std::string_view text, bool formatted_fields_nest) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '#') {
            while (i < text.size() && !is_newline(text[i])) ++i;
        } else if (is_quote(c)) {
            std::size_t start = i;
            while (start > 0 && is_name_char(text[start - 1])) --start;
            const Literal literal = literal_after(text.substr(start, i - start));
            if (literal.formatted && formatted_fields_nest && !nests_nothing(text, i)) {
                return may_warn_anywhere(text, start);
            }
            const Position past = past_literal(text, i, literal);
            if (!past) return true;
            i = *past;
        } else if (c == '\\') {  // only a line's continuation
            if (i + 1 == text.size() || !is_newline(text[i + 1])) return true;
            i = past_escape(text, i);
        } else {
            const Position past = past_code(text, i);
            if (!past) return true;
            i = *past;
        }
    }
    return false;
}

}  // namespace velnor::corlap
