#include "evaluate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "pattern.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Offset of the first Origin line in a NUL-terminated text: "\r * Origin:", else
// "\r\n * Origin:". The offset is that of the opening "\r".
std::optional<size_t> origin_line_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* at = strstr(text, "\r * Origin:");
  if (at == nullptr) at = strstr(text, "\r\n * Origin:");
  if (at == nullptr) return std::nullopt;
  return size_t(at - text);
}

// The address in parentheses at the end of the Origin line at offset line: the last "(" of
// the line introduces it (" * Origin: My BBS (the best) (2:240/3.4)"). Only the line itself
// is parsed, so that text of later lines can never be taken for part of the address.
Address origin_line_address(const char* text, size_t line) {
  Address a;
  const char* first = text + line + 1;  // lowest position looked at
  // Both forms of the line are at least 11 characters long, so +10 is inside the string.
  const char* p = text + line + 10;
  auto ends_line = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\x01'; };
  while (!ends_line(*p)) ++p;
  const char* end = p;
  while (p > first && *p != '(') --p;
  if (*p == '(') parse_address(std::string_view(p + 1, size_t(end - p - 1)), a, false);
  return a;
}

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// ASCII upper case, as the C locale has it; eight bytes at a time, since whole message texts
// go through here.
std::string upper(std::string_view text) {
  std::string s(text.size(), '\0');
  char* out = s.data();
  const char* in = text.data();
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    memcpy(&x, in + i, 8);
    uint64_t low7 = x & ~kHigh;
    uint64_t atLeastA = low7 + kOnes * (0x80 - 'a');    // high bit: byte >= 'a'
    uint64_t aboveZ = low7 + kOnes * (0x80 - 'z' - 1);  // high bit: byte > 'z'
    uint64_t lower = atLeastA & ~aboveZ & ~x & kHigh;   // and not a byte above 0x7F
    x ^= lower >> 2;                                    // 0x80 >> 2 is the case bit 0x20
    memcpy(out + i, &x, 8);
  }
  for (; i < text.size(); ++i) out[i] = upper_ascii(in[i]);
  return s;
}

}  // namespace

namespace {

// About how often byte b stands in mail text, per mille; a letter that either case matches
// counts both. Sieving by the rarest bytes of a literal leaves the fewest places to compare.
unsigned mail_byte_weight(unsigned char b, bool eitherCase) {
  static constexpr unsigned char kLetters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                                                 67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1};
  if (b >= 'a' && b <= 'z') return kLetters[b - 'a'];
  if (b >= 'A' && b <= 'Z') {
    unsigned f = kLetters[b - 'A'];
    return eitherCase ? f + f / 8 : f / 8;
  }
  if (b == ' ') return 180;
  if (b >= '0' && b <= '9') return 10;
  if (b == '\r' || b == '.' || b == ',') return 12;
  if (b > ' ' && b < 0x7F) return 3;
  return 1;
}

// The run of length bytes at offset at of pattern p, with its two sieving bytes: the rarest,
// then the rarest at another offset (the same one for a single byte).
PatternLiteral settle_literal(const std::string& p, size_t at, size_t length, bool exact) {
  PatternLiteral l;
  l.at = at;
  l.length = length;
  auto weight = [&](size_t k) {
    return mail_byte_weight(static_cast<unsigned char>(p[at + k]), !exact);
  };
  for (int which = 0; which < 2; ++which) {
    bool found = false;
    for (size_t k = 0; k < length; ++k) {
      if (which == 1 && k == l.probe[0] && length > 1) continue;
      if (!found || weight(k) < weight(l.probe[which])) l.probe[which] = k;
      found = true;
    }
    char b = p[at + l.probe[which]];
    l.caseBit[which] = !exact && b >= 'A' && b <= 'Z' ? 0x20 : 0;
    l.want[which] = static_cast<unsigned char>(b) | l.caseBit[which];
  }
  l.reach = std::max(l.probe[0], l.probe[1]);
  return l;
}

// The byte_bit set of the length bytes at offset at of p.
uint64_t bytes_needed(const std::string& p, size_t at, size_t length) {
  uint64_t bits = 0;
  for (size_t k = 0; k < length; ++k) bits |= byte_bit(static_cast<unsigned char>(p[at + k]));
  return bits;
}

