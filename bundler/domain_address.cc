#include "domain_address.h"

#include <cstdio>

#include "settings.h"

namespace {

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first run of characters other than white space.
std::string_view first_token(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && is_white(text[begin])) ++begin;
  size_t end = begin;
  while (end < text.size() && !is_white(text[end])) ++end;
  return text.substr(begin, end - begin);
}

// Reads the token against a pattern of number slots ('%') and literal characters, the way a
// scanf format "%d:%d/%d.%d@%s" reads it: each number (optional sign, at least one digit) is
// stored as soon as it is read, and reading stops at the first mismatch. A final '@' followed
// by at least one character gives the domain text. Returns the count of items read, the domain
// text counting as one.
// Numbers keep their low 16 bits; digits are summed modulo 2^32, so no length overflows.
int scan_form(std::string_view token, std::string_view pattern, uint16_t* const slots[],
              std::string_view* domain) {
  size_t pos = 0;
  int count = 0;
  int slot = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    char want = pattern[p];
    if (want == '%') {
      size_t q = pos;
      bool negative = false;
      if (q < token.size() && (token[q] == '+' || token[q] == '-')) {
        negative = token[q] == '-';
        ++q;
      }
      if (q >= token.size() || token[q] < '0' || token[q] > '9') return count;
      uint32_t value = 0;
      while (q < token.size() && token[q] >= '0' && token[q] <= '9') {
        value = value * 10u + static_cast<uint32_t>(token[q] - '0');
        ++q;
      }
      if (negative) value = 0u - value;
      *slots[slot++] = static_cast<uint16_t>(value & 0xFFFFu);
      ++count;
      pos = q;
    } else if (want == '@' && p + 1 == pattern.size()) {
      if (pos >= token.size() || token[pos] != '@' || pos + 1 >= token.size()) return count;
      *domain = token.substr(pos + 1);
      return count + 1;
    } else {
      if (pos >= token.size() || token[pos] != want) return count;
      ++pos;
    }
  }
  return count;
}

}  // namespace

DomainEntry* intern_domain(BundlerSettings& s, std::string_view text) {
  for (int i = 0; i < s.domainCount; ++i) {
    const std::string& name = s.domains[i]->name;
    if (name.size() > text.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(name[k]) == lower(text[k]);
    if (same) return s.domains[i];
  }
  if (s.domainCount >= kMaxDomains) return nullptr;
  DomainEntry& entry = s.domainStore.emplace_back();
  entry.name = std::string(text);
  s.domains[s.domainCount++] = &entry;
  return &entry;
}

DomainAddress read_address(BundlerSettings& s, std::string_view text, std::string* fatal) {
  std::string_view token = first_token(text);
  const char* refused = nullptr;
  if (token.find("-1") != std::string_view::npos) {
    refused = "Address: `-1' not allowed in `";
  } else if (token.find("65535") != std::string_view::npos) {
    refused = "Address: `65535' not allowed in `";
  }
  if (refused != nullptr) {
    if (fatal != nullptr) *fatal = std::string(refused) + std::string(token) + "'!";
    return DomainAddress{};
  }
  std::string expanded;
  for (char c : token) {
    if (c == '*') {
      expanded += "65535";
    } else {
      expanded += c;
    }
  }

  const DomainAddress& slot0 = s.ownAddresses[0];
  const uint16_t startZone = slot0.node == 65535 ? 0 : slot0.zone;
  DomainAddress a;
  a.zone = startZone;
  std::string_view domain;
  uint16_t* const full[] = {&a.zone, &a.net, &a.node, &a.point};
  uint16_t* const netNode[] = {&a.net, &a.node, &a.point};
  uint16_t* const nodeOnly[] = {&a.node, &a.point};

  int n = scan_form(expanded, "%:%/%.%@", full, &domain);
  if (n >= 3) {
    if (n == 3) scan_form(expanded, "%:%/%@", full, &domain);
  } else {
    a.zone = startZone;
    n = scan_form(expanded, "%/%.%@", netNode, &domain);
    if (n >= 2) {
      if (n == 2) scan_form(expanded, "%/%@", netNode, &domain);
    } else {
      a.net = slot0.net;
      n = scan_form(expanded, "%.%@", nodeOnly, &domain);
      if (n == 1) scan_form(expanded, "%@", nodeOnly, &domain);
    }
  }
  if (!domain.empty()) a.domain = intern_domain(s, domain);
  return a;
}

std::string address_text(const BundlerSettings& s, const DomainAddress& a) {
  char buf[64];
  std::string out;
  if (a.zone != 0 && !s.noZones) {
    snprintf(buf, sizeof buf, "%u:", a.zone);
    out += buf;
  }
  snprintf(buf, sizeof buf, "%u/%u", a.net, a.node);
  out += buf;
  if (a.point != 0) {
    snprintf(buf, sizeof buf, ".%u", a.point);
    out += buf;
  }
  if (a.domain != nullptr) out += "@" + a.domain->name;
  return out;
}
