/*
 * Lower-cases text through ICU and trims White_Space from its ends. ICU maps UTF-16, so lower
 * converts the repaired UTF-8, maps it and converts back, running each step once without a buffer
 * to learn the length and once more to fill one. If an ICU step fails, the result is the repaired
 * text with ASCII lower-casing. trim_white copies nothing: its result is a view into the argument,
 * whose bytes must outlive it.
 */
#include "meeting/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "base/text.hpp"

namespace tamo_app_lib::meeting_text {

std::string lower(std::string_view utf8) {
  const std::string valid = base::lossy_utf8(utf8);
  if (valid.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  // Without a buffer, ICU reports an overflow for non-empty output, so that code is the expected
  // answer here.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return base::ascii_lower(valid);
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  // ICU functions return at once when status already holds a failure, so the overflow must be
  // cleared first.
  status = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return base::ascii_lower(valid);
  // Lower-casing may lengthen the text; ask for the length first.
  status = U_ZERO_ERROR;
  const std::int32_t need = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return base::ascii_lower(valid);
  std::vector<UChar> dst(static_cast<std::size_t>(need) + 1);
  status = U_ZERO_ERROR;
  u_strToLower(dst.data(), need + 1, src.data(), len16, "", &status);
  if (U_FAILURE(status)) return base::ascii_lower(valid);
  std::int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), need, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return base::ascii_lower(valid);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, dst.data(), need, &status);
  // out has no room for a terminator; ICU notes that with a warning although the bytes are
  // complete.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return base::ascii_lower(valid);
  return out;
}

std::string_view trim_white(std::string_view s) {
  // Leading characters.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    const char32_t c = base::next_scalar(s, i);
    if (c == 0xFFFD || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) break;
    begin = i;
  }
  // Trailing characters: walk forward, remembering where the last non-white one ended.
  std::size_t end = begin;
  // In "  a b " begin is 2; end becomes 3 after a, stays there over the inner space, and becomes 5
  // after b, giving "a b". If all characters are white, end stays at begin and the view is empty.
  std::size_t i = begin;
  while (i < s.size()) {
    const char32_t c = base::next_scalar(s, i);
    if (c == 0xFFFD || !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace tamo_app_lib::meeting_text