// A kGeneral pattern's run of plain characters that every text it takes must hold: the matcher
// compares each plain character with exactly one text character, and those of a run with
// consecutive ones. A run that begins the pattern is taken (it begins the text); else the
// longest. Sets are passed over as the matcher passes them: to the first unescaped ']'.
void settle_required(CompiledPattern& c) {
  const std::string& p = c.pattern;
  size_t bestAt = 0, bestLength = 0, runAt = 0;
  auto close_run = [&](size_t end) {
    if (end - runAt > bestLength && !(bestLength > 0 && bestAt == 0)) {
      bestAt = runAt;
      bestLength = end - runAt;
    }
  };
  size_t i = 0;
  while (i < p.size()) {
    char ch = p[i];
    if (ch != '*' && ch != '+' && ch != '?' && ch != '[' && ch != '\\') {
      ++i;
      continue;
    }
    close_run(i);
    if (ch == '\\') {
      i += 2;
    } else if (ch == '[') {
      ++i;
      while (i < p.size() && p[i] != ']') i += p[i] == '\\' && i + 1 < p.size() ? 2 : 1;
      if (i < p.size()) ++i;
    } else {
      ++i;
    }
    runAt = i;
  }
  if (runAt < p.size()) close_run(p.size());
  if (bestLength == 0) return;
  c.required = settle_literal(p, bestAt, bestLength, c.exact);
  c.requiredLeads = bestAt == 0;
  c.needs = bytes_needed(p, bestAt, bestLength);
}

// Settles the shape of c from its pattern: the literal between a run of '*' at the start and
// one at the end, when it holds no '*', '+', '?', '[' or '\'. "" takes only the empty text.
void settle_shape(CompiledPattern& c) {
  const std::string& p = c.pattern;
  size_t begin = p.find_first_not_of('*');
  if (begin == std::string::npos) {
    c.shape = p.empty() ? PatternShape::kEqual : PatternShape::kAny;
    return;
  }
  size_t end = p.find_last_not_of('*') + 1;
  if (p.find_first_of("*+?[\\", begin) < end) {
    settle_required(c);
    return;
  }
  bool lead = begin > 0, trail = end < p.size();
  c.shape = lead ? (trail ? PatternShape::kContains : PatternShape::kSuffix)
                 : (trail ? PatternShape::kPrefix : PatternShape::kEqual);
  c.literal = settle_literal(p, begin, end - begin, c.exact);
  c.needs = bytes_needed(p, begin, end - begin);
}

}  // namespace

CompiledList compile_list(const std::string& list) {
  CompiledList out;
  if (list.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t end = list.find('\x01', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view p(list.data() + pos, end - pos);
    CompiledPattern c;
    c.negated = !p.empty() && p[0] == '!';
    if (c.negated) p.remove_prefix(1);
    c.exact = !p.empty() && p[0] == '"';
    if (c.exact) {
      p.remove_prefix(1);
      if (!p.empty() && p.back() == '"') p.remove_suffix(1);
      c.pattern.assign(p);
    } else {
      c.pattern = upper(p);
    }
    // The matcher reads the pattern as a C string: it ends at a NUL.
    c.pattern.resize(strlen(c.pattern.c_str()));
    c.valid = is_valid_pattern(c.pattern.c_str()) == 0;
    if (c.valid) settle_shape(c);
    out.push_back(std::move(c));
    if (end == list.size()) break;
    pos = end + 1;
  }
  return out;
}

CompiledRule compile_rule(const Rule& rule) {
  CompiledRule c;
  c.rule = &rule;
  c.area = compile_list(rule.areaPatterns);
  c.subj = compile_list(rule.subjPatterns);
  c.text = compile_list(rule.textPatterns);
  for (const NameAddress& e : rule.toList) c.to.push_back(compile_list(e.name));
  for (const NameAddress& e : rule.fromList) c.from.push_back(compile_list(e.name));
  return c;
}

namespace {

// A text that a pattern list tests, as the matcher reads it: up to its first NUL.
struct TestedText {
  const char* raw = "";  // NUL-terminated
  size_t length = 0;     // of raw, up to the NUL
  // Bytes that may be read from raw, the NUL and any bytes behind it included (0: length + 1).
  // A short text in a larger buffer is sieved in one step.
  size_t readable = 0;
  // byte_bit of each byte of raw, or every bit when they were not gathered. A pattern that
  // needs a byte the text lacks is refused without a search.
  uint64_t present = ~uint64_t(0);
  const char* upper = nullptr;  // upper-cased copy of raw, made when a general pattern needs it
  // Where that copy goes: a buffer of length + 1 bytes, else upperStore.
  char* upperBuffer = nullptr;
  std::string* upperStore = nullptr;
};

// Text bytes as a pattern compares them: upper-cased unless the pattern is exact. A literal
// that is not exact was upper-cased when it was compiled.
bool same_folded(const char* text, const char* literal, size_t length, bool exact) {
  if (exact) return memcmp(text, literal, length) == 0;
  for (size_t k = 0; k < length; ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    c = static_cast<unsigned char>(c - (static_cast<unsigned char>(c - 'a') < 26 ? 0x20 : 0));
    if (c != static_cast<unsigned char>(literal[k])) return false;
  }
  return true;
}

// A search for a run in a text: the run with its sieving bytes, and the text.
struct Sieving {
  const PatternLiteral& l;
  const char* text;
  const char* literal;  // the run's bytes
  bool exact;
};

// True when the whole run stands at position at + k for some bit k of mask.
bool any_whole(const Sieving& s, size_t at, uint32_t mask) {
  for (; mask != 0; mask &= mask - 1)
    if (same_folded(s.text + at + size_t(__builtin_ctz(mask)), s.literal, s.l.length, s.exact))
      return true;
  return false;
}

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Bit k: the sieving bytes fit at position at + k of the text. Reads text[at + a] to
// text[at + 15 + a] and the same from b.
inline uint32_t sieve16(const Sieving& s, size_t at) {
  Bytes16 bitsA, wantsA, bitsB, wantsB, x, y;
  memset(&bitsA, s.l.caseBit[0], 16);
  memset(&wantsA, s.l.want[0], 16);
  memset(&bitsB, s.l.caseBit[1], 16);
  memset(&wantsB, s.l.want[1], 16);
  memcpy(&x, s.text + at + s.l.probe[0], 16);
  memcpy(&y, s.text + at + s.l.probe[1], 16);
  auto fits = ((x | bitsA) == wantsA) & ((y | bitsB) == wantsB);
#if defined(__SSE2__)
  return uint32_t(_mm_movemask_epi8(reinterpret_cast<__m128i>(fits)));
#else
  uint32_t mask = 0;
  for (int k = 0; k < 16; ++k) mask |= uint32_t(fits[k] & 1) << k;
  return mask;
#endif
}

#if defined(__x86_64__)
#define FIDO_SIEVE_AVX2 1
// The sieve thirty-two positions at a time, on processors with AVX2: from position i on,
// while i + 32 <= starts, the mask of the first thirty-two positions at which the sieving bytes
// fit (bit k: position i + k), or 0 when none do and i has reached the end of these steps.
__attribute__((target("avx2"))) uint32_t sieve_avx2(const Sieving& s, size_t starts, size_t& i) {
  using Bytes32 = unsigned char __attribute__((vector_size(32)));
  Bytes32 bitsA, wantsA, bitsB, wantsB;
  memset(&bitsA, s.l.caseBit[0], 32);
  memset(&wantsA, s.l.want[0], 32);
  memset(&bitsB, s.l.caseBit[1], 32);
  memset(&wantsB, s.l.want[1], 32);
  const char* textA = s.text + s.l.probe[0];
  const char* textB = s.text + s.l.probe[1];
  for (; i + 32 <= starts; i += 32) {
    Bytes32 x, y;
    memcpy(&x, textA + i, 32);
    memcpy(&y, textB + i, 32);
    auto fits = ((x | bitsA) == wantsA) & ((y | bitsB) == wantsB);
    auto mask = uint32_t(_mm256_movemask_epi8(reinterpret_cast<__m256i>(fits)));
    if (mask != 0) return mask;
  }
  return 0;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// holds_literal over at least sixteen starting positions: steps of thirty-two (AVX2) or two
// times sixteen, then one of sixteen, then the last sixteen positions, overlapping those
// sieved already. The loads end at text[i + 15 + reach], inside the text while
// i + 16 <= starts.
__attribute__((noinline)) bool holds_in_long_text(const Sieving& s, size_t starts) {
  size_t i = 0;
#if defined(FIDO_SIEVE_AVX2)
  if (starts >= 32 && have_avx2()) {
    for (uint32_t mask; (mask = sieve_avx2(s, starts, i)) != 0; i += 32)
      if (any_whole(s, i, mask)) return true;
  }
#endif
  for (; i + 32 <= starts; i += 32) {
    uint32_t mask = sieve16(s, i) | sieve16(s, i + 16) << 16;
    if (mask != 0 && any_whole(s, i, mask)) return true;
  }
  if (i + 16 <= starts) {
    if (any_whole(s, i, sieve16(s, i))) return true;
    i += 16;
  }
  if (i == starts) return false;
  size_t last = starts - 16;
  return any_whole(s, last, sieve16(s, last) >> (i - last) << (i - last));
}

// True when text holds the run l of the pattern of c at some position, as same_folded
// compares. Starting positions are sieved by the run's two sieving bytes, sixteen (or, with
// AVX2, thirty-two) at a time where the text or its buffer is long enough; only where both
// fit is the whole run compared. Setting bit 0x20 of a text byte and of an upper-case letter
// makes them equal exactly when the byte is that letter in either case; other bytes (and all
// of an exact pattern) compare as they are.
bool holds_literal(const CompiledPattern& c, const PatternLiteral& l, const TestedText& t) {
  const size_t n = t.length, m = l.length;
  if (m > n) return false;
  const size_t starts = n - m + 1;
  const Sieving s{l, t.raw, c.pattern.data() + l.at, c.exact};
  if (starts >= 16) return holds_in_long_text(s, starts);
  // A short text in a long enough buffer: one step, the positions past the text masked off.
  if (l.reach + 16 <= t.readable)
    return any_whole(s, 0, sieve16(s, 0) & ((uint32_t(1) << starts) - 1));
  for (size_t i = 0; i < starts; ++i) {
    if ((static_cast<unsigned char>(s.text[i + l.probe[0]]) | l.caseBit[0]) == l.want[0] &&
        (static_cast<unsigned char>(s.text[i + l.probe[1]]) | l.caseBit[1]) == l.want[1] &&
        same_folded(s.text + i, s.literal, m, s.exact))
      return true;
  }
  return false;
}

// pattern_takes for a kGeneral pattern: the wildcard matcher, unless the text lacks the
// pattern's required run. Kept out of line, as the rarer and larger case.
__attribute__((noinline)) bool general_takes(const CompiledPattern& c, TestedText& text) {
  const size_t n = text.length;
  if (c.required.length > 0) {
    const PatternLiteral& r = c.required;
    bool held = c.requiredLeads ? n >= r.length && same_folded(text.raw, c.pattern.data() + r.at,
                                                               r.length, c.exact)
                                : holds_literal(c, r, text);
    if (!held) return false;
  }
  if (c.exact) return match_pattern(c.pattern.c_str(), text.raw) == 0;
  if (text.upper == nullptr) {
    if (text.upperBuffer != nullptr) {
      for (size_t i = 0; i <= text.length; ++i) text.upperBuffer[i] = upper_ascii(text.raw[i]);
      text.upper = text.upperBuffer;
    } else {
      *text.upperStore = upper(std::string_view(text.raw, text.length));
      text.upper = text.upperStore->c_str();
    }
  }
  return match_pattern(c.pattern.c_str(), text.upper) == 0;
}

// Does the valid pattern c take text? The same answer as match_pattern over the text (upper-
// cased unless c is exact). Shapes are told apart by two plain branches rather than a jump
// table: the rules of a scan test their patterns in the same order for every message, and a
// branch predictor follows that order far better through branches of their own than through
// one indirect jump that every pattern shares.
bool pattern_takes(const CompiledPattern& c, TestedText& text) {
  if ((c.needs & ~text.present) != 0) return false;
  if (c.shape == PatternShape::kContains) return holds_literal(c, c.literal, text);
  if (c.shape == PatternShape::kGeneral) return general_takes(c, text);
  // kEqual, kPrefix, kSuffix, and kAny (whose literal is empty): the literal compared with the
  // start or the end of the text.
  const size_t m = c.literal.length, n = text.length;
  if (n < m || (c.shape == PatternShape::kEqual && n != m)) return false;
  const char* at = c.shape == PatternShape::kSuffix ? text.raw + (n - m) : text.raw;
  return same_folded(at, c.pattern.data() + c.literal.at, m, c.exact);
}

// match_pattern_list over a compiled list: 1, -1 or 0.
int match_tested(const CompiledList& list, TestedText& text) {
  for (const CompiledPattern& c : list) {
    if (c.valid && pattern_takes(c, text)) return c.negated ? -1 : 1;
  }
  return !list.empty() && list.back().negated ? 1 : 0;
}

enum Tested { kTo = 0, kSubject = 1, kFrom = 2, kText = 3, kTestedCount = 4 };

// One message as the rules of an area test it. Each text and the origin address are made when
// a rule first needs them and kept for the rules after it. Header fields are copied with a
// NUL behind them (a subject may fill all 72 bytes); the message text is read in place.
struct MessageProbe {
  static constexpr size_t kFieldSize = sizeof MessageHeader::subject + 1;
  // A field copy with room behind it for a sixteen-byte load at any offset of the field.
  static constexpr size_t kPaddedFieldSize = kFieldSize + 16;
  ScannedMessage& msg;
  bool isEcho;
  TestedText texts[kTestedCount];
  uint8_t ready = 0;  // bit i: texts[i] is made
  char fields[3][kPaddedFieldSize], fieldsUpper[3][kFieldSize];
  std::string textUpper;
  bool originReady = false;
  Address origin;

  MessageProbe(ScannedMessage& m, bool echo) : msg(m), isEcho(echo) {}
};

// byte_bit of every byte, looked up rather than computed for each byte of a field.
struct ByteBits {
  uint64_t bit[256];
  constexpr ByteBits() : bit() {
    for (int b = 0; b < 256; ++b) bit[b] = byte_bit(static_cast<unsigned char>(b));
  }
};
constexpr ByteBits kByteBits;

// Makes texts[which] of p: the first time a rule tests that text of the message.
__attribute__((noinline)) void make_tested(MessageProbe& p, Tested which) {
  TestedText& t = p.texts[which];
  p.ready |= uint8_t(1u << which);
  // The field is copied whole (a fixed size) and the bytes behind it cleared, so that a sieve
  // may load sixteen bytes at any offset of its text; the NUL is set behind the text.
  auto field = [&](const auto& f) {
    constexpr size_t width = sizeof(f);
    char* copy = p.fields[which];
    memcpy(copy, f, width);
    memset(copy + width, 0, MessageProbe::kPaddedFieldSize - width);
    t.length = strnlen(copy, width);
    copy[t.length] = '\0';
    uint64_t present = 0;
    for (size_t k = 0; k < t.length; ++k)
      present |= kByteBits.bit[static_cast<unsigned char>(copy[k])];
    t.present = present;
    t.raw = copy;
    t.readable = MessageProbe::kPaddedFieldSize;
    t.upperBuffer = p.fieldsUpper[which];
  };
  switch (which) {
    case kTo:
      field(p.msg.header.to);
      break;
    case kSubject:
      field(p.msg.header.subject);
      break;
    case kFrom:
      field(p.msg.header.from);
      break;
    case kText:
      if (p.msg.text != nullptr) t.raw = p.msg.text;
      t.length = strlen(t.raw);
      t.upperStore = &p.textUpper;
      break;
    case kTestedCount:
      break;
  }
}

TestedText& tested(MessageProbe& p, Tested which) {
  if (!(p.ready & (1u << which))) make_tested(p, which);
  return p.texts[which];
}

bool holds(const CompiledList& list, MessageProbe& p, Tested which) {
  TestedText& t = tested(p, which);
  // A list of one pattern (the usual case) holds when the pattern takes the text, or, negated,
  // when it does not; an invalid pattern takes no text.
  if (list.size() == 1) return (list[0].valid && pattern_takes(list[0], t)) != list[0].negated;
  return match_tested(list, t) == 1;
}

// The address of the MSGID kludge as find_origin takes it, without a copy of the kludge.
// False when there is none or it gives no address.
bool msgid_address(const ScannedMessage& msg, Address& a) {
  if (msg.control == nullptr || msg.controlLength == 0) return false;
  const char* end = msg.control + msg.controlLength;  // a NUL stands before end
  for (const char* p = strchr(msg.control, '\x01'); p != nullptr; p = strchr(p, '\x01')) {
    ++p;
    if (p[0] != 'M' || p[1] != 'S' || p[2] != 'G' || p[3] != 'I' || p[4] != 'D' || p[5] != ':')
      continue;
    // The common form is read without first measuring the kludge: the address ends at the
    // first byte that cannot continue it, and the "\x01", "\r" or NUL that ends the kludge is
    // such a byte.
    if (p[6] != '\0' && p[6] != '\x01' && p[6] != '\r' &&
        read_plain_address(std::string_view(p + 7, size_t(end - (p + 7))), a))
      return address_is_set(a);
    size_t length = strcspn(p, "\x01\r");
    a = Address{};
    if (length > 7) {
      std::string_view text(p + 7, length - 7);
      if (!read_plain_address(text, a)) parse_address(text, a, false);
    }
    return address_is_set(a);
  }
  return false;
}

// The address find_origin settles. When the MSGID kludge gives it, the Origin line is not
// searched: only a matching rule needs that line (find_origin runs for it then).
const Address& origin_address(MessageProbe& p) {
  if (!p.originReady) {
    p.originReady = true;
    if (p.msg.originKnown || !msgid_address(p.msg, p.origin)) {
      find_origin(p.msg, p.isEcho);
      p.origin = p.msg.originAddress;
    }
  }
  return p.origin;
}

// One of the To entries of rule takes the message: its name, and in netmail its address.
__attribute__((noinline)) bool to_matches(const CompiledRule& compiled, MessageProbe& p) {
  const std::vector<NameAddress>& list = compiled.rule->toList;
  for (size_t i = 0; i < list.size(); ++i) {
    const Address& a = list[i].address;
    if ((p.isEcho || !address_is_set(a) || address_matches(a, p.msg.header.dest)) &&
        holds(compiled.to[i], p, kTo))
      return true;
  }
  return false;
}

// One of the From entries of rule takes the message: its name, and the origin address.
__attribute__((noinline)) bool from_matches(const CompiledRule& compiled, MessageProbe& p) {
  const std::vector<NameAddress>& list = compiled.rule->fromList;
  for (size_t i = 0; i < list.size(); ++i) {
    const Address& a = list[i].address;
    if (holds(compiled.from[i], p, kFrom) &&
        (!address_is_set(a) || address_matches(a, origin_address(p))))
      return true;
  }
  return false;
}

// The criteria of rule that depend on the message; cheap ones first, the text last. The To
// and From lists go by their compiled forms, one per entry.
bool message_matches(const CompiledRule& compiled, MessageProbe& p) {
  const uint32_t attrib = compiled.rule->attrib;
  if ((p.msg.header.attr & attrib) != attrib) return false;
  if (!compiled.to.empty() && !to_matches(compiled, p)) return false;
  if (!compiled.subj.empty() && !holds(compiled.subj, p, kSubject)) return false;
  if (!compiled.from.empty() && !from_matches(compiled, p)) return false;
  if (!compiled.text.empty() && !holds(compiled.text, p, kText)) return false;
  return true;
}

// A rule has matched: the origin fields are settled for the action.
void settle_match(MessageProbe& p, const AkaTable& akas) {
  find_origin(p.msg, p.isEcho);
  p.msg.akaIndex = best_aka(akas, p.msg.originAddress);
}

}  // namespace

int match_compiled_list(std::string_view text, const CompiledList& list) {
  std::string t(text), upperStore;
  TestedText tested;
  tested.raw = t.c_str();
  tested.length = strlen(tested.raw);
  tested.upperStore = &upperStore;
  return match_tested(list, tested);
}

bool read_plain_address(std::string_view text, Address& a) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Digits as a number kept to 16 bits: the sum may wrap at 32 bits first, which leaves its
  // low 16 bits as they are.
  auto number = [&](uint16_t& part) {
    const char* start = p;
    uint32_t value = 0;
    for (unsigned digit; p < end && (digit = unsigned(*p - '0')) < 10; ++p)
      value = value * 10 + digit;
    part = uint16_t(value);
    return p > start;
  };
  Address r;
  if (!number(r.zone) || p == end || *p++ != ':') return false;
  if (!number(r.net) || p == end || *p++ != '/') return false;
  if (!number(r.node)) return false;
  if (p != end && *p == '.') {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) return false;
    number(r.point);  // no digits: point 0
  }
  a = r;
  return true;
}

bool address_matches(const Address& criterion, const Address& address) {
  auto part = [](uint16_t c, uint16_t v) { return c == kAnyAddressPart || c == v; };
  return part(criterion.zone, address.zone) && part(criterion.net, address.net) &&
         part(criterion.node, address.node) && part(criterion.point, address.point);
}

int best_aka(const AkaTable& akas, const Address& address) {
  int best = 0, bestLevel = 0;
  int count = akas.count < kAkaSlots ? akas.count : kAkaSlots;
  for (int i = 0; i < count; ++i) {
    const Address& s = akas.slots[i];
    int level = 0;
    if (s.zone == address.zone) {
      level = 1;
      if (s.net == address.net) {
        level = 2;
        if (s.node == address.node) level = s.point == address.point ? 4 : 3;
      }
    }
    if (level > bestLevel) {
      best = i;
      bestLevel = level;
    }
  }
  return best;
}

void find_origin(ScannedMessage& msg, bool isEcho) {
  if (msg.originKnown) return;
  msg.originKnown = true;
  msg.originAddress = Address{};
  msg.originLine.reset();
  free(msg.msgidKludge);
  msg.msgidKludge = nullptr;

  if (msg.control != nullptr && msg.controlLength > 0) {
    msg.msgidKludge = KludgeFind(msg.control, "MSGID:");
    if (msg.msgidKludge != nullptr) {
      // "MSGID: 2:240/3.4@fidonet 1a2b3c4d": the address begins behind the name and a blank;
      // parsing stops at the domain or at the blank before the serial.
      std::string_view kludge(msg.msgidKludge);
      if (kludge.size() > 7) parse_address(kludge.substr(7), msg.originAddress, false);
    }
  }
  if (isEcho || !address_is_set(msg.originAddress)) {
    msg.originLine = origin_line_of(msg.text);
    if (msg.originLine && !address_is_set(msg.originAddress))
      msg.originAddress = origin_line_address(msg.text, *msg.originLine);
  }
  if (!address_is_set(msg.originAddress)) msg.originAddress = msg.header.orig;
}

bool rule_matches(const Rule& rule, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas) {
  return rule_matches(compile_rule(rule), msg, area, akas);
}

bool rule_applies_in_area(const CompiledRule& compiled, const ScannedArea& area) {
  const Rule& rule = *compiled.rule;
  const AreaEntry& entry = *area.entry;
  // Kind of area.
  if (entry.isEcho ? !rule.echomail : !rule.netmail) return false;
  // A rule never acts in its own destination area. A Forward rule without DestArea writes
  // into the primary netmail area, so in that area it is its own destination as well: a Move
  // there would find its own copy again behind every kill and never end.
  if (rule.destArea == &entry) return false;
  if (rule.destArea == nullptr && rule.function == RuleFunction::Forward && area.isPrimaryNetmail)
    return false;
  if (!compiled.area.empty()) {
    std::string upperStore;
    TestedText tag;
    tag.raw = entry.tag.c_str();
    tag.length = strlen(tag.raw);
    tag.upperStore = &upperStore;
    if (match_tested(compiled.area, tag) != 1) return false;
  }
  return true;
}

std::vector<const CompiledRule*> rules_for_area(const std::vector<CompiledRule>& rules,
                                                const ScannedArea& area) {
  std::vector<const CompiledRule*> out;
  for (const CompiledRule& r : rules)
    if (rule_applies_in_area(r, area)) out.push_back(&r);
  return out;
}

bool rule_matches(const CompiledRule& compiled, ScannedMessage& msg, const ScannedArea& area,
                  const AkaTable& akas) {
  if (!rule_applies_in_area(compiled, area)) return false;
  MessageProbe probe(msg, area.entry->isEcho);
  if (!message_matches(compiled, probe)) return false;
  settle_match(probe, akas);
  return true;
}

const CompiledRule* first_matching_rule(const std::vector<const CompiledRule*>& rules,
                                        ScannedMessage& msg, const ScannedArea& area,
                                        const AkaTable& akas) {
  MessageProbe probe(msg, area.entry->isEcho);
  for (const CompiledRule* r : rules) {
    if (message_matches(*r, probe)) {
      settle_match(probe, akas);
      return r;
    }
  }
  return nullptr;
}
